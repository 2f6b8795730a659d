// SPDX-License-Identifier: MIT
// How busy the bus daemon was during a benchmark: its CPU time per item and as a share of the
// wall-clock time, from the kernel's account of the daemon's process. A share near 1 means the
// bus daemon was the bottleneck.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace bench_support {

class BusDaemonMeter {
 public:
  // Finds the daemon of the bus at `address` (it tells its own process id) and starts counting.
  explicit BusDaemonMeter(const std::string& address);

  // Sets the counters bus_us_per_item and bus_busy on `state` for `items` items since the start;
  // nothing when the daemon's CPU time could not be read.
  void report(benchmark::State& state, std::int64_t items) const;

 private:
  // The daemon's CPU time so far in nanoseconds, or -1.
  std::int64_t cpuNanoseconds() const;

  std::uint32_t pid_ = 0;
  std::int64_t startCpu_ = -1;
  std::chrono::steady_clock::time_point startWall_;
};

}  // namespace bench_support

// SPDX-License-Identifier: MIT
#include "BusDaemonMeter.h"

#include <systemd/sd-bus.h>

#include <fstream>

#include "SdBusEventFloor.h"

namespace bench_support {

namespace {

// The process id of the bus daemon itself, which answers for its own name; 0 when unknown.
std::uint32_t busDaemonPid(const std::string& address) {
  const SdBusPtr bus = connectSdBus(address);
  if (!bus) return 0;
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixProcessID", nullptr, &raw, "s", "org.freedesktop.DBus");
  const SdBusMessagePtr reply(raw);
  std::uint32_t pid = 0;
  if (r < 0 || sd_bus_message_read(raw, "u", &pid) < 0) return 0;
  return pid;
}

}  // namespace

BusDaemonMeter::BusDaemonMeter(const std::string& address) : pid_(busDaemonPid(address)) {
  startCpu_ = cpuNanoseconds();
  startWall_ = std::chrono::steady_clock::now();
}

std::int64_t BusDaemonMeter::cpuNanoseconds() const {
  if (pid_ == 0) return -1;
  // The first field: nanoseconds on a CPU. dbus-daemon has a single thread, whose account this is.
  std::ifstream in("/proc/" + std::to_string(pid_) + "/schedstat");
  std::int64_t ns = -1;
  if (!(in >> ns)) return -1;
  return ns;
}

void BusDaemonMeter::report(benchmark::State& state, std::int64_t items) const {
  const std::int64_t cpu = cpuNanoseconds();
  if (cpu < 0 || startCpu_ < 0 || items <= 0) return;
  const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - startWall_).count();
  const double used = static_cast<double>(cpu - startCpu_);
  state.counters["bus_us_per_item"] = used / 1000.0 / static_cast<double>(items);
  state.counters["bus_busy"] = wall > 0 ? used / wall : 0.0;
}

}  // namespace bench_support

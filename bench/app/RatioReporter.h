// SPDX-License-Identifier: MIT
// A console reporter that also keeps each run's figures, so a benchmark program can put two of
// its runs side by side at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // One run's time per iteration and its counters.
  struct Figures {
    double realTimeNs = 0;  // per iteration
    std::map<std::string, double> counters;
  };

  // Prints the runs as the console reporter does and keeps their figures.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration && run.aggregate_name != "median") continue;
      Figures f;
      f.realTimeNs = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond   ? 1e6
                                                  : run.time_unit == benchmark::kMicrosecond ? 1e3
                                                  : run.time_unit == benchmark::kSecond      ? 1e9
                                                                                             : 1.0);
      for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
      figures[run.benchmark_name()] = f;
    }
  }

  std::map<std::string, Figures> figures;  // by run name
};

// SPDX-License-Identifier: MIT
// Start-up of Project1 beside a bare Qt window: from process start to the first painted window,
// and the resident memory at that moment. Each iteration starts one probe process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "RatioReporter.h"

extern char** environ;

namespace {

struct ProbeResult {
  double seconds = 0;
  long residentKib = -1;
  bool ok = false;
};

// Starts `program`, waits for its "painted" line and for its exit.
ProbeResult runProbe(const char* program) {
  ProbeResult result;
  int out[2];
  if (pipe(out) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  char* argv[] = {const_cast<char*>(program), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return result;
  }
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const auto painted = std::chrono::steady_clock::now();
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long kib = -1;
  if (std::sscanf(line.c_str(), "painted %ld", &kib) == 1) {
    result.seconds = std::chrono::duration<double>(painted - start).count();
    result.residentKib = kib;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return result;
}

void runStartup(benchmark::State& state, const char* program) {
  double residentSum = 0;
  int runs = 0;
  for (auto _ : state) {
    const ProbeResult r = runProbe(program);
    if (!r.ok) {
      state.SkipWithError("the probe did not report a painted window");
      break;
    }
    state.SetIterationTime(r.seconds);
    residentSum += static_cast<double>(r.residentKib);
    ++runs;
  }
  if (runs > 0) state.counters["resident_MiB"] = residentSum / runs / 1024.0;
}

void BM_StartupBareWindow(benchmark::State& state) { runStartup(state, PROBE_BARE); }
void BM_StartupBareWindowWithText(benchmark::State& state) { runStartup(state, PROBE_BARE_TEXT); }
void BM_StartupProject1(benchmark::State& state) { runStartup(state, PROBE_PROJECT1); }

BENCHMARK(BM_StartupBareWindow)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupBareWindowWithText)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupProject1)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto bare = reporter.figures.find("BM_StartupBareWindow/iterations:20/repeats:3/manual_time_median");
  const auto text = reporter.figures.find("BM_StartupBareWindowWithText/iterations:20/repeats:3/manual_time_median");
  const auto full = reporter.figures.find("BM_StartupProject1/iterations:20/repeats:3/manual_time_median");
  if (bare != reporter.figures.end() && full != reporter.figures.end() && bare->second.realTimeNs > 0) {
    const double bareMiB = bare->second.counters["resident_MiB"];
    const double fullMiB = full->second.counters["resident_MiB"];
    std::printf("\nFirst painted window (median): bare %.1f ms, Project1 %.1f ms: ratio %.2f (goal <= 1.2)\n",
                bare->second.realTimeNs / 1e6, full->second.realTimeNs / 1e6,
                full->second.realTimeNs / bare->second.realTimeNs);
    std::printf("Resident memory at that point: bare %.1f MiB, Project1 %.1f MiB: +%.1f MiB (goal <= 10)\n",
                bareMiB, fullMiB, fullMiB - bareMiB);
    if (text != reporter.figures.end())
      std::printf("For reference, the bare window with one line of text: %.1f ms (%.2f of the bare window), "
                  "%.1f MiB; Project1 is %.2f of it\n",
                  text->second.realTimeNs / 1e6, text->second.realTimeNs / bare->second.realTimeNs,
                  text->second.counters["resident_MiB"], full->second.realTimeNs / text->second.realTimeNs);
  } else {
    std::printf("\n(run names for the side-by-side figures not found)\n");
    for (const auto& [name, f] : reporter.figures) std::printf("  %s\n", name.c_str());
  }
  benchmark::Shutdown();
  return 0;
}

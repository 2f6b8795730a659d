// SPDX-License-Identifier: MIT
// Start-up of Project1 beside a bare Qt window: from process start to the first painted window,
// and the resident memory at that moment. Each iteration starts each probe process once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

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

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Probe {
  const char* name;
  const char* program;
  std::vector<double> seconds;
  std::vector<double> residentMiB;
};

// Each iteration starts every probe once, in turn, so that a machine busy with other work slows
// all of them alike; the figures are the medians per probe.
void BM_StartupSideBySide(benchmark::State& state) {
  Probe probes[] = {{"bare", PROBE_BARE, {}, {}},
                    {"bare_text", PROBE_BARE_TEXT, {}, {}},
                    {"form_floor", PROBE_FORM_FLOOR, {}, {}},
                    {"project1", PROBE_PROJECT1, {}, {}}};
  for (auto _ : state) {
    double total = 0;
    for (Probe& probe : probes) {
      const ProbeResult r = runProbe(probe.program);
      if (!r.ok) {
        state.SkipWithError("a probe did not report a painted window");
        return;
      }
      probe.seconds.push_back(r.seconds);
      probe.residentMiB.push_back(static_cast<double>(r.residentKib) / 1024.0);
      total += r.seconds;
    }
    state.SetIterationTime(total);
  }
  for (const Probe& probe : probes) {
    state.counters[std::string(probe.name) + "_ms"] = median(probe.seconds) * 1e3;
    state.counters[std::string(probe.name) + "_MiB"] = median(probe.residentMiB);
  }
}
BENCHMARK(BM_StartupSideBySide)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto run = reporter.figures.find("BM_StartupSideBySide/iterations:30/manual_time");
  if (run != reporter.figures.end()) {
    auto& c = run->second.counters;
    // The fair yardstick is the bare window that shows one line of text: it starts the font
    // system as every real window does. The empty window stays for reference.
    std::printf(
        "\nFirst painted window (median of 30, interleaved): bare window with one line of text %.1f ms, "
        "Project1 %.1f ms: ratio %.2f (goal <= 1.1)\n",
        c["bare_text_ms"], c["project1_ms"], c["project1_ms"] / c["bare_text_ms"]);
    std::printf("Resident memory at that point: bare with text %.1f MiB, Project1 %.1f MiB: +%.1f MiB (goal <= 10)\n",
                c["bare_text_MiB"], c["project1_MiB"], c["project1_MiB"] - c["bare_text_MiB"]);
    std::printf("For reference, the empty bare window: %.1f ms, %.1f MiB; Project1 is %.2f of it\n", c["bare_ms"],
                c["bare_MiB"], c["project1_ms"] / c["bare_ms"]);
    // What Qt itself needs for this window: the same form description and font, nothing else.
    std::printf(
        "The form alone in Qt (the floor): %.1f ms, %.2f of the one-line window; Project1 is %.2f of "
        "the floor\n",
        c["form_floor_ms"], c["form_floor_ms"] / c["bare_text_ms"], c["project1_ms"] / c["form_floor_ms"]);
  } else {
    std::printf("\n(the side-by-side run did not finish)\n");
  }
  benchmark::Shutdown();
  return 0;
}

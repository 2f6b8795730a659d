// SPDX-License-Identifier: MIT
// One gateway event through the sink to an assigned handler, beside the same handler called
// directly through a bare std::function with the same arguments. Both paths get arguments built
// once, outside the timed loop, and the sink is called through its IDispatch interface, as the
// bus layer and in-process gateways call it. The benchmarks run in rounds (--rounds=N, default 5);
// the ratios come out as min / median / max over them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Sendsms_TLB.h"

using namespace automation;

namespace {

struct Counts {
  std::size_t received = 0;
  std::int64_t lastId = 0;
};

// The handlers both paths call: the work a window's handler would start with.
void onReceived(Counts& c, OleVariant& from, OleVariant& text) {
  c.received += from.textIf()->size() + text.textIf()->size();
}
void onSent(Counts& c, OleVariant& id) { c.lastId += id.toInt32(); }

// The sink as a gateway holds it: an interface pointer the compiler cannot see through. Read
// back from a volatile slot: passing the pointer through benchmark::DoNotOptimize ("+m,r") let
// GCC 12 at -O2 use a pointer it never stored, and the first call crashed.
IDispatch* sinkOf(TPelnax& client) {
  static IDispatch* volatile slot = nullptr;
  slot = &client.EventDispatch();
  return slot;
}

void BM_Received_ThroughSink(benchmark::State& state) {
  Counts counts;
  auto client = framework::TComponent::createUnowned<TPelnax>();
  client->OnMessageReceived = [&](TObject*, OleVariant& f, OleVariant& t) { onReceived(counts, f, t); };
  IDispatch* sink = sinkOf(*client);
  std::vector<OleVariant> args{OleVariant(u"+15550100123"), OleVariant(u"hello there")};
  DispParams params{args.data(), nullptr, 2, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        sink->Invoke(pelnax_events::MessageReceived, Guid{}, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
  }
  benchmark::DoNotOptimize(counts.received);
}

void BM_Received_BareFunction(benchmark::State& state) {
  Counts counts;
  TPelnaxMessageReceived handler = [&](TObject*, OleVariant& f, OleVariant& t) { onReceived(counts, f, t); };
  benchmark::DoNotOptimize(handler);
  std::vector<OleVariant> args{OleVariant(u"+15550100123"), OleVariant(u"hello there")};
  for (auto _ : state) handler(nullptr, args[0], args[1]);
  benchmark::DoNotOptimize(counts.received);
}

void BM_Sent_ThroughSink(benchmark::State& state) {
  Counts counts;
  auto client = framework::TComponent::createUnowned<TPelnax>();
  client->OnMessageSent = [&](TObject*, OleVariant& id) { onSent(counts, id); };
  IDispatch* sink = sinkOf(*client);
  OleVariant arg(std::int32_t{17});
  DispParams params{&arg, nullptr, 1, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        sink->Invoke(pelnax_events::MessageSent, Guid{}, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
  }
  benchmark::DoNotOptimize(counts.lastId);
}

void BM_Sent_BareFunction(benchmark::State& state) {
  Counts counts;
  TPelnaxMessageSent handler = [&](TObject*, OleVariant& id) { onSent(counts, id); };
  benchmark::DoNotOptimize(handler);
  OleVariant arg(std::int32_t{17});
  for (auto _ : state) handler(nullptr, arg);
  benchmark::DoNotOptimize(counts.lastId);
}

BENCHMARK(BM_Received_ThroughSink);
BENCHMARK(BM_Received_BareFunction);
BENCHMARK(BM_Sent_ThroughSink);
BENCHMARK(BM_Sent_BareFunction);

// Keeps each round's time per benchmark, and prints, at the end, each sink path's time as a
// multiple of its bare call: min / median / max over the rounds, each round's two figures taken
// one right after the other.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The machine's description, once rather than every round.
  bool ReportContext(const Context& context) override {
    if (contextShown_) return true;
    contextShown_ = true;
    return ConsoleReporter::ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()].push_back(run.GetAdjustedCPUTime());
  }

  // The ratios over all rounds so far.
  void printRatios() const {
    for (const char* event : {"Received", "Sent"}) {
      const auto sink = times_.find(std::string("BM_") + event + "_ThroughSink");
      const auto bare = times_.find(std::string("BM_") + event + "_BareFunction");
      if (sink == times_.end() || bare == times_.end()) continue;
      std::vector<double> ratios;
      for (std::size_t i = 0; i < sink->second.size() && i < bare->second.size(); ++i)
        if (bare->second[i] > 0) ratios.push_back(sink->second[i] / bare->second[i]);
      if (ratios.empty()) continue;
      std::sort(ratios.begin(), ratios.end());
      const std::size_t mid = ratios.size() / 2;
      const double median = ratios.size() % 2 ? ratios[mid] : (ratios[mid - 1] + ratios[mid]) / 2;
      std::printf(
          "ratio %s: sink / bare call = %.2fx min, %.2fx median, %.2fx max over %zu runs "
          "(goal: within 3x)\n",
          event, ratios.front(), median, ratios.back(), ratios.size());
    }
  }

 private:
  std::map<std::string, std::vector<double>> times_;  // per benchmark, one per round
  bool contextShown_ = false;
};

// Takes "--rounds=N" (default 5) out of the arguments.
int takeRounds(int& argc, char** argv) {
  int rounds = 5;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0)
      rounds = std::max(1, std::atoi(argv[i] + 9));
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  return rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = takeRounds(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  for (int round = 0; round < rounds; ++round) benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}

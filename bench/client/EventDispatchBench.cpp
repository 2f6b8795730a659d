// SPDX-License-Identifier: MIT
// One gateway event through the sink to an assigned handler, beside the same handler called
// directly through a bare std::function with the same arguments. Both paths get arguments built
// once, outside the timed loop, and the sink is called through its IDispatch interface, as the
// bus layer and in-process gateways call it.
#include <benchmark/benchmark.h>

#include <cstdio>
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

// The sink as a gateway holds it: an interface pointer the compiler cannot see through.
IDispatch* sinkOf(TPelnax& client) {
  IDispatch* sink = &client.EventDispatch();
  benchmark::DoNotOptimize(sink);
  return sink;
}

void BM_Received_ThroughSink(benchmark::State& state) {
  Counts counts;
  auto client = framework::TComponent::createUnowned<TPelnax>();
  client->OnMessageReceived = [&](TObject*, OleVariant& f, OleVariant& t) { onReceived(counts, f, t); };
  IDispatch* sink = sinkOf(*client);
  std::vector<OleVariant> args{OleVariant(u"+15550100123"), OleVariant(u"hello there")};
  DispParams params{args.data(), nullptr, 2, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(sink->Invoke(pelnax_events::MessageReceived, Guid{}, 0,
                                          DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
  }
  benchmark::DoNotOptimize(counts.received);
}

void BM_Received_BareFunction(benchmark::State& state) {
  Counts counts;
  TPelnaxMessageReceived handler = [&](TObject*, OleVariant& f, OleVariant& t) {
    onReceived(counts, f, t);
  };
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
    benchmark::DoNotOptimize(sink->Invoke(pelnax_events::MessageSent, Guid{}, 0, DISPATCH_METHOD,
                                          &params, nullptr, nullptr, nullptr));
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

// Prints, after the table, each sink path's time as a multiple of its bare call.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* event : {"Received", "Sent"}) {
      const std::string sink = std::string("BM_") + event + "_ThroughSink";
      const std::string bare = std::string("BM_") + event + "_BareFunction";
      if (times_.count(sink) && times_.count(bare) && times_[bare] > 0)
        std::printf("ratio %s: sink / bare call = %.2fx (goal: within 3x)\n", event,
                    times_[sink] / times_[bare]);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

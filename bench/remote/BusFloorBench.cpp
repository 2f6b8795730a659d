// SPDX-License-Identifier: MIT
// The bus daemon's own floor for events per second at short and long texts, beside
// BM_EventsPerSecond and through the same bus daemon: minimal sd-bus parties moving bursts of
// texts in each shape an incoming message could take, with as many in flight as that benchmark.
#include <benchmark/benchmark.h>

#include <chrono>

#include "BenchBus.h"
#include "BusDaemonMeter.h"
#include "SdBusEventFloor.h"

namespace {

using bench_support::FloorShape;

// As BM_EventsPerSecond: at most this many texts sent but not yet arrived.
constexpr std::uint64_t kWindow = 200;
// A burst that has not arrived by then never will: the benchmark fails instead of hanging.
constexpr std::chrono::milliseconds kBurstTimeout{30000};

// A burst of range(0) texts of range(1) bytes in `shape`, until all have arrived.
void moveBursts(benchmark::State& state, FloorShape shape) {
  const std::string address = bench_support::benchBusAddress();
  bench_support::SdBusEventFloor floor(address, shape, static_cast<std::size_t>(state.range(1)));
  if (!floor.ok()) {
    state.SkipWithError("the sd-bus parties could not connect to the bus");
    return;
  }
  const auto burst = static_cast<std::uint64_t>(state.range(0));
  const bench_support::BusDaemonMeter bus(address);
  for (auto _ : state) {
    if (!floor.move(burst, kWindow, kBurstTimeout)) {
      state.SkipWithError(floor.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
  bus.report(state, static_cast<std::int64_t>(state.iterations() * burst));
}

// One signal addressed to the receiver: the text crosses the bus daemon once.
void BM_BusFloor_UnicastSignal(benchmark::State& state) { moveBursts(state, FloorShape::UnicastSignal); }
// One signal addressed to the receiver, the text in a sealed memfd the bus daemon passes on.
void BM_BusFloor_UnicastSignalWithMemfd(benchmark::State& state) {
  moveBursts(state, FloorShape::UnicastSignalWithMemfd);
}
// One broadcast signal, routed to the receiver by its match rule.
void BM_BusFloor_BroadcastSignal(benchmark::State& state) { moveBursts(state, FloorShape::BroadcastSignal); }
// One method call flagged as expecting no reply.
void BM_BusFloor_CallNoReply(benchmark::State& state) { moveBursts(state, FloorShape::CallNoReply); }
// One signal on a direct connection, no bus daemon on the way: the reference for how much of
// the rest the bus daemon costs.
void BM_BusFloor_DirectSignal(benchmark::State& state) { moveBursts(state, FloorShape::DirectSignal); }
// The gateway daemon's shape: the text crosses three times, two small messages go back.
void BM_BusFloor_GatewayIncoming(benchmark::State& state) { moveBursts(state, FloorShape::GatewayIncoming); }

// As BM_EventsPerSecond: 10 bytes, and 10000 (the longest text the gateway takes).
void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"burst", "bytes"})->Args({1000, 10})->Args({1000, 10000})->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_BusFloor_UnicastSignal)->Apply(sizes);
BENCHMARK(BM_BusFloor_UnicastSignalWithMemfd)->Apply(sizes);
BENCHMARK(BM_BusFloor_BroadcastSignal)->Apply(sizes);
BENCHMARK(BM_BusFloor_CallNoReply)->Apply(sizes);
BENCHMARK(BM_BusFloor_GatewayIncoming)->Apply(sizes);
BENCHMARK(BM_BusFloor_DirectSignal)->Apply(sizes);

}  // namespace

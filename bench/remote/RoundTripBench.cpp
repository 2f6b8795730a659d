// SPDX-License-Identifier: MIT
// Costs of the gateway over the bus, side by side in one run: SendSms through TPelnax to the
// daemon (until its event 8 has arrived), with none and with 100 other subscribers; the
// binding's floor (a minimal sd-bus client calling a minimal sd-bus echo server through the same
// bus daemon); bare QDBusMessage calls to the daemon (Peer.Ping); a raw socketpair ping-pong;
// and event delivery (latency to the sink, and events per second at short and long texts).
//   remote_bench [benchmark options]   (--other-subscribers N: the helper process, internal)
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "BenchBus.h"
#include "BusDaemonMeter.h"
#include "GatewayOverSessionBus.h"
#include "OtherSubscribers.h"
#include "PrivateBus.h"
#include "Protocol.h"
#include "SdBusFloor.h"
#include "Sendsms_TLB.h"
#include "SimulationTypes.h"
#include "automation/Apartment.h"

namespace {

namespace wire = remote::wire;
using testing_support::PrivateBus;

// One private bus, one daemon and one connected client for the whole run.
struct World {
  World() {
    daemonPid = bus.startDaemon();
    client->OnMessageReceived = [this](TObject*, OleVariant&, OleVariant&) { ++received; };
    client->OnMessageSent = [this](TObject*, OleVariant&) { ++sent; };
    client->StartServer();
  }
  automation::ApartmentScope apartment;
  PrivateBus bus;
  QDBusConnection connection = bus.connect(QStringLiteral("bench"));
  remote::GatewayOverSessionBus gateway{bus.address()};
  std::unique_ptr<TPelnax> client = framework::TComponent::createUnowned<TPelnax>();
  qint64 daemonPid = 0;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::unique_ptr<bench_support::OtherSubscribers> others;
};

std::unique_ptr<World> theWorld;

World& world() {
  if (!theWorld) theWorld = std::make_unique<World>();
  return *theWorld;
}

// Empties the outbox and takes the events still on their way, so that every benchmark
// meets the same daemon.
void settle(World& w) {
  w.bus.control().call(QDBusMessage::createMethodCall(wire::busName(), wire::objectPath(), pelnax::daemonInterface(),
                                                      QStringLiteral("ClearOutbox")));
  QCoreApplication::processEvents();
}

// Keeps `count` subscribers besides the measured client, `perProcess` connections to a process.
bool otherSubscribers(World& w, int count, int perProcess) {
  if (!w.others || w.others->count() != count || w.others->perProcess() != perProcess) {
    w.others.reset();
    w.others = std::make_unique<bench_support::OtherSubscribers>(w.bus, count, perProcess);
  }
  return w.others->ready();
}

// SendSms through TPelnax, until the answer and its event 8 have both arrived; range(0) other
// subscribers get every event too, range(1) connections to a helper process.
void BM_SendSmsThroughTPelnax(benchmark::State& state) {
  World& w = world();
  if (!otherSubscribers(w, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)))) {
    state.SkipWithError("the other subscribers did not subscribe");
    return;
  }
  OleVariant to(u"+4930123456"), text(u"benchmark message");
  const bench_support::BusDaemonMeter bus(w.bus.address().toStdString());
  for (auto _ : state) {
    const std::uint64_t target = w.sent + 1;
    benchmark::DoNotOptimize(w.client->SendSms(to, text));
    while (w.sent < target) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  bus.report(state, static_cast<std::int64_t>(state.iterations()));
  settle(w);
  w.others.reset();
}

// The floor: the same call shape (two text variants in, a variant out) from a minimal sd-bus
// client to a minimal sd-bus echo server, through the same bus daemon.
void BM_SdBusEchoRoundTrip(benchmark::State& state) {
  World& w = world();
  const std::string address = w.bus.address().toStdString();
  bench_support::SdBusEchoServer server(address);
  bench_support::SdBusEchoClient client(address);
  if (!server.ok() || !client.ok()) {
    state.SkipWithError("sd-bus could not connect to the bus");
    return;
  }
  for (auto _ : state) {
    if (!client.sendSms(server.uniqueName(), "+4930123456", "benchmark message")) {
      state.SkipWithError("the sd-bus call failed");
      break;
    }
  }
}

// The floor for SendSms with its event to range(0) other subscribers: the echo round trip, then
// the broadcast signal it causes, which range(0) idle connections follow too (all served by one
// thread). Beside BM_SendSmsThroughTPelnax with as many others, it shows what the bus daemon's
// copying of one event costs by itself.
void BM_SdBusEchoWithEvent(benchmark::State& state) {
  World& w = world();
  const std::string address = w.bus.address().toStdString();
  bench_support::SdBusEchoServer server(address, true);
  bench_support::SdBusEchoClient client(address);
  if (!server.ok() || !client.ok() || !client.follow(server.uniqueName())) {
    state.SkipWithError("sd-bus could not connect to the bus");
    return;
  }
  bench_support::SdBusIdleFollowers others(address, server.uniqueName(), static_cast<int>(state.range(0)));
  if (!others.ok()) {
    state.SkipWithError("the other followers could not connect");
    return;
  }
  const bench_support::BusDaemonMeter bus(address);
  for (auto _ : state) {
    if (!client.sendSmsAndAwaitEvent(server.uniqueName(), "+4930123456", "benchmark message")) {
      state.SkipWithError("the sd-bus call or its event failed");
      break;
    }
  }
  bus.report(state, static_cast<std::int64_t>(state.iterations()));
}

// The same operation as a bare QDBusMessage call: the daemon's share of the round trip. It
// waits as TPelnax does (taking the event calls the sends cause), so that the difference to
// BM_SendSmsThroughTPelnax is the client's own cost.
void BM_BareBusCall_SendSms(benchmark::State& state) {
  World& w = world();
  QDBusMessage call = QDBusMessage::createMethodCall(w.bus.daemonOwner(), wire::objectPath(), wire::gatewayInterface(),
                                                     QStringLiteral("SendSms"));
  call << QVariant::fromValue(QDBusVariant(QStringLiteral("+4930123456")))
       << QVariant::fromValue(QDBusVariant(QStringLiteral("benchmark message")));
  for (auto _ : state) {
    const QDBusMessage answer = testing_support::callAndWait(w.connection, call, 10000);
    if (answer.type() != QDBusMessage::ReplyMessage) state.SkipWithError("SendSms failed");
  }
  settle(w);
}

// A method the daemon answers from its event loop with no work at all (an empty outbox):
// the cost of reaching the daemon's main thread, beside Ping, which libdbus answers itself.
void BM_BareBusCall_EmptyOutbox(benchmark::State& state) {
  World& w = world();
  QDBusMessage call = QDBusMessage::createMethodCall(w.bus.daemonOwner(), wire::objectPath(), pelnax::daemonInterface(),
                                                     QStringLiteral("Outbox"));
  call << 1u << 1u;
  for (auto _ : state) {
    const QDBusMessage answer = w.connection.call(call, QDBus::Block, 10000);
    if (answer.type() != QDBusMessage::ReplyMessage) state.SkipWithError("Outbox failed");
  }
}

template <class Call>
void pingDaemon(benchmark::State& state, Call call) {
  World& w = world();
  const QString owner = w.bus.daemonOwner();
  const QDBusMessage ping = QDBusMessage::createMethodCall(
      owner, wire::objectPath(), QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
  for (auto _ : state) {
    const QDBusMessage answer = call(w.connection, ping);
    if (answer.type() != QDBusMessage::ReplyMessage) state.SkipWithError("ping failed");
  }
}

// The bare bus call: QDBusConnection::call, blocking.
void BM_BareBusCall_PeerPing(benchmark::State& state) {
  pingDaemon(state, [](QDBusConnection& bus, const QDBusMessage& m) { return bus.call(m, QDBus::Block, 10000); });
}

// The same call, waiting as the gateway proxy waits (event loop running).
void BM_BareBusCall_PeerPingWaitingInEventLoop(benchmark::State& state) {
  pingDaemon(state,
             [](QDBusConnection& bus, const QDBusMessage& m) { return testing_support::callAndWait(bus, m, 10000); });
}

// Side by side, in this order: the floor and the bare calls first, then ours.
BENCHMARK(BM_SdBusEchoRoundTrip)->UseRealTime();
BENCHMARK(BM_SdBusEchoWithEvent)->ArgName("others")->Arg(0)->Arg(100)->UseRealTime();
BENCHMARK(BM_BareBusCall_PeerPing)->UseRealTime();
BENCHMARK(BM_BareBusCall_PeerPingWaitingInEventLoop)->UseRealTime();
BENCHMARK(BM_BareBusCall_EmptyOutbox)->UseRealTime();
BENCHMARK(BM_BareBusCall_SendSms)->UseRealTime();
// 100 others in one process (the daemon's own cost), and in ten processes of ten (closer to
// ten windows, each process woken by every event).
BENCHMARK(BM_SendSmsThroughTPelnax)
    ->ArgNames({"others", "perprocess"})
    ->Args({0, 1})
    ->Args({100, 100})
    ->Args({100, 10})
    ->UseRealTime();

void BM_SocketpairPingPong(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread echo([fd = fds[1]] {
    char byte;
    while (::read(fd, &byte, 1) == 1)
      if (::write(fd, &byte, 1) != 1) break;
  });
  char byte = 'x';
  for (auto _ : state) {
    if (::write(fds[0], &byte, 1) != 1 || ::read(fds[0], &byte, 1) != 1) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_SocketpairPingPong)->UseRealTime();

QDBusMessage deliverCall(const QString& text = QStringLiteral("incoming")) {
  QDBusMessage call = QDBusMessage::createMethodCall(wire::busName(), wire::objectPath(), pelnax::simulationInterface(),
                                                     QStringLiteral("DeliverIncoming"));
  call << QStringLiteral("+15550100123") << text;
  return call;
}

// From asking the daemon for an incoming message to the sink's handler running.
void BM_EventDeliveryLatency(benchmark::State& state) {
  World& w = world();
  QDBusConnection control = w.bus.control();
  const QDBusMessage call = deliverCall();
  for (auto _ : state) {
    const std::uint64_t before = w.received;
    const auto start = std::chrono::steady_clock::now();
    control.asyncCall(call);
    while (w.received == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_EventDeliveryLatency)->UseManualTime();

// Events per second to one subscriber: a burst of range(0) incoming messages of range(1)
// characters (ASCII: as many bytes in UTF-8), until all have arrived.
void BM_EventsPerSecond(benchmark::State& state) {
  World& w = world();
  QDBusConnection control = w.bus.control();
  const QDBusMessage call = deliverCall(QString(static_cast<qsizetype>(state.range(1)), QLatin1Char('x')));
  const auto burst = static_cast<std::uint64_t>(state.range(0));
  // At most this many messages not yet arrived at a time: 200 of the longest texts stay well
  // within the daemon's queue limit, so none is refused as busy (and so never arrives).
  constexpr std::uint64_t kWindow = 200;
  // A message refused on the way (by the bus's own limits, say) never arrives: a burst that has
  // not moved for this long fails the benchmark instead of waiting for ever. The timer wakes the
  // loop to look.
  constexpr auto kStalled = std::chrono::seconds(30);
  QTimer look;
  look.start(1000);
  const bench_support::BusDaemonMeter bus(w.bus.address().toStdString());
  for (auto _ : state) {
    const std::uint64_t start = w.received;
    const std::uint64_t target = start + burst;
    std::uint64_t sent = 0;
    std::uint64_t seen = start;
    auto moved = std::chrono::steady_clock::now();
    while (w.received < target) {
      for (; sent < burst && sent - (w.received - start) < kWindow; ++sent) control.asyncCall(call);
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      const auto now = std::chrono::steady_clock::now();
      if (w.received != seen) {
        seen = w.received;
        moved = now;
      } else if (now - moved > kStalled) {
        state.SkipWithError("the burst stopped arriving: messages were refused or lost on the way");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
  bus.report(state, static_cast<std::int64_t>(state.iterations() * burst));
}
// 10 bytes, and 10000 (the longest text the gateway takes: 10000 UTF-16 code units).
BENCHMARK(BM_EventsPerSecond)
    ->ArgNames({"burst", "bytes"})
    ->Args({1000, 10})
    ->Args({1000, 10000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

std::string bench_support::benchBusAddress() { return world().bus.address().toStdString(); }

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc == 3 && std::string_view(argv[1]) == "--other-subscribers")
    return bench_support::runOtherSubscribers(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (world().daemonPid == 0) {
    std::fprintf(stderr, "could not start the gateway daemon on a private bus\n");
    theWorld.reset();  // while the application object still exists
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  theWorld.reset();  // while the application object still exists
  return 0;
}

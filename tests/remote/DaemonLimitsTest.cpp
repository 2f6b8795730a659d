// SPDX-License-Identifier: MIT
// The daemon's limits seen from the bus: the outbox listed page by page, the subscriptions one
// connection may hold, calls refused as busy and served again once the daemon caught up, and a
// subscriber that stops answering missing events instead of growing the daemon.
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <thread>

#include "EventRecorder.h"
#include "EventSignalListener.h"
#include "GatewayDaemon.h"
#include "PrivateBus.h"
#include "Protocol.h"
#include "ScriptedBackend.h"
#include "SimulationTypes.h"

using testing_support::DaemonControl;
using testing_support::PrivateBus;
using testing_support::ScriptedBackend;
using testing_support::waitUntil;
namespace wire = remote::wire;

namespace {

QDBusMessage gatewayCall(const QString& member, const QVariantList& args = {}) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(wire::busName(), wire::objectPath(), wire::gatewayInterface(), member);
  call.setArguments(args);
  call.setAutoStartService(false);
  return call;
}

QDBusMessage sendCall(const QString& to, const QString& text) {
  return gatewayCall(QStringLiteral("SendSms"),
                     {QVariant::fromValue(QDBusVariant(to)), QVariant::fromValue(QDBusVariant(text))});
}

QDBusMessage adviseCall(const QString& path) {
  return gatewayCall(QStringLiteral("Advise"), {QVariant::fromValue(QDBusObjectPath(path))});
}

// Sends `count` messages from `bus` without waiting for each answer; whether all succeeded.
bool sendMany(QDBusConnection bus, int count) {
  std::list<QDBusPendingCall> calls;
  for (int i = 1; i <= count; ++i)
    calls.push_back(bus.asyncCall(sendCall(QStringLiteral("+4930"), QStringLiteral("m%1").arg(i))));
  for (auto& call : calls) {
    call.waitForFinished();
    if (call.isError()) return false;
  }
  return true;
}

// Runs pelnaxd with `args` on `bus`; its standard output, or nothing when it failed.
std::optional<QString> pelnaxd(PrivateBus& bus, const QStringList& args) {
  const PrivateBus::Run run = bus.run(PrivateBus::daemonProgram(), args);
  if (run.status != 0) return std::nullopt;
  return run.out;
}

// An event sink that takes every event (answers S_OK).
class TakingSink final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    connection.send(message.createReply(QVariant(0)));
    return true;
  }
};

// An event sink that never answers: a subscriber that has hung.
class SilentSink final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage&, const QDBusConnection&) override {
    ++calls;
    return true;
  }
  int calls = 0;
};

}  // namespace

// --- the real daemon ------------------------------------------------------------------------

TEST(DaemonLimits, TheOutboxIsListedPageByPageAndEveryCommandSeesAllOfIt) {
  PrivateBus bus;
  ASSERT_NE(bus.startDaemon(), 0);
  DaemonControl control(bus.control());
  QDBusConnection client = bus.connect(QStringLiteral("client"));
  ASSERT_FALSE(client.call(gatewayCall(QStringLiteral("StartServer"))).type() == QDBusMessage::ErrorMessage);
  ASSERT_TRUE(sendMany(client, 2500));

  const auto page = control.outboxPage(1, 5000);
  ASSERT_TRUE(page.valid);
  EXPECT_EQ(page.entries.size(), 1000u) << "a page holds at most 1000 records";
  EXPECT_EQ(page.entries.front().id, 1);
  EXPECT_EQ(page.nextId, 1001u);
  const auto last = control.outboxPage(2400, 0);
  EXPECT_EQ(last.entries.size(), 101u);
  EXPECT_EQ(last.nextId, 0u);
  EXPECT_EQ(last.entries.back(), (pelnax::OutboxEntry{2500, u"+4930", u"m2500"}));

  const auto listed = pelnaxd(bus, {QStringLiteral("outbox")});
  ASSERT_TRUE(listed);
  const QStringList lines = listed->split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2500);
  EXPECT_EQ(lines.front(), QStringLiteral("1\t+4930\tm1"));
  EXPECT_EQ(lines.at(1000), QStringLiteral("1001\t+4930\tm1001"));
  EXPECT_EQ(lines.back(), QStringLiteral("2500\t+4930\tm2500"));

  const auto status = pelnaxd(bus, {QStringLiteral("status")});
  ASSERT_TRUE(status);
  for (const char* line :
       {"  stored outgoing messages: 2500 / 100000; 0\n", "  subscriptions of one connection: 0 / 16; 0\n",
        "  messages being sent or waiting to be retried: 0 / 10000; 0\n", "  events queued: 0 / 10000; 0\n"})
    EXPECT_TRUE(status->contains(QString::fromLatin1(line))) << line << " in\n" << status->toStdString();
}

TEST(DaemonLimits, AConnectionGetsSixteenSubscriptionsAndAClearRefusalBeyondThemWhileOthersStillSubscribe) {
  PrivateBus bus;
  ASSERT_NE(bus.startDaemon(), 0);
  DaemonControl control(bus.control());
  QDBusConnection greedy = bus.connect(QStringLiteral("greedy"));
  std::vector<uint> cookies;
  for (int i = 0; i < 16; ++i) {
    const QDBusMessage answer = greedy.call(adviseCall(QStringLiteral("/sink%1").arg(i)));
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
    cookies.push_back(answer.arguments().value(0).toUInt());
  }
  const QDBusMessage refused = greedy.call(adviseCall(QStringLiteral("/oneTooMany")));
  EXPECT_EQ(refused.errorName(), QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded"));
  EXPECT_EQ(refused.errorMessage(),
            QStringLiteral("This connection already holds 16 subscriptions, the most one connection "
                           "may hold; end one with Unadvise first"));
  EXPECT_EQ(refused.signature(), QStringLiteral("s")) << "generic tools print a lone text";

  QDBusConnection other = bus.connect(QStringLiteral("other"));
  EXPECT_EQ(other.call(adviseCall(QStringLiteral("/sink"))).type(), QDBusMessage::ReplyMessage);
  const pelnax::LimitItem perConnection = control.limit(QStringLiteral("subscriptions of one connection"));
  EXPECT_EQ(perConnection.inUse, 16u);
  EXPECT_EQ(perConnection.limit, 16u);
  EXPECT_EQ(perConnection.hits, 1u);
  EXPECT_EQ(control.limit(QStringLiteral("subscriptions")).inUse, 17u);

  // Ending one makes room again.
  EXPECT_EQ(greedy.call(gatewayCall(QStringLiteral("Unadvise"), {cookies.front()})).type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(greedy.call(adviseCall(QStringLiteral("/again"))).type(), QDBusMessage::ReplyMessage);
}

// --- the daemon in this process, with small limits --------------------------------------------

class SmallDaemon : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus.address().isEmpty()); }
  void TearDown() override {
    daemon.reset();
    daemonBus.interface()->unregisterService(wire::busName());
  }
  void start(pelnax::DaemonOptions options) {
    auto owned = std::make_unique<ScriptedBackend>();
    backend = owned.get();
    daemon = std::make_unique<pelnax::GatewayDaemon>(remote::sdbus::Bus::connect(bus.address().toStdString()), options,
                                                     std::move(owned));
    QString why;
    ASSERT_TRUE(daemon->publish(&why)) << why.toStdString();
  }
  // Calls the daemon from `from` while this thread's event loop serves it.
  static QDBusMessage call(QDBusConnection from, const QDBusMessage& message) {
    QDBusPendingCall pending = from.asyncCall(message);
    EXPECT_TRUE(waitUntil([&] { return pending.isFinished(); }));
    return pending.reply();
  }
  pelnax::LimitItem limit(const QString& name) {
    QDBusMessage status = QDBusMessage::createMethodCall(wire::busName(), wire::objectPath(), pelnax::daemonInterface(),
                                                         QStringLiteral("Status"));
    const QDBusMessage answer = call(clientBus, status);
    QList<pelnax::LimitItem> items;
    answer.arguments().value(9).value<QDBusArgument>() >> items;
    for (const auto& item : items)
      if (item.name == name) return item;
    return {};
  }

  PrivateBus bus;
  QDBusConnection daemonBus = bus.connect(QStringLiteral("daemon"));
  QDBusConnection clientBus = bus.connect(QStringLiteral("client"));
  QDBusConnection otherBus = bus.connect(QStringLiteral("other"));
  ScriptedBackend* backend = nullptr;  // owned by the daemon's service
  std::unique_ptr<pelnax::GatewayDaemon> daemon;
};

TEST_F(SmallDaemon, CallsBeyondWhatOneConnectionMayHaveWaitingAreBusyAndServedOnceTheyAreAnswered) {
  pelnax::DaemonOptions options;
  options.limits.callsPerConnection = 2;
  start(options);
  pelnax::registerSimulationTypes();
  // The scripted backend is not ready until told: both starts wait.
  QDBusPendingCall first = clientBus.asyncCall(gatewayCall(QStringLiteral("StartServer")), 30000);
  QDBusPendingCall second = clientBus.asyncCall(gatewayCall(QStringLiteral("StartServer")), 30000);
  const QDBusMessage busy = call(clientBus, sendCall(QStringLiteral("+1"), QStringLiteral("x")));
  EXPECT_EQ(busy.errorName(), pelnax::busyErrorName());
  EXPECT_EQ(busy.errorMessage(), QStringLiteral("The gateway is busy: this connection has 2 calls waiting for their "
                                                "answer. Try again later."));
  EXPECT_FALSE(first.isFinished());
  // Another connection is not held up by this one's calls.
  const QDBusMessage elsewhere = call(otherBus, sendCall(QStringLiteral("+1"), QStringLiteral("x")));
  EXPECT_EQ(elsewhere.type(), QDBusMessage::ReplyMessage) << elsewhere.errorMessage().toStdString();
  EXPECT_EQ(limit(QStringLiteral("calls held for one connection")).inUse, 2u);

  backend->ready();
  ASSERT_TRUE(waitUntil([&] { return first.isFinished() && second.isFinished(); }));
  EXPECT_FALSE(first.isError());
  const QDBusMessage sent = call(clientBus, sendCall(QStringLiteral("+1"), QStringLiteral("x")));
  ASSERT_EQ(sent.type(), QDBusMessage::ReplyMessage) << sent.errorMessage().toStdString();
  EXPECT_EQ(sent.arguments().value(0).value<QDBusVariant>().variant().toInt(), 1);
  const pelnax::LimitItem held = limit(QStringLiteral("calls held for one connection"));
  EXPECT_EQ(held.inUse, 0u);
  EXPECT_EQ(held.hits, 1u);
}

TEST_F(SmallDaemon, IncomingMessagesStayWithTheBackendWhileTheEventQueueIsFullAndAreOfferedAgainOnceItEmpties) {
  pelnax::DaemonOptions options;
  options.limits.queuedEventUnits = 10;
  start(options);
  pelnax::registerSimulationTypes();
  TakingSink sink;
  ASSERT_TRUE(clientBus.registerVirtualObject(QStringLiteral("/taking"), &sink));
  ASSERT_EQ(call(clientBus, adviseCall(QStringLiteral("/taking"))).type(), QDBusMessage::ReplyMessage);
  backend->calls.clear();
  // The first fills the queue's text budget; the second must wait in the store.
  backend->received(1, u"+1", u"twenty characters...");
  backend->received(2, u"+1", u"waits in the store");
  // The subscriber is still there: the second is offered again once the queue is idle, not
  // only at the next subscription.
  ASSERT_TRUE(waitUntil([&] { return backend->calls.size() >= 3; }));
  const auto at = [&](const char* call) {
    return std::find(backend->calls.begin(), backend->calls.end(), call) - backend->calls.begin();
  };
  EXPECT_LT(at("acknowledge 1"), 3);
  EXPECT_LT(at("acknowledge 2"), at("offerPending")) << "the store has it before it is offered again";
  EXPECT_LT(at("offerPending"), 3);
  EXPECT_TRUE(waitUntil([&] { return daemon->service().store().incomingWaiting() == 0; }))
      << "both reached the subscriber";
  EXPECT_EQ(limit(QStringLiteral("queued event text (UTF-16 code units)")).hits, 1u);
  EXPECT_EQ(daemon->queuedEvents(), 0u);
}

TEST_F(SmallDaemon, IncomingMessagesWaitInTheStoreWhileTheirShareOfEventCallsAwaitsAnAnswerAndCallsAreStillServed) {
  pelnax::DaemonOptions options;
  options.limits.eventCalls = 4;  // three for incoming messages
  options.callbackTimeoutMs = 300;
  start(options);
  pelnax::registerSimulationTypes();
  SilentSink sink;
  ASSERT_TRUE(clientBus.registerVirtualObject(QStringLiteral("/silent"), &sink));
  ASSERT_EQ(call(clientBus, adviseCall(QStringLiteral("/silent"))).type(), QDBusMessage::ReplyMessage);
  backend->calls.clear();
  for (std::uint64_t token = 1; token <= 4; ++token) backend->received(token, u"+1", u"hello");
  ASSERT_TRUE(waitUntil([&] { return sink.calls == 3; }));
  EXPECT_EQ(daemon->service().store().incomingWaiting(), 4u) << "the fourth waits in the store with the others";
  const pelnax::LimitItem awaited = limit(QStringLiteral("incoming-message event calls awaiting an answer"));
  EXPECT_LE(awaited.inUse, 3u);
  // Offered again each time the silent subscriber's calls have timed out.
  EXPECT_GE(awaited.hits, 1u);
  // Calls that cause events are served meanwhile: the incoming messages left them a quarter.
  const QDBusMessage served = call(otherBus, sendCall(QStringLiteral("+1"), QStringLiteral("x")));
  EXPECT_EQ(served.type(), QDBusMessage::ReplyMessage) << served.errorMessage().toStdString();
  EXPECT_EQ(call(otherBus, gatewayCall(QStringLiteral("StopServer"))).type(), QDBusMessage::ReplyMessage);

  // Once the calls have timed out, what waits is offered again.
  ASSERT_TRUE(waitUntil([&] { return std::count(backend->calls.begin(), backend->calls.end(), "offerPending") >= 1; }));
  EXPECT_TRUE(waitUntil([&] { return sink.calls > 3; }));
}

TEST_F(SmallDaemon, ASubscriberThatStopsAnsweringMissesIncomingMessagesBeyondItsLimitUntilItsCallsTimeOut) {
  pelnax::DaemonOptions options;
  options.limits.eventCallsPerSubscription = 2;
  options.callbackTimeoutMs = 300;
  start(options);
  pelnax::registerSimulationTypes();
  SilentSink sink;
  ASSERT_TRUE(clientBus.registerVirtualObject(QStringLiteral("/silent"), &sink));
  int eventSignals = 0;
  testing_support::EventSignalListener listener(clientBus, clientBus.interface()->serviceOwner(wire::busName()),
                                                [&](const QDBusMessage&) { ++eventSignals; });
  ASSERT_TRUE(listener.listening());
  ASSERT_EQ(call(clientBus, adviseCall(QStringLiteral("/silent"))).type(), QDBusMessage::ReplyMessage);
  for (std::uint64_t token = 1; token <= 3; ++token) backend->received(token, u"+1", u"hello");
  ASSERT_TRUE(waitUntil([&] { return sink.calls == 2; }));
  const pelnax::LimitItem lagging = limit(QStringLiteral("incoming-message event calls awaiting one subscriber"));
  EXPECT_EQ(lagging.inUse, 2u);
  EXPECT_EQ(lagging.hits, 1u);
  EXPECT_EQ(sink.calls, 2) << "the third event skipped the subscriber";
  // Events that await no answer are not held back: a send while stopped still brings event 4.
  const QDBusMessage refused = call(otherBus, sendCall(QStringLiteral("+1"), QStringLiteral("x")));
  ASSERT_EQ(refused.type(), QDBusMessage::ReplyMessage) << refused.errorMessage().toStdString();
  EXPECT_TRUE(waitUntil([&] { return eventSignals == 1; })) << "event 4 reached the lagging subscriber";
  EXPECT_EQ(limit(QStringLiteral("incoming-message event calls awaiting one subscriber")).hits, 1u);
  EXPECT_EQ(daemon->service().store().incomingWaiting(), 3u) << "nobody took them: they wait in the store";

  // Once its calls have timed out, the subscriber hears events again.
  ASSERT_TRUE(waitUntil(
      [&] { return limit(QStringLiteral("incoming-message event calls awaiting one subscriber")).inUse == 0; }));
  backend->received(4, u"+1", u"again");
  EXPECT_TRUE(waitUntil([&] { return sink.calls >= 3; }));
}

TEST_F(SmallDaemon, StatusListsOnlyTheFirstSubscriptionsButCountsThemAll) {
  pelnax::DaemonOptions options;
  options.limits.statusSubscriptions = 2;
  start(options);
  pelnax::registerSimulationTypes();
  for (const char* path : {"/a", "/b", "/c"})
    ASSERT_EQ(call(clientBus, adviseCall(QString::fromLatin1(path))).type(), QDBusMessage::ReplyMessage);
  const QDBusMessage status =
      call(otherBus, QDBusMessage::createMethodCall(wire::busName(), wire::objectPath(), pelnax::daemonInterface(),
                                                    QStringLiteral("Status")));
  QList<pelnax::SubscriptionItem> listed;
  status.arguments().value(3).value<QDBusArgument>() >> listed;
  EXPECT_EQ(listed.size(), 2);
  EXPECT_EQ(limit(QStringLiteral("subscriptions")).inUse, 3u);
  EXPECT_EQ(limit(QStringLiteral("subscriptions of one connection")).inUse, 3u);
  const auto wall = limit(QStringLiteral("call handling time (slowest, microseconds)"));
  const auto cpu = limit(QStringLiteral("call handling CPU time (most, microseconds)"));
  EXPECT_EQ(wall.limit, 5000u);
  EXPECT_EQ(cpu.limit, 5000u);
  EXPECT_GT(wall.inUse, 0u) << "the Advise calls took some time";
  // The thread's CPU clock is charged by the scheduler, which on a busy virtual machine can put
  // a tick (4 ms at 250 Hz) on the call it happened in.
  EXPECT_LE(cpu.inUse, wall.inUse + 5000) << "a call's CPU time is within its wall time (clocks tick apart)";
  const auto written = limit(QStringLiteral("messages waiting to be written to the bus (most at once)"));
  EXPECT_EQ(written.limit, 384u * 1024u) << "sd-bus's own bound on one connection's write queue";
  EXPECT_EQ(written.hits, 0u) << "no message was refused for writing";
}

namespace {

// An event argument's value, whether Qt D-Bus unpacked its variant or not.
QString textOf(const QVariant& value) {
  return value.canConvert<QDBusVariant>() ? value.value<QDBusVariant>().variant().toString() : value.toString();
}

// An event sink that takes every event and keeps the texts of the incoming messages.
class RecordingSink final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QVariantList args = qdbus_cast<QVariantList>(message.arguments().value(1));
    if (args.size() == 2) texts.push_back(textOf(args.value(1)));
    connection.send(message.createReply(QVariant(0)));
    return true;
  }
  std::vector<QString> texts;
};

// `text` as the daemon passes it on once cut to 10,000 UTF-16 code units: its first `kept` units
// and the marker.
QString cutTo(const QString& text, qsizetype kept) {
  return text.left(kept) + QStringLiteral(" [cut: %1 more characters]").arg(text.size() - kept);
}

}  // namespace

TEST_F(SmallDaemon, IncomingAndErrorTextsLongerThanTheLimitArriveCutToItWithAMarker) {
  start({});
  pelnax::registerSimulationTypes();
  RecordingSink sink;
  ASSERT_TRUE(clientBus.registerVirtualObject(QStringLiteral("/recording"), &sink));
  QString errorText;
  testing_support::EventSignalListener listener(
      clientBus, clientBus.interface()->serviceOwner(wire::busName()), [&](const QDBusMessage& signal) {
        const QVariantList args = qdbus_cast<QVariantList>(signal.arguments().value(1));
        if (args.size() == 3) errorText = textOf(args.value(1));
      });
  ASSERT_TRUE(listener.listening());
  ASSERT_EQ(call(clientBus, adviseCall(QStringLiteral("/recording"))).type(), QDBusMessage::ReplyMessage);

  // 10,000 emoji are 20,000 code units; the cut falls inside a pair, which stays whole.
  QString emoji;
  for (int i = 0; i < 10000; ++i) emoji += QString::fromUtf8("\U0001F600");
  const QString exact(10000, QLatin1Char('e'));
  backend->received(1, u"+1", emoji.toStdU16String());
  backend->received(2, u"+1", exact.toStdU16String());
  ASSERT_TRUE(waitUntil([&] { return sink.texts.size() == 2; }));
  EXPECT_EQ(sink.texts[0], cutTo(emoji, 9970));
  EXPECT_EQ(sink.texts[0].size(), 9999);
  EXPECT_TRUE(sink.texts[0].isValidUtf16());
  EXPECT_EQ(sink.texts[1], exact) << "a text at the limit arrives whole";
  EXPECT_TRUE(waitUntil([&] { return std::count(backend->calls.begin(), backend->calls.end(), "acknowledge 1") == 1; }))
      << "the cut message was taken";

  // A backend's reason for a failed message is an error text: cut the same way.
  QDBusPendingCall started = clientBus.asyncCall(gatewayCall(QStringLiteral("StartServer")), 30000);
  ASSERT_TRUE(waitUntil([&] { return std::count(backend->calls.begin(), backend->calls.end(), "start") == 1; }));
  backend->ready();
  ASSERT_TRUE(waitUntil([&] { return started.isFinished(); }));
  ASSERT_EQ(call(clientBus, sendCall(QStringLiteral("+1"), QStringLiteral("x"))).type(), QDBusMessage::ReplyMessage);
  const QString reason(50000, QLatin1Char('r'));
  backend->failed(1, reason.toStdU16String());
  ASSERT_TRUE(waitUntil([&] { return !errorText.isEmpty(); }));
  EXPECT_EQ(errorText, cutTo(reason, 9971));
  EXPECT_EQ(errorText.size(), 10000);
}

namespace {

// The subscribers of one case: `connections` connections with `subscriptions` silent sinks
// each, `messages` incoming texts of `units` characters.
struct BoundCase {
  const char* name;
  std::function<void(pelnax::DaemonLimits&)> limit;
  int connections, subscriptions, messages, units;
  int callsMade;  // event calls the sinks get in all
  const char* row;
  std::uint64_t hits;
};

}  // namespace

TEST_F(SmallDaemon, EventCallsStayWithinEachCountAndByteLimitAndOneConnectionNeverReachesTheTotalsAlone) {
  const BoundCase cases[] = {
      {"one connection's share of the calls",
       [](auto& l) {
         l.eventCallsPerConnection = 3;
         l.eventCalls = 5;
       },
       1, 2, 4, 10, 3, "incoming-message event calls awaiting one connection", 5},
      {"bytes one subscription leaves unanswered", [](auto& l) { l.eventCallBytesPerSubscription = 3000; }, 1, 1, 4,
       1000, 2, "bytes of incoming-message event calls awaiting one subscriber", 2},
      {"one connection's share of the bytes", [](auto& l) { l.eventCallBytesPerConnection = 5000; }, 1, 3, 2, 1000, 3,
       "bytes of incoming-message event calls awaiting one connection", 3},
      // Both messages come before the first is fired: the second has no room and goes back whole.
      {"the calls in all", [](auto& l) { l.eventCalls = 8; }, 2, 3, 2, 10, 6,
       "incoming-message event calls awaiting an answer", 1},
      {"the bytes in all", [](auto& l) { l.eventCallBytes = 6000; }, 2, 2, 2, 1000, 4,
       "bytes of incoming-message event calls awaiting an answer", 1},
  };
  int run = 0;
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++run;
    TearDown();
    pelnax::DaemonOptions options;
    options.callbackTimeoutMs = 20000;
    c.limit(options.limits);
    start(options);
    pelnax::registerSimulationTypes();
    std::vector<QDBusConnection> connections;
    std::list<SilentSink> sinks;
    for (int i = 0; i < c.connections; ++i) {
      connections.push_back(bus.connect(QStringLiteral("case%1-%2").arg(run).arg(i)));
      for (int j = 0; j < c.subscriptions; ++j) {
        const QString path = QStringLiteral("/silent%1").arg(j);
        ASSERT_TRUE(connections.back().registerVirtualObject(path, &sinks.emplace_back()));
        ASSERT_EQ(call(connections.back(), adviseCall(path)).type(), QDBusMessage::ReplyMessage);
      }
    }
    for (int m = 1; m <= c.messages; ++m)
      backend->received(static_cast<std::uint64_t>(m), u"+1", std::u16string(static_cast<std::size_t>(c.units), u'x'));
    auto made = [&] {
      int n = 0;
      for (const SilentSink& sink : sinks) n += sink.calls;
      return n;
    };
    ASSERT_TRUE(waitUntil([&] { return made() >= c.callsMade; }));
    // Settled: every message had its turn (a Status call is served after them).
    limit(QStringLiteral("subscriptions"));
    EXPECT_EQ(made(), c.callsMade);
    const pelnax::LimitItem row = limit(QString::fromLatin1(c.row));
    EXPECT_LE(row.inUse, row.limit);
    EXPECT_GT(row.inUse, 0u);
    EXPECT_EQ(row.hits, c.hits);
    const auto total = limit(QStringLiteral("incoming-message event calls awaiting an answer"));
    EXPECT_LE(total.inUse, total.limit);
    const QDBusMessage sent = call(otherBus, sendCall(QStringLiteral("+1"), QStringLiteral("x")));
    EXPECT_EQ(sent.type(), QDBusMessage::ReplyMessage)
        << "another connection is served: " << sent.errorMessage().toStdString();
    for (auto& connection : connections) QDBusConnection::disconnectFromBus(connection.name());
  }
}

TEST_F(SmallDaemon, AConnectionThatNeverReadsItsAnswersIsRefusedWhileOthersAreServedAndServedAgainOnceItReads) {
  pelnax::DaemonOptions options;
  options.limits.unreadBytesPerConnection = 256 * 1024;
  options.sendPolicy.maxParts = pelnax::kMostParts;  // long texts, for large Outbox pages
  start(options);
  pelnax::registerSimulationTypes();
  QDBusPendingCall started = clientBus.asyncCall(gatewayCall(QStringLiteral("StartServer")), 30000);
  ASSERT_TRUE(waitUntil([&] { return std::count(backend->calls.begin(), backend->calls.end(), "start") == 1; }));
  backend->ready();
  ASSERT_TRUE(waitUntil([&] { return started.isFinished(); }));
  // An outbox whose first page is about 100 KB.
  const QString text(5000, QLatin1Char('x'));
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(call(clientBus, sendCall(QStringLiteral("+1"), text)).type(), QDBusMessage::ReplyMessage);

  // A client that sends 100 Outbox calls and never reads its socket.
  remote::sdbus::Bus bad = remote::sdbus::Bus::connect(bus.address().toStdString());
  ASSERT_FALSE(bad.uniqueName().empty());
  auto sendOutboxCalls = [&] {
    for (int i = 0; i < 100; ++i) {
      remote::sdbus::Message outbox;
      ASSERT_GE(sd_bus_message_new_method_call(bad.get(), outbox.out(), "org.telvra.Pelnax", "/org/telvra/Pelnax",
                                               "org.telvra.Pelnax1.Daemon", "Outbox"),
                0);
      ASSERT_GE(sd_bus_message_append(outbox.get(), "uu", 1u, 0u), 0);
      // With a cookie asked for, the call expects its answer.
      std::uint64_t cookie = 0;
      ASSERT_GE(sd_bus_send(bad.get(), outbox.get(), &cookie), 0);
    }
    ASSERT_GE(sd_bus_flush(bad.get()), 0);
  };
  sendOutboxCalls();
  ASSERT_TRUE(waitUntil([&] { return limit(QStringLiteral("bytes one connection has not read")).hits >= 90; }));
  const pelnax::LimitItem unread = limit(QStringLiteral("bytes one connection has not read"));
  EXPECT_LT(unread.inUse, 3 * unread.limit) << "a few pages, not a hundred";

  // The others are served meanwhile.
  const QDBusMessage sent = call(otherBus, sendCall(QStringLiteral("+1"), QStringLiteral("still served")));
  EXPECT_EQ(sent.type(), QDBusMessage::ReplyMessage) << sent.errorMessage().toStdString();
  const auto page = call(otherBus, QDBusMessage::createMethodCall(wire::busName(), wire::objectPath(),
                                                                  pelnax::daemonInterface(), QStringLiteral("Outbox"))
                                       << 21u << 0u);
  EXPECT_EQ(page.type(), QDBusMessage::ReplyMessage) << page.errorMessage().toStdString();

  // Still not reading a second later: its calls get no answer at all now, not even a refusal.
  QTest::qWait(1200);
  sendOutboxCalls();
  ASSERT_TRUE(waitUntil([&] { return limit(QStringLiteral("bytes one connection has not read")).hits >= 190; }));

  // Once it reads, its ping is answered (by sd-bus itself) and it is served again.
  int answers = 0, pages = 0;
  auto readAll = [&] {
    for (;;) {
      remote::sdbus::Message m;
      if (sd_bus_process(bad.get(), m.out()) <= 0) return;
      std::uint8_t type = 0;
      if (!m || sd_bus_message_get_type(m.get(), &type) < 0) continue;
      if (type == SD_BUS_MESSAGE_METHOD_RETURN) ++pages;
      if (type == SD_BUS_MESSAGE_METHOD_RETURN || type == SD_BUS_MESSAGE_METHOD_ERROR) ++answers;
    }
  };
  ASSERT_TRUE(waitUntil([&] {
    readAll();
    return limit(QStringLiteral("bytes one connection has not read")).inUse < unread.limit;
  }));
  EXPECT_LT(pages, 10) << "most calls were refused";
  // The bus daemon's statistics may show a little more read meanwhile, so a refusal or two.
  EXPECT_LT(answers, 120) << "the second hundred got (nearly) no answer";
  remote::sdbus::Message again, reply;
  remote::sdbus::BusError error;
  ASSERT_GE(sd_bus_message_new_method_call(bad.get(), again.out(), "org.telvra.Pelnax", "/org/telvra/Pelnax",
                                           "org.telvra.Pelnax1.Daemon", "Status"),
            0);
  ASSERT_GE(sd_bus_call_async(
                bad.get(), nullptr, again.get(),
                [](sd_bus_message* m, void* done, sd_bus_error*) {
                  *static_cast<int*>(done) = sd_bus_message_is_method_error(m, nullptr) ? -1 : 1;
                  return 0;
                },
                &answers, 0),
            0);
  answers = 0;
  ASSERT_TRUE(waitUntil([&] {
    while (sd_bus_process(bad.get(), nullptr) > 0) {
    }
    return answers != 0;
  }));
  EXPECT_EQ(answers, 1) << "answered, not refused";
}

TEST_F(SmallDaemon, AClientThatReadsItsAnswersWithBlockingCallsAloneIsNeverTakenForOneThatDoesNotRead) {
  pelnax::DaemonOptions options;
  options.limits.unreadBytesPerConnection = 64 * 1024;
  start(options);
  // Blocking calls read the answer they wait for and leave every other message (such as the
  // daemon's ping) undispatched: 300 Status answers are far more than the limit.
  std::atomic<int> refused{0}, done{0};
  std::atomic<bool> stop{false};
  std::thread looper([&, address = bus.address().toStdString()] {
    remote::sdbus::Bus own = remote::sdbus::Bus::connect(address);
    for (int i = 0; i < 300 && !stop; ++i) {
      remote::sdbus::Message status, reply;
      remote::sdbus::BusError error;
      if (sd_bus_message_new_method_call(own.get(), status.out(), "org.telvra.Pelnax", "/org/telvra/Pelnax",
                                         "org.telvra.Pelnax1.Daemon", "Status") < 0 ||
          sd_bus_call(own.get(), status.get(), 2 * 1000 * 1000, error.get(), reply.out()) < 0)
        ++refused;
    }
    done = 1;
  });
  const bool finished = waitUntil([&] { return done == 1; });
  stop = true;
  looper.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(refused, 0) << "the bus daemon's statistics show it reads";
}

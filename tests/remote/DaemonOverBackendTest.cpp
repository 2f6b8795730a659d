// SPDX-License-Identifier: MIT
// The daemon over a scripted backend on a private bus: delayed answers, the start guard, events
// after the backend's reports, and incoming messages acknowledged only once a subscriber took
// them.
#include <gtest/gtest.h>

#include <QTest>

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "EventRecorder.h"
#include "GatewayDaemon.h"
#include "GatewayOverSessionBus.h"
#include "PrivateBus.h"
#include "Protocol.h"
#include "ScriptedBackend.h"
#include "SimulationTypes.h"
#include "automation/Apartment.h"
#include "automation/Errors.h"

using automation::OleVariant;
using testing_support::EventRecorder;
using testing_support::PrivateBus;
using testing_support::ScriptedBackend;
using testing_support::waitUntil;
namespace wire = remote::wire;

namespace {

// An event sink of our own that answers every event call with `status`.
class FixedAnswerSink final : public QDBusVirtualObject {
 public:
  explicit FixedAnswerSink(int status) : status_(status) {}
  QString introspect(const QString&) const override { return {}; }
  // Counts the call before replying, so a test waiting on the counter may see it before the daemon
  // has read the status. Returning true tells Qt D-Bus that the message was handled here.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    ++calls;
    connection.send(message.createReply(QVariant(status_)));
    return true;
  }
  int calls = 0;

 private:
  int status_;
};

// The daemon, its scripted backend and the clients share the test's one thread. A test that waits
// must therefore let the event loop run, or the daemon could not answer it.
class DaemonOverBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().isEmpty());
    startDaemon({});
  }

  void TearDown() override {
    // The bus must not find this process owning the daemon's name: it would kill it.
    daemon.reset();
    daemonBus.interface()->unregisterService(wire::busName());
  }

  void startDaemon(pelnax::DaemonOptions options) {
    auto owned = std::make_unique<ScriptedBackend>();
    // Taken before the move empties the unique_ptr. The pointer is valid only as long as the
    // current daemon, and a second startDaemon call replaces it.
    backend = owned.get();
    daemon = std::make_unique<pelnax::GatewayDaemon>(remote::sdbus::Bus::connect(bus.address().toStdString()), options,
                                                     std::move(owned));
    QString why;
    ASSERT_TRUE(daemon->publish(&why)) << why.toStdString();
  }

  bool called(const std::string& call) const {
    return std::find(backend->calls.begin(), backend->calls.end(), call) != backend->calls.end();
  }
  // Makes the backend report `report` as soon as it has been asked `call`.
  void whenCalled(std::string call, std::function<void()> report) {
    // The daemon is the parent, so a poll whose call never comes is deleted with it and cannot
    // fire on a dead backend.
    auto* poll = new QTimer(daemon.get());
    QObject::connect(poll, &QTimer::timeout, poll, [this, poll, call, report] {
      if (!called(call)) return;
      poll->deleteLater();
      // Stopped before the report runs, so a report that spins the event loop cannot be delivered
      // twice. The deletion above is deferred, which keeps this lambda and its captures alive
      // until it returns.
      poll->stop();
      report();
    });
    poll->start(5);
  }
  // The status and description of the automation error `action` raises.
  template <class Action>
  std::pair<automation::HRESULT, std::string> failure(Action action) {
    // Only EOleException is turned into a result; another exception type passes through and fails
    // the test. Without an exception the pair is S_OK and "no error", which differs from the
    // failures the tests expect.
    try {
      action();
    } catch (const automation::EOleException& e) {
      return {e.errorCode(), e.what()};
    }
    return {automation::S_OK, "no error"};
  }
  // Calls the daemon without blocking this thread, which also runs the daemon.
  QDBusMessage call(const QString& interface, const QString& member, const QVariantList& args = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(wire::busName(), wire::objectPath(), interface, member);
    message.setArguments(args);
    QDBusPendingCall pending = rawBus.asyncCall(message);
    // A timeout here fails the test without ending it, and the reply returned is then an invalid
    // message rather than a D-Bus error.
    EXPECT_TRUE(waitUntil([&] { return pending.isFinished(); }));
    return pending.reply();
  }
  // Subscribes a sink of our own that answers every event with `status`.
  void subscribe(FixedAnswerSink& sink, const QString& path) {
    // The sink must be in place before Advise goes out: if messages are already waiting, the
    // daemon calls this path as soon as it has the subscription.
    ASSERT_TRUE(rawBus.registerVirtualObject(path, &sink));
    QDBusMessage advise = QDBusMessage::createMethodCall(wire::busName(), wire::objectPath(), wire::gatewayInterface(),
                                                         QStringLiteral("Advise"));
    advise << QVariant::fromValue(QDBusObjectPath(path));
    QDBusPendingCall pending = rawBus.asyncCall(advise);
    ASSERT_TRUE(waitUntil([&] { return pending.isFinished(); }));
    ASSERT_FALSE(pending.isError()) << pending.error().message().toStdString();
  }

  // Members are destroyed in reverse order, so the apartment goes last and the private bus
  // outlives the connections made from it. TearDown has already removed the daemon by then.
  automation::ApartmentScope apartment;
  PrivateBus bus;
  QDBusConnection daemonBus = bus.connect(QStringLiteral("daemon"));
  QDBusConnection rawBus = bus.connect(QStringLiteral("raw"));
  ScriptedBackend* backend = nullptr;  // owned by the daemon's service
  std::unique_ptr<pelnax::GatewayDaemon> daemon;
  remote::GatewayOverSessionBus gateway{bus.address()};
  EventRecorder a;
};

}  // namespace

TEST_F(DaemonOverBackend, StartServerAnswersOnceTheBackendIsReadyAndThenFiresEvent6) {
  a.client->Connect();
  // Set up before StartServer, because that call returns only after the backend has reported. The
  // check inside runs in the gap between the start request and the ready report.
  whenCalled("start", [&] {
    EXPECT_TRUE(a.lines.empty()) << "event 6 before the backend was ready";
    backend->ready();
  });
  a.client->StartServer();
  EXPECT_TRUE(daemon->service().started());
  ASSERT_TRUE(a.waitForEvents(1));
  EXPECT_EQ(a.lines, std::vector<std::string>{"started"});
}

TEST_F(DaemonOverBackend, AFailedStartFailsTheCallWithTheBackendsReasonAsItsDescription) {
  a.client->Connect();
  whenCalled("start", [&] { backend->startFailed(u"No modem with SMS support is available"); });
  EXPECT_EQ(failure([&] { a.client->StartServer(); }),
            std::pair(automation::E_FAIL, std::string("No modem with SMS support is available")));
  // Gives an event that was wrongly queued a chance to arrive before the list is checked.
  QCoreApplication::processEvents();
  EXPECT_TRUE(a.lines.empty()) << "a failed start fires no event";
}

TEST_F(DaemonOverBackend, AHungBackendFailsTheStartInBoundedTime) {
  // Replaces the daemon SetUp made with default options by one with a 200 ms limit. The old one
  // has to go first, since both publish the same bus name. No whenCalled is set, so the start is
  // never answered.
  TearDown();
  pelnax::DaemonOptions options;
  options.startTimeout = std::chrono::milliseconds(200);
  startDaemon(options);
  const auto [status, text] = failure([&] { a.client->StartServer(); });
  EXPECT_EQ(status, automation::E_FAIL);
  EXPECT_NE(text.find("did not get ready within"), std::string::npos) << text;
  EXPECT_TRUE(called("stop")) << "the abandoned start is stopped";
}

TEST_F(DaemonOverBackend, Event8FollowsTheBackendsSentReportAndAFailureGivesEvent4) {
  a.client->Connect();
  whenCalled("start", [&] { backend->ready(); });
  a.client->StartServer();
  OleVariant to(u"+4930"), first(u"one"), second(u"two");
  EXPECT_EQ(a.client->SendSms(to, first), OleVariant(std::int32_t{1}));
  EXPECT_EQ(a.client->SendSms(to, second), OleVariant(std::int32_t{2}));
  ASSERT_TRUE(a.waitForEvents(1));
  QCoreApplication::processEvents();
  EXPECT_EQ(a.lines, std::vector<std::string>{"started"}) << "handed over is not sent";
  // Reported in the opposite order to the sending: message 2 fails before message 1 is sent. The
  // expected lines follow the reports, so the error for 2 comes before the confirmation for 1.
  backend->failed(2, u"Kannel answered 403 Forbidden: check [kannel] username and password");
  backend->sent(1);
  ASSERT_TRUE(a.waitForEvents(3));
  EXPECT_EQ(a.lines, (std::vector<std::string>{"started",
                                               "error i2 'Kannel answered 403 Forbidden: check [kannel] username and "
                                               "password' i2",
                                               "sent i1"}));
}

TEST_F(DaemonOverBackend, AnIncomingMessageLeavesTheBackendOnceStoredAndCountsAsTakenOnlyAfterTheHandler) {
  a.client->Connect();
  // Without this wait the message could reach the store before the subscription exists, and the
  // test would follow the path for waiting messages instead.
  ASSERT_TRUE(waitUntil([&] { return called("offerPending"); })) << "a subscription asks the backend for what waits";
  std::size_t waitingDuringHandler = 0;
  bool acknowledgedBeforeHandler = false;
  a.client->OnMessageReceived = [&](TObject*, OleVariant& from, OleVariant& text) {
    // Both values are captured inside the handler, because the state at that moment is what
    // counts: the backend has been told, yet the store still counts the message.
    acknowledgedBeforeHandler = called("acknowledge 5");
    waitingDuringHandler = daemon->service().store().incomingWaiting();
    a.lines.push_back("received " + testing_support::describe(from) + " " + testing_support::describe(text));
  };
  backend->received(5, u"+4930", u"caf\u00E9 \U0001F600");
  ASSERT_TRUE(a.waitForEvents(1));
  // The text crosses as UTF-16 and is recorded as UTF-8: U+00E9 becomes C3 A9, and U+1F600, a
  // surrogate pair in UTF-16, becomes F0 9F 98 80.
  EXPECT_EQ(a.lines, std::vector<std::string>{"received '+4930' 'caf\xC3\xA9 \xF0\x9F\x98\x80'"});
  EXPECT_TRUE(acknowledgedBeforeHandler) << "the store holds it: the backend may forget it";
  EXPECT_EQ(waitingDuringHandler, 1u) << "it waits in the store until the handler has taken it";
  // Polled, since the handler's answer still has to travel back to the daemon before the store
  // drops the message.
  EXPECT_TRUE(waitUntil([&] { return daemon->service().store().incomingWaiting() == 0; }));
  EXPECT_FALSE(called("release 5"));
}

TEST_F(DaemonOverBackend, AnIncomingMessageNobodyIsSubscribedToWaitsInTheStoreForTheNextSubscriber) {
  // The fixture's recorder exists but never connects in this test, so the message finds no
  // subscriber.
  backend->received(9, u"+1", u"nobody listens");
  EXPECT_TRUE(waitUntil([&] { return called("acknowledge 9"); }));
  EXPECT_EQ(daemon->service().store().incomingWaiting(), 1u);
  FixedAnswerSink taking(0);
  subscribe(taking, QStringLiteral("/taking"));
  EXPECT_TRUE(waitUntil([&] { return taking.calls == 1; }));
  EXPECT_TRUE(waitUntil([&] { return daemon->service().store().incomingWaiting() == 0; }));
}

TEST_F(DaemonOverBackend, OneSubscriberThatTookTheMessageIsEnoughAndARefusalKeepsItWaiting) {
  FixedAnswerSink refusing(static_cast<int>(automation::E_FAIL));
  subscribe(refusing, QStringLiteral("/refusing"));
  backend->received(1, u"+1", u"refused by all");
  ASSERT_TRUE(waitUntil([&] { return refusing.calls == 1; }));
  // The counter rises before the refusal is sent, so the loop runs on for 50 ms to let the daemon
  // process the answer. Checking at once would pass even if a refusal removed the message.
  QTest::qWait(50);
  EXPECT_EQ(daemon->service().store().incomingWaiting(), 1u) << "refused by every subscriber";

  FixedAnswerSink taking(0);
  subscribe(taking, QStringLiteral("/taking"));
  // The new subscription is offered the one that waits, then the new one.
  backend->received(2, u"+1", u"taken by one");
  // Two calls: message 1, kept after the refusal, and message 2, which is new. The refusing sink
  // is still subscribed, so message 2 also shows that one acceptance is enough.
  ASSERT_TRUE(waitUntil([&] { return taking.calls == 2; }));
  EXPECT_TRUE(waitUntil([&] { return daemon->service().store().incomingWaiting() == 0; }));
  EXPECT_FALSE(called("release 1"));
  EXPECT_FALSE(called("release 2"));
  // One offer for the refusing sink and one for the taking sink.
  const auto offers = std::count(backend->calls.begin(), backend->calls.end(), "offerPending");
  EXPECT_EQ(offers, 2) << "each Advise asks the backend to offer what waits";
}

TEST_F(DaemonOverBackend, SimulationCallsAreRefusedAndStatusNamesTheBackendAndItsState) {
  const QDBusMessage deliver = call(pelnax::simulationInterface(), QStringLiteral("DeliverIncoming"),
                                    {QStringLiteral("+1"), QStringLiteral("x")});
  EXPECT_EQ(deliver.errorName(), QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"));
  EXPECT_TRUE(deliver.errorMessage().contains(QStringLiteral("only with the simulator backend")))
      << deliver.errorMessage().toStdString();
  const QDBusMessage raise =
      call(pelnax::simulationInterface(), QStringLiteral("RaiseError"), {1, QStringLiteral("x"), 0});
  EXPECT_EQ(raise.errorName(), QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"));
  // D-Bus lets a call omit its interface. The refusal then names the method as unknown, as there
  // is no interface to blame.
  const QDBusMessage anyInterface =
      call(QString(), QStringLiteral("DeliverIncoming"), {QStringLiteral("+1"), QStringLiteral("x")});
  EXPECT_EQ(anyInterface.errorName(), QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));

  backend->state = u"waiting for the modem";
  const QDBusMessage status = call(pelnax::daemonInterface(), QStringLiteral("Status"));
  ASSERT_EQ(status.type(), QDBusMessage::ReplyMessage) << status.errorMessage().toStdString();
  const QVariantList args = status.arguments();
  // No test step has called StartServer, so the service is stopped. An index past the end yields
  // an empty string here, so a shorter reply fails the comparison instead of crashing.
  EXPECT_EQ(args.value(5).toString(), QStringLiteral("stopped"));
  EXPECT_EQ(args.value(6).toString(), QStringLiteral("scripted"));
  EXPECT_EQ(args.value(7).toString(), QStringLiteral("scripted: waiting for the modem"));
}

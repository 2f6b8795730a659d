// SPDX-License-Identifier: MIT
// The gateway in its own process: attaching, activation and its failures, a daemon or a client
// that goes away, several clients, events while a call waits, timeouts, and peer checks.
#include <gtest/gtest.h>

#include <ostream>

#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

#include "ClientBus.h"
#include "ClientProcess.h"
#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "PrivateBus.h"
#include "Protocol.h"
#include "automation/Apartment.h"
#include "automation/Errors.h"

using automation::OleVariant;
using testing_support::ClientProcess;
using testing_support::DaemonControl;
using testing_support::EventRecorder;
using testing_support::PrivateBus;
using testing_support::waitUntil;
namespace wire = remote::wire;

namespace {

// The default of 20 seconds leaves room for slow starts; the test of a hung daemon passes a short
// time instead.
remote::BusOptions options(std::chrono::milliseconds callTimeout = std::chrono::seconds(20)) {
  remote::BusOptions o;
  o.callTimeout = callTimeout;
  return o;
}

// The status and message of the automation error `action` raises.
template <class Action>
std::pair<automation::HRESULT, std::string> oleFailure(Action action) {
  try {
    action();
  } catch (const automation::EOleSysError& e) {
    // Catching the base class covers the richer EOleException too. An exception of another type is
    // not caught and fails the test by itself.
    return {e.errorCode(), e.what()};
  }
  // When nothing is raised, the pair differs from an expected failure in both halves, so the
  // comparison fails with a readable text.
  return {automation::S_OK, "no error"};
}

// The order of the members matters. The connection needs the address of the bus, and the gateway
// needs the connection; destruction runs the other way, so the recorder and its client go first
// and the bus goes after everything that uses it.
class OutOfProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus.address().isEmpty()) << "no private bus"; }

  OleVariant send(std::u16string to, std::u16string text) {
    OleVariant r(std::move(to)), t(std::move(text));
    return a->client->SendSms(r, t);
  }

  automation::ApartmentScope apartment;
  PrivateBus bus;
  std::shared_ptr<remote::ClientBus> connection = remote::ClientBus::at(bus.address());
  remote::GatewayOverSessionBus gateway{connection, options()};
  // This is a connection other than the client's. The tests of forged events and of foreign
  // cookies depend on that.
  DaemonControl control{bus.control()};
  std::unique_ptr<EventRecorder> a = std::make_unique<EventRecorder>();
};

}  // namespace

// The process id is taken before the client's first call and compared after it: had the client
// started a daemon of its own, the id would differ.
TEST_F(OutOfProcess, AttachesToTheRunningDaemonWithoutStartingAnother) {
  const qint64 pid = bus.startDaemon();
  ASSERT_NE(pid, 0);
  a->client->StartServer();
  ASSERT_TRUE(a->waitForEvents(1));
  EXPECT_EQ(bus.daemonPid(), pid);
  const auto subscriptions = control.subscriptions();
  ASSERT_EQ(subscriptions.size(), 1u);
  // The daemon records the unique bus name of the subscriber, which ties the one subscription to
  // this client's connection.
  EXPECT_EQ(subscriptions[0].owner, connection->uniqueName());
}

TEST_F(OutOfProcess, StartsTheDaemonByActivationWhenNoneRuns) {
  // The precondition of the test: without an owner of the name, the call below can succeed only if
  // the bus starts the daemon.
  ASSERT_TRUE(bus.daemonOwner().isEmpty());
  a->client->StartServer();
  EXPECT_FALSE(bus.daemonOwner().isEmpty());
  ASSERT_TRUE(a->waitForEvents(1));
  EXPECT_EQ(a->lines, std::vector<std::string>{"started"});
}

TEST_F(OutOfProcess, ASecondDaemonExitsAtOnceWithAClearMessage) {
  ASSERT_NE(bus.startDaemon(), 0);
  QProcess second;
  // The second daemon needs the environment of the private bus, or it would look for the name on
  // another bus and find it free.
  second.setProcessEnvironment(bus.environment());
  second.start(PrivateBus::daemonProgram(), {});
  ASSERT_TRUE(second.waitForFinished(10000));
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_TRUE(
      QString::fromUtf8(second.readAllStandardError()).contains(QStringLiteral("already owns org.telvra.Pelnax")));
}

// A client stays tied to the daemon it attached to. A new daemon under the same well-known name
// knows nothing of the client's subscription, so the client must fail rather than quietly carry on
// with it.
TEST_F(OutOfProcess, AfterTheDaemonDiesEveryOperationFailsAndNoNewDaemonIsAdopted) {
  a->client->StartServer();
  ASSERT_TRUE(a->waitForEvents(1));
  ASSERT_TRUE(bus.killDaemon());
  ASSERT_NE(bus.startDaemon(), 0);  // a new gateway is running meanwhile
  const std::string text = automation::statusMessage(automation::RPC_E_SERVER_UNAVAILABLE);
  // The second round shows that the failure lasts: the first failed call must not lead to a
  // reconnection that lets the next one through.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(oleFailure([&] { a->client->StartServer(); }), std::pair(automation::RPC_E_SERVER_UNAVAILABLE, text));
    EXPECT_EQ(oleFailure([&] { a->client->StopServer(); }), std::pair(automation::RPC_E_SERVER_UNAVAILABLE, text));
    EXPECT_EQ(oleFailure([&] { send(u"123", u"x"); }), std::pair(automation::RPC_E_SERVER_UNAVAILABLE, text));
  }
  // Connected() speaks of the client's own state and stays true although its daemon is gone.
  EXPECT_TRUE(a->client->Connected());
  // These three questions are answered by the new daemon, and show that none of the failed calls
  // reached it.
  EXPECT_TRUE(control.subscriptions().empty());
  EXPECT_TRUE(control.outbox().empty());
  EXPECT_FALSE(control.started());
}

TEST_F(OutOfProcess, AClientThatDiesLosesItsSubscriptionsAndOthersAreStillServed) {
  // A real process is needed here: killing it drops its bus connection without any chance to
  // unsubscribe.
  ClientProcess other(bus.startClient());
  ASSERT_TRUE(other.run("connect"));
  a->client->Connect();
  ASSERT_EQ(control.subscriptions().size(), 2u);
  ::kill(static_cast<pid_t>(other.pid()), SIGKILL);
  // The daemon learns of the death from the bus, some time after the kill, so the count is polled.
  ASSERT_TRUE(waitUntil([&] { return control.subscriptions().size() == 1; }));
  EXPECT_EQ(control.subscriptions()[0].owner, connection->uniqueName());
  control.deliverIncoming(u"+1", u"still here");
  ASSERT_TRUE(a->waitForEvents(1));
  EXPECT_EQ(a->lines, std::vector<std::string>{"received '+1' 'still here'"});
}

TEST_F(OutOfProcess, TwoClientProcessesEachGetEveryEventExactlyOnce) {
  ClientProcess other(bus.startClient());
  ASSERT_TRUE(other.run("connect"));
  a->client->StartServer();
  // The loopback number sends the text back as an incoming message, so this one call leads to both
  // a "sent" and a "received" event.
  send(std::u16string(pelnax::kLoopbackNumber), u"loop");
  control.raiseError(9, u"boom", 3);
  // Sent last as a marker: once it has arrived, the earlier events have too, and the counts below
  // are final.
  control.deliverIncoming(u"end", u"marker");
  // Five events: started, sent, the looped message, the error and the marker.
  ASSERT_TRUE(a->waitForEvents(5));
  ASSERT_TRUE(other.waitFor("received end marker"));
  EXPECT_EQ(a->lines, (std::vector<std::string>{"started", "sent i1", "received '+15550100123' 'loop'",
                                                "error i9 'boom' i3", "received 'end' 'marker'"}));
  for (const char* line : {"started", "sent 1", "received +15550100123 loop", "error 9 boom 3", "received end marker"})
    EXPECT_EQ(other.count(line), 1u) << line;
  // And the other client's own operations reach this one once too.
  ASSERT_TRUE(other.run("stop"));
  ASSERT_TRUE(a->waitForEvents(6));
  EXPECT_EQ(a->lines.back(), "stopped");
}

// The other client is frozen, not killed: it stays connected and subscribed but answers nothing.
// The awake client must get its events meanwhile, and the frozen one must find its own waiting
// when it wakes.
TEST_F(OutOfProcess, AHungSubscriberStallsNeitherTheGatewayNorTheOthers) {
  ClientProcess other(bus.startClient());
  ASSERT_TRUE(other.run("connect"));
  ::kill(static_cast<pid_t>(other.pid()), SIGSTOP);
  a->client->StartServer();
  for (int i = 0; i < 20; ++i) send(u"123", u"while the other hangs");
  // An incoming message waits for answers, but not for the hung one's.
  control.deliverIncoming(u"+1", u"taken by the one awake");
  // 1 "started", 20 "sent" and 1 "received" make 22.
  ASSERT_TRUE(a->waitForEvents(22));
  EXPECT_EQ(a->lines.back(), "received '+1' 'taken by the one awake'");
  ::kill(static_cast<pid_t>(other.pid()), SIGCONT);
  // The incoming message was the last event, so after it the counts below can no longer grow. They
  // show that the events held up during the freeze came once, with none repeated.
  ASSERT_TRUE(other.waitFor("received +1 taken by the one awake"));
  EXPECT_EQ(other.count("started"), 1u);
  EXPECT_EQ(other.count("sent 1"), 1u);
  EXPECT_EQ(other.count("sent 20"), 1u);
}

TEST_F(OutOfProcess, AnEventFiredBeforeTheAnswerIsHandledWhileTheCallWaits) {
  // The daemon has to be started by hand with this switch; left to activation, it would start
  // without it.
  ASSERT_NE(bus.startDaemon({QStringLiteral("--events-before-reply")}), 0);
  std::string waiting;  // the call in progress
  std::vector<std::string> seen;
  // The handlers note the value of `waiting` at the moment they run. A handler that ran only after
  // its call had returned would record the next call's name or "nothing" and fail the comparison
  // at the end.
  a->client->OnServerStarted = [&](TObject*) { seen.push_back("started during " + waiting); };
  a->client->OnMessageSent = [&](TObject*, OleVariant& id) {
    seen.push_back("sent " + testing_support::describe(id) + " during " + waiting);
    // A call of its own from inside the handler, while the outer call still waits.
    a->client->StopServer();
  };
  a->client->OnServerStopped = [&](TObject*) { seen.push_back("stopped"); };
  waiting = "StartServer";
  a->client->StartServer();
  waiting = "SendSms";
  const OleVariant id = send(u"123", u"x");
  waiting = "nothing";
  // The nested StopServer must not disturb the answer of the outer call, which still returns its
  // own id.
  EXPECT_EQ(id, OleVariant(std::int32_t{1}));
  // "stopped" follows "sent" because StopServer is called from inside the handler of the sent
  // message.
  EXPECT_EQ(seen, (std::vector<std::string>{"started during StartServer", "sent i1 during SendSms", "stopped"}));
}

TEST_F(OutOfProcess, AHungDaemonFailsTheCallAfterItsTimeoutSayingItMayStillBeCarriedOut) {
  // A second gateway beside the fixture's. The client connects at its first call, made after this
  // line, and the 1.5 seconds in the messages below show that this gateway's timeout applies.
  remote::GatewayOverSessionBus impatient(connection, options(std::chrono::milliseconds(1500)));
  const qint64 pid = bus.startDaemon();
  a->client->StartServer();
  // The start has to be complete before the daemon is frozen, so that the late SendSms finds the
  // service running.
  ASSERT_TRUE(waitUntil([&] { return control.started(); }));
  ::kill(static_cast<pid_t>(pid), SIGSTOP);
  // A stopped process keeps its bus connection, so both requests wait for it unanswered. The
  // result is a timeout and not the "server unavailable" of a dead daemon.
  const auto sending = oleFailure([&] { send(u"+15550100999", u"sent late"); });
  const auto stop = oleFailure([&] { a->client->StopServer(); });
  ::kill(static_cast<pid_t>(pid), SIGCONT);
  EXPECT_EQ(sending,
            std::pair(automation::RPC_E_TIMEOUT, std::string("The gateway did not answer within 1.5 seconds; it may "
                                                             "still carry out the request (the message may still be "
                                                             "sent), so check before you try again")));
  // The words in parentheses depend on the operation: here the service may still stop, above the
  // message may still be sent.
  EXPECT_EQ(stop, std::pair(automation::RPC_E_TIMEOUT,
                            std::string("The gateway did not answer within 1.5 seconds; it may still "
                                        "carry out the request (the service may still stop), so "
                                        "check before you try again")));
  // Which is what happens once the daemon runs again, and it is still the client's gateway.
  EXPECT_TRUE(waitUntil([&] {
    return control.outbox() == std::vector<pelnax::OutboxEntry>{{1, u"+15550100999", u"sent late"}};
  })) << "the late SendSms was carried out";
  // The outbox was filled before this point and the service is stopped now, so the two late
  // requests were carried out in the order they were made.
  EXPECT_TRUE(waitUntil([&] { return !control.started(); })) << "the late StopServer was carried out";
  // A timeout does not cut the client off, unlike the death of its daemon: the next call goes
  // through.
  a->client->StartServer();
  EXPECT_TRUE(waitUntil([&] { return control.started(); }));
}

// Checks how the number is written: 25000 ms gives "25 seconds" without decimals, 1000 ms the
// singular "1 second", and 250 ms "0.25 seconds".
TEST(TimeoutText, NamesTheTimeInSecondsAsAPersonReadsIt) {
  EXPECT_EQ(wire::timeoutText(QStringLiteral("StartServer"), std::chrono::seconds(25)).toStdString(),
            "The gateway did not answer within 25 seconds; it may still carry out the request (the "
            "service may still start), so check before you try again");
  // Unadvise has no consequence worth naming to the user, so "request" is followed directly by the
  // comma, with no parentheses.
  EXPECT_TRUE(wire::timeoutText(QStringLiteral("Unadvise"), std::chrono::milliseconds(1000))
                  .startsWith(QStringLiteral("The gateway did not answer within 1 second; it may "
                                             "still carry out the request, so")));
  EXPECT_TRUE(wire::timeoutText(QStringLiteral("SendSms"), std::chrono::milliseconds(250))
                  .contains(QStringLiteral("within 0.25 seconds;")));
}

// A D-Bus string must be valid UTF-8 without a NUL. Both bad texts are tried as message and as
// recipient, since either argument can hold one.
TEST_F(OutOfProcess, TextTheBusCannotCarryIsRefusedBeforeSending) {
  a->client->StartServer();
  // The length is given because the constructor would otherwise stop at the NUL and yield just
  // "a".
  const std::u16string withNul(u"a\0b", 3);
  // The first half of a surrogate pair without its second half, which has no valid UTF-8 form.
  const std::u16string loneSurrogate(1, char16_t{0xD83D});
  for (const auto& bad : {withNul, loneSurrogate}) {
    EXPECT_EQ(oleFailure([&] { send(u"123", bad); }).first, automation::PELNAX_E_NOTCARRIED);
    EXPECT_EQ(oleFailure([&] { send(bad, u"x"); }).first, automation::PELNAX_E_NOTCARRIED);
  }
  // The refusals came before anything was sent, so the gateway has recorded no message.
  EXPECT_TRUE(control.outbox().empty());
}

TEST_F(OutOfProcess, TheSinkTakesEventCallsOnlyFromItsGateway) {
  a->client->Connect();
  const auto subscriptions = control.subscriptions();
  ASSERT_EQ(subscriptions.size(), 1u);
  // The unique name and the object path are the real ones, so the call does reach the sink; the
  // sender alone is wrong.
  QDBusMessage forged = QDBusMessage::createMethodCall(connection->uniqueName(), subscriptions[0].sink.path(),
                                                       wire::sinkInterface(), QStringLiteral("Invoke"));
  forged << 3 << QVariantList{QStringLiteral("+1"), QStringLiteral("forged")};
  QDBusConnection intruder = bus.control();
  // As the daemon sends most events (expecting no answer) and as it sends incoming messages;
  // the answered one comes after the other, so once it is answered both have been handled.
  QDBusMessage unanswered = forged;
  unanswered.setArguments({8, QVariantList{1}});
  ASSERT_TRUE(intruder.send(unanswered));
  // The sink that answers lives in this same process, so the call is made asynchronously and the
  // answer awaited with waitUntil, without blocking inside the call.
  QDBusPendingCall pending = intruder.asyncCall(forged, 10000);
  ASSERT_TRUE(waitUntil([&] { return pending.isFinished(); }));
  EXPECT_EQ(pending.reply().errorName(), QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
  // Lets anything still queued for the client run first, so that an event wrongly accepted would
  // show in `lines` before the check.
  QCoreApplication::processEvents();
  EXPECT_TRUE(a->lines.empty());
}

TEST_F(OutOfProcess, ACookieIsHonouredOnlyFromTheConnectionThatReceivedIt) {
  a->client->Connect();
  const std::uint32_t cookie = a->client->EventsConnectionCookie();
  ASSERT_NE(cookie, 0u);
  // The cookie is genuine but comes over the control connection. The daemon must match the caller
  // as well as the number, or one client could end another's subscription.
  const QDBusMessage answer =
      control.call(wire::gatewayInterface(), QStringLiteral("Unadvise"), {static_cast<uint>(cookie)});
  EXPECT_EQ(testing_support::failureStatus(answer), automation::CONNECT_E_NOCONNECTION);
  EXPECT_EQ(control.subscriptions().size(), 1u);
  // The counterpart: the same subscription does end when its own client closes it, at once and
  // without polling.
  a->client->CloseConnection();
  EXPECT_TRUE(control.subscriptions().empty());
}

// --- starting the daemon fails ------------------------------------------------------------------

struct LaunchFailure {
  const char* name;
  // NoServiceFile leaves the bus with nothing to start, ServiceFails gives it a program that ends
  // without taking the name, and NoBus points the client at an address where no bus listens.
  enum { NoServiceFile, ServiceFails, NoBus } setup;
  automation::HRESULT code;
  friend void PrintTo(const LaunchFailure& c, std::ostream* os) { *os << c.name; }
};

class LaunchFailureTest : public ::testing::TestWithParam<LaunchFailure> {};

TEST_P(LaunchFailureTest, RaisesTheTextForTheCauseAndTriesAgainNextTime) {
  automation::ApartmentScope apartment;
  QTemporaryDir services;
  QString config;
  if (GetParam().setup == LaunchFailure::ServiceFails) {
    QFile file(services.filePath(QStringLiteral("org.telvra.Pelnax.service")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // /bin/false exits at once with a failure status and never claims the name, so activation is
    // attempted and fails.
    file.write("[D-BUS Service]\nName=org.telvra.Pelnax\nExec=/bin/false\n");
    // Closing writes the buffered text out; the bus started below has to find the complete file.
    file.close();
    config = PrivateBus::writeConfig(services.path());
  } else {
    // No service directory is configured, so the bus cannot know how to start the name.
    config = PrivateBus::writeConfig({});
  }
  PrivateBus bus(config);
  ASSERT_FALSE(bus.address().isEmpty());
  const QString address =
      GetParam().setup == LaunchFailure::NoBus ? QStringLiteral("unix:path=/nonexistent/telvra-bus") : bus.address();
  {
    remote::GatewayOverSessionBus gateway(address, options());
    EventRecorder a;
    // The second attempt shows that a failure is not remembered as a connection: the client tries
    // again and reports the same cause.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(oleFailure([&] { a.client->StartServer(); }),
                std::pair(GetParam().code, automation::statusMessage(GetParam().code)));
      EXPECT_FALSE(a.client->Connected());
    }
  }
}

TEST(RefusedEvents, ASubscriptionWhoseEventsTheBusWillNotPassOnIsUndoneAndEveryCommandSaysWhy) {
  automation::ApartmentScope apartment;
  // The client's two watches of its gateway take all the match rules a connection may have here,
  // so the bus refuses the one for the gateway's Event signal.
  PrivateBus bus(
      PrivateBus::writeConfig({}, QStringLiteral("<limit name=\"max_match_rules_per_connection\">2</limit>")));
  ASSERT_FALSE(bus.address().isEmpty());
  ASSERT_NE(bus.startDaemon(), 0);
  DaemonControl control{bus.control()};
  remote::GatewayOverSessionBus gateway(bus.address(), options());
  EventRecorder a;
  // Only the fixed beginning is compared in full. The rest is the bus's own wording, from which
  // one phrase is looked for further down.
  const std::string why =
      "Subscribing to the server's events failed: The bus refused to pass on the gateway's events: ";
  // A window that went on would confirm commands whose outcome it never hears of.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto [status, message] = oleFailure([&] { a.client->StartServer(); });
    EXPECT_EQ(status, automation::CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(message.substr(0, why.size()), why);
    EXPECT_NE(message.find("is not allowed to add more match rules"), std::string::npos) << message;
    EXPECT_FALSE(a.client->Connected());
  }
  // The subscription had been made before the bus refused the rule, so it has to be taken back,
  // and the daemon may hear of that a little later.
  EXPECT_TRUE(waitUntil([&] { return control.subscriptions().empty(); }))
      << "a sink that would hear only incoming messages is not left subscribed";
  EXPECT_FALSE(control.started()) << "nothing was carried out";
  EXPECT_TRUE(a.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, LaunchFailureTest,
    ::testing::Values(LaunchFailure{"NotInstalled", LaunchFailure::NoServiceFile, automation::PELNAX_E_NOTINSTALLED},
                      LaunchFailure{"FailsToStart", LaunchFailure::ServiceFails, automation::PELNAX_E_STARTFAILED},
                      LaunchFailure{"NoSessionBus", LaunchFailure::NoBus, automation::PELNAX_E_NOSESSIONBUS}),
    [](const auto& info) { return std::string(info.param.name); });

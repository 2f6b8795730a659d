// SPDX-License-Identifier: MIT
// The daemon as generic bus tools see it, through real gdbus and busctl processes: its
// interfaces and properties, read-only properties, the signals that follow a message being
// sent, and the simulation interface only while the simulator runs.
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStandardPaths>

#include <memory>

#include "EventRecorder.h"
#include "GatewayDaemon.h"
#include "PrivateBus.h"
#include "Protocol.h"
#include "ScriptedBackend.h"

using testing_support::DaemonControl;
using testing_support::PrivateBus;
using testing_support::waitUntil;
namespace wire = remote::wire;

namespace {

using ToolRun = PrivateBus::Run;

// The address goes in as an option before the verb, so this one call reaches the test's bus
// whatever the session's own bus is. The list is taken by value, so the caller's arguments stay as
// they were.
ToolRun busctl(PrivateBus& bus, QStringList args) {
  args.prepend(QStringLiteral("--address=") + bus.address());
  return bus.run(QStringLiteral("busctl"), args);
}

// No address is passed here: callers give --session themselves, and which bus that means depends
// on the environment the process is run with.
ToolRun gdbus(PrivateBus& bus, QStringList args) { return bus.run(QStringLiteral("gdbus"), args); }

// The bus name first, then the object path: busctl's introspect, get-property and set-property
// take them in that order, so the whole list can be appended to a verb. gdbus wants each behind
// its own flag and uses the two elements singly.
const QStringList kObject{QStringLiteral("org.telvra.Pelnax"), QStringLiteral("/org/telvra/Pelnax")};

// `gdbus monitor --dest` following the daemon, as a person watches it from a terminal.
class GdbusMonitor {
 public:
  // Starting the process does not yet mean it listens. A test waits for follows() before it causes
  // any signal, or the first ones could be missed.
  explicit GdbusMonitor(PrivateBus& bus)
      : process_(bus.startProcess(QStringLiteral("gdbus"), {QStringLiteral("monitor"), QStringLiteral("--session"),
                                                            QStringLiteral("--dest"), kObject[0]})) {}
  // Waits until the monitor has printed `text`; everything printed so far is in `seen`.
  bool saw(const QString& text) {
    // A null process makes this false at once, without waiting. The search covers the whole of
    // `seen`, so text that an earlier wait already read is found as well.
    return process_ && waitUntil([&] {
             // Reading takes the output away from the process, so `seen` is the only record of it
             // and must be appended to, not replaced.
             seen += QString::fromUtf8(process_->readAllStandardOutput());
             return seen.contains(text);
           });
  }
  // Whether it follows the name's owner (gdbus monitor says so).
  bool follows() { return saw(QStringLiteral("is owned by")); }

  // Grows only inside saw() and is not cleared, so a count or position covers the whole run up to
  // the last wait. Before counting, wait for something that is printed later than what is counted.
  QString seen;

 private:
  QProcess* process_;
};

// googletest makes a new fixture object for each test, so each has its own bus. SetUp starts no
// daemon; a test does that itself, or runs one in its own process.
class GenericTools : public ::testing::Test {
 protected:
  // A skip or a failed assertion here also keeps the test body from running, so the bodies can
  // rely on both tools being installed and on the bus having an address.
  void SetUp() override {
    for (const char* tool : {"gdbus", "busctl"})
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
        GTEST_SKIP() << tool << " is not installed (Debian packages libglib2.0-bin, systemd)";
    ASSERT_FALSE(bus.address().isEmpty());
  }
  PrivateBus bus;
};

// An event sink that answers every event call with `status` (0 takes an incoming message).
class AnsweringSink final : public QDBusVirtualObject {
 public:
  // The status goes back as one 32-bit integer (D-Bus type i), so it may be negative.
  explicit AnsweringSink(int status) : status_(status) {}
  QString introspect(const QString&) const override { return {}; }
  // Takes whatever is called at its path without looking at the member, so `calls` counts every
  // call there. Returning true tells Qt that the message was dealt with and that the reply has
  // been sent from here.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    ++calls;
    connection.send(message.createReply(QVariant(status_)));
    return true;
  }
  // Changes only while the test's event loop runs, so tests read it inside waitUntil or straight
  // after a wait.
  int calls = 0;

 private:
  int status_;
};

// Subscribes `sink` at `path` of `connection` to the daemon; whether that worked.
bool subscribe(QDBusConnection connection, const QString& path, AnsweringSink* sink) {
  // The sink is registered before the daemon hears of it: an event may be sent as soon as the
  // subscription exists, and would find no object at the path otherwise.
  if (!connection.registerVirtualObject(path, sink)) return false;
  QDBusMessage advise =
      QDBusMessage::createMethodCall(kObject[0], kObject[1], wire::gatewayInterface(), QStringLiteral("Advise"));
  // Wrapped so that the argument travels as an object path (type o) and not as a plain string.
  advise << QVariant::fromValue(QDBusObjectPath(path));
  // Sent without blocking, because the sink lives in this thread: while waitUntil runs the event
  // loop, the sink can answer an event that arrives before the reply to Advise does.
  QDBusPendingCall pending = connection.asyncCall(advise);
  // A wait that runs out gives false before isError() is looked at, so no answer and an error
  // reply both count as a failed subscription.
  return waitUntil([&] { return pending.isFinished(); }) && !pending.isError();
}

}  // namespace

TEST_F(GenericTools, BusctlShowsEveryInterfaceWithThePropertiesValuesAndSettingOneIsRefused) {
  // A process id of 0 means that no daemon was started.
  ASSERT_NE(bus.startDaemon(), 0);
  const ToolRun shown = busctl(bus, QStringList{QStringLiteral("introspect")} + kObject);
  ASSERT_EQ(shown.status, 0) << shown.err.toStdString();
  // The space after each name matters: without it \"org.telvra.Pelnax1\" would be found inside
  // \"org.telvra.Pelnax1.Daemon\", and a missing gateway interface would go unnoticed. Members are
  // listed with a leading dot.
  for (const char* line :
       {"org.telvra.Pelnax1 ", "org.telvra.Pelnax1.Daemon ", "org.telvra.Pelnax1.Simulation ",
        "org.freedesktop.DBus.Properties ", ".MessageReceived ", ".MessageSent ", ".ServerStarted ", ".Error "})
    EXPECT_TRUE(shown.out.contains(QString::fromLatin1(line))) << line << " missing in\n" << shown.out.toStdString();
  // busctl pads its columns to the widest entry, so the gaps are matched as one or more spaces.
  // The row must show the type s together with the value.
  EXPECT_TRUE(shown.out.contains(QRegularExpression(QStringLiteral("\\.Backend +property +s +\"simulator\""))))
      << shown.out.toStdString();
  EXPECT_TRUE(shown.out.contains(QRegularExpression(QStringLiteral("\\.Started +property +b +false"))))
      << shown.out.toStdString();

  // get-property prints the type and then the value, so the expected output is the letter s
  // followed by the quoted string.
  const ToolRun backend =
      busctl(bus, QStringList{QStringLiteral("get-property")} + kObject +
                      QStringList{QStringLiteral("org.telvra.Pelnax1.Daemon"), QStringLiteral("Backend")});
  EXPECT_EQ(backend.out.trimmed(), QStringLiteral("s \"simulator\"")) << backend.err.toStdString();

  // set-property takes the type and the value after the property's name: here b and true.
  const ToolRun set =
      busctl(bus, QStringList{QStringLiteral("set-property")} + kObject +
                      QStringList{QStringLiteral("org.telvra.Pelnax1.Daemon"), QStringLiteral("Started"),
                                  QStringLiteral("b"), QStringLiteral("true")});
  EXPECT_NE(set.status, 0);
  // The exit status alone would also be satisfied by a mistyped name or a lost daemon; the text
  // shows that the refusal is about writing.
  EXPECT_TRUE(set.err.contains(QStringLiteral("read-only"))) << set.err.toStdString();
  // Read again after the refused write: the value must still be false. gdbus prints the reply as a
  // tuple and a variant in angle brackets, hence (<false>,).
  EXPECT_EQ(gdbus(bus, {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("-d"), kObject[0],
                        QStringLiteral("-o"), kObject[1], QStringLiteral("-m"),
                        QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                        QStringLiteral("org.telvra.Pelnax1.Daemon"), QStringLiteral("Started")})
                .out.trimmed(),
            QStringLiteral("(<false>,)"));
  // An interface without properties gives an empty dictionary, not an error. Empty, it has no
  // entries to show its type, so gdbus writes the type out as @a{sv}.
  EXPECT_EQ(gdbus(bus, {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("-d"), kObject[0],
                        QStringLiteral("-o"), kObject[1], QStringLiteral("-m"),
                        QStringLiteral("org.freedesktop.DBus.Properties.GetAll"), QStringLiteral("org.telvra.Pelnax1")})
                .out.trimmed(),
            QStringLiteral("(@a{sv} {},)"))
      << "the other interfaces have no properties";
}

TEST_F(GenericTools, GdbusMonitorFollowsTheStateAndTheEventsWhileAMessageIsSent) {
  ASSERT_NE(bus.startDaemon(), 0);
  // The monitor has to follow the name before StartServer is called, since the first expected
  // signals come from that call.
  GdbusMonitor monitor(bus);
  ASSERT_TRUE(monitor.follows()) << monitor.seen.toStdString();

  // The loopback message is announced once a subscriber has taken it.
  AnsweringSink taking(0);
  ASSERT_TRUE(subscribe(bus.connect(QStringLiteral("subscriber")), QStringLiteral("/taking"), &taking));
  const QDBusConnection control = bus.control();
  // Blocks until the reply and returns error replies as messages too, so each use checks the type.
  // The sink lives in this same thread and answers only when a later wait runs the event loop.
  auto call = [&](const QString& member, const QVariantList& args = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(kObject[0], kObject[1], wire::gatewayInterface(), member);
    message.setArguments(args);
    return control.call(message);
  };
  ASSERT_EQ(call(QStringLiteral("StartServer")).type(), QDBusMessage::ReplyMessage);
  // Both arguments are wrapped as variants, so the call carries the signature vv and not ss.
  ASSERT_EQ(call(QStringLiteral("SendSms"), {QVariant::fromValue(QDBusVariant(QStringLiteral("+15550100123"))),
                                             QVariant::fromValue(QDBusVariant(QStringLiteral("h\u00E9llo")))})
                .type(),
            QDBusMessage::ReplyMessage);
  ASSERT_EQ(call(QStringLiteral("SendSms"), {QVariant::fromValue(QDBusVariant(QStringLiteral("+1"))),
                                             QVariant::fromValue(QDBusVariant(QStringLiteral("x")))})
                .type(),
            QDBusMessage::ReplyMessage);
  // The backend reports a message sent after the call has returned: a stop made before that
  // report would let it come after the stop's signals.
  ASSERT_TRUE(monitor.saw(QStringLiteral("org.telvra.Pelnax1.Daemon.MessageSent (2,)"))) << monitor.seen.toStdString();
  ASSERT_EQ(call(QStringLiteral("StopServer")).type(), QDBusMessage::ReplyMessage);
  // Sending while stopped is not a failed call: it still gets a normal reply, and the failure is
  // told by the Error signal that ends the expected list.
  ASSERT_EQ(call(QStringLiteral("SendSms"), {QVariant::fromValue(QDBusVariant(QStringLiteral("+1"))),
                                             QVariant::fromValue(QDBusVariant(QStringLiteral("x")))})
                .type(),
            QDBusMessage::ReplyMessage);
  // These must be printed in this order. MessageReceived is left out and looked for separately
  // below, because it hangs on when the subscriber answers.
  const QString expected[] = {
      QStringLiteral("PropertiesChanged ('org.telvra.Pelnax1.Daemon', {'ServiceState': <'started'>, "
                     "'Started': <true>}, @as [])"),
      QStringLiteral("org.telvra.Pelnax1.Daemon.ServerStarted ()"),
      QStringLiteral("org.telvra.Pelnax1.Daemon.MessageSent (1,)"),
      QStringLiteral("org.telvra.Pelnax1.Daemon.MessageSent (2,)"),
      QStringLiteral("PropertiesChanged ('org.telvra.Pelnax1.Daemon', {'ServiceState': <'stopped'>, "
                     "'Started': <false>}, @as [])"),
      QStringLiteral("org.telvra.Pelnax1.Daemon.ServerStopped ()"),
      QStringLiteral("org.telvra.Pelnax1.Daemon.Error (1, 'The SMS service is not started', 0)"),
  };
  // The last of the seven entries, index 6, is waited for first. Signals from one sender arrive in
  // the order they were sent, so once it is printed the earlier ones are in `seen` as well.
  ASSERT_TRUE(monitor.saw(expected[std::size(expected) - 1])) << monitor.seen.toStdString();
  qsizetype at = 0;
  // Each search starts where the previous line was found. A line that came too early gives -1,
  // which is below `at` and fails. `at` then stays where it was, so the remaining lines are still
  // checked against the last match.
  for (const QString& line : expected) {
    const qsizetype found = monitor.seen.indexOf(line, at);
    EXPECT_GE(found, at) << line.toStdString() << " not in order in\n" << monitor.seen.toStdString();
    if (found >= 0) at = found;
  }
  ASSERT_TRUE(monitor.saw(QStringLiteral("org.telvra.Pelnax1.Daemon.MessageReceived ('+15550100123', 'h\u00E9llo')")))
      << monitor.seen.toStdString();
  // Three sends were made, but only the first, to +15550100123, is expected to come back as an
  // incoming message.
  EXPECT_EQ(monitor.seen.count(QStringLiteral(".MessageReceived ")), 1) << monitor.seen.toStdString();
}

TEST_F(GenericTools, AnIncomingMessageIsAnnouncedOnceHoweverOftenItIsOfferedBeforeASubscriberTakesIt) {
  ASSERT_NE(bus.startDaemon(), 0);
  GdbusMonitor monitor(bus);
  ASSERT_TRUE(monitor.follows()) << monitor.seen.toStdString();
  DaemonControl control(bus.control());
  // Offered with nobody subscribed, then again at each subscription: twice refused, then taken.
  control.deliverIncoming(u"+1555", u"offered four times");
  // All three sinks share one connection, so the daemon has to tell the subscriptions apart by
  // their paths.
  QDBusConnection subscriber = bus.connect(QStringLiteral("subscriber"));
  // The literal does not fit a signed 32-bit integer, so it is cast: 0x80004005 becomes
  // -2147467259. What counts here is that it is not 0, so the message is not taken.
  AnsweringSink refusing(static_cast<int>(0x80004005)), refusingToo(static_cast<int>(0x80004005)), taking(0);
  ASSERT_TRUE(subscribe(subscriber, QStringLiteral("/refusing"), &refusing));
  // Each subscription is followed by a wait for its own offer, so the counts can be told apart:
  // `refusing` goes 1, 2, 3 while one sink after the other is added.
  ASSERT_TRUE(waitUntil([&] { return refusing.calls == 1; }));
  ASSERT_TRUE(subscribe(subscriber, QStringLiteral("/refusingToo"), &refusingToo));
  // The new subscription leads to an offer to both sinks, not only to the new one: `refusing` is
  // asked again and stands at 2.
  ASSERT_TRUE(waitUntil([&] { return refusingToo.calls == 1 && refusing.calls == 2; }));
  ASSERT_TRUE(subscribe(subscriber, QStringLiteral("/taking"), &taking));
  ASSERT_TRUE(waitUntil([&] { return taking.calls == 1; }));
  // Read without another wait, so `refusing` must have been asked before `taking` was. Its three
  // calls and the first try without subscribers make four offers.
  ASSERT_EQ(refusing.calls, 3) << "offered a fourth time";
  // An error event after it: the monitor has seen everything before once it shows.
  control.call(pelnax::simulationInterface(), QStringLiteral("RaiseError"), {5, QStringLiteral("marker"), 0});
  ASSERT_TRUE(monitor.saw(QStringLiteral("'marker'"))) << monitor.seen.toStdString();
  // Counted only after the marker was seen, so a second announcement made before the marker would
  // be in `seen` by now.
  EXPECT_EQ(monitor.seen.count(QStringLiteral(".MessageReceived ('+1555', 'offered four times')")), 1)
      << monitor.seen.toStdString();
}

TEST_F(GenericTools, TheSimulationInterfaceIsAbsentWhileAnotherBackendRuns) {
  QDBusConnection daemonBus = bus.connect(QStringLiteral("daemon"));
  {
    // This daemon runs inside the test process with a backend that it owns from here on, and it
    // ends with the block. It has to go on answering while bus.run waits for a tool.
    pelnax::GatewayDaemon daemon(remote::sdbus::Bus::connect(bus.address().toStdString()), {},
                                 std::make_unique<testing_support::ScriptedBackend>());
    QString why;
    ASSERT_TRUE(daemon.publish(&why)) << why.toStdString();
    const ToolRun shown = busctl(bus, QStringList{QStringLiteral("introspect")} + kObject);
    ASSERT_EQ(shown.status, 0) << shown.err.toStdString();
    EXPECT_TRUE(shown.out.contains(QStringLiteral("org.telvra.Pelnax1.Daemon "))) << shown.out.toStdString();
    // The bare word is looked for, not the full interface name, so a leftover member or annotation
    // that mentions it would fail too.
    EXPECT_FALSE(shown.out.contains(QStringLiteral("Simulation"))) << shown.out.toStdString();
    EXPECT_TRUE(shown.out.contains(QRegularExpression(QStringLiteral("\\.Backend +property +s +\"scripted\""))))
        << shown.out.toStdString();

    const ToolRun deliver = gdbus(bus, {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("-d"),
                                        kObject[0], QStringLiteral("-o"), kObject[1], QStringLiteral("-m"),
                                        QStringLiteral("org.telvra.Pelnax1.Simulation.DeliverIncoming"),
                                        QStringLiteral("+1"), QStringLiteral("hello")});
    EXPECT_NE(deliver.status, 0);
    // Calling the absent interface must say that the interface is unknown, and the text below must
    // also say why, naming the backend that runs.
    EXPECT_TRUE(deliver.err.contains(QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface")))
        << deliver.err.toStdString();
    EXPECT_TRUE(
        deliver.err.contains(QStringLiteral("only with the simulator backend; this daemon runs "
                                            "the scripted backend")))
        << deliver.err.toStdString();
  }
  daemonBus.interface()->unregisterService(wire::busName());
}

TEST_F(GenericTools, TheObjectsAncestorsLeadToItAndOtherPathsDoNotExist) {
  ASSERT_NE(bus.startDaemon(), 0);
  // busctl finds objects by introspecting from the root and following the child nodes, so the path
  // shows up only if each ancestor names the next element.
  const ToolRun tree = busctl(bus, {QStringLiteral("tree"), kObject[0]});
  ASSERT_EQ(tree.status, 0) << tree.err.toStdString();
  EXPECT_TRUE(tree.out.contains(QStringLiteral("/org/telvra/Pelnax"))) << tree.out.toStdString();

  struct PathCase {
    const char* path;
    const char* member;
    const char* expected;  // in the output (a node) or the error
  };
  // The first three walk down from the root, each naming the next element: org, telvra, Pelnax.
  // The others tell two failures apart: /org exists but lacks the interface, while a path below
  // the object or elsewhere does not exist at all.
  const PathCase cases[] = {
      {"/", "org.freedesktop.DBus.Introspectable.Introspect", "<node name=\"org\"/>"},
      {"/org", "org.freedesktop.DBus.Introspectable.Introspect", "<node name=\"telvra\"/>"},
      {"/org/telvra", "org.freedesktop.DBus.Introspectable.Introspect", "<node name=\"Pelnax\"/>"},
      {"/org", "org.telvra.Pelnax1.Daemon.Status",
       "org.freedesktop.DBus.Error.UnknownInterface: No such interface 'org.telvra.Pelnax1.Daemon' at object "
       "path '/org'"},
      {"/org/telvra/Pelnax/sink", "org.freedesktop.DBus.Introspectable.Introspect",
       "org.freedesktop.DBus.Error.UnknownObject: No such object path '/org/telvra/Pelnax/sink'"},
      {"/elsewhere", "org.telvra.Pelnax1.StartServer",
       "org.freedesktop.DBus.Error.UnknownObject: No such object path '/elsewhere'"},
  };
  for (const PathCase& c : cases) {
    const ToolRun run = gdbus(
        bus, {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("-d"), kObject[0],
              QStringLiteral("-o"), QString::fromLatin1(c.path), QStringLiteral("-m"), QString::fromLatin1(c.member)});
    // A node description is printed on standard output and an error on standard error; joining
    // them lets one check serve both kinds of case.
    EXPECT_TRUE((run.out + run.err).contains(QString::fromLatin1(c.expected)))
        << c.path << " " << c.member << ":\n"
        << run.out.toStdString() << run.err.toStdString();
  }
  // Only the object itself has the gateway's interfaces.
  const ToolRun root = gdbus(bus, {QStringLiteral("introspect"), QStringLiteral("--session"), QStringLiteral("-d"),
                                   kObject[0], QStringLiteral("-o"), QStringLiteral("/")});
  EXPECT_FALSE(root.out.contains(QStringLiteral("org.telvra.Pelnax1"))) << root.out.toStdString();
}

TEST_F(GenericTools, MessageStatesAreSignalledInOrderOnlyWhileAConnectionSubscribedToThem) {
  ASSERT_NE(bus.startDaemon(), 0);
  GdbusMonitor monitor(bus);
  ASSERT_TRUE(monitor.follows()) << monitor.seen.toStdString();
  const QDBusConnection control = bus.control();
  // The interface is a parameter here because the test talks to two: the gateway's for sending and
  // the daemon's for the message states.
  auto call = [&](const QString& interface, const QString& member, const QVariantList& args = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(kObject[0], kObject[1], interface, member);
    message.setArguments(args);
    return control.call(message);
  };
  auto send = [&](const QString& text) {
    return call(wire::gatewayInterface(), QStringLiteral("SendSms"),
                {QVariant::fromValue(QDBusVariant(QStringLiteral("+1"))), QVariant::fromValue(QDBusVariant(text))})
        .type();
  };
  const QString daemon = pelnax::daemonInterface();
  ASSERT_EQ(call(wire::gatewayInterface(), QStringLiteral("StartServer")).type(), QDBusMessage::ReplyMessage);
  ASSERT_EQ(send(QStringLiteral("unwatched")), QDBusMessage::ReplyMessage);
  // The event must be seen before subscribing. The backend reports after the call has returned, so
  // a state of message 1 could otherwise fall into the subscription and spoil the count. The wait
  // for message 2 guards the unsubscribing in the same way.
  ASSERT_TRUE(monitor.saw(QStringLiteral("MessageSent (1,)")));
  ASSERT_EQ(call(daemon, QStringLiteral("SubscribeMessageStates")).type(), QDBusMessage::ReplyMessage);
  ASSERT_EQ(send(QStringLiteral("watched")), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(monitor.saw(QStringLiteral("MessageSent (2,)")));
  ASSERT_EQ(call(daemon, QStringLiteral("UnsubscribeMessageStates")).type(), QDBusMessage::ReplyMessage);
  ASSERT_EQ(send(QStringLiteral("unwatched again")), QDBusMessage::ReplyMessage);
  // A state is told before its event, so once the third event is printed, any state signalled for
  // message 3 would have been printed too.
  ASSERT_TRUE(monitor.saw(QStringLiteral("MessageSent (3,)")));

  // Both belong to message 2, one for 'handed over' and one for 'sent'; messages 1 and 3 add none.
  EXPECT_EQ(monitor.seen.count(QStringLiteral("MessageStateChanged")), 2) << monitor.seen.toStdString();
  const qsizetype handed = monitor.seen.indexOf(QStringLiteral("MessageStateChanged (2, 'handed over', '')"));
  const qsizetype sent = monitor.seen.indexOf(QStringLiteral("MessageStateChanged (2, 'sent', '')"));
  const qsizetype event = monitor.seen.indexOf(QStringLiteral("org.telvra.Pelnax1.Daemon.MessageSent (2,)"));
  // Checked first because a missing line has position -1, and any position found for 'sent' would
  // be greater than that.
  EXPECT_GE(handed, 0) << monitor.seen.toStdString();
  EXPECT_GT(sent, handed) << monitor.seen.toStdString();
  EXPECT_GT(event, sent) << "the state is told before the event about it\n" << monitor.seen.toStdString();
}

// A connection that asked for the message states and then left the bus without asking to stop
// (it never subscribed to events) stops them as though it had asked.
TEST_F(GenericTools, MessageStatesStopWhenTheOnlyConnectionThatAskedForThemLeaves) {
  ASSERT_NE(bus.startDaemon(), 0);
  GdbusMonitor monitor(bus);
  ASSERT_TRUE(monitor.follows()) << monitor.seen.toStdString();
  const QDBusConnection control = bus.control();
  // Takes the connection as a parameter, since the daemon must see the subscription come from one
  // connection and the sends from another.
  auto call = [](const QDBusConnection& on, const QString& interface, const QString& member,
                 const QVariantList& args = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(kObject[0], kObject[1], interface, member);
    message.setArguments(args);
    return on.call(message).type();
  };
  auto send = [&](const QString& text) {
    return call(control, wire::gatewayInterface(), QStringLiteral("SendSms"),
                {QVariant::fromValue(QDBusVariant(QStringLiteral("+1"))), QVariant::fromValue(QDBusVariant(text))});
  };
  ASSERT_EQ(call(control, wire::gatewayInterface(), QStringLiteral("StartServer")), QDBusMessage::ReplyMessage);
  // Qt's own label for the connection, needed to close it later. The bus knows the connection by
  // its unique name, kept in `watcher`.
  const QString watcherName = QStringLiteral("state-watcher");
  QString watcher;
  {
    // Lives in a block because Qt keeps a connection open while any QDBusConnection object still
    // refers to it; with this one alive, disconnectFromBus would not make it leave the bus.
    const QDBusConnection leaving = QDBusConnection::connectToBus(bus.address(), watcherName);
    ASSERT_TRUE(leaving.isConnected());
    watcher = leaving.baseService();
    ASSERT_EQ(call(leaving, pelnax::daemonInterface(), QStringLiteral("SubscribeMessageStates")),
              QDBusMessage::ReplyMessage);
  }
  ASSERT_EQ(send(QStringLiteral("watched")), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(monitor.saw(QStringLiteral("MessageSent (1,)")));
  // Shows that the subscription worked before it is lost; otherwise the missing states at the end
  // would prove nothing. No wait is needed, as the state precedes the event just seen.
  ASSERT_TRUE(monitor.seen.contains(QStringLiteral("MessageStateChanged (1, 'sent', '')")))
      << monitor.seen.toStdString();

  QDBusConnection::disconnectFromBus(watcherName);
  // Once the bus has let the name go, the daemon has been told before it sees the next call.
  ASSERT_TRUE(waitUntil([&] { return !control.interface()->isServiceRegistered(watcher).value(); }));
  ASSERT_EQ(send(QStringLiteral("nobody watches")), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(monitor.saw(QStringLiteral("MessageSent (2,)")));
  // The text stops after the comma so that it matches any state of message 2.
  EXPECT_FALSE(monitor.seen.contains(QStringLiteral("MessageStateChanged (2,"))) << monitor.seen.toStdString();
}

// Calls that sd-bus's vtables would answer otherwise, or not at all, keep the answers they have
// always had: a property of an unnamed interface, the empty properties of the standard
// interfaces, and methods called without an interface.
TEST_F(GenericTools, PropertiesOfAnUnnamedInterfaceAndCallsWithoutAnInterfaceAreAnswered) {
  ASSERT_NE(bus.startDaemon(), 0);
  struct PropertiesCase {
    const char* member;
    QStringList args;
    const char* expected;  // gdbus's output
  };
  // An empty interface name lets Get find a property by its name alone and lets GetAll return the
  // properties of all interfaces together. A known interface without properties gives an empty
  // dictionary.
  const PropertiesCase cases[] = {
      {"Get", {QString(), QStringLiteral("Backend")}, "(<'simulator'>,)"},
      {"Get", {QString(), QStringLiteral("Started")}, "(<false>,)"},
      {"GetAll", {QStringLiteral("org.freedesktop.DBus.Peer")}, "(@a{sv} {},)"},
      {"GetAll", {QStringLiteral("org.freedesktop.DBus.Properties")}, "(@a{sv} {},)"},
      {"GetAll", {QStringLiteral("org.telvra.Pelnax1.Simulation")}, "(@a{sv} {},)"},
      {"GetAll", {QString()}, "({'Backend': <'simulator'>, 'ServiceState': <'stopped'>, 'Started': <false>},)"},
  };
  for (const PropertiesCase& c : cases) {
    QStringList args{
        QStringLiteral("call"), QStringLiteral("--session"),
        QStringLiteral("-d"),   kObject[0],
        QStringLiteral("-o"),   kObject[1],
        QStringLiteral("-m"),   QStringLiteral("org.freedesktop.DBus.Properties.") + QLatin1String(c.member)};
    const ToolRun run = gdbus(bus, args + c.args);
    EXPECT_EQ(run.out.trimmed().toStdString(), c.expected)
        << c.member << " " << c.args.join(QLatin1Char(',')).toStdString() << ": " << run.err.toStdString();
  }

  // Without an interface, a member is the method of that name wherever the object has one.
  const QDBusConnection control = bus.control();
  // An empty interface leaves that header field out of the message, so the daemon has only the
  // member's name to go by.
  auto call = [&](const QString& member, const QVariantList& args) {
    QDBusMessage message = QDBusMessage::createMethodCall(kObject[0], kObject[1], QString(), member);
    message.setArguments(args);
    return control.call(message);
  };
  const QDBusMessage status = call(QStringLiteral("Status"), {});
  ASSERT_EQ(status.type(), QDBusMessage::ReplyMessage) << status.errorMessage().toStdString();
  // Pins the layout of the whole reply: a field added, removed or given another type changes this
  // string, and clients that read the reply by position would break.
  EXPECT_EQ(status.signature(), QStringLiteral("biua(usou)tsssua(sttt)"));
  const QDBusMessage started = call(QStringLiteral("StartServer"), {});
  EXPECT_EQ(started.type(), QDBusMessage::ReplyMessage) << started.errorMessage().toStdString();
  // Asks for the state separately, so the test does not rest on the reply to StartServer alone.
  EXPECT_TRUE(DaemonControl(control).started());
  // Outbox takes two unsigned integers and gets one string. The error must name both signatures,
  // so the method was found by its name and only its arguments were refused.
  const QDBusMessage wrong = call(QStringLiteral("Outbox"), {QStringLiteral("x")});
  EXPECT_EQ(wrong.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
  EXPECT_TRUE(wrong.errorMessage().contains(QStringLiteral("takes arguments of type \"uu\", not \"s\"")))
      << wrong.errorMessage().toStdString();
}

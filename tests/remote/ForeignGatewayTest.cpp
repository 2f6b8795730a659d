// SPDX-License-Identifier: MIT
// The client's event sinks over the bus, called by a gateway of another make: one that sends
// event arguments of any D-Bus type or texts past the contract's limit, and event calls that
// arrive after the client has closed its connection or been destroyed. The gateway here is a bus peer scripted by the
// test, since our own daemon sends neither.
#include <gtest/gtest.h>

#include <ostream>

#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <limits>
#include <memory>
#include <string>

#include "ClientBus.h"
#include "Contract.h"
#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "PrivateBus.h"
#include "Protocol.h"
#include "automation/Apartment.h"
#include "automation/Errors.h"
#include "automation/EventErrorReporter.h"

using testing_support::EventRecorder;
using testing_support::PrivateBus;
namespace wire = remote::wire;

namespace {

// Owns org.telvra.Pelnax and takes subscriptions; the test fires events at the sink itself.
class ScriptedGateway final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  // Plays the daemon with the least a client needs: Advise gets cookie 1 and leaves the caller's
  // address behind for fire(), while other calls get an empty reply, so they succeed without doing
  // anything. Returning true tells QtDBus that the call was dealt with here; on false it would
  // send an error reply of its own.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == QLatin1String("Advise")) {
      // For a received message service() is the sender's unique name, so events go to the very
      // connection that subscribed. Both fields stay set after the client closes, which lets a
      // test still fire late events at the old sink.
      sinkOwner = message.service();
      sinkPath = message.arguments().value(0).value<QDBusObjectPath>().path();
      connection.send(message.createReply(QVariant::fromValue(uint{1})));
    } else {
      connection.send(message.createReply());
    }
    return true;
  }
  QString sinkOwner, sinkPath;
};

// Collects the errors raised by handlers while this lives.
class ReportedErrors {
 public:
  // Installs a reporter that turns the exception into a tagged text, and keeps the one it replaced
  // for the destructor to put back. The lambda holds `this`, so the object must stay where it was
  // built; `texts` is declared before `previous_` so that it exists by the time the reporter is
  // installed.
  ReportedErrors()
      : previous_(automation::setEventErrorReporter([this](std::exception_ptr e) {
          try {
            // An exception_ptr shows its type only when thrown again. The handlers are tried in
            // order, so the conversion error has to be caught ahead of the general std::exception.
            std::rethrow_exception(e);
          } catch (const automation::EVariantError& error) {
            texts.push_back(std::string("conversion: ") + error.what());
          } catch (const std::exception& error) {
            texts.push_back(std::string("other: ") + error.what());
          }
        })) {}
  ~ReportedErrors() { automation::setEventErrorReporter(previous_); }
  std::vector<std::string> texts;

 private:
  automation::EventErrorReporter previous_;
};

// Client and gateway share this process and talk over a private bus, joined in SetUp by a real
// subscription. The members are built from top to bottom and destroyed in reverse: the bus comes
// before the connections to it, and the client's gateway runtime before the recorder. Moving a
// member changes both orders.
class ForeignGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().isEmpty());
    // The object is registered before the name is taken, and both before Connect(): once the name
    // has an owner the client's Advise can arrive, and it needs an object to answer it. The last
    // check makes sure the subscription exists before a test fires at it.
    ASSERT_TRUE(gatewayBus.registerVirtualObject(wire::objectPath(), &scripted));
    ASSERT_TRUE(gatewayBus.registerService(wire::busName()));
    a->client->Connect();
    ASSERT_FALSE(scripted.sinkPath.isEmpty());
  }
  // The bus's clean-up kills whoever owns the gateway's name: not this process.
  void TearDown() override { gatewayBus.unregisterService(wire::busName()); }

  // Calls the subscribed sink as the gateway; the sink's answer.
  QDBusMessage fire(int dispId, const QVariantList& args) { return fire(gatewayBus, dispId, args); }
  QDBusMessage fire(const QDBusConnection& from, int dispId, const QVariantList& args) {
    // Invoke takes the event id and one array of variants ("av"). The values keep the D-Bus type
    // the test picked, so a uchar travels as a byte and not as an int; fromValue passes the list
    // on as a single argument instead of spreading it.
    QDBusMessage call = QDBusMessage::createMethodCall(scripted.sinkOwner, scripted.sinkPath, wire::sinkInterface(),
                                                       QStringLiteral("Invoke"));
    QVariantList wrapped;
    for (const auto& arg : args) wrapped.push_back(QVariant::fromValue(QDBusVariant(arg)));
    call << dispId << QVariant::fromValue(wrapped);
    return testing_support::callAndWait(from, call, 10000);
  }
  // Sends the Event signal from `from` (by default as the gateway).
  void signal(const QDBusConnection& from, const QVariantList& arguments) {
    // Takes the message's arguments as they are, so a test can also send something that is no
    // event at all. A signal has no answer: true from send() means no more than that it was
    // queued, so the caller has to wait for the effect by other means.
    QDBusMessage message = QDBusMessage::createSignal(wire::objectPath(), wire::gatewayInterface(),
                                                      QString::fromLatin1(remote::sdbus::kEventSignal));
    message.setArguments(arguments);
    ASSERT_TRUE(from.send(message));
  }
  // Builds the same two arguments as fire(), an id and an "av", for tests that need a well-formed
  // event from the gateway itself.
  void signal(int dispId, const QVariantList& args) {
    QVariantList wrapped;
    for (const auto& arg : args) wrapped.push_back(QVariant::fromValue(QDBusVariant(arg)));
    signal(gatewayBus, {dispId, QVariant::fromValue(wrapped)});
  }
  // Gives -1 for anything but a reply holding one int, and so keeps a D-Bus error apart from the
  // codes expected here: 0, DISP_E_EXCEPTION and CONNECT_E_NOCONNECTION. Tests that expect a D-Bus
  // error look at errorName() instead.
  static int status(const QDBusMessage& answer) {
    return answer.type() == QDBusMessage::ReplyMessage && answer.signature() == QLatin1String("i")
               ? answer.arguments().at(0).toInt()
               : -1;
  }

  automation::ApartmentScope apartment;
  PrivateBus bus;
  QDBusConnection gatewayBus = bus.connect(QStringLiteral("gateway"));
  ScriptedGateway scripted;
  // The client's connection outlives its gateway runtime, as a process's session bus does.
  std::shared_ptr<remote::ClientBus> clientBus = remote::ClientBus::at(bus.address());
  std::unique_ptr<remote::GatewayOverSessionBus> gateway = std::make_unique<remote::GatewayOverSessionBus>(clientBus);
  std::unique_ptr<EventRecorder> a = std::make_unique<EventRecorder>();
  ReportedErrors reported;
};

// An array, which the sink has no kind for: a handler that takes the value as it comes sees null.
QVariant strings() { return QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")}); }

struct ForeignEvent {
  const char* name;
  int dispId;
  QVariantList args;
  int status;              // the sink's answer
  std::string line;        // the handler's line, or empty when none ran
  std::string error = {};  // the start of the reported error, or empty
  // Without this GoogleTest would print the parameter of a failed case as raw bytes.
  friend void PrintTo(const ForeignEvent& c, std::ostream* os) { *os << c.name; }
};

// Adds a parameter to the fixture that the TEST_F tests use, so both sorts of test run on the same
// set-up.
class ForeignEventTest : public ForeignGateway, public ::testing::WithParamInterface<ForeignEvent> {};

}  // namespace

TEST_P(ForeignEventTest, ReachesTheHandlerInTheKindThatHoldsItsValue) {
  const ForeignEvent& c = GetParam();
  // The sink answers after its handler has run, so the recorded line or the reported error can be
  // checked straight away, with no further wait.
  EXPECT_EQ(status(fire(c.dispId, c.args)), c.status);
  EXPECT_EQ(a->lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  if (c.error.empty()) {
    EXPECT_TRUE(reported.texts.empty());
  } else {
    ASSERT_EQ(reported.texts.size(), 1u);
    // Compares only the start, so a case can leave out whatever follows in the exception's text.
    EXPECT_EQ(reported.texts[0].substr(0, c.error.size()), c.error) << reported.texts[0];
  }
}

// Events 6 and 7 show no arguments, so odd ones do no harm. Event 8 shows its value as it arrived:
// 5000000000 exceeds 2147483647 and becomes a double, byte 42 becomes an int, but byte 0 is the
// marker for empty. Event 4 needs integers around its text: the array has become null, which does
// not convert, and 2^40 does not fit 32 bits. Both make the sink answer DISP_E_EXCEPTION and
// report the error, and no handler line is recorded.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ForeignEventTest,
    ::testing::Values(ForeignEvent{"StartedWithArgumentsNoKindHolds",
                                   6,
                                   {strings(), QVariant::fromValue(QDBusObjectPath(QStringLiteral("/x"))),
                                    QVariant::fromValue(qulonglong{1} << 63)},
                                   0,
                                   "started"},
                      ForeignEvent{"StoppedWithAByteArray", 7, {QVariant(QByteArray("raw"))}, 0, "stopped"},
                      ForeignEvent{"SentWithAnUnsigned", 8, {QVariant::fromValue(uint{7})}, 0, "sent i7"},
                      ForeignEvent{"SentWithA64BitIntegerBeyond32Bits",
                                   8,
                                   {QVariant::fromValue(qlonglong{5000000000})},
                                   0,
                                   "sent d5000000000.000000"},
                      ForeignEvent{"SentWithASmallByte", 8, {QVariant::fromValue(uchar{42})}, 0, "sent i42"},
                      ForeignEvent{"SentWithTheEmptyMarker", 8, {QVariant::fromValue(uchar{0})}, 0, "sent empty"},
                      ForeignEvent{"SentWithAVariantInAVariant",
                                   8,
                                   {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(4))))},
                                   0,
                                   "sent i4"},
                      ForeignEvent{"SentWithAnArrayArrivesAsNull", 8, {strings()}, 0, "sent null"},
                      ForeignEvent{"ReceivedWithAPathAndASignature",
                                   3,
                                   {QVariant::fromValue(QDBusObjectPath(QStringLiteral("/a/b"))),
                                    QVariant::fromValue(QDBusSignature(QStringLiteral("as")))},
                                   0,
                                   "received '/a/b' 'as'"},
                      ForeignEvent{
                          "ErrorWithSixteenBitIntegers",
                          4,
                          {QVariant::fromValue(short{-3}), QStringLiteral("jam"), QVariant::fromValue(ushort{9})},
                          0,
                          "error i-3 'jam' i9"},
                      ForeignEvent{"ErrorWhoseCodeIsAnArrayFailsAsAConversion",
                                   4,
                                   {strings(), QStringLiteral("jam"), 1},
                                   automation::DISP_E_EXCEPTION,
                                   "",
                                   "conversion: Could not convert variant of type (Null) into type (Integer)"},
                      ForeignEvent{"ErrorWhoseParameterIsBeyond32BitsOverflows",
                                   4,
                                   {1, QStringLiteral("jam"), QVariant::fromValue(qlonglong{1} << 40)},
                                   automation::DISP_E_EXCEPTION,
                                   "",
                                   "conversion: Overflow"}),
    [](const auto& info) { return std::string(info.param.name); });

// A sink outlives its client for as long as the gateway runtime does: its path still answers, with
// a status that says nobody took the event rather than with a D-Bus error. The sender is still
// checked too, so a stranger is refused even when no client is left.
TEST_F(ForeignGateway, EventsForAClosedOrDestroyedClientAreDroppedAndAnsweredAsNotTaken) {
  // Shows that the sink works first, so that the later refusals can be put down to the closing.
  ASSERT_EQ(status(fire(6, {})), 0);
  ASSERT_EQ(a->lines, std::vector<std::string>{"started"});
  a->client->CloseConnection();
  EXPECT_EQ(status(fire(3, {QStringLiteral("+1"), QStringLiteral("after closing")})),
            automation::CONNECT_E_NOCONNECTION)
      << "closed";
  a.reset();
  EXPECT_EQ(status(fire(3, {QStringLiteral("+1"), QStringLiteral("after destroying")})),
            automation::CONNECT_E_NOCONNECTION)
      << "destroyed";
  // Still only from the gateway it subscribed to.
  EXPECT_EQ(fire(bus.control(), 6, {}).errorName().toStdString(), "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_TRUE(reported.texts.empty());
}

// Nothing announces a dropped signal, so the test sends something after it that does show. D-Bus
// keeps the order of messages from one sender to one receiver, hence each sender needs its own
// marker: a ping for the stranger, event 7 for the malformed signals of the gateway.
TEST_F(ForeignGateway, TheEventSignalReachesSubscribedSinksFromTheirGatewayOnlyAndAMalformedOneIsDropped) {
  signal(6, {});
  ASSERT_TRUE(a->waitForEvents(1));
  QDBusConnection stranger = bus.control();
  signal(stranger, {8, QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(1))})});
  // One signal has a string where the id belongs, the other an id without its argument list. Had
  // either reached a handler, its line would stand before "stopped".
  signal(gatewayBus, {QStringLiteral("not an event")});
  signal(gatewayBus, {8});
  // The stranger's signal has passed the client once the client answers the stranger.
  const QDBusMessage ping =
      QDBusMessage::createMethodCall(clientBus->uniqueName(), QStringLiteral("/"),
                                     QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
  ASSERT_EQ(testing_support::callAndWait(stranger, ping, 10000).type(), QDBusMessage::ReplyMessage);
  signal(7, {});
  ASSERT_TRUE(a->waitForEvents(2));
  EXPECT_EQ(a->lines, (std::vector<std::string>{"started", "stopped"}));
  // Closed: the signal reaches no handler.
  a->client->CloseConnection();
  signal(6, {});
  // No event is expected here, so there is none to wait for; the answered ping shows that the
  // signal has reached the client's connection, and processEvents() then runs what is still queued
  // for this thread.
  ASSERT_EQ(testing_support::callAndWait(gatewayBus, ping, 10000).type(), QDBusMessage::ReplyMessage);
  QCoreApplication::processEvents();
  EXPECT_EQ(a->lines.size(), 2u);
}

// Texts past the contract's limit are refused before any handler lays them out: an event call
// is answered with an error (not taken, so the gateway keeps the message) and the application
// is told; the limit counts UTF-16 code units, as the gateway's own limit does.
TEST_F(ForeignGateway, EventTextsBeyondTheLimitAreRefusedAndReportedAndTheLimitItselfIsShown) {
  constexpr int limit = static_cast<int>(remote::sdbus::kMaxEventTextLength);
  const QString longest(limit, QLatin1Char('a'));
  const QString tooLong(limit + 1, QLatin1Char('a'));
  QString emoji;  // 5,001 of them: 10,002 code units in 5,001 characters
  // The `<=` matters: 5,000 emoji would be exactly 10,000 code units and still allowed, and the
  // extra one takes the text past the limit.
  for (int i = 0; i <= limit / 2; ++i) emoji += QString::fromUtf8("\xF0\x9F\x98\x80");
  struct Case {
    const char* name;
    int dispId;
    QVariantList args;
    bool asSignal;
    std::string refusal;  // the reported text, or empty when the event is shown
  };
  // Belongs to the refused calls only. A signal has no answer through which the gateway could
  // learn of the refusal, so its report ends earlier.
  const std::string kept = " and the gateway keeps it";
  const Case cases[] = {
      {"text at the limit", 3, {QStringLiteral("+1"), longest}, false, ""},
      {"text one past it",
       3,
       {QStringLiteral("+1"), tooLong},
       false,
       "other: The gateway sent event 3 with a text of 10001 characters, more than the 10000 the window "
       "takes; it was not shown" +
           kept},
      {"sender past it",
       3,
       {tooLong, QStringLiteral("hi")},
       false,
       "other: The gateway sent event 3 with a text of 10001 characters, more than the 10000 the window "
       "takes; it was not shown" +
           kept},
      {"emoji counted in code units",
       3,
       {QStringLiteral("+1"), emoji},
       false,
       "other: The gateway sent event 3 with a text of 10002 characters, more than the 10000 the window "
       "takes; it was not shown" +
           kept},
      {"error text past it, as a signal",
       4,
       {1, tooLong, 0},
       true,
       "other: The gateway sent event 4 with a text of 10001 characters, more than the 10000 the window "
       "takes; it was not shown"},
      {"error text at the limit, as a signal", 4, {1, longest, 0}, true, ""},
  };
  const QDBusMessage ping =
      QDBusMessage::createMethodCall(clientBus->uniqueName(), QStringLiteral("/"),
                                     QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one client, so both records start afresh and the counts below belong to this
    // case alone.
    a->lines.clear();
    reported.texts.clear();
    if (c.asSignal) {
      signal(c.dispId, c.args);
      // Handled once the client has answered a call sent after it.
      ASSERT_EQ(testing_support::callAndWait(gatewayBus, ping, 10000).type(), QDBusMessage::ReplyMessage);
      QCoreApplication::processEvents();
    } else {
      const QDBusMessage answer = fire(c.dispId, c.args);
      // A refusal comes back as a D-Bus error and not as a status, so its name is compared;
      // status() would just give -1.
      if (c.refusal.empty())
        EXPECT_EQ(status(answer), 0);
      else
        EXPECT_EQ(answer.errorName().toStdString(), "org.freedesktop.DBus.Error.LimitsExceeded");
    }
    EXPECT_EQ(a->lines.size(), c.refusal.empty() ? 1u : 0u);
    EXPECT_EQ(reported.texts, c.refusal.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.refusal});
  }
}

// Only the exact path of a sink is served. With a sink at /s/sink1 the loop would try /s/sink10,
// /s and /s/sink99: a longer path, the parent and a sibling. UnknownObject sets these apart from a
// closed client's path, which answers CONNECT_E_NOCONNECTION.
TEST_F(ForeignGateway, CallsToPathsNoSinkEverHadAreRefused) {
  const QString real = scripted.sinkPath;
  for (const QString& path : {real + QStringLiteral("0"), real.left(real.lastIndexOf(QLatin1Char('/'))),
                              real.left(real.lastIndexOf(QLatin1Char('/'))) + QStringLiteral("/sink99")}) {
    // fire() reads its target from here, so overwriting the field redirects the call.
    scripted.sinkPath = path;
    EXPECT_EQ(fire(6, {}).errorName().toStdString(), "org.freedesktop.DBus.Error.UnknownObject") << path.toStdString();
  }
  EXPECT_TRUE(a->lines.empty());
}

// The recorder goes before the runtime, as in the fixture's own destruction. clientBus still holds
// the connection, so the call reaches a live peer, which has no object at that path any more.
TEST_F(ForeignGateway, EventsAfterTheGatewayRuntimeIsGoneFindNoSink) {
  a.reset();
  gateway.reset();
  EXPECT_EQ(fire(6, {}).errorName().toStdString(), "org.freedesktop.DBus.Error.UnknownObject");
}

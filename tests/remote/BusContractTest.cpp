// SPDX-License-Identifier: MIT
// The bus contract: automation values and failures survive real D-Bus marshalling through the
// gateway's codec, and the daemon answers malformed calls with D-Bus errors and keeps serving.
#include <gtest/gtest.h>

#include <ostream>

#include <QDBusVariant>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "EventRecorder.h"
#include "PrivateBus.h"
#include "SimulationTypes.h"
#include "automation/HResult.h"
#include "sdbus/Codec.h"
#include "sdbus/Pump.h"

using automation::OleVariant;
using testing_support::DaemonControl;
using testing_support::PrivateBus;
namespace wire = remote::wire;

namespace sdbus = remote::sdbus;

namespace {

// Sends back what it receives, with the gateway's codec on an sd-bus connection of its own:
// "Echo" returns its one value, "List" its argument list, "Fail" the failure it describes.
struct Echo {
  // sd-bus calls this for each message to "/echo", whatever its interface or member. Each path
  // either builds `reply` and leaves the sending to the last line, or answers at once with a D-Bus
  // error, so the caller is told about a refused value and needn't wait for its timeout.
  static int handle(sd_bus_message* call, void*, sd_bus_error*) {
    sdbus::Message reply;
    const char* member = sd_bus_message_get_member(call);
    try {
      if (std::strcmp(member, "Fail") == 0) {
        // (status, whether with error information, its source, description, help file, context)
        std::int32_t status = 0;
        // An int and not a bool, because sd-bus stores a "b" argument as a whole int; a smaller
        // variable would be written past its end.
        int hasInfo = 0;
        std::uint32_t context = 0;
        // The reads must follow the order in which FailureTest appends: status and flag, three
        // texts, then the context. A D-Bus message is read front to back, so a swapped read would
        // fail or take the wrong field.
        sd_bus_message_read(call, "ib", &status, &hasInfo);
        // The declarators of one declaration are evaluated left to right, so the three texts come
        // off the message in this order. As arguments of a single function call their order would
        // be open.
        auto source = sdbus::readText(call), description = sdbus::readText(call), helpFile = sdbus::readText(call);
        sd_bus_message_read(call, "u", &context);
        wire::Failure failure{status, std::nullopt};
        // The texts and the context travel even when there is no information, so the flag alone
        // decides here. Without it `info` stays nullopt, which the test tells apart from an
        // ErrorInfo with empty fields.
        if (hasInfo) failure.info = automation::ErrorInfo{*source, *description, *helpFile, context};
        reply = sdbus::failureReply(call, failure);
      } else if (std::strcmp(member, "Echo") == 0) {
        // Unwrap and re-wrap, as each side of the gateway does.
        auto value = sdbus::readVariant(call);
        // A value the codec doesn't recognise ends as InvalidArgs, the name that
        // ValuesOfOtherTypesAreNotTakenForAutomationValues looks for.
        if (!value) return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "bad");
        sdbus::check(sd_bus_message_new_method_return(call, reply.out()), "answering");
        sdbus::appendVariant(reply.get(), *value);
      } else {
        // Every member other than "Fail" and "Echo" is handled here as a list, "List" included.
        auto list = sdbus::readList(call);
        if (!list) return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "bad");
        sdbus::check(sd_bus_message_new_method_return(call, reply.out()), "answering");
        sdbus::appendList(reply.get(), *list);
      }
    } catch (const std::exception& e) {
      // The caller is a C library, so exceptions are turned into an error reply here. The text
      // goes through "%s" so that a percent sign in it isn't taken for a format.
      return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_FAILED, "%s", e.what());
    }
    // With a null bus the message goes out on the connection it was made for, the one `call`
    // arrived on. The null cookie says that no answer to this reply is expected.
    return sd_bus_send(nullptr, reply.get(), nullptr);
  }
};

// Two sd-bus connections through the private bus's daemon, served from this thread: values
// and failures cross real D-Bus marshalling with the gateway's one codec at both ends.
class BusContract : public ::testing::Test {
 protected:
  // The connections come first, since each pump is built on one, and the object last, on the
  // server's connection. The pumps serve both ends on the test's thread, so a test that blocked it
  // without running them would also stop the echo from answering.
  void SetUp() override {
    ASSERT_FALSE(bus.address().isEmpty());
    server = sdbus::Bus::connect(bus.address().toStdString());
    client = sdbus::Bus::connect(bus.address().toStdString());
    serverPump = std::make_unique<sdbus::Pump>(server);
    clientPump = std::make_unique<sdbus::Pump>(client);
    // The callback is registered for the path without a method table, which is why Echo::handle
    // has to tell the members apart itself. `object` holds the registration.
    ASSERT_GE(sd_bus_add_object(server.get(), object.out(), "/echo", &Echo::handle, nullptr), 0);
  }
  // Calls `member` with the arguments `fill` appends; the answer, or a null message.
  template <class Fill>
  sdbus::Message call(const char* member, Fill fill) {
    // The answer may be an error reply: sd-bus hands those to the same callback, its own timeout
    // among them. A null message means that the call couldn't be built or sent, or that the wait
    // ran out, so tests check for null before they look at the content.
    sdbus::Message m;
    // The server claims no name of its own, so it is addressed by the unique name the bus gave its
    // connection.
    const std::string to = server.uniqueName();
    if (sd_bus_message_new_method_call(client.get(), m.out(), to.c_str(), "/echo", "test.Echo", member) < 0) return {};
    fill(m.get());
    std::optional<sdbus::Message> reply;
    // Without captures the lambda converts to the C callback type; the way back to `reply` is the
    // pointer passed as user data. The message is only lent to the callback, so it is shared into
    // `reply` to last beyond it.
    auto answered = [](sd_bus_message* r, void* out, sd_bus_error*) {
      *static_cast<std::optional<sdbus::Message>*>(out) = sdbus::Message::share(r);
      return 0;
    };
    // Declared after `reply` and therefore destroyed before it. Giving up an sd-bus call slot
    // cancels the call, so after an early return no late answer can write into a `reply` that is
    // gone.
    sdbus::Slot pending;
    // The timeout is in microseconds: 10'000'000 is ten seconds.
    if (sd_bus_call_async(client.get(), pending.out(), m.get(), answered, &reply, 10'000'000) < 0) return {};
    clientPump->process();
    if (!testing_support::waitUntil([&] { return reply.has_value(); })) return {};
    return *reply;
  }
  // Both a null message and a successful reply give "". A test that expects success must therefore
  // assert first that there is an answer, while one that expects an error name fails on either.
  static std::string errorName(const sdbus::Message& reply) {
    const sd_bus_error* e = reply ? sd_bus_message_get_error(reply.get()) : nullptr;
    return e && e->name ? e->name : "";
  }

  // Members are destroyed in reverse order: the object's slot, the pumps, the two connections and
  // last the bus they talk through. Keep `bus` first and the pumps behind their connections.
  PrivateBus bus;
  sdbus::Bus server, client;
  std::unique_ptr<sdbus::Pump> serverPump, clientPump;
  sdbus::Slot object;
};

// Edge values of each kind: the ends of the 32-bit range, a fraction that binary can't hold
// exactly (0.1), a negative zero, the largest and the smallest positive double, and infinity. The
// texts cover an empty one, a character that takes two UTF-16 units (U+1F600), control and
// invisible characters, a leading U+FEFF that a converter might take for a byte order mark, and a
// long one. D-Bus strings are UTF-8, so each text is converted on every crossing.
std::vector<OleVariant> everyKind() {
  return {OleVariant(),
          OleVariant::null(),
          OleVariant(true),
          OleVariant(false),
          OleVariant(std::int32_t{0}),
          OleVariant(std::numeric_limits<std::int32_t>::min()),
          OleVariant(std::numeric_limits<std::int32_t>::max()),
          OleVariant(0.1),
          OleVariant(-0.0),
          OleVariant(std::numeric_limits<double>::max()),
          OleVariant(std::numeric_limits<double>::denorm_min()),
          OleVariant(std::numeric_limits<double>::infinity()),
          OleVariant(u""),
          OleVariant(u"\u00E9\u00E8 \U0001F600 \r\n\t \u200B \uFFFD end"),
          OleVariant(u"\uFEFF leading"),
          OleVariant(std::u16string(5000, u'x'))};
}

}  // namespace

TEST_F(BusContract, EveryVariantKindRoundTripsExactlyAsASingleValue) {
  for (const auto& value : everyKind()) {
    // Each value crosses the bus twice and passes the codec four times: written here, read and
    // written again by Echo, and read below.
    const sdbus::Message answer = call("Echo", [&](sd_bus_message* m) { sdbus::appendVariant(m, value); });
    ASSERT_TRUE(answer);
    ASSERT_EQ(errorName(answer), "");
    const auto back = sdbus::readVariant(answer.get());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type(), value.type());
    EXPECT_EQ(*back, value);
    // Equality can't see a lost sign, because -0.0 == 0.0 holds, so the sign bit is compared on
    // its own.
    if (const double* d = value.doubleIf()) {
      EXPECT_EQ(std::signbit(*d), std::signbit(*back->doubleIf()));
    }
  }
}

TEST_F(BusContract, AnArgumentListKeepsItsKindsAndItsOrder) {
  const auto values = everyKind();
  const sdbus::Message answer = call("List", [&](sd_bus_message* m) { sdbus::appendList(m, values); });
  ASSERT_TRUE(answer);
  // The 1 asks for the signature of the whole body. "av" means that the list is one argument, an
  // array of variants, and not a run of separate arguments.
  EXPECT_STREQ(sd_bus_message_get_signature(answer.get(), 1), "av");
  EXPECT_EQ(sdbus::readList(answer.get()), values);
}

TEST_F(BusContract, ValuesOfOtherTypesAreNotTakenForAutomationValues) {
  using Append = void (*)(sd_bus_message*);
  // For "v", sd_bus_message_append takes the signature of the content and then the content, so
  // {"v", "u", 5} sends a variant holding an unsigned 5. An array takes its element count first:
  // "as", 1, "a" is a list of one string. All of these are well-formed D-Bus; it is the codec that
  // has to refuse them.
  const std::pair<const char*, Append> foreign[] = {
      {"u", [](sd_bus_message* m) { sd_bus_message_append(m, "v", "u", std::uint32_t{5}); }},
      {"x", [](sd_bus_message* m) { sd_bus_message_append(m, "v", "x", std::int64_t{5}); }},
      {"y 2", [](sd_bus_message* m) { sd_bus_message_append(m, "v", "y", std::uint8_t{2}); }},
      {"o", [](sd_bus_message* m) { sd_bus_message_append(m, "v", "o", "/x"); }},
      {"as", [](sd_bus_message* m) { sd_bus_message_append(m, "v", "as", 1, "a"); }},
  };
  for (const auto& [name, append] : foreign) {
    EXPECT_EQ(errorName(call("Echo", append)), SD_BUS_ERROR_INVALID_ARGS) << name;
  }
  // Here the argument itself has the wrong type, an array of strings where the list reader takes
  // an array of variants.
  EXPECT_EQ(errorName(call("List", [](sd_bus_message* m) { sd_bus_message_append(m, "as", 1, "a"); })),
            SD_BUS_ERROR_INVALID_ARGS);
}

// One failure with the form it must take on the bus. The test checks the form and also that
// reading it gives `failure` back, so a row holds only if the codec's two directions agree.
struct FailureCase {
  const char* name;
  wire::Failure failure;
  const char* errorName;  // on the bus
  const char* signature;  // of the reply's body
  const char* text;       // its first argument
  // GoogleTest finds this through the argument's type and prints the case's name in its messages,
  // not the raw bytes of the struct.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class FailureTest : public BusContract, public ::testing::WithParamInterface<FailureCase> {};

// The failure travels to Echo as plain arguments, comes back as the error that failureReply builds
// from them, and readFailure turns that into a failure again. Status and information must come out
// unchanged, whether the reply had the short or the long form.
TEST_P(FailureTest, KeepsItsStatusAndEveryFieldOfTheErrorInformationBehindTheTextFirst) {
  const FailureCase& c = GetParam();
  const auto& info = c.failure.info;
  const sdbus::Message answer = call("Fail", [&](sd_bus_message* m) {
    sd_bus_message_append(m, "ib", static_cast<std::int32_t>(c.failure.status), info.has_value() ? 1 : 0);
    // With no information, empty texts and a zero context fill the places, because "Fail" reads
    // the same arguments in either case.
    sdbus::appendText(m, info ? info->source : u"");
    sdbus::appendText(m, info ? info->description : u"");
    sdbus::appendText(m, info ? info->helpFile : u"");
    sd_bus_message_append(m, "u", info ? info->helpContext : 0u);
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(errorName(answer), c.errorName);
  EXPECT_STREQ(sd_bus_message_get_signature(answer.get(), 1), c.signature);
  // In a D-Bus error the message is the first argument of the body when that is a string, so this
  // also checks that the text comes first.
  EXPECT_STREQ(sd_bus_message_get_error(answer.get())->message, c.text);
  const auto back = sdbus::readFailure(answer.get());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, c.failure.status);
  EXPECT_EQ(back->info, c.failure.info);
}

using automation::ErrorInfo;

// The short form "s" is expected where name and text are enough to restore the rest: the gateway's
// own source, no help file, context 0 and a status that the error name stands for. One deviation
// brings the long form "sisssub": context 7, or "Padded. \r\n", whose visible text is trimmed to
// "Padded.". DISP_E_OVERFLOW shares the name Failed with E_FAIL, so its status has to travel too.
// With no information at all the text comes from the status.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    ::testing::Values(FailureCase{"GatewaysOwnInvalidArgumentIsTheTextAlone",
                                  {automation::E_INVALIDARG,
                                   ErrorInfo{u"Pelnax.Gateway", u"The recipient is empty.", u"", 0}},
                                  "org.telvra.Pelnax1.Error.InvalidArgument",
                                  "s",
                                  "The recipient is empty."},
                      FailureCase{"GatewaysOwnFailureIsTheTextAlone",
                                  {automation::E_FAIL, ErrorInfo{u"Pelnax.Gateway", u"Ids are used up.", u"", 0}},
                                  "org.telvra.Pelnax1.Error.Failed",
                                  "s",
                                  "Ids are used up."},
                      FailureCase{"EveryFieldOfForeignInformationFollowsTheText",
                                  {automation::DISP_E_EXCEPTION,
                                   ErrorInfo{u"Pelnax.Gateway \u00E9", u"Line one\r\nline two \U0001F600.",
                                             u"/usr/share/help/pelnax.hlp", 0xFFFFFFFFu}},
                                  "org.telvra.Pelnax1.Error.Exception",
                                  "sisssub",
                                  "Line one\r\nline two \U0001F600."},
                      FailureCase{"AHelpContextFollowsTheText",
                                  {automation::E_INVALIDARG, ErrorInfo{u"Pelnax.Gateway", u"See help.", u"", 7}},
                                  "org.telvra.Pelnax1.Error.InvalidArgument",
                                  "sisssub",
                                  "See help."},
                      FailureCase{"ADescriptionWithTrailingBlanksFollowsItsTrimmedText",
                                  {automation::E_INVALIDARG, ErrorInfo{u"Pelnax.Gateway", u"Padded. \r\n", u"", 0}},
                                  "org.telvra.Pelnax1.Error.InvalidArgument",
                                  "sisssub",
                                  "Padded."},
                      FailureCase{"NoInformationGivesTheStatusText",
                                  {automation::CONNECT_E_NOCONNECTION, std::nullopt},
                                  "org.telvra.Pelnax1.Error.NoSubscription",
                                  "sisssub",
                                  "The connection does not exist."},
                      FailureCase{"AStatusOfNoKindOfItsOwnIsAFailureCarryingIt",
                                  {automation::DISP_E_OVERFLOW, ErrorInfo{u"Pelnax.Gateway", u"Too big.", u"", 0}},
                                  "org.telvra.Pelnax1.Error.Failed",
                                  "sisssub",
                                  "Too big."}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the mapping in both directions. A name outside the mapping gives no status at all, so a
// caller can tell a failure of the gateway from an error raised by the bus.
TEST(ErrorNames, EachKindHasItsOwnNameAndOthersAreNotOurs) {
  EXPECT_STREQ(sdbus::errorNameFor(automation::E_INVALIDARG), "org.telvra.Pelnax1.Error.InvalidArgument");
  EXPECT_STREQ(sdbus::errorNameFor(automation::RPC_E_SERVER_UNAVAILABLE), "org.telvra.Pelnax1.Error.Unavailable");
  EXPECT_EQ(sdbus::statusForErrorName("org.telvra.Pelnax1.Error.NoSubscription"), automation::CONNECT_E_NOCONNECTION);
  // The local answer of a wait this process gave up is never a failure of the gateway.
  EXPECT_FALSE(sdbus::statusForErrorName("org.telvra.Pelnax1.Error.Abandoned"));
  // This name ends in "Failed" like one of the gateway's, but under the bus's own prefix: the full
  // name counts, not its last part.
  EXPECT_FALSE(sdbus::statusForErrorName("org.freedesktop.DBus.Error.Failed"));
}

// A missed answer is a matter of timing and may not show in a few calls, hence the 3000 in a row.
// Each is limited to 2000 ms, so a lost one lowers the count and doesn't hang the test.
TEST(QtPeerWait, WaitingInTheEventLoopGetsEveryAnswerOfManyQuickCalls) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty());
  // Two connections, so that each ping goes through the bus to a peer and isn't a call of a
  // connection to itself.
  QDBusConnection server = bus.connect(QStringLiteral("server"));
  QDBusConnection client = bus.connect(QStringLiteral("client"));
  // Peer.Ping is answered by libdbus on the other side straight away, the case in which
  // QDBusConnection::call(BlockWithGui) can miss the answer and wait for ever.
  const QDBusMessage ping = QDBusMessage::createMethodCall(
      server.baseService(), QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
  int answered = 0;
  for (int i = 0; i < 3000; ++i)
    if (testing_support::callAndWait(client, ping, 2000).type() == QDBusMessage::ReplyMessage) ++answered;
  EXPECT_EQ(answered, 3000);
}

// D-Bus strings are valid UTF-8 without NUL. A surrogate outside a pair has no UTF-8 form, while
// U+FFFF, though not a character, does have one and passes.
TEST(BusCarries, RefusesOnlyNulAndLoneSurrogates) {
  EXPECT_TRUE(sdbus::carries(u"plain \U0001F600 \uFFFF"));
  EXPECT_TRUE(sdbus::carries(u""));
  // The explicit length keeps the NUL in the string; built from the literal alone it would end
  // after "a".
  EXPECT_FALSE(sdbus::carries(std::u16string(u"a\0", 2)));
  EXPECT_FALSE(sdbus::carries(std::u16string(1, char16_t{0xD800})));
  EXPECT_FALSE(sdbus::carries(std::u16string(1, char16_t{0xDC00})));
  // Both halves are there but in the wrong order, low before high, so they form no pair and each
  // counts as alone.
  EXPECT_FALSE(sdbus::carries(std::u16string{char16_t{0xDC00}, char16_t{0xD800}}));
}

// --- malformed calls to the daemon ----------------------------------------------------------

struct BadCall {
  const char* name;
  const char* interface;
  const char* member;
  // Sent as given: a plain QString goes out as "s", and an argument that must be a variant has to
  // be wrapped with v().
  QVariantList args;
  const char* error;               // the D-Bus error name expected
  // 0 means that no status is checked, as for errors in D-Bus's own namespace, which carry none.
  automation::HRESULT status = 0;  // and, for the gateway's own failures, the status
  friend void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name; }
};

// Qt marshals a QVariant as the value inside it; only QDBusVariant gives the D-Bus type "v".
// SendSmsWithPlainStrings leaves the wrapping out on purpose and so sends "ss" where the other
// cases send variants.
QVariant v(const QVariant& inner) { return QVariant::fromValue(QDBusVariant(inner)); }

class BadCallTest : public ::testing::TestWithParam<BadCall> {};

// Every case has a bus and a daemon of its own, so no case depends on what an earlier one left in
// the daemon.
TEST_P(BadCallTest, GetsAnErrorAndTheDaemonKeepsServing) {
  PrivateBus bus;
  const qint64 pid = bus.startDaemon();
  ASSERT_NE(pid, 0);
  DaemonControl control(bus.control());
  const BadCall& c = GetParam();
  const QDBusMessage answer = control.call(QString::fromUtf8(c.interface), QString::fromUtf8(c.member), c.args);
  EXPECT_EQ(answer.type(), QDBusMessage::ErrorMessage);
  EXPECT_EQ(answer.errorName().toStdString(), c.error) << answer.errorMessage().toStdString();
  // The name alone doesn't carry the exact status, so it is read from the error reply and compared
  // separately.
  if (c.status != 0) {
    EXPECT_EQ(testing_support::failureStatus(answer), c.status);
  }
  // The same process must still be there. A daemon that crashed and was started again could answer
  // the calls below just as well, and only its process id would give that away.
  EXPECT_EQ(bus.daemonPid(), pid);
  EXPECT_EQ(control.call(pelnax::daemonInterface(), QStringLiteral("Status")).type(), QDBusMessage::ReplyMessage);
  control.deliverIncoming(u"1", u"still serving");
}

const char kGw[] = "org.telvra.Pelnax1";
const char kSim[] = "org.telvra.Pelnax1.Simulation";
// The name for a call whose arguments don't fit the method. kInvalidArgument is the gateway's own:
// the call was well formed, but the gateway refused its values.
const char kInvalid[] = "org.freedesktop.DBus.Error.InvalidArgs";
const char kUnknown[] = "org.freedesktop.DBus.Error.UnknownMethod";
const char kInvalidArgument[] = "org.telvra.Pelnax1.Error.InvalidArgument";
const char kNoSubscription[] = "org.telvra.Pelnax1.Error.NoSubscription";
// 200000 characters, a well-formed string that is refused for its length alone.
const QString kHuge(200000, QLatin1Char('x'));

// The cases differ in how far a call gets. Three variants for SendSms fail on their number, and an
// unsigned inside a variant fails on its content though the call has the right shape. A huge text
// reaches the gateway and returns its status, while the same text for DeliverIncoming is refused
// as InvalidArgs. Cookie 12345 has the right type, but a fresh daemon has given out no such
// subscription. StartServer is unknown only on the simulation's interface.
INSTANTIATE_TEST_SUITE_P(
    Calls, BadCallTest,
    ::testing::Values(
        BadCall{"SendSmsWithoutArguments", kGw, "SendSms", {}, kInvalid},
        BadCall{"SendSmsWithOneArgument", kGw, "SendSms", {v(QStringLiteral("+1"))}, kInvalid},
        BadCall{"SendSmsWithThreeArguments",
                kGw,
                "SendSms",
                {v(QStringLiteral("+1")), v(QStringLiteral("x")), v(1)},
                kInvalid},
        BadCall{"SendSmsWithPlainStrings", kGw, "SendSms", {QStringLiteral("+1"), QStringLiteral("x")}, kInvalid},
        BadCall{"SendSmsWithAnUnsignedInside",
                kGw,
                "SendSms",
                {v(QVariant::fromValue(uint{1})), v(QStringLiteral("x"))},
                kInvalid},
        BadCall{"SendSmsWithAnUnknownMarker",
                kGw,
                "SendSms",
                {v(QStringLiteral("1")), v(QVariant::fromValue(uchar{7}))},
                kInvalid},
        BadCall{"SendSmsWithAHugeText",
                kGw,
                "SendSms",
                {v(QStringLiteral("+1")), v(kHuge)},
                kInvalidArgument,
                automation::E_INVALIDARG},
        BadCall{"SendSmsWithAHugeRecipient",
                kGw,
                "SendSms",
                {v(kHuge), v(QStringLiteral("x"))},
                kInvalidArgument,
                automation::E_INVALIDARG},
        BadCall{"AdviseWithAString", kGw, "Advise", {QStringLiteral("/x")}, kInvalid},
        BadCall{"UnadviseAnUnknownCookie",
                kGw,
                "Unadvise",
                {QVariant::fromValue(uint{12345})},
                kNoSubscription,
                automation::CONNECT_E_NOCONNECTION},
        BadCall{"UnadviseWithAString", kGw, "Unadvise", {QStringLiteral("1")}, kInvalid},
        BadCall{"StartServerWithAnArgument", kGw, "StartServer", {1}, kInvalid},
        BadCall{"UnknownMethod", kGw, "Explode", {}, kUnknown},
        BadCall{"MethodOfAnotherInterface", kSim, "StartServer", {}, kUnknown},
        BadCall{"UnknownInterface", "org.example.Nothing", "GetAll", {QStringLiteral("x")}, kUnknown},
        BadCall{"PropertiesOfAnUnknownInterface",
                "org.freedesktop.DBus.Properties",
                "GetAll",
                {QStringLiteral("x")},
                "org.freedesktop.DBus.Error.UnknownInterface"},
        BadCall{"UnknownProperty",
                "org.freedesktop.DBus.Properties",
                "Get",
                {QStringLiteral("org.telvra.Pelnax1.Daemon"), QStringLiteral("Colour")},
                "org.freedesktop.DBus.Error.UnknownProperty"},
        BadCall{"SettingAProperty",
                "org.freedesktop.DBus.Properties",
                "Set",
                {QStringLiteral("org.telvra.Pelnax1.Daemon"), QStringLiteral("Started"), v(true)},
                "org.freedesktop.DBus.Error.PropertyReadOnly"},
        BadCall{"GetWithOneArgument",
                "org.freedesktop.DBus.Properties",
                "Get",
                {QStringLiteral("org.telvra.Pelnax1.Daemon")},
                kInvalid},
        BadCall{"OutboxWithoutArguments", "org.telvra.Pelnax1.Daemon", "Outbox", {}, kInvalid},
        BadCall{"DeliverWithOneArgument", kSim, "DeliverIncoming", {QStringLiteral("1")}, kInvalid},
        BadCall{"DeliverAHugeText", kSim, "DeliverIncoming", {QStringLiteral("1"), kHuge}, kInvalid},
        BadCall{"RaiseErrorWithStrings",
                kSim,
                "RaiseError",
                {QStringLiteral("1"), QStringLiteral("x"), QStringLiteral("0")},
                kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

// SPDX-License-Identifier: MIT
// The bus contract: automation values and failures survive real D-Bus marshalling, and the
// daemon answers malformed calls with D-Bus errors and keeps serving.
#include <gtest/gtest.h>

#include <ostream>

#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <cmath>
#include <limits>

#include "PrivateBus.h"
#include "Protocol.h"
#include "SimulationTypes.h"
#include "automation/HResult.h"

using automation::OleVariant;
using testing_support::DaemonControl;
using testing_support::PrivateBus;
namespace wire = remote::wire;

namespace {

// Sends back what it receives: "Echo" returns its arguments, "Fail" the failure it describes.
class Echo final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == QLatin1String("Fail")) {
      // (status, whether with error information, its source, description, help file, context)
      const QVariantList a = message.arguments();
      wire::Failure failure{a.value(0).toInt(), std::nullopt};
      if (a.value(1).toBool())
        failure.info = automation::ErrorInfo{wire::toU16(a.value(2).toString()), wire::toU16(a.value(3).toString()),
                                             wire::toU16(a.value(4).toString()), a.value(5).toUInt()};
      connection.send(wire::failureReply(message, failure));
    } else if (message.signature() == QLatin1String("v")) {
      // Unwrap and re-wrap, as each side of the gateway does.
      auto value = wire::variantArgument(message.arguments().at(0));
      connection.send(value ? message.createReply(QVariant::fromValue(QDBusVariant(wire::toWire(*value))))
                            : message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("bad")));
    } else {
      auto list = wire::listArgument(message.arguments().value(0));
      connection.send(list ? message.createReply(wire::toWireList(*list))
                           : message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("bad")));
    }
    return true;
  }
};

class BusContract : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().isEmpty());
    ASSERT_TRUE(server.registerVirtualObject(QStringLiteral("/echo"), &echo));
  }
  QDBusMessage call(const QString& member, const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(server.baseService(), QStringLiteral("/echo"),
                                                    QStringLiteral("test.Echo"), member);
    m.setArguments(args);
    return wire::callAndWait(client, m, 10000);
  }

  PrivateBus bus;
  QDBusConnection server = bus.connect(QStringLiteral("server"));
  QDBusConnection client = bus.connect(QStringLiteral("client"));
  Echo echo;
};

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
          OleVariant(std::u16string(5000, u'x'))};
}

}  // namespace

TEST_F(BusContract, EveryVariantKindRoundTripsExactlyAsASingleValue) {
  for (const auto& value : everyKind()) {
    const QDBusMessage answer = call(QStringLiteral("Echo"), {QVariant::fromValue(QDBusVariant(wire::toWire(value)))});
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
    const auto back = wire::variantArgument(answer.arguments().value(0));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type(), value.type());
    EXPECT_EQ(*back, value);
    if (const double* d = value.doubleIf()) {
      EXPECT_EQ(std::signbit(*d), std::signbit(*back->doubleIf()));
    }
  }
}

TEST_F(BusContract, AnArgumentListKeepsItsKindsAndItsOrder) {
  const auto values = everyKind();
  const QDBusMessage answer = call(QStringLiteral("List"), {wire::toWireList(values)});
  ASSERT_EQ(answer.signature(), QStringLiteral("av"));
  EXPECT_EQ(wire::listArgument(answer.arguments().at(0)), values);
}

TEST_F(BusContract, ValuesOfOtherTypesAreNotTakenForAutomationValues) {
  for (const QVariant& foreign :
       {QVariant::fromValue(uint{5}), QVariant::fromValue(qlonglong{5}), QVariant::fromValue(uchar{2}),
        QVariant::fromValue(QDBusObjectPath(QStringLiteral("/x"))), QVariant(QStringList{QStringLiteral("a")})}) {
    const QDBusMessage answer = call(QStringLiteral("Echo"), {QVariant::fromValue(QDBusVariant(foreign))});
    EXPECT_EQ(answer.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"))
        << foreign.typeName();
  }
  EXPECT_EQ(call(QStringLiteral("List"), {QStringList{QStringLiteral("a")}}).errorName(),
            QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
}

struct FailureCase {
  const char* name;
  wire::Failure failure;
  const char* errorName;  // on the bus
  const char* signature;  // of the reply's body
  const char* text;       // its first argument
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class FailureTest : public BusContract, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, KeepsItsStatusAndEveryFieldOfTheErrorInformationBehindTheTextFirst) {
  const FailureCase& c = GetParam();
  const auto& info = c.failure.info;
  const QDBusMessage answer = call(
      QStringLiteral("Fail"),
      {static_cast<int>(c.failure.status), info.has_value(), wire::toQString(info ? info->source : u""),
       wire::toQString(info ? info->description : u""), wire::toQString(info ? info->helpFile : u""),
       static_cast<uint>(info ? info->helpContext : 0)});
  EXPECT_EQ(answer.errorName().toStdString(), c.errorName);
  EXPECT_EQ(answer.signature().toStdString(), c.signature);
  EXPECT_EQ(answer.arguments().value(0).toString().toStdString(), c.text);
  EXPECT_EQ(answer.errorMessage().toStdString(), c.text);
  const auto back = wire::readFailure(answer);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, c.failure.status);
  EXPECT_EQ(back->info, c.failure.info);
}

using automation::ErrorInfo;

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    ::testing::Values(
        FailureCase{"GatewaysOwnInvalidArgumentIsTheTextAlone",
                    {automation::E_INVALIDARG, ErrorInfo{u"Pelnax.Gateway", u"The recipient is empty.", u"", 0}},
                    "org.telvra.Pelnax1.Error.InvalidArgument", "s", "The recipient is empty."},
        FailureCase{"GatewaysOwnFailureIsTheTextAlone",
                    {automation::E_FAIL, ErrorInfo{u"Pelnax.Gateway", u"Ids are used up.", u"", 0}},
                    "org.telvra.Pelnax1.Error.Failed", "s", "Ids are used up."},
        FailureCase{"EveryFieldOfForeignInformationFollowsTheText",
                    {automation::DISP_E_EXCEPTION,
                     ErrorInfo{u"Pelnax.Gateway \u00E9", u"Line one\r\nline two \U0001F600.",
                               u"/usr/share/help/pelnax.hlp", 0xFFFFFFFFu}},
                    "org.telvra.Pelnax1.Error.Exception", "sisssub",
                    "Line one\r\nline two \U0001F600."},
        FailureCase{"AHelpContextFollowsTheText",
                    {automation::E_INVALIDARG, ErrorInfo{u"Pelnax.Gateway", u"See help.", u"", 7}},
                    "org.telvra.Pelnax1.Error.InvalidArgument", "sisssub", "See help."},
        FailureCase{"ADescriptionWithTrailingBlanksFollowsItsTrimmedText",
                    {automation::E_INVALIDARG, ErrorInfo{u"Pelnax.Gateway", u"Padded. \r\n", u"", 0}},
                    "org.telvra.Pelnax1.Error.InvalidArgument", "sisssub", "Padded."},
        FailureCase{"NoInformationGivesTheStatusText",
                    {automation::CONNECT_E_NOCONNECTION, std::nullopt},
                    "org.telvra.Pelnax1.Error.NoSubscription", "sisssub",
                    "The connection does not exist."},
        FailureCase{"AStatusOfNoKindOfItsOwnIsAFailureCarryingIt",
                    {automation::DISP_E_OVERFLOW, ErrorInfo{u"Pelnax.Gateway", u"Too big.", u"", 0}},
                    "org.telvra.Pelnax1.Error.Failed", "sisssub", "Too big."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorNames, EachKindHasItsOwnNameAndOthersAreNotOurs) {
  EXPECT_EQ(wire::errorNameFor(automation::E_INVALIDARG).toStdString(), "org.telvra.Pelnax1.Error.InvalidArgument");
  EXPECT_EQ(wire::errorNameFor(automation::RPC_E_SERVER_UNAVAILABLE).toStdString(),
            "org.telvra.Pelnax1.Error.Unavailable");
  EXPECT_EQ(wire::statusForErrorName(QStringLiteral("org.telvra.Pelnax1.Error.NoSubscription")),
            automation::CONNECT_E_NOCONNECTION);
  EXPECT_FALSE(wire::statusForErrorName(wire::abandonedErrorName()));
  EXPECT_FALSE(wire::statusForErrorName(QStringLiteral("org.freedesktop.DBus.Error.Failed")));
}

TEST_F(BusContract, WaitingInTheEventLoopGetsEveryAnswerOfManyQuickCalls) {
  // Peer.Ping is answered by libdbus on the other side straight away, the case in which
  // QDBusConnection::call(BlockWithGui) can miss the answer and wait for ever.
  const QDBusMessage ping = QDBusMessage::createMethodCall(
      server.baseService(), QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Peer"),
      QStringLiteral("Ping"));
  int answered = 0;
  for (int i = 0; i < 3000; ++i)
    if (wire::callAndWait(client, ping, 2000).type() == QDBusMessage::ReplyMessage) ++answered;
  EXPECT_EQ(answered, 3000);
}

TEST(BusCarries, RefusesOnlyNulAndLoneSurrogates) {
  EXPECT_TRUE(wire::busCarries(u"plain \U0001F600 \uFFFF"));
  EXPECT_TRUE(wire::busCarries(u""));
  EXPECT_FALSE(wire::busCarries(std::u16string(u"a\0", 2)));
  EXPECT_FALSE(wire::busCarries(std::u16string(1, char16_t{0xD800})));
  EXPECT_FALSE(wire::busCarries(std::u16string(1, char16_t{0xDC00})));
  EXPECT_FALSE(wire::busCarries(std::u16string{char16_t{0xDC00}, char16_t{0xD800}}));
}

// --- malformed calls to the daemon ----------------------------------------------------------

struct BadCall {
  const char* name;
  const char* interface;
  const char* member;
  QVariantList args;
  const char* error;                  // the D-Bus error name expected
  automation::HRESULT status = 0;     // and, for the gateway's own failures, the status
  friend void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name; }
};

QVariant v(const QVariant& inner) { return QVariant::fromValue(QDBusVariant(inner)); }

class BadCallTest : public ::testing::TestWithParam<BadCall> {};

TEST_P(BadCallTest, GetsAnErrorAndTheDaemonKeepsServing) {
  PrivateBus bus;
  const qint64 pid = bus.startDaemon();
  ASSERT_NE(pid, 0);
  DaemonControl control(bus.control());
  const BadCall& c = GetParam();
  const QDBusMessage answer =
      control.call(QString::fromUtf8(c.interface), QString::fromUtf8(c.member), c.args);
  EXPECT_EQ(answer.type(), QDBusMessage::ErrorMessage);
  EXPECT_EQ(answer.errorName().toStdString(), c.error) << answer.errorMessage().toStdString();
  if (c.status != 0) {
    const auto failure = wire::readFailure(answer);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status, c.status);
  }
  EXPECT_EQ(bus.daemonPid(), pid);
  EXPECT_EQ(control.call(pelnax::daemonInterface(), QStringLiteral("Status")).type(),
            QDBusMessage::ReplyMessage);
  control.deliverIncoming(u"1", u"still serving");
}

const char kGw[] = "org.telvra.Pelnax1";
const char kSim[] = "org.telvra.Pelnax1.Simulation";
const char kInvalid[] = "org.freedesktop.DBus.Error.InvalidArgs";
const char kUnknown[] = "org.freedesktop.DBus.Error.UnknownMethod";
const char kInvalidArgument[] = "org.telvra.Pelnax1.Error.InvalidArgument";
const char kNoSubscription[] = "org.telvra.Pelnax1.Error.NoSubscription";
const QString kHuge(200000, QLatin1Char('x'));

INSTANTIATE_TEST_SUITE_P(
    Calls, BadCallTest,
    ::testing::Values(
        BadCall{"SendSmsWithoutArguments", kGw, "SendSms", {}, kInvalid},
        BadCall{"SendSmsWithOneArgument", kGw, "SendSms", {v(QStringLiteral("+1"))}, kInvalid},
        BadCall{"SendSmsWithThreeArguments", kGw, "SendSms",
                {v(QStringLiteral("+1")), v(QStringLiteral("x")), v(1)}, kInvalid},
        BadCall{"SendSmsWithPlainStrings", kGw, "SendSms", {QStringLiteral("+1"), QStringLiteral("x")}, kInvalid},
        BadCall{"SendSmsWithAnUnsignedInside", kGw, "SendSms", {v(QVariant::fromValue(uint{1})), v(QStringLiteral("x"))}, kInvalid},
        BadCall{"SendSmsWithAnUnknownMarker", kGw, "SendSms", {v(QStringLiteral("1")), v(QVariant::fromValue(uchar{7}))}, kInvalid},
        BadCall{"SendSmsWithAHugeText", kGw, "SendSms", {v(QStringLiteral("+1")), v(kHuge)}, kInvalidArgument,
                automation::E_INVALIDARG},
        BadCall{"SendSmsWithAHugeRecipient", kGw, "SendSms", {v(kHuge), v(QStringLiteral("x"))}, kInvalidArgument,
                automation::E_INVALIDARG},
        BadCall{"AdviseWithAString", kGw, "Advise", {QStringLiteral("/x")}, kInvalid},
        BadCall{"UnadviseAnUnknownCookie", kGw, "Unadvise", {QVariant::fromValue(uint{12345})}, kNoSubscription,
                automation::CONNECT_E_NOCONNECTION},
        BadCall{"UnadviseWithAString", kGw, "Unadvise", {QStringLiteral("1")}, kInvalid},
        BadCall{"StartServerWithAnArgument", kGw, "StartServer", {1}, kInvalid},
        BadCall{"UnknownMethod", kGw, "Explode", {}, kUnknown},
        BadCall{"MethodOfAnotherInterface", kSim, "StartServer", {}, kUnknown},
        BadCall{"UnknownInterface", "org.example.Nothing", "GetAll", {QStringLiteral("x")}, kUnknown},
        BadCall{"PropertiesOfAnUnknownInterface", "org.freedesktop.DBus.Properties", "GetAll",
                {QStringLiteral("x")}, "org.freedesktop.DBus.Error.UnknownInterface"},
        BadCall{"UnknownProperty", "org.freedesktop.DBus.Properties", "Get",
                {QStringLiteral("org.telvra.Pelnax1.Daemon"), QStringLiteral("Colour")},
                "org.freedesktop.DBus.Error.UnknownProperty"},
        BadCall{"SettingAProperty", "org.freedesktop.DBus.Properties", "Set",
                {QStringLiteral("org.telvra.Pelnax1.Daemon"), QStringLiteral("Started"), v(true)},
                "org.freedesktop.DBus.Error.PropertyReadOnly"},
        BadCall{"GetWithOneArgument", "org.freedesktop.DBus.Properties", "Get",
                {QStringLiteral("org.telvra.Pelnax1.Daemon")}, kInvalid},
        BadCall{"OutboxWithoutArguments", "org.telvra.Pelnax1.Daemon", "Outbox", {}, kInvalid},
        BadCall{"DeliverWithOneArgument", kSim, "DeliverIncoming", {QStringLiteral("1")}, kInvalid},
        BadCall{"DeliverAHugeText", kSim, "DeliverIncoming", {QStringLiteral("1"), kHuge}, kInvalid},
        BadCall{"RaiseErrorWithStrings", kSim, "RaiseError",
                {QStringLiteral("1"), QStringLiteral("x"), QStringLiteral("0")}, kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

// SPDX-License-Identifier: MIT
// The gateway's codec (sd-bus) and the wire form the bus contract states agree on a real bus,
// checked against a foreign binding (Qt D-Bus, its own types and nothing of ours): what a
// D-Bus peer sends in that form reads back intact, and what the codec sends is in that form.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <memory>
#include <optional>

#include "Codec.h"
#include "EventRecorder.h"
#include "PrivateBus.h"
#include "Protocol.h"
#include "Pump.h"
#include "automation/OleVariant.h"

namespace {

namespace sdbus = remote::sdbus;
namespace wire = remote::wire;
using automation::ErrorInfo;
using automation::OleVariant;
using testing_support::waitUntil;

const std::vector<OleVariant> kValues{OleVariant(),
                                      OleVariant::null(),
                                      OleVariant(true),
                                      OleVariant(false),
                                      OleVariant(std::int32_t{-42}),
                                      OleVariant(2.5),
                                      OleVariant(u""),
                                      OleVariant(u"Gr\u00FC\u00DF \U0001F600")};
// Not among them: a text that starts with U+FEFF, which Qt D-Bus itself drops as a byte order
// mark (QString::fromUtf8); the codec keeps it (BusContractTest).

const std::vector<wire::Failure> kFailures{
    wire::Failure{automation::E_INVALIDARG, ErrorInfo{u"Pelnax.Gateway", u"Bad recipient", u"", 0}},
    wire::Failure{automation::E_FAIL, ErrorInfo{u"Backend", u"Modem \u00E9teint", u"help.chm", 9}},
    wire::Failure{automation::E_NOTIMPL, std::nullopt},
};

// A value's form on the wire as the bus contract states it, in a foreign binding's (Qt D-Bus's)
// own types: text as s, integer as i, double as d, boolean as b, empty as y 0, null as y 1.
QVariant wireForm(const OleVariant& value) {
  switch (value.type()) {
    case automation::VarType::Empty:
      return QVariant::fromValue(uchar{0});
    case automation::VarType::Null:
      return QVariant::fromValue(uchar{1});
    case automation::VarType::Bool:
      return QVariant(*value.boolIf());
    case automation::VarType::Int32:
      return QVariant(static_cast<int>(*value.int32If()));
    case automation::VarType::Double:
      return QVariant(*value.doubleIf());
    case automation::VarType::Text:
      return QVariant(remote::wire::toQString(*value.textIf()));
  }
  return {};
}

// A failure reply as the contract states it: the error name and the body, the text alone when
// the name and the text say everything, else (s text, i status, s source, s description,
// s helpFile, u helpContext, b hasErrorInfo).
struct FailureForm {
  QString name;
  QString signature;
  QVariantList body;
};

FailureForm failureForm(const wire::Failure& failure) {
  const QString name = QString::fromLatin1(sdbus::errorNameFor(failure.status));
  const QString text = sdbus::failureText(failure);
  if (sdbus::textSaysAll(failure, text)) return {name, QStringLiteral("s"), {text}};
  const ErrorInfo info = failure.info.value_or(ErrorInfo{});
  return {name,
          QStringLiteral("sisssub"),
          {text, static_cast<int>(failure.status), remote::wire::toQString(info.source),
           remote::wire::toQString(info.description), remote::wire::toQString(info.helpFile),
           static_cast<uint>(info.helpContext), failure.info.has_value()}};
}

// Whether `got` is `expected` in type and value.
bool sameForm(const QVariant& got, const QVariant& expected) {
  return got.metaType() == expected.metaType() && got == expected;
}

// The values of an "av" as Qt D-Bus hands it over; nothing when it is no "av".
std::optional<QVariantList> plainList(const QVariant& argument) {
  if (argument.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
  const QDBusArgument list = argument.value<QDBusArgument>();
  if (list.currentSignature() != QLatin1String("av")) return std::nullopt;
  QVariantList values;
  list.beginArray();
  while (!list.atEnd()) {
    QDBusVariant item;
    list >> item;
    values.push_back(item.variant());
  }
  list.endArray();
  return values;
}

// A Qt connection's object at /probe: keeps each call's arguments as Qt D-Bus reads them and
// answers with the failure it is told to, built from the contract's statement alone.
class QtProbe final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    arguments = message.arguments();
    const FailureForm form = failureForm(answer);
    // The error's text is the first argument; the rest follow it.
    QDBusMessage reply = message.createErrorReply(form.name, form.body.value(0).toString());
    for (qsizetype i = 1; i < form.body.size(); ++i) reply << form.body.at(i);
    connection.send(reply);
    return true;
  }
  wire::Failure answer;
  QVariantList arguments;
};

// An sd-bus object at /probe: reads each call with the gateway's codec and answers with the
// codec's failure reply.
struct SdProbe {
  wire::Failure answer;
  std::vector<OleVariant> singles;
  std::optional<std::vector<OleVariant>> list, events;
  static int handle(sd_bus_message* call, void* self, sd_bus_error*) {
    auto& probe = *static_cast<SdProbe*>(self);
    probe.singles.clear();
    for (;;) {
      char type = 0;
      if (sd_bus_message_peek_type(call, &type, nullptr) <= 0 || type != 'v') break;
      auto value = sdbus::readVariant(call);
      if (!value) break;
      probe.singles.push_back(*value);
    }
    probe.list = sdbus::readList(call);
    // The lenient reading of the same list, as a sink reads an event's.
    sd_bus_message_rewind(call, 1);
    for (std::size_t i = 0; i < kValues.size(); ++i) sd_bus_message_skip(call, "v");
    probe.events = sdbus::readEventArguments(call);
    const sdbus::Message reply = sdbus::failureReply(call, probe.answer);
    return sd_bus_send(nullptr, reply.get(), nullptr) < 0 ? -1 : 1;
  }
};

class SdBusWireAgreement : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().isEmpty()) << "dbus-daemon did not start";
    sd_ = sdbus::Bus::connect(bus_.address().toStdString());
    pump_ = std::make_unique<sdbus::Pump>(sd_);
    qt_ = bus_.connect(QStringLiteral("qt"));
  }

  testing_support::PrivateBus bus_;
  sdbus::Bus sd_;
  std::unique_ptr<sdbus::Pump> pump_;
  QDBusConnection qt_{QString()};
};

TEST_P(SdBusWireAgreement, ValuesInTheContractsFormReadBackIntactAndTheCodecsFailureIsInIts) {
  SdProbe probe;
  probe.answer = kFailures.at(GetParam());
  sdbus::Slot object;
  ASSERT_GE(sd_bus_add_object(sd_.get(), object.out(), "/probe", &SdProbe::handle, &probe), 0);
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(sd_.uniqueName()), QStringLiteral("/probe"),
                                                     QStringLiteral("org.example.Probe"), QStringLiteral("Take"));
  QVariantList list;
  for (const auto& v : kValues) {
    call << QVariant::fromValue(QDBusVariant(wireForm(v)));
    list.push_back(wireForm(v));
  }
  call << QVariant(list);
  QDBusPendingCallWatcher watcher(qt_.asyncCall(call));
  ASSERT_TRUE(waitUntil([&] { return watcher.isFinished(); }));
  EXPECT_EQ(probe.singles, kValues);
  EXPECT_EQ(probe.list, kValues);
  EXPECT_EQ(probe.events, kValues);
  const QDBusMessage reply = watcher.reply();
  const FailureForm expected = failureForm(probe.answer);
  EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
  EXPECT_EQ(reply.errorName(), expected.name);
  EXPECT_EQ(reply.signature(), expected.signature);
  ASSERT_EQ(reply.arguments().size(), expected.body.size());
  for (qsizetype i = 0; i < expected.body.size(); ++i)
    EXPECT_TRUE(sameForm(reply.arguments().at(i), expected.body.at(i))) << "argument " << i;
  EXPECT_EQ(reply.errorMessage(), expected.body.value(0).toString());
}

TEST_P(SdBusWireAgreement, TheCodecsValuesAreInTheContractsFormAndItsFailuresReadBackIntact) {
  QtProbe probe;
  probe.answer = kFailures.at(GetParam());
  ASSERT_TRUE(qt_.registerVirtualObject(QStringLiteral("/probe"), &probe));
  sdbus::Message call;
  ASSERT_GE(sd_bus_message_new_method_call(sd_.get(), call.out(), qt_.baseService().toStdString().c_str(), "/probe",
                                           "org.example.Probe", "Take"),
            0);
  for (const auto& v : kValues) sdbus::appendVariant(call.get(), v);
  sdbus::appendList(call.get(), kValues);
  // The daemon's way of sending one list to many: the same form.
  const sdbus::EncodedList encoded(kValues);
  encoded.appendTo(call.get());
  std::optional<sdbus::Message> reply;
  auto answered = [](sd_bus_message* m, void* out, sd_bus_error*) {
    *static_cast<std::optional<sdbus::Message>*>(out) = sdbus::Message::share(m);
    return 0;
  };
  sdbus::Slot pending;
  ASSERT_GE(sd_bus_call_async(sd_.get(), pending.out(), call.get(), answered, &reply, 0), 0);
  ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }));
  ASSERT_EQ(probe.arguments.size(), static_cast<qsizetype>(kValues.size()) + 2);
  for (std::size_t i = 0; i < kValues.size(); ++i) {
    const QVariant& argument = probe.arguments.at(static_cast<qsizetype>(i));
    ASSERT_EQ(argument.metaType(), QMetaType::fromType<QDBusVariant>()) << "value " << i;
    EXPECT_TRUE(sameForm(argument.value<QDBusVariant>().variant(), wireForm(kValues[i]))) << "value " << i;
  }
  for (qsizetype at : {static_cast<qsizetype>(kValues.size()), static_cast<qsizetype>(kValues.size()) + 1}) {
    const auto list = plainList(probe.arguments.at(at));
    ASSERT_TRUE(list.has_value()) << "argument " << at;
    ASSERT_EQ(list->size(), static_cast<qsizetype>(kValues.size()));
    for (std::size_t i = 0; i < kValues.size(); ++i)
      EXPECT_TRUE(sameForm(list->at(static_cast<qsizetype>(i)), wireForm(kValues[i]))) << "element " << i;
  }
  const auto failure = sdbus::readFailure(reply->get());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->status, probe.answer.status);
  EXPECT_EQ(failure->info, probe.answer.info);
  qt_.unregisterObject(QStringLiteral("/probe"));
}

INSTANTIATE_TEST_SUITE_P(Failures, SdBusWireAgreement, ::testing::Range<std::size_t>(0, 3));

}  // namespace

// SPDX-License-Identifier: MIT
// The sd-bus codec and the Qt D-Bus wire functions agree on a real bus: values, argument lists
// and failures sent by either binding read back intact with the other's readers.
#include <gtest/gtest.h>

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

namespace {

namespace sdbus = remote::sdbus;
namespace wire = remote::wire;
using automation::ErrorInfo;
using automation::OleVariant;
using testing_support::waitUntil;

const std::vector<OleVariant> kValues{
    OleVariant(),        OleVariant::null(),          OleVariant(true), OleVariant(false),
    OleVariant(std::int32_t{-42}), OleVariant(2.5), OleVariant(u""),   OleVariant(u"Gr\u00FC\u00DF \U0001F600")};

const std::vector<wire::Failure> kFailures{
    wire::Failure{automation::E_INVALIDARG, ErrorInfo{u"Pelnax.Gateway", u"Bad recipient", u"", 0}},
    wire::Failure{automation::E_FAIL, ErrorInfo{u"Backend", u"Modem \u00E9teint", u"help.chm", 9}},
    wire::Failure{automation::E_NOTIMPL, std::nullopt},
};

// A Qt connection's object at /probe: reads each call with the Qt wire functions and answers
// with the failure it is told to.
class QtProbe final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QVariantList args = message.arguments();
    std::vector<OleVariant> values;
    for (qsizetype i = 0; i + 1 < args.size(); ++i)
      if (auto v = wire::variantArgument(args.at(i))) values.push_back(*v);
    singles = values;
    list = wire::listArgument(args.value(args.size() - 1));
    events = wire::eventArguments(args.value(args.size() - 1));
    connection.send(wire::failureReply(message, answer));
    return true;
  }
  wire::Failure answer;
  std::vector<OleVariant> singles;
  std::optional<std::vector<OleVariant>> list, events;
};

// An sd-bus object at /probe doing the same with the sd-bus codec.
struct SdProbe {
  wire::Failure answer;
  std::vector<OleVariant> singles;
  std::optional<std::vector<OleVariant>> list;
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

TEST_P(SdBusWireAgreement, QtSentValuesAndSdBusFailuresReadBackIntact) {
  SdProbe probe;
  probe.answer = kFailures.at(GetParam());
  sdbus::Slot object;
  ASSERT_GE(sd_bus_add_object(sd_.get(), object.out(), "/probe", &SdProbe::handle, &probe), 0);
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(sd_.uniqueName()),
                                                     QStringLiteral("/probe"), QStringLiteral("org.example.Probe"),
                                                     QStringLiteral("Take"));
  for (const auto& v : kValues) call << QVariant::fromValue(QDBusVariant(wire::toWire(v)));
  call << wire::toWireList(kValues);
  QDBusPendingCallWatcher watcher(qt_.asyncCall(call));
  ASSERT_TRUE(waitUntil([&] { return watcher.isFinished(); }));
  EXPECT_EQ(probe.singles, kValues);
  EXPECT_EQ(probe.list, kValues);
  const auto failure = wire::readFailure(watcher.reply());
  ASSERT_TRUE(failure.has_value()) << watcher.reply().errorName().toStdString();
  EXPECT_EQ(failure->status, probe.answer.status);
  EXPECT_EQ(failure->info, probe.answer.info);
}

TEST_P(SdBusWireAgreement, SdBusSentValuesAndQtFailuresReadBackIntact) {
  QtProbe probe;
  probe.answer = kFailures.at(GetParam());
  ASSERT_TRUE(qt_.registerVirtualObject(QStringLiteral("/probe"), &probe));
  sdbus::Message call;
  ASSERT_GE(sd_bus_message_new_method_call(sd_.get(), call.out(), qt_.baseService().toStdString().c_str(), "/probe",
                                           "org.example.Probe", "Take"),
            0);
  for (const auto& v : kValues) sdbus::appendVariant(call.get(), v);
  sdbus::appendList(call.get(), kValues);
  std::optional<sdbus::Message> reply;
  auto answered = [](sd_bus_message* m, void* out, sd_bus_error*) {
    *static_cast<std::optional<sdbus::Message>*>(out) = sdbus::Message::share(m);
    return 0;
  };
  sdbus::Slot pending;
  ASSERT_GE(sd_bus_call_async(sd_.get(), pending.out(), call.get(), answered, &reply, 0), 0);
  ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(probe.singles, kValues);
  EXPECT_EQ(probe.list, kValues);
  EXPECT_EQ(probe.events, kValues);
  const auto failure = sdbus::readFailure(reply->get());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->status, probe.answer.status);
  EXPECT_EQ(failure->info, probe.answer.info);
  qt_.unregisterObject(QStringLiteral("/probe"));
}

INSTANTIATE_TEST_SUITE_P(Failures, SdBusWireAgreement, ::testing::Range<std::size_t>(0, 3));

}  // namespace

// SPDX-License-Identifier: MIT
// How the daemon's events travel to subscribers: an incoming message is a call that waits for
// the sink's answer (the backend keeps the message until a subscriber took it); every other
// event is one Event signal for all subscribers. Seen from plain subscribers on the bus that
// record what reaches them, beside the daemon itself on a private bus.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <memory>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "EventSignalListener.h"
#include "PrivateBus.h"
#include "Protocol.h"
#include "automation/HResult.h"

using automation::OleVariant;
using testing_support::DaemonControl;
using testing_support::PrivateBus;
using testing_support::waitUntil;
namespace wire = remote::wire;

namespace {

// One subscriber of `gateway` (the daemon's unique name): its own connection and a sink that
// record every event ("8 i1", "3 '+1' 'hi' answered"); event calls that ask for an answer get
// `status`.
class PlainSink final : public QDBusVirtualObject {
 public:
  PlainSink(PrivateBus& bus, const QString& name, const QString& gateway)
      : gateway(gateway), name_(name), bus_(bus.connect(name)) {
    bus_.registerVirtualObject(path(), this);
  }
  ~PlainSink() override { bus_.unregisterObject(path()); }
  // Leaves the bus, as a client that is killed does.
  void leave() {
    signals_.reset();
    bus_.unregisterObject(path());
    QDBusConnection::disconnectFromBus(name_);
  }

  static QString path() { return QStringLiteral("/test/sink"); }
  // Subscribes at the daemon; the cookie, or 0.
  uint advise() {
    signals_ = std::make_unique<testing_support::EventSignalListener>(
        bus_, gateway, [this](const QDBusMessage& signal) { record(signal); });
    if (!signals_->listening()) return 0;
    QDBusMessage call = QDBusMessage::createMethodCall(wire::busName(), wire::objectPath(), wire::gatewayInterface(),
                                                       QStringLiteral("Advise"));
    call << QVariant::fromValue(QDBusObjectPath(path()));
    const QDBusMessage answer = testing_support::callAndWait(bus_, call, 10000);
    return answer.type() == QDBusMessage::ReplyMessage ? answer.arguments().value(0).toUInt() : 0;
  }

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    record(message);
    if (message.isReplyRequired()) {
      lines.back() += " answered";
      connection.send(message.createReply(QVariant(static_cast<int>(status))));
    }
    return true;
  }

  automation::HRESULT status = automation::S_OK;
  const QString gateway;
  std::vector<std::string> lines;

 private:
  void record(const QDBusMessage& message) {
    std::string line = std::to_string(message.arguments().value(0).toInt());
    line += describeArguments(message.arguments().value(1));
    if (message.type() == QDBusMessage::SignalMessage) line += " signal";
    if (message.service() != gateway) line += " from a stranger";
    lines.push_back(line);
  }

  // An event's "av" as a plain D-Bus peer reads it ("i1", "'text'"), or " ?" for what else.
  static std::string describeArguments(const QVariant& argument) {
    if (argument.metaType() != QMetaType::fromType<QDBusArgument>()) return " ?";
    const QDBusArgument list = argument.value<QDBusArgument>();
    if (list.currentSignature() != QLatin1String("av")) return " ?";
    std::string described;
    list.beginArray();
    while (!list.atEnd()) {
      QDBusVariant item;
      list >> item;
      const QVariant value = item.variant();
      if (value.metaType() == QMetaType::fromType<int>())
        described += " i" + std::to_string(value.toInt());
      else if (value.metaType() == QMetaType::fromType<QString>())
        described += " '" + value.toString().toStdString() + "'";
      else
        described += std::string(" ") + value.typeName();
    }
    list.endArray();
    return described;
  }

  QString name_;
  QDBusConnection bus_;
  std::unique_ptr<testing_support::EventSignalListener> signals_;
};

class EventTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().isEmpty()) << "no private bus";
    ASSERT_NE(bus.startDaemon(), 0);
  }
  // A subscribed sink of its own connection.
  PlainSink& subscriber() {
    sinks.push_back(std::make_unique<PlainSink>(bus, QStringLiteral("sink%1").arg(sinks.size()), bus.daemonOwner()));
    EXPECT_NE(sinks.back()->advise(), 0u);
    return *sinks.back();
  }
  void gatewayCall(const QString& member, const QVariantList& args = {}) {
    const QDBusMessage answer = control.call(wire::gatewayInterface(), member, args);
    EXPECT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
  }
  void send(const QString& to, const QString& text) {
    gatewayCall(QStringLiteral("SendSms"),
                {QVariant::fromValue(QDBusVariant(to)), QVariant::fromValue(QDBusVariant(text))});
  }

  PrivateBus bus;
  DaemonControl control{bus.control()};
  std::vector<std::unique_ptr<PlainSink>> sinks;
};

}  // namespace

TEST_F(EventTransport, OnlyAnIncomingMessageWaitsForAnAnswerAndEverySubscriberSeesAllInOrder) {
  PlainSink& first = subscriber();
  PlainSink& second = subscriber();
  PlainSink& third = subscriber();
  gatewayCall(QStringLiteral("StartServer"));
  send(wire::toQString(pelnax::kLoopbackNumber), QStringLiteral("loop"));
  control.raiseError(9, u"jam", 4);
  gatewayCall(QStringLiteral("StopServer"));
  const std::vector<std::string> expected{"6 signal", "8 i1 signal", "3 '+15550100123' 'loop' answered",
                                          "4 i9 'jam' i4 signal", "7 signal"};
  for (PlainSink* sink : {&first, &second, &third}) {
    EXPECT_TRUE(waitUntil([&] { return sink->lines.size() >= expected.size(); }));
    EXPECT_EQ(sink->lines, expected);
  }
}

TEST_F(EventTransport, ABurstArrivesOnceAndInOrderAtEverySubscriber) {
  PlainSink& first = subscriber();
  PlainSink& second = subscriber();
  gatewayCall(QStringLiteral("StartServer"));
  constexpr int kMessages = 300;
  std::vector<std::string> expected{"6 signal"};
  // Sent and incoming interleaved: the unanswered and the answered kind share one order.
  for (int i = 1; i <= kMessages; ++i) {
    send(QStringLiteral("+4930123"), QStringLiteral("m%1").arg(i));
    expected.push_back("8 i" + std::to_string(i) + " signal");
    if (i % 10 == 0) {
      control.deliverIncoming(u"+1", automation::toUtf16("in" + std::to_string(i)));
      expected.push_back("3 '+1' 'in" + std::to_string(i) + "' answered");
    }
  }
  for (PlainSink* sink : {&first, &second}) {
    EXPECT_TRUE(waitUntil([&] { return sink->lines.size() >= expected.size(); }));
    EXPECT_EQ(sink->lines, expected);
  }
}

TEST_F(EventTransport, AnIncomingMessageNobodyTookIsOfferedAgainAndOneTakenIsNot) {
  PlainSink& refusing = subscriber();
  refusing.status = automation::E_FAIL;
  control.deliverIncoming(u"+1", u"kept");
  ASSERT_TRUE(waitUntil([&] { return refusing.lines.size() == 1; }));
  // Refused by its only subscriber: the next subscription is offered it again, and taken.
  PlainSink& taking = subscriber();
  ASSERT_TRUE(waitUntil([&] { return taking.lines.size() == 1 && refusing.lines.size() == 2; }));
  EXPECT_EQ(taking.lines[0], "3 '+1' 'kept' answered");
  EXPECT_EQ(refusing.lines[1], "3 '+1' 'kept' answered");
  // Taken now: a third subscriber is offered nothing.
  PlainSink& late = subscriber();
  control.raiseError(1, u"marker", 0);
  ASSERT_TRUE(waitUntil([&] { return late.lines.size() == 1; }));
  EXPECT_EQ(late.lines, std::vector<std::string>{"4 i1 'marker' i0 signal"});
}

TEST_F(EventTransport, AVanishedSubscriberHoldsUpNeitherTheDaemonNorTheOthers) {
  auto gone = std::make_unique<PlainSink>(bus, QStringLiteral("gone"), bus.daemonOwner());
  ASSERT_NE(gone->advise(), 0u);
  PlainSink& staying = subscriber();
  gone->leave();
  gatewayCall(QStringLiteral("StartServer"));
  control.deliverIncoming(u"+1", u"for the one left");
  send(QStringLiteral("+4930"), QStringLiteral("x"));
  ASSERT_TRUE(waitUntil([&] { return staying.lines.size() == 3; }));
  EXPECT_EQ(staying.lines, (std::vector<std::string>{"6 signal", "3 '+1' 'for the one left' answered", "8 i1 signal"}));
}

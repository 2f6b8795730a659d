// SPDX-License-Identifier: MIT
// The pump serves an sd-bus connection from this thread's Qt event loop: calls are dispatched
// here, large messages are written out in full, pending calls time out, and the end of the
// connection is reported.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVirtualObject>
#include <QSignalSpy>
#include <QThread>

#include <memory>
#include <optional>
#include <string>

#include "Codec.h"
#include "EventRecorder.h"
#include "PrivateBus.h"
#include "Pump.h"

namespace {

namespace sdbus = remote::sdbus;
using testing_support::waitUntil;

// What a Qt connection's object at /probe received.
class Received final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    messages.push_back(message);
    return true;
  }
  std::vector<QDBusMessage> messages;
};

class SdBusPump : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().isEmpty()) << "dbus-daemon did not start";
    server_ = sdbus::Bus::connect(bus_.address().toStdString());
    pump_ = std::make_unique<sdbus::Pump>(server_);
  }

  testing_support::PrivateBus bus_;
  sdbus::Bus server_;
  std::unique_ptr<sdbus::Pump> pump_;
};

// Answers Echo(s) with its argument, noting the thread it ran on.
struct Echo {
  QThread* ranOn = nullptr;
  static int handle(sd_bus_message* call, void* self, sd_bus_error*) {
    static_cast<Echo*>(self)->ranOn = QThread::currentThread();
    const auto text = sdbus::readQString(call);
    if (!text) return 0;
    sdbus::Message reply;
    sdbus::check(sd_bus_message_new_method_return(call, reply.out()), "reply");
    sdbus::appendText(reply.get(), *text);
    return sd_bus_send(nullptr, reply.get(), nullptr) < 0 ? -1 : 1;
  }
};

TEST_F(SdBusPump, ServesCallsOnTheThreadThatCreatedIt) {
  Echo echo;
  sdbus::Slot object;
  ASSERT_GE(sd_bus_add_object(server_.get(), object.out(), "/echo", &Echo::handle, &echo), 0);
  QDBusConnection client = bus_.connect(QStringLiteral("client"));
  QDBusMessage call =
      QDBusMessage::createMethodCall(QString::fromStdString(server_.uniqueName()), QStringLiteral("/echo"),
                                     QStringLiteral("org.example.Echo"), QStringLiteral("Echo"));
  call << QStringLiteral("h\u00E9llo \U0001F600");
  QDBusPendingCallWatcher watcher(client.asyncCall(call));
  ASSERT_TRUE(waitUntil([&] { return watcher.isFinished(); }));
  const QDBusMessage reply = watcher.reply();
  ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  EXPECT_EQ(reply.arguments().value(0).toString(), QStringLiteral("h\u00E9llo \U0001F600"));
  EXPECT_EQ(echo.ranOn, QThread::currentThread());
}

TEST_F(SdBusPump, WritesOutAMessageSentOutsideItsPassesInFull) {
  QDBusConnection client = bus_.connect(QStringLiteral("client"));
  Received received;
  ASSERT_TRUE(client.registerVirtualObject(QStringLiteral("/probe"), &received));
  // Far more than a socket buffer takes: the rest waits until the socket is writable again.
  const std::u16string big(16 * 1024 * 1024, u'x');
  for (int i = 0; i < 3; ++i) {
    sdbus::Message m;
    ASSERT_GE(sd_bus_message_new_method_call(server_.get(), m.out(), client.baseService().toStdString().c_str(),
                                             "/probe", "org.example.Probe", "Take"),
              0);
    ASSERT_GE(sd_bus_message_set_expect_reply(m.get(), 0), 0);
    sdbus::appendText(m.get(), big);
    ASSERT_GE(sd_bus_send(server_.get(), m.get(), nullptr), 0);
  }
  ASSERT_TRUE(waitUntil([&] { return received.messages.size() == 3; }, std::chrono::seconds(30)));
  for (const QDBusMessage& m : received.messages)
    EXPECT_EQ(m.arguments().value(0).toString().size(), static_cast<qsizetype>(big.size()));
  client.unregisterObject(QStringLiteral("/probe"));
}

// Counts Take calls and answers each with its number and `padding`; later, from outside the
// pump's pass, when `deferred`.
struct Taker {
  int taken = 0;
  bool deferred = false;
  std::string padding;
  static int handle(sd_bus_message* call, void* self, sd_bus_error*) {
    auto* taker = static_cast<Taker*>(self);
    ++taker->taken;
    if (!sd_bus_message_get_expect_reply(call)) return 1;
    auto answer = [taker, call = sdbus::Message::share(call), n = taker->taken] {
      sd_bus_reply_method_return(call.get(), "is", n, taker->padding.c_str());
    };
    if (taker->deferred)
      QMetaObject::invokeMethod(QThread::currentThread(), answer, Qt::QueuedConnection);
    else
      answer();
    return 1;
  }
};

class SdBusPumpTaking : public SdBusPump {
 protected:
  void SetUp() override {
    SdBusPump::SetUp();
    ASSERT_GE(sd_bus_add_object(server_.get(), object_.out(), "/take", &Taker::handle, &taker_), 0);
    client_ = bus_.connect(QStringLiteral("client"));
  }
  QDBusMessage take() const {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromStdString(server_.uniqueName()), QStringLiteral("/take"),
                                       QStringLiteral("org.example.Take"), QStringLiteral("Take"));
    call.setAutoStartService(false);
    return call;
  }
  // One call and its answer: afterwards the pump has nothing left to do and only watches.
  void settle() {
    QDBusPendingCallWatcher watcher(client_.asyncCall(take()));
    ASSERT_TRUE(waitUntil([&] { return watcher.isFinished(); }));
    ASSERT_EQ(watcher.reply().type(), QDBusMessage::ReplyMessage) << watcher.reply().errorMessage().toStdString();
  }

  Taker taker_;
  sdbus::Slot object_;
  QDBusConnection client_{QString()};
};

TEST_F(SdBusPumpTaking, WritesOutAnAnswerSentLaterFromOutsideItsPasses) {
  ASSERT_NO_FATAL_FAILURE(settle());
  // Larger than the socket takes at once, so that most of it waits for the socket to drain.
  taker_.deferred = true;
  taker_.padding.assign(8 * 1024 * 1024, 'x');
  QDBusPendingCallWatcher watcher(client_.asyncCall(take()));
  ASSERT_TRUE(waitUntil([&] { return watcher.isFinished(); }, std::chrono::seconds(30))) << "no answer";
  const QDBusMessage reply = watcher.reply();
  ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  EXPECT_EQ(reply.arguments().value(0).toInt(), 2);
  EXPECT_EQ(reply.arguments().value(1).toString().size(), static_cast<qsizetype>(taker_.padding.size()));
}

TEST_F(SdBusPumpTaking, DispatchesMessagesAlreadyReadWhileTheSocketStaysQuiet) {
  ASSERT_NO_FATAL_FAILURE(settle());
  // Several passes' worth of calls, all in the server's socket before anything is dispatched.
  constexpr int kCalls = 500;
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(client_.send(take()));
  // A blocking call of the server's own reads every one of them into sd-bus's queue while it
  // waits (the client's answer comes after them), leaving the socket empty: only the pump's
  // own bookkeeping can bring them to dispatch now.
  sdbus::Message ping;
  ASSERT_GE(sd_bus_message_new_method_call(server_.get(), ping.out(), client_.baseService().toStdString().c_str(), "/",
                                           "org.freedesktop.DBus.Peer", "Ping"),
            0);
  sdbus::BusError error;
  sdbus::Message pong;
  ASSERT_GE(sd_bus_call(server_.get(), ping.get(), 10'000'000, error.get(), pong.out()), 0);
  std::uint64_t alreadyRead = 0;
  ASSERT_GE(sd_bus_get_n_queued_read(server_.get(), &alreadyRead), 0);
  EXPECT_EQ(alreadyRead, static_cast<std::uint64_t>(kCalls)) << "the calls were not all read ahead";
  EXPECT_EQ(taker_.taken, 1);
  ASSERT_TRUE(waitUntil([&] { return taker_.taken == 1 + kCalls; }))
      << taker_.taken - 1 << " of " << kCalls << " dispatched";
}

TEST_F(SdBusPump, TimesOutACallNobodyAnswers) {
  // Connected, but nothing ever reads from it.
  const sdbus::Bus silent = sdbus::Bus::connect(bus_.address().toStdString());
  sdbus::Message call;
  ASSERT_GE(sd_bus_message_new_method_call(server_.get(), call.out(), silent.uniqueName().c_str(), "/",
                                           "org.example.Silent", "Wait"),
            0);
  std::optional<std::string> error;
  auto answered = [](sd_bus_message* reply, void* out, sd_bus_error*) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    *static_cast<std::optional<std::string>*>(out) = e && e->name ? e->name : "no error";
    return 0;
  };
  sdbus::Slot pending;
  ASSERT_GE(sd_bus_call_async(server_.get(), pending.out(), call.get(), answered, &error, 200 * 1000), 0);
  ASSERT_TRUE(waitUntil([&] { return error.has_value(); }));
  EXPECT_EQ(*error, "org.freedesktop.DBus.Error.NoReply");
}

TEST(SdBusPumpConnection, ReportsTheEndOfItsConnectionOnce) {
  auto bus = std::make_unique<testing_support::PrivateBus>();
  ASSERT_FALSE(bus->address().isEmpty()) << "dbus-daemon did not start";
  const sdbus::Bus connection = sdbus::Bus::connect(bus->address().toStdString());
  sdbus::Pump pump(connection);
  QSignalSpy lost(&pump, &sdbus::Pump::connectionLost);
  EXPECT_FALSE(pump.disconnected());
  bus.reset();
  ASSERT_TRUE(waitUntil([&] { return lost.count() > 0; }));
  EXPECT_TRUE(pump.disconnected());
  pump.process();
  EXPECT_EQ(lost.count(), 1);
}

}  // namespace

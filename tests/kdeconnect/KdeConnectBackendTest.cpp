// SPDX-License-Identifier: MIT
// The KDE Connect backend against the real kdeconnectd (private bus, own network namespace) with
// the simulated phone at the edge: choosing the phone, sending and the phone's reports, the
// phone away and back, and incoming messages told from history across reconnections and
// restarts.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTest>

#include <map>
#include <memory>

#include "KdeConnectBackend.h"
#include "KdeConnectRig.h"
#include "RecordingListener.h"

namespace {

using kdeconnectsim::KdeConnectRig;
using kdeconnectsim::SendOutcome;
using testing_support::RecordingListener;

constexpr int kWaitMs = 20000;

QString q(const std::u16string& text) { return QString::fromStdU16String(text); }

// The backend's state as the message store keeps it, here in memory: it outlives the backends
// of one test, as the store outlives a daemon's restarts.
class MemoryState : public pelnax::BackendState {
 public:
  std::string value(const std::string& key) const override {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
  bool setValue(const std::string& key, const std::string& value) override {
    values[key] = value;
    return true;
  }
  std::map<std::string, std::string> values;
};

class KdeConnectBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!KdeConnectRig::unavailable().isEmpty()) return;
    rig_ = std::make_unique<KdeConnectRig>(1);
  }
  static void TearDownTestSuite() { rig_.reset(); }

  void SetUp() override {
    if (const QString why = KdeConnectRig::unavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(rig_->failure().isEmpty()) << rig_->failure().toStdString();
    // Each test starts with the first phone connected and the second away.
    if (rig_->phone(1).isConnected()) {
      ASSERT_TRUE(rig_->disconnectPhone(1));
    }
    if (!rig_->phone(0).isConnected()) {
      ASSERT_TRUE(rig_->connectPhone(0)) << rig_->failure().toStdString();
    }
    rig_->phone(0).setSendOutcome(SendOutcome::Sent);
    backend_ = makeBackend();
  }

  std::unique_ptr<pelnax::KdeConnectBackend> makeBackend(const QString& device = {}) {
    auto backend = std::make_unique<pelnax::KdeConnectBackend>(pelnax::KdeConnectSettings{device, rig_->busAddress()});
    backend->setListener(&listener_);
    backend->setState(&state_);
    listener_.backend = backend.get();
    return backend;
  }

  // Starts `backend_`; true when it became ready.
  bool startBackend() {
    const int before = listener_.ready;
    const std::size_t failures = listener_.startFailures.size();
    backend_->start();
    return QTest::qWaitFor(
               [&] { return listener_.ready > before || listener_.startFailures.size() > failures; }, kWaitMs) &&
           listener_.ready > before;
  }

  // The start's failure reason (empty when it became ready or did not answer).
  QString startFailure() {
    const std::size_t failures = listener_.startFailures.size();
    backend_->start();
    const bool answered = QTest::qWaitFor(
        [&] { return listener_.ready > 0 || listener_.startFailures.size() > failures; }, kWaitMs);
    return answered && listener_.startFailures.size() > failures ? q(listener_.startFailures.back()) : QString();
  }

  // Lets the event loop run (for reports that must not come).
  static void settle(int ms = 500) { QTest::qWait(ms); }

  static inline std::unique_ptr<KdeConnectRig> rig_;
  RecordingListener listener_;
  MemoryState state_;
  std::unique_ptr<pelnax::KdeConnectBackend> backend_;
};

TEST_F(KdeConnectBackendTest, StartsWithTheOnePhoneAndDescribesIt) {
  ASSERT_TRUE(startBackend()) << (listener_.startFailures.empty() ? "" : q(listener_.startFailures.back()).toStdString());
  const QString state = q(backend_->describeState());
  EXPECT_TRUE(state.contains(QStringLiteral("running"))) << state.toStdString();
  EXPECT_TRUE(state.contains(QStringLiteral("\"Test Phone\" (telvra_test_phone_0): paired, reachable, SMS plugin loaded")))
      << state.toStdString();
  EXPECT_TRUE(state.contains(QStringLiteral("forwarding SMS"))) << state.toStdString();
  // Messages are asked for at start: otherwise the phone pushes nothing.
  EXPECT_TRUE(QTest::qWaitFor([] { return rig_->phone().messagesRequested(); }, kWaitMs));
}

TEST_F(KdeConnectBackendTest, SendsWithSendSmsAndReportsWhatThePhoneReportsBack) {
  ASSERT_TRUE(startBackend());
  struct Case {
    const char* what;
    QString text;
    SendOutcome outcome;
  };
  const Case cases[] = {
      {"ASCII, sent", QStringLiteral("Hello from the desktop"), SendOutcome::Sent},
      {"emoji, sent", QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80\xF0\x9F\x91\x8D"), SendOutcome::Sent},
      {"long, sent", QStringLiteral("0123456789").repeated(200), SendOutcome::Sent},
      {"failed", QStringLiteral("This one fails"), SendOutcome::Failed},
      {"outbox first", QStringLiteral("Queued on the phone"), SendOutcome::OutboxFirst},
  };
  std::int32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    rig_->phone().setSendOutcome(c.outcome);
    const std::size_t requests = rig_->phone().sendRequests().size();
    backend_->send(id, u"+15550100301", c.text.toStdU16String());
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig_->phone().sendRequests().size() > requests; }, kWaitMs));
    const QJsonObject request = rig_->phone().sendRequests().back();
    EXPECT_EQ(request.value(QStringLiteral("messageBody")).toString(), c.text);
    EXPECT_EQ(request.value(QStringLiteral("addresses")).toArray().first().toObject().value(QStringLiteral("address")).toString(),
              QStringLiteral("+15550100301"));
    if (c.outcome == SendOutcome::Failed) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.failed.empty() && listener_.failed.back().first == id; }, kWaitMs));
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.sent.empty() && listener_.sent.back() == id; }, kWaitMs));
    }
  }
  settle();
  // Each once, and nothing for the outbox message's later change to sent.
  EXPECT_EQ(listener_.sent, (std::vector<std::int32_t>{11, 12, 13, 15}));
  ASSERT_EQ(listener_.failed.size(), 1u);
  EXPECT_EQ(listener_.failed[0].first, 14);
  EXPECT_TRUE(listener_.uncertain.empty());
}

TEST_F(KdeConnectBackendTest, ReportsIncomingMessagesOnceAndNeverTheHistory) {
  rig_->phone().receive(QStringLiteral("+15550100401"), QStringLiteral("old news"));
  ASSERT_TRUE(startBackend());
  ASSERT_TRUE(QTest::qWaitFor([] { return rig_->phone().messagesRequested(); }, kWaitMs));
  settle();
  rig_->phone().receive(QStringLiteral("+15550100402"), QString::fromUtf8("new \xF0\x9F\x93\xA8"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.received.empty(); }, kWaitMs));
  settle();
  ASSERT_EQ(listener_.received.size(), 1u);
  EXPECT_EQ(q(listener_.received[0].sender), QStringLiteral("+15550100402"));
  EXPECT_EQ(q(listener_.received[0].text), QString::fromUtf8("new \xF0\x9F\x93\xA8"));
  EXPECT_EQ(listener_.receivedWithText(u"old news"), 0u);
}

}  // namespace

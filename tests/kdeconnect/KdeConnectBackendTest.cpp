// SPDX-License-Identifier: MIT
// The KDE Connect backend against the real kdeconnectd (private bus, own network namespace) with
// the simulated phone at the edge: choosing the phone, sending and the phone's reports, the
// phone away and back, and incoming messages told from history across reconnections and
// restarts.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTest>

#include <QDateTime>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include <QDBusArgument>
#include <QDBusVariant>

#include "KdeConnectBackend.h"
#include "KdeConnectRig.h"
#include "PhoneMessage.h"
#include "RecordingListener.h"

namespace {

using kdeconnectsim::KdeConnectRig;
using kdeconnectsim::SendOutcome;
using testing_support::RecordingListener;

constexpr int kWaitMs = 20000;
// Long enough for a fetch to end its last page (and report anything extra it would).
constexpr int kFetchSettleMs = 2 * pelnax::kFetchQuietMs + 500;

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
  // No thread of kdeconnectd's is left waiting for the phone: one still waiting when the phone
  // connects again takes kdeconnectd down.
  void TearDown() override {
    if (!rig_ || idleThreads_ < 0) return;
    EXPECT_TRUE(QTest::qWaitFor([&] { return rig_->daemonThreads() <= idleThreads_; }, kWaitMs))
        << rig_->daemonThreads() << " threads in kdeconnectd, " << idleThreads_ << " when idle";
  }

  void SetUp() override {
    if (const QString why = KdeConnectRig::unavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(rig_->failure().isEmpty()) << rig_->failure().toStdString();
    // Each test starts with the first phone connected and the others away.
    for (int i = 1; i < rig_->phoneCount(); ++i) {
      if (rig_->phone(i).isConnected()) {
        ASSERT_TRUE(rig_->disconnectPhone(i));
      }
    }
    if (!rig_->phone(0).isConnected()) {
      ASSERT_TRUE(rig_->connectPhone(0)) << rig_->failure().toStdString();
    }
    if (idleThreads_ < 0) idleThreads_ = rig_->daemonThreads();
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

  // Starts `backend_`; true when it became ready and asked the phone for its messages.
  bool startBackend() {
    const int before = listener_.ready;
    const int asked = rig_->phone().threadRequests();
    const std::size_t failures = listener_.startFailures.size();
    backend_->start();
    return QTest::qWaitFor([&] { return listener_.ready > before || listener_.startFailures.size() > failures; },
                           kWaitMs) &&
           listener_.ready > before && QTest::qWaitFor([&] { return rig_->phone().threadRequests() > asked; }, kWaitMs);
  }

  std::string lastFailure() const {
    return (listener_.startFailures.empty() ? QStringLiteral("no start failure") : q(listener_.startFailures.back()))
               .toStdString() +
           "\n" + rig_->log().toStdString();
  }

  // The start's failure reason (empty when it became ready or did not answer).
  QString startFailure() {
    const std::size_t failures = listener_.startFailures.size();
    backend_->start();
    const bool answered =
        QTest::qWaitFor([&] { return listener_.ready > 0 || listener_.startFailures.size() > failures; }, kWaitMs);
    return answered && listener_.startFailures.size() > failures ? q(listener_.startFailures.back()) : QString();
  }

  // Lets the event loop run (for reports that must not come).
  static void settle(int ms = 500) { QTest::qWait(ms); }

  // A new backend (the listener emptied) starts and takes a message from `sender` that marks its
  // conversation.
  void startWithAMarkFrom(const QString& sender) {
    listener_ = RecordingListener{};
    backend_ = makeBackend();
    ASSERT_TRUE(startBackend()) << lastFailure();
    rig_->phone().receive(sender, QStringLiteral("mark"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.received.size() == 1; }, kWaitMs));
  }

  // Whether the backend is fetching what came meanwhile.
  bool fetching() const { return q(backend_->describeState()).contains(QStringLiteral("fetching")); }
  // The threads kdeconnectd asked the phone about one by one since packet `from`.
  std::set<std::int64_t> threadsAskedFor(std::size_t from) const {
    std::set<std::int64_t> threads;
    const auto& phone = rig_->phone();
    for (std::size_t i = from; i < phone.packetTypes().size(); ++i)
      if (phone.packetTypes()[i] == QLatin1String("kdeconnect.sms.request_conversation"))
        threads.insert(phone.packetBodies()[i].value(QStringLiteral("threadID")).toInteger());
    return threads;
  }

  static inline std::unique_ptr<KdeConnectRig> rig_;
  static inline int idleThreads_ = -1;
  RecordingListener listener_;
  MemoryState state_;
  std::unique_ptr<pelnax::KdeConnectBackend> backend_;
};

TEST_F(KdeConnectBackendTest, StartsWithTheOnePhoneAndDescribesIt) {
  ASSERT_TRUE(startBackend()) << (listener_.startFailures.empty() ? ""
                                                                  : q(listener_.startFailures.back()).toStdString());
  const QString state = q(backend_->describeState());
  EXPECT_TRUE(state.contains(QStringLiteral("running"))) << state.toStdString();
  EXPECT_TRUE(
      state.contains(QStringLiteral("\"Test Phone\" (telvra_test_phone_0): paired, reachable, SMS plugin loaded")))
      << state.toStdString();
  EXPECT_TRUE(state.contains(QStringLiteral("forwarding SMS"))) << state.toStdString();
  // startBackend() saw messages asked for at start: otherwise the phone pushes nothing.
}

TEST_F(KdeConnectBackendTest, SendsWithSendSmsAndReportsWhatThePhoneReportsBack) {
  ASSERT_TRUE(startBackend()) << lastFailure();
  struct Case {
    const char* what;
    QString text;
    SendOutcome outcome;
  };
  const Case cases[] = {
      {"ASCII, sent", QStringLiteral("Hello from the desktop"), SendOutcome::Sent},
      {"emoji, sent",
       QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                         "e \xF0\x9F\x98\x80\xF0\x9F\x91\x8D"),
       SendOutcome::Sent},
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
    EXPECT_EQ(request.value(QStringLiteral("addresses"))
                  .toArray()
                  .first()
                  .toObject()
                  .value(QStringLiteral("address"))
                  .toString(),
              QStringLiteral("+15550100301"));
    if (c.outcome == SendOutcome::Failed) {
      ASSERT_TRUE(
          QTest::qWaitFor([&] { return !listener_.failed.empty() && listener_.failed.back().first == id; }, kWaitMs));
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
  ASSERT_TRUE(startBackend()) << lastFailure();
  settle();
  rig_->phone().receive(QStringLiteral("+15550100402"), QString::fromUtf8("new \xF0\x9F\x93\xA8"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.received.empty(); }, kWaitMs));
  settle();
  ASSERT_EQ(listener_.received.size(), 1u);
  EXPECT_EQ(q(listener_.received[0].sender), QStringLiteral("+15550100402"));
  EXPECT_EQ(q(listener_.received[0].text), QString::fromUtf8("new \xF0\x9F\x93\xA8"));
  EXPECT_EQ(listener_.receivedWithText(u"old news"), 0u);
}

TEST_F(KdeConnectBackendTest, AStartThatCannotUseAPhoneSaysWhatToDo) {
  const int unpaired = rig_->addUntrustedPhone();
  struct Case {
    const char* what;
    QString device;           // [kdeconnect] device
    std::vector<int> phones;  // connected beside the first
    QString reason;           // in the start's failure; empty: ready
  };
  const Case cases[] = {
      {"by id", QStringLiteral("telvra_test_phone_0"), {}, {}},
      {"by name", QStringLiteral("Test Phone"), {}, {}},
      {"unknown",
       QStringLiteral("Nokia 3310"),
       {},
       QStringLiteral("KDE Connect knows no device \"Nokia 3310\" ([kdeconnect] device)")},
      {"paired, away",
       QStringLiteral("telvra_test_phone_1"),
       {},
       QStringLiteral("is paired but not reachable: open KDE Connect on the phone")},
      {"not paired",
       QStringLiteral("Unpaired Phone"),
       {unpaired},
       QStringLiteral("is not paired with this computer: pair it")},
      {"several", {}, {1}, QStringLiteral("Several phones are paired, reachable and offer SMS")},
      {"several, one chosen", QStringLiteral("telvra_test_phone_1"), {1}, {}},
      {"one paired beside an unpaired", {}, {unpaired}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 1; i < rig_->phoneCount(); ++i) {
      const bool wanted = std::find(c.phones.begin(), c.phones.end(), i) != c.phones.end();
      if (wanted && !rig_->phone(i).isConnected()) {
        ASSERT_TRUE(rig_->connectPhone(i)) << rig_->failure().toStdString();
      }
      if (!wanted && rig_->phone(i).isConnected()) {
        ASSERT_TRUE(rig_->disconnectPhone(i));
      }
    }
    backend_ = makeBackend(c.device);
    listener_ = RecordingListener{};
    listener_.backend = backend_.get();
    const QString failure = startFailure();
    if (c.reason.isEmpty()) {
      EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
      EXPECT_EQ(listener_.ready, 1);
    } else {
      EXPECT_TRUE(failure.contains(c.reason)) << failure.toStdString();
      EXPECT_TRUE(q(backend_->describeState()).contains(c.reason)) << q(backend_->describeState()).toStdString();
    }
  }
}

TEST_F(KdeConnectBackendTest, WithoutKdeConnectTheStartSaysToInstallAndStartIt) {
  testing_support::PrivateBus empty;
  ASSERT_FALSE(empty.address().isEmpty());
  pelnax::KdeConnectBackend backend(pelnax::KdeConnectSettings{{}, empty.address()});
  backend.setListener(&listener_);
  backend.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.startFailures.empty(); }, kWaitMs));
  EXPECT_TRUE(
      q(listener_.startFailures[0]).startsWith(QStringLiteral("KDE Connect is not running: install KDE Connect")))
      << q(listener_.startFailures[0]).toStdString();
  EXPECT_TRUE(q(backend.describeState()).contains(QStringLiteral("not running")));
}

TEST_F(KdeConnectBackendTest, TwoAlikeSendsAreToldApartByTheOrderThePhoneTookThem) {
  ASSERT_TRUE(startBackend()) << lastFailure();
  // The phone sends the first and fails the second: the first copy is the first send's.
  rig_->phone().setSendOutcome(SendOutcome::Sent);
  backend_->send(21, u"+15550100301", u"Same words");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.sent.empty(); }, kWaitMs));
  rig_->phone().setSendOutcome(SendOutcome::Failed);
  backend_->send(22, u"+15550100301", u"Same words");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.failed.empty(); }, kWaitMs));
  // Both in flight before either report.
  rig_->phone().setSendOutcome(SendOutcome::Sent);
  rig_->phone().setSendDelayMs(300);
  backend_->send(23, u"+15550100301", u"Same words");
  backend_->send(24, u"+15550100301", u"Same words");
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.sent.size() >= 3; }, kWaitMs));
  settle(1000);
  rig_->phone().setSendDelayMs(20);
  EXPECT_EQ(listener_.sent, (std::vector<std::int32_t>{21, 23, 24}));
  ASSERT_EQ(listener_.failed.size(), 1u);
  EXPECT_EQ(listener_.failed[0].first, 22);
}

TEST_F(KdeConnectBackendTest, AnOldMessageAlikeIsNoReportAndASilentPhoneGivesNone) {
  // The phone's user sent the same words to the same number before.
  rig_->phone().storeSent(QStringLiteral("+15550100305"), QStringLiteral("See you"),
                          QDateTime::currentMSecsSinceEpoch() - 24 * 3600 * 1000);
  ASSERT_TRUE(startBackend()) << lastFailure();
  rig_->phone().setSendOutcome(SendOutcome::Silent);
  backend_->send(31, u"+15550100305", u"See you");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return !rig_->phone().sendRequests().empty() &&
               rig_->phone().sendRequests().back().value(QStringLiteral("messageBody")) == QStringLiteral("See you");
      },
      kWaitMs));
  settle(1000);
  // No report: the service's deadline makes it uncertain.
  EXPECT_TRUE(listener_.sent.empty());
  EXPECT_TRUE(listener_.failed.empty());
  EXPECT_TRUE(
      q(backend_->describeState()).contains(QStringLiteral("1 sent message(s) waiting for the phone's report")));
}

TEST_F(KdeConnectBackendTest, WhileThePhoneIsAwaySendsWaitAndWhatCameMeanwhileIsReportedWhenItIsBack) {
  ASSERT_TRUE(startBackend()) << lastFailure();
  rig_->phone().receive(QStringLiteral("+15550100501"), QStringLiteral("before"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.receivedWithText(u"before") == 1; }, kWaitMs));

  ASSERT_TRUE(rig_->disconnectPhone());
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return q(backend_->describeState()).contains(QStringLiteral("not reachable")); }, kWaitMs));
  backend_->send(41, u"+15550100301", u"while away");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.deferred.empty(); }, kWaitMs));
  EXPECT_EQ(listener_.deferred[0].first, 41);
  EXPECT_TRUE(q(listener_.deferred[0].second).contains(QStringLiteral("not reachable")))
      << q(listener_.deferred[0].second).toStdString();
  EXPECT_TRUE(listener_.lost.empty());
  // One arrives in a known thread and one in a new one while the phone is away.
  rig_->phone().receive(QStringLiteral("+15550100501"), QStringLiteral("away 2"));
  rig_->phone().receive(QStringLiteral("+15550100502"), QStringLiteral("away 3"));

  ASSERT_TRUE(rig_->connectPhone()) << rig_->failure().toStdString();
  for (const char16_t* text : {u"away 2", u"away 3"}) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.receivedWithText(text) == 1; }, kWaitMs))
        << q(text).toStdString();
  }
  // The service hands the message over again: now it goes.
  backend_->send(41, u"+15550100301", u"while away");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.sent.empty(); }, kWaitMs));
  EXPECT_EQ(listener_.sent, std::vector<std::int32_t>{41});
  rig_->phone().receive(QStringLiteral("+15550100502"), QStringLiteral("after"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.receivedWithText(u"after") == 1; }, kWaitMs));
  settle();
  // Nothing twice, although kdeconnectd brought every thread's newest message again.
  EXPECT_EQ(listener_.received.size(), 4u);
}

TEST_F(KdeConnectBackendTest, AfterARestartNothingTakenIsRepeatedAndNothingMissed) {
  ASSERT_TRUE(startBackend()) << lastFailure();
  rig_->phone().receive(QStringLiteral("+15550100601"), QStringLiteral("taken"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.receivedWithText(u"taken") == 1; }, kWaitMs));
  // The daemon stops; the phone gets more meanwhile (kdeconnectd keeps them: it signals them
  // no more), in the known thread and a new one.
  backend_.reset();
  rig_->phone().receive(QStringLiteral("+15550100601"), QStringLiteral("meanwhile 2"));
  rig_->phone().receive(QStringLiteral("+15550100602"), QStringLiteral("meanwhile 3"));
  settle();
  backend_ = makeBackend();
  ASSERT_TRUE(startBackend()) << lastFailure();
  for (const char16_t* text : {u"meanwhile 2", u"meanwhile 3"}) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.receivedWithText(text) == 1; }, kWaitMs))
        << q(text).toStdString();
  }
  settle();
  EXPECT_EQ(listener_.receivedWithText(u"taken"), 1u);
  EXPECT_EQ(listener_.received.size(), 3u);
  // And a third start, with the phone reconnecting in between: nothing again.
  backend_ = makeBackend();
  ASSERT_TRUE(rig_->disconnectPhone());
  ASSERT_TRUE(rig_->connectPhone()) << rig_->failure().toStdString();
  ASSERT_TRUE(startBackend()) << lastFailure();
  settle();
  EXPECT_EQ(listener_.received.size(), 3u);
}

// The texts received from `sender`, in the order they were reported.
std::vector<QString> textsFrom(const RecordingListener& listener, const QString& sender) {
  std::vector<QString> texts;
  for (const auto& sms : listener.received)
    if (q(sms.sender) == sender) texts.push_back(q(sms.text));
  return texts;
}

std::vector<QString> numbered(const QString& prefix, int from, int to) {
  std::vector<QString> texts;
  for (int i = from; i <= to; ++i) texts.push_back(prefix + QString::number(i));
  return texts;
}

// Several messages in one thread and in another while nobody listened: each reported once,
// oldest first, and nothing from before the thread's newest taken, whichever way the backend
// or the phone was away.
TEST_F(KdeConnectBackendTest, WhatCameMeanwhileIsFetchedAndReportedOnceOldestFirst) {
  enum class Away { BackendStopped, BackendStoppedPhoneReconnected, PhoneAway };
  struct Case {
    const char* what;
    Away away;
    QString a, b;  // the two threads' senders, new for each case
  };
  const Case cases[] = {
      {"the backend stopped, the phone stayed", Away::BackendStopped, QStringLiteral("+15550110001"),
       QStringLiteral("+15550110002")},
      {"the backend stopped, the phone reconnected meanwhile", Away::BackendStoppedPhoneReconnected,
       QStringLiteral("+15550110011"), QStringLiteral("+15550110012")},
      {"the phone away while the backend runs", Away::PhoneAway, QStringLiteral("+15550110021"),
       QStringLiteral("+15550110022")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    listener_ = RecordingListener{};
    backend_ = makeBackend();
    // History in thread A from before the first start: never reported.
    const std::int64_t longAgo = QDateTime::currentMSecsSinceEpoch() - 3600 * 1000;
    for (int i = 1; i <= 3; ++i) rig_->phone().receive(c.a, QStringLiteral("history %1").arg(i), longAgo + i);
    ASSERT_TRUE(startBackend()) << lastFailure();
    rig_->phone().receive(c.a, QStringLiteral("A mark"));
    rig_->phone().receive(c.b, QStringLiteral("B mark"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.received.size() == 2; }, kWaitMs));

    if (c.away == Away::PhoneAway) {
      ASSERT_TRUE(rig_->disconnectPhone());
    } else {
      backend_.reset();
      if (c.away == Away::BackendStoppedPhoneReconnected) {
        ASSERT_TRUE(rig_->disconnectPhone());
      }
    }
    settle(100);
    rig_->phone().receiveInterleaved(c.a, c.b);
    settle(100);
    if (c.away != Away::BackendStopped) {
      ASSERT_TRUE(rig_->connectPhone()) << rig_->failure().toStdString();
    }
    if (c.away != Away::PhoneAway) {
      backend_ = makeBackend();
      ASSERT_TRUE(startBackend()) << lastFailure();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.received.size() >= 7; }, kWaitMs))
        << listener_.received.size() << " received";
    settle(kFetchSettleMs);
    EXPECT_EQ(textsFrom(listener_, c.a), (std::vector<QString>{QStringLiteral("A mark"), QStringLiteral("A1"),
                                                               QStringLiteral("A2"), QStringLiteral("A3")}));
    EXPECT_EQ(textsFrom(listener_, c.b),
              (std::vector<QString>{QStringLiteral("B mark"), QStringLiteral("B1"), QStringLiteral("B2")}));
    EXPECT_EQ(listener_.received.size(), 7u);
  }
}

// More messages since the mark than one page: fetched page by page, all of them, oldest
// first; beyond the cap the newest are reported and the older ones left.
TEST_F(KdeConnectBackendTest, AFetchGoesPageByPageUpToItsCap) {
  struct Case {
    const char* what;
    QString sender;
    int meanwhile;
    int reportedFrom;  // the first of those reported
  };
  const Case cases[] = {
      {"three pages", QStringLiteral("+15550120001"), 3 * pelnax::kFetchPage - 5, 1},
      {"beyond the cap", QStringLiteral("+15550120002"), pelnax::kMostFetched + 30, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(startWithAMarkFrom(c.sender));
    ASSERT_TRUE(rig_->disconnectPhone());
    const std::int64_t t = QDateTime::currentMSecsSinceEpoch();
    for (int i = 1; i <= c.meanwhile; ++i) rig_->phone().receive(c.sender, QStringLiteral("m%1").arg(i), t + i);
    ASSERT_TRUE(rig_->connectPhone()) << rig_->failure().toStdString();
    const std::size_t expected = static_cast<std::size_t>(c.meanwhile - c.reportedFrom + 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.received.size() >= expected; }, kWaitMs))
        << listener_.received.size() << " received";
    settle(kFetchSettleMs);
    std::vector<QString> wanted{QStringLiteral("mark")};
    for (const QString& text : numbered(QStringLiteral("m"), c.reportedFrom, c.meanwhile)) wanted.push_back(text);
    EXPECT_EQ(textsFrom(listener_, c.sender), wanted);
  }
}

// kdeconnectd keeps one message per thread and date: two of the very same date while the
// backend listens are both reported; fetched later, one of them may be all there is to fetch.
// Neither way is one reported twice.
TEST_F(KdeConnectBackendTest, MessagesOfTheSameDateAreNeverReportedTwice) {
  struct Case {
    const char* what;
    bool fetched;
    QString sender;
    std::size_t atLeast;  // reported beside the mark
  };
  const Case cases[] = {
      {"as they arrive", false, QStringLiteral("+15550150001"), 2},
      {"fetched", true, QStringLiteral("+15550150002"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(startWithAMarkFrom(c.sender));
    if (c.fetched) {
      ASSERT_TRUE(rig_->disconnectPhone());
    }
    const std::int64_t t = QDateTime::currentMSecsSinceEpoch() + 1;
    rig_->phone().receive(c.sender, QStringLiteral("same 1"), t);
    rig_->phone().receive(c.sender, QStringLiteral("same 2"), t);
    if (c.fetched) {
      ASSERT_TRUE(rig_->connectPhone()) << rig_->failure().toStdString();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.received.size() >= 1 + c.atLeast; }, kWaitMs))
        << listener_.received.size() << " received";
    settle(kFetchSettleMs);
    const std::vector<QString> texts = textsFrom(listener_, c.sender);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), QStringLiteral("mark"));
    for (const char16_t* text : {u"mark", u"same 1", u"same 2"}) EXPECT_LE(listener_.receivedWithText(text), 1u);
    EXPECT_EQ(texts.size(), listener_.received.size());
    EXPECT_LE(texts.size(), 3u);
  }
}

// The phone reconnecting again and again with messages in between: every time they are
// fetched, and kdeconnectd keeps answering (asking it for a thread's messages from a start
// past its copy made it fail).
TEST_F(KdeConnectBackendTest, RepeatedFetchesLeaveKdeConnectAnswering) {
  const QString sender = QStringLiteral("+15550130001");
  ASSERT_NO_FATAL_FAILURE(startWithAMarkFrom(sender));
  std::vector<QString> wanted{QStringLiteral("mark")};
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(rig_->disconnectPhone());
    const std::int64_t t = QDateTime::currentMSecsSinceEpoch();
    for (int i = 1; i <= 3; ++i) {
      const QString text = QStringLiteral("round %1 message %2").arg(round).arg(i);
      rig_->phone().receive(sender, text, t + i);
      wanted.push_back(text);
    }
    const std::size_t packets = rig_->phone().packetTypes().size();
    ASSERT_TRUE(rig_->connectPhone()) << rig_->failure().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.received.size() == wanted.size(); }, kWaitMs))
        << listener_.received.size() << " received\n"
        << rig_->log().toStdString();
    ASSERT_TRUE(rig_->reachable()) << "kdeconnectd does not answer\n" << rig_->log().toStdString();
    // They came from the phone on this connection: kdeconnectd asked it for the thread.
    EXPECT_EQ(threadsAskedFor(packets).count(rig_->phone().messages().back().threadId), 1u);
  }
  settle(kFetchSettleMs);
  EXPECT_EQ(textsFrom(listener_, sender), wanted);
}

// A conversation whose newest messages are sends (ours, reported back; or typed on the phone)
// is fetched at most once: what was looked at is kept, across reconnections and restarts, so
// kdeconnectd is not asked again (each ask runs a thread of its that waits for the phone).
TEST_F(KdeConnectBackendTest, AConversationOfSendsOnlyIsNotFetchedAgain) {
  ASSERT_TRUE(startBackend()) << lastFailure();
  const QString ours = QStringLiteral("+15550160001");
  const QString typed = QStringLiteral("+15550160002");
  backend_->send(1, ours.toStdU16String(), u"from the desktop");
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.sent.size() == 1; }, kWaitMs));
  rig_->phone().storeSent(typed, QStringLiteral("typed on the phone"), QDateTime::currentMSecsSinceEpoch());
  std::int64_t typedThread = 0, oursThread = 0;
  for (const auto& m : rig_->phone().messages()) {
    if (m.address == typed) typedThread = m.threadId;
    if (m.address == ours) oursThread = m.threadId;
  }

  struct Round {
    const char* what;
    bool restart;        // a new backend; otherwise the phone reconnects
    bool typedAskedFor;  // the phone's own send is new to the backend only the first time
  };
  const Round rounds[] = {
      {"reconnection", false, true},
      {"second reconnection", false, false},
      {"restart", true, false},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    const std::size_t from = rig_->phone().packetTypes().size();
    if (r.restart) {
      backend_ = makeBackend();
      ASSERT_TRUE(startBackend()) << lastFailure();
    } else {
      ASSERT_TRUE(rig_->disconnectPhone());
      ASSERT_TRUE(rig_->connectPhone()) << rig_->failure().toStdString();
    }
    settle(kFetchSettleMs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fetching(); }, kWaitMs));
    const std::set<std::int64_t> asked = threadsAskedFor(from);
    EXPECT_EQ(asked.count(typedThread), r.typedAskedFor ? 1u : 0u);
    EXPECT_EQ(asked.count(oursThread), 0u);
  }
  EXPECT_TRUE(listener_.received.empty());
}

// kdeconnectd crashing (killed here) at each step of a fetch: the backend says KDE Connect has
// stopped, and once it runs again a new start reports what came meanwhile, each message once
// and in order, whatever the killed run had reported already.
TEST_F(KdeConnectBackendTest, KdeConnectKilledAtAnyStepOfAFetchLosesAndRepeatsNothing) {
  int round = 0;
  for (const kdeconnectsim::FetchStep& step : kdeconnectsim::fetchSteps()) {
    SCOPED_TRACE(step.what);
    const QString sender = QStringLiteral("+1555017%1").arg(++round, 4, 10, QLatin1Char('0'));
    ASSERT_NO_FATAL_FAILURE(startWithAMarkFrom(sender));
    ASSERT_TRUE(rig_->disconnectPhone());
    const std::int64_t t = QDateTime::currentMSecsSinceEpoch();
    for (int i = 1; i <= 3; ++i) rig_->phone().receive(sender, QStringLiteral("m%1").arg(i), t + i);

    int seen = 0;
    bool killed = false;
    const auto hook = QObject::connect(&rig_->phone(), &kdeconnectsim::SimulatedPhone::packetReceived,
                                       [&](const QString& type, const QJsonObject&) {
                                         if (killed || type != step.packet || ++seen < step.nth) return;
                                         killed = true;
                                         rig_->crashDaemon();
                                       });
    rig_->phone().connectTo(KdeConnectRig::kPort);
    ASSERT_TRUE(QTest::qWaitFor([&] { return killed; }, kWaitMs)) << "the step never came";
    QObject::disconnect(hook);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.lost.empty(); }, kWaitMs));
    EXPECT_TRUE(q(listener_.lost[0]).contains(QStringLiteral("KDE Connect (kdeconnectd) has stopped")));

    rig_->phone().disconnect();
    ASSERT_TRUE(rig_->killDaemon());
    ASSERT_TRUE(rig_->startDaemon()) << rig_->failure().toStdString();
    ASSERT_TRUE(rig_->connectPhone()) << rig_->failure().toStdString();
    backend_ = makeBackend();
    ASSERT_TRUE(startBackend()) << lastFailure();
    ASSERT_TRUE(QTest::qWaitFor([&] { return textsFrom(listener_, sender).size() >= 4; }, kWaitMs))
        << textsFrom(listener_, sender).size() << " received";
    settle(kFetchSettleMs);
    EXPECT_EQ(textsFrom(listener_, sender), (std::vector<QString>{QStringLiteral("mark"), QStringLiteral("m1"),
                                                                  QStringLiteral("m2"), QStringLiteral("m3")}));
  }
}

TEST_F(KdeConnectBackendTest, AReleasedMessageIsOfferedAgainAndKeptUntilTaken) {
  ASSERT_TRUE(startBackend()) << lastFailure();
  listener_.onIncoming = RecordingListener::Incoming::Release;
  rig_->phone().receive(QStringLiteral("+15550100701"), QStringLiteral("nobody listens"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.received.size() == 1; }, kWaitMs));
  EXPECT_TRUE(q(backend_->describeState()).contains(QStringLiteral("1 received message(s) waiting for a subscriber")));
  // Not taken: a restart offers it again.
  EXPECT_TRUE(state_.values.count("kdeconnect/telvra_test_phone_0/thread/" +
                                  std::to_string(rig_->phone().messages().back().threadId)) == 0);
  listener_.onIncoming = RecordingListener::Incoming::Acknowledge;
  backend_->offerPending();
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.received.size() == 2; }, kWaitMs));
  EXPECT_EQ(listener_.received[0].token, listener_.received[1].token);
  EXPECT_FALSE(q(backend_->describeState()).contains(QStringLiteral("waiting for a subscriber")));
}

TEST_F(KdeConnectBackendTest, KdeConnectStoppingLosesTheBackend) {
  ASSERT_TRUE(startBackend()) << lastFailure();
  rig_->phone().disconnect();
  ASSERT_TRUE(rig_->stopDaemon());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.lost.empty(); }, kWaitMs));
  EXPECT_TRUE(q(listener_.lost[0]).contains(QStringLiteral("KDE Connect (kdeconnectd) has stopped")))
      << q(listener_.lost[0]).toStdString();
  backend_->send(51, u"+15550100301", u"too late");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.failed.empty(); }, kWaitMs));
  ASSERT_TRUE(rig_->startDaemon()) << rig_->failure().toStdString();
}

}  // namespace

namespace {

// Anything in a conversation signal but the message struct is refused, never read as one.
TEST(PhoneMessage, OnlyTheMessageStructIsReadFromASignal) {
  using pelnax::kdeconnect::phoneMessageFrom;
  QDBusArgument wrong;
  wrong.beginStructure();
  wrong << QStringLiteral("not a message") << 7;
  wrong.endStructure();
  const QVariant cases[] = {QVariant(), QVariant(42), QVariant::fromValue(QDBusVariant(QStringLiteral("text"))),
                            QVariant::fromValue(QDBusVariant(QVariant::fromValue(wrong)))};
  for (const QVariant& c : cases) EXPECT_FALSE(phoneMessageFrom(c).has_value()) << c.typeName();
}

TEST(PhoneMessage, NumbersAreComparedWithoutTheirSpacingAndBrackets) {
  using pelnax::kdeconnect::plainNumber;
  const std::pair<const char*, const char*> cases[] = {
      {"+1 (555) 010-0301", "+15550100301"}, {"+15550100301", "+15550100301"}, {"030.1234 56", "030123456"}, {"", ""}};
  for (const auto& [given, plain] : cases)
    EXPECT_EQ(plainNumber(QString::fromLatin1(given)), QString::fromLatin1(plain));
}

}  // namespace

// SPDX-License-Identifier: MIT
// pelnaxd with its KDE Connect backend, end to end: a window's gateway client on the private
// session bus that the real kdeconnectd serves on too, the real daemon started with
// --backend kdeconnect, and the simulated phone at the edge.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>

#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "KdeConnectRig.h"
#include "automation/Apartment.h"

using automation::OleVariant;
using kdeconnectsim::KdeConnectRig;
using kdeconnectsim::SendOutcome;
using testing_support::EventRecorder;
using testing_support::PrivateBus;
using testing_support::waitUntil;

// Fixture for tests that drive the whole chain: a window's client, pelnaxd, the real kdeconnectd
// and a simulated phone. One rig, and so one kdeconnectd and one phone, serves the whole suite,
// while TearDown() kills pelnaxd after each test. A test calls startService() first, then acts as
// the window through send() or as the phone through rig_, and waits for text lines in recorder_,
// which stands for the window. Because the phone outlives a test, its request list keeps growing,
// so tests compare counts or look at the last entry. Replacing recorder_ plays a window that
// closes and another that opens.
class KdeConnectDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves rig_ null where KDE Connect cannot run; SetUp() makes the same check and skips before
    // it touches the rig.
    if (!KdeConnectRig::unavailable().isEmpty()) return;
    rig_ = std::make_unique<KdeConnectRig>();
  }
  // Ends the rig with the suite; otherwise its destructor, which makes D-Bus calls, would run
  // among the static destructors after main().
  static void TearDownTestSuite() { rig_.reset(); }

  void SetUp() override {
    if (const QString why = KdeConnectRig::unavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(rig_->failure().isEmpty()) << rig_->failure().toStdString();
    // The phone is still away if an earlier test ended between disconnectPhone() and
    // connectPhone().
    if (!rig_->phone().isConnected()) {
      ASSERT_TRUE(rig_->connectPhone()) << rig_->failure().toStdString();
    }
    // Measured once, with the phone connected and before this fixture has started any pelnaxd, so
    // it counts kdeconnectd at rest. If kdeconnectd is not running, daemonThreads() gives -1 and
    // the next test measures again.
    if (idleThreads_ < 0) idleThreads_ = rig_->daemonThreads();
    // The outcome stays with the shared phone, so one test's Failed or Silent would carry over
    // into the next.
    rig_->phone().setSendOutcome(SendOutcome::Sent);
    gateway_ = std::make_unique<remote::GatewayOverSessionBus>(rig_->busAddress(), remote::BusOptions{});
    recorder_ = std::make_unique<EventRecorder>();
  }

  void TearDown() override {
    // Released in the reverse of the order in which SetUp() made them. This also runs after a
    // skipped SetUp(), hence the null check on rig_ below.
    recorder_.reset();
    gateway_.reset();
    if (!rig_) return;
    // bus().killDaemon() ends pelnaxd; the rig's own killDaemon() would end kdeconnectd. The
    // threads are counted only after this, when pelnaxd can no longer keep a request open.
    rig_->bus().killDaemon();
    // No thread of kdeconnectd's is left waiting for the phone (it would take kdeconnectd down
    // when the phone connects again).
    if (idleThreads_ > 0) {
      EXPECT_TRUE(waitUntil([&] { return rig_->daemonThreads() <= idleThreads_; }))
          << rig_->daemonThreads() << " threads in kdeconnectd, " << idleThreads_ << " when idle";
    }
  }

  // Starts pelnaxd with the kdeconnect backend and StartServer through the window's client,
  // then waits until it has fetched what came meanwhile.
  void startService() {
    // The short times keep the tests quick: a retry comes after a second, and a send without a
    // report is given up after three. A failed ASSERT leaves only this helper, not the test that
    // called it.
    ASSERT_NE(rig_->bus().startDaemon({QStringLiteral("--backend"), QStringLiteral("kdeconnect"),
                                       QStringLiteral("--first-retry"), QStringLiteral("1s"),
                                       QStringLiteral("--report-deadline"), QStringLiteral("3s")}),
              0)
        << "pelnaxd did not start with the kdeconnect backend";
    recorder_->client->StartServer();
    ASSERT_TRUE(waitUntil([&] { return hasLine("started"); })) << ::testing::PrintToString(recorder_->lines);
    // What came meanwhile is fetched first: a test that sends the phone away does it after that.
    ASSERT_TRUE(waitUntil([&] {
      // The exit status counts too: a status call that fails prints no "fetching" either and must
      // not pass for a finished fetch.
      const PrivateBus::Run status = rig_->bus().run(PrivateBus::daemonProgram(), {QStringLiteral("status")});
      return status.status == 0 && !status.out.contains(QStringLiteral("fetching"));
    })) << "pelnaxd goes on fetching";
  }

  // Gives back what SendSms returned. For an accepted message that is an int32 id, and the later
  // event lines end with it as "i" and the number; tests check int32If() for null before they use
  // it.
  OleVariant send(std::u16string to, std::u16string text) {
    OleVariant r(std::move(to)), t(std::move(text));
    return recorder_->client->SendSms(r, t);
  }

  // Matches the whole line, so "sent i1" is not found in "sent i12".
  bool hasLine(const std::string& line) const {
    return std::find(recorder_->lines.begin(), recorder_->lines.end(), line) != recorder_->lines.end();
  }
  std::size_t linesStarting(const std::string& prefix) const {
    return static_cast<std::size_t>(std::count_if(recorder_->lines.begin(), recorder_->lines.end(),
                                                  [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  static inline std::unique_ptr<KdeConnectRig> rig_;
  // -1 until SetUp() has measured it; TearDown() compares only when it is above zero.
  static inline int idleThreads_ = -1;
  // Declared before the gateway and the recorder, so it is constructed before them and destroyed
  // after them.
  automation::ApartmentScope apartment_;
  std::unique_ptr<remote::GatewayOverSessionBus> gateway_;
  std::unique_ptr<EventRecorder> recorder_;
};

// Follows one message each way. The texts hold characters of two, three and four UTF-8 bytes, and
// the emoji is a surrogate pair in the UTF-16 handed to SendSms, so a wrong conversion at any hop
// changes the text.
TEST_F(KdeConnectDaemonTest, SendGivesEvent8WhenThePhoneReportsItSentAndAnSmsGivesEvent3) {
  startService();
  const OleVariant id = send(u"+15550100301", u"über the phone 😀");
  ASSERT_TRUE(id.int32If() != nullptr);
  ASSERT_TRUE(waitUntil([&] { return hasLine("sent i" + std::to_string(*id.int32If())); }))
      << ::testing::PrintToString(recorder_->lines);
  // The literal is split after \xBC because a hex escape takes in every hex digit that follows:
  // "\xBCber" would read the b and e as part of the number. The "e" after \x9F below is split off
  // for the same reason.
  EXPECT_EQ(rig_->phone().sendRequests().back().value(QStringLiteral("messageBody")).toString(),
            QString::fromUtf8("\xC3\xBC"
                              "ber the phone \xF0\x9F\x98\x80"));
  rig_->phone().receive(QStringLiteral("+15550100402"), QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                                                          "e \xE2\x9C\x93"));
  ASSERT_TRUE(waitUntil([&] { return hasLine("received '+15550100402' 'Grüße ✓'"); }))
      << ::testing::PrintToString(recorder_->lines);

  QProcess status;
  status.setProcessEnvironment(rig_->bus().environment());
  status.start(PrivateBus::daemonProgram(), {QStringLiteral("status")});
  // False on a timeout, so the output and exit code are read only from a finished process.
  ASSERT_TRUE(status.waitForFinished(15000));
  const QString out = QString::fromUtf8(status.readAllStandardOutput());
  EXPECT_EQ(status.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(
      out.contains(QStringLiteral("phone \"Test Phone\" (telvra_test_phone_0): paired, reachable, SMS plugin loaded")))
      << out.toStdString();
}

// An error line reads: error i, a code, a quoted text, then i and the message id. The tests check
// the code at the start and the id at the end, and leave the text between them open.
TEST_F(KdeConnectDaemonTest, AFailedOrUnreportedSendGivesEvent4) {
  startService();
  rig_->phone().setSendOutcome(SendOutcome::Failed);
  const OleVariant failed = send(u"+15550100301", u"fails on the phone");
  ASSERT_TRUE(failed.int32If() != nullptr);
  // The closing quote and the space tie the suffix to the whole id: for id 7 it is "' i7", which a
  // line ending in "' i17" does not match.
  const std::string failedSuffix = "' i" + std::to_string(*failed.int32If());
  ASSERT_TRUE(waitUntil([&] {
    return std::any_of(recorder_->lines.begin(), recorder_->lines.end(),
                       [&](const std::string& l) { return l.starts_with("error i2 '") && l.ends_with(failedSuffix); });
  })) << ::testing::PrintToString(recorder_->lines);
  // No report by the deadline (3 s here): uncertain, never sent again.
  rig_->phone().setSendOutcome(SendOutcome::Silent);
  // Taken before the send, since the list still holds the requests of earlier sends.
  const std::size_t requests = rig_->phone().sendRequests().size();
  const OleVariant silent = send(u"+15550100301", u"no word from the phone");
  ASSERT_TRUE(silent.int32If() != nullptr);
  const std::string silentSuffix = "' i" + std::to_string(*silent.int32If());
  ASSERT_TRUE(waitUntil(
      [&] {
        return std::any_of(recorder_->lines.begin(), recorder_->lines.end(), [&](const std::string& l) {
          return l.starts_with("error i6 '") && l.ends_with(silentSuffix);
        });
      },
      std::chrono::milliseconds(20000)))
      << ::testing::PrintToString(recorder_->lines);
  // One more request than before: the phone was asked once, and the missing report led to no
  // second try.
  EXPECT_EQ(rig_->phone().sendRequests().size(), requests + 1);
}

// The send is accepted with an id at once although the phone is away. Error i5 tells the window
// about the delay, and the same id later gets its "sent" line.
TEST_F(KdeConnectDaemonTest, ASendWhileThePhoneIsAwayWaitsAndGoesWhenItIsBack) {
  startService();
  ASSERT_TRUE(rig_->disconnectPhone());
  // Counted once the phone is gone, so the check at the end covers the tries made while it was
  // away as well as the one that succeeds.
  const std::size_t requests = rig_->phone().sendRequests().size();
  const OleVariant id = send(u"+15550100301", u"waits for the phone");
  ASSERT_TRUE(id.int32If() != nullptr);
  const std::string suffix = "' i" + std::to_string(*id.int32If());
  ASSERT_TRUE(waitUntil([&] {
    return std::any_of(recorder_->lines.begin(), recorder_->lines.end(),
                       [&](const std::string& l) { return l.starts_with("error i5 '") && l.ends_with(suffix); });
  })) << ::testing::PrintToString(recorder_->lines);
  // With --first-retry at 1s, the 2.5 seconds leave room for a retry, which would add a second i5
  // line if each failure were told.
  QTest::qWait(2500);  // retries meanwhile: told once
  EXPECT_EQ(linesStarting("error i5 "), 1u) << ::testing::PrintToString(recorder_->lines);
  EXPECT_FALSE(hasLine("stopped"));
  ASSERT_TRUE(rig_->connectPhone()) << rig_->failure().toStdString();
  ASSERT_TRUE(
      waitUntil([&] { return hasLine("sent i" + std::to_string(*id.int32If())); }, std::chrono::milliseconds(30000)))
      << ::testing::PrintToString(recorder_->lines);
  // However many tries there were, the phone got the message once.
  EXPECT_EQ(rig_->phone().sendRequests().size(), requests + 1);
}

// Three messages at three moments: one dated an hour back (3600 * 1000 ms) before the service
// starts, one while the service runs without a window, and one while pelnaxd is dead.
TEST_F(KdeConnectDaemonTest, IncomingWhileNoWindowAndAcrossARestartComesOnceAndHistoryNever) {
  // From before the daemon's first start with this phone (an earlier test's).
  rig_->phone().receive(QStringLiteral("+15550100801"), QStringLiteral("history"),
                        QDateTime::currentMSecsSinceEpoch() - 3600 * 1000);
  startService();
  recorder_.reset();  // the only window goes; the service stays started
  rig_->phone().receive(QStringLiteral("+15550100802"), QStringLiteral("while nobody looks"));
  // Gives the message time to arrive while there is still no window; the next recorder would
  // otherwise simply see it live.
  QTest::qWait(500);
  recorder_ = std::make_unique<EventRecorder>();
  recorder_->client->StartServer();
  ASSERT_TRUE(waitUntil([&] { return hasLine("received '+15550100802' 'while nobody looks'"); }))
      << ::testing::PrintToString(recorder_->lines);

  // The daemon dies; a message comes meanwhile; the new daemon reports it, and only it.
  recorder_.reset();
  ASSERT_TRUE(rig_->bus().killDaemon());
  rig_->phone().receive(QStringLiteral("+15550100803"), QStringLiteral("while the daemon was away"));
  // Lets the message reach kdeconnectd before the new pelnaxd starts, so that it has to be
  // fetched.
  QTest::qWait(300);
  recorder_ = std::make_unique<EventRecorder>();
  startService();
  ASSERT_TRUE(waitUntil([&] { return hasLine("received '+15550100803' 'while the daemon was away'"); }))
      << ::testing::PrintToString(recorder_->lines);
  // Time for a repeat to show up. The recorder is newer than the kill, so a count of one means the
  // new daemon repeated neither the history nor the message already shown.
  QTest::qWait(1000);
  EXPECT_EQ(linesStarting("received "), 1u) << ::testing::PrintToString(recorder_->lines);
}

// Several messages in two conversations while the daemon is gone, killed or told to quit: the
// new daemon reports each once, oldest first per conversation, and nothing it took before.
TEST_F(KdeConnectDaemonTest, WhatCameWhileTheDaemonWasGoneComesOnceInOrder) {
  struct Case {
    const char* what;
    bool kill;  // SIGKILL; otherwise `pelnaxd quit`
    // Each case has senders of its own, so the second does not meet the first one's conversations.
    QString a, b;
  };
  const Case cases[] = {
      {"killed", true, QStringLiteral("+15550140001"), QStringLiteral("+15550140002")},
      {"quit", false, QStringLiteral("+15550140011"), QStringLiteral("+15550140012")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_ = std::make_unique<EventRecorder>();
    startService();
    // The marks open both conversations and are reported before pelnaxd goes. They are what the
    // next daemon must not report again.
    rig_->phone().receive(c.a, QStringLiteral("A mark"));
    rig_->phone().receive(c.b, QStringLiteral("B mark"));
    ASSERT_TRUE(waitUntil([&] { return linesStarting("received ") == 2; }))
        << ::testing::PrintToString(recorder_->lines);
    recorder_.reset();
    if (c.kill) {
      ASSERT_TRUE(rig_->bus().killDaemon());
    } else {
      EXPECT_EQ(rig_->bus().run(PrivateBus::daemonProgram(), {QStringLiteral("quit")}).status, 0);
      // The quit command can return before the daemon has left the bus; the name must be free
      // before the messages come and the next daemon starts.
      ASSERT_TRUE(waitUntil([&] { return rig_->bus().daemonOwner().isEmpty(); }));
    }
    rig_->phone().receiveInterleaved(c.a, c.b);
    QTest::qWait(200);
    recorder_ = std::make_unique<EventRecorder>();
    startService();
    // At least five, not exactly five: a surplus line must not make the wait time out, but show in
    // the exact checks after the pause.
    ASSERT_TRUE(waitUntil([&] { return linesStarting("received ") >= 5; }))
        << ::testing::PrintToString(recorder_->lines);
    QTest::qWait(2500);
    std::vector<std::string> fromA, fromB;
    for (const std::string& line : recorder_->lines) {
      // Keeps the last quoted part: "received '+15550140001' 'A1'" becomes " 'A1'". The order is
      // compared within each sender only, since the two conversations may mix.
      if (line.starts_with("received '" + c.a.toStdString() + "'")) fromA.push_back(line.substr(line.rfind(" '")));
      if (line.starts_with("received '" + c.b.toStdString() + "'")) fromB.push_back(line.substr(line.rfind(" '")));
    }
    EXPECT_EQ(fromA, (std::vector<std::string>{" 'A1'", " 'A2'", " 'A3'"}));
    EXPECT_EQ(fromB, (std::vector<std::string>{" 'B1'", " 'B2'"}));
    // Three from A and two from B; the marks, if repeated, would make it seven.
    EXPECT_EQ(linesStarting("received "), 5u) << ::testing::PrintToString(recorder_->lines);
    rig_->bus().killDaemon();
  }
}

// pelnaxd killed (SIGKILL) at each step of fetching what came while it was gone: the next
// daemon reports every message once and in order, and no thread of kdeconnectd's is left
// waiting (see TearDown()).
TEST_F(KdeConnectDaemonTest, KilledAtAnyStepOfAFetchTheNextDaemonReportsEachMessageOnce) {
  int round = 0;
  // Each round has its own sender and kills pelnaxd when the phone gets the nth packet of the
  // step's type.
  for (const kdeconnectsim::FetchStep& step : kdeconnectsim::fetchSteps()) {
    SCOPED_TRACE(step.what);
    // Pads the round to four digits, so round 1 gives +15550180001.
    const QString sender = QStringLiteral("+1555018%1").arg(++round, 4, 10, QLatin1Char('0'));
    recorder_ = std::make_unique<EventRecorder>();
    startService();
    rig_->phone().receive(sender, QStringLiteral("mark"));
    ASSERT_TRUE(waitUntil([&] { return linesStarting("received ") == 1; }))
        << ::testing::PrintToString(recorder_->lines);
    recorder_.reset();
    ASSERT_TRUE(rig_->bus().killDaemon());
    const std::int64_t t = QDateTime::currentMSecsSinceEpoch();
    // Explicit times one millisecond apart give the three messages a definite order even when they
    // are handed over within the same millisecond.
    for (int i = 1; i <= 3; ++i) rig_->phone().receive(sender, QStringLiteral("m%1").arg(i), t + i);
    QTest::qWait(200);

    // Every line the windows showed of this sender, the killed daemon's included.
    std::vector<std::string> shown;
    // Appends all of the current recorder's lines for this sender, so it must run once per
    // recorder and before that recorder is replaced.
    auto collect = [&] {
      for (const std::string& line : recorder_->lines)
        if (line.starts_with("received '" + sender.toStdString() + "'")) shown.push_back(line.substr(line.rfind(" '")));
    };
    int seen = 0;
    bool killed = false;
    qint64 pid = 0;
    // Runs while the waits below process events, and kills in the middle of the exchange, as soon
    // as the phone has the packet.
    const auto hook = QObject::connect(&rig_->phone(), &kdeconnectsim::SimulatedPhone::packetReceived,
                                       [&](const QString& type, const QJsonObject&) {
                                         // The order of the tests matters: seen grows only for
                                         // packets of the right type, once the pid is known and
                                         // before the kill. With nth 2, the first match makes seen
                                         // 1 and returns; the second makes it 2 and kills.
                                         if (killed || pid <= 0 || type != step.packet || ++seen < step.nth) return;
                                         killed = true;
                                         ::kill(static_cast<pid_t>(pid), SIGKILL);
                                       });
    recorder_ = std::make_unique<EventRecorder>();
    // Not startService(), which waits for the fetch to end; here the daemon is to die during it.
    pid = rig_->bus().startDaemon({QStringLiteral("--backend"), QStringLiteral("kdeconnect")});
    ASSERT_NE(pid, 0);
    recorder_->client->StartServer();
    ASSERT_TRUE(waitUntil([&] { return killed; })) << "the step never came";
    // The lambda refers to locals of this round, so it must be gone before they are.
    QObject::disconnect(hook);
    ASSERT_TRUE(waitUntil([&] { return rig_->bus().daemonOwner().isEmpty(); }));
    collect();

    recorder_ = std::make_unique<EventRecorder>();
    startService();
    ASSERT_TRUE(waitUntil([&] {
      // Adds both windows together: if the killed daemon had already shown m1, the new one owes
      // only two.
      std::size_t n = shown.size();
      for (const std::string& line : recorder_->lines)
        if (line.starts_with("received '" + sender.toStdString() + "'")) ++n;
      return n >= 3;
    })) << ::testing::PrintToString(recorder_->lines);
    QTest::qWait(1000);
    collect();
    // Exact equality catches a lost message, a repeated one and a wrong order, across the two
    // daemons.
    EXPECT_EQ(shown, (std::vector<std::string>{" 'm1'", " 'm2'", " 'm3'"}));
    rig_->bus().killDaemon();
  }
}

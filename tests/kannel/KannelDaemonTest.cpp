// SPDX-License-Identifier: MIT
// pelnaxd with its Kannel backend, end to end: a window's gateway client on a private session
// bus, the real daemon with a settings folder written here, a real Kannel, simulated centres.
#include <gtest/gtest.h>

#include <QTest>

#include <QProcess>
#include <memory>
#include <string>

#include "Centres.h"
#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "KannelSuite.h"
#include "PrivateBus.h"
#include "RecordingListener.h"
#include "TestKannel.h"
#include "automation/Apartment.h"
#include "automation/Errors.h"

using automation::OleVariant;
using kannel_testing::FakeCentre;
using kannel_testing::HttpCentre;
using kannel_testing::TestKannel;
using testing_support::EventRecorder;
using testing_support::PrivateBus;
using testing_support::waitUntil;

// Runs SMS traffic and start-up failures through a daemon in its own process and judges them by
// the text lines the recorder collects. SetUp only checks the bus; each test starts the daemon
// itself, because the sendsms URL it gets differs between tests. The usual order is startDaemon(),
// StartServer() on the recorder's client, a wait for the line "started", and only then traffic
// through send() or fakeCentre_. Results come back asynchronously, so tests wait with waitUntil()
// before they look at a line, the centre's messages or smsbox's log.
class KannelDaemonTest : public kannel_testing::KannelSuite {
 protected:
  // A skip or a fatal failure inside KannelSuite::SetUp() returns only from that function, so it
  // has to be asked for here before the bus is checked.
  void SetUp() override {
    KannelSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(bus.address().isEmpty()) << "no private bus";
  }

  // Writes the daemon's settings folder for `sendsmsUrl` and starts the daemon with it.
  void startDaemon(const QUrl& sendsmsUrl) {
    // The settings must be on disk before the daemon starts. The reservation of callbackPort_ is
    // given up only after that, just before the start, because the daemon has to listen on that
    // very port.
    ASSERT_TRUE(kannel_->writeDaemonSettings(bus.configHome(), sendsmsUrl, callbackPort_));
    callbackReservation_.release();
    ASSERT_NE(bus.startDaemon(), 0) << "pelnaxd did not start with the Kannel backend";
  }

  // Gives back the gateway's variant as it is. Tests must check int32If() for null before they
  // take the message id from it.
  OleVariant send(std::u16string to, std::u16string text) {
    OleVariant r(std::move(to)), t(std::move(text));
    return recorder->client->SendSms(r, t);
  }

  // Compares whole lines, not parts of them, and reads through recorder, so it must not be called
  // while recorder is empty.
  bool hasLine(const std::string& line) const {
    return std::find(recorder->lines.begin(), recorder->lines.end(), line) != recorder->lines.end();
  }

  // Order matters here: members are built from top to bottom and destroyed in reverse. gateway
  // reads bus.address() in its initializer, so bus has to come before it, and the recorder with
  // its client goes before the gateway and the bus do.
  automation::ApartmentScope apartment;
  PrivateBus bus;
  remote::GatewayOverSessionBus gateway{bus.address(), remote::BusOptions{}};
  std::unique_ptr<EventRecorder> recorder = std::make_unique<EventRecorder>();
};

TEST_F(KannelDaemonTest, ASentMessageReachesTheCentreAndGivesEvent8AfterKannelsReport) {
  startDaemon(kannel_->sendsmsUrl());
  recorder->client->StartServer();
  ASSERT_TRUE(waitUntil([&] { return hasLine("started"); }));
  // The centre may already hold messages, so the new one is looked up at this index and not at the
  // front.
  const std::size_t before = fakeCentre_->received().size();
  // The emoji has no place in the GSM 7-bit alphabet, which is why the centre is expected to see
  // type ucs2 below.
  const OleVariant id = send(u"+4930123456", u"über the daemon 😀");
  ASSERT_TRUE(id.int32If() != nullptr);
  ASSERT_TRUE(waitUntil([&] { return hasLine("sent i" + std::to_string(*id.int32If())); }));
  ASSERT_GT(fakeCentre_->received().size(), before);
  EXPECT_EQ(fakeCentre_->received().at(before).to, QStringLiteral("+4930123456"));
  EXPECT_EQ(fakeCentre_->received().at(before).type, QStringLiteral("ucs2"));
}

TEST_F(KannelDaemonTest, AMessageTheCentreRejectsGivesEvent4WithTheReasonAndTheId) {
  startDaemon(kannel_->sendsmsUrl());
  recorder->client->StartServer();
  ASSERT_TRUE(waitUntil([&] { return hasLine("started"); }));
  // Set before sending, so that the message cannot meet the centre's earlier answer.
  httpCentre_->setAnswer(HttpCentre::Answer::Reject);
  const OleVariant id = send(u"+999555", u"will be rejected");
  ASSERT_TRUE(id.int32If() != nullptr);
  // The closing quote and the "i" pin the whole id: for id 7 the suffix is "' i7", which a line
  // ending in "' i17" does not match.
  const std::string suffix = "' i" + std::to_string(*id.int32If());
  ASSERT_TRUE(waitUntil([&] {
    return std::any_of(recorder->lines.begin(), recorder->lines.end(), [&](const std::string& line) {
      return line.starts_with("error i2 '") && line.ends_with(suffix) &&
             line.find("Rejected: no credit") != std::string::npos;
    });
  })) << ::testing::PrintToString(recorder->lines);
  EXPECT_FALSE(hasLine("sent i" + std::to_string(*id.int32If())));
}

TEST_F(KannelDaemonTest, AMessageFromTheCentreGivesEvent3) {
  startDaemon(kannel_->sendsmsUrl());
  recorder->client->StartServer();
  ASSERT_TRUE(waitUntil([&] { return hasLine("started"); }));
  // The line expected below carries the first and the third argument, sender and text; the
  // recipient 5550100 does not show up in it.
  fakeCentre_->deliver(QStringLiteral("+4917012345"), QStringLiteral("5550100"), QStringLiteral("Grüße aus Kannel ✓"));
  ASSERT_TRUE(waitUntil([&] { return hasLine("received '+4917012345' 'Grüße aus Kannel ✓'"); }))
      << ::testing::PrintToString(recorder->lines);
}

TEST_F(KannelDaemonTest, StartServerFailsClearlyWhenKannelDoesNotAnswer) {
  QUrl nowhere(QStringLiteral("http://127.0.0.1/cgi-bin/sendsms"));
  // A port found free has no listener, so the daemon's request to Kannel cannot be answered.
  nowhere.setPort(kannel_testing::freePort());
  startDaemon(nowhere);
  // Stays empty if StartServer() does not throw, and then the first expectation below fails.
  std::string message;
  try {
    recorder->client->StartServer();
  } catch (const automation::EOleSysError& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("Kannel does not answer at " + nowhere.toString().toStdString()), std::string::npos)
      << message;
  EXPECT_NE(message.find("Start smsbox"), std::string::npos) << message;
  EXPECT_EQ(message.find(kannel_->secrets().password.toStdString()), std::string::npos);
}

TEST_F(KannelDaemonTest, AMessageThatArrivesWhileNoWindowIsSubscribedReachesTheNextOne) {
  startDaemon(kannel_->sendsmsUrl());
  recorder->client->StartServer();
  ASSERT_TRUE(waitUntil([&] { return hasLine("started"); }));
  recorder.reset();  // the only window goes; the service stays started

  // This sender's number is used by no other test in this file, so the log entry awaited next
  // cannot stem from another test's delivery. The log shows it percent-encoded, with "+" as %2B.
  fakeCentre_->deliver(QStringLiteral("+4917066666"), QStringLiteral("5550100"), QStringLiteral("while nobody looks"));
  // The daemon's store keeps it, and Kannel forgets it: smsbox's memory is no place to wait.
  ASSERT_TRUE(waitUntil([&] { return kannel_->smsboxLog().contains(QLatin1String("%2B4917066666")); }));
  // The next check is for something that must not happen, so smsbox first gets half a second in
  // which a retry could show up in its log.
  QTest::qWait(500);
  EXPECT_FALSE(kannel_->smsboxLog().contains(QLatin1String("Retrying request")));
  recorder = std::make_unique<EventRecorder>();
  // The service is still started; this call comes from the new window's client, which then gets
  // the message kept for it.
  recorder->client->StartServer();
  ASSERT_TRUE(waitUntil([&] { return hasLine("received '+4917066666' 'while nobody looks'"); }))
      << ::testing::PrintToString(recorder->lines);
}

TEST_F(KannelDaemonTest, StatusSaysKannelAnswersAndWhereTheDaemonListensButNoSecret) {
  startDaemon(kannel_->sendsmsUrl());
  recorder->client->StartServer();
  ASSERT_TRUE(waitUntil([&] { return hasLine("started"); }));
  QProcess status;
  // Without the private bus's environment the status command would inherit the test's own and
  // could not be relied on to ask this daemon.
  status.setProcessEnvironment(bus.environment());
  status.start(PrivateBus::daemonProgram(), {QStringLiteral("status")});
  ASSERT_TRUE(status.waitForFinished(15000));
  const QString out = QString::fromUtf8(status.readAllStandardOutput());
  EXPECT_EQ(status.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(out.contains(
      QStringLiteral("Kannel at %1 (sendsms user \"pelnax\"): reachable").arg(kannel_->sendsmsUrl().toString())))
      << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("callback endpoint listening on 127.0.0.1:%1").arg(callbackPort_)))
      << out.toStdString();
  EXPECT_FALSE(out.contains(kannel_->secrets().password));
  EXPECT_FALSE(out.contains(kannel_->secrets().callbackToken));
}

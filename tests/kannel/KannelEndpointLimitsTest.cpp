// SPDX-License-Identifier: MIT
// pelnaxd's callback endpoint against clients that do not know the token and do not behave: the
// real daemon with its Kannel backend, a real Kannel beside them carrying SMS both ways, and
// hostile clients on plain sockets.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "Centres.h"
#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "HostileClients.h"
#include "KannelSuite.h"
#include "PrivateBus.h"
#include "TestKannel.h"
#include "automation/Apartment.h"

using automation::OleVariant;
using testing_support::EventRecorder;
using testing_support::PrivateBus;
using testing_support::waitUntil;

using kannel_testing::hostile::closedBy;
using kannel_testing::hostile::cpuTicks;
using kannel_testing::hostile::Flood;
using kannel_testing::hostile::flood;
using kannel_testing::hostile::idleConnections;
using kannel_testing::hostile::openDescriptors;
using kannel_testing::hostile::setDescriptorLimit;
using kannel_testing::hostile::Socket;

class KannelEndpointLimitsTest : public kannel_testing::KannelSuite {
 protected:
  void SetUp() override {
    KannelSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(bus.address().isEmpty()) << "no private bus";
    ASSERT_TRUE(kannel_->writeDaemonSettings(bus.configHome(), kannel_->sendsmsUrl(), callbackPort_));
    callbackReservation_.release();
    pid = bus.startDaemon({}, daemonEnvironment());
    ASSERT_NE(pid, 0) << "pelnaxd did not start with the Kannel backend";
  }

  virtual QProcessEnvironment daemonEnvironment() { return bus.environment(); }

  void startService() {
    recorder->client->StartServer();
    ASSERT_TRUE(waitUntil([&] { return hasLine("started"); }));
  }

  bool hasLine(const std::string& line) const {
    return std::find(recorder->lines.begin(), recorder->lines.end(), line) != recorder->lines.end();
  }

  // An SMS from the centre reaches the window, and `sends` messages sent reach the centre and
  // count as sent.
  void smsStillGoBothWays(const std::string& text, int sends) {
    fakeCentre_->deliver(QStringLiteral("+4917012345"), QStringLiteral("5550100"), QString::fromStdString(text));
    EXPECT_TRUE(waitUntil([&] { return hasLine("received '+4917012345' '" + text + "'"); }, std::chrono::seconds(20)))
        << ::testing::PrintToString(recorder->lines);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < sends; ++i) {
      OleVariant to(std::u16string(u"+4930123456")), body(std::u16string(u"still sending"));
      const OleVariant id = recorder->client->SendSms(to, body);
      ASSERT_TRUE(id.int32If() != nullptr);
      ids.push_back(*id.int32If());
    }
    for (const std::int32_t id : ids)
      EXPECT_TRUE(waitUntil([&] { return hasLine("sent i" + std::to_string(id)); }, std::chrono::seconds(20)))
          << "message " << id << ": " << ::testing::PrintToString(recorder->lines);
  }

  automation::ApartmentScope apartment;
  PrivateBus bus;
  remote::GatewayOverSessionBus gateway{bus.address(), remote::BusOptions{}};
  std::unique_ptr<EventRecorder> recorder = std::make_unique<EventRecorder>();
  qint64 pid = 0;
};

struct HostileCase {
  const char* name;
  QByteArray head;
  QByteArray filler;  // written after the head, again and again
  int status;
  friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
};

class KannelHostileRequestTest : public KannelEndpointLimitsTest, public ::testing::WithParamInterface<HostileCase> {};

// Each of these used to be read whole (hundreds of MiB) before the token was even looked at.
TEST_P(KannelHostileRequestTest, IsRefusedAsItArrivesAndTheDaemonGoesOnServing) {
  startService();
  constexpr std::size_t kOffered = 512u * 1024 * 1024;
  const Flood result = flood(callbackPort_, GetParam().head, GetParam().filler, kOffered);
  EXPECT_TRUE(result.closed) << "the daemon kept reading: " << result.written << " bytes";
  // The kernel's socket buffers take a few MiB whatever the daemon does.
  EXPECT_LT(result.written, 32u * 1024 * 1024);
  EXPECT_EQ(result.status(), GetParam().status) << result.answer.toStdString();
  smsStillGoBothWays("after " + std::string(GetParam().name), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, KannelHostileRequestTest,
    ::testing::Values(HostileCase{"APostClaimingAHugeBody",
                                  "POST /incoming?token=x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000000\r\n\r\n",
                                  QByteArray(64 * 1024, 'b'), 405},
                      HostileCase{"AGetClaimingAHugeBody",
                                  "GET /incoming?token=x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000000\r\n\r\n",
                                  QByteArray(64 * 1024, 'b'), 413},
                      HostileCase{"AnEndlessChunkedBody",
                                  "GET /report?token=x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
                                  "10000\r\n" + QByteArray(0x10000, 'c') + "\r\n", 413},
                      HostileCase{"AnEndlessHeaderLine",
                                  "GET /incoming?token=x HTTP/1.1\r\nX-Long: ", QByteArray(64 * 1024, 'h'), 431},
                      HostileCase{"AnEndlessUrl", "GET /incoming?token=", QByteArray(64 * 1024, 'u'), 414}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// At a systemd user service's default of 1,024 descriptors, about 1,000 such connections used to
// stall incoming SMS, fail sends, and spin the accept loop.
TEST_F(KannelEndpointLimitsTest, ElevenHundredIdleConnectionsLeaveSmsGoingBothWays) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1400) GTEST_SKIP() << "this test needs 1,400 descriptors of its own";
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, 1400);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(setDescriptorLimit(pid, 1024));
  startService();

  const std::vector<Socket> idle = idleConnections(callbackPort_, 1100);
  ASSERT_EQ(idle.size(), 1100u);
  smsStillGoBothWays("past eleven hundred idle connections", 5);
  // Its connections stay well within its descriptors, and status says how many it keeps.
  EXPECT_LT(openDescriptors(pid), 512u);
  const PrivateBus::Run status = bus.run(PrivateBus::daemonProgram(), {QStringLiteral("status")});
  EXPECT_TRUE(status.out.contains(QLatin1String("of at most 256 connections open"))) << status.out.toStdString();
  // Waiting, not spinning: a spinning daemon would use about all of these seconds (only these:
  // the messages above cost what they cost on a loaded machine).
  const long before = cpuTicks(pid);
  QTest::qWait(2000);
  const long ticks = cpuTicks(pid) - before;
  const auto elapsedTicks = 2 * ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(ticks, elapsedTicks / 2) << "CPU ticks used while connections wait: " << ticks;
  // Every half-sent request is closed once its time is up (10 s).
  EXPECT_TRUE(waitUntil([&] { return closedBy(idle) == idle.size(); }, std::chrono::seconds(20)))
      << closedBy(idle) << " of " << idle.size() << " closed";
}

class KannelDescriptorShortageTest : public KannelEndpointLimitsTest {
 protected:
  // UndefinedBehaviorSanitizer's vptr check reads memory through a pipe it opens, and without a
  // descriptor for it takes every object for one of no type: that check is off for this daemon.
  QProcessEnvironment daemonEnvironment() override {
    QProcessEnvironment environment = bus.environment();
    const QString suppressions = scratch_.filePath(QStringLiteral("ubsan.supp"));
    QFile file(suppressions);
    if (file.open(QIODevice::WriteOnly)) file.write("vptr:*\nvptr_check:*\n");
    const QString options = environment.value(QStringLiteral("UBSAN_OPTIONS"));
    environment.insert(QStringLiteral("UBSAN_OPTIONS"), (options.isEmpty() ? QString() : options + u':') +
                                                            QStringLiteral("suppressions=") + suppressions);
    return environment;
  }

  QTemporaryDir scratch_;
};

TEST_F(KannelDescriptorShortageTest, ClosesHalfSentRequestsInsteadOfSpinning) {
  startService();
  // A few more descriptors than the daemon has open: the endpoint's own connection limit is
  // far above, so accepting runs out of descriptors first.
  ASSERT_TRUE(setDescriptorLimit(pid, openDescriptors(pid) + 40));

  const std::vector<Socket> idle = idleConnections(callbackPort_, 300);
  ASSERT_EQ(idle.size(), 300u);
  const long before = cpuTicks(pid);
  QTest::qWait(2000);
  const long ticks = cpuTicks(pid) - before;
  EXPECT_LT(ticks, ::sysconf(_SC_CLK_TCK)) << "CPU ticks used in 2 s without descriptors: " << ticks;
  // The oldest half-sent requests made room; incoming SMS and sends still have descriptors.
  EXPECT_GT(closedBy(idle), 200u);
  smsStillGoBothWays("with the descriptors nearly gone", 5);
}

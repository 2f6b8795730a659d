// SPDX-License-Identifier: MIT
// pelnaxd's callback endpoint against clients that do not know the token and do not behave: the
// real daemon with its Kannel backend, a real Kannel beside them carrying SMS both ways, and
// hostile clients on plain sockets.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <dirent.h>

#include "Centres.h"
#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "KannelSuite.h"
#include "PrivateBus.h"
#include "TestKannel.h"
#include "automation/Apartment.h"

using automation::OleVariant;
using testing_support::EventRecorder;
using testing_support::PrivateBus;
using testing_support::waitUntil;

namespace {

using Clock = std::chrono::steady_clock;

// A socket that is closed when it goes.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket& operator=(Socket&&) = delete;
  int fd() const { return fd_; }

  bool connectTo(std::uint16_t port, bool blocking) {
    if (fd_ < 0) return false;
    if (!blocking) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int r = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return r == 0 || (!blocking && errno == EINPROGRESS);
  }

 private:
  int fd_;
};

// What a flooding client saw.
struct Flood {
  bool closed = false;       // the daemon closed the connection
  std::size_t written = 0;   // bytes written until then
  QByteArray answer;         // what the daemon answered
  int status() const { return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0; }
};

// Writes `head`, then `filler` again and again, up to `total` bytes or until the daemon closes
// the connection. Gives up after 20 s.
Flood flood(std::uint16_t port, const QByteArray& head, const QByteArray& filler,
            std::size_t total) {
  Flood result;
  Socket socket;
  if (!socket.connectTo(port, true)) return result;
  const timeval timeout{1, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const auto readSome = [&](int wait) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0) return;
    char buffer[4096];
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n > 0) {
      result.answer.append(buffer, n);
    } else {
      result.closed = true;
    }
  };
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  QByteArray next = head;
  while (!result.closed && result.written < total && Clock::now() < deadline) {
    readSome(0);
    if (result.closed) break;
    const ssize_t n = ::send(socket.fd(), next.constData(), static_cast<size_t>(next.size()),
                             MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      result.closed = true;
      break;
    }
    result.written += static_cast<std::size_t>(n);
    next = n == next.size() ? filler : next.mid(n);
  }
  while (!result.closed && Clock::now() < deadline) readSome(1000);
  return result;
}

// The CPU time `pid` has used, in clock ticks.
long cpuTicks(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return -1;
  const QByteArray line = stat.readAll();
  // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
  return fields.size() > 12 ? fields[11].toLong() + fields[12].toLong() : -1;
}

std::size_t openDescriptors(qint64 pid) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(QStringLiteral("/proc/%1/fd").arg(pid).toLocal8Bit().constData())) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count > 2 ? count - 2 : 0;  // . and ..
}

bool setDescriptorLimit(qint64 pid, rlim_t soft) {
  rlimit limit{};
  if (::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = std::min(soft, limit.rlim_max);
  return ::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// Half-sent requests, never finished: each waits for the rest of its headers.
std::vector<Socket> idleConnections(std::uint16_t port, int count) {
  std::vector<Socket> sockets;
  const QByteArray half = "GET /incoming?token=x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < count; ++i) {
    Socket socket;
    if (!socket.connectTo(port, false)) break;
    sockets.push_back(std::move(socket));
  }
  // Written once each is connected (a connection the daemon has not accepted yet is in the
  // kernel's queue; the write waits there with it).
  waitUntil([&] {
    bool all = true;
    for (const Socket& socket : sockets) {
      pollfd p{socket.fd(), POLLOUT, 0};
      all = all && ::poll(&p, 1, 0) == 1;
    }
    return all;
  }, std::chrono::seconds(5));
  for (const Socket& socket : sockets)
    static_cast<void>(::send(socket.fd(), half.constData(), static_cast<size_t>(half.size()),
                             MSG_NOSIGNAL));
  return sockets;
}

// How many of `sockets` the daemon has closed.
std::size_t closedBy(const std::vector<Socket>& sockets) {
  std::size_t closed = 0;
  for (const Socket& socket : sockets) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      char byte;
      const ssize_t n = ::recv(socket.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      closed += n <= 0 ? 1 : 0;
    }
  }
  return closed;
}

}  // namespace

class KannelEndpointLimitsTest : public kannel_testing::KannelSuite {
 protected:
  void SetUp() override {
    KannelSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(bus.address().isEmpty()) << "no private bus";
    ASSERT_TRUE(kannel_->writeDaemonSettings(bus.configHome(), kannel_->sendsmsUrl(), callbackPort_));
    callbackReservation_.release();
    pid = bus.startDaemon();
    ASSERT_NE(pid, 0) << "pelnaxd did not start with the Kannel backend";
  }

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
    fakeCentre_->deliver(QStringLiteral("+4917012345"), QStringLiteral("5550100"),
                         QString::fromStdString(text));
    EXPECT_TRUE(waitUntil([&] { return hasLine("received '+4917012345' '" + text + "'"); },
                          std::chrono::seconds(20)))
        << ::testing::PrintToString(recorder->lines);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < sends; ++i) {
      OleVariant to(std::u16string(u"+4930123456")), body(std::u16string(u"still sending"));
      const OleVariant id = recorder->client->SendSms(to, body);
      ASSERT_TRUE(id.int32If() != nullptr);
      ids.push_back(*id.int32If());
    }
    for (const std::int32_t id : ids)
      EXPECT_TRUE(waitUntil([&] { return hasLine("sent i" + std::to_string(id)); },
                            std::chrono::seconds(20)))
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

class KannelHostileRequestTest : public KannelEndpointLimitsTest,
                                 public ::testing::WithParamInterface<HostileCase> {};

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
    ::testing::Values(
        HostileCase{"APostClaimingAHugeBody",
                    "POST /incoming?token=x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000000\r\n\r\n",
                    QByteArray(64 * 1024, 'b'), 405},
        HostileCase{"AGetClaimingAHugeBody",
                    "GET /incoming?token=x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000000\r\n\r\n",
                    QByteArray(64 * 1024, 'b'), 413},
        HostileCase{"AnEndlessChunkedBody",
                    "GET /report?token=x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "10000\r\n" + QByteArray(0x10000, 'c') + "\r\n", 413},
        HostileCase{"AnEndlessHeaderLine", "GET /incoming?token=x HTTP/1.1\r\nX-Long: ",
                    QByteArray(64 * 1024, 'h'), 431},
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
  const long before = cpuTicks(pid);
  smsStillGoBothWays("past eleven hundred idle connections", 5);
  // Its connections stay well within its descriptors.
  EXPECT_LT(openDescriptors(pid), 512u);
  // Waiting, not spinning: a spinning daemon would use about all of these seconds.
  QTest::qWait(2000);
  const long ticks = cpuTicks(pid) - before;
  const auto elapsedTicks = 2 * ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(ticks, elapsedTicks / 2) << "CPU ticks used while connections wait: " << ticks;
  // Every half-sent request is closed once its time is up (10 s).
  EXPECT_TRUE(waitUntil([&] { return closedBy(idle) == idle.size(); }, std::chrono::seconds(20)))
      << closedBy(idle) << " of " << idle.size() << " closed";
}

TEST_F(KannelEndpointLimitsTest, RunningOutOfDescriptorsClosesHalfSentRequestsInsteadOfSpinning) {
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

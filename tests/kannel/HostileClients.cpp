// SPDX-License-Identifier: MIT
#include "HostileClients.h"

#include <QFile>
#include <QList>
#include <QTest>
#include <chrono>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kannel_testing::hostile {

namespace {

using Clock = std::chrono::steady_clock;

// The name must include its colon. From "VmRSS:   1234 kB" the name is cut off, the blanks trimmed
// and the first word, 1234, returned. An unreadable file or a missing field gives 0.
long statusField(long long pid, const char* name) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(name))
      return line.mid(static_cast<qsizetype>(qstrlen(name))).trimmed().split(' ').first().toLong();
  return 0;
}

}  // namespace

// A failed call leaves -1, which connectTo() refuses. Close-on-exec keeps the descriptor out of
// programs started later.
Socket::Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor, otherwise both destructors would close the same number. A
// vector of sockets relies on this when it grows.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

bool Socket::connectTo(std::uint16_t port, bool blocking) {
  if (fd_ < 0) return false;
  if (!blocking) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int r = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Without blocking, true may only mean that the connection is under way; wait for the socket to
  // become writable.
  return r == 0 || (!blocking && errno == EINPROGRESS);
}

// "HTTP/1.1 " is nine characters long, so the code is the three after it. 0 stands for no such
// answer.
int Flood::status() const { return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0; }

// Sends the head once, then the filler over and over until the total is reached, the peer closes
// or time runs out. It reads between the writes, so an answer that comes before the request is
// complete is still caught.
Flood flood(std::uint16_t port, const QByteArray& head, const QByteArray& filler, std::size_t total) {
  Flood result;
  Socket socket;
  if (!socket.connectTo(port, true)) return result;
  // One second at most for each blocking call, so the loops get back to checking their deadline
  // when the peer stops reading.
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
      // Readable with no data means the peer has closed; an error such as a reset counts the same.
      result.closed = true;
    }
  };
  // One deadline covers both the sending and the final reading.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  QByteArray next = head;
  while (!result.closed && result.written < total && Clock::now() < deadline) {
    readSome(0);
    if (result.closed) break;
    const ssize_t n = ::send(socket.fd(), next.constData(), static_cast<size_t>(next.size()), MSG_NOSIGNAL);
    // The send timed out or was interrupted; the same bytes are tried again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      result.closed = true;
      break;
    }
    result.written += static_cast<std::size_t>(n);
    // After a partial write only the unsent rest follows, so the byte stream has no gaps or
    // repeats.
    next = n == next.size() ? filler : next.mid(n);
  }
  while (!result.closed && Clock::now() < deadline) readSome(1000);
  return result;
}

// Each request lacks the blank line that ends its headers, so the server keeps waiting for more. A
// failed connect ends the loop, so the result may hold fewer than count. The connections stay open
// as long as the returned vector lives.
std::vector<Socket> idleConnections(std::uint16_t port, int count) {
  std::vector<Socket> sockets;
  const QByteArray half = "GET /incoming?token=x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < count; ++i) {
    Socket socket;
    if (!socket.connectTo(port, false)) break;
    sockets.push_back(std::move(socket));
  }
  // Written once each is connected (one the daemon has not accepted yet waits in the kernel's
  // queue, and so does what is written to it).
  static_cast<void>(QTest::qWaitFor(
      [&] {
        for (const Socket& socket : sockets) {
          pollfd p{socket.fd(), POLLOUT, 0};
          if (::poll(&p, 1, 0) != 1) return false;
        }
        return true;
      },
      5000));
  for (const Socket& socket : sockets)
    static_cast<void>(::send(socket.fd(), half.constData(), static_cast<size_t>(half.size()), MSG_NOSIGNAL));
  return sockets;
}

// Looks without waiting and without consuming, so it can be called repeatedly. A socket with
// unread data counts as open until that data is read.
std::size_t closedBy(const std::vector<Socket>& sockets) {
  std::size_t closed = 0;
  for (const Socket& socket : sockets) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      char byte;
      closed += ::recv(socket.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0 ? 1 : 0;
    }
  }
  return closed;
}

// Processor time in user and kernel mode, in clock ticks, or -1 if it cannot be read. The last
// parenthesis is searched for because the command name may itself contain spaces and parentheses.
long cpuTicks(long long pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return -1;
  const QByteArray line = stat.readAll();
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
  return fields.size() > 12 ? fields[11].toLong() + fields[12].toLong() : -1;
}

std::size_t openDescriptors(long long pid) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(QStringLiteral("/proc/%1/fd").arg(pid).toLocal8Bit().constData())) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count > 2 ? count - 2 : 0;  // . and ..
}

// Changes only the soft limit of the running process. The current limits are read first to keep
// the hard one, which also caps the request: 10000 under a hard limit of 4096 sets 4096.
bool setDescriptorLimit(long long pid, rlim_t soft) {
  rlimit limit{};
  if (::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = std::min(soft, limit.rlim_max);
  return ::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &limit, nullptr) == 0;
}

long residentKiB(long long pid) { return statusField(pid, "VmRSS:"); }

// The highest value so far, so unlike the current size it does not fall when memory is given back.
long peakResidentKiB(long long pid) { return statusField(pid, "VmHWM:"); }

}  // namespace kannel_testing::hostile

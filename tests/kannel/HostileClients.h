// SPDX-License-Identifier: MIT
// Clients that do not behave, on plain sockets, for the callback endpoint's tests and benchmark:
// one that floods a request without end, and many that leave their requests half-sent. With a
// look at the daemon's process from outside (CPU time, descriptors, memory).
#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/resource.h>

namespace kannel_testing::hostile {

// A TCP socket that is closed when it goes.
class Socket {
 public:
  Socket();
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket& operator=(Socket&&) = delete;
  int fd() const { return fd_; }
  // Connects to 127.0.0.1:`port`; without `blocking`, the connection may still be on its way.
  bool connectTo(std::uint16_t port, bool blocking);

 private:
  int fd_;
};

// What a flooding client saw.
struct Flood {
  bool closed = false;      // the daemon closed the connection
  std::size_t written = 0;  // bytes written until then
  QByteArray answer;        // what the daemon answered
  int status() const;       // the answer's HTTP status, 0 without one
};

// Writes `head`, then `filler` again and again, up to `total` bytes or until the daemon closes
// the connection. Gives up after 20 s.
Flood flood(std::uint16_t port, const QByteArray& head, const QByteArray& filler, std::size_t total);

// `count` connections, each with a request that never ends: its request line and one header.
std::vector<Socket> idleConnections(std::uint16_t port, int count);

// How many of `sockets` the other end has closed.
std::size_t closedBy(const std::vector<Socket>& sockets);

// The CPU time (user and system) process `pid` has used, in clock ticks; -1 when unknown.
long cpuTicks(long long pid);
// The file descriptors process `pid` has open.
std::size_t openDescriptors(long long pid);
// Sets the soft limit of process `pid`'s file descriptors (at most its hard limit).
bool setDescriptorLimit(long long pid, rlim_t soft);
// VmRSS and VmHWM (the peak) of process `pid` from /proc, in KiB; 0 when unknown.
long residentKiB(long long pid);
long peakResidentKiB(long long pid);

}  // namespace kannel_testing::hostile

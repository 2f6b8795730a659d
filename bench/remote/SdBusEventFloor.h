// SPDX-License-Identifier: MIT
// The bus daemon's own floor for moving incoming texts: a minimal sd-bus emitter on the calling
// thread and a minimal sd-bus receiver (and, for the gateway's shape, a relay) on threads of
// their own, each on its own connection to one bus. No Qt anywhere on the way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

struct sd_bus;
struct sd_bus_message;

namespace bench_support {

// How one incoming text crosses the bus daemon.
enum class FloorShape {
  // One signal addressed to the receiver: the text crosses once.
  UnicastSignal,
  // One signal to whoever follows it; the receiver does, with a match rule.
  BroadcastSignal,
  // One signal addressed to the receiver with the text in a sealed memfd: the bus daemon passes
  // the descriptor on and never sees the text.
  UnicastSignalWithMemfd,
  // One method call to the receiver flagged as expecting no reply.
  CallNoReply,
  // One signal on a direct sd-bus connection between the two, over a socketpair: no bus daemon
  // on the way at all, a reference beside the shapes that cross it.
  DirectSignal,
  // What the gateway daemon does with an incoming message: the call that delivers it to a relay
  // and its reply, the relay's broadcast signal and its call to the receiver, and the answer.
  // The text crosses three times, two small messages go back.
  GatewayIncoming,
};

// Closes a connection, after writing what it still has queued.
struct SdBusCloser {
  void operator()(sd_bus* bus) const;
};
using SdBusPtr = std::unique_ptr<sd_bus, SdBusCloser>;

// Drops a reference to a message.
struct SdBusMessageUnref {
  void operator()(sd_bus_message* m) const;
};
using SdBusMessagePtr = std::unique_ptr<sd_bus_message, SdBusMessageUnref>;

// A started client connection to the bus at `address`, or null.
SdBusPtr connectSdBus(const std::string& address);
// A started direct connection on the socket `fd` (taken over, also on failure), the serving
// end when `server`; null when it failed.
SdBusPtr connectPeer(int fd, bool server);

// How many texts reached the receiving end, and a wake-up for whoever waits for more.
class Arrivals {
 public:
  Arrivals();
  ~Arrivals();
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  // Counts one arrival (receiving thread); wakes the waiter if there is one.
  void add();
  // Records that the receiving end failed to read what it got (receiving thread).
  void fail();
  // Texts arrived so far.
  std::uint64_t count() const { return count_.load(); }
  // Whether the receiving end failed.
  bool failed() const { return failed_.load(); }
  // Asks to be woken through fd() by the next arrival; check count() again after calling it.
  void wantWake() { waiting_.store(true); }
  // Readable once wantWake() was followed by an arrival.
  int fd() const { return fd_; }
  // Takes the wake-up signalled through fd().
  void drain();

 private:
  int fd_ = -1;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> failed_{false};
};

// A connection served by a thread of its own once serve() was called.
class ServedConnection {
 public:
  // Takes over `bus`, a started connection (null: not connected).
  explicit ServedConnection(SdBusPtr bus);
  ~ServedConnection();
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  // The connection, null when it did not connect; for setting up before serve() only.
  sd_bus* bus() const { return bus_.get(); }
  // Its unique bus name; empty on a direct connection.
  const std::string& uniqueName() const { return unique_; }
  // From now on only the serving thread touches the connection.
  void serve();

 private:
  void run();

  SdBusPtr bus_;
  std::string unique_;
  int stopFd_ = -1;
  std::thread thread_;
};

// Moves texts of one size in one shape through the bus daemon, each to the receiver.
class SdBusEventFloor {
 public:
  // Connects the parties to the bus at `address`, for texts of `bytes` ASCII characters.
  SdBusEventFloor(const std::string& address, FloorShape shape, std::size_t bytes);
  ~SdBusEventFloor();
  SdBusEventFloor(const SdBusEventFloor&) = delete;
  SdBusEventFloor& operator=(const SdBusEventFloor&) = delete;

  // Whether every party connected and is in place.
  bool ok() const { return ok_; }
  // Sends `count` texts, never more than `window` of them not yet arrived, and waits until all
  // have arrived; false (with error()) when something failed or `timeout` passed first.
  bool move(std::uint64_t count, std::uint64_t window, std::chrono::milliseconds timeout);
  // Why the last move() failed.
  const std::string& error() const { return error_; }

  // For the emitter's reply callback: DeliverIncoming was answered with the error `name` (by the
  // relay or by the bus daemon on its behalf).
  void replyFailed(const char* name) {
    if (replyError_.empty()) replyError_ = name ? name : "an error";
  }

 private:
  // Sends one message of the shape; false when sd-bus refused it.
  bool sendOne();

  FloorShape shape_;
  std::string text_;
  Arrivals arrivals_;
  SdBusPtr emitter_;
  std::unique_ptr<ServedConnection> receiver_;
  std::unique_ptr<ServedConnection> relay_;
  bool ok_ = false;
  std::string replyError_;
  std::string error_;
};

}  // namespace bench_support

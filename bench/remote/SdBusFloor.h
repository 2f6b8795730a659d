// SPDX-License-Identifier: MIT
// The binding's floor for a round trip through the bus daemon: a minimal sd-bus echo server on
// a thread of its own and a minimal sd-bus client, both on their own connections to one bus;
// and the same with an event signal after each answer, which other connections follow too.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "SdBusEventFloor.h"

namespace bench_support {

// Answers SendSms(vv) -> v on /echo, interface org.telvra.Bench.Echo, as the gateway does, but
// with no work: it reads both texts and answers the integer 1; with `announce`, it then sends
// the broadcast signal Event(i) with that number, as the gateway sends event 8.
class SdBusEchoServer {
 public:
  // Connects to the bus at `address`; ok() says whether it is serving.
  explicit SdBusEchoServer(const std::string& address, bool announce = false);

  // Whether the server is connected and serving.
  bool ok() const { return ok_; }
  // The server's unique bus name.
  const std::string& uniqueName() const { return connection_.uniqueName(); }

 private:
  // Read by the serving thread, so it outlives the connection's thread.
  bool announce_;
  ServedConnection connection_;
  bool ok_ = false;
};

// A client connection that calls the echo server and waits for each answer.
class SdBusEchoClient {
 public:
  explicit SdBusEchoClient(const std::string& address);

  // Whether the client is connected.
  bool ok() const { return bus_ != nullptr; }
  // One SendSms round trip to `server`; false when it failed.
  bool sendSms(const std::string& server, const char* recipient, const char* text);
  // Follows the Event signal of `server` (an announcing one) from now on.
  bool follow(const std::string& server);
  // One SendSms round trip, then waits for the Event signal it causes; false when either failed.
  bool sendSmsAndAwaitEvent(const std::string& server, const char* recipient, const char* text);

 private:
  static int onEvent(sd_bus_message* signal, void* self, sd_bus_error* error);

  SdBusPtr bus_;
  std::uint64_t events_ = 0;
};

// Other connections that follow the Event signal of an echo server and do nothing with it, all
// served by one thread: what the bus daemon must copy each event to.
class SdBusIdleFollowers {
 public:
  SdBusIdleFollowers(const std::string& address, const std::string& server, int count);
  ~SdBusIdleFollowers();
  SdBusIdleFollowers(const SdBusIdleFollowers&) = delete;
  SdBusIdleFollowers& operator=(const SdBusIdleFollowers&) = delete;

  // Whether every connection is in place and its match rule taken by the bus.
  bool ok() const { return ok_; }

 private:
  std::vector<SdBusPtr> buses_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bench_support

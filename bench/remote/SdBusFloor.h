// SPDX-License-Identifier: MIT
// The binding's floor for a round trip through the bus daemon: a minimal sd-bus echo server on
// a thread of its own and a minimal sd-bus client, both on their own connections to one bus.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "SdBusEventFloor.h"

namespace bench_support {

// Answers SendSms(vv) -> v on /echo, interface org.telvra.Bench.Echo, as the gateway does, but
// with no work: it reads both texts and answers the integer 1.
class SdBusEchoServer {
 public:
  // Connects to the bus at `address`; ok() says whether it is serving.
  explicit SdBusEchoServer(const std::string& address);
  ~SdBusEchoServer();
  SdBusEchoServer(const SdBusEchoServer&) = delete;
  SdBusEchoServer& operator=(const SdBusEchoServer&) = delete;

  // Whether the server is connected and serving.
  bool ok() const { return bus_ != nullptr; }
  // The server's unique bus name.
  const std::string& uniqueName() const { return unique_; }

 private:
  SdBusPtr bus_;
  std::string unique_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client connection that calls the echo server and waits for each answer.
class SdBusEchoClient {
 public:
  explicit SdBusEchoClient(const std::string& address);

  // Whether the client is connected.
  bool ok() const { return bus_ != nullptr; }
  // One SendSms round trip to `server`; false when it failed.
  bool sendSms(const std::string& server, const char* recipient, const char* text);

 private:
  SdBusPtr bus_;
};

}  // namespace bench_support

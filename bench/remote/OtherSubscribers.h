// SPDX-License-Identifier: MIT
// Subscribers besides the one being measured: processes of their own holding a number of
// connections to the bus each, every connection with one subscription and a sink that does
// nothing but answer the calls that ask for an answer, and a match on the gateway's Event
// signal. The daemon's cost per subscriber is what they show (with one connection per process,
// also the cost of waking that many processes).
#pragma once

#include <QProcess>
#include <QString>

#include <vector>

#include "PrivateBus.h"

namespace bench_support {

// Runs in a helper process: subscribes `count` sinks on their own connections, prints
// "ready", and serves them until standard input closes. The process's exit status.
int runOtherSubscribers(int count);

// The helper processes, seen from the benchmark: keep `count` other subscribers alive on `bus`,
// `perProcess` connections to a process.
class OtherSubscribers {
 public:
  OtherSubscribers(testing_support::PrivateBus& bus, int count, int perProcess);
  ~OtherSubscribers();
  OtherSubscribers(const OtherSubscribers&) = delete;
  OtherSubscribers& operator=(const OtherSubscribers&) = delete;

  // Whether every subscription is in place.
  bool ready() const { return ready_; }
  int count() const { return count_; }
  int perProcess() const { return perProcess_; }

 private:
  testing_support::PrivateBus& bus_;
  int count_;
  int perProcess_;
  std::vector<QProcess*> processes_;  // owned by bus_
  bool ready_ = false;
};

}  // namespace bench_support

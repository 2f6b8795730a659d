// SPDX-License-Identifier: MIT
// Subscribers besides the one being measured: a process of their own holding N connections to
// the bus, each with one subscription and a sink that does nothing but answer the calls that
// ask for an answer. The daemon's cost per subscriber is what they show.
#pragma once

#include <QProcess>
#include <QString>

#include "PrivateBus.h"

namespace bench_support {

// Runs in the helper process: subscribes `count` sinks on their own connections, prints
// "ready", and serves them until standard input closes. The process's exit status.
int runOtherSubscribers(int count);

// The helper process, seen from the benchmark: keeps `count` other subscribers alive on `bus`.
class OtherSubscribers {
 public:
  OtherSubscribers(testing_support::PrivateBus& bus, int count);
  ~OtherSubscribers();
  OtherSubscribers(const OtherSubscribers&) = delete;
  OtherSubscribers& operator=(const OtherSubscribers&) = delete;

  // Whether every subscription is in place.
  bool ready() const { return ready_; }
  int count() const { return count_; }

 private:
  testing_support::PrivateBus& bus_;
  int count_;
  QProcess* process_ = nullptr;
  bool ready_ = false;
};

}  // namespace bench_support

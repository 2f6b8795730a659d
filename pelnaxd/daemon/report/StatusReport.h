// SPDX-License-Identifier: MIT
// The Status answer: the service's state, the subscriptions, and every limit with its use and
// how often it was hit, read from the daemon's parts through their const sides.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>

#include "DaemonLimits.h"
#include "GatewayService.h"
#include "Handles.h"
#include "bus/CallTimes.h"
#include "bus/ConventionalApi.h"
#include "fanout/EventFanOut.h"
#include "limits/HeldCalls.h"
#include "limits/Outbound.h"

namespace pelnax::report {

// What the report reads.
struct StatusSources {
  const DaemonLimits& limits;
  DaemonProperties properties;
  const GatewayService& service;
  const EventFanOut& fanOut;
  const limits::HeldCalls& heldCalls;
  const limits::Outbound& outbound;
  const LimitHits& hits;
  const bus::CallTimes& callTimes;
};

class StatusReport {
 public:
  // The answer to the Status call `call`.
  remote::sdbus::Message reply(sd_bus_message* call, const StatusSources& from);

 private:
  // The heap in use, measured again only when the last measure is old compared with what it
  // cost: mallinfo2 walks every free block, which a fragmented heap has many of.
  std::uint64_t heapInUse();

  std::uint64_t heap_ = 0;
  std::chrono::steady_clock::time_point heapMeasuredAt_{};
  std::chrono::steady_clock::duration heapMeasureCost_{};
};

}  // namespace pelnax::report

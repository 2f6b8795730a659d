// SPDX-License-Identifier: MIT
// Which calls the daemon takes now (see Admission.h).
#include "limits/Admission.h"

#include <algorithm>

#include "DaemonShared.h"

namespace pelnax::limits {

using namespace shared;

Admission::Admission(const DaemonLimits& limits, const HeldCalls& heldCalls, EventFanOut& fanOut, Outbound& outbound,
                     LimitHits& hits)
    : limits_(limits), heldCalls_(heldCalls), fanOut_(fanOut), outbound_(outbound), hits_(hits) {}

Admission::Refusal Admission::busy(sd_bus_message* call, bool holdsAnswer) {
  if (holdsAnswer && heldCalls_.of(field(sd_bus_message_get_sender(call))) >= limits_.callsPerConnection) {
    ++hits_.callsPerConnection;
    return {true, busyReply(call, QStringLiteral("this connection has %1 calls waiting for their answer")
                                      .arg(limits_.callsPerConnection))};
  }
  if (std::uint64_t* hit = fanOut_.fullEventLimit(false)) {
    ++*hit;
    return {true, busyReply(call, QStringLiteral("%1 events wait to be fired and %2 incoming-message "
                                                 "event calls wait for their subscriber's answer")
                                      .arg(fanOut_.queuedEvents())
                                      .arg(fanOut_.awaitedCalls()))};
  }
  return {};
}

Admission::Refusal Admission::unread(sd_bus_message* call) {
  const auto backlog = outbound_.overLimit(field(sd_bus_message_get_sender(call)));
  if (!backlog) return {};
  const std::uint64_t limit = limits_.unreadBytesPerConnection;
  const std::uint64_t unread = backlog->bytes;
  ++hits_.unreadBytesPerConnection;
  // The refusals themselves may fill only a sixteenth more; beyond, a client that has not shown
  // for a second that it reads hears nothing until it does (one that pipelines many large calls
  // and reads them gets the refusals).
  if (unread < limit + std::max<std::uint64_t>(limit / 16, 1) || !backlog->deaf)
    return {true, busyReply(call, QStringLiteral("this connection has not read the last %1 bytes of answers and "
                                                 "events sent to it")
                                      .arg(unread))};
  return {true, {}};
}

}  // namespace pelnax::limits

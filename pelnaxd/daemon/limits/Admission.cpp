// SPDX-License-Identifier: MIT
#include "DaemonParts.h"

namespace pelnax {

using namespace parts;
namespace wire = remote::wire;
using sdbus::Message;

bool GatewayDaemon::refusedAsBusy(sd_bus_message* call, bool holdsAnswer) {
  const DaemonLimits& limits = options_.limits;
  if (holdsAnswer) {
    auto held = heldCallsOf_.find(field(sd_bus_message_get_sender(call)));
    if (held != heldCallsOf_.end() && held->second >= limits.callsPerConnection) {
      ++hits_.callsPerConnection;
      send(busyReply(call, QStringLiteral("this connection has %1 calls waiting for their answer")
                               .arg(limits.callsPerConnection)));
      return true;
    }
  }
  if (std::uint64_t* hit = fullEventLimit(false)) {
    ++*hit;
    send(busyReply(call, QStringLiteral("%1 events wait to be fired and %2 incoming-message "
                                        "event calls wait for their subscriber's answer")
                             .arg(queued_.size())
                             .arg(awaiting_.size())));
    return true;
  }
  return false;
}

std::uint64_t* GatewayDaemon::fullEventLimit(bool incoming) {
  const DaemonLimits& limits = options_.limits;
  auto of = [incoming](std::size_t limit) { return incoming ? incomingShare(limit) : limit; };
  if (queued_.size() >= of(limits.queuedEvents)) return &hits_.queuedEvents;
  if (queuedUnits_ >= of(limits.queuedEventUnits)) return &hits_.queuedEventUnits;
  if (awaiting_.size() >= of(limits.eventCalls)) return &hits_.eventCalls;
  if (awaitedBytes_ >= of(limits.eventCallBytes)) return &hits_.eventCallBytes;
  if (writeQueueBytes() >= of(limits.writeQueueBytes)) return &hits_.writeQueueBytes;
  return nullptr;
}

void GatewayDaemon::releaseCall(const std::string& owner) {
  auto it = heldCallsOf_.find(owner);
  if (it == heldCallsOf_.end()) return;
  if (--it->second == 0) heldCallsOf_.erase(it);
}
}  // namespace pelnax

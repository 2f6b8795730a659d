// SPDX-License-Identifier: MIT
// Which calls the daemon takes now: the calls held for each connection, the limits on events
// that make a call busy (EventFanOut::fullEventLimit), and the refusal of a connection that
// does not read what it is sent; and the sending that counts what it sends.
#include <algorithm>
#include <cstring>

#include "GatewayDaemon.h"

#include "DaemonShared.h"

namespace pelnax {

using namespace shared;
namespace wire = remote::wire;
using sdbus::Message;

bool GatewayDaemon::refusedAsBusy(sd_bus_message* call, bool holdsAnswer) {
  const DaemonLimits& limits = options_.limits;
  if (holdsAnswer) {
    if (heldCalls_.of(field(sd_bus_message_get_sender(call))) >= limits.callsPerConnection) {
      ++hits_.callsPerConnection;
      send(busyReply(call, QStringLiteral("this connection has %1 calls waiting for their answer")
                               .arg(limits.callsPerConnection)));
      return true;
    }
  }
  if (std::uint64_t* hit = fanOut_.fullEventLimit(false)) {
    ++*hit;
    send(busyReply(call, QStringLiteral("%1 events wait to be fired and %2 incoming-message "
                                        "event calls wait for their subscriber's answer")
                             .arg(fanOut_.queuedEvents())
                             .arg(fanOut_.awaitedCalls())));
    return true;
  }
  return false;
}

void GatewayDaemon::send(const Message& message, std::size_t bytes) {
  if (!message) return;
  // sd-bus itself drops the answer to a call that asked for none.
  const int r = outbound_.queue(message.get(), bytes, fanOut_.listeners());
  if (r < 0 && r != -ENOTCONN && r != -ECONNRESET) qWarning("pelnaxd: could not send a message: %s", std::strerror(-r));
}

bool GatewayDaemon::refusedForUnread(sd_bus_message* call) {
  const auto backlog = outbound_.overLimit(field(sd_bus_message_get_sender(call)));
  if (!backlog) return false;
  const std::uint64_t limit = options_.limits.unreadBytesPerConnection;
  const std::uint64_t unread = backlog->bytes;
  ++hits_.unreadBytesPerConnection;
  // The refusals themselves may fill only a sixteenth more; beyond, a client that has not shown
  // for a second that it reads hears nothing until it does (one that pipelines many large calls
  // and reads them gets the refusals).
  if (unread < limit + std::max<std::uint64_t>(limit / 16, 1) || !backlog->deaf)
    send(busyReply(call, QStringLiteral("this connection has not read the last %1 bytes of answers and events "
                                        "sent to it")
                             .arg(unread)));
  return true;
}

}  // namespace pelnax

// SPDX-License-Identifier: MIT
// Subscriptions by cookie: Advise, Unadvise, and the end of a subscriber's connection.
#include "fanout/EventFanOut.h"

#include <algorithm>

#include "DaemonShared.h"
#include "Protocol.h"
#include "automation/HResult.h"

namespace pelnax {

using namespace shared;
namespace wire = remote::wire;
using sdbus::Message;

void EventFanOut::advise(sd_bus_message* call) {
  const std::string owner(field(sd_bus_message_get_sender(call)));
  const char* rawPath = nullptr;
  if (sd_bus_message_read_basic(call, 'o', &rawPath) <= 0) rawPath = nullptr;
  const std::string path(field(rawPath));
  if (!rawPath) {
    // sd-bus reads no object path beyond its own limit of 65,535 bytes, long past ours.
    send(sdbus::errorReply(call, SD_BUS_ERROR_INVALID_ARGS,
                           QStringLiteral("The sink path is longer than %1 characters, the most a sink path may "
                                          "have")
                               .arg(wire::kMaxSinkPathLength)));
    return;
  }
  if (owner.empty() || path.empty()) {
    send(sdbus::errorReply(call, SD_BUS_ERROR_INVALID_ARGS,
                           QStringLiteral("Advise needs a caller on the bus and a sink path")));
    return;
  }
  // Every event would carry the path again, to every subscriber. Paths are ASCII: one byte is
  // one character.
  if (path.size() > static_cast<std::size_t>(wire::kMaxSinkPathLength)) {
    send(sdbus::errorReply(call, SD_BUS_ERROR_INVALID_ARGS,
                           QStringLiteral("A sink path is limited to %1 characters").arg(wire::kMaxSinkPathLength)));
    return;
  }
  const DaemonLimits& limits = limits_;
  std::size_t& ofOwner = subscriptionsOf_[owner];
  const bool firstOfOwner = ofOwner == 0;
  if (ofOwner >= limits.subscriptionsPerConnection || subscriptions_.size() >= limits.subscriptions) {
    const bool own = ofOwner >= limits.subscriptionsPerConnection;
    ++(own ? hits_.subscriptionsPerConnection : hits_.subscriptions);
    if (firstOfOwner) subscriptionsOf_.erase(owner);
    send(sdbus::errorReply(call, SD_BUS_ERROR_LIMITS_EXCEEDED,
                           own ? QStringLiteral("This connection already holds %1 subscriptions, the most one "
                                                "connection may hold; end one with Unadvise first")
                                     .arg(limits.subscriptionsPerConnection)
                               : QStringLiteral("The gateway already holds %1 subscriptions, the most it holds")
                                     .arg(limits.subscriptions)));
    return;
  }
  std::uint32_t cookie = nextCookie_;
  while (cookie == 0 || subscriptions_.count(cookie)) ++cookie;
  nextCookie_ = cookie + 1;
  ++ofOwner;
  subscriptions_.emplace(cookie, Subscription{owner, path, 0});
  Message reply = methodReturn(call);
  sdbus::check(sd_bus_message_append_basic(reply.get(), 'u', &cookie), "appending a cookie");
  send(reply);
  // What waited for a subscriber follows the answer.
  host_.subscribed();
}

void EventFanOut::unadvise(sd_bus_message* call) {
  std::uint32_t cookie = 0;
  sd_bus_message_read_basic(call, 'u', &cookie);
  auto it = subscriptions_.find(cookie);
  // A cookie means something only to the connection it was given to.
  if (it == subscriptions_.end() || it->second.owner != field(sd_bus_message_get_sender(call))) {
    const std::u16string why =
        u"This connection has no subscription with cookie " + wire::toU16(QString::number(cookie)) + u".";
    send(sdbus::failureReply(
        call, wire::Failure{automation::CONNECT_E_NOCONNECTION,
                            automation::ErrorInfo{std::u16string(sdbus::kGatewayErrorSource), why, u"", 0}}));
    return;
  }
  const std::string owner = it->second.owner;
  subscriptions_.erase(it);
  if (auto count = subscriptionsOf_.find(owner); count != subscriptionsOf_.end() && --count->second == 0)
    subscriptionsOf_.erase(count);
  send(methodReturn(call));
}

bool EventFanOut::holds(std::string_view owner) const { return subscriptionsOf_.find(owner) != subscriptionsOf_.end(); }

void EventFanOut::dropOwner(const std::string& owner) {
  std::erase_if(subscriptions_, [&](const auto& entry) { return entry.second.owner == owner; });
  subscriptionsOf_.erase(owner);
}
}  // namespace pelnax

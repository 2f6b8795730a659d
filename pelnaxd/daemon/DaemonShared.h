// SPDX-License-Identifier: MIT
// What the jobs of GatewayDaemon share, each job in its own file: the calls held for their
// answer, the answers awaited for one event, and a few small words about messages.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Codec.h"
#include "GatewayDaemon.h"

namespace pelnax::shared {

namespace sdbus = remote::sdbus;

// sd-bus refuses to queue more messages than this on one connection (ENOBUFS).
inline constexpr std::uint64_t kWriteQueueLimit = 384 * 1024;
// About how many bytes a message takes on the wire besides its texts (header and framing).
inline constexpr std::size_t kMessageOverhead = 256;

inline std::string_view field(const char* value) { return value ? std::string_view(value) : std::string_view(); }

inline QString qstring(std::u16string_view text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

inline sdbus::Message methodReturn(sd_bus_message* call) {
  sdbus::Message reply;
  sdbus::check(sd_bus_message_new_method_return(call, reply.out()), "creating a reply");
  return reply;
}

inline sdbus::Message busyReply(sd_bus_message* call, const QString& why) {
  return sdbus::errorReply(call, "org.telvra.Pelnax1.Error.Busy",
                           QStringLiteral("The gateway is busy: %1. Try again later.").arg(why));
}

}  // namespace pelnax::shared

namespace pelnax {

// Counts against its connection from the call's arrival until its answer has gone out (or the
// operation was dropped unanswered).
class GatewayDaemon::HeldCall {
 public:
  HeldCall(GatewayDaemon& daemon, std::string owner) : daemon_(daemon), owner_(std::move(owner)) {
    ++daemon_.heldCallsOf_[owner_];
  }
  ~HeldCall() { release(); }
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;
  void release() {
    if (released_) return;
    released_ = true;
    daemon_.releaseCall(owner_);
  }

 private:
  GatewayDaemon& daemon_;
  std::string owner_;
  bool released_ = false;
};

struct GatewayDaemon::Tally {
  std::size_t left = 0;
  std::function<void()> answered;
  std::function<void(bool)> taken;
  void took(bool yes) {
    if (!taken) return;
    auto once = std::move(taken);
    taken = nullptr;
    once(yes);
  }
};

struct GatewayDaemon::AwaitedCall {
  GatewayDaemon* daemon;
  std::uint32_t cookie;
  std::string owner;
  std::size_t bytes;
  std::shared_ptr<Tally> tally;
  remote::sdbus::Slot pending;
};

}  // namespace pelnax

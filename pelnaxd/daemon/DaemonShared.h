// SPDX-License-Identifier: MIT
// What the daemon's jobs share, each job in its own file: a few small words about messages.
#pragma once

#include <QString>

#include <cstdint>
#include <string_view>

#include "Codec.h"
#include "Handles.h"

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

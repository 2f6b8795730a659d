// SPDX-License-Identifier: MIT
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "DaemonParts.h"

namespace pelnax {

using namespace parts;
namespace wire = remote::wire;
using sdbus::Message;

void GatewayDaemon::send(const Message& message, std::size_t bytes) {
  if (!message) return;
  // sd-bus itself drops the answer to a call that asked for none.
  const int r = queueForWriting(message.get(), bytes);
  if (r < 0 && r != -ENOTCONN && r != -ECONNRESET) qWarning("pelnaxd: could not send a message: %s", std::strerror(-r));
}

int GatewayDaemon::queueForWriting(sd_bus_message* message, std::size_t bytes) {
  const int r = sd_bus_send(bus_.get(), message, nullptr);
  if (r == -ENOBUFS) ++refusedForWriting_;
  if (r < 0) return r;
  noteQueued(bytes);
  if (const char* to = sd_bus_message_get_destination(message)) {
    sentTo(to, bytes);
  } else {
    // A signal reaches every subscriber (and whoever else matches on it).
    for (const auto& entry : subscriptionsOf_) sentTo(entry.first, bytes);
  }
  return r;
}

void GatewayDaemon::noteQueued(std::size_t bytes) {
  writeSizes_.push_back(bytes);
  writeBytes_ += bytes;
  sentSinceTrim_ += bytes;
  std::uint64_t queued = 0;
  if (sd_bus_get_n_queued_write(bus_.get(), &queued) >= 0)
    mostQueuedForWriting_ = std::max(mostQueuedForWriting_, queued);
}

std::size_t GatewayDaemon::writeQueueBytes() {
  std::uint64_t queued = 0;
  if (sd_bus_get_n_queued_write(bus_.get(), &queued) < 0) queued = 0;
  // What has been written left from the front.
  while (writeSizes_.size() > queued) {
    writeBytes_ -= writeSizes_.front();
    writeSizes_.pop_front();
  }
  if (writeSizes_.empty()) writeSizes_.shrink_to_fit();
  return writeBytes_;
}

void GatewayDaemon::sentTo(const std::string& owner, std::size_t bytes) {
  // Only other connections read what we send; the bus daemon answers for itself.
  const char* self = nullptr;
  if (owner.empty() || owner[0] != ':' || (sd_bus_get_unique_name(bus_.get(), &self) >= 0 && self && owner == self))
    return;
  Unread& unread = unread_[owner];
  unread.sent += bytes;
  pingIfDue(owner, unread);
}

void GatewayDaemon::pingIfDue(const std::string& owner, Unread& unread) {
  // A ping per sixteenth of the limit: cheap beside what it confirms.
  const std::uint64_t every = std::max<std::uint64_t>(options_.limits.unreadBytesPerConnection / 16, 1);
  if (unread.sent - unread.confirmed < every) return;
  unread.daemon = this;
  unread.owner = owner;
  // The bus daemon says how much it still holds for the connection: it handles this call after
  // everything we sent before, so the rest has reached the client's socket. It knows the same
  // of a client that reads its answers but never dispatches a ping (one that only makes
  // blocking calls). A bus without its statistics interface leaves the ping to tell.
  if (statsAnswer_ && !unread.stats) {
    Message stats;
    if (sd_bus_message_new_method_call(bus_.get(), stats.out(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats") >= 0 &&
        sd_bus_message_append_basic(stats.get(), 's', owner.c_str()) >= 0 &&
        sd_bus_call_async(bus_.get(), unread.stats.out(), stats.get(), &GatewayDaemon::onStatsAnswer, &unread, 0) >=
            0) {
      unread.statsAt = unread.sent;
      noteQueued(kMessageOverhead);
    }
  }
  if (unread.ping) return;
  Message ping;
  if (sd_bus_message_new_method_call(bus_.get(), ping.out(), owner.c_str(), "/", "org.freedesktop.DBus.Peer",
                                     "Ping") < 0 ||
      sd_bus_message_set_auto_start(ping.get(), 0) < 0)
    return;
  // The slot lives in `unread`, which a map node holds in place.
  if (sd_bus_call_async(bus_.get(), unread.ping.out(), ping.get(), &GatewayDaemon::onPingAnswer, &unread, 0) < 0)
    return;
  unread.pingedAt = unread.sent;
  noteQueued(kMessageOverhead);
}

int GatewayDaemon::onPingAnswer(sd_bus_message* answer, void* data, sd_bus_error*) {
  auto* unread = static_cast<Unread*>(data);
  const std::string owner = unread->owner;
  unread->daemon->pingAnswered(owner, answer);
  return 1;
}

void GatewayDaemon::pingAnswered(const std::string& owner, sd_bus_message* answer) {
  auto it = unread_.find(owner);
  if (it == unread_.end()) return;
  Unread& unread = it->second;
  // Any answer but a time-out came after it had read everything sent before the ping: a client
  // without Peer.Ping says so in an error, which also comes only then.
  const bool read = !sd_bus_message_is_method_error(answer, SD_BUS_ERROR_TIMEOUT) &&
                    !sd_bus_message_is_method_error(answer, SD_BUS_ERROR_NO_REPLY);
  if (read) {
    unread.confirmed = std::max(unread.confirmed, unread.pingedAt);
    unread.heardAt = std::chrono::steady_clock::now();
  }
  // sd-bus holds the slot while its callback runs: dropping ours here is safe.
  unread.ping = sdbus::Slot();
  settleUnread(it);
}

int GatewayDaemon::onStatsAnswer(sd_bus_message* answer, void* data, sd_bus_error*) {
  auto* unread = static_cast<Unread*>(data);
  const std::string owner = unread->owner;
  unread->daemon->statsAnswered(owner, answer);
  return 1;
}

void GatewayDaemon::statsAnswered(const std::string& owner, sd_bus_message* answer) {
  auto it = unread_.find(owner);
  if (it == unread_.end()) return;
  Unread& unread = it->second;
  std::optional<std::uint32_t> outgoing;
  if (sd_bus_message_is_method_error(answer, nullptr)) {
    // No statistics on this bus (or not for us): the pings alone tell from now on.
    if (!sd_bus_message_is_method_error(answer, SD_BUS_ERROR_TIMEOUT) &&
        !sd_bus_message_is_method_error(answer, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
      statsAnswer_ = false;
  } else if (sd_bus_message_enter_container(answer, 'a', "{sv}") > 0) {
    while (sd_bus_message_enter_container(answer, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read_basic(answer, 's', &key) <= 0) break;
      std::uint32_t value = 0;
      if (key && std::strcmp(key, "OutgoingBytes") == 0 && sd_bus_message_read(answer, "v", "u", &value) > 0)
        outgoing = value;
      else if (sd_bus_message_skip(answer, "v") < 0)
        break;
      if (sd_bus_message_exit_container(answer) < 0) break;
    }
  }
  // What the bus daemon still holds is unread; the rest was in the client's socket (a few
  // hundred KiB at most, which it reads as it runs).
  if (outgoing) {
    unread.confirmed = std::max(unread.confirmed, unread.statsAt - std::min<std::uint64_t>(unread.statsAt, *outgoing));
    if (*outgoing < options_.limits.unreadBytesPerConnection / 16) unread.heardAt = std::chrono::steady_clock::now();
  }
  unread.stats = sdbus::Slot();
  settleUnread(it);
}

void GatewayDaemon::settleUnread(std::map<std::string, Unread, std::less<>>::iterator it) {
  Unread& unread = it->second;
  if (!unread.ping && !unread.stats && unread.sent == unread.confirmed) {
    unread_.erase(it);
    return;
  }
  pingIfDue(it->first, unread);
}

bool GatewayDaemon::refusedForUnread(sd_bus_message* call) {
  auto it = unread_.find(field(sd_bus_message_get_sender(call)));
  if (it == unread_.end()) return false;
  const std::uint64_t limit = options_.limits.unreadBytesPerConnection;
  const std::uint64_t unread = it->second.sent - it->second.confirmed;
  if (unread < limit) return false;
  ++hits_.unreadBytesPerConnection;
  // Asked again after a ping that timed out: it may have read meanwhile.
  pingIfDue(it->first, it->second);
  // The refusals themselves may fill only a sixteenth more; beyond, a client that has not shown
  // for a second that it reads hears nothing until it does (one that pipelines many large calls
  // and reads them gets the refusals).
  const bool deaf = std::chrono::steady_clock::now() - it->second.heardAt >= std::chrono::seconds(1);
  if (unread < limit + std::max<std::uint64_t>(limit / 16, 1) || !deaf)
    send(busyReply(call, QStringLiteral("this connection has not read the last %1 bytes of answers and events "
                                        "sent to it")
                             .arg(unread)));
  return true;
}

void GatewayDaemon::trimWhenIdle() {
  // Bursts leave freed blocks all over the heap, which glibc gives back only from its top.
  constexpr std::size_t kBurstBytes = std::size_t{4} * 1024 * 1024;
  if (sentSinceTrim_ < kBurstBytes || trim_.isActive() || !queued_.empty() || !awaiting_.empty()) return;
  trim_.start();
}

void GatewayDaemon::trimNow() {
  if (!queued_.empty() || !awaiting_.empty() || writeQueueBytes() > 0) {
    trim_.start();
    return;
  }
  sentSinceTrim_ = 0;
  malloc_trim(0);
}

}  // namespace pelnax

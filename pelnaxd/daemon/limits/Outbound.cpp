// SPDX-License-Identifier: MIT
#include "limits/Outbound.h"

#include <algorithm>
#include <cstring>

#include "DaemonShared.h"

namespace pelnax::limits {

using namespace shared;
using sdbus::Message;

Outbound::Outbound(sd_bus* bus, std::uint64_t unreadLimit) : bus_(bus), unreadLimit_(unreadLimit) {}

int Outbound::queue(sd_bus_message* message, std::size_t bytes, const Listeners& listeners) {
  const int r = sd_bus_send(bus_, message, nullptr);
  if (r == -ENOBUFS) ++refusedForWriting_;
  if (r < 0) return r;
  noteQueued(bytes);
  if (const char* to = sd_bus_message_get_destination(message)) {
    sentTo(to, bytes);
  } else {
    // A signal reaches every subscriber (and whoever else matches on it).
    for (const auto& entry : listeners) sentTo(entry.first, bytes);
  }
  return r;
}

void Outbound::noteQueued(std::size_t bytes) {
  writeSizes_.push_back(bytes);
  writeBytes_ += bytes;
  sentSinceTrim_ += bytes;
  std::uint64_t queued = 0;
  if (sd_bus_get_n_queued_write(bus_, &queued) >= 0) mostQueuedForWriting_ = std::max(mostQueuedForWriting_, queued);
}

std::size_t Outbound::writeQueueBytes() {
  std::uint64_t queued = 0;
  if (sd_bus_get_n_queued_write(bus_, &queued) < 0) queued = 0;
  // What has been written left from the front.
  while (writeSizes_.size() > queued) {
    writeBytes_ -= writeSizes_.front();
    writeSizes_.pop_front();
  }
  if (writeSizes_.empty()) writeSizes_.shrink_to_fit();
  return writeBytes_;
}

void Outbound::sentTo(const std::string& owner, std::size_t bytes) {
  // Only other connections read what we send; the bus daemon answers for itself.
  const char* self = nullptr;
  if (owner.empty() || owner[0] != ':' || (sd_bus_get_unique_name(bus_, &self) >= 0 && self && owner == self)) return;
  Unread& unread = unread_[owner];
  unread.sent += bytes;
  pingIfDue(owner, unread);
}

void Outbound::pingIfDue(const std::string& owner, Unread& unread) {
  // A ping per sixteenth of the limit: cheap beside what it confirms.
  const std::uint64_t every = std::max<std::uint64_t>(unreadLimit_ / 16, 1);
  if (unread.sent - unread.confirmed < every) return;
  unread.outbound = this;
  unread.owner = owner;
  // The bus daemon says how much it still holds for the connection: it handles this call after
  // everything we sent before, so the rest has reached the client's socket. It knows the same
  // of a client that reads its answers but never dispatches a ping (one that only makes
  // blocking calls). A bus without its statistics interface leaves the ping to tell.
  if (statsAnswer_ && !unread.stats) {
    Message stats;
    if (sd_bus_message_new_method_call(bus_, stats.out(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats") >= 0 &&
        sd_bus_message_append_basic(stats.get(), 's', owner.c_str()) >= 0 &&
        sd_bus_call_async(bus_, unread.stats.out(), stats.get(), &Outbound::onStatsAnswer, &unread, 0) >= 0) {
      unread.statsAt = unread.sent;
      noteQueued(kMessageOverhead);
    }
  }
  if (unread.ping) return;
  Message ping;
  if (sd_bus_message_new_method_call(bus_, ping.out(), owner.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping") < 0 ||
      sd_bus_message_set_auto_start(ping.get(), 0) < 0)
    return;
  // The slot lives in `unread`, which a map node holds in place.
  if (sd_bus_call_async(bus_, unread.ping.out(), ping.get(), &Outbound::onPingAnswer, &unread, 0) < 0) return;
  unread.pingedAt = unread.sent;
  noteQueued(kMessageOverhead);
}

int Outbound::onPingAnswer(sd_bus_message* answer, void* data, sd_bus_error*) {
  auto* unread = static_cast<Unread*>(data);
  const std::string owner = unread->owner;
  unread->outbound->pingAnswered(owner, answer);
  return 1;
}

void Outbound::pingAnswered(const std::string& owner, sd_bus_message* answer) {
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

int Outbound::onStatsAnswer(sd_bus_message* answer, void* data, sd_bus_error*) {
  auto* unread = static_cast<Unread*>(data);
  const std::string owner = unread->owner;
  unread->outbound->statsAnswered(owner, answer);
  return 1;
}

void Outbound::statsAnswered(const std::string& owner, sd_bus_message* answer) {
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
    if (*outgoing < unreadLimit_ / 16) unread.heardAt = std::chrono::steady_clock::now();
  }
  unread.stats = sdbus::Slot();
  settleUnread(it);
}

void Outbound::settleUnread(std::map<std::string, Unread, std::less<>>::iterator it) {
  Unread& unread = it->second;
  if (!unread.ping && !unread.stats && unread.sent == unread.confirmed) {
    unread_.erase(it);
    return;
  }
  pingIfDue(it->first, unread);
}

std::optional<Outbound::Backlog> Outbound::overLimit(std::string_view owner) {
  auto it = unread_.find(owner);
  if (it == unread_.end()) return std::nullopt;
  const std::uint64_t unread = it->second.sent - it->second.confirmed;
  if (unread < unreadLimit_) return std::nullopt;
  // Asked again after a ping that timed out: it may have read meanwhile.
  pingIfDue(it->first, it->second);
  const bool deaf = std::chrono::steady_clock::now() - it->second.heardAt >= std::chrono::seconds(1);
  return Backlog{unread, deaf};
}

std::uint64_t Outbound::unreadBy(std::string_view owner) const {
  auto it = unread_.find(owner);
  return it == unread_.end() ? 0 : it->second.sent - it->second.confirmed;
}

std::uint64_t Outbound::mostUnread() const {
  std::uint64_t most = 0;
  for (const auto& entry : unread_) most = std::max(most, entry.second.sent - entry.second.confirmed);
  return most;
}

void Outbound::forget(std::string_view owner) {
  if (auto it = unread_.find(owner); it != unread_.end()) unread_.erase(it);
}

}  // namespace pelnax::limits

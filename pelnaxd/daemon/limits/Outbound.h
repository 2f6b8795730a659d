// SPDX-License-Identifier: MIT
// What the daemon has sent and what its readers have not yet read: the messages waiting in our
// connection's write queue, and for each other connection the bytes sent to it that it has not
// shown to have read (the bus daemon's statistics on it, and a Peer.Ping answer, which comes
// only after everything sent before).
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Handles.h"

namespace pelnax::limits {

// What a small message (an answer without much in it, a short signal) is counted as.
inline constexpr std::size_t kSmallMessageBytes = 512;

class Outbound {
 public:
  // The connections that hear a signal, by unique name.
  using Listeners = std::map<std::string, std::size_t, std::less<>>;

  // Counts on `bus` (which outlives this); a connection is asked whether it reads after every
  // sixteenth of `unreadLimit`.
  Outbound(sd_bus* bus, std::uint64_t unreadLimit);
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // Queues `message` (about `bytes` long) for writing, counting it as unread by its destination
  // or, for a signal, by every one of `listeners`; sd-bus's answer.
  int queue(sd_bus_message* message, std::size_t bytes, const Listeners& listeners);
  // Counts a message of `bytes` that was queued for writing.
  void noteQueued(std::size_t bytes);
  // Counts `bytes` sent to `owner` as unread; asks it for a ping once enough is.
  void sentTo(const std::string& owner, std::size_t bytes);
  // Bytes of the messages in our connection's write queue now.
  std::size_t writeQueueBytes();

  // What `owner` has not read, once that reaches the limit (asking again whether it reads), and
  // whether it has not shown for a second that it reads.
  struct Backlog {
    std::uint64_t bytes = 0;
    bool deaf = false;
  };
  std::optional<Backlog> overLimit(std::string_view owner);
  // The bytes `owner` has not read.
  std::uint64_t unreadBy(std::string_view owner) const;
  // Forgets `owner`, whose connection has gone (the bus daemon drops what it left unread).
  void forget(std::string_view owner);

  // For the status report: the most one connection has not read, the bytes waiting to be
  // written, the most messages that waited at once and the messages sd-bus refused to queue.
  std::uint64_t mostUnread() const;
  std::size_t writeBytes() const { return writeBytes_; }
  std::uint64_t mostQueuedForWriting() const { return mostQueuedForWriting_; }
  std::uint64_t refusedForWriting() const { return refusedForWriting_; }
  // Bytes sent since memory was last given back, and that it was.
  std::size_t sentSinceTrim() const { return sentSinceTrim_; }
  void trimmed() { sentSinceTrim_ = 0; }

 private:
  // Bytes sent to one connection that it has not yet shown to have read.
  struct Unread {
    Outbound* outbound = nullptr;
    std::string owner;
    std::uint64_t sent = 0;       // bytes sent to it so far
    std::uint64_t confirmed = 0;  // of those, the bytes it has read
    std::uint64_t pingedAt = 0;   // `sent` when the outstanding ping went
    std::uint64_t statsAt = 0;    // `sent` when the outstanding statistics call went
    // When it last showed it reads (an answer to a ping), or when counting began.
    std::chrono::steady_clock::time_point heardAt = std::chrono::steady_clock::now();
    remote::sdbus::Slot ping;   // the outstanding ping, if any
    remote::sdbus::Slot stats;  // the outstanding call for the bus daemon's statistics on it
  };

  void pingIfDue(const std::string& owner, Unread& unread);
  static int onPingAnswer(sd_bus_message* answer, void* unread, sd_bus_error* error);
  void pingAnswered(const std::string& owner, sd_bus_message* answer);
  static int onStatsAnswer(sd_bus_message* answer, void* unread, sd_bus_error* error);
  void statsAnswered(const std::string& owner, sd_bus_message* answer);
  // Forgets `it` once everything sent has been read and nothing is being asked; else asks
  // whatever is due and not being asked.
  void settleUnread(std::map<std::string, Unread, std::less<>>::iterator it);

  sd_bus* bus_;
  std::uint64_t unreadLimit_;
  // Whether the bus daemon answers GetConnectionStats (until it says it does not).
  bool statsAnswer_ = true;
  // The sizes of the messages we queued for writing, oldest first, as far as they may still be
  // in the queue: sd-bus writes in order and tells only how many wait.
  std::deque<std::size_t> writeSizes_;
  std::size_t writeBytes_ = 0;
  std::size_t sentSinceTrim_ = 0;
  // The most messages waiting in our connection's write queue at once (the bus daemon reads them
  // only as fast as it routes), and the messages sd-bus refused to queue.
  std::uint64_t mostQueuedForWriting_ = 0;
  std::uint64_t refusedForWriting_ = 0;
  std::map<std::string, Unread, std::less<>> unread_;
};

}  // namespace pelnax::limits

// SPDX-License-Identifier: MIT
// What the daemon holds at most for its bus clients, so that no client can make it grow
// without bound or send a reply larger than the bus carries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelnax {

struct DaemonLimits {
  // Subscriptions one connection may hold (org.freedesktop.DBus.Error.LimitsExceeded beyond).
  std::size_t subscriptionsPerConnection = 16;
  // Subscriptions all connections together may hold.
  std::size_t subscriptions = 4096;
  // Calls of one connection the daemon holds unanswered (a StartServer waiting for the backend,
  // answers held for --events-before-reply); org.telvra.Pelnax1.Error.Busy beyond.
  std::size_t callsPerConnection = 64;
  // Events waiting to be fired, and the UTF-16 code units of their texts (8 MiB): calls that
  // cause events are refused as busy while either is reached; incoming messages stay with the
  // backend, which offers them again, once three quarters of it are (so that a flood of them
  // never makes those calls busy). The same holds for the totals of event calls and bytes and
  // for the write queue below.
  std::size_t queuedEvents = 10000;
  std::size_t queuedEventUnits = std::size_t{4} * 1024 * 1024;
  // Incoming-message event calls (event 3, the only event that awaits an answer) one
  // subscription may leave unanswered; it misses the incoming messages beyond (counted).
  std::size_t eventCallsPerSubscription = 1024;
  // The bytes of those calls one subscription may leave unanswered (the calls wait in this
  // daemon's write queue, the bus daemon's queue for the subscriber or the subscriber itself,
  // until it answers): it misses the incoming messages beyond, as above.
  std::size_t eventCallBytesPerSubscription = std::size_t{4} * 1024 * 1024;
  // Each connection's share of the totals below, over all its subscriptions, so that one
  // connection never reaches them alone: its subscriptions miss the incoming messages beyond.
  std::size_t eventCallsPerConnection = 4096;
  std::size_t eventCallBytesPerConnection = std::size_t{8} * 1024 * 1024;
  // Incoming-message event calls awaiting an answer from all subscribers together (no other
  // event awaits one), like a full queue. An event with no room in the incoming messages'
  // three quarters goes back to the backend whole, never to some subscribers only.
  std::size_t eventCalls = 16384;
  // The bytes of those calls from all subscribers together, and the bytes of every message
  // waiting in this daemon's write queue: the same.
  std::size_t eventCallBytes = std::size_t{32} * 1024 * 1024;
  std::size_t writeQueueBytes = std::size_t{32} * 1024 * 1024;
  // Bytes of answers and signals sent to one connection that it has not yet read (the daemon
  // asks the bus daemon how much it holds for it, and it for a Peer.Ping answer, which comes
  // only once it has read them): its calls get a
  // short org.telvra.Pelnax1.Error.Busy beyond, and no answer at all once even those pile up
  // and it has not answered a ping for a second, so that one client that never reads neither
  // grows this daemon nor the bus daemon.
  std::size_t unreadBytesPerConnection = std::size_t{16} * 1024 * 1024;
  // Records, and UTF-16 code units beyond the first record (1 MiB), in one Outbox page.
  std::size_t outboxPageRecords = 1000;
  std::size_t outboxPageUnits = std::size_t{512} * 1024;
  // Subscriptions listed in a Status answer (all are counted).
  std::size_t statusSubscriptions = 100;
};

// How often each limit refused or dropped something (the status report lists them).
struct LimitHits {
  std::uint64_t subscriptionsPerConnection = 0;
  std::uint64_t subscriptions = 0;
  std::uint64_t callsPerConnection = 0;
  std::uint64_t queuedEvents = 0;
  std::uint64_t queuedEventUnits = 0;
  std::uint64_t eventCallsPerSubscription = 0;
  std::uint64_t eventCalls = 0;
  std::uint64_t eventCallBytesPerSubscription = 0;
  std::uint64_t eventCallsPerConnection = 0;
  std::uint64_t eventCallBytesPerConnection = 0;
  std::uint64_t eventCallBytes = 0;
  std::uint64_t writeQueueBytes = 0;
  std::uint64_t unreadBytesPerConnection = 0;
};

}  // namespace pelnax

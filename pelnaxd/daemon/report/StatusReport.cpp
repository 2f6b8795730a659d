// SPDX-License-Identifier: MIT
// The Status answer: the service's state, the subscriptions, and every limit with its use.
#include "report/StatusReport.h"

#include <malloc.h>

#include <algorithm>

#include "DaemonShared.h"

namespace pelnax::report {

using namespace shared;
using sdbus::Message;

namespace {

// Builds the Status answer in one pass over the daemon's parts, which it reads through const
// references. The fields go out in a fixed order that callers read by position: service figures,
// the subscription list, heap, state texts, messages in flight, then the table of limits. The
// maxima for that table are gathered along the way, some while the subscriptions are being listed.
// Only the heap figure outlives a call: it is cached in the StatusReport object, so the same
// object has to serve successive calls for the cache to help.
template <class Map>
std::uint64_t largest(const Map& counts) {
  // The starting value is also the answer for an empty map, so a daemon without subscriptions
  // reports 0.
  std::uint64_t most = 0;
  for (const auto& entry : counts) most = std::max<std::uint64_t>(most, entry.second);
  return most;
}

}  // namespace

// Values are appended as they are worked out, so moving a block here changes the wire layout and
// not just the order of the work.
Message StatusReport::reply(sd_bus_message* call, const StatusSources& from) {
  const DaemonLimits& limits = from.limits;
  const GatewayService& service = from.service;
  const EventFanOut& fanOut = from.fanOut;
  const limits::Outbound& outbound = from.outbound;
  const LimitHits& hits = from.hits;
  const bus::CallTimes& times = from.callTimes;
  Message reply = methodReturn(call);
  sd_bus_message* m = reply.get();
  const DaemonProperties& now = from.properties;
  const MessageStore& store = service.store();
  // The 'b' in "biu" is read as an int from the variable arguments.
  const int started = now.started ? 1 : 0;
  const std::int32_t nextId = service.nextId();
  const auto outboxSize = static_cast<std::uint32_t>(store.outboxSize());
  sdbus::check(sd_bus_message_append(m, "biu", started, nextId, outboxSize), "appending the status");
  sdbus::check(sd_bus_message_open_container(m, 'a', "(usou)"), "opening the subscriptions");
  // These two need every subscription, including those that the list below leaves out.
  std::uint64_t mostWaiting = 0;
  std::uint64_t mostWaitingBytes = 0;
  std::size_t listed = 0;
  for (const auto& [cookie, s] : fanOut.subscriptions()) {
    mostWaiting = std::max<std::uint64_t>(mostWaiting, s.waiting);
    mostWaitingBytes = std::max<std::uint64_t>(mostWaitingBytes, s.waitingBytes);
    // Skips the listing but not the loop: with a limit of 2 and three subscriptions, the third is
    // not sent, yet its waiting calls and bytes have already counted towards the maxima.
    if (listed++ >= limits.statusSubscriptions) continue;
    sdbus::check(sd_bus_message_append(m, "(usou)", cookie, s.owner.c_str(), s.path.c_str(), s.waiting),
                 "appending a subscription");
  }
  sdbus::check(sd_bus_message_close_container(m), "closing the subscriptions");
  const std::uint64_t heap = heapInUse();
  sdbus::check(sd_bus_message_append_basic(m, 't', &heap), "appending the heap");
  sdbus::appendText(m, now.serviceState);
  sdbus::appendText(m, now.backend);
  // The backend words this text itself, so characters the bus cannot carry are to be replaced.
  sdbus::appendText(m, service.backend().describeState(), sdbus::Uncarried::Replace);
  const auto inFlight = static_cast<std::uint32_t>(service.inFlight());
  sdbus::check(sd_bus_message_append_basic(m, 'u', &inFlight), "appending the messages in flight");
  const ServiceLimits& kept = service.limits();
  // The two maxima are taken apart and may come from different connections: with one at 5 calls
  // and 100 bytes and another at 2 calls and 900 bytes, the rows show 5 and 900.
  EventFanOut::Awaited mostOfConnection;
  for (const auto& entry : fanOut.awaitedOf()) {
    mostOfConnection.calls = std::max(mostOfConnection.calls, entry.second.calls);
    mostOfConnection.bytes = std::max(mostOfConnection.bytes, entry.second.bytes);
  }
  const std::uint64_t mostUnread = outbound.mostUnread();
  // Holding the figures as 64-bit integers matters: each 't' in "(sttt)" takes a uint64_t from the
  // variable arguments, and a narrower one would be misread. The member order matches that
  // signature.
  struct Row {
    const char* name;
    std::uint64_t inUse, limit, hits;
  };
  // Each row pairs a present or peak figure with its limit and the times that limit was hit. Both
  // stored-message rows carry the same store.pruned() count, so the two must not be added up. The
  // file size has no limit to show and gives 0 for limit and hits.
  const Row rows[] = {
      // Settled messages beyond the retention leave the store a slice at a time (pruned).
      {"stored outgoing messages", store.outgoingRows(), store.options().retention.messages, store.pruned()},
      {"stored incoming messages", store.incomingRows(), store.options().retention.messages, store.pruned()},
      {"incoming messages waiting for a subscriber", store.incomingWaiting(), store.options().retention.messages, 0},
      {"message store file (bytes)", store.fileBytes(), 0, 0},
      {"messages being sent or waiting to be retried", service.unsettled(), kept.messagesInFlight,
       service.refusedBusy()},
      {"subscriptions", fanOut.subscriptions().size(), limits.subscriptions, hits.subscriptions},
      {"subscriptions of one connection", largest(fanOut.listeners()), limits.subscriptionsPerConnection,
       hits.subscriptionsPerConnection},
      {"calls held for one connection", from.heldCalls.most(), limits.callsPerConnection, hits.callsPerConnection},
      {"events queued", fanOut.queuedEvents(), limits.queuedEvents, hits.queuedEvents},
      {"queued event text (UTF-16 code units)", fanOut.queuedUnits(), limits.queuedEventUnits, hits.queuedEventUnits},
      {"incoming-message event calls awaiting one subscriber", mostWaiting, limits.eventCallsPerSubscription,
       hits.eventCallsPerSubscription},
      {"incoming-message event calls awaiting an answer", fanOut.awaitedCalls(), limits.eventCalls, hits.eventCalls},
      {"bytes of incoming-message event calls awaiting one subscriber", mostWaitingBytes,
       limits.eventCallBytesPerSubscription, hits.eventCallBytesPerSubscription},
      {"incoming-message event calls awaiting one connection", mostOfConnection.calls, limits.eventCallsPerConnection,
       hits.eventCallsPerConnection},
      {"bytes of incoming-message event calls awaiting one connection", mostOfConnection.bytes,
       limits.eventCallBytesPerConnection, hits.eventCallBytesPerConnection},
      {"bytes of incoming-message event calls awaiting an answer", fanOut.awaitedBytes(), limits.eventCallBytes,
       hits.eventCallBytes},
      {"bytes waiting to be written to the bus", outbound.writeBytes(), limits.writeQueueBytes, hits.writeQueueBytes},
      {"bytes one connection has not read", mostUnread, limits.unreadBytesPerConnection, hits.unreadBytesPerConnection},
      {"call handling time (slowest, microseconds)", times.slowestUs, times.kBudgetUs, times.overBudget},
      {"call handling CPU time (most, microseconds)", times.mostCpuUs, times.kBudgetUs, times.overCpuBudget},
      {"messages waiting to be written to the bus (most at once)", outbound.mostQueuedForWriting(), kWriteQueueLimit,
       outbound.refusedForWriting()},
  };
  sdbus::check(sd_bus_message_open_container(m, 'a', "(sttt)"), "opening the limits");
  for (const Row& row : rows)
    sdbus::check(sd_bus_message_append(m, "(sttt)", row.name, row.inUse, row.limit, row.hits), "appending a limit");
  sdbus::check(sd_bus_message_close_container(m), "closing the limits");
  return reply;
}

// Returns the kept figure while it is younger than 100 times the cost of measuring it: after a
// walk of 2 ms, calls in the next 200 ms get the same number. A time point of zero means nothing
// has been measured yet, which forces the first walk.
std::uint64_t StatusReport::heapInUse() {
  const auto now = std::chrono::steady_clock::now();
  // At most a hundredth of the daemon's time goes to measuring.
  if (heapMeasuredAt_.time_since_epoch().count() != 0 && now - heapMeasuredAt_ < 100 * heapMeasureCost_) return heap_;
  // uordblks covers blocks in use inside malloc's arenas; blocks that malloc maps on their own are
  // counted in another field, hblkhd.
  heap_ = static_cast<std::uint64_t>(mallinfo2().uordblks);
  // The clock is read again after the walk, so the difference from `now` is the cost and the age
  // counts from the end of the walk.
  heapMeasuredAt_ = std::chrono::steady_clock::now();
  heapMeasureCost_ = heapMeasuredAt_ - now;
  return heap_;
}

}  // namespace pelnax::report

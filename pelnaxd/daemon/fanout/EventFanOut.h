// SPDX-License-Identifier: MIT
// The event fan-out: the subscriptions by cookie, the daemon's own queue of events, and their
// firing, each event as one Event signal for all subscribers or, for an incoming message, as a
// call to each subscriber's sink whose answers are counted until one took it or none did.
#pragma once

#include <QObject>

#include <systemd/sd-bus.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Codec.h"
#include "DaemonLimits.h"
#include "GatewayService.h"
#include "Handles.h"
#include "limits/Outbound.h"

namespace pelnax {

// A QObject for the calls it posts to its own thread's event loop, which go with it.
class EventFanOut final : public QObject, public EventOutlet {
 public:
  // What the fan-out asks of the daemon that serves it.
  class Host {
   public:
    virtual ~Host() = default;
    // Sends `message` (about `bytes` long), counted as unread by whoever it reaches.
    virtual void sendCounted(const remote::sdbus::Message& message, std::size_t bytes) = 0;
    // Events were posted or fired: the daemon's properties may have changed.
    virtual void eventsMoved() = 0;
    // Events fired or answers came: the fan-out may be idle (see idle()).
    virtual void mayBeIdle() = 0;
    // A limit turned back incoming messages, and nothing is queued or awaited now: the backend
    // may offer them again.
    virtual void offerAgain() = 0;
    // A subscription was made (and answered): what waited for a subscriber may follow.
    virtual void subscribed() = 0;
  };

  struct Subscription {
    std::string owner;             // the subscriber's unique name: the only one that may end it
    std::string path;              // its sink object
    std::uint32_t waiting = 0;     // its incoming-message event calls still awaiting an answer
    std::size_t waitingBytes = 0;  // and their bytes
  };

  // What one connection's subscriptions leave unanswered together.
  struct Awaited {
    std::size_t calls = 0;
    std::size_t bytes = 0;
  };

  // Fires on `bus` through `outbound` (both outlive this), within `limits`, counting every
  // refusal in `hits`; an event call waits `callbackTimeoutMs` for its answer.
  EventFanOut(sd_bus* bus, limits::Outbound& outbound, Host& host, const DaemonLimits& limits, LimitHits& hits,
              int callbackTimeoutMs);
  ~EventFanOut() override;
  EventFanOut(const EventFanOut&) = delete;
  EventFanOut& operator=(const EventFanOut&) = delete;

  // --- subscriptions (Subscriptions.cpp) ----------------------------------------------------
  // Advise and Unadvise, answered.
  void advise(sd_bus_message* call);
  void unadvise(sd_bus_message* call);
  // Whether `owner` holds subscriptions, and ends them all (its connection has gone).
  bool holds(std::string_view owner) const;
  void dropOwner(const std::string& owner);

  // --- events (EventFanOut.cpp) ---------------------------------------------------------------
  // Queues `event` unless a limit is reached; an event with `taken` (an incoming message the
  // backend keeps) then hears false from the event loop instead.
  void post(GatewayEvent event, std::function<void(bool taken)> taken) override;
  // Fires `events` now, after those queued earlier, and runs `answered` once every subscriber
  // has answered them (at once when there are none, before anything queued).
  void fireThen(std::vector<GatewayEvent> events, std::function<void()> answered);
  // Fires `events` from the event loop, after everything queued before.
  void fireLater(std::vector<GatewayEvent> events);
  // The limit on events that is reached now (its hit counter), or null. Incoming messages from
  // the backend, which can wait there, get three quarters of each: a flood of them never makes
  // the calls that cause events busy.
  std::uint64_t* fullEventLimit(bool incoming);
  static std::size_t incomingShare(std::size_t limit) { return limit - limit / 4; }

  // --- what it holds now ----------------------------------------------------------------------
  const std::map<std::uint32_t, Subscription>& subscriptions() const { return subscriptions_; }
  // The subscribed connections (unique names) with their subscriptions' count: who hears a
  // signal sent to subscribers.
  const limits::Outbound::Listeners& listeners() const { return subscriptionsOf_; }
  // Events waiting to be fired, and the UTF-16 code units of their texts.
  std::size_t queuedEvents() const { return queued_.size(); }
  std::size_t queuedUnits() const { return queuedUnits_; }
  // Incoming-message event calls awaiting an answer, their bytes, and the same by connection.
  std::size_t awaitedCalls() const { return awaiting_.size(); }
  std::size_t awaitedBytes() const { return awaitedBytes_; }
  const std::map<std::string, Awaited, std::less<>>& awaitedOf() const { return awaitedOf_; }
  // Nothing queued and no answer awaited.
  bool idle() const { return queued_.empty() && awaiting_.empty(); }

 private:
  // An event waiting to be fired, and who wants to hear whether a subscriber took it.
  struct QueuedEvent {
    GatewayEvent event;
    std::function<void(bool taken)> taken;
    std::size_t units = 0;  // UTF-16 code units of its texts
  };
  // Answers still awaited for one event.
  struct Tally;
  // An incoming-message event call awaiting a subscriber's answer.
  struct AwaitedCall;

  // Queues `event` (the caller has checked the limits).
  void enqueue(GatewayEvent event, std::function<void(bool taken)> taken);
  void scheduleDrain();
  // Fires a batch of the queued events; posts itself again while more wait.
  void drain();
  // While this much waits in the write queue, events wait in our own queue: an answer queued
  // behind it leaves within milliseconds.
  static constexpr std::size_t kDrainPauseBytes = std::size_t{1} << 20;
  // Once nothing is queued or awaited, offers again the incoming messages a limit turned back
  // while clients were subscribed, so that they need not wait for the next subscription.
  void offerAgainWhenIdle();
  // The event call to `subscription`'s sink.
  remote::sdbus::Message eventCall(const Subscription& subscription, std::int32_t dispId,
                                   const remote::sdbus::EncodedList& args);
  // The Event signal for the events that await no answer: one message for every subscriber.
  remote::sdbus::Message subscribersSignal(std::int32_t dispId, const remote::sdbus::EncodedList& args);
  // Sends `event` to every subscriber now. An incoming message (or an event with `taken`) is a
  // call awaiting each answer: `answered` runs when all have answered, `taken` once the first
  // has answered with success (or, with false, when none did). Other events are one Event
  // signal: `answered` runs once it is sent.
  void fireNow(const GatewayEvent& event, std::function<void()> answered = {}, std::function<void(bool)> taken = {});
  // fireNow's messages to the subscribers; true when they await answers (and took `answered`).
  bool toSubscribers(const GatewayEvent& event, const remote::sdbus::EncodedList& args, std::function<void()>& answered,
                     std::function<void(bool)> taken);
  static int onEventAnswer(sd_bus_message* answer, void* awaited, sd_bus_error* error);
  void eventAnswered(AwaitedCall* awaited, sd_bus_message* answer);
  void send(const remote::sdbus::Message& message, std::size_t bytes = limits::kSmallMessageBytes) {
    host_.sendCounted(message, bytes);
  }

  sd_bus* bus_;
  limits::Outbound& outbound_;
  Host& host_;
  const DaemonLimits limits_;
  LimitHits& hits_;
  const int callbackTimeoutMs_;
  std::map<std::uint32_t, Subscription> subscriptions_;
  // Subscriptions by connection (unique name).
  limits::Outbound::Listeners subscriptionsOf_;
  std::uint32_t nextCookie_ = 1;
  // Our own queue (rather than one posted call per event): it gives its memory back once the
  // burst is over.
  std::deque<QueuedEvent> queued_;
  std::size_t queuedUnits_ = 0;
  bool drainPosted_ = false;
  // An incoming message went back to the backend for a limit while clients were subscribed.
  bool offerAgain_ = false;
  std::map<std::string, Awaited, std::less<>> awaitedOf_;
  std::size_t awaitedBytes_ = 0;
  // Incoming-message event calls awaiting their answer (no other event awaits one); a node
  // per call, so that nothing stays allocated for the busiest moment after it has passed.
  std::map<AwaitedCall*, std::unique_ptr<AwaitedCall>> awaiting_;
};

}  // namespace pelnax

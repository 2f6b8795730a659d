// SPDX-License-Identifier: MIT
// The event fan-out: the daemon's own queue of events, each fired as one Event signal for all
// subscribers or, for an incoming message, as a call to each subscriber's sink whose answers
// are counted; and the limits on what it holds.
#include "fanout/EventFanOut.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <cstring>

#include "Codec.h"
#include "DaemonShared.h"
#include "Sendsms_TLB.h"
#include "automation/HResult.h"
#include "bus/ConventionalApi.h"

namespace pelnax {

using namespace shared;
using automation::OleVariant;
using sdbus::Message;

namespace {

std::size_t unitsOf(const GatewayEvent& event) {
  std::size_t units = 0;
  for (const auto& arg : event.args)
    if (const std::u16string* text = arg.textIf()) units += text->size();
  return units;
}

// What a text the backend reports (an incoming message, an error) ends with when it was cut to
// the limit.
std::u16string cutMarker(std::size_t cut) {
  const std::string words = " [cut: " + std::to_string(cut) + " more characters]";
  return std::u16string(words.begin(), words.end());
}

// Cuts each text of `event` beyond kMaxTextLength to that length, ending in a marker that says
// how much was cut; never between the halves of a surrogate pair.
void capTexts(GatewayEvent& event) {
  for (auto& arg : event.args) {
    const std::u16string* text = arg.textIf();
    if (!text || text->size() <= kMaxTextLength) continue;
    std::size_t keep = kMaxTextLength - cutMarker(text->size()).size();
    if (keep > 0 && (*text)[keep - 1] >= 0xD800 && (*text)[keep - 1] <= 0xDBFF) --keep;
    qWarning("pelnaxd: a text of event %d was cut from %zu to at most %zu characters", event.dispId, text->size(),
             static_cast<std::size_t>(kMaxTextLength));
    std::u16string capped = text->substr(0, keep) + cutMarker(text->size() - keep);
    arg = OleVariant(std::move(capped));
  }
}

// About how many bytes a message with these texts takes on the wire.
std::size_t wireBytes(const sdbus::EncodedList& encoded, std::size_t count) {
  std::size_t bytes = kMessageOverhead;
  for (std::size_t i = 0; i < count; ++i) bytes += (encoded.text(i) ? encoded.text(i)->size() : 0) + 16;
  return bytes;
}

// Whether an event call's answer says the subscriber took the event: the sink answers with the
// status its handler returned (an answer without one counts as success).
bool tookEvent(sd_bus_message* answer) {
  if (!answer || sd_bus_message_is_method_error(answer, nullptr) > 0) return false;
  char type = 0;
  const int r = sd_bus_message_peek_type(answer, &type, nullptr);
  if (r == 0) return true;
  std::int32_t status = 0;
  if (r < 0 || type != 'i' || sd_bus_message_read_basic(answer, 'i', &status) <= 0) return false;
  return automation::succeeded(status);
}

}  // namespace

struct EventFanOut::Tally {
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

struct EventFanOut::AwaitedCall {
  EventFanOut* fanOut;
  std::uint32_t cookie;
  std::string owner;
  std::size_t bytes;
  std::shared_ptr<Tally> tally;
  sdbus::Slot pending;
};

EventFanOut::EventFanOut(sd_bus* bus, limits::Outbound& outbound, Host& host, const DaemonLimits& limits,
                         LimitHits& hits, int callbackTimeoutMs)
    : bus_(bus),
      outbound_(outbound),
      host_(host),
      limits_(limits),
      hits_(hits),
      callbackTimeoutMs_(callbackTimeoutMs) {}

EventFanOut::~EventFanOut() = default;

void EventFanOut::fireThen(std::vector<GatewayEvent> events, std::function<void()> answered) {
  if (events.empty()) {
    answered();
    return;
  }
  // Events caused earlier go first, then these; `answered` once every subscriber has answered
  // every one of these.
  while (!queued_.empty()) {
    QueuedEvent earlier = std::move(queued_.front());
    queued_.pop_front();
    queuedUnits_ -= earlier.units;
    fireNow(earlier.event, {}, std::move(earlier.taken));
  }
  auto pending = std::make_shared<std::size_t>(events.size());
  auto done = [pending, answered = std::move(answered)] {
    if (--*pending != 0) return;
    answered();
  };
  for (auto& event : events) {
    capTexts(event);
    fireNow(event, done);
  }
}

void EventFanOut::post(GatewayEvent event, std::function<void(bool taken)> taken) {
  // What the backend reports cannot be refused; a message it can keep waits with it instead
  // while the queue is full, and is offered again once the daemon is idle (offerAgainWhenIdle).
  std::uint64_t* hit = taken ? fullEventLimit(true) : nullptr;
  if (hit) {
    ++*hit;
    if (!subscriptions_.empty()) offerAgain_ = true;
    QMetaObject::invokeMethod(
        this, [taken = std::move(taken)] { taken(false); }, Qt::QueuedConnection);
    return;
  }
  enqueue(std::move(event), std::move(taken));
  scheduleDrain();
  host_.eventsMoved();
}

void EventFanOut::enqueue(GatewayEvent event, std::function<void(bool taken)> taken) {
  // Texts from the backend are held to the limit sending has: a longer one is cut (marked).
  capTexts(event);
  const std::size_t units = unitsOf(event);
  queuedUnits_ += units;
  queued_.push_back(QueuedEvent{std::move(event), std::move(taken), units});
}

void EventFanOut::scheduleDrain() {
  if (queued_.empty() || drainPosted_) return;
  drainPosted_ = true;
  QMetaObject::invokeMethod(this, &EventFanOut::drain, Qt::QueuedConnection);
}

void EventFanOut::fireLater(std::vector<GatewayEvent> events) {
  for (auto& event : events) enqueue(std::move(event), {});
  scheduleDrain();
}

void EventFanOut::drain() {
  drainPosted_ = false;
  // While the bus daemon takes our messages slower than they come, the events wait here
  // (within their own caps) rather than in the write queue.
  if (!queued_.empty() && outbound_.writeQueueBytes() >= kDrainPauseBytes) {
    drainPosted_ = true;
    QTimer::singleShot(2, this, &EventFanOut::drain);
    return;
  }
  // A bounded batch, so that calls waiting meanwhile are served between batches.
  for (int n = 0; n < 64 && !queued_.empty() && outbound_.writeQueueBytes() < kDrainPauseBytes; ++n) {
    QueuedEvent next = std::move(queued_.front());
    queued_.pop_front();
    queuedUnits_ -= next.units;
    fireNow(next.event, {}, std::move(next.taken));
  }
  scheduleDrain();
  host_.eventsMoved();
  offerAgainWhenIdle();
  host_.mayBeIdle();
}

void EventFanOut::offerAgainWhenIdle() {
  if (!offerAgain_ || !queued_.empty() || !awaiting_.empty()) return;
  offerAgain_ = false;
  // Queued behind the backend's release of those messages, which is posted too.
  QMetaObject::invokeMethod(
      this, [this] { host_.offerAgain(); }, Qt::QueuedConnection);
}

Message EventFanOut::eventCall(const Subscription& subscription, std::int32_t dispId, const sdbus::EncodedList& args) {
  Message call;
  sdbus::check(sd_bus_message_new_method_call(bus_, call.out(), subscription.owner.c_str(), subscription.path.c_str(),
                                              sdbus::kSinkInterface, sdbus::kSinkMember),
               "creating an event call");
  sdbus::check(sd_bus_message_set_auto_start(call.get(), 0), "marking an event call");
  sdbus::check(sd_bus_message_append_basic(call.get(), 'i', &dispId), "appending an event number");
  args.appendTo(call.get());
  return call;
}

Message EventFanOut::subscribersSignal(std::int32_t dispId, const sdbus::EncodedList& args) {
  Message signal;
  sdbus::check(
      sd_bus_message_new_signal(bus_, signal.out(), sdbus::kObjectPath, sdbus::kGatewayInterface, sdbus::kEventSignal),
      "creating an event signal");
  sdbus::check(sd_bus_message_append_basic(signal.get(), 'i', &dispId), "appending an event number");
  args.appendTo(signal.get());
  return signal;
}

void EventFanOut::fireNow(const GatewayEvent& event, std::function<void()> answered, std::function<void(bool)> taken) {
  // The texts are converted to UTF-8 once, for the signals and every subscriber's call; those a
  // backend reported that the bus cannot carry go with U+FFFD.
  const sdbus::EncodedList args(event.args, sdbus::Uncarried::Replace);
  const std::size_t bytes = wireBytes(args, event.args.size());
  Message signal = eventSignal(bus_, event, args);
  if (signal && event.dispId == pelnax_events::MessageReceived && taken) {
    // An incoming message is offered again until a subscriber takes it: announced once, when
    // one has.
    taken = [this, signal = std::move(signal), bytes, inner = std::move(taken)](bool yes) {
      if (yes) host_.sendCounted(signal, bytes);
      inner(yes);
    };
  }
  const bool awaitsAnswers = toSubscribers(event, args, answered, std::move(taken));
  // The typed signal for generic tools after the subscribers' messages, which the bus then
  // routes first; still before an answer that waited for the event.
  if (signal) host_.sendCounted(signal, bytes);
  if (!awaitsAnswers && answered) answered();
}

bool EventFanOut::toSubscribers(const GatewayEvent& event, const sdbus::EncodedList& args,
                                std::function<void()>& answered, std::function<void(bool)> taken) {
  // Only an incoming message waits for answers: it leaves the backend once a subscriber took
  // it. Every other event is one signal that the bus copies to each subscriber (their clients
  // match on it from this connection only), so its cost here does not grow with subscribers.
  // It goes out on this one connection in the order fired, which the bus keeps towards each
  // subscriber, event calls included.
  const std::size_t argsBytes = wireBytes(args, event.args.size());
  if (event.dispId != pelnax_events::MessageReceived && !taken) {
    if (!subscriptions_.empty()) {
      const Message signal = subscribersSignal(event.dispId, args);
      if (const int r = outbound_.queue(signal.get(), argsBytes, subscriptionsOf_); r < 0)
        qWarning("pelnaxd: could not send an event: %s", std::strerror(-r));
    }
    return false;
  }
  // A subscriber, or a connection, that leaves too many event calls or bytes unanswered (or has
  // not read what it was sent) misses the events beyond.
  const DaemonLimits& limits = limits_;
  std::vector<std::pair<Subscription*, std::uint32_t>> reached;
  std::size_t bytesInAll = 0;
  std::map<std::string_view, Awaited> added;
  for (auto& [cookie, subscription] : subscriptions_) {
    const std::size_t bytes = argsBytes + subscription.owner.size() + subscription.path.size();
    const Awaited& before =
        awaitedOf_.count(subscription.owner) ? awaitedOf_.find(subscription.owner)->second : Awaited{};
    const Awaited& more = added[subscription.owner];
    std::uint64_t* hit = nullptr;
    if (subscription.waiting >= limits.eventCallsPerSubscription)
      hit = &hits_.eventCallsPerSubscription;
    else if (subscription.waitingBytes + bytes > limits.eventCallBytesPerSubscription)
      hit = &hits_.eventCallBytesPerSubscription;
    else if (before.calls + more.calls >= limits.eventCallsPerConnection)
      hit = &hits_.eventCallsPerConnection;
    else if (before.bytes + more.bytes + bytes > limits.eventCallBytesPerConnection)
      hit = &hits_.eventCallBytesPerConnection;
    else if (outbound_.unreadBy(subscription.owner) >= limits.unreadBytesPerConnection)
      hit = &hits_.unreadBytesPerConnection;
    if (hit) {
      ++*hit;
      offerAgain_ = true;
      continue;
    }
    bytesInAll += bytes;
    added[subscription.owner].calls += 1;
    added[subscription.owner].bytes += bytes;
    reached.emplace_back(&subscription, cookie);
  }
  // An event the incoming messages' share of the totals has no room for goes back whole (it
  // stays with the backend, which offers it again): never to some subscribers and not the
  // others, and the calls that cause events never find the totals reached. Alone, it may take
  // the whole of them.
  const bool alone = awaiting_.empty();
  const std::size_t callRoom = alone ? limits.eventCalls : incomingShare(limits.eventCalls);
  const std::size_t byteRoom = alone ? limits.eventCallBytes : incomingShare(limits.eventCallBytes);
  if (awaiting_.size() + reached.size() > callRoom || awaitedBytes_ + bytesInAll > byteRoom) {
    ++(awaiting_.size() + reached.size() > callRoom ? hits_.eventCalls : hits_.eventCallBytes);
    offerAgain_ = true;
    reached.clear();
  }
  auto tally = std::make_shared<Tally>(Tally{reached.size(), std::move(answered), std::move(taken)});
  if (tally->left == 0) {
    tally->took(false);
    if (tally->answered) tally->answered();
    return true;
  }
  const std::uint64_t timeoutUs = static_cast<std::uint64_t>(std::max(callbackTimeoutMs_, 1)) * 1000u;
  for (auto [subscription, cookie] : reached) {
    const std::size_t bytes = argsBytes + subscription->owner.size() + subscription->path.size();
    // Never wait for a subscriber: the answer is taken whenever it comes (or times out).
    auto awaited = std::make_unique<AwaitedCall>(AwaitedCall{this, cookie, subscription->owner, bytes, tally, {}});
    const Message call = eventCall(*subscription, event.dispId, args);
    const int r = sd_bus_call_async(bus_, awaited->pending.out(), call.get(), &EventFanOut::onEventAnswer,
                                    awaited.get(), timeoutUs);
    ++subscription->waiting;
    subscription->waitingBytes += bytes;
    Awaited& ofOwner = awaitedOf_[subscription->owner];
    ++ofOwner.calls;
    ofOwner.bytes += bytes;
    awaitedBytes_ += bytes;
    AwaitedCall* raw = awaited.get();
    awaiting_.emplace(raw, std::move(awaited));
    if (r < 0) {
      // Counted as a subscriber that did not take it.
      eventAnswered(raw, nullptr);
      continue;
    }
    outbound_.noteQueued(bytes);
    outbound_.sentTo(subscription->owner, bytes);
  }
  return true;
}

int EventFanOut::onEventAnswer(sd_bus_message* answer, void* awaited, sd_bus_error*) {
  auto* call = static_cast<AwaitedCall*>(awaited);
  call->fanOut->eventAnswered(call, answer);
  return 1;
}

void EventFanOut::eventAnswered(AwaitedCall* awaited, sd_bus_message* answer) {
  const std::uint32_t cookie = awaited->cookie;
  const std::shared_ptr<Tally> tally = awaited->tally;
  const std::size_t bytes = awaited->bytes;
  if (auto owner = awaitedOf_.find(awaited->owner); owner != awaitedOf_.end()) {
    --owner->second.calls;
    owner->second.bytes -= std::min(owner->second.bytes, bytes);
    if (owner->second.calls == 0) awaitedOf_.erase(owner);
  }
  awaitedBytes_ -= std::min(awaitedBytes_, bytes);
  if (tookEvent(answer)) tally->took(true);
  // sd-bus holds the slot while its callback runs: dropping ours here is safe.
  awaiting_.erase(awaited);
  if (auto sub = subscriptions_.find(cookie); sub != subscriptions_.end() && sub->second.waiting > 0) {
    --sub->second.waiting;
    sub->second.waitingBytes -= std::min(sub->second.waitingBytes, bytes);
  }
  if (--tally->left == 0) {
    tally->took(false);
    if (tally->answered) tally->answered();
  }
  offerAgainWhenIdle();
  host_.mayBeIdle();
}

std::uint64_t* EventFanOut::fullEventLimit(bool incoming) {
  auto of = [incoming](std::size_t limit) { return incoming ? incomingShare(limit) : limit; };
  if (queued_.size() >= of(limits_.queuedEvents)) return &hits_.queuedEvents;
  if (queuedUnits_ >= of(limits_.queuedEventUnits)) return &hits_.queuedEventUnits;
  if (awaiting_.size() >= of(limits_.eventCalls)) return &hits_.eventCalls;
  if (awaitedBytes_ >= of(limits_.eventCallBytes)) return &hits_.eventCallBytes;
  if (outbound_.writeQueueBytes() >= of(limits_.writeQueueBytes)) return &hits_.writeQueueBytes;
  return nullptr;
}
}  // namespace pelnax

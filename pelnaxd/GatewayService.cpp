// SPDX-License-Identifier: MIT
#include "GatewayService.h"

#include <QDateTime>
#include <QtGlobal>

#include <algorithm>
#include <limits>
#include <string>

#include "Sendsms_TLB.h"
#include "SmsLength.h"

namespace pelnax {

using automation::ErrorInfo;
using automation::OleVariant;

namespace {

// A backend's state in the message store's meta table.
class StoredBackendState final : public BackendState {
 public:
  explicit StoredBackendState(MessageStore& store) : store_(store) {}
  // A store failure is logged and comes back as an empty string; the exception stops here and does
  // not reach the backend.
  std::string value(const std::string& key) const override {
    try {
      return store_.backendValue(key);
    } catch (const StoreError& e) {
      qWarning("pelnaxd: %s", e.what());
      return {};
    }
  }
  // False tells the backend that the value was not stored.
  bool setValue(const std::string& key, const std::string& value) override {
    try {
      store_.setBackendValue(key, value);
      return true;
    } catch (const StoreError& e) {
      qWarning("pelnaxd: %s", e.what());
      return false;
    }
  }

 private:
  // A reference only: the store has to outlive this object.
  MessageStore& store_;
};

Answer failure(automation::HRESULT status, std::u16string why) {
  return Answer{status, OleVariant(), ErrorInfo{std::u16string(kErrorSource), std::move(why), u"", 0}};
}

// Answers first and settles second, so the events follow the reply. settle is called even when
// there are no events.
void finish(Completion& done, Answer answer, std::vector<GatewayEvent> events = {}) {
  done.answer(std::move(answer));
  done.settle(std::move(events));
}

// "20 seconds", "1 second": a timeout rounded up to whole seconds.
std::u16string seconds(std::chrono::milliseconds span) {
  // Adding 999 before the division rounds up: 1500 ms gives 2499 / 1000 = 2, while 1000 ms gives
  // 1999 / 1000 = 1.
  const auto whole = (span.count() + 999) / 1000;
  const auto count = std::to_string(whole);
  return std::u16string(count.begin(), count.end()) + (whole == 1 ? u" second" : u" seconds");
}

std::int64_t nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

std::u16string u16(const char* text) { return QString::fromUtf8(text).toStdU16String(); }

std::u16string decimal(std::int64_t n) {
  const auto digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

// "24 hours", "10 minutes", "90 seconds": a span in its largest whole unit.
std::u16string duration(std::chrono::milliseconds span) {
  using namespace std::chrono;
  const auto count = [](auto n, const char16_t* one, const char16_t* many) {
    return decimal(n) + (n == 1 ? one : many);
  };
  // A unit is used only when the span divides by it evenly: 24 h gives "24 hours", but 90 min
  // fails here and comes out of the next test as "90 minutes".
  if (span >= hours(1) && span % hours(1) == milliseconds(0)) return count(span / hours(1), u" hour", u" hours");
  if (span >= minutes(1) && span % minutes(1) == milliseconds(0))
    return count(span / minutes(1), u" minute", u" minutes");
  // What is left is rounded up to seconds: 90500 ms gives 91499 / 1000 = 91.
  return count((span.count() + 999) / 1000, u" second", u" seconds");
}

// The limit counts UTF-16 units, which a person sees as characters with emoji counting double.
std::u16string textTooLong(std::size_t units) {
  // Needs units above kMaxTextLength, since the subtraction below is unsigned; sendSms calls this
  // only after that comparison.
  const std::string why =
      "The message text is too long: it counts as " + std::to_string(units) + " characters and at most " +
      std::to_string(kMaxTextLength) + " are allowed (most emoji count as two or more). Shorten it by " +
      std::to_string(units - kMaxTextLength) + (units - kMaxTextLength == 1 ? " character." : " characters.");
  return std::u16string(why.begin(), why.end());
}

}  // namespace

// Gives the refusal to show the caller, or nothing for an acceptable number. The empty test has to
// come before front(), which needs at least one character.
std::optional<std::u16string> recipientProblem(const OleVariant& recipient) {
  const std::u16string* text = recipient.textIf();
  if (!text) return u"The recipient must be a phone number given as text.";
  if (text->empty()) return u"The recipient is empty: enter a phone number such as +15550100123.";
  std::u16string_view digits(*text);
  // Only one plus is dropped; a second one fails the digit test, so "++1" is refused.
  if (digits.front() == u'+') digits.remove_prefix(1);
  if (digits.empty()) return u"The recipient \"+\" has no digits.";
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9')
      return u"The recipient is not a phone number: use digits only, optionally after a leading "
             u"\"+\".";
  }
  if (digits.size() > kMaxRecipientDigits) return u"The recipient is not a phone number: it has more than 15 digits.";
  return std::nullopt;
}

// Ties the backend to this service and its store, sets up the timers and queues what the store
// still holds unsettled. The backend is not started here; that waits for startServer.
GatewayService::GatewayService(std::unique_ptr<Backend> backend, EventOutlet& outlet,
                               std::chrono::milliseconds startTimeout, ServiceLimits limits,
                               std::unique_ptr<MessageStore> store, SendPolicy policy)
    : backend_(std::move(backend)),
      outlet_(outlet),
      startTimeout_(startTimeout),
      limits_(limits),
      policy_(policy),
      store_(store ? std::move(store) : std::make_unique<MessageStore>()) {
  backend_->setListener(this);
  backend_->setStoreIdentity(store_->identity());
  // Built on *store_, which is never null by now: a missing store was replaced by a default one
  // above.
  backendState_ = std::make_unique<StoredBackendState>(*store_);
  backend_->setState(backendState_.get());
  startGuard_.setSingleShot(true);
  // The timer is its own context object, so the connection ends together with the timer.
  QObject::connect(&startGuard_, &QTimer::timeout, &startGuard_, [this] { startTimedOut(); });
  clock_.setSingleShot(true);
  QObject::connect(&clock_, &QTimer::timeout, &clock_, [this] { onClock(); });
  housekeeping_.setSingleShot(true);
  QObject::connect(&housekeeping_, &QTimer::timeout, &housekeeping_, [this] { housekeep(); });
  recordAgain_.setSingleShot(true);
  recordAgain_.setInterval(1000);
  QObject::connect(&recordAgain_, &QTimer::timeout, &recordAgain_, [this] { recordUnrecorded(); });
  // What an earlier run left unsettled is taken up once the backend is ready.
  for (OutgoingMessage& m : store_->unsettled()) {
    // Puts the message in live_, so that inState later answers from memory instead of reading the
    // store.
    remember(m);
    // A waiting message keeps its stored retry time. The others go to toRecover_ for resume(),
    // with the backend's handle if they had been handed over.
    if (m.state == MessageState::Waiting)
      schedule(m.id, m.nextAttemptAt);
    else
      toRecover_.emplace_back(m.id, m.state == MessageState::HandedOver ? m.handle : std::string());
  }
  housekeeping_.start(0);
}

// The backend goes first: nothing it still has queued reaches this service.
GatewayService::~GatewayService() { backend_.reset(); }

// Queues the caller; the whole list is finished together by backendReady, or by failPendingStarts
// when the start fails, times out, is stopped or loses its backend.
void GatewayService::startServer(Completion done) {
  pendingStarts_.push_back(std::move(done));
  // Later callers wait for the start already under way.
  if (pendingStarts_.size() > 1) return;
  // Armed before start(), so a backend that reports ready from within that call finds the guard
  // running and stops it. Callers who join later do not extend it.
  startGuard_.start(startTimeout_);
  backend_->start();
}

void GatewayService::stopServer(Completion done) {
  if (!pendingStarts_.empty()) {
    startGuard_.stop();
    failPendingStarts(u"The SMS service was stopped before the " + backend_->name() + u" backend was ready.");
  }
  // Cleared before stop(), so a loss reported from within that call finds the service stopped and
  // posts no event.
  started_ = false;
  backend_->stop();
  finish(done, Answer{}, {GatewayEvent{pelnax_events::ServerStopped, {}}});
}

// Checks the arguments first, then the service's state and room, then stores the message and hands
// it to the backend. The reply carries only the id; what became of the message follows as events
// through tell().
void GatewayService::sendSms(const OleVariant& recipient, const OleVariant& messagetext, Completion done) {
  if (auto why = recipientProblem(recipient)) return finish(done, failure(automation::E_INVALIDARG, std::move(*why)));
  if (messagetext.isNull())
    return finish(done, failure(automation::E_INVALIDARG, u"The message text is missing (null)."));
  std::u16string text = messagetext.toText();
  if (text.size() > kMaxTextLength) return finish(done, failure(automation::E_INVALIDARG, textTooLong(text.size())));
  const std::size_t parts = smsLength(text).parts;
  if (auto why = smsLengthError(text, policy_.maxParts))
    return finish(done, failure(automation::E_INVALIDARG, std::move(*why)));
  // Being stopped is no failed call here: the caller gets a default Answer, and the reason travels
  // as an Error event.
  if (!started_)
    return finish(done, Answer{}, {error(kErrorServiceNotStarted, std::u16string(kServiceNotStartedText), 0)});
  if (store_->nextId() == 0) {
    // Ids are never reused while the store lives.
    return finish(done, failure(automation::E_FAIL,
                                u"The gateway has used up its message ids; start it with a new message "
                                u"store (--state-dir)."));
  }
  // Reaching the limit already refuses: with a limit of 100, the hundredth unsettled message is
  // accepted and the next one is not. Checked before accept(), so a refused message leaves no row
  // behind.
  if (store_->unsettledCount() >= limits_.messagesInFlight) {
    ++refusedBusy_;
    const auto count = std::to_string(limits_.messagesInFlight);
    return finish(done, failure(kBusyStatus, u"The gateway is busy: the " + backend_->name() + u" backend has " +
                                                 std::u16string(count.begin(), count.end()) +
                                                 u" messages it has not yet reported sent or "
                                                 u"failed. Try again later."));
  }
  OutgoingMessage message;
  // One reading serves as both the acceptance time and the start of the report deadline.
  const std::int64_t now = nowMs();
  try {
    // Accepted and handed over in one commit: the hand-over follows at once, and a crash
    // before it leaves a message the backend is asked about after the restart (or uncertain).
    message =
        store_->accept(*recipient.textIf(), text, static_cast<std::int32_t>(parts), now, MessageState::HandedOver);
  } catch (const StoreError& e) {
    return finish(done, failure(automation::E_FAIL, u16(e.what()) + u" The message was not accepted."));
  }
  remember(message);
  if (stateWatcher_) stateWatcher_(message);
  // Settled messages beyond the retention leave soon, not only at the hourly round.
  if (store_->outgoingRows() > store_->options().retention.messages + store_->unsettledCount() &&
      housekeeping_.remainingTime() != 0)
    housekeeping_.start(0);
  const std::int32_t id = message.id;
  // Kept under the id so that the first event about this message goes through the caller's own
  // completion. It has to be in place before send(), as the backend may report from within that
  // call.
  settles_.emplace(id, std::move(done.settle));
  // Goes out before send(), so the caller knows the id before an event can mention it.
  done.answer(Answer{automation::S_OK, OleVariant(id), std::nullopt});
  handedOver_.insert(id);
  schedule(id, deadlineFor(message, now));
  // Comes last: it moves the texts away, and a report made at once needs live_, settles_ and the
  // deadline already set.
  backend_->send(id, std::move(message.recipient), std::move(message.text));
}

// Keeps live_ to the unsettled messages: a settled state removes the entry, any other replaces it.
// The copy drops both texts to save memory, and handOver reads them back from the store.
void GatewayService::remember(const OutgoingMessage& message) {
  if (isSettled(message.state)) {
    live_.erase(message.id);
    return;
  }
  OutgoingMessage lite = message;
  lite.recipient.clear();
  lite.text.clear();
  live_[message.id] = std::move(lite);
}

// Hands over a message that waited or was accepted but not yet passed on; sendSms makes its own
// first hand-over.
void GatewayService::handOver(OutgoingMessage message) {
  const std::int64_t now = nowMs();
  // An empty recipient marks a copy from live_, because recipientProblem lets no message with an
  // empty one be accepted.
  if (message.recipient.empty()) {
    // What the service keeps in memory has no texts: the store has them.
    std::optional<OutgoingMessage> full;
    try {
      full = store_->outgoing(message.id);
    } catch (const StoreError& e) {
      qWarning("pelnaxd: %s", e.what());
    }
    if (!full) {
      // Nothing was changed or recorded yet, so the message keeps its state and simply comes due
      // again.
      schedule(message.id, now + policy_.firstRetry.count());
      return;
    }
    message.recipient = std::move(full->recipient);
    message.text = std::move(full->text);
  }
  message.state = MessageState::HandedOver;
  message.updatedAt = now;
  // messageDeferred derives the next wait from this count.
  ++message.attempts;
  // The store must say HandedOver before send() runs. A crash between the two then leaves a
  // message the backend is asked about, not one that is sent a second time.
  if (!record(message)) {
    // Not recorded as handed over, so not handed over: tried again shortly.
    schedule(message.id, now + policy_.firstRetry.count());
    return;
  }
  handedOver_.insert(message.id);
  schedule(message.id, deadlineFor(message, now));
  backend_->send(message.id, std::move(message.recipient), std::move(message.text));
}

// Each part after the first adds reportDeadlinePerPart: three parts add it twice, one part or none
// adds nothing. With 0 for `now` the result is the bare span, which deadlinePassed uses for its
// text.
std::int64_t GatewayService::deadlineFor(const OutgoingMessage& message, std::int64_t now) const {
  const auto extra = policy_.reportDeadlinePerPart * std::max(0, message.parts - 1);
  return now + (policy_.reportDeadline + extra).count();
}

// Store first, memory second: when the update throws, live_ stays as it was, and false tells the
// caller to keep the new state or try again.
bool GatewayService::record(const OutgoingMessage& message) {
  try {
    store_->update(message);
  } catch (const StoreError& e) {
    qWarning("pelnaxd: %s", e.what());
    return false;
  }
  remember(message);
  if (stateWatcher_) stateWatcher_(message);
  // This state supersedes one that waited to be recorded: the events about that one fire now,
  // before any about this one.
  if (auto it = unrecorded_.find(message.id); it != unrecorded_.end()) {
    // Moved out and erased before telling, because an event may lead back into this service and
    // change unrecorded_ under the iterator.
    auto events = std::move(it->second.events);
    unrecorded_.erase(it);
    for (GatewayEvent& event : events) tell(message.id, std::move(event));
  }
  return true;
}

// Records a new state and tells its event only once the store has it, so clients are not told of a
// state that a restart would forget.
void GatewayService::commit(OutgoingMessage message, std::optional<GatewayEvent> event) {
  const std::int32_t id = message.id;
  if (record(message)) {
    if (event) tell(id, std::move(*event));
    return;
  }
  // The store refused (the disk is full): the backend's word is kept here and recorded, then
  // told, as soon as the store takes it again.
  Unrecorded& waiting = unrecorded_[id];
  // The newer state replaces one already waiting, but events are appended, so those held back are
  // all told, in their order.
  waiting.message = std::move(message);
  if (event) waiting.events.push_back(std::move(*event));
  // A running timer is left alone; restarting it at each failure would let a stream of reports
  // push the retry back again and again.
  if (!recordAgain_.isActive()) recordAgain_.start();
}

// Walks a copy of the ids, because record() erases entries and the events it tells may add or
// remove others.
void GatewayService::recordUnrecorded() {
  std::vector<std::int32_t> ids;
  for (const auto& [id, waiting] : unrecorded_) ids.push_back(id);
  for (std::int32_t id : ids) {
    auto it = unrecorded_.find(id);
    if (it == unrecorded_.end()) continue;
    // Copied, since record() erases the map entry and still uses the message's id afterwards.
    const OutgoingMessage message = it->second.message;
    if (!record(message)) break;  // still refused: all of them wait
  }
  // Needed after a break, and also when telling the events left new entries waiting.
  if (!unrecorded_.empty()) recordAgain_.start();
}

// The gate for the backend's reports: gives a copy of the message only if its present state is one
// of `states`, so a repeated or outdated report falls through. For example, a second messageSent
// finds Sent and is dropped. Changes to the copy count only once committed, and a copy from live_
// has no texts.
std::optional<OutgoingMessage> GatewayService::inState(std::int32_t id, std::initializer_list<MessageState> states) {
  std::optional<OutgoingMessage> m;
  // A state not yet recorded is the message's state all the same.
  if (auto it = unrecorded_.find(id); it != unrecorded_.end()) {
    m = it->second.message;
  } else if (auto live = live_.find(id); live != live_.end()) {
    m = live->second;
  } else {
    // A late report about a settled message.
    try {
      m = store_->outgoing(id);
    } catch (const StoreError& e) {
      qWarning("pelnaxd: %s", e.what());
      return std::nullopt;
    }
  }
  if (!m || std::find(states.begin(), states.end(), m->state) == states.end()) return std::nullopt;
  return m;
}

// The first event about a message accepted in this run goes to the completion kept by sendSms.
// Later ones, and those about messages from an earlier run, go to the outlet.
void GatewayService::tell(std::int32_t id, GatewayEvent event) {
  if (auto it = settles_.find(id); it != settles_.end()) {
    // Taken out and erased before the call, so it runs once, and a nested tell() for the same id
    // goes to the outlet.
    auto settle = std::move(it->second);
    settles_.erase(it);
    settle({std::move(event)});
    return;
  }
  outlet_.post(std::move(event));
}

// A message has at most one due time, so an earlier one is dropped first. due_ is ordered by time
// for the clock and dueOf_ finds the entry by id; the two must change together.
void GatewayService::schedule(std::int32_t id, std::int64_t at) {
  unschedule(id);
  due_.emplace(at, id);
  dueOf_.emplace(id, at);
  armClock();
}

// Leaves the clock as it is: if it fires for a time removed here, onClock finds nothing due and
// arms it again. An unknown id is no error.
void GatewayService::unschedule(std::int32_t id) {
  auto it = dueOf_.find(id);
  if (it == dueOf_.end()) return;
  due_.erase({it->second, id});
  dueOf_.erase(it);
}

void GatewayService::armClock() {
  if (due_.empty()) {
    clock_.stop();
    return;
  }
  // An overdue time gives 0 instead of a negative wait, so the timer fires in the next round of
  // the event loop.
  const std::int64_t wait = std::max<std::int64_t>(0, due_.begin()->first - nowMs());
  // QTimer takes an int of milliseconds: far deadlines are re-armed when reached.
  clock_.start(static_cast<int>(std::min<std::int64_t>(wait, 24LL * 3600 * 1000)));
}

void GatewayService::onClock() {
  const std::int64_t now = nowMs();
  // A bounded batch per round; the rest follow from the event loop.
  for (int n = 0; n < 256 && !due_.empty() && due_.begin()->first <= now; ++n) {
    const std::int32_t id = due_.begin()->second;
    // Removed before the message is looked at, so an entry whose message has settled meanwhile
    // does not come due again.
    unschedule(id);
    auto m = inState(id, {MessageState::HandedOver, MessageState::Waiting, MessageState::Accepted});
    if (!m) continue;
    if (m->state == MessageState::HandedOver) {
      deadlinePassed(std::move(*m));
    } else if (now - m->acceptedAt >= policy_.validity.count()) {
      handedOver_.erase(id);
      m->state = MessageState::Failed;
      m->updatedAt = now;
      // Keeps the reason of the last deferral, if there was one, in front of the expiry.
      m->reason = (m->reason.empty() ? std::u16string() : m->reason + u" ") +
                  u"The message could not be sent within its validity of " + duration(policy_.validity) + u".";
      // Built before commit, which moves the message and its reason away.
      auto event = error(kErrorMessageNotSent, m->reason, id);
      commit(std::move(*m), std::move(event));
    } else if (started_) {
      handOver(std::move(*m));
    } else {
      // Due while stopped: handed over at the next start (resume()), and its validity still
      // runs out meanwhile.
      toRecover_.emplace_back(id, std::string());
      // This branch is reached only while now - acceptedAt is below the validity, so the new time
      // lies ahead and this loop does not pick the entry up again.
      schedule(id, m->acceptedAt + policy_.validity.count());
    }
  }
  armClock();
}

// Silence makes the message Uncertain, not Waiting, because sending again could deliver it twice.
// A late report can still settle it: messageSent and messageFailed accept Uncertain too.
void GatewayService::deadlinePassed(OutgoingMessage message) {
  const std::int32_t id = message.id;
  handedOver_.erase(id);
  message.state = MessageState::Uncertain;
  message.updatedAt = nowMs();
  message.reason = u"The " + backend_->name() + u" backend reported nothing about the message (id:" + decimal(id) +
                   u") within " + duration(std::chrono::milliseconds(deadlineFor(message, 0))) +
                   u": its fate is unknown, it may have been sent. It is not sent again.";
  auto event = error(kErrorMessageUncertain, message.reason, id);
  commit(std::move(message), std::move(event));
}

void GatewayService::resume() {
  // Taken over first, so that an entry added during the loop waits for the next resume() and does
  // not disturb the iteration.
  auto recovering = std::move(toRecover_);
  toRecover_.clear();
  const std::int64_t now = nowMs();
  for (const auto& [id, handle] : recovering) {
    auto m = inState(id, {MessageState::HandedOver, MessageState::Accepted, MessageState::Waiting});
    if (!m) continue;
    // A message that is only accepted or waiting is not with the backend and can be handed over.
    // One in HandedOver may already have gone out, so the backend is only asked about it.
    if (m->state != MessageState::HandedOver) {
      handOver(std::move(*m));
      continue;
    }
    handedOver_.insert(id);
    // The report deadline starts afresh and is set before recover(), so a backend that knows
    // nothing and says nothing still ends in deadlinePassed.
    schedule(id, deadlineFor(*m, now));
    backend_->recover(id, handle);
  }
  // Messages that came due while the service was stopped go now.
  armClock();
}

void GatewayService::subscribed() {
  backend_->offerPending();
  offerStored();
}

void GatewayService::offerPendingAgain() {
  backend_->offerPending();
  offerStored();
}

void GatewayService::postError(std::int32_t code, std::u16string text, std::int32_t param) {
  outlet_.post(error(code, std::move(text), param));
}

void GatewayService::backendReady() {
  if (pendingStarts_.empty()) return;  // a start that was abandoned
  startGuard_.stop();
  started_ = true;
  // Moved out before the completions run, so a startServer made from one of them begins a new list
  // and a new start.
  auto waiting = std::move(pendingStarts_);
  pendingStarts_.clear();
  for (auto& done : waiting) finish(done, Answer{}, {GatewayEvent{pelnax_events::ServerStarted, {}}});
  // Comes after the waiting callers were told ServerStarted, so events about recovered messages
  // follow it.
  resume();
}

void GatewayService::backendStartFailed(BackendFailure failure) {
  if (pendingStarts_.empty()) return;
  startGuard_.stop();
  started_ = false;
  failPendingStarts(std::move(failure.reason));
}

// Each caller gets its own copy of the reason, so it is not moved in the loop.
void GatewayService::failPendingStarts(std::u16string reason) {
  auto waiting = std::move(pendingStarts_);
  pendingStarts_.clear();
  for (auto& done : waiting) finish(done, failure(automation::E_FAIL, reason));
}

void GatewayService::startTimedOut() {
  if (pendingStarts_.empty()) return;
  started_ = false;
  // Abandon the start, so that a late "ready" does not leave the backend forwarding unseen.
  backend_->stop();
  failPendingStarts(u"The " + backend_->name() + u" backend did not get ready within " + seconds(startTimeout_) +
                    u"; `pelnaxd status` shows what it is waiting for.");
}

void GatewayService::messageSent(std::int32_t id) {
  // A late report of a message whose fate was unknown settles it after all.
  auto m = inState(id, {MessageState::HandedOver, MessageState::Uncertain});
  if (!m) return;  // not ours, or already reported
  unschedule(id);
  handedOver_.erase(id);
  m->state = MessageState::Sent;
  m->updatedAt = nowMs();
  // A message that was Uncertain still carries the explanation for that state.
  m->reason.clear();
  commit(std::move(*m), GatewayEvent{pelnax_events::MessageSent, {OleVariant(id)}});
}

// Final, with no further attempt; a failure worth retrying arrives through messageDeferred
// instead.
void GatewayService::messageFailed(std::int32_t id, BackendFailure failure) {
  auto m = inState(id, {MessageState::HandedOver, MessageState::Uncertain});
  if (!m) return;
  unschedule(id);
  handedOver_.erase(id);
  m->state = MessageState::Failed;
  m->updatedAt = nowMs();
  m->reason = std::move(failure.reason);
  auto event = error(kErrorMessageNotSent, m->reason, id);
  commit(std::move(*m), std::move(event));
}

// Puts a message the backend could not send for now back to Waiting with a growing delay, or fails
// it when the next attempt would come too late.
void GatewayService::messageDeferred(std::int32_t id, BackendFailure failure) {
  auto m = inState(id, {MessageState::HandedOver});
  if (!m) return;
  handedOver_.erase(id);
  const std::int64_t now = nowMs();
  // 30 s, 1 min, 2 min, ... up to the longest wait.
  auto wait = policy_.firstRetry;
  // A third attempt doubles twice. The test stops the growth at longestRetry and the min below
  // trims the overshoot: with a longest wait of 3600 s, 1920 s doubles to 3840 s and is cut to
  // 3600 s.
  for (int n = 1; n < m->attempts && wait < policy_.longestRetry; ++n) wait *= 2;
  wait = std::min(wait, policy_.longestRetry);
  m->updatedAt = now;
  m->reason = std::move(failure.reason);
  // Judged by the time of the next attempt, not by now: with a validity of 24 h, a message
  // accepted 23 h 50 min ago and due in 20 min fails at once.
  if (now + wait.count() - m->acceptedAt > policy_.validity.count()) {
    unschedule(id);
    m->state = MessageState::Failed;
    m->reason += u" The message could not be sent within its validity of " + duration(policy_.validity) + u".";
    auto event = error(kErrorMessageNotSent, m->reason, id);
    commit(std::move(*m), std::move(event));
    return;
  }
  m->state = MessageState::Waiting;
  m->nextAttemptAt = now + wait.count();
  // The flag stays with the message, so only its first deferral is told, however many follow.
  const bool tellNow = !m->toldWaiting;
  m->toldWaiting = true;
  // Replaces the report deadline, so no separate unschedule is needed on this path.
  schedule(id, m->nextAttemptAt);
  std::optional<GatewayEvent> event;
  if (tellNow)
    event = error(kErrorMessageWaiting,
                  m->reason + u" The message (id:" + decimal(id) +
                      u") waits and will be sent again; it fails if it cannot be sent within " +
                      duration(policy_.validity) + u".",
                  id);
  commit(std::move(*m), std::move(event));
}

// Accepts only HandedOver, so a message whose deadline already made it Uncertain is not announced
// twice.
void GatewayService::messageUncertain(std::int32_t id, BackendFailure failure) {
  auto m = inState(id, {MessageState::HandedOver});
  if (!m) return;
  unschedule(id);
  handedOver_.erase(id);
  m->state = MessageState::Uncertain;
  m->updatedAt = nowMs();
  m->reason = std::move(failure.reason) + u" Its fate is unknown: it may have been sent, and it is not sent again.";
  auto event = error(kErrorMessageUncertain, m->reason, id);
  commit(std::move(*m), std::move(event));
}

// Stores the backend's reference so that recover() can be given it after a restart. State and
// deadline stay as they are, and no event is told.
void GatewayService::messageHandle(std::int32_t id, std::string handle) {
  auto m = inState(id, {MessageState::HandedOver});
  if (!m) return;
  m->handle = std::move(handle);
  commit(std::move(*m), std::nullopt);
}

void GatewayService::messageDelivered(std::int32_t id) {
  auto m = inState(id, {MessageState::Sent, MessageState::Uncertain, MessageState::HandedOver});
  if (!m) return;
  // Read before the state changes: only a message in Sent has had its MessageSent event.
  const bool toldSent = m->state == MessageState::Sent;
  unschedule(id);
  handedOver_.erase(id);
  m->state = MessageState::Delivered;
  m->updatedAt = nowMs();
  m->reason.clear();
  // The window hears that it left if it has not yet.
  std::optional<GatewayEvent> event;
  if (!toldSent) event = GatewayEvent{pelnax_events::MessageSent, {OleVariant(id)}};
  commit(std::move(*m), std::move(event));
}

// Also accepted after Delivered, so a later bad report wins. The reverse does not hold, as
// messageDelivered does not list NotDelivered.
void GatewayService::messageNotDelivered(std::int32_t id, BackendFailure failure) {
  auto m =
      inState(id, {MessageState::Sent, MessageState::Uncertain, MessageState::HandedOver, MessageState::Delivered});
  if (!m) return;
  unschedule(id);
  handedOver_.erase(id);
  m->state = MessageState::NotDelivered;
  m->updatedAt = nowMs();
  m->reason = std::move(failure.reason);
  auto event = error(kErrorMessageNotDelivered,
                     u"The message (id:" + decimal(id) + u") was sent but not delivered: " + m->reason, id);
  commit(std::move(*m), std::move(event));
}

// The message passes from backend to store to subscriber, and each holder lets go only when the
// next one has it. A crash on the way can repeat a step but not lose the text.
void GatewayService::messageReceived(IncomingSms sms) {
  IncomingMessage message;
  try {
    message = store_->receive(sms.sender, sms.text, nowMs());
  } catch (const StoreError& e) {
    // It stays with the backend, which offers it again.
    qWarning("pelnaxd: %s The incoming message stays with the backend.", e.what());
    backend_->release(sms.token);
    return;
  }
  // Only now may the backend forget it.
  backend_->acknowledge(sms.token);
  offerIncoming(std::move(message));
}

// incomingPosted_ holds the ids now with the outlet; a failed insert means the same message was
// offered before and has had no answer yet.
void GatewayService::offerIncoming(IncomingMessage message) {
  if (!incomingPosted_.insert(message.id).second) return;  // already on its way
  const std::int64_t id = message.id;
  outlet_.post(incoming(std::move(message.sender), std::move(message.text)), [this, id](bool taken) {
    // Erased whether or not it was taken, so that an untaken message can be offered again.
    incomingPosted_.erase(id);
    if (!taken) return;  // it waits in the store for the next subscriber
    try {
      store_->markTaken(id, nowMs());
    } catch (const StoreError& e) {
      qWarning("pelnaxd: %s", e.what());
    }
  });
}

void GatewayService::offerStored() {
  if (store_->incomingWaiting() == 0) return;
  // A bounded number per offer: the daemon offers again once it is idle.
  constexpr std::size_t kOffered = 1000;
  std::vector<IncomingMessage> waiting;
  try {
    // Messages already posted still count as waiting in the store, so the limit grows by their
    // number: with 300 posted, 1300 rows are read, leaving room for 1000 new ones. offerIncoming
    // skips the posted ones.
    waiting = store_->waitingIncoming(0, kOffered + incomingPosted_.size());
  } catch (const StoreError& e) {
    qWarning("pelnaxd: %s", e.what());
    return;
  }
  for (IncomingMessage& m : waiting) offerIncoming(std::move(m));
}

// A loss during a start is reported as the failure of that start, one while running as an event,
// and one while stopped not at all.
void GatewayService::backendLost(BackendFailure failure) {
  if (!pendingStarts_.empty()) {
    startGuard_.stop();
    started_ = false;
    failPendingStarts(std::move(failure.reason));
    return;
  }
  if (!started_) return;
  // Makes sendSms refuse from now on and keeps a repeated report from posting a second event.
  started_ = false;
  outlet_.post(error(kErrorBackendLost, std::move(failure.reason), 0));
}

void GatewayService::backendProblem(BackendFailure problem) {
  // Told while started: a stopped service has nobody waiting on its backend.
  if (started_) outlet_.post(error(kErrorBackendProblem, std::move(problem.reason), 0));
}

GatewayEvent GatewayService::incoming(std::u16string sender, std::u16string text) {
  return GatewayEvent{pelnax_events::MessageReceived, {OleVariant(std::move(sender)), OleVariant(std::move(text))}};
}

// The order code, text, param is what a handler receives. Errors about one message put its id in
// `param`; those about the whole service put 0.
GatewayEvent GatewayService::error(std::int32_t code, std::u16string text, std::int32_t param) {
  return GatewayEvent{pelnax_events::Error, {OleVariant(code), OleVariant(std::move(text)), OleVariant(param)}};
}

void GatewayService::clearOutbox() {
  try {
    store_->clearOutbox();
  } catch (const StoreError& e) {
    qWarning("pelnaxd: %s", e.what());
  }
  // Pruning starts at once instead of waiting for the hourly round, even if clearing failed.
  housekeeping_.start(0);
}

void GatewayService::housekeep() {
  // A slice per round (about a millisecond), so that calls are served in between.
  constexpr std::size_t kSlice = 2000;
  bool more = false;
  try {
    more = store_->prune(nowMs(), kSlice);
  } catch (const StoreError& e) {
    qWarning("pelnaxd: %s", e.what());
  }
  // Runs again at once while rows remain, otherwise in an hour. A store failure leaves `more`
  // false, so it is not retried in a tight loop.
  housekeeping_.start(more ? 0 : 3600 * 1000);
}

}  // namespace pelnax

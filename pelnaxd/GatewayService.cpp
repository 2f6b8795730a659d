// SPDX-License-Identifier: MIT
#include "GatewayService.h"

#include <limits>
#include <string>

#include "Sendsms_TLB.h"

namespace pelnax {

using automation::ErrorInfo;
using automation::OleVariant;

namespace {

Answer failure(automation::HRESULT status, std::u16string why) {
  return Answer{status, OleVariant(), ErrorInfo{std::u16string(kErrorSource), std::move(why), u"", 0}};
}

void finish(Completion& done, Answer answer, std::vector<GatewayEvent> events = {}) {
  done.answer(std::move(answer));
  done.settle(std::move(events));
}

// "20 seconds", "1 second": a timeout rounded up to whole seconds.
std::u16string seconds(std::chrono::milliseconds span) {
  const auto whole = (span.count() + 999) / 1000;
  const auto count = std::to_string(whole);
  return std::u16string(count.begin(), count.end()) + (whole == 1 ? u" second" : u" seconds");
}

// The limit counts UTF-16 units, which a person sees as characters with emoji counting double.
std::u16string textTooLong(std::size_t units) {
  const std::string why = "The message text is too long: it counts as " + std::to_string(units) +
                          " characters and at most " + std::to_string(kMaxTextLength) +
                          " are allowed (most emoji count as two or more). Shorten it by " +
                          std::to_string(units - kMaxTextLength) +
                          (units - kMaxTextLength == 1 ? " character." : " characters.");
  return std::u16string(why.begin(), why.end());
}

}  // namespace

std::optional<std::u16string> recipientProblem(const OleVariant& recipient) {
  const std::u16string* text = recipient.textIf();
  if (!text) return u"The recipient must be a phone number given as text.";
  if (text->empty()) return u"The recipient is empty: enter a phone number such as +15550100123.";
  std::u16string_view digits(*text);
  if (digits.front() == u'+') digits.remove_prefix(1);
  if (digits.empty()) return u"The recipient \"+\" has no digits.";
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9')
      return u"The recipient is not a phone number: use digits only, optionally after a leading "
             u"\"+\".";
  }
  if (digits.size() > kMaxRecipientDigits)
    return u"The recipient is not a phone number: it has more than 15 digits.";
  return std::nullopt;
}

GatewayService::GatewayService(std::unique_ptr<Backend> backend, EventOutlet& outlet,
                               std::chrono::milliseconds startTimeout, ServiceLimits limits)
    : backend_(std::move(backend)),
      outlet_(outlet),
      startTimeout_(startTimeout),
      limits_(limits),
      outbox_(limits.outbox) {
  backend_->setListener(this);
  startGuard_.setSingleShot(true);
  QObject::connect(&startGuard_, &QTimer::timeout, &startGuard_, [this] { startTimedOut(); });
  releaseCleared_.setSingleShot(true);
  QObject::connect(&releaseCleared_, &QTimer::timeout, &releaseCleared_, [this] { releaseClearedSlice(); });
}

// The backend goes first: nothing it still has queued reaches this service.
GatewayService::~GatewayService() { backend_.reset(); }

void GatewayService::startServer(Completion done) {
  pendingStarts_.push_back(std::move(done));
  // Later callers wait for the start already under way.
  if (pendingStarts_.size() > 1) return;
  startGuard_.start(startTimeout_);
  backend_->start();
}

void GatewayService::stopServer(Completion done) {
  if (!pendingStarts_.empty()) {
    startGuard_.stop();
    failPendingStarts(u"The SMS service was stopped before the " + backend_->name() +
                      u" backend was ready.");
  }
  started_ = false;
  backend_->stop();
  finish(done, Answer{}, {GatewayEvent{pelnax_events::ServerStopped, {}}});
}

void GatewayService::sendSms(const OleVariant& recipient, const OleVariant& messagetext,
                             Completion done) {
  if (auto why = recipientProblem(recipient))
    return finish(done, failure(automation::E_INVALIDARG, std::move(*why)));
  if (messagetext.isNull())
    return finish(done, failure(automation::E_INVALIDARG, u"The message text is missing (null)."));
  std::u16string text = messagetext.toText();
  if (text.size() > kMaxTextLength)
    return finish(done, failure(automation::E_INVALIDARG, textTooLong(text.size())));
  if (!started_)
    return finish(done, Answer{},
                  {error(kErrorServiceNotStarted, std::u16string(kServiceNotStartedText), 0)});
  if (nextId_ == 0) {
    // Ids are never reused while the gateway lives.
    return finish(done, failure(automation::E_FAIL,
                                u"The gateway has used up its message ids; restart it."));
  }
  if (pendingSends_.size() >= limits_.messagesInFlight) {
    ++refusedBusy_;
    const auto count = std::to_string(limits_.messagesInFlight);
    return finish(done, failure(kBusyStatus, u"The gateway is busy: the " + backend_->name() +
                                                 u" backend has " +
                                                 std::u16string(count.begin(), count.end()) +
                                                 u" messages it has not yet reported sent or "
                                                 u"failed. Try again later."));
  }
  const std::int32_t id = nextId_;
  nextId_ = id == std::numeric_limits<std::int32_t>::max() ? 0 : id + 1;
  const std::u16string& to = *recipient.textIf();
  outbox_.add(OutboxEntry{id, to, text});
  pendingSends_.emplace(id, std::move(done.settle));
  done.answer(Answer{automation::S_OK, OleVariant(id), std::nullopt});
  backend_->send(id, to, std::move(text));
}

void GatewayService::subscribed() { backend_->offerPending(); }

void GatewayService::offerPendingAgain() { backend_->offerPending(); }

void GatewayService::postError(std::int32_t code, std::u16string text, std::int32_t param) {
  outlet_.post(error(code, std::move(text), param));
}

void GatewayService::backendReady() {
  if (pendingStarts_.empty()) return;  // a start that was abandoned
  startGuard_.stop();
  started_ = true;
  auto waiting = std::move(pendingStarts_);
  pendingStarts_.clear();
  for (auto& done : waiting) finish(done, Answer{}, {GatewayEvent{pelnax_events::ServerStarted, {}}});
}

void GatewayService::backendStartFailed(BackendFailure failure) {
  if (pendingStarts_.empty()) return;
  startGuard_.stop();
  started_ = false;
  failPendingStarts(std::move(failure.reason));
}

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
  failPendingStarts(u"The " + backend_->name() + u" backend did not get ready within " +
                    seconds(startTimeout_) + u"; `pelnaxd status` shows what it is waiting for.");
}

void GatewayService::messageSent(std::int32_t id) {
  auto it = pendingSends_.find(id);
  if (it == pendingSends_.end()) return;  // not ours, or already reported
  auto settle = std::move(it->second);
  pendingSends_.erase(it);
  settle({GatewayEvent{pelnax_events::MessageSent, {OleVariant(id)}}});
}

void GatewayService::messageFailed(std::int32_t id, BackendFailure failure) {
  auto it = pendingSends_.find(id);
  if (it == pendingSends_.end()) return;
  auto settle = std::move(it->second);
  pendingSends_.erase(it);
  settle({error(kErrorMessageNotSent, std::move(failure.reason), id)});
}

void GatewayService::messageReceived(IncomingSms sms) {
  const std::uint64_t token = sms.token;
  outlet_.post(incoming(std::move(sms.sender), std::move(sms.text)), [this, token](bool taken) {
    if (taken)
      backend_->acknowledge(token);
    else
      backend_->release(token);
  });
}

void GatewayService::backendLost(BackendFailure failure) {
  if (!pendingStarts_.empty()) {
    startGuard_.stop();
    started_ = false;
    failPendingStarts(std::move(failure.reason));
    return;
  }
  if (!started_) return;
  started_ = false;
  outlet_.post(error(kErrorBackendLost, std::move(failure.reason), 0));
}

GatewayEvent GatewayService::incoming(std::u16string sender, std::u16string text) {
  return GatewayEvent{pelnax_events::MessageReceived,
                      {OleVariant(std::move(sender)), OleVariant(std::move(text))}};
}

GatewayEvent GatewayService::error(std::int32_t code, std::u16string text, std::int32_t param) {
  return GatewayEvent{pelnax_events::Error,
                      {OleVariant(code), OleVariant(std::move(text)), OleVariant(param)}};
}

void GatewayService::clearOutbox() {
  outbox_.clear();
  if (outbox_.unreleased() > 0 && !releaseCleared_.isActive()) releaseCleared_.start(0);
}

void GatewayService::releaseClearedSlice() {
  // 0.1-0.2 ms of freeing per round (100,000 records took 5-10 ms).
  constexpr std::size_t kSlice = 2048;
  if (outbox_.releaseSome(kSlice)) releaseCleared_.start(0);
}

}  // namespace pelnax

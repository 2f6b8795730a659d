// SPDX-License-Identifier: MIT
// The gateway's service logic, the same for every SMS backend: state, message ids, outbox, input
// checks, what each operation answers and the events it causes. No transport here: whoever hosts
// the service (in-process object or daemon) sends the answers and fires the events, in order.
#pragma once

#include <QTimer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/ErrorInfo.h"
#include "automation/HResult.h"
#include "Outbox.h"
#include "automation/OleVariant.h"
#include "backends/Backend.h"

namespace pelnax {

// The fictional number (North American 555-01xx range, reserved for fiction) whose messages
// come straight back as incoming messages from the simulator.
inline constexpr std::u16string_view kLoopbackNumber = u"+15550100123";

// Longest message text the gateway accepts, in UTF-16 code units.
inline constexpr std::size_t kMaxTextLength = 10000;
// A phone number has at most this many digits (E.164).
inline constexpr std::size_t kMaxRecipientDigits = 15;

// Source named in the error information of failed calls.
inline constexpr std::u16string_view kErrorSource = u"Pelnax.Gateway";

// Codes the gateway reports through its error event (event 4: code, text, parameter).
// SendSms while the service is stopped; parameter 0.
inline constexpr std::int32_t kErrorServiceNotStarted = 1;
inline constexpr std::u16string_view kServiceNotStartedText = u"The SMS service is not started";
// A message was accepted but will not be sent; text: the backend's reason, parameter: its id.
inline constexpr std::int32_t kErrorMessageNotSent = 2;
// The backend lost its system while started (modem removed, provider gone); the service counts
// as stopped from then on. Text: the backend's reason, parameter 0.
inline constexpr std::int32_t kErrorBackendLost = 3;

// How long StartServer waits for the backend to get ready before failing; shorter than a
// client's call timeout, so that the caller hears why.
inline constexpr std::chrono::milliseconds kDefaultStartTimeout{20000};

// One event to fire: dispatch number and arguments in handler order (element 0 first).
struct GatewayEvent {
  std::int32_t dispId = 0;
  std::vector<automation::OleVariant> args;
  friend bool operator==(const GatewayEvent&, const GatewayEvent&) = default;
};

// The status of a call refused because the gateway is busy (RPC_E_SERVERCALL_RETRYLATER): the
// same call may succeed later.
inline constexpr automation::HRESULT kBusyStatus = automation::makeHResult(0x8001010A);

// How much the service keeps.
struct ServiceLimits {
  OutboxLimits outbox;
  // Messages handed to the backend and not yet reported sent or failed; a SendSms beyond that
  // is refused as busy (a modem sends a few messages a minute; this is hours of its work).
  std::size_t messagesInFlight = 10000;
};

// What an operation answers: a status, the result value, error information for a failure.
struct Answer {
  automation::HRESULT status = automation::S_OK;
  automation::OleVariant result;
  std::optional<automation::ErrorInfo> error;
};

// How an operation finishes: `answer` runs once, then `settle` once with the events the
// operation caused (possibly none). Either may run inside the operation's call or later; a
// message's event 8 comes only once the backend says it has left.
struct Completion {
  std::function<void(Answer)> answer;
  std::function<void(std::vector<GatewayEvent>)> settle;
};

// Where the service's other events go (incoming messages, a lost backend, simulated errors).
class EventOutlet {
 public:
  virtual ~EventOutlet() = default;
  // Fires `event` to every subscriber, after every event queued or settled before it. `taken`,
  // if given, runs once: true as soon as one subscriber has answered the event with success,
  // false when none did or nobody was subscribed.
  virtual void post(GatewayEvent event, std::function<void(bool taken)> taken = {}) = 0;
};

class GatewayService final : private BackendListener {
 public:
  // Runs `backend` and posts to `outlet` (which outlives the service).
  GatewayService(std::unique_ptr<Backend> backend, EventOutlet& outlet,
                 std::chrono::milliseconds startTimeout = kDefaultStartTimeout,
                 ServiceLimits limits = {});
  ~GatewayService() override;
  GatewayService(const GatewayService&) = delete;
  GatewayService& operator=(const GatewayService&) = delete;

  // Starts the backend (again, if it runs); answers once it is ready, with event 6, or fails
  // with the backend's reason (also when it is not ready within the start timeout).
  void startServer(Completion done);
  // Stops the backend (again, if it is stopped); answers at once, with event 7.
  void stopServer(Completion done);
  // Checks the input; while started, records the message under the next id, answers the id at
  // once and hands the message to the backend: event 8 once it has left, or event 4 (code 2).
  // While stopped: answers empty, with event 4 (code 1).
  void sendSms(const automation::OleVariant& recipient, const automation::OleVariant& messagetext,
               Completion done);
  // A client has subscribed: messages the backend keeps for a subscriber are offered again.
  void subscribed();
  // Messages the backend kept because they could not be handed on just then (the daemon's
  // queue was full) are offered again.
  void offerPendingAgain();
  // Fires a gateway error (event 4) after everything posted before.
  void postError(std::int32_t code, std::u16string text, std::int32_t param);

  // The event for an incoming message.
  static GatewayEvent incoming(std::u16string sender, std::u16string text);
  // The event for a gateway error.
  static GatewayEvent error(std::int32_t code, std::u16string text, std::int32_t param);

  // Whether the backend is ready and forwarding.
  bool started() const { return started_; }
  // Whether a StartServer waits for the backend.
  bool starting() const { return !pendingStarts_.empty(); }
  const Backend& backend() const { return *backend_; }
  Backend& backend() { return *backend_; }
  // The messages accepted so far, oldest first, within the outbox's caps.
  const Outbox& outbox() const { return outbox_; }
  // Forgets the recorded messages at once; ids keep counting on. Their storage is given back
  // from the event loop, a slice per round, so that calls are served in between.
  void clearOutbox();
  // The id the next accepted message gets (0 once every id has been used).
  std::int32_t nextId() const { return nextId_; }
  // Messages handed to the backend that it has not yet reported sent or failed.
  std::size_t inFlight() const { return pendingSends_.size(); }
  // SendSms calls refused because inFlight() had reached its limit.
  std::uint64_t refusedBusy() const { return refusedBusy_; }
  const ServiceLimits& limits() const { return limits_; }

 private:
  void backendReady() override;
  void backendStartFailed(BackendFailure failure) override;
  void messageSent(std::int32_t id) override;
  void messageFailed(std::int32_t id, BackendFailure failure) override;
  void messageReceived(IncomingSms sms) override;
  void backendLost(BackendFailure failure) override;
  void failPendingStarts(std::u16string reason);
  void startTimedOut();
  void releaseClearedSlice();

  std::unique_ptr<Backend> backend_;
  EventOutlet& outlet_;
  std::chrono::milliseconds startTimeout_;
  QTimer startGuard_;
  bool started_ = false;
  std::vector<Completion> pendingStarts_;
  std::map<std::int32_t, std::function<void(std::vector<GatewayEvent>)>> pendingSends_;
  std::int32_t nextId_ = 1;
  ServiceLimits limits_;
  Outbox outbox_;
  // Gives back the storage of cleared records between the event loop's other work.
  QTimer releaseCleared_;
  std::uint64_t refusedBusy_ = 0;
};

// Why `recipient` is no phone number ("+" and digits, or digits), or nothing when it is one.
std::optional<std::u16string> recipientProblem(const automation::OleVariant& recipient);

}  // namespace pelnax

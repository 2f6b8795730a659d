// SPDX-License-Identifier: MIT
// The gateway's service logic, the same for every SMS backend: state, message ids, input checks,
// what each operation answers and the events it causes, and every message's fate in the message
// store: a state change is committed before the event about it fires. No transport here:
// whoever hosts the service (in-process object or daemon) sends the answers and fires the
// events, in order.
#pragma once

#include <QTimer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "SmsLength.h"
#include "automation/ErrorInfo.h"
#include "automation/HResult.h"
#include "automation/OleVariant.h"
#include "backends/Backend.h"
#include "store/MessageStore.h"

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
// A message that was sent could not be delivered to the phone; text: the network's reason,
// parameter: its id.
inline constexpr std::int32_t kErrorMessageNotDelivered = 4;
// A message could not be sent just now for a reason that passes (no network, the provider not
// answering); it waits and is sent again later. Told once per message; parameter: its id.
inline constexpr std::int32_t kErrorMessageWaiting = 5;
// Nobody can tell whether a message was sent (a timeout, the backend gone while sending it, no
// report by its deadline); it is not sent again. Parameter: its id.
inline constexpr std::int32_t kErrorMessageUncertain = 6;
// The backend's system has a problem while the service stays started (the modem disabled by
// another program, its registration lost, a received message it cannot delete). Parameter 0.
inline constexpr std::int32_t kErrorBackendProblem = 7;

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
  // Messages accepted whose fate is not settled yet (being sent, or waiting to be retried); a
  // SendSms beyond that is refused as busy (a modem sends a few messages a minute; this is
  // hours of its work).
  std::size_t messagesInFlight = 10000;
};

// How the service sends: its patience with the backend, and the longest text.
struct SendPolicy {
  // How long a message may wait for temporary trouble to pass, from its acceptance; then it fails.
  std::chrono::milliseconds validity{std::chrono::hours(24)};
  // How long a message handed over may go without a report, plus as much again per SMS part
  // beyond the first; then its fate is unknown (uncertain).
  std::chrono::milliseconds reportDeadline{std::chrono::minutes(10)};
  std::chrono::milliseconds reportDeadlinePerPart{std::chrono::minutes(1)};
  // The first wait before a message is handed over again, doubled at each try up to the longest.
  std::chrono::milliseconds firstRetry{std::chrono::seconds(30)};
  std::chrono::milliseconds longestRetry{std::chrono::minutes(15)};
  // The most SMS parts a text may need (Kannel's documented max-messages default is 10).
  std::size_t maxParts = kDefaultMaxParts;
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
  // Runs `backend` and posts to `outlet` (which outlives the service), keeping the messages in
  // `store` (an empty one in memory when null). Messages the store holds from an earlier run
  // are taken up again: those not yet handed over are handed over once the service is started,
  // those under way are resolved by the backend (or become uncertain).
  GatewayService(std::unique_ptr<Backend> backend, EventOutlet& outlet,
                 std::chrono::milliseconds startTimeout = kDefaultStartTimeout, ServiceLimits limits = {},
                 std::unique_ptr<MessageStore> store = {}, SendPolicy policy = {});
  ~GatewayService() override;
  GatewayService(const GatewayService&) = delete;
  GatewayService& operator=(const GatewayService&) = delete;

  // Starts the backend (again, if it runs); answers once it is ready, with event 6, or fails
  // with the backend's reason (also when it is not ready within the start timeout).
  void startServer(Completion done);
  // Stops the backend (again, if it is stopped); answers at once, with event 7.
  void stopServer(Completion done);
  // Checks the input; while started, commits the message under the next id, answers the id
  // and hands the message to the backend: event 8 once it has left, or event 4 (code 2 failed,
  // 5 waits for a retry, 6 uncertain). While stopped: answers empty, with event 4 (code 1).
  void sendSms(const automation::OleVariant& recipient, const automation::OleVariant& messagetext, Completion done);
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
  // Every message accepted and received, and its fate.
  MessageStore& store() { return *store_; }
  const MessageStore& store() const { return *store_; }
  // The outbox forgets the messages whose fate is settled, at once; ids keep counting on. The
  // store deletes them from the event loop, a slice per round, so that calls are served in
  // between.
  void clearOutbox();
  // The id the next accepted message gets (0 once every id has been used).
  std::int32_t nextId() const { return store_->nextId(); }
  // Messages handed to the backend that it has not yet reported on.
  std::size_t inFlight() const { return handedOver_.size(); }
  // Messages accepted whose fate is not settled (handed over, waiting, not yet handed over).
  std::size_t unsettled() const { return store_->unsettledCount(); }
  const SendPolicy& policy() const { return policy_; }
  // Runs after each committed change of an outgoing message's state (before its event fires).
  void setStateWatcher(std::function<void(const OutgoingMessage&)> watcher) { stateWatcher_ = std::move(watcher); }
  // SendSms calls refused because inFlight() had reached its limit.
  std::uint64_t refusedBusy() const { return refusedBusy_; }
  const ServiceLimits& limits() const { return limits_; }

 private:
  void backendReady() override;
  void backendStartFailed(BackendFailure failure) override;
  void messageSent(std::int32_t id) override;
  void messageFailed(std::int32_t id, BackendFailure failure) override;
  void messageDeferred(std::int32_t id, BackendFailure failure) override;
  void messageUncertain(std::int32_t id, BackendFailure failure) override;
  void messageHandle(std::int32_t id, std::string handle) override;
  void messageDelivered(std::int32_t id) override;
  void messageNotDelivered(std::int32_t id, BackendFailure failure) override;
  void messageReceived(IncomingSms sms) override;
  void backendLost(BackendFailure failure) override;
  void backendProblem(BackendFailure problem) override;
  void failPendingStarts(std::u16string reason);
  void startTimedOut();

  // Commits `message` as handed over and gives it to the backend.
  void handOver(OutgoingMessage message);
  // Hands over what waits for a started service: recovered messages, and those due again.
  void resume();
  // Keeps what `message` says in memory while it is not settled.
  void remember(const OutgoingMessage& message);
  // Commits the message's new state; false (logged) when the store refused it.
  bool record(const OutgoingMessage& message);
  // Commits the message's new state, then fires `event` about it; when the store refuses, both
  // wait and are tried again every second, so that a backend's report is not lost.
  void commit(OutgoingMessage message, std::optional<GatewayEvent> event);
  void recordUnrecorded();
  // The message `id` when it is in one of `states`.
  std::optional<OutgoingMessage> inState(std::int32_t id, std::initializer_list<MessageState> states);
  // Fires `event` about message `id`: through its SendSms's completion the first time, later
  // through the outlet.
  void tell(std::int32_t id, GatewayEvent event);
  void schedule(std::int32_t id, std::int64_t at);
  void unschedule(std::int32_t id);
  void armClock();
  void onClock();
  // A message handed over whose report has not come by its deadline.
  void deadlinePassed(OutgoingMessage message);
  void offerStored();
  void offerIncoming(IncomingMessage message);
  void housekeep();
  std::int64_t deadlineFor(const OutgoingMessage& message, std::int64_t now) const;

  std::unique_ptr<Backend> backend_;
  EventOutlet& outlet_;
  std::chrono::milliseconds startTimeout_;
  QTimer startGuard_;
  bool started_ = false;
  std::vector<Completion> pendingStarts_;
  // The SendSms completions whose first event about their message has not fired yet.
  std::map<std::int32_t, std::function<void(std::vector<GatewayEvent>)>> settles_;
  ServiceLimits limits_;
  SendPolicy policy_;
  std::unique_ptr<MessageStore> store_;
  // The backend's own state, kept in the store.
  std::unique_ptr<BackendState> backendState_;
  // Messages handed over that await a report.
  std::set<std::int32_t> handedOver_;
  // What the store holds of the messages not settled yet, without recipient and text: reports
  // about them are answered without reading the store.
  std::unordered_map<std::int32_t, OutgoingMessage> live_;
  // Messages to take up once the backend is ready: of an earlier run, handed over then (with
  // their handles) or accepted and not yet handed over; and those whose retry came due while
  // the service was stopped.
  std::vector<std::pair<std::int32_t, std::string>> toRecover_;
  // When each message is due (a report's deadline, a retry), soonest first.
  std::set<std::pair<std::int64_t, std::int32_t>> due_;
  std::map<std::int32_t, std::int64_t> dueOf_;
  QTimer clock_;
  // States the store refused to record (disk full), with the events that wait for them.
  struct Unrecorded {
    OutgoingMessage message;
    std::vector<GatewayEvent> events;
  };
  std::map<std::int32_t, Unrecorded> unrecorded_;
  QTimer recordAgain_;
  // Incoming messages posted to subscribers and not yet answered.
  std::set<std::int64_t> incomingPosted_;
  // Deletes what the store no longer keeps, a slice per round.
  QTimer housekeeping_;
  std::uint64_t refusedBusy_ = 0;
  std::function<void(const OutgoingMessage&)> stateWatcher_;
};

// Why `recipient` is no phone number ("+" and digits, or digits), or nothing when it is one.
std::optional<std::u16string> recipientProblem(const automation::OleVariant& recipient);

}  // namespace pelnax

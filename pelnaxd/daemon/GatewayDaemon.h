// SPDX-License-Identifier: MIT
// The Pelnax gateway on the session bus: the service logic behind the object
// /org/telvra/Pelnax, with subscriptions by cookie, incoming messages as calls to each
// subscriber's sink and every other event as one signal for all subscribers.
// Served with sd-bus from the event loop of the thread that creates it. One class brings the
// jobs together; the work of each is in a file of its own, named beside its declarations.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "DaemonLimits.h"
#include "GatewayService.h"
#include "Handles.h"
#include "Pump.h"
#include "backends/Backend.h"
#include "bus/CallGate.h"
#include "bus/ConventionalApi.h"
#include "bus/OtherPaths.h"
#include "limits/Outbound.h"

namespace pelnax {

class SimulatorBackend;

struct DaemonOptions {
  // Fire the events an operation causes before answering it (to exercise clients that must
  // take event calls while they wait for an answer).
  bool eventsBeforeReply = false;
  // How long an incoming message's event call waits for a subscriber's answer.
  int callbackTimeoutMs = 10000;
  // How long StartServer waits for the backend to get ready.
  std::chrono::milliseconds startTimeout = kDefaultStartTimeout;
  // What the service keeps (messages being sent), and how it sends.
  ServiceLimits serviceLimits;
  SendPolicy sendPolicy;
  // What the daemon holds for its bus clients.
  DaemonLimits limits;
};

class GatewayDaemon final : public QObject, private EventOutlet {
  Q_OBJECT

 public:
  // Serves `backend` (the simulator when null) on `bus`, keeping messages in `store` (an empty
  // one in memory when null): the object is exported at once and every call on it answered
  // from this thread's event loop.
  GatewayDaemon(remote::sdbus::Bus bus, DaemonOptions options, std::unique_ptr<Backend> backend = {},
                std::unique_ptr<MessageStore> store = {}, QObject* parent = nullptr);
  ~GatewayDaemon() override;

  // Follows the subscribers' connections and claims the bus name without queueing. False, with
  // the reason in `why`, when the bus refuses or another daemon owns the name.
  bool publish(QString* why);

  // The service behind the object.
  const GatewayService& service() const { return *service_; }
  // Subscriptions held now.
  std::size_t subscriberCount() const { return subscriptions_.size(); }
  // Events waiting to be fired.
  std::size_t queuedEvents() const { return queued_.size(); }
  // This daemon's connection.
  const remote::sdbus::Bus& bus() const { return bus_; }

 Q_SIGNALS:
  // Quit was called (the answer has been sent), or the bus connection is gone.
  void quitRequested();

 private:
  struct Subscription {
    std::string owner;  // the subscriber's unique name: the only one that may end it
    std::string path;   // its sink object
    std::uint32_t waiting = 0;  // its incoming-message event calls still awaiting an answer
    std::size_t waitingBytes = 0;  // and their bytes
  };

  // What one connection's subscriptions leave unanswered together.
  struct Awaited {
    std::size_t calls = 0;
    std::size_t bytes = 0;
  };

  // An event waiting to be fired, and who wants to hear whether a subscriber took it.
  struct QueuedEvent {
    GatewayEvent event;
    std::function<void(bool taken)> taken;
    std::size_t units = 0;  // UTF-16 code units of its texts
  };

  // A call whose answer the daemon holds; counted against its connection until answered.
  class HeldCall;
  // An incoming-message event call awaiting a subscriber's answer.
  struct AwaitedCall;
  // Answers still awaited for one event.
  struct Tally;
  // How often each limit refused or dropped something.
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

  // --- the bus object (bus/GatewayObject.cpp): vtables, argument reading, answers ----------
  struct Handlers;
  // Exports the object's interfaces on its path.
  void exportObject();
  // Runs before the vtables: refuses a connection that does not read, and answers what our
  // contract words otherwise than sd-bus (bus/CallGate.h).
  static int onGate(sd_bus_message* call, void* self, sd_bus_error* error);
  // A vtable method: `handle` timed, its exceptions an error answer, then PropertiesChanged.
  template <void (GatewayDaemon::*handle)(sd_bus_message*)>
  static int served(sd_bus_message* call, void* self, sd_bus_error* error);
  void serve(sd_bus_message* call, void (GatewayDaemon::*handle)(sd_bus_message*));
  static int getProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                         sd_bus_message* reply, void* self, sd_bus_error* error);
  void callStartServer(sd_bus_message* call);
  void callStopServer(sd_bus_message* call);
  void callSendSms(sd_bus_message* call);
  void callDeliverIncoming(sd_bus_message* call);
  void callRaiseError(sd_bus_message* call);
  void callOutbox(sd_bus_message* call);
  void callClearOutbox(sd_bus_message* call);
  void callMessageState(sd_bus_message* call);
  void callSubscribeMessageStates(sd_bus_message* call);
  void callUnsubscribeMessageStates(sd_bus_message* call);
  void callMessages(sd_bus_message* call);
  void callStatus(sd_bus_message* call);
  void callQuit(sd_bus_message* call);
  // Answers a simulation call once the simulator's reports it caused have been taken.
  void answerAfterReports(sd_bus_message* call);
  // PropertiesChanged when the properties differ from those last told.
  void announceChanges();

  // --- the properties' values and the memory given back (GatewayDaemon.cpp) -----------------
  DaemonProperties properties() const;
  bool runsSimulator() const;
  // Gives freed memory back to the system once a burst is over.
  void trimWhenIdle();
  void trimNow();

  // --- subscriptions (fanout/Subscriptions.cpp) ----------------------------------------------
  void advise(sd_bus_message* call);
  void unadvise(sd_bus_message* call);
  static int onNameOwnerChanged(sd_bus_message* signal, void* self, sd_bus_error* error);
  void dropOwner(const std::string& owner);

  // --- the event fan-out with its queue (fanout/EventFanOut.cpp) -----------------------------
  // How the operation `call` finishes: the answer (carrying the result when `withResult`),
  // then its events in order: after the answer, or (with eventsBeforeReply) before it.
  Completion completion(const remote::sdbus::Message& call, bool withResult);
  // Fires `events` now (after those queued earlier) and sends `answer` once every subscriber
  // has answered them.
  void finishOperation(remote::sdbus::Message answer, std::vector<GatewayEvent> events,
                       std::shared_ptr<HeldCall> slot);
  void post(GatewayEvent event, std::function<void(bool taken)> taken) override;
  // Queues `event` (the caller has checked the limits).
  void enqueue(GatewayEvent event, std::function<void(bool taken)> taken);
  void scheduleDrain();
  // Fires `events` from the event loop, after everything queued before.
  void fireLater(std::vector<GatewayEvent> events);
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
  void fireNow(const GatewayEvent& event, std::function<void()> answered = {},
               std::function<void(bool)> taken = {});
  // fireNow's messages to the subscribers; true when they await answers (and took `answered`).
  bool toSubscribers(const GatewayEvent& event, const remote::sdbus::EncodedList& args,
                     std::function<void()>& answered, std::function<void(bool)> taken);
  static int onEventAnswer(sd_bus_message* answer, void* awaited, sd_bus_error* error);
  void eventAnswered(AwaitedCall* awaited, sd_bus_message* answer);

  // --- limits and what is sent (limits/Admission.cpp; the accounting in limits::Outbound) ---
  // The limit on events that is reached now (its hit counter), or null. Incoming messages from
  // the backend, which can wait there, get three quarters of each: a flood of them never makes
  // the calls that cause events busy.
  std::uint64_t* fullEventLimit(bool incoming);
  static std::size_t incomingShare(std::size_t limit) { return limit - limit / 4; }
  // Refuses `call` as busy (and true) when it would cause events or be held beyond a limit.
  bool refusedAsBusy(sd_bus_message* call, bool holdsAnswer);
  void releaseCall(const std::string& owner);
  // Whether `call`'s sender has so much unread that it gets only a short refusal (sent here) or,
  // past that too, no answer at all.
  bool refusedForUnread(sd_bus_message* call);
  // Sends `message` (about `bytes` long), counting it as unread by its destination (every
  // subscriber, for a signal) until it shows it has read it.
  void send(const remote::sdbus::Message& message, std::size_t bytes = kSmallMessageBytes);
  static constexpr std::size_t kSmallMessageBytes = 512;

  // --- the status report (report/StatusReport.cpp) ----------------------------------------
  remote::sdbus::Message statusReply(sd_bus_message* call) const;
  // The heap in use, measured again only when the last measure is old compared with what it
  // cost: mallinfo2 walks every free block, which a fragmented heap has many of.
  std::uint64_t heapInUse() const;

  // --- the message store's calls and signal (records/StoreApi.cpp) ---------------------------
  // The Outbox answer, and about how many bytes it takes in `bytes`.
  remote::sdbus::Message outboxReply(sd_bus_message* call, std::size_t* bytes) const;
  remote::sdbus::Message messageStateReply(sd_bus_message* call) const;
  remote::sdbus::Message messagesReply(sd_bus_message* call) const;
  // MessageStateChanged for a committed change.
  void announceState(const OutgoingMessage& message);

  remote::sdbus::Bus bus_;
  DaemonOptions options_;
  // What was sent and what its readers have not read.
  limits::Outbound outbound_;
  std::map<std::uint32_t, Subscription> subscriptions_;
  // Subscriptions and held calls by connection (unique name).
  std::map<std::string, std::size_t, std::less<>> subscriptionsOf_;
  std::map<std::string, std::size_t, std::less<>> heldCallsOf_;
  LimitHits hits_;
  std::size_t queuedUnits_ = 0;
  // The longest a call took to handle, and how many took longer than the budget: a measure
  // (nothing is refused for it) that storage growth or a burst never stalls the daemon.
  static constexpr std::uint64_t kCallBudgetUs = 5000;
  std::uint64_t slowestCallUs_ = 0;
  std::uint64_t callsOverBudget_ = 0;
  // The same in this thread's CPU time: what the daemon's own work took, without the time it
  // waited for a CPU (on a busy machine or a virtual one, most of a slow call).
  std::uint64_t mostCallCpuUs_ = 0;
  std::uint64_t callsOverCpuBudget_ = 0;
  std::map<std::string, Awaited, std::less<>> awaitedOf_;
  std::size_t awaitedBytes_ = 0;
  // Gives freed memory back once a burst is over.
  QTimer trim_;
  mutable std::uint64_t heap_ = 0;
  mutable std::chrono::steady_clock::time_point heapMeasuredAt_{};
  mutable std::chrono::steady_clock::duration heapMeasureCost_{};
  DaemonProperties announced_;
  // Connections that asked for MessageStateChanged (SubscribeMessageStates), by unique name.
  std::set<std::string, std::less<>> stateWatchers_;
  std::uint32_t nextCookie_ = 1;
  // Our own queue (rather than one posted call per event): it gives its memory back once the
  // burst is over.
  std::deque<QueuedEvent> queued_;
  bool drainPosted_ = false;
  // An incoming message went back to the backend for a limit while clients were subscribed.
  bool offerAgain_ = false;
  // Incoming-message event calls awaiting their answer (no other event awaits one); a node
  // per call, so that nothing stays allocated for the busiest moment after it has passed.
  std::map<AwaitedCall*, std::unique_ptr<AwaitedCall>> awaiting_;
  // Last among the bus parts: the registrations go before the connection.
  std::unique_ptr<remote::sdbus::Pump> pump_;
  remote::sdbus::Slot gate_;
  std::vector<remote::sdbus::Slot> interfaces_;
  std::unique_ptr<bus::OtherPaths> otherPaths_;
  std::vector<bus::Exported> exported_;
  remote::sdbus::Slot ownerWatch_;
  // Last: the backend goes first, while everything its reports reach still exists.
  std::unique_ptr<GatewayService> service_;
};

}  // namespace pelnax

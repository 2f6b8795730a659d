// SPDX-License-Identifier: MIT
// The Pelnax gateway on the session bus: the service logic behind the object
// /org/telvra/Pelnax, with subscriptions by cookie, incoming messages as calls to each
// subscriber's sink and every other event as one signal for all subscribers.
// Served with sd-bus from the event loop of the thread that creates it. This class brings the
// jobs together and is the bus object; the event fan-out (EventFanOut), admission
// (limits::Admission), the accounting of what was sent (limits::Outbound) and the status report
// (report::StatusReport) are classes of their own.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DaemonLimits.h"
#include "GatewayService.h"
#include "Handles.h"
#include "Pump.h"
#include "backends/Backend.h"
#include "bus/CallGate.h"
#include "bus/CallTimes.h"
#include "bus/ConventionalApi.h"
#include "bus/OtherPaths.h"
#include "fanout/EventFanOut.h"
#include "limits/Admission.h"
#include "limits/HeldCalls.h"
#include "limits/Outbound.h"
#include "report/StatusReport.h"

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

class GatewayDaemon final : public QObject, private EventFanOut::Host {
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
  std::size_t subscriberCount() const { return fanOut_.subscriptions().size(); }
  // Events waiting to be fired.
  std::size_t queuedEvents() const { return fanOut_.queuedEvents(); }
  // This daemon's connection.
  const remote::sdbus::Bus& bus() const { return bus_; }

 Q_SIGNALS:
  // Quit was called (the answer has been sent), or the bus connection is gone.
  void quitRequested();

 private:
  using HeldCall = limits::HeldCalls::Hold;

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

  // A connection has gone: its subscriptions, its wish for the state signals and what it left
  // unread go with it.
  static int onNameOwnerChanged(sd_bus_message* signal, void* self, sd_bus_error* error);
  void callAdvise(sd_bus_message* call) { fanOut_.advise(call); }
  void callUnadvise(sd_bus_message* call) { fanOut_.unadvise(call); }

  // --- how an operation finishes (bus/Completion.cpp) ----------------------------------------
  // How the operation `call` finishes: the answer (carrying the result when `withResult`),
  // then its events in order: after the answer, or (with eventsBeforeReply) before it.
  Completion completion(const remote::sdbus::Message& call, bool withResult);

  // --- what the event fan-out asks of the daemon (GatewayDaemon.cpp) -------------------------
  void sendCounted(const remote::sdbus::Message& message, std::size_t bytes) override { send(message, bytes); }
  void eventsMoved() override { announceChanges(); }
  void mayBeIdle() override { trimWhenIdle(); }
  void offerAgain() override;
  void subscribed() override;

  // --- what is sent (GatewayDaemon.cpp; the accounting in limits::Outbound) -----------------
  // Sends the refusal's answer, if any; whether the call was refused.
  bool refused(const limits::Admission::Refusal& refusal);
  // Sends `message` (about `bytes` long), counting it as unread by its destination (every
  // subscriber, for a signal) until it shows it has read it.
  void send(const remote::sdbus::Message& message, std::size_t bytes = limits::kSmallMessageBytes);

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
  LimitHits hits_;
  // Before the fan-out, whose events' callbacks hold calls.
  limits::HeldCalls heldCalls_;
  EventFanOut fanOut_;
  // Which calls are taken now.
  limits::Admission admission_;
  bus::CallTimes callTimes_;
  report::StatusReport report_;
  // Gives freed memory back once a burst is over.
  QTimer trim_;
  DaemonProperties announced_;
  // Connections that asked for MessageStateChanged (SubscribeMessageStates), by unique name.
  std::set<std::string, std::less<>> stateWatchers_;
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

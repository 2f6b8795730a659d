// SPDX-License-Identifier: MIT
// The one small interface between the gateway's service logic and the system that really
// carries SMS (the simulator, ModemManager, Kannel). A backend only turns "start", "stop" and
// "send this" into its system's calls and reports back "ready", "sent", "failed", "received";
// ids, input checks, subscriptions and the order of events belong to the service.
//
// Threading: everything runs on the daemon's one thread. No call may block: a backend starts
// its work and reports through its listener later, from the event loop (never from inside the
// call that caused the report), and within bounded time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace pelnax {

// An SMS that arrived at the backend. `token` names it to the backend until it is
// acknowledged or released; the message stays in the backend's own storage meanwhile (the
// service acknowledges it once the message is in the service's store).
struct IncomingSms {
  std::uint64_t token = 0;
  std::u16string sender;
  std::u16string text;  // whole: UCS-2 and multipart messages arrive joined
};

// Why something failed, in words a person can act on ("No modem with SMS support is
// available", "Kannel does not answer at http://127.0.0.1:13013/…"). Never holds a secret.
struct BackendFailure {
  std::u16string reason;
};

// What a backend reports to the service.
class BackendListener {
 public:
  virtual ~BackendListener() = default;

  // start() has finished: the backend is connected and forwarding.
  virtual void backendReady() = 0;
  // start() has failed; the backend is not forwarding.
  virtual void backendStartFailed(BackendFailure failure) = 0;
  // The message handed over with send(id, ...) has left: the modem finished sending it, or
  // the provider's centre accepted it. Never sent for "queued".
  virtual void messageSent(std::int32_t id) = 0;
  // The message handed over with send(id, ...) will not be sent: the backend's reason.
  virtual void messageFailed(std::int32_t id, BackendFailure failure) = 0;
  // The message handed over was not sent, for a reason that passes (no network, the modem busy,
  // the provider not answering or queueing): the service hands it over again later.
  virtual void messageDeferred(std::int32_t id, BackendFailure failure) = 0;
  // The backend cannot tell whether the message left (a timeout, its system gone during the
  // hand-over): the service records it as uncertain and never sends it again on its own. A
  // later messageSent() or messageFailed() for it still counts.
  virtual void messageUncertain(std::int32_t id, BackendFailure failure) = 0;
  // What the backend needs to find the message again after a restart (a modem's SMS object,
  // a reference it gave its system): kept with the message and given back with recover().
  virtual void messageHandle(std::int32_t id, std::string handle) = 0;
  // After messageSent(): the network reported the message delivered to the phone, or that it
  // could not deliver it (its reason).
  virtual void messageDelivered(std::int32_t id) = 0;
  virtual void messageNotDelivered(std::int32_t id, BackendFailure failure) = 0;
  // An SMS arrived. The service answers with acknowledge(token) once a subscribed client has
  // taken it, or release(token) when none did.
  virtual void messageReceived(IncomingSms sms) = 0;
  // The backend lost its system while forwarding (modem removed, provider gone).
  virtual void backendLost(BackendFailure failure) = 0;
  // Something went wrong that the person should know of, while the backend stays started and
  // keeps forwarding what it can (another program disabled the modem, the network registration
  // was lost, a taken message could not be deleted). Ignored unless overridden.
  virtual void backendProblem([[maybe_unused]] BackendFailure problem) {}
};

// A little of a backend's own state kept with the messages, across restarts (the newest message
// already taken from a phone's thread): short values under keys of the backend's choosing.
class BackendState {
 public:
  virtual ~BackendState() = default;
  // The value under `key`, or empty when there is none.
  virtual std::string value(const std::string& key) const = 0;
  // Keeps `value` under `key`, committed before it returns; false (logged) when it could not be.
  virtual bool setValue(const std::string& key, const std::string& value) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Set once, before start(); the listener outlives the backend.
  void setListener(BackendListener* listener) { listener_ = listener; }
  // The name of the service's message store, set once before start(): a reference the backend
  // gives its system for a message (a delivery report's URL) names the store and the message
  // id, so that it still finds the message after a restart and never another store's.
  void setStoreIdentity(std::string identity) { storeIdentity_ = std::move(identity); }
  // Where the backend keeps its own state, set once before start(); valid for the backend's life
  // (not to be used from its destructor).
  void setState(BackendState* state) { state_ = state; }

  // The backend's name as `pelnaxd status` and the settings spell it: "simulator",
  // "modemmanager", "kannel".
  virtual std::u16string name() const = 0;
  // Connect to the system and begin forwarding: backendReady() or backendStartFailed() follows.
  // Called again while started, it reports backendReady() again.
  virtual void start() = 0;
  // Stop forwarding. Never disables the modem or shuts the provider's system down: other
  // programs use them. Messages not yet acknowledged stay in the backend's storage. A start()
  // still in progress is abandoned: neither backendReady() nor backendStartFailed() follows it.
  // Messages already handed over still get their messageSent() or messageFailed().
  virtual void stop() = 0;
  // Hand over a checked message (recipient: "+" and digits, or digits; text: at most the
  // service's limit). messageSent(id) or messageFailed(id, ...) follows, once.
  virtual void send(std::int32_t id, std::u16string recipient, std::u16string text) = 0;
  // A message handed over before the daemon last stopped (or crashed) that had no fate yet,
  // with the handle it reported: the backend reports its fate, as for send(), if it can find
  // out, and messageUncertain() otherwise. Called once the backend is ready.
  virtual void recover(std::int32_t id, const std::string& handle) {
    (void)handle;
    listener_->messageUncertain(id, BackendFailure{u"The gateway daemon stopped while the " + name() +
                                                   u" backend was sending this message; it may have been sent."});
  }
  // The incoming message is safe elsewhere (in the service's store): it may leave the backend's
  // storage.
  virtual void acknowledge(std::uint64_t token) = 0;
  // Nobody took the incoming message: keep it in storage (the provider: let it retry later).
  virtual void release(std::uint64_t token) = 0;
  // A client has subscribed: report again, through messageReceived(), every message still in
  // the backend's storage that was released (a provider that retries by itself does nothing).
  virtual void offerPending() = 0;
  // The backend's state in words a person understands, one line each, for `pelnaxd status`
  // ("modem /org/freedesktop/ModemManager1/Modem/0 (IMEI …) found and enabled").
  virtual std::u16string describeState() const = 0;

 protected:
  BackendListener* listener() const { return listener_; }
  const std::string& storeIdentity() const { return storeIdentity_; }
  BackendState* state() const { return state_; }

 private:
  BackendState* state_ = nullptr;
  BackendListener* listener_ = nullptr;
  std::string storeIdentity_;
};

}  // namespace pelnax

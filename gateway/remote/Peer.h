// SPDX-License-Identifier: MIT
// One gateway daemon as this process speaks to it: its calls and their failures, and the
// subscriptions of this process's sinks with the events they get.
#pragma once

#include <systemd/sd-bus.h>

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ClientBus.h"
#include "GatewayOverSessionBus.h"
#include "automation/ComPtr.h"
#include "automation/HResult.h"
#include "automation/Interfaces.h"
#include "sdbus/Handles.h"

namespace remote::detail {

class SinkRouter;

// One gateway daemon, spoken to by its unique name only: once that name is gone, the peer
// stays gone (a daemon started later is another peer).
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Appends a call's arguments; may throw sdbus::Error or sdbus::TextRefused.
  using Arguments = std::function<void(sd_bus_message*)>;

  Peer(std::shared_ptr<ClientBus> bus, std::string uniqueName, BusOptions options, std::shared_ptr<SinkRouter> router);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts watching for the daemon to leave the bus (once the peer is owned by a shared_ptr).
  void watch();
  // Calls a gateway operation and waits for its answer (taking event calls meanwhile). On
  // success `answer` is the reply; failures become status codes and error information.
  // `late`, when set, gets an answer that comes only after the call has failed as timed out.
  automation::HRESULT call(const char* member, const Arguments& args, sdbus::Message* answer,
                           std::chrono::milliseconds timeout, std::function<void(sd_bus_message*)> late = {});
  automation::HRESULT call(const char* member, const Arguments& args, sdbus::Message* answer) {
    return call(member, args, answer, options_.callTimeout);
  }
  // Exports `sink` and subscribes it at the daemon.
  automation::HRESULT advise(automation::IUnknown* sink, std::uint32_t* cookie);
  // Ends a subscription made through this peer; the sink is released in any case.
  automation::HRESULT unadvise(std::uint32_t cookie);
  // Handles a call to this peer's sink `localId` (from SinkRouter).
  void deliver(sd_bus_message* call, std::uint32_t localId);
  // Hands the gateway's Event signal to every sink whose subscription is in place.
  void deliverToSubscribed(sd_bus_message* signal);

  const std::string& uniqueName() const { return uniqueName_; }

 private:
  static int onNameGone(sd_bus_message* signal, void* userdata, sd_bus_error* error);
  static int onEventSignal(sd_bus_message* signal, void* userdata, sd_bus_error* error);
  static int onEventMatchAnswer(sd_bus_message* answer, void* userdata, sd_bus_error* error);
  // Asks the bus for the gateway's Event signal, before the first Advise: it must be in place
  // before the daemon knows the subscription. False when it cannot even be asked for.
  bool listenForEvents();
  automation::HRESULT failureOf(sd_bus_message* reply, const char* member, std::chrono::milliseconds timeout);
  automation::HRESULT timedOut(const char* member, std::chrono::milliseconds timeout);
  bool stillThere();
  bool ensureExported();
  std::string sinkPath(std::uint32_t localId) const;

  std::shared_ptr<ClientBus> bus_;
  std::string uniqueName_;
  BusOptions options_;
  bool gone_ = false;
  sdbus::Slot watcher_;
  std::shared_ptr<SinkRouter> router_;
  std::uint32_t number_;
  std::string basePath_;
  bool exported_ = false;
  sdbus::Slot events_;
  // Why the bus refused the Event signal's match rule, once it said so.
  std::optional<QString> eventsRefused_;
  std::uint32_t nextLocalId_ = 1;
  std::map<std::uint32_t, automation::ComPtr<automation::IDispatch>> sinks_;  // by local id
  std::map<std::uint32_t, std::uint32_t> cookies_;                            // cookie -> id
};

}  // namespace remote::detail

// SPDX-License-Identifier: MIT
// The proxies for a gateway in another process: the peer (one daemon, by its unique bus name),
// the gateway and connection-point proxies over it, the exported event sinks, and the local
// server that finds or starts the daemon. All of it runs on the thread that uses the gateway.
#pragma once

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
#include "Sendsms_TLB.h"
#include "automation/ComObject.h"
#include "automation/NoTypeInformation.h"
#include "automation/ObjectRegistry.h"
#include "sdbus/Handles.h"

namespace remote::detail {

class Peer;

// The object under which this process's event sinks are exported: one path per subscription,
// /org/telvra/PelnaxClient/gatewayG/peerP/sinkS. It outlives the peers whose sinks it carried,
// so that event calls still on their way to a closed or destroyed client are answered with a
// status that says they were not taken (as the unbound sink does in-process): the gateway then
// keeps an incoming message rather than dropping it as shown.
class SinkRouter final : public std::enable_shared_from_this<SinkRouter> {
 public:
  explicit SinkRouter(std::shared_ptr<ClientBus> bus);
  SinkRouter(const SinkRouter&) = delete;
  SinkRouter& operator=(const SinkRouter&) = delete;

  // A number for a new peer, unique under this router.
  std::uint32_t newPeerNumber() { return nextPeer_++; }
  // The path under which peer `number` exports its sinks.
  std::string peerPath(std::uint32_t number) const;
  // Routes calls for peer `number` to `peer`, whose gateway is `gateway`; exports the tree on
  // first use. False when the bus refuses the object.
  bool attach(std::uint32_t number, std::weak_ptr<Peer> peer, const std::string& gateway);
  // Peer `number` has gone: its gateway's event calls to it are answered "not taken" from now on.
  void retire(std::uint32_t number);

  // Why `call` to a sink of `gateway` is not an event call it takes: the error reply, sent
  // when the caller waits for one; false when it is such a call.
  static bool refused(sd_bus_message* call, const std::string& gateway);

 private:
  static int onCall(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int onNameGone(sd_bus_message* signal, void* userdata, sd_bus_error* error);
  // Takes the gateway's event calls (and answers everything else with an error).
  void handle(sd_bus_message* call);
  void forget(const std::string& gateway);

  std::shared_ptr<ClientBus> bus_;
  std::string basePath_;
  sdbus::Slot exported_;
  std::uint32_t nextPeer_ = 1;
  std::map<std::uint32_t, std::weak_ptr<Peer>> live_;
  // Peer number -> its gateway's unique name, for live and retired peers.
  std::map<std::uint32_t, std::string> gatewayOf_;
  // A gateway that has left the bus sends nothing more: its retired peers are forgotten.
  std::map<std::string, sdbus::Slot> gatewaysGone_;
};

// One gateway daemon, spoken to by its unique name only: once that name is gone, the peer
// stays gone (a daemon started later is another peer).
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Appends a call's arguments; may throw sdbus::Error or sdbus::TextRefused.
  using Arguments = std::function<void(sd_bus_message*)>;

  Peer(std::shared_ptr<ClientBus> bus, std::string uniqueName, BusOptions options,
       std::shared_ptr<SinkRouter> router);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts watching for the daemon to leave the bus (once the peer is owned by a shared_ptr).
  void watch();
  // Calls a gateway operation and waits for its answer (taking event calls meanwhile). On
  // success `answer` is the reply; failures become status codes and error information.
  // `late`, when set, gets an answer that comes only after the call has failed as timed out.
  automation::HRESULT call(const char* member, const Arguments& args, sdbus::Message* answer,
                           std::chrono::milliseconds timeout,
                           std::function<void(sd_bus_message*)> late = {});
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
  automation::HRESULT failureOf(sd_bus_message* reply, const char* member,
                                std::chrono::milliseconds timeout);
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

class GatewayProxy final
    : public automation::ComObject<GatewayProxy, automation::NoTypeInformation<IPelnax>,
                                   automation::IConnectionPointContainer> {
 public:
  explicit GatewayProxy(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}

  // Late-bound calls are not offered over the bus: clients use the method table.
  automation::HRESULT Invoke(std::int32_t dispId, const automation::Guid& id,
                             std::uint32_t locale, std::uint16_t flags,
                             automation::DispParams* params, OleVariant* result,
                             automation::ExcepInfo* excepInfo, std::uint32_t* argErr) override;
  automation::HRESULT StartServer() override;
  automation::HRESULT StopServer() override;
  automation::HRESULT SendSms(OleVariant* recipient, OleVariant* messagetext,
                              OleVariant* result) override;
  automation::HRESULT FindConnectionPoint(const automation::Guid& id,
                                          automation::IConnectionPoint** point) override;

  const std::shared_ptr<Peer>& peer() const { return peer_; }

 private:
  std::shared_ptr<Peer> peer_;
};

class ConnectionPointProxy final
    : public automation::ComObject<ConnectionPointProxy, automation::IConnectionPoint> {
 public:
  explicit ConnectionPointProxy(automation::ComPtr<GatewayProxy> container)
      : container_(std::move(container)) {}

  automation::HRESULT GetConnectionInterface(automation::Guid* id) override;
  automation::HRESULT GetConnectionPointContainer(
      automation::IConnectionPointContainer** container) override;
  automation::HRESULT Advise(automation::IUnknown* sink, std::uint32_t* cookie) override;
  automation::HRESULT Unadvise(std::uint32_t cookie) override;

 private:
  automation::ComPtr<GatewayProxy> container_;
};

// Finds the daemon by its well-known name, or starts it by D-Bus activation.
class BusLocalServer final : public automation::LocalServer {
 public:
  // `bus` connects on first use: a window that never reaches the gateway never connects, and
  // start-up does not wait for the bus.
  BusLocalServer(std::shared_ptr<ClientBus> bus, BusOptions options)
      : bus_(std::move(bus)), options_(options) {}
  automation::HRESULT findRunning(automation::ComPtr<automation::IUnknown>& out) override;
  automation::HRESULT launch(automation::ComPtr<automation::IUnknown>& out) override;

 private:
  // The current owner of the well-known name, or empty.
  std::string owner();
  automation::HRESULT proxyFor(const std::string& uniqueName,
                               automation::ComPtr<automation::IUnknown>& out);

  std::shared_ptr<ClientBus> bus_;
  std::shared_ptr<SinkRouter> router_;
  BusOptions options_;
};

}  // namespace remote::detail

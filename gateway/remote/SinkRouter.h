// SPDX-License-Identifier: MIT
// The object under which this process exports its event sinks, routing each call to the peer
// whose sink it names.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ClientBus.h"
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

}  // namespace remote::detail

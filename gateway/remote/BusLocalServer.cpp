// SPDX-License-Identifier: MIT
#include "BusLocalServer.h"

#include "GatewayProxy.h"
#include "Peer.h"
#include "Sendsms_TLB.h"
#include "SinkRouter.h"
#include "sdbus/Contract.h"

namespace remote::detail {

using namespace automation;

// A missing reply, an error reply and a reply of another shape all come out as an empty name, so
// callers have one case to test.
std::string BusLocalServer::owner() {
  const auto answer = bus_->askBus("GetNameOwner", sdbus::kBusName);
  const char* name = nullptr;
  if (!answer || sd_bus_message_is_method_error(answer->get(), nullptr) > 0 ||
      sd_bus_message_has_signature(answer->get(), "s") <= 0 ||
      sd_bus_message_read_basic(answer->get(), 's', &name) <= 0 || !name)
    return {};
  // The name points into the reply's memory, so it is copied into the returned string before the
  // reply is released.
  return name;
}

// The router is made with the first proxy and shared by later peers, which keeps their numbers
// distinct. Each call makes a new peer, even for a daemon that already has one.
HRESULT BusLocalServer::proxyFor(const std::string& uniqueName, ComPtr<IUnknown>& out) {
  if (!router_) router_ = std::make_shared<SinkRouter>(bus_);
  auto peer = std::make_shared<Peer>(bus_, uniqueName, options_, router_);
  peer->watch();
  ComPtr<GatewayProxy> proxy = GatewayProxy::create(std::move(peer));
  return proxy->QueryInterface(IUnknown::iid, out.putVoid());
}

// Asking for a name's owner does not activate the service, so a daemon that isn't running stays
// that way.
HRESULT BusLocalServer::findRunning(ComPtr<IUnknown>& out) {
  if (!bus_->connection()) return MK_E_UNAVAILABLE;
  const std::string unique = owner();
  if (unique.empty()) return MK_E_UNAVAILABLE;
  return proxyFor(unique, out);
}

HRESULT BusLocalServer::launch(ComPtr<IUnknown>& out) {
  sd_bus* bus = bus_->connection();
  if (!bus) return PELNAX_E_NOSESSIONBUS;
  // Answered once the daemon owns its name (or has failed to start); waits in the event loop,
  // as calls do, so the window goes on painting while the daemon starts.
  sdbus::Message start;
  try {
    sdbus::check(sd_bus_message_new_method_call(bus, start.out(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "StartServiceByName"),
                 "starting the gateway");
    sdbus::check(sd_bus_message_append(start.get(), "su", sdbus::kBusName, std::uint32_t{0}), "starting the gateway");
  } catch (const sdbus::Error&) {
    return PELNAX_E_STARTFAILED;
  }
  const ClientBus::Result started = bus_->callAndWait(start, options_.startTimeout);
  // The connection can drop during the wait; testing this first reports a lost bus rather than a
  // failed start.
  if (!bus_->connected()) return PELNAX_E_NOSESSIONBUS;
  if (started.outcome != ClientBus::Outcome::Answered) return PELNAX_E_STARTFAILED;
  // Must precede the next test, where a null name matches every error, this one included.
  if (sd_bus_message_is_method_error(started.reply.get(), SD_BUS_ERROR_SERVICE_UNKNOWN) > 0)
    return PELNAX_E_NOTINSTALLED;
  if (sd_bus_message_is_method_error(started.reply.get(), nullptr) > 0) return PELNAX_E_STARTFAILED;
  // The start reply carries only a result number, so the unique name has to be asked for
  // separately.
  const std::string unique = owner();
  // Started, and already gone again.
  if (unique.empty()) return PELNAX_E_STARTFAILED;
  return proxyFor(unique, out);
}

}  // namespace remote::detail

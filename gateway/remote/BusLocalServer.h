// SPDX-License-Identifier: MIT
// The local server for the gateway's class: finds the daemon by its well-known name, or starts
// it by D-Bus activation, and makes the proxy for it.
#pragma once

#include <memory>
#include <string>

#include "ClientBus.h"
#include "GatewayOverSessionBus.h"
#include "automation/ComPtr.h"
#include "automation/ObjectRegistry.h"

namespace remote::detail {

class SinkRouter;

// Finds the daemon by its well-known name, or starts it by D-Bus activation.
class BusLocalServer final : public automation::LocalServer {
 public:
  // `bus` connects on first use: a window that never reaches the gateway never connects, and
  // start-up does not wait for the bus.
  BusLocalServer(std::shared_ptr<ClientBus> bus, BusOptions options) : bus_(std::move(bus)), options_(options) {}
  automation::HRESULT findRunning(automation::ComPtr<automation::IUnknown>& out) override;
  automation::HRESULT launch(automation::ComPtr<automation::IUnknown>& out) override;

 private:
  // The current owner of the well-known name, or empty.
  std::string owner();
  automation::HRESULT proxyFor(const std::string& uniqueName, automation::ComPtr<automation::IUnknown>& out);

  std::shared_ptr<ClientBus> bus_;
  std::shared_ptr<SinkRouter> router_;
  BusOptions options_;
};

}  // namespace remote::detail

// SPDX-License-Identifier: MIT
// The gateway's connection point as this process sees it: subscriptions through the peer.
#pragma once

#include <cstdint>

#include "GatewayProxy.h"
#include "automation/ComObject.h"

namespace remote::detail {

class ConnectionPointProxy final : public automation::ComObject<ConnectionPointProxy, automation::IConnectionPoint> {
 public:
  explicit ConnectionPointProxy(automation::ComPtr<GatewayProxy> container) : container_(std::move(container)) {}

  automation::HRESULT GetConnectionInterface(automation::Guid* id) override;
  automation::HRESULT GetConnectionPointContainer(automation::IConnectionPointContainer** container) override;
  automation::HRESULT Advise(automation::IUnknown* sink, std::uint32_t* cookie) override;
  automation::HRESULT Unadvise(std::uint32_t cookie) override;

 private:
  automation::ComPtr<GatewayProxy> container_;
};

}  // namespace remote::detail

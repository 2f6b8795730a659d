// SPDX-License-Identifier: MIT
// The gateway as this process sees one in another process: its operations, each a call to the
// peer, and its one connection point.
#pragma once

#include <cstdint>
#include <memory>

#include "Peer.h"
#include "Sendsms_TLB.h"
#include "automation/ComObject.h"
#include "automation/NoTypeInformation.h"

namespace remote::detail {

class GatewayProxy final : public automation::ComObject<GatewayProxy, automation::NoTypeInformation<IPelnax>,
                                                        automation::IConnectionPointContainer> {
 public:
  explicit GatewayProxy(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}

  // Late-bound calls are not offered over the bus: clients use the method table.
  automation::HRESULT Invoke(std::int32_t dispId, const automation::Guid& id, std::uint32_t locale, std::uint16_t flags,
                             automation::DispParams* params, OleVariant* result, automation::ExcepInfo* excepInfo,
                             std::uint32_t* argErr) override;
  automation::HRESULT StartServer() override;
  automation::HRESULT StopServer() override;
  automation::HRESULT SendSms(OleVariant* recipient, OleVariant* messagetext, OleVariant* result) override;
  automation::HRESULT FindConnectionPoint(const automation::Guid& id, automation::IConnectionPoint** point) override;

  const std::shared_ptr<Peer>& peer() const { return peer_; }

 private:
  std::shared_ptr<Peer> peer_;
};

}  // namespace remote::detail

// SPDX-License-Identifier: MIT
// The in-process gateway object: IPelnax and one connection point over the shared service logic.
#pragma once

#include <memory>

#include "GatewayService.h"
#include "Sendsms_TLB.h"
#include "automation/ComObject.h"
#include "automation/ConnectionPoint.h"
#include "automation/NoTypeInformation.h"

class QObject;

namespace pelnax {

class InProcessGateway final
    : public automation::ComObject<InProcessGateway, automation::NoTypeInformation<IPelnax>,
                                   automation::IConnectionPointContainer> {
 public:
  InProcessGateway();
  ~InProcessGateway() override;

  // Late-bound calls are not offered: clients use the method table.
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

  // Queues `events` for firing from the event loop, after those already queued.
  void post(std::vector<GatewayEvent> events);
  // Ends service: drops queued events and subscribers; later calls fail as disconnected.
  void shutdown();

  const GatewayService& service() const { return service_; }
  std::size_t subscriberCount() const;

 private:
  void fireNow(const GatewayEvent& event);

  GatewayService service_;
  automation::ComPtr<automation::ConnectionPoint> point_;
  std::unique_ptr<QObject> context_;  // queued firing; pending calls die with it
  bool shutDown_ = false;
};

}  // namespace pelnax

// SPDX-License-Identifier: MIT
// The in-process gateway object: IPelnax and one connection point over the shared service logic,
// with the simulator as its backend (reporting at once, so that every operation answers before
// it returns; events still fire from the event loop).
#pragma once

#include <functional>
#include <memory>

#include "GatewayService.h"
#include "Sendsms_TLB.h"
#include "automation/ComObject.h"
#include "automation/ConnectionPoint.h"
#include "automation/NoTypeInformation.h"

class QObject;

namespace pelnax {

class SimulatorBackend;

class InProcessGateway final : public automation::ComObject<InProcessGateway, automation::NoTypeInformation<IPelnax>,
                                                            automation::IConnectionPointContainer>,
                               private EventOutlet {
 public:
  InProcessGateway();
  ~InProcessGateway() override;

  // Late-bound calls are not offered: clients use the method table.
  automation::HRESULT Invoke(std::int32_t dispId, const automation::Guid& id, std::uint32_t locale, std::uint16_t flags,
                             automation::DispParams* params, OleVariant* result, automation::ExcepInfo* excepInfo,
                             std::uint32_t* argErr) override;

  automation::HRESULT StartServer() override;
  automation::HRESULT StopServer() override;
  automation::HRESULT SendSms(OleVariant* recipient, OleVariant* messagetext, OleVariant* result) override;

  automation::HRESULT FindConnectionPoint(const automation::Guid& id, automation::IConnectionPoint** point) override;

  // Ends service: drops queued events and subscribers; later calls fail as disconnected.
  void shutdown();

  const GatewayService& service() const { return *service_; }
  // The simulated SMS system behind the service.
  SimulatorBackend& simulator() { return *simulator_; }
  std::size_t subscriberCount() const;

 private:
  // Queues `event` for firing from the event loop, after those already queued.
  void post(GatewayEvent event, std::function<void(bool taken)> taken = {}) override;
  void postAll(std::vector<GatewayEvent> events);
  // Runs an operation of the service, which answers before it returns.
  automation::HRESULT run(const std::function<void(Completion)>& operation, OleVariant* result);
  void fireNow(const GatewayEvent& event, const std::function<void(bool)>& taken);

  std::unique_ptr<QObject> context_;       // queued firing; pending calls die with it
  SimulatorBackend* simulator_ = nullptr;  // owned by the service
  std::unique_ptr<GatewayService> service_;
  automation::ComPtr<automation::ConnectionPoint> point_;
  bool shutDown_ = false;
};

}  // namespace pelnax

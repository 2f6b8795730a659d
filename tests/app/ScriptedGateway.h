// SPDX-License-Identifier: MIT
// A small scripted gateway for window tests: records what the window sends, fails any of the
// three calls with a chosen status and error information, and fires any event (any arguments,
// also ones the simulated gateway never produces) to its subscribers right away.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Sendsms_TLB.h"
#include "automation/ComObject.h"
#include "automation/ConnectionPoint.h"
#include "automation/ErrorInfo.h"
#include "automation/NoTypeInformation.h"
#include "automation/ObjectRegistry.h"

namespace apptest {

// A scripted failure of one call.
struct CallFailure {
  automation::HRESULT code = automation::E_FAIL;
  std::optional<automation::ErrorInfo> info;
};

class ScriptedGatewayObject final
    : public automation::ComObject<ScriptedGatewayObject, automation::NoTypeInformation<IPelnax>,
                                   automation::IConnectionPointContainer> {
 public:
  ScriptedGatewayObject();
  ~ScriptedGatewayObject() override;

  automation::HRESULT Invoke(std::int32_t, const automation::Guid&, std::uint32_t, std::uint16_t,
                             automation::DispParams*, OleVariant*, automation::ExcepInfo*, std::uint32_t*) override;
  automation::HRESULT StartServer() override;
  automation::HRESULT StopServer() override;
  automation::HRESULT SendSms(OleVariant* recipient, OleVariant* messagetext, OleVariant* result) override;
  automation::HRESULT FindConnectionPoint(const automation::Guid& id, automation::IConnectionPoint** point) override;

  // Fires `dispId` with `args` (handler order, element 0 first) to every subscriber now.
  std::vector<automation::HRESULT> fire(std::int32_t dispId, const std::vector<OleVariant>& args);
  std::size_t subscriberCount() const { return point_->subscriberCount(); }

  // How the next calls fail (none: they succeed).
  std::optional<CallFailure> failStart, failStop, failSend;
  // Runs inside the next call, as the wait of a call to another process: the event loop goes
  // on and the thread counts as waiting for an outgoing call.
  std::function<void()> whileWaiting;
  // How often each call was made, and what each SendSms was given (recipient, text).
  int starts = 0, stops = 0, sends = 0;
  std::vector<std::pair<OleVariant, OleVariant>> sent;

 private:
  automation::HRESULT run(const std::optional<CallFailure>& failure);
  void wait();
  automation::ComPtr<automation::ConnectionPoint> point_;
};

// Registers one ScriptedGatewayObject as the gateway class for its lifetime.
class ScriptedGateway {
 public:
  ScriptedGateway();
  // The one gateway object handed out.
  ScriptedGatewayObject& operator*() const { return *object_; }
  ScriptedGatewayObject* operator->() const { return object_.get(); }

 private:
  automation::ComPtr<ScriptedGatewayObject> object_;
  automation::Registration registration_;
};

}  // namespace apptest

// SPDX-License-Identifier: MIT
#include "ScriptedGateway.h"

#include <utility>

#include "automation/OutgoingCalls.h"

namespace apptest {

using namespace automation;

// Each of the three gateway calls counts itself and then goes through run(), which first plays the
// test's waiting callback and only then gives the scripted status. Events go the other way, from
// fire() through the connection point to its subscribers. The point is given this object as its
// container, so the destructor detaches it before the object is gone. ScriptedGateway registers a
// single object, and creation hands out that same one.
ScriptedGatewayObject::ScriptedGatewayObject()
    : point_(ConnectionPoint::create(PelnaxGatewayIdentity.EventIID, this)) {}

ScriptedGatewayObject::~ScriptedGatewayObject() { point_->detachContainer(); }

HRESULT ScriptedGatewayObject::Invoke(std::int32_t, const Guid&, std::uint32_t, std::uint16_t, DispParams*, OleVariant*,
                                      ExcepInfo*, std::uint32_t*) {
  return DISP_E_MEMBERNOTFOUND;
}

void ScriptedGatewayObject::wait() {
  if (!whileWaiting) return;
  const OutgoingCallScope waiting;
  // The callback is taken out before it runs, so a gateway call made from inside it does not wait
  // again, and a later call waits only if the test sets a new one.
  std::exchange(whileWaiting, {})();
}

HRESULT ScriptedGatewayObject::run(const std::optional<CallFailure>& failure) {
  wait();
  if (!failure) return S_OK;
  if (failure->info) setErrorInfo(*failure->info);
  return failure->code;
}

HRESULT ScriptedGatewayObject::StartServer() {
  ++starts;
  return run(failStart);
}

HRESULT ScriptedGatewayObject::StopServer() {
  ++stops;
  return run(failStop);
}

HRESULT ScriptedGatewayObject::SendSms(OleVariant* recipient, OleVariant* messagetext, OleVariant* result) {
  ++sends;
  if (!recipient || !messagetext || !result) return E_POINTER;
  // Recorded before the outcome is known, so a failed send is listed too; one with a null pointer
  // is counted in sends but not listed here.
  sent.emplace_back(*recipient, *messagetext);
  const HRESULT status = run(failSend);
  if (succeeded(status)) *result = OleVariant(std::int32_t{sends});
  return status;
}

HRESULT ScriptedGatewayObject::FindConnectionPoint(const Guid& id, IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  if (id != PelnaxGatewayIdentity.EventIID) return CONNECT_E_NOCONNECTION;
  *point = ComPtr<IConnectionPoint>(point_).detach();
  return S_OK;
}

std::vector<HRESULT> ScriptedGatewayObject::fire(std::int32_t dispId, const std::vector<OleVariant>& args) {
  return point_->fire(dispId, args);
}

ScriptedGateway::ScriptedGateway()
    : object_(ScriptedGatewayObject::create()),
      registration_(registerClass(PelnaxGatewayIdentity.ClassID, [object = object_](ComPtr<IUnknown>& out) {
        out = ComPtr<IUnknown>::share(static_cast<IPelnax*>(object.get()));
        return S_OK;
      })) {}

}  // namespace apptest

// SPDX-License-Identifier: MIT
#include "OleServer.h"

#include "automation/ErrorInfo.h"
#include "automation/Errors.h"
#include "automation/EventErrorReporter.h"
#include "automation/ObjectRegistry.h"

namespace framework {

using namespace automation;

// --- TServerEventDispatch ---------------------------------------------------------------------

HRESULT TServerEventDispatch::QueryInterface(const Guid& id, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const bool eventInterface = client_ && client_->FServerData && id == client_->FServerData->EventIID;
  if (id != IUnknown::iid && id != IDispatch::iid && !eventInterface) return E_NOINTERFACE;
  *out = static_cast<IDispatch*>(this);
  AddRef();
  return S_OK;
}

std::uint32_t TServerEventDispatch::AddRef() {
  if (client_) ++client_->refCount_;
  return static_cast<std::uint32_t>(++refCount_);
}

std::uint32_t TServerEventDispatch::Release() {
  if (client_) --client_->refCount_;
  const std::int32_t left = --refCount_;
  // While bound, the client's own reference keeps the count above zero.
  if (left <= 0 && !client_) delete this;
  return static_cast<std::uint32_t>(left < 0 ? 0 : left);
}

HRESULT TServerEventDispatch::Invoke(std::int32_t dispId, const Guid&, std::uint32_t, std::uint16_t, DispParams* params,
                                     OleVariant*, ExcepInfo*, std::uint32_t*) {
  // Laid out so that an event with arguments for a bound client runs straight through.
  OleVariant* args = nullptr;
  std::uint32_t n = 0;
  if (params) [[likely]] {
    n = params->argCount;
    if (n > 0) [[likely]] {
      args = params->args;
      if (!args) [[unlikely]]
        return E_POINTER;
    }
  }
  // Nobody shows it: the gateway must not count it as taken (an incoming message would be lost).
  if (!client_) [[unlikely]]
    return CONNECT_E_NOCONNECTION;
  try {
    client_->DispatchGatewayEvent(dispId, args, n);
    return S_OK;
  } catch (const EEventArgumentCount&) {
    return DISP_E_BADPARAMCOUNT;
  } catch (...) {
    // The error must not cross back into the gateway; the application hears of it instead.
    reportEventError(std::current_exception());
    return DISP_E_EXCEPTION;
  }
}

// --- TOleServer -------------------------------------------------------------------------------

TOleServer::TOleServer(TComponent* owner)
    : TComponent(owner), eventDispatch_(ComPtr<TServerEventDispatch>::adopt(new TServerEventDispatch(this))) {}

TOleServer::~TOleServer() {
  // The descendant has closed its connection already; events arriving from now on are dropped,
  // and the sink lives on only while the gateway still holds it.
  eventDispatch_->Unbind();
  eventDispatch_.reset();
}

void TOleServer::AfterConstruction() { InitServerData(); }

const TServerData& TOleServer::ServerData() {
  if (!FServerData) InitServerData();
  if (!FServerData) throw EAssertionFailed("The client component has no server identity");
  return *FServerData;
}

void TOleServer::Loaded() {
  if (AutoConnect) Connect();
}

ComPtr<IUnknown> TOleServer::GetServer() {
  ComPtr<IUnknown> server;
  const Guid& classId = ServerData().ClassID;
  if (failed(getActiveObject(classId, server))) oleCheck(createInstance(classId, server));
  return server;
}

// The server's connection point for `eventInterface`, or nothing when it offers none.
static ComPtr<IConnectionPoint> findEventPoint(IUnknown* server, const Guid& eventInterface) {
  if (!server) return {};
  ComPtr<IConnectionPointContainer> container;
  if (failed(server->QueryInterface(IConnectionPointContainer::iid, container.putVoid())) || !container) return {};
  ComPtr<IConnectionPoint> point;
  if (failed(container->FindConnectionPoint(eventInterface, point.put()))) point.reset();
  return point;
}

void TOleServer::ConnectEvents(IUnknown* server) {
  eventsConnection_ = 0;
  ComPtr<IConnectionPoint> point = findEventPoint(server, ServerData().EventIID);
  if (!point) return;
  std::uint32_t cookie = 0;
  clearErrorInfo();
  const HRESULT hr = point->Advise(static_cast<IDispatch*>(eventDispatch_.get()), &cookie);
  if (succeeded(hr)) {
    eventsConnection_ = cookie;
    return;
  }
  // A server that offers events but refuses them to this client: going on would confirm
  // commands whose outcome the client never hears of, so the failure is raised.
  try {
    checkObjectResult(hr);
  } catch (const EOleException& e) {
    throw EOleException("Subscribing to the server's events failed: " + std::string(e.what()) +
                            ". Nothing was carried out; the next command tries again",
                        e.errorCode(), e.source(), e.helpFile(), e.helpContext());
  }
}

void TOleServer::DisconnectEvents(IUnknown* server) {
  if (eventsConnection_ == 0 || !FServerData) return;
  ComPtr<IConnectionPoint> point = findEventPoint(server, FServerData->EventIID);
  if (point && succeeded(point->Unadvise(eventsConnection_))) eventsConnection_ = 0;
}

}  // namespace framework

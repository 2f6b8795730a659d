// SPDX-License-Identifier: MIT
#include "InProcessGateway.h"

#include <QMetaObject>
#include <QObject>

#include "automation/ErrorInfo.h"

namespace pelnax {

using namespace automation;

InProcessGateway::InProcessGateway()
    : point_(ConnectionPoint::create(PelnaxGatewayIdentity.EventIID, this)),
      context_(std::make_unique<QObject>()) {}

InProcessGateway::~InProcessGateway() {
  if (point_) point_->detachContainer();
}

HRESULT InProcessGateway::Invoke(std::int32_t, const Guid&, std::uint32_t, std::uint16_t,
                                 DispParams*, OleVariant*, ExcepInfo*, std::uint32_t*) {
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT InProcessGateway::StartServer() {
  if (shutDown_) return RPC_E_DISCONNECTED;
  post(service_.startServer());
  return S_OK;
}

HRESULT InProcessGateway::StopServer() {
  if (shutDown_) return RPC_E_DISCONNECTED;
  post(service_.stopServer());
  return S_OK;
}

HRESULT InProcessGateway::SendSms(OleVariant* recipient, OleVariant* messagetext,
                                  OleVariant* result) {
  if (shutDown_) return RPC_E_DISCONNECTED;
  if (!recipient || !messagetext || !result) return E_POINTER;
  SendOutcome outcome = service_.sendSms(*recipient, *messagetext);
  if (outcome.error) setErrorInfo(std::move(*outcome.error));
  if (failed(outcome.status)) return outcome.status;
  *result = std::move(outcome.result);
  post(std::move(outcome.events));
  return outcome.status;
}

HRESULT InProcessGateway::FindConnectionPoint(const Guid& id, IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  if (!point_ || id != PelnaxGatewayIdentity.EventIID) return CONNECT_E_NOCONNECTION;
  *point = ComPtr<IConnectionPoint>(point_).detach();
  return S_OK;
}

void InProcessGateway::post(std::vector<GatewayEvent> events) {
  // Each event is its own queued call, so events caused while firing (a handler that sends a
  // message) line up behind those already waiting.
  for (auto& event : events) {
    QMetaObject::invokeMethod(
        context_.get(), [this, event = std::move(event)] { fireNow(event); },
        Qt::QueuedConnection);
  }
}

void InProcessGateway::fireNow(const GatewayEvent& event) {
  if (shutDown_ || !point_) return;
  // A subscriber may release the last reference to this gateway while it is being called.
  const ComPtr<InProcessGateway> keepAlive = ComPtr<InProcessGateway>::share(this);
  const ComPtr<ConnectionPoint> point = point_;
  point->fire(event.dispId, event.args);
}

void InProcessGateway::shutdown() {
  // Calls still queued find the gateway shut down and fire nothing.
  shutDown_ = true;
  if (point_) {
    point_->detachContainer();
    // Subscribers are held by the point; clients do not keep it, so this releases them.
    point_.reset();
  }
}

std::size_t InProcessGateway::subscriberCount() const {
  return point_ ? point_->subscriberCount() : 0;
}

}  // namespace pelnax

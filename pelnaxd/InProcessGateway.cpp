// SPDX-License-Identifier: MIT
#include "InProcessGateway.h"

#include <QMetaObject>
#include <QObject>

#include <algorithm>

#include "automation/ErrorInfo.h"
#include "backends/SimulatorBackend.h"

namespace pelnax {

using namespace automation;

InProcessGateway::InProcessGateway()
    : context_(std::make_unique<QObject>()), point_(ConnectionPoint::create(PelnaxGatewayIdentity.EventIID, this)) {
  auto simulator = std::make_unique<SimulatorBackend>(SimulatorBackend::Reporting::AtOnce);
  simulator_ = simulator.get();
  EventOutlet& outlet = *this;
  service_ = std::make_unique<GatewayService>(std::move(simulator), outlet);
  simulator_->setErrorSink([this](std::int32_t code, std::u16string text, std::int32_t param) {
    service_->postError(code, std::move(text), param);
  });
  point_->setAdviseObserver([this] { service_->subscribed(); });
}

InProcessGateway::~InProcessGateway() {
  if (point_) point_->detachContainer();
}

HRESULT InProcessGateway::Invoke(std::int32_t, const Guid&, std::uint32_t, std::uint16_t, DispParams*, OleVariant*,
                                 ExcepInfo*, std::uint32_t*) {
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT InProcessGateway::run(const std::function<void(Completion)>& operation, OleVariant* result) {
  std::optional<Answer> answer;
  operation(Completion{[&answer](Answer a) { answer = std::move(a); },
                       [this](std::vector<GatewayEvent> events) { postAll(std::move(events)); }});
  // The simulator reports at once, so every operation has answered by now.
  if (!answer) return E_UNEXPECTED;
  if (answer->error) setErrorInfo(std::move(*answer->error));
  if (result && succeeded(answer->status)) *result = std::move(answer->result);
  return answer->status;
}

HRESULT InProcessGateway::StartServer() {
  if (shutDown_) return RPC_E_DISCONNECTED;
  return run([this](Completion done) { service_->startServer(std::move(done)); }, nullptr);
}

HRESULT InProcessGateway::StopServer() {
  if (shutDown_) return RPC_E_DISCONNECTED;
  return run([this](Completion done) { service_->stopServer(std::move(done)); }, nullptr);
}

HRESULT InProcessGateway::SendSms(OleVariant* recipient, OleVariant* messagetext, OleVariant* result) {
  if (shutDown_) return RPC_E_DISCONNECTED;
  if (!recipient || !messagetext || !result) return E_POINTER;
  return run([&](Completion done) { service_->sendSms(*recipient, *messagetext, std::move(done)); }, result);
}

HRESULT InProcessGateway::FindConnectionPoint(const Guid& id, IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  if (!point_ || id != PelnaxGatewayIdentity.EventIID) return CONNECT_E_NOCONNECTION;
  *point = ComPtr<IConnectionPoint>(point_).detach();
  return S_OK;
}

void InProcessGateway::postAll(std::vector<GatewayEvent> events) {
  for (auto& event : events) post(std::move(event));
}

void InProcessGateway::post(GatewayEvent event, std::function<void(bool taken)> taken) {
  // Each event is its own queued call, so events caused while firing (a handler that sends a
  // message) line up behind those already waiting.
  QMetaObject::invokeMethod(
      context_.get(), [this, event = std::move(event), taken = std::move(taken)] { fireNow(event, taken); },
      Qt::QueuedConnection);
}

void InProcessGateway::fireNow(const GatewayEvent& event, const std::function<void(bool)>& taken) {
  if (shutDown_ || !point_) return;
  // A subscriber may release the last reference to this gateway while it is being called.
  const ComPtr<InProcessGateway> keepAlive = ComPtr<InProcessGateway>::share(this);
  const ComPtr<ConnectionPoint> point = point_;
  const std::vector<HRESULT> answers = point->fire(event.dispId, event.args);
  if (taken) taken(std::any_of(answers.begin(), answers.end(), [](HRESULT h) { return succeeded(h); }));
}

void InProcessGateway::shutdown() {
  // Calls still queued find the gateway shut down and fire nothing.
  shutDown_ = true;
  if (point_) {
    point_->setAdviseObserver({});
    point_->detachContainer();
    // Subscribers are held by the point; clients do not keep it, so this releases them.
    point_.reset();
  }
}

std::size_t InProcessGateway::subscriberCount() const { return point_ ? point_->subscriberCount() : 0; }

}  // namespace pelnax

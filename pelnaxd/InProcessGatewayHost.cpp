// SPDX-License-Identifier: MIT
#include "InProcessGatewayHost.h"

#include "InProcessGateway.h"
#include "backends/SimulatorBackend.h"

namespace pelnax {

using namespace automation;

InProcessGatewayHost::InProcessGatewayHost() : gateway_(InProcessGateway::create()) {
  registration_ = registerClass(PelnaxGatewayIdentity.ClassID,
                                [gateway = gateway_](ComPtr<IUnknown>& out) {
                                  return gateway->QueryInterface(IUnknown::iid, out.putVoid());
                                });
}

InProcessGatewayHost::~InProcessGatewayHost() {
  registration_.revoke();
  gateway_->shutdown();
}

void InProcessGatewayHost::deliverIncoming(std::u16string sender, std::u16string text) {
  gateway_->simulator().deliver(std::move(sender), std::move(text));
}

void InProcessGatewayHost::raiseError(std::int32_t code, std::u16string text, std::int32_t param) {
  gateway_->simulator().raiseError(code, std::move(text), param);
}

bool InProcessGatewayHost::started() const { return gateway_->service().started(); }

std::vector<OutboxEntry> InProcessGatewayHost::outbox() const {
  return gateway_->service().outbox();
}

std::size_t InProcessGatewayHost::subscriberCount() const { return gateway_->subscriberCount(); }

ComPtr<IUnknown> InProcessGatewayHost::object() const {
  ComPtr<IUnknown> out;
  gateway_->QueryInterface(IUnknown::iid, out.putVoid());
  return out;
}

}  // namespace pelnax

// SPDX-License-Identifier: MIT
#include "InProcessGatewayHost.h"

#include "InProcessGateway.h"
#include "backends/SimulatorBackend.h"

namespace pelnax {

using namespace automation;

// Creates one gateway and registers a factory that answers each creation request with a new
// reference to that same object, so clients share its state. The other methods forward to the
// gateway, its simulator or its service.
InProcessGatewayHost::InProcessGatewayHost() : gateway_(InProcessGateway::create()) {
  registration_ = registerClass(PelnaxGatewayIdentity.ClassID, [gateway = gateway_](ComPtr<IUnknown>& out) {
    return gateway->QueryInterface(IUnknown::iid, out.putVoid());
  });
}

InProcessGatewayHost::~InProcessGatewayHost() {
  // Revoking comes first, so no client can be handed the object once it is shutting down.
  // References clients already hold stay valid, but their calls then return RPC_E_DISCONNECTED.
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
  // The whole outbox, however many pages.
  std::vector<OutboxEntry> all;
  const MessageStore& store = gateway_->service().store();
  // A nextId of 0 ends the loop. With ids 1 to 2500 and full pages, from runs 1, 1001, 2001, then
  // 0.
  for (std::int32_t from = 1; from != 0;) {
    OutboxPage page = store.page(from, 1000, std::size_t{1} << 30);
    for (auto& entry : page.entries) all.push_back(std::move(entry));
    from = page.nextId;
  }
  return all;
}

std::size_t InProcessGatewayHost::subscriberCount() const { return gateway_->subscriberCount(); }

ComPtr<IUnknown> InProcessGatewayHost::object() const {
  ComPtr<IUnknown> out;
  gateway_->QueryInterface(IUnknown::iid, out.putVoid());
  return out;
}

}  // namespace pelnax

// SPDX-License-Identifier: MIT
#include "ConnectionPointProxy.h"

#include "Sendsms_TLB.h"

namespace remote::detail {

using namespace automation;

// Offers the gateway's one event interface and passes subscriptions to the container's Peer, which
// keeps the sinks and cookies.
HRESULT ConnectionPointProxy::GetConnectionInterface(Guid* id) {
  if (!id) return E_POINTER;
  *id = PelnaxGatewayIdentity.EventIID;
  return S_OK;
}

// The reference taken by the temporary ComPtr passes to the caller, who must release it.
HRESULT ConnectionPointProxy::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (!container) return E_POINTER;
  *container = ComPtr<IConnectionPointContainer>(container_).detach();
  return S_OK;
}

HRESULT ConnectionPointProxy::Advise(IUnknown* sink, std::uint32_t* cookie) {
  return container_->peer()->advise(sink, cookie);
}

HRESULT ConnectionPointProxy::Unadvise(std::uint32_t cookie) { return container_->peer()->unadvise(cookie); }

}  // namespace remote::detail

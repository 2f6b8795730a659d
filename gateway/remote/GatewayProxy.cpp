// SPDX-License-Identifier: MIT
#include "GatewayProxy.h"

#include "ConnectionPointProxy.h"
#include "automation/ErrorInfo.h"
#include "sdbus/Codec.h"

namespace remote::detail {

using namespace automation;

// Turns StartServer, StopServer and SendSms into calls through the shared Peer, which waits for
// the answer and maps failures to status codes.
HRESULT GatewayProxy::Invoke(std::int32_t, const Guid&, std::uint32_t, std::uint16_t, DispParams*, OleVariant*,
                             ExcepInfo*, std::uint32_t*) {
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT GatewayProxy::StartServer() { return peer_->call("StartServer", {}, nullptr); }

HRESULT GatewayProxy::StopServer() { return peer_->call("StopServer", {}, nullptr); }

HRESULT GatewayProxy::SendSms(OleVariant* recipient, OleVariant* messagetext, OleVariant* result) {
  if (!recipient || !messagetext || !result) return E_POINTER;
  // Checked before anything is sent; clearing the error information keeps an earlier failure's
  // text from being reported with this status.
  if (!sdbus::carries({*recipient, *messagetext})) {
    clearErrorInfo();
    return PELNAX_E_NOTCARRIED;
  }
  sdbus::Message answer;
  const HRESULT hr = peer_->call(
      "SendSms",
      [&](sd_bus_message* m) {
        sdbus::appendVariant(m, *recipient);
        sdbus::appendVariant(m, *messagetext);
      },
      &answer);
  if (failed(hr)) return hr;
  // A reply that is not exactly one readable variant fails the call and leaves `*result`
  // untouched, although the daemon has already answered.
  auto value = sd_bus_message_has_signature(answer.get(), "v") > 0 ? sdbus::readVariant(answer.get()) : std::nullopt;
  if (!value) return PELNAX_E_BADREPLY;
  *result = std::move(*value);
  return hr;
}

// Each successful call makes a new connection point; it holds a reference to this proxy and so
// keeps the peer alive.
HRESULT GatewayProxy::FindConnectionPoint(const Guid& id, IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  if (id != PelnaxGatewayIdentity.EventIID) return CONNECT_E_NOCONNECTION;
  *point = ConnectionPointProxy::create(ComPtr<GatewayProxy>::share(this)).detach();
  return S_OK;
}

}  // namespace remote::detail

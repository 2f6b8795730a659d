// SPDX-License-Identifier: MIT
#include "ConnectionPoint.h"

namespace automation {

ConnectionPoint::ConnectionPoint(const Guid& eventInterface, IConnectionPointContainer* container)
    : eventInterface_(eventInterface), container_(container) {}

HRESULT ConnectionPoint::GetConnectionInterface(Guid* id) {
  if (!id) return E_POINTER;
  *id = eventInterface_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (!container) return E_POINTER;
  *container = container_;
  if (!container_) return E_UNEXPECTED;
  container_->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, std::uint32_t* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  ComPtr<IDispatch> dispatch;
  // A sink must answer to the event interface; its IDispatch is what gets called.
  if (failed(sink->QueryInterface(eventInterface_, dispatch.putVoid())) || !dispatch) return CONNECT_E_CANNOTCONNECT;
  const std::uint32_t assigned = nextCookie_++;
  if (nextCookie_ == 0) nextCookie_ = 1;
  sinks_.emplace(assigned, std::move(dispatch));
  *cookie = assigned;
  if (adviseObserver_) adviseObserver_();
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(std::uint32_t cookie) { return sinks_.erase(cookie) ? S_OK : CONNECT_E_NOCONNECTION; }

std::vector<HRESULT> ConnectionPoint::fire(std::int32_t dispId, const std::vector<OleVariant>& args) {
  // Snapshot: a sink may unsubscribe itself (or another) while it is being called.
  std::vector<ComPtr<IDispatch>> targets;
  targets.reserve(sinks_.size());
  for (const auto& [cookie, sink] : sinks_) targets.push_back(sink);
  std::vector<HRESULT> answers;
  answers.reserve(targets.size());
  for (const auto& sink : targets) {
    std::vector<OleVariant> copy = args;  // a sink may write into its arguments
    DispParams params{copy.data(), nullptr, static_cast<std::uint32_t>(copy.size()), 0};
    answers.push_back(sink->Invoke(dispId, Guid{}, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
  }
  return answers;
}

}  // namespace automation

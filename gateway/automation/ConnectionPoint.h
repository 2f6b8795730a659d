// SPDX-License-Identifier: MIT
// A ready connection point for objects that fire events to subscribed IDispatch sinks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "ComObject.h"
#include "OleVariant.h"

namespace automation {

class ConnectionPoint final : public ComObject<ConnectionPoint, IConnectionPoint> {
 public:
  // `container` is not owned: the container owns this point and outlives its use.
  ConnectionPoint(const Guid& eventInterface, IConnectionPointContainer* container);

  HRESULT GetConnectionInterface(Guid* id) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) override;
  HRESULT Unadvise(std::uint32_t cookie) override;

  // Calls every subscriber's Invoke with `dispId` and `args` (element 0 as given), in the order
  // of subscription; returns each sink's status, in that order.
  std::vector<HRESULT> fire(std::int32_t dispId, const std::vector<OleVariant>& args);
  std::size_t subscriberCount() const { return sinks_.size(); }
  // The container has gone: the point answers no more container requests.
  void detachContainer() { container_ = nullptr; }
  // `observer` runs after each successful Advise (the owner offers what waited for a subscriber).
  void setAdviseObserver(std::function<void()> observer) { adviseObserver_ = std::move(observer); }

 private:
  Guid eventInterface_;
  IConnectionPointContainer* container_;
  std::uint32_t nextCookie_ = 1;
  std::map<std::uint32_t, ComPtr<IDispatch>> sinks_;
  std::function<void()> adviseObserver_;
};

}  // namespace automation

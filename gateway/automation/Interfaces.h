// SPDX-License-Identifier: MIT
// The runtime's interface contracts: reference counting and queries, late-bound calls,
// and connection points for outgoing events. Each interface knows its identifier.
#pragma once

#include <cstdint>

#include "Guid.h"
#include "HResult.h"

namespace automation {

class OleVariant;

struct IUnknown {
  static constexpr Guid iid{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // Writes a new reference for `id` to `out`, or nullptr and E_NOINTERFACE.
  virtual HRESULT QueryInterface(const Guid& id, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Arguments of a late-bound call: `argCount` variants, element 0 conventionally the last argument.
struct DispParams {
  OleVariant* args = nullptr;
  std::int32_t* namedArgIds = nullptr;
  std::uint32_t argCount = 0;
  std::uint32_t namedArgCount = 0;
};

struct ExcepInfo;  // never filled by this system's sinks
struct ITypeInfo;  // no type information is offered

constexpr std::uint16_t DISPATCH_METHOD = 0x1;
constexpr std::int32_t DISPID_UNKNOWN = -1;

struct IDispatch : IUnknown {
  static constexpr Guid iid{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  virtual HRESULT GetTypeInfoCount(std::uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(std::uint32_t index, std::uint32_t locale, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(const Guid& id, const char16_t* const* names, std::uint32_t count, std::uint32_t locale,
                                std::int32_t* dispIds) = 0;
  // Runs member `dispId` with `params`; the status is the caller's only answer.
  virtual HRESULT Invoke(std::int32_t dispId, const Guid& id, std::uint32_t locale, std::uint16_t flags,
                         DispParams* params, OleVariant* result, ExcepInfo* excepInfo, std::uint32_t* argErr) = 0;

 protected:
  ~IDispatch() = default;
};

struct IConnectionPointContainer;

struct IConnectionPoint : IUnknown {
  static constexpr Guid iid{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  virtual HRESULT GetConnectionInterface(Guid* id) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  // Subscribes `sink`; writes a non-zero cookie that identifies the subscription.
  virtual HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) = 0;
  // Ends the subscription `cookie`; CONNECT_E_NOCONNECTION when there is none.
  virtual HRESULT Unadvise(std::uint32_t cookie) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
  static constexpr Guid iid{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  // Finds the connection point for the outgoing interface `id`; CONNECT_E_NOCONNECTION if none.
  virtual HRESULT FindConnectionPoint(const Guid& id, IConnectionPoint** point) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

}  // namespace automation

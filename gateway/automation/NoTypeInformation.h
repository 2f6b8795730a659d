// SPDX-License-Identifier: MIT
// The late-binding answers of an object that is only ever called through its method table or
// with known dispatch numbers: no type information, no name lookup.
#pragma once

#include <cstdint>

#include "Interfaces.h"

namespace automation {

template <class Interface>
class NoTypeInformation : public Interface {
 public:
  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, std::uint32_t, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(const Guid&, const char16_t* const*, std::uint32_t, std::uint32_t, std::int32_t*) override {
    return E_NOTIMPL;
  }

 protected:
  ~NoTypeInformation() = default;
};

}  // namespace automation

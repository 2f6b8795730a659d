// SPDX-License-Identifier: MIT
// One generic implementation of reference counting and interface queries for objects that
// implement one or more interfaces. Objects are made with create() and owned through ComPtr.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "ComPtr.h"
#include "Interfaces.h"

namespace automation {

template <class Derived, class... Interfaces>
class ComObject : public Interfaces... {
  static_assert(sizeof...(Interfaces) > 0);

 public:
  // Makes a new object holding one reference, which the returned pointer owns.
  template <class... Args>
  static ComPtr<Derived> create(Args&&... args) {
    return ComPtr<Derived>::adopt(new Derived(std::forward<Args>(args)...));
  }

  HRESULT QueryInterface(const Guid& id, void** out) override {
    if (!out) return E_POINTER;
    *out = findInterface(id);
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  std::uint32_t AddRef() override { return ++refCount_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --refCount_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

  // The interface pointer for `id`, without adding a reference; nullptr when not offered.
  // Overrides may answer further identifiers and fall back to this one.
  virtual void* findInterface(const Guid& id) {
    void* found = nullptr;
    ((found = found ? found : match<Interfaces>(id)), ...);
    if (!found && id == IUnknown::iid) found = firstUnknown();
    return found;
  }

  std::uint32_t refCount() const { return refCount_; }

 private:
  template <class I>
  void* match(const Guid& id) {
    I* self = static_cast<I*>(static_cast<Derived*>(this));
    if (id == I::iid) return self;
    if constexpr (std::is_base_of_v<IDispatch, I> && !std::is_same_v<IDispatch, I>) {
      if (id == IDispatch::iid) return static_cast<IDispatch*>(self);
    }
    return nullptr;
  }
  template <class First, class...>
  struct FirstOf {
    using type = First;
  };
  void* firstUnknown() {
    using First = typename FirstOf<Interfaces...>::type;
    return static_cast<IUnknown*>(static_cast<First*>(static_cast<Derived*>(this)));
  }

  std::uint32_t refCount_ = 1;
};

}  // namespace automation

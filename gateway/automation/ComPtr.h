// SPDX-License-Identifier: MIT
// Owning reference to a reference-counted interface. Adopting an existing reference and sharing
// (adding) one are distinct, visible operations, so no caller counts references by hand.
#pragma once

#include <cstddef>
#include <utility>

#include "Guid.h"
#include "HResult.h"

namespace automation {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(const ComPtr& other) : ptr_(other.ptr_) { addRef(); }
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <class U>
  ComPtr(const ComPtr<U>& other) : ptr_(other.get()) {
    addRef();
  }
  template <class U>
  ComPtr(ComPtr<U>&& other) noexcept : ptr_(other.detach()) {}
  ~ComPtr() { reset(); }

  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }

  // Takes over a reference the caller already owns (e.g. a fresh object or an out-parameter).
  static ComPtr adopt(T* raw) {
    ComPtr p;
    p.ptr_ = raw;
    return p;
  }
  // Adds a reference of its own to a pointer borrowed from elsewhere.
  static ComPtr share(T* raw) {
    ComPtr p;
    p.ptr_ = raw;
    p.addRef();
    return p;
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Releases the current reference, then hands out the slot for an out-parameter to fill.
  T** put() {
    reset();
    return &ptr_;
  }
  // As put(), for calls that fill a `void**`.
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  // Hands the reference out to a caller that will own it.
  [[nodiscard]] T* detach() { return std::exchange(ptr_, nullptr); }
  void reset() {
    if (T* old = std::exchange(ptr_, nullptr)) old->Release();
  }

  // Asks the object for interface U; empty on refusal. The status is written to `status` if given.
  template <class U>
  ComPtr<U> query(HRESULT* status = nullptr) const {
    ComPtr<U> out;
    const HRESULT hr = ptr_ ? ptr_->QueryInterface(U::iid, out.putVoid()) : E_POINTER;
    if (status) *status = hr;
    if (hr < 0) out.reset();
    return out;
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.ptr_ == b.ptr_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.ptr_ == nullptr; }

 private:
  void addRef() {
    if (ptr_) ptr_->AddRef();
  }
  T* ptr_ = nullptr;
};

// Wraps a fresh object whose reference count already starts at one.
template <class T>
ComPtr<T> adoptRef(T* raw) {
  return ComPtr<T>::adopt(raw);
}

}  // namespace automation

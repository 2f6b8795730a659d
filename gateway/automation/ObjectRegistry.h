// SPDX-License-Identifier: MIT
// Finding and creating objects by class identifier: in-process classes, the running-object
// table, and local (out-of-process) servers behind the same two calls.
#pragma once

#include <functional>
#include <memory>

#include "ComPtr.h"
#include "Guid.h"
#include "HResult.h"
#include "Interfaces.h"

namespace automation {

// Makes a new object of a registered in-process class.
using ClassFactory = std::function<HRESULT(ComPtr<IUnknown>& out)>;

// A server living in another process, reached through a proxy. Registered per class identifier.
class LocalServer {
 public:
  virtual ~LocalServer() = default;
  // The running server's object, or a failure (MK_E_UNAVAILABLE when none runs).
  virtual HRESULT findRunning(ComPtr<IUnknown>& out) = 0;
  // Starts the server if needed and returns its object, or the failure code.
  virtual HRESULT launch(ComPtr<IUnknown>& out) = 0;
};

// Undoes a registration when it goes out of scope.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<void()> revoke) : revoke_(std::move(revoke)) {}
  Registration(Registration&& other) noexcept : revoke_(std::exchange(other.revoke_, {})) {}
  Registration& operator=(Registration&& other) noexcept {
    if (this != &other) {
      revoke();
      revoke_ = std::exchange(other.revoke_, {});
    }
    return *this;
  }
  ~Registration() { revoke(); }
  void revoke() {
    if (auto r = std::exchange(revoke_, {})) r();
  }

 private:
  std::function<void()> revoke_;
};

// Registers an in-process class; a later registration of the same class takes its place
// until it is revoked.
[[nodiscard]] Registration registerClass(const Guid& classId, ClassFactory factory);
// Publishes a running object under its class identifier.
[[nodiscard]] Registration registerActiveObject(const Guid& classId, ComPtr<IUnknown> object);
// Names the local server that provides a class.
[[nodiscard]] Registration registerLocalServer(const Guid& classId, std::shared_ptr<LocalServer> server);

// The running object for `classId`: the running-object table first, then a local server.
// MK_E_UNAVAILABLE when none; CO_E_NOTINITIALIZED without a started apartment.
HRESULT getActiveObject(const Guid& classId, ComPtr<IUnknown>& out);
// A new instance of `classId`: an in-process class first, then a local server.
// REGDB_E_CLASSNOTREG when neither knows it; CO_E_NOTINITIALIZED without a started apartment.
HRESULT createInstance(const Guid& classId, ComPtr<IUnknown>& out);

}  // namespace automation

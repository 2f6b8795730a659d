// SPDX-License-Identifier: MIT
// The runtime's per-thread apartment. Object lookup and creation need a started apartment.
#pragma once

#include "HResult.h"

namespace automation {

// Starts the runtime for this thread. S_OK the first time, S_FALSE when already started.
HRESULT apartmentStart();
// Ends one successful start of this thread.
void apartmentEnd();
// Whether this thread has a started apartment.
bool apartmentStarted();

// Starts the apartment for a scope and ends it only if the start succeeded.
class ApartmentScope {
 public:
  ApartmentScope() : status_(apartmentStart()) {}
  ~ApartmentScope() {
    if (succeeded(status_)) apartmentEnd();
  }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;
  HRESULT status() const { return status_; }

 private:
  HRESULT status_;
};

}  // namespace automation

// SPDX-License-Identifier: MIT
#include "Apartment.h"

namespace automation {
namespace {
// Counts nested starts per thread, so a start answering S_FALSE also needs its apartmentEnd.
thread_local int starts = 0;
}

HRESULT apartmentStart() { return starts++ == 0 ? S_OK : S_FALSE; }

void apartmentEnd() {
  // A surplus end leaves zero.
  if (starts > 0) --starts;
}

bool apartmentStarted() { return starts > 0; }

}  // namespace automation

// SPDX-License-Identifier: MIT
// Calls on every path but the gateway object's: its ancestors introspect as nodes leading to
// it, as bus tools have always seen them, and the other paths do not exist.
#pragma once

#include <vector>

#include "Handles.h"

namespace pelnax::bus {

class OtherPaths {
 public:
  // Answers on `bus` for every path but remote::sdbus::kObjectPath, until destroyed.
  explicit OtherPaths(sd_bus* bus);

 private:
  remote::sdbus::Slot fallback_;
  // sd-bus would introspect the ancestors itself, in its own words.
  std::vector<remote::sdbus::Slot> ancestors_;
};

}  // namespace pelnax::bus

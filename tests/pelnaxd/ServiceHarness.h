// SPDX-License-Identifier: MIT
// Drives GatewayService directly: an outlet that records what the service posts, and operation
// results captured as they finish.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "GatewayService.h"

namespace testing_support {

// Records every posted event with its `taken` callback, in order.
class RecordingOutlet final : public pelnax::EventOutlet {
 public:
  void post(pelnax::GatewayEvent event, std::function<void(bool)> taken) override {
    posted.push_back(std::move(event));
    takers.push_back(std::move(taken));
  }
  std::vector<pelnax::GatewayEvent> posted;
  std::vector<std::function<void(bool)>> takers;
};

// What one operation has answered and settled so far.
struct Finished {
  std::optional<pelnax::Answer> answer;
  std::optional<std::vector<pelnax::GatewayEvent>> events;
  // Whether settle ran before answer (which must never happen).
  bool settledFirst = false;
};

// A completion that fills `into` (which outlives the operation).
inline pelnax::Completion recordInto(Finished& into) {
  return pelnax::Completion{[&into](pelnax::Answer a) { into.answer = std::move(a); },
                            [&into](std::vector<pelnax::GatewayEvent> events) {
                              if (!into.answer) into.settledFirst = true;
                              into.events = std::move(events);
                            }};
}

}  // namespace testing_support

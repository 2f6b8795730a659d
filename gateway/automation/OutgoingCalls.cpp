// SPDX-License-Identifier: MIT
#include "OutgoingCalls.h"

#include <utility>
#include <vector>

namespace automation {
namespace {
thread_local int waiting = 0;
thread_local std::vector<std::function<void()>> deferred;
}  // namespace

OutgoingCallScope::OutgoingCallScope() { ++waiting; }

OutgoingCallScope::~OutgoingCallScope() {
  if (--waiting > 0) return;
  // Taken first: a callback may start another call and defer again.
  for (auto& then : std::exchange(deferred, {})) then();
}

bool outgoingCallInProgress() { return waiting > 0; }

void whenNoOutgoingCall(std::function<void()> then) {
  if (waiting > 0)
    deferred.push_back(std::move(then));
  else
    then();
}

}  // namespace automation

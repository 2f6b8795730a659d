// SPDX-License-Identifier: MIT
#include "OutgoingCalls.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace automation {
namespace {
thread_local int waiting = 0;
thread_local std::vector<std::function<void()>> deferred;
thread_local std::vector<OutgoingWaitWatch*> watches;
}  // namespace

void notifyOutgoingWait(bool nowWaiting) {
  // A copy: a callback may add or remove a watch.
  const std::vector<OutgoingWaitWatch*> current = watches;
  for (OutgoingWaitWatch* watch : current) {
    if (std::find(watches.begin(), watches.end(), watch) == watches.end()) continue;
    try {
      watch->changed_(nowWaiting);
    } catch (...) {
      // The wait itself goes on; a watcher's failure is its own.
    }
  }
}

OutgoingCallScope::OutgoingCallScope() {
  if (waiting++ == 0) notifyOutgoingWait(true);
}

OutgoingCallScope::~OutgoingCallScope() {
  if (--waiting > 0) return;
  notifyOutgoingWait(false);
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

OutgoingWaitWatch::OutgoingWaitWatch(std::function<void(bool waiting)> changed) : changed_(std::move(changed)) {
  watches.push_back(this);
}

OutgoingWaitWatch::~OutgoingWaitWatch() { std::erase(watches, this); }

}  // namespace automation

// SPDX-License-Identifier: MIT
// Calls this thread has made into another process and is still waiting for. While one waits,
// incoming event calls are served from a nested event loop; work that must not run inside such
// a wait (a modal error box, which would let the person start another command) asks to be told
// when the last wait has ended, and a window that must take no commands meanwhile watches the
// waits begin and end.
#pragma once

#include <functional>

namespace automation {

// Marks one waiting outgoing call for its lifetime.
class OutgoingCallScope {
 public:
  OutgoingCallScope();
  ~OutgoingCallScope();
  OutgoingCallScope(const OutgoingCallScope&) = delete;
  OutgoingCallScope& operator=(const OutgoingCallScope&) = delete;
};

// Whether this thread is inside a wait for an outgoing call.
bool outgoingCallInProgress();

// Runs `then` now when no outgoing call waits on this thread, else as soon as the last one ends.
void whenNoOutgoingCall(std::function<void()> then);

// While alive, hears on this thread when the first of its outgoing calls starts waiting
// (`waiting` true) and when the last one has ended (false), before deferred work runs. Nested
// waits are one wait. What the callback raises goes no further.
class OutgoingWaitWatch {
 public:
  explicit OutgoingWaitWatch(std::function<void(bool waiting)> changed);
  ~OutgoingWaitWatch();
  OutgoingWaitWatch(const OutgoingWaitWatch&) = delete;
  OutgoingWaitWatch& operator=(const OutgoingWaitWatch&) = delete;

 private:
  std::function<void(bool)> changed_;
  friend void notifyOutgoingWait(bool waiting);
};

}  // namespace automation

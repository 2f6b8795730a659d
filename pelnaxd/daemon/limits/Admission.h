// SPDX-License-Identifier: MIT
// Which calls the daemon takes now: the calls held for each connection, the limits on events
// that make a call busy, and the refusal of a connection that does not read what it is sent.
#pragma once

#include <systemd/sd-bus.h>

#include "DaemonLimits.h"
#include "Handles.h"
#include "fanout/EventFanOut.h"
#include "limits/HeldCalls.h"
#include "limits/Outbound.h"

namespace pelnax::limits {

class Admission {
 public:
  // Reads what it judges by from these (all outlive it), counting every refusal in `hits`.
  Admission(const DaemonLimits& limits, const HeldCalls& heldCalls, EventFanOut& fanOut, Outbound& outbound,
            LimitHits& hits);

  // Whether a call is refused, and the answer to send for it (none: it gets no answer at all).
  struct Refusal {
    bool refused = false;
    remote::sdbus::Message answer;
  };
  // Busy when `call` would cause events beyond a limit or, when it `holdsAnswer`, be held
  // beyond its connection's share.
  Refusal busy(sd_bus_message* call, bool holdsAnswer);
  // Whether `call`'s sender has so much unread that it gets only a short refusal or, past that
  // too, no answer at all.
  Refusal unread(sd_bus_message* call);

 private:
  const DaemonLimits& limits_;
  const HeldCalls& heldCalls_;
  EventFanOut& fanOut_;
  Outbound& outbound_;
  LimitHits& hits_;
};

}  // namespace pelnax::limits

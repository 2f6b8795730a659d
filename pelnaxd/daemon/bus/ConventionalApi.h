// SPDX-License-Identifier: MIT
// The daemon's state and events as generic bus tools see them: the values of the properties of
// org.telvra.Pelnax1.Daemon (which sd-bus serves from its vtable), and one typed signal per
// event.
#pragma once

#include <QString>

#include "Codec.h"
#include "GatewayService.h"
#include "Handles.h"

namespace pelnax {

// The values of the daemon's properties.
struct DaemonProperties {
  bool started = false;
  QString serviceState;
  QString backend;
  friend bool operator==(const DaemonProperties&, const DaemonProperties&) = default;
};

// The signal on `bus` that announces `event`, or no message for an event without one; its texts
// as already converted in `encoded` (the event's arguments).
remote::sdbus::Message eventSignal(sd_bus* bus, const GatewayEvent& event, const remote::sdbus::EncodedList& encoded);

}  // namespace pelnax

// SPDX-License-Identifier: MIT
// The daemon's state and events as generic bus tools see them: the properties of
// org.telvra.Pelnax1.Daemon through org.freedesktop.DBus.Properties, PropertiesChanged, and one
// typed signal per event.
#pragma once

#include <QString>
#include <QStringList>

#include "GatewayService.h"
#include "Codec.h"
#include "Handles.h"

namespace pelnax {

// The values of the daemon's properties.
struct DaemonProperties {
  bool started = false;
  QString serviceState;
  QString backend;
  friend bool operator==(const DaemonProperties&, const DaemonProperties&) = default;
};

// Whether `call` belongs to org.freedesktop.DBus.Properties.
bool isPropertiesCall(sd_bus_message* call);
// The answer to a Get, GetAll or Set call: values of the daemon's interface, an empty set for
// `otherInterfaces` (which have no properties), errors for unknown names and every Set.
remote::sdbus::Message propertiesReply(sd_bus_message* call, const DaemonProperties& values,
                                       const QStringList& otherInterfaces);
// The PropertiesChanged signal on `bus` for what differs between `before` and `after`.
remote::sdbus::Message propertiesChangedSignal(sd_bus* bus, const DaemonProperties& before,
                                               const DaemonProperties& after);
// The signal on `bus` that announces `event`, or no message for an event without one; its texts
// as already converted in `encoded` (the event's arguments).
remote::sdbus::Message eventSignal(sd_bus* bus, const GatewayEvent& event,
                                   const remote::sdbus::EncodedList& encoded);

// The error reply for a call whose arguments do not match `expectedSignature`.
remote::sdbus::Message invalidArgsReply(sd_bus_message* call, const char* expectedSignature);
// A QString of a possibly absent (null) UTF-8 header field.
QString fieldText(const char* utf8);

}  // namespace pelnax

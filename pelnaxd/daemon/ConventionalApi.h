// SPDX-License-Identifier: MIT
// The daemon's state and events as generic bus tools see them: the properties of
// org.telvra.Pelnax1.Daemon through org.freedesktop.DBus.Properties, PropertiesChanged, and one
// typed signal per event.
#pragma once

#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

#include "GatewayService.h"

namespace pelnax {

// The values of the daemon's properties.
struct DaemonProperties {
  bool started = false;
  QString serviceState;
  QString backend;
  QVariantMap toMap() const;
  friend bool operator==(const DaemonProperties&, const DaemonProperties&) = default;
};

// Whether `call` belongs to org.freedesktop.DBus.Properties.
bool isPropertiesCall(const QDBusMessage& call);
// The answer to a Get, GetAll or Set call: values of the daemon's interface, an empty set for
// `otherInterfaces` (which have no properties), errors for unknown names and every Set.
QDBusMessage propertiesReply(const QDBusMessage& call, const DaemonProperties& values,
                             const QStringList& otherInterfaces);
// The PropertiesChanged signal for what differs between `before` and `after`.
QDBusMessage propertiesChangedSignal(const DaemonProperties& before, const DaemonProperties& after);
// The signal that announces `event`, or nothing for an event without one.
std::optional<QDBusMessage> eventSignal(const GatewayEvent& event);

}  // namespace pelnax

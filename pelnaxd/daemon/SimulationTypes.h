// SPDX-License-Identifier: MIT
// Structured answers of the daemon's inspection calls, as they travel on the bus.
#pragma once

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QList>
#include <QMetaType>
#include <QString>

namespace pelnax {

// One outbox entry: "(iss)".
struct OutboxItem {
  int id = 0;
  QString recipient;
  QString text;
};

// One subscription: "(usou)" cookie, subscriber's unique name, its sink's path, and the event
// calls awaiting its answer.
struct SubscriptionItem {
  uint cookie = 0;
  QString owner;
  QDBusObjectPath sink;
  uint waiting = 0;
};

QDBusArgument& operator<<(QDBusArgument& arg, const OutboxItem& item);
const QDBusArgument& operator>>(const QDBusArgument& arg, OutboxItem& item);
QDBusArgument& operator<<(QDBusArgument& arg, const SubscriptionItem& item);
const QDBusArgument& operator>>(const QDBusArgument& arg, SubscriptionItem& item);

// Makes the types known to Qt D-Bus; call once before using them.
void registerSimulationTypes();

// The Simulation interface's name and the <interface> element for introspection.
QString simulationInterface();
QString simulationIntrospection();

}  // namespace pelnax

Q_DECLARE_METATYPE(pelnax::OutboxItem)
Q_DECLARE_METATYPE(pelnax::SubscriptionItem)

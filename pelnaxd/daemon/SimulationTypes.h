// SPDX-License-Identifier: MIT
// Structured answers of the daemon's inspection calls, as they travel on the bus, and the names
// of the daemon's own interfaces.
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

// One subscription: "(usou)" cookie, subscriber's unique name, its sink's path, and the
// incoming-message event calls awaiting its answer (no other event awaits one).
struct SubscriptionItem {
  uint cookie = 0;
  QString owner;
  QDBusObjectPath sink;
  uint waiting = 0;
};

// One limit: "(sttt)" what it bounds, how much is in use now, the limit, and how often it
// refused or dropped something since the daemon started.
struct LimitItem {
  QString name;
  qulonglong inUse = 0;
  qulonglong limit = 0;
  qulonglong hits = 0;
};

// One message of the store's listing: "(bxsssxs)" outgoing or not, its id, recipient or sender,
// text, state, the time of its last change (milliseconds since 1970) and the reason.
struct MessageItem {
  bool outgoing = false;
  qlonglong id = 0;
  QString peer;
  QString text;
  QString state;
  qlonglong at = 0;
  QString reason;
};

QDBusArgument& operator<<(QDBusArgument& arg, const MessageItem& item);
const QDBusArgument& operator>>(const QDBusArgument& arg, MessageItem& item);
QDBusArgument& operator<<(QDBusArgument& arg, const OutboxItem& item);
const QDBusArgument& operator>>(const QDBusArgument& arg, OutboxItem& item);
QDBusArgument& operator<<(QDBusArgument& arg, const SubscriptionItem& item);
const QDBusArgument& operator>>(const QDBusArgument& arg, SubscriptionItem& item);
QDBusArgument& operator<<(QDBusArgument& arg, const LimitItem& item);
const QDBusArgument& operator>>(const QDBusArgument& arg, LimitItem& item);

// Makes the types known to Qt D-Bus; call once before using them.
void registerSimulationTypes();

// The Simulation interface's name.
QString simulationInterface();
// The daemon's own interface (properties, signals, inspection calls).
QString daemonInterface();
// The D-Bus error of a call refused because the daemon is busy.
QString busyErrorName();

}  // namespace pelnax

Q_DECLARE_METATYPE(pelnax::OutboxItem)
Q_DECLARE_METATYPE(pelnax::SubscriptionItem)
Q_DECLARE_METATYPE(pelnax::LimitItem)
Q_DECLARE_METATYPE(pelnax::MessageItem)

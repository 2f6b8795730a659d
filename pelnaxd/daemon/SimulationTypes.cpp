// SPDX-License-Identifier: MIT
#include "SimulationTypes.h"

#include <QDBusMetaType>

namespace pelnax {

// Marshals the four inspection structs to and from D-Bus structures and registers them, with their
// lists, with Qt D-Bus. Each pair of operators must stream the same fields in the same order,
// since the wire carries positions and types but no field names. registerSimulationTypes() has to
// run before a value of these types goes through Qt D-Bus, which finds the operators through it.
QDBusArgument& operator<<(QDBusArgument& arg, const MessageItem& item) {
  arg.beginStructure();
  arg << item.outgoing << item.id << item.peer << item.text << item.state << item.at << item.reason;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, MessageItem& item) {
  arg.beginStructure();
  // Swapping peer, text and state here alone would go unnoticed: all three are strings, so the
  // signature stays the same.
  arg >> item.outgoing >> item.id >> item.peer >> item.text >> item.state >> item.at >> item.reason;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const OutboxItem& item) {
  arg.beginStructure();
  arg << item.id << item.recipient << item.text;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, OutboxItem& item) {
  arg.beginStructure();
  arg >> item.id >> item.recipient >> item.text;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const SubscriptionItem& item) {
  arg.beginStructure();
  // The order gives "(usou)"; cookie and waiting are both unsigned, so exchanging them would not
  // change the signature either.
  arg << item.cookie << item.owner << item.sink << item.waiting;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, SubscriptionItem& item) {
  arg.beginStructure();
  arg >> item.cookie >> item.owner >> item.sink >> item.waiting;
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const LimitItem& item) {
  arg.beginStructure();
  arg << item.name << item.inUse << item.limit << item.hits;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, LimitItem& item) {
  arg.beginStructure();
  arg >> item.name >> item.inUse >> item.limit >> item.hits;
  arg.endStructure();
  return arg;
}

void registerSimulationTypes() {
  qDBusRegisterMetaType<OutboxItem>();
  // A list is a type of its own to Qt D-Bus, and its array signature is built from the item's, so
  // both are registered.
  qDBusRegisterMetaType<QList<OutboxItem>>();
  qDBusRegisterMetaType<SubscriptionItem>();
  qDBusRegisterMetaType<QList<SubscriptionItem>>();
  qDBusRegisterMetaType<LimitItem>();
  qDBusRegisterMetaType<QList<LimitItem>>();
  qDBusRegisterMetaType<MessageItem>();
  qDBusRegisterMetaType<QList<MessageItem>>();
}

QString simulationInterface() { return QStringLiteral("org.telvra.Pelnax1.Simulation"); }

QString daemonInterface() { return QStringLiteral("org.telvra.Pelnax1.Daemon"); }

QString busyErrorName() { return QStringLiteral("org.telvra.Pelnax1.Error.Busy"); }

}  // namespace pelnax

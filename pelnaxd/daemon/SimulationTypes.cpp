// SPDX-License-Identifier: MIT
#include "SimulationTypes.h"

#include <QDBusMetaType>

#include "SimulationXml.h"

namespace pelnax {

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

void registerSimulationTypes() {
  qDBusRegisterMetaType<OutboxItem>();
  qDBusRegisterMetaType<QList<OutboxItem>>();
  qDBusRegisterMetaType<SubscriptionItem>();
  qDBusRegisterMetaType<QList<SubscriptionItem>>();
}

QString simulationInterface() { return QStringLiteral("org.telvra.Pelnax1.Simulation"); }

QString simulationIntrospection() {
  const QString xml = QString::fromUtf8(kSimulationXml);
  const qsizetype start = xml.indexOf(QLatin1String("<interface"));
  const QString close = QStringLiteral("</interface>");
  const qsizetype end = xml.lastIndexOf(close);
  if (start < 0 || end < start) return {};
  return xml.mid(start, end + close.size() - start) + QLatin1Char('\n');
}

}  // namespace pelnax

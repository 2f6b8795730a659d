// SPDX-License-Identifier: MIT
#include "ConventionalApi.h"

#include <QDBusVariant>

#include "Protocol.h"
#include "Sendsms_TLB.h"
#include "SimulationTypes.h"

namespace pelnax {

namespace wire = remote::wire;

namespace {

QString propertiesInterface() { return QStringLiteral("org.freedesktop.DBus.Properties"); }

QDBusMessage error(const QDBusMessage& call, const char* name, const QString& text) {
  return call.createErrorReply(QString::fromLatin1(name), text);
}

QVariant textOf(const automation::OleVariant& value) {
  return wire::toQString(value.toText());
}

QVariant intOf(const automation::OleVariant& value) {
  const std::int32_t* n = value.int32If();
  return n ? *n : 0;
}

}  // namespace

QVariantMap DaemonProperties::toMap() const {
  return {{QStringLiteral("Started"), started},
          {QStringLiteral("ServiceState"), serviceState},
          {QStringLiteral("Backend"), backend}};
}

bool isPropertiesCall(const QDBusMessage& call) { return call.interface() == propertiesInterface(); }

QDBusMessage propertiesReply(const QDBusMessage& call, const DaemonProperties& values,
                             const QStringList& otherInterfaces) {
  const QString member = call.member();
  const QString signature = member == QLatin1String("Get")      ? QStringLiteral("ss")
                            : member == QLatin1String("GetAll") ? QStringLiteral("s")
                            : member == QLatin1String("Set")    ? QStringLiteral("ssv")
                                                                : QString();
  if (signature.isEmpty())
    return error(call, "org.freedesktop.DBus.Error.UnknownMethod",
                 QStringLiteral("No method %1 in interface %2").arg(member, propertiesInterface()));
  if (call.signature() != signature) return wire::invalidArgsReply(call, signature);
  const QVariantList args = call.arguments();
  const QString interface = args.at(0).toString();
  // An empty name means "whichever interface has it": only ours has properties.
  const bool ours = interface.isEmpty() || interface == daemonInterface();
  if (!ours && !otherInterfaces.contains(interface))
    return error(call, "org.freedesktop.DBus.Error.UnknownInterface",
                 QStringLiteral("The object has no interface \"%1\"").arg(interface));
  const QVariantMap map = ours ? values.toMap() : QVariantMap();
  if (member == QLatin1String("GetAll")) return call.createReply(QVariant::fromValue(map));
  const QString name = args.at(1).toString();
  if (!map.contains(name))
    return error(call, "org.freedesktop.DBus.Error.UnknownProperty",
                 QStringLiteral("No property \"%1\" in interface \"%2\"").arg(name, interface));
  if (member == QLatin1String("Set"))
    return error(call, "org.freedesktop.DBus.Error.PropertyReadOnly",
                 QStringLiteral("The property \"%1\" is read-only").arg(name));
  return call.createReply(QVariant::fromValue(QDBusVariant(map.value(name))));
}

QDBusMessage propertiesChangedSignal(const DaemonProperties& before, const DaemonProperties& after) {
  QVariantMap changed;
  const QVariantMap old = before.toMap();
  const QVariantMap now = after.toMap();
  for (auto it = now.begin(); it != now.end(); ++it)
    if (old.value(it.key()) != it.value()) changed.insert(it.key(), it.value());
  QDBusMessage signal = QDBusMessage::createSignal(wire::objectPath(), propertiesInterface(),
                                                   QStringLiteral("PropertiesChanged"));
  signal << daemonInterface() << QVariant::fromValue(changed) << QStringList();
  return signal;
}

std::optional<QDBusMessage> eventSignal(const GatewayEvent& event) {
  auto make = [](const char* name) {
    return QDBusMessage::createSignal(wire::objectPath(), daemonInterface(),
                                      QString::fromLatin1(name));
  };
  const auto& a = event.args;
  switch (event.dispId) {
    case pelnax_events::MessageReceived:
      if (a.size() != 2) return std::nullopt;
      return make("MessageReceived") << textOf(a[0]) << textOf(a[1]);
    case pelnax_events::MessageSent:
      if (a.size() != 1) return std::nullopt;
      return make("MessageSent") << intOf(a[0]);
    case pelnax_events::Error:
      if (a.size() != 3) return std::nullopt;
      return make("Error") << intOf(a[0]) << textOf(a[1]) << intOf(a[2]);
    case pelnax_events::ServerStarted:
      return make("ServerStarted");
    case pelnax_events::ServerStopped:
      return make("ServerStopped");
    default:
      return std::nullopt;
  }
}

}  // namespace pelnax

// SPDX-License-Identifier: MIT
#include "ModemManagerErrors.h"

namespace pelnax::modemmanager {

bool isAuthorizationError(const QString& errorName) {
  return errorName == QLatin1String("org.freedesktop.DBus.Error.AccessDenied") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.AuthFailed") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") ||
         errorName == QLatin1String("org.freedesktop.PolicyKit1.Error.NotAuthorized") ||
         errorName == QLatin1String("org.freedesktop.ModemManager1.Error.Core.Unauthorized");
}

bool isNotRunningError(const QString& errorName) {
  return errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

QString explainError(const QString& what, const QString& errorName, const QString& errorMessage,
                     int timeoutSeconds) {
  const QString detail = errorMessage.trimmed().isEmpty() ? errorName : errorMessage.trimmed();
  if (errorName == QLatin1String("org.freedesktop.DBus.Error.AccessDenied")) {
    return what + QStringLiteral(
                      ": the system refused this user access to ModemManager (%1). Ask the "
                      "administrator to allow it: ModemManager's D-Bus policy and its polkit "
                      "actions org.freedesktop.ModemManager1.Messaging and "
                      "org.freedesktop.ModemManager1.Device.Control decide who may use the modem.")
                      .arg(detail);
  }
  if (isAuthorizationError(errorName)) {
    return what + QStringLiteral(
                      ": the system's authorization service (polkit) refused this user access to "
                      "the modem (%1). Run pelnaxd as a user of a local desktop session, or ask "
                      "the administrator for a polkit rule that allows "
                      "org.freedesktop.ModemManager1.Messaging and "
                      "org.freedesktop.ModemManager1.Device.Control for your user or group.")
                      .arg(detail);
  }
  if (isNotRunningError(errorName)) {
    return what + QStringLiteral(
                      ": ModemManager is not running. Start it (systemctl start ModemManager), then "
                      "check with mmcli -L that it sees the modem.");
  }
  if (errorName == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
      errorName == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
      errorName == QLatin1String("org.freedesktop.DBus.Error.TimedOut")) {
    return what + QStringLiteral(": ModemManager did not answer within %1 seconds.").arg(timeoutSeconds);
  }
  if (errorName == QLatin1String("org.freedesktop.DBus.Error.Disconnected")) {
    return what + QStringLiteral(": the connection to ModemManager's bus is lost.");
  }
  return what + QStringLiteral(": ") + detail;
}

}  // namespace pelnax::modemmanager

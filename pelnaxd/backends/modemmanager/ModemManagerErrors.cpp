// SPDX-License-Identifier: MIT
#include "ModemManagerErrors.h"

#include <ModemManager.h>

namespace pelnax::modemmanager {

namespace {

// ModemManager's error names: its prefixes and the documented names of its error codes.
const QString kUnauthorized = QStringLiteral(MM_CORE_ERROR_DBUS_PREFIX ".Unauthorized");
// This one comes back as a real answer from ModemManager, so neither the time limit nor the
// modemManagerLeft flag plays a part in recognising it.
const QString kModemResponseTimeout = QStringLiteral(MM_SERIAL_ERROR_DBUS_PREFIX ".ResponseTimeout");

}  // namespace

// Names are compared whole and case-sensitively, so an empty or merely similar name gives false
// and classify() goes on to its later tests.
bool isAuthorizationError(const QString& errorName) {
  return errorName == QLatin1String("org.freedesktop.DBus.Error.AccessDenied") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.AuthFailed") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") ||
         errorName == QLatin1String("org.freedesktop.PolicyKit1.Error.NotAuthorized") || errorName == kUnauthorized;
}

bool isNotRunningError(const QString& errorName) {
  return errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// The first match wins, and the error's name is tested before the flags: AccessDenied stays
// Refused even when modemManagerLeft is set. The result decides both the text in explainError()
// and the answer of outcomeUnknown(), so moving a test can turn an uncertain send into a definite
// failure.
CallEnd classify(const CallError& error) {
  if (isAuthorizationError(error.name)) return CallEnd::Refused;
  if (isNotRunningError(error.name)) return CallEnd::NotRunning;
  if (error.name == QLatin1String("org.freedesktop.DBus.Error.Disconnected")) return CallEnd::BusLost;
  if (error.name == kModemResponseTimeout) return CallEnd::ModemTimedOut;
  // The bus answers NoReply both when the time limit passes and when the callee leaves: which
  // one it was, the backend has seen (the time, ModemManager's name losing its owner).
  const bool noAnswer = error.name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
                        error.name == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
                        error.name == QLatin1String("org.freedesktop.DBus.Error.TimedOut");
  // The flag is enough under whatever name is left here: an unlisted error with modemManagerLeft
  // set becomes ModemManagerLeft, so its outcome counts as unknown. Leaving is also tested before
  // the time limit, so NoReply with both flags set gives ModemManagerLeft, not TimedOut.
  if (noAnswer || error.modemManagerLeft) {
    if (error.modemManagerLeft) return CallEnd::ModemManagerLeft;
    if (error.timeLimitReached) return CallEnd::TimedOut;
    // Ended early without ModemManager leaving: the bus dropped the call or its answer.
    return CallEnd::BusLost;
  }
  return CallEnd::ModemManagerError;
}

// Refused, NotRunning and ModemManagerError give false, meaning the request did not take effect. A
// new CallEnd value also gives false until it is listed here.
bool outcomeUnknown(CallEnd end) {
  return end == CallEnd::TimedOut || end == CallEnd::ModemManagerLeft || end == CallEnd::BusLost ||
         end == CallEnd::ModemTimedOut;
}

// The texts supply their own colon, so `what` comes without closing punctuation. The limit is in
// whole seconds, whereas ModemManagerTimings holds milliseconds: 10000 there is 10 here.
QString explainError(const QString& what, const CallError& error, int timeoutSeconds) {
  // A blank message falls back to the error name, so the reason in the text is empty only if both
  // are.
  const QString detail = error.message.trimmed().isEmpty() ? error.name : error.message.trimmed();
  switch (classify(error)) {
    case CallEnd::Refused:
      if (error.name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied")) {
        // arg() binds tighter than +, so it fills only the literal's %1; a "%1" inside `what`
        // stays as it is.
        return what + QStringLiteral(
                          ": the system refused this user access to ModemManager (%1). Ask the "
                          "administrator to allow it: ModemManager's D-Bus policy and its polkit "
                          "actions org.freedesktop.ModemManager1.Messaging and "
                          "org.freedesktop.ModemManager1.Device.Control decide who may use the modem.")
                          .arg(detail);
      }
      return what + QStringLiteral(
                        ": the system's authorization service (polkit) refused this user access to "
                        "the modem (%1). Run pelnaxd as a user of a local desktop session, or ask "
                        "the administrator for a polkit rule that allows "
                        "org.freedesktop.ModemManager1.Messaging and "
                        "org.freedesktop.ModemManager1.Device.Control for your user or group.")
                        .arg(detail);
    case CallEnd::NotRunning:
      return what + QStringLiteral(
                        ": ModemManager is not running. Start it (systemctl start ModemManager), then "
                        "check with mmcli -L that it sees the modem.");
    case CallEnd::TimedOut:
      return what + QStringLiteral(": ModemManager did not answer within %1 seconds.").arg(timeoutSeconds);
    case CallEnd::ModemManagerLeft:
      return what + QStringLiteral(
                        ": ModemManager left the bus (it stopped or crashed) before it answered. "
                        "Start it again (systemctl start ModemManager), then start the SMS service.");
    case CallEnd::BusLost:
      return what + QStringLiteral(": the connection to ModemManager's bus is lost (%1).").arg(detail);
    case CallEnd::ModemTimedOut:
      return what + QStringLiteral(": the modem did not answer ModemManager in time (%1).").arg(detail);
    // Leaves the switch for the plain return below, which keeps ModemManager's own words.
    case CallEnd::ModemManagerError:
      break;
  }
  return what + QStringLiteral(": ") + detail;
}

}  // namespace pelnax::modemmanager

// SPDX-License-Identifier: MIT
// ModemManager's and the bus's error replies in words a person can act on.
#pragma once

#include <QString>

namespace pelnax::modemmanager {

// A call to ModemManager that ended without its answer, as the backend saw it.
struct CallError {
  QString name;     // the D-Bus error name
  QString message;  // the error's text
  // The call's time limit had passed when it ended.
  bool timeLimitReached = false;
  // ModemManager's name lost its owner (or got another one) while the call was waiting.
  bool modemManagerLeft = false;
};

// What the ending means.
enum class CallEnd {
  Refused,            // the bus's policy or polkit refused this user
  NotRunning,         // nobody owned ModemManager's name
  TimedOut,           // no answer in time; ModemManager may still be at work on it
  ModemManagerLeft,   // ModemManager left the bus (stopped or crashed) before it answered
  BusLost,            // the daemon's own connection to the bus is gone
  ModemTimedOut,      // ModemManager waited in vain for the modem's answer
  ModemManagerError,  // ModemManager's own reason (no network, wrong state, ...)
};

CallEnd classify(const CallError& error);

// How the text of a failed send begins when the modem may have sent the message all the same
// (the answer to Sms.Send did not come: time limit, ModemManager or the bus gone, the modem
// silent towards ModemManager). Every other failed send was not sent.
inline constexpr char16_t kMayHaveBeenSent[] = u"The message may or may not have been sent";

// Whether what the call asked for may have happened anyway (for Sms.Send: the modem may have
// sent the message).
bool outcomeUnknown(CallEnd end);

// The text for a failed call: `what` says what was being done ("The modem could not send the
// message"), `timeoutSeconds` is the call's time limit. Authorization refusals say so and how to
// get access; a missing ModemManager says to start it; ModemManager's own reasons are kept.
QString explainError(const QString& what, const CallError& error, int timeoutSeconds);

// Whether the error is a refusal by the authorization service (polkit) or the bus's policy.
bool isAuthorizationError(const QString& errorName);

// Whether the error means that nobody owns ModemManager's name on the bus.
bool isNotRunningError(const QString& errorName);

}  // namespace pelnax::modemmanager

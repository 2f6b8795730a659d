// SPDX-License-Identifier: MIT
// ModemManager's and the bus's error replies in words a person can act on.
#pragma once

#include <QString>

namespace pelnax::modemmanager {

// The text for a failed call: `what` says what was being done ("The modem could not send the
// message"), `errorName` and `errorMessage` are the D-Bus error reply, `timeoutSeconds` the
// call's time limit. Authorization refusals say so and how to get access; a missing
// ModemManager says to start it; ModemManager's own reasons are kept.
QString explainError(const QString& what, const QString& errorName, const QString& errorMessage,
                     int timeoutSeconds);

// Whether the error is a refusal by the authorization service (polkit) or the bus's policy.
bool isAuthorizationError(const QString& errorName);

// Whether the error means that nobody owns ModemManager's name on the bus.
bool isNotRunningError(const QString& errorName);

}  // namespace pelnax::modemmanager

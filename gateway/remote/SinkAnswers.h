// SPDX-License-Identifier: MIT
// The answers this process's event sinks give the gateway's event calls: a status, or an error
// with a text for a person. An event sent expecting no answer gets none.
#pragma once

#include <systemd/sd-bus.h>

#include <QString>

#include "automation/HResult.h"

namespace remote::detail {

// The one signature of an event: the event number and its arguments.
inline constexpr const char* kSinkSignature = "iav";

// Whether the caller of `call` waits for an answer.
bool expectsReply(sd_bus_message* call);
// Answers `call` with error `name` and `text`.
void answerError(sd_bus_message* call, const char* name, const QString& text);
// Answers `call` with the sink's status.
void answerStatus(sd_bus_message* call, automation::HRESULT status);
// The answer to an event call that reaches a sink no longer subscribed (unsubscribing, or its
// client gone): not taken, so the gateway keeps an incoming message and offers it again.
void answerNotTaken(sd_bus_message* call);
// The answer to a call for a path where no sink is.
void answerNoSink(sd_bus_message* call);
// The answer to a call of `interface`.`member` whose arguments are not of kSinkSignature.
void answerWrongSignature(sd_bus_message* call, const QString& interface, const QString& member);

// `text` (UTF-8 from sd-bus, possibly null) as a QString.
QString utf8(const char* text);

}  // namespace remote::detail

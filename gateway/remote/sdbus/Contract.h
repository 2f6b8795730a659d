// SPDX-License-Identifier: MIT
// The Pelnax gateway's contract on the bus as both bindings see it: the names, the error name of
// each kind of failure, and how a failure's text for a person is made. Free of any binding.
#pragma once

#include <QString>

#include <cstddef>
#include <optional>
#include <string_view>

#include "automation/ErrorInfo.h"
#include "automation/HResult.h"

namespace remote::wire {

// A failure as it travels: the status and, when present, the error information.
struct Failure {
  automation::HRESULT status = automation::E_FAIL;
  std::optional<automation::ErrorInfo> info;
};

}  // namespace remote::wire

namespace remote::sdbus {

// The gateway's well-known bus name.
inline constexpr const char* kBusName = "org.telvra.Pelnax";
// The gateway object's path.
inline constexpr const char* kObjectPath = "/org/telvra/Pelnax";
// The gateway's operations and subscription.
inline constexpr const char* kGatewayInterface = "org.telvra.Pelnax1";
// The event sink that subscribers export.
inline constexpr const char* kSinkInterface = "org.telvra.Pelnax1.EventSink";
// The sink's one method, which every incoming message calls (it waits for the sink's answer).
inline constexpr const char* kSinkMember = "Invoke";
// The gateway's signal (in kGatewayInterface) that carries every other event, one message for
// all subscribers: the sink's arguments, "iav".
inline constexpr const char* kEventSignal = "Event";
// The longest text an event's arguments may carry, in UTF-16 code units: the gateway's own
// limit on a message text. A sink refuses an event with a longer one (a text that long would
// hold a window's line layout for minutes).
inline constexpr std::size_t kMaxEventTextLength = 10000;
// The source of the error information the gateway gives (what a short failure reply implies).
inline constexpr std::u16string_view kGatewayErrorSource = u"Pelnax.Gateway";

// The D-Bus error name for `status` (org.telvra.Pelnax1.Error.InvalidArgument, ...); a status of
// no kind of its own travels as org.telvra.Pelnax1.Error.Failed.
const char* errorNameFor(automation::HRESULT status);
// The status one of our error names stands for; nothing for other names.
std::optional<automation::HRESULT> statusForErrorName(std::string_view name);

// The text for a person that a failure's reply starts with: the description, or else the
// status's text.
QString failureText(const wire::Failure& failure);
// Whether the error name and `text` (failureText) say everything about `failure` (the name's own
// status, the gateway's source, no help file), so that the reply carries the text alone.
bool textSaysAll(const wire::Failure& failure, const QString& text);

}  // namespace remote::sdbus

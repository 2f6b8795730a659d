// SPDX-License-Identifier: MIT
// The words of the daemon's error answers about a call itself: its names, echoed only while
// they are as short as the bus's names are, and its arguments' types.
#pragma once

#include <systemd/sd-bus.h>

#include <QString>

#include "Handles.h"

namespace pelnax::bus {

// A QString of a possibly absent (null) UTF-8 header field.
QString fieldText(const char* utf8);
// A name from a call (interface, member, path, property) for an error text: only while it is at
// most 255 bytes long, so that a huge input is never echoed back.
QString echoed(const char* utf8);
// The error reply for a call whose arguments do not match `expectedSignature`.
remote::sdbus::Message invalidArgsReply(sd_bus_message* call, const char* expectedSignature);

}  // namespace pelnax::bus

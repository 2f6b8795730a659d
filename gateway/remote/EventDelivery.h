// SPDX-License-Identifier: MIT
// One event from the gateway as a sink takes it: read from the bus, checked against what the
// window takes, and handed to the sink's handler.
#pragma once

#include <systemd/sd-bus.h>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "automation/HResult.h"
#include "automation/Interfaces.h"
#include "automation/OleVariant.h"

namespace remote::detail {

// An event as a sink takes it.
struct Event {
  std::int32_t dispId = 0;
  std::vector<automation::OleVariant> args;
};

// The event that `m` (of the sink's signature) carries, read from its start; nothing when its
// values do not make one.
std::optional<Event> readEvent(sd_bus_message* m);
// The length of the longest text among `args`, in UTF-16 code units.
std::size_t longestText(const std::vector<automation::OleVariant>& args);
// Why an event with a text of `length` units is refused, for a person; `kept` when the gateway
// keeps what it carried (an incoming message not taken).
QString overlongEventText(std::int32_t dispId, std::size_t length, bool kept);
// Tells the application of an event it was not shown, as it hears of failed handlers.
void reportRefusedEvent(const QString& why);
// Hands event `dispId` with `args` to `sink`: its status, E_UNEXPECTED when the handler threw
// (nothing raised in this process crosses back to the gateway).
automation::HRESULT invokeSink(automation::IDispatch& sink, std::int32_t dispId,
                               std::vector<automation::OleVariant>& args);

}  // namespace remote::detail

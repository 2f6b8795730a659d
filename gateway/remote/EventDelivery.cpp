// SPDX-License-Identifier: MIT
#include "EventDelivery.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "automation/Errors.h"
#include "automation/EventErrorReporter.h"
#include "sdbus/Codec.h"

namespace remote::detail {

using namespace automation;

// Turns a bus message into an event and runs a sink's handler with it. Peer reads the event first,
// then compares its longest text with kMaxEventTextLength, and calls the sink only when it fits.
std::optional<Event> readEvent(sd_bus_message* m) {
  Event event;
  // The message may already have been partly read, so reading restarts at its first value; a
  // result of 0 means no value was there and counts as failure.
  if (sd_bus_message_rewind(m, 1) < 0 || sd_bus_message_read_basic(m, 'i', &event.dispId) <= 0) return std::nullopt;
  std::optional<std::vector<OleVariant>> args = sdbus::readEventArguments(m);
  if (!args) return std::nullopt;
  event.args = std::move(*args);
  return event;
}

std::size_t longestText(const std::vector<OleVariant>& args) {
  std::size_t longest = 0;
  for (const OleVariant& arg : args)
    if (const std::u16string* text = arg.textIf()) longest = std::max(longest, text->size());
  return longest;
}

QString overlongEventText(std::int32_t dispId, std::size_t length, bool kept) {
  return QStringLiteral(
             "The gateway sent event %1 with a text of %2 characters, more than the %3 the "
             "window takes; it was not shown%4")
      .arg(dispId)
      .arg(length)
      .arg(sdbus::kMaxEventTextLength)
      .arg(kept ? QStringLiteral(" and the gateway keeps it") : QString());
}

void reportRefusedEvent(const QString& why) { reportEventError(std::make_exception_ptr(Exception(why.toStdString()))); }

HRESULT invokeSink(IDispatch& sink, std::int32_t dispId, std::vector<OleVariant>& args) {
  // `params` points into `args` without copying, so a handler can alter the caller's values;
  // Peer::deliverToSubscribed therefore gives each sink its own vector.
  DispParams params{args.data(), nullptr, static_cast<std::uint32_t>(args.size()), 0};
  try {
    return sink.Invoke(dispId, Guid{}, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace remote::detail

// SPDX-License-Identifier: MIT
// Where errors raised while an incoming event is handled go: they never travel back into the
// object that fired the event. The application installs a reporter that shows them later.
#pragma once

#include <exception>
#include <functional>

namespace automation {

using EventErrorReporter = std::function<void(std::exception_ptr)>;

// Installs `reporter` and returns the previous one. An empty reporter restores the default,
// which writes the message to standard error.
EventErrorReporter setEventErrorReporter(EventErrorReporter reporter);
// Hands an error to the installed reporter. Never throws.
void reportEventError(std::exception_ptr error) noexcept;

}  // namespace automation

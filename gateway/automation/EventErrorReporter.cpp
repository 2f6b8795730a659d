// SPDX-License-Identifier: MIT
#include "EventErrorReporter.h"

#include <cstdio>
#include <utility>

namespace automation {
namespace {

// Sends event-handling errors to one replaceable function shared by the process; the default
// rethrows the pointer to recover the exception's type and message.
void writeToStandardError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error while handling a gateway event: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Unknown error while handling a gateway event\n");
  }
}

EventErrorReporter& installed() {
  static EventErrorReporter reporter = writeToStandardError;
  return reporter;
}

}  // namespace

EventErrorReporter setEventErrorReporter(EventErrorReporter reporter) {
  // Keeps installed() callable: an empty std::function would throw bad_function_call, which
  // reportEventError swallows, and the original error would be lost.
  if (!reporter) reporter = writeToStandardError;
  return std::exchange(installed(), std::move(reporter));
}

void reportEventError(std::exception_ptr error) noexcept {
  try {
    installed()(std::move(error));
  } catch (...) {
    // A reporter that fails has nowhere left to report to.
  }
}

}  // namespace automation

// SPDX-License-Identifier: MIT
// The calling thread's pending error information, left by a failing object for its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace automation {

struct ErrorInfo {
  std::u16string source;
  std::u16string description;
  std::u16string helpFile;
  std::uint32_t helpContext = 0;
  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

// Replaces this thread's pending information.
void setErrorInfo(ErrorInfo info);
// Takes this thread's pending information, leaving none.
std::optional<ErrorInfo> takeErrorInfo();
// Drops this thread's pending information.
void clearErrorInfo();

}  // namespace automation

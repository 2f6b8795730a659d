// SPDX-License-Identifier: MIT
#include "ErrorInfo.h"

#include <utility>

namespace automation {
namespace {
// Holds at most one record per thread: setting overwrites it, and taking moves it out and leaves
// none.
thread_local std::optional<ErrorInfo> pending;
}

void setErrorInfo(ErrorInfo info) { pending = std::move(info); }

std::optional<ErrorInfo> takeErrorInfo() { return std::exchange(pending, std::nullopt); }

void clearErrorInfo() { pending.reset(); }

}  // namespace automation

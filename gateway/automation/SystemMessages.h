// SPDX-License-Identifier: MIT
// Texts for the status codes this runtime and its clients can produce.
#pragma once

#include <optional>
#include <string>

#include "HResult.h"

namespace automation {

// The system's text for `code` (ending with a full stop and a line break, as system texts do),
// or nothing for an unknown code.
std::optional<std::string> systemMessageText(HRESULT code);

}  // namespace automation

// SPDX-License-Identifier: MIT
// UTF-8 <-> UTF-16 for the boundary between messages (UTF-8) and automation text (UTF-16).
#pragma once

#include <string>
#include <string_view>

namespace automation {

// Unpaired surrogates and malformed bytes become U+FFFD; nothing is read past the end.
std::string toUtf8(std::u16string_view text);
std::u16string toUtf16(std::string_view text);

}  // namespace automation

// SPDX-License-Identifier: MIT
// UTF-16 (automation text, QString) to and from UTF-8 (the bus), by Qt's converters. Only what
// the bus carries unchanged converts: no U+0000, no lone surrogate, and on the way in only
// well-formed UTF-8 (a leading U+FEFF is text like any other, not a byte order mark).
#pragma once

#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace remote::sdbus {

// Whether the bus carries `text` unchanged (no U+0000, no lone surrogate).
bool carriedUnchanged(std::u16string_view text);
// `text` as UTF-8; nothing when the bus cannot carry it (U+0000, lone surrogate).
std::optional<std::string> toUtf8(std::u16string_view text);
// `text` as UTF-8 with U+FFFD in place of each U+0000 and lone surrogate.
std::string toUtf8Replacing(std::u16string_view text);

// The UTF-16 form of `utf8`; nothing when it is no well-formed UTF-8 (truncated, overlong,
// surrogate code points, beyond U+10FFFF) or holds U+0000.
std::optional<std::u16string> fromUtf8(std::string_view utf8);
// The same as a QString.
std::optional<QString> qstringFromUtf8(std::string_view utf8);

// A QString's code units as a view (no copy).
inline std::u16string_view viewOf(const QString& text) {
  return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

}  // namespace remote::sdbus

// SPDX-License-Identifier: MIT
// 128-bit identifiers for classes and interfaces, in the usual braced text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace automation {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  // Reads "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex digits in either case); nothing else.
  static std::optional<Guid> parse(std::string_view text);
  // Formats as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with capital hex digits.
  std::string toString() const;

  friend constexpr bool operator==(const Guid&, const Guid&) = default;
  friend constexpr auto operator<=>(const Guid&, const Guid&) = default;
};

}  // namespace automation

template <>
struct std::hash<automation::Guid> {
  std::size_t operator()(const automation::Guid& g) const noexcept {
    std::size_t h = g.data1 ^ (std::size_t{g.data2} << 32) ^ (std::size_t{g.data3} << 48);
    for (auto b : g.data4) h = h * 131 + b;
    return h;
  }
};

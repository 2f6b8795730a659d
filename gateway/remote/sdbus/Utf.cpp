// SPDX-License-Identifier: MIT
#include "Utf.h"

#include <cstdint>
#include <cstring>

namespace remote::sdbus {

namespace {

bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Texts are mostly ASCII: runs of it are measured, checked and copied four units (or eight
// bytes) at a time.
constexpr std::uint64_t kUnitHighBits = 0xFF80FF80FF80FF80ull;
constexpr std::uint64_t kUnitOnes = 0x0001000100010001ull;
constexpr std::uint64_t kUnitTops = 0x8000800080008000ull;
constexpr std::uint64_t kByteHighBits = 0x8080808080808080ull;
constexpr std::uint64_t kByteOnes = 0x0101010101010101ull;

// Whether the four units in `x` are all ASCII and none is U+0000.
bool fourAscii(std::uint64_t x) { return (x & kUnitHighBits) == 0 && ((x - kUnitOnes) & ~x & kUnitTops) == 0; }
// Whether the eight bytes in `x` are all ASCII and none is 0.
bool eightAscii(std::uint64_t x) {
  return (x & kByteHighBits) == 0 && ((x - kByteOnes) & ~x & kByteHighBits) == 0;
}
bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Decodes `in` into `out`, which has room for in.size() units (no UTF-8 sequence yields more
// UTF-16 units than it has bytes). The number of units written, or -1 when malformed.
std::ptrdiff_t decode(std::string_view in, char16_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* const end = p + in.size();
  char16_t* const first = out;
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      if (eightAscii(x)) {
        for (int i = 0; i < 8; ++i) out[i] = p[i];
        out += 8;
        p += 8;
        continue;
      }
    }
    const unsigned char b = *p;
    if (b < 0x80) {
      if (b == 0) return -1;
      *out++ = b;
      ++p;
      continue;
    }
    char32_t cp = 0;
    int more = 0;
    char32_t least = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F, more = 1, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F, more = 2, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07, more = 3, least = 0x10000;
    } else {
      return -1;  // a continuation byte first, an overlong two-byte lead, or beyond U+10FFFF
    }
    if (end - p <= more) return -1;
    for (int i = 1; i <= more; ++i) {
      const unsigned char c = p[i];
      if ((c & 0xC0) != 0x80) return -1;
      cp = (cp << 6) | (c & 0x3F);
    }
    p += more + 1;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(cp);
    }
  }
  return out - first;
}

}  // namespace

std::optional<std::size_t> utf8Length(std::u16string_view text) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.size() - i >= 4) {
      std::uint64_t x;
      std::memcpy(&x, text.data() + i, 8);
      if (fourAscii(x)) {
        bytes += 4;
        i += 3;
        continue;
      }
    }
    const char16_t c = text[i];
    if (c == 0) return std::nullopt;
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (isHigh(c)) {
      if (i + 1 >= text.size() || !isLow(text[i + 1])) return std::nullopt;
      ++i;
      bytes += 4;
    } else if (isLow(c)) {
      return std::nullopt;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

void writeUtf8(std::u16string_view text, char* out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.size() - i >= 4) {
      std::uint64_t x;
      std::memcpy(&x, text.data() + i, 8);
      if (fourAscii(x)) {
        for (int k = 0; k < 4; ++k) out[k] = static_cast<char>(text[i + k]);
        out += 4;
        i += 3;
        continue;
      }
    }
    char32_t c = text[i];
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *out++ = static_cast<char>(0xC0 | (c >> 6));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (isHigh(static_cast<char16_t>(c))) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
      *out++ = static_cast<char>(0xF0 | (c >> 18));
      *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out++ = static_cast<char>(0xE0 | (c >> 12));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

std::optional<std::string> toUtf8(std::u16string_view text) {
  const auto length = utf8Length(text);
  if (!length) return std::nullopt;
  std::string out(*length, '\0');
  writeUtf8(text, out.data());
  return out;
}

std::optional<std::u16string> fromUtf8(std::string_view utf8) {
  std::u16string out(utf8.size(), u'\0');
  const std::ptrdiff_t units = decode(utf8, out.data());
  if (units < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(units));
  return out;
}

std::optional<QString> qstringFromUtf8(std::string_view utf8) {
  QString out(static_cast<qsizetype>(utf8.size()), Qt::Uninitialized);
  const std::ptrdiff_t units = decode(utf8, reinterpret_cast<char16_t*>(out.data()));
  if (units < 0) return std::nullopt;
  out.truncate(static_cast<qsizetype>(units));
  return out;
}

}  // namespace remote::sdbus

// SPDX-License-Identifier: MIT
#include "SmsLength.h"

#include <algorithm>
#include <string>
#include <vector>

namespace pelnax {

namespace {

// The default alphabet's characters outside printable ASCII (besides line feed and carriage
// return), in the order of its table.
constexpr std::u16string_view kDefaultNonAscii =
    u"\u00A3\u00A5\u00E8\u00E9\u00F9\u00EC\u00F2\u00C7\u00D8\u00F8\u00C5\u00E5"  // £¥èéùìòÇØøÅå
    u"\u0394\u03A6\u0393\u039B\u03A9\u03A0\u03A8\u03A3\u0398\u039E"              // ΔΦΓΛΩΠΨΣΘΞ
    u"\u00C6\u00E6\u00DF\u00C9\u00A4\u00A1\u00C4\u00D6\u00D1\u00DC\u00A7"        // ÆæßÉ¤¡ÄÖÑÜ§
    u"\u00BF\u00E4\u00F6\u00F1\u00FC\u00E0";                                     // ¿äöñüà
// The extension table's characters: each is sent as the escape septet and its own.
constexpr std::u16string_view kExtension = u"\f^{}\\[~]|\u20AC";

// Septets `c` takes in GSM 7-bit; 0 when it has no form there.
std::size_t septets(char16_t c) {
  if (kExtension.find(c) != std::u16string_view::npos) return 2;
  if (c == u'\n' || c == u'\r') return 1;
  // The one printable ASCII character that is in neither table.
  if (c >= 0x20 && c < 0x7F) return c == u'`' ? 0 : 1;
  return kDefaultNonAscii.find(c) != std::u16string_view::npos ? 1 : 0;
}

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// UTF-16 units of the character starting at `at`: 2 for a whole surrogate pair, else 1 (a lone
// surrogate is one unit of its own).
std::size_t codePointUnits(std::u16string_view text, std::size_t at) {
  return isHighSurrogate(text[at]) && at + 1 < text.size() && isLowSurrogate(text[at + 1]) ? 2 : 1;
}

std::size_t clampedCap(std::size_t maxParts) { return std::clamp<std::size_t>(maxParts, 1, kMostParts); }

std::u16string ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

bool fitsGsm7(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return septets(c) > 0; });
}

SmsLength smsLength(std::u16string_view text) {
  const bool gsm = fitsGsm7(text);
  const std::size_t single = gsm ? kSingleSeptets : kSingleUcs2Units;
  const std::size_t perPart = gsm ? kPartSeptets : kPartUcs2Units;
  std::size_t units = 0;
  std::size_t parts = 1;
  std::size_t inPart = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t step = gsm ? 1 : codePointUnits(text, at);
    const std::size_t width = gsm ? septets(text[at]) : step;
    // A character that would straddle the end of a part starts the next one.
    if (inPart + width > perPart) {
      ++parts;
      inPart = 0;
    }
    inPart += width;
    units += width;
    at += step;
  }
  if (units <= single) parts = 1;
  return SmsLength{gsm ? SmsEncoding::Gsm7 : SmsEncoding::Ucs2, parts, units};
}

std::size_t charactersOverCap(std::u16string_view text, std::size_t maxParts) {
  const std::size_t cap = clampedCap(maxParts);
  if (smsLength(text).parts <= cap) return 0;
  // Where each character starts, and the end: prefix k of the text is its first k characters.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text.size(); at += codePointUnits(text, at)) starts.push_back(at);
  starts.push_back(text.size());
  // A longer prefix never takes fewer parts (a prefix may be GSM 7-bit where the whole is not,
  // which only lets it hold more), so the longest prefix that fits is found by halving. The
  // empty prefix fits; the whole text does not.
  std::size_t fits = 0;
  std::size_t tooLong = starts.size() - 1;
  while (tooLong - fits > 1) {
    const std::size_t middle = fits + (tooLong - fits) / 2;
    if (smsLength(text.substr(0, starts[middle])).parts <= cap)
      fits = middle;
    else
      tooLong = middle;
  }
  return starts.size() - 1 - fits;
}

std::optional<std::u16string> smsLengthError(std::u16string_view text, std::size_t maxParts) {
  const std::size_t cap = clampedCap(maxParts);
  const std::size_t parts = smsLength(text).parts;
  if (parts <= cap) return std::nullopt;
  const std::size_t over = charactersOverCap(text, cap);
  return ascii("The message text needs " + std::to_string(parts) + " SMS parts; at most " + std::to_string(cap) +
               (cap == 1 ? " is" : " are") + " allowed. Shorten it by " + std::to_string(over) +
               (over == 1 ? " character." : " characters."));
}

}  // namespace pelnax

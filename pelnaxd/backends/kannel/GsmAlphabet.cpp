// SPDX-License-Identifier: MIT
#include "GsmAlphabet.h"

#include <algorithm>

namespace pelnax::kannel {

namespace {

// The characters of the default alphabet and the extension table outside printable ASCII, and
// the printable ASCII characters the default alphabet lacks.
constexpr std::u16string_view kNonAsciiGsm =
    u"\u00A3\u00A5\u00E8\u00E9\u00F9\u00EC\u00F2\u00C7\u00D8\u00F8\u00C5\u00E5"  // £¥èéùìòÇØøÅå
    u"\u0394\u03A6\u0393\u039B\u03A9\u03A0\u03A8\u03A3\u0398\u039E"        // ΔΦΓΛΩΠΨΣΘΞ
    u"\u00C6\u00E6\u00DF\u00C9\u00A4\u00A1\u00C4\u00D6\u00D1\u00DC\u00A7"  // ÆæßÉ¤¡ÄÖÑÜ§
    u"\u00BF\u00E4\u00F6\u00F1\u00FC\u00E0\u20AC";                         // ¿äöñüà€
constexpr std::u16string_view kAsciiNotGsm = u"`";
// Characters of the extension table: an escape septet and their own.
constexpr std::u16string_view kExtension = u"\f^{}\\[~]|\u20AC";

bool isGsm7(char16_t c) {
  if (c == u'\n' || c == u'\r' || c == u'\f') return true;
  if (c >= 0x20 && c < 0x7F) return kAsciiNotGsm.find(c) == std::u16string_view::npos;
  return kNonAsciiGsm.find(c) != std::u16string_view::npos;
}

}  // namespace

bool fitsGsm7(std::u16string_view text) { return std::all_of(text.begin(), text.end(), isGsm7); }

int smsParts(std::u16string_view text) {
  std::size_t units = text.size();
  std::size_t single = 70;
  std::size_t perPart = 67;
  if (fitsGsm7(text)) {
    units += static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char16_t c) {
      return kExtension.find(c) != std::u16string_view::npos;
    }));
    single = 160;
    perPart = 153;
  }
  if (units <= single) return 1;
  return static_cast<int>((units + perPart - 1) / perPart);
}

}  // namespace pelnax::kannel

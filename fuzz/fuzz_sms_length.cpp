// SPDX-License-Identifier: MIT
// Any UTF-16 text (lone surrogates included) through the SMS length rule: at least one part,
// units that match the encoding, and a cut to the cap that is exactly enough.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "SmsLength.h"

namespace {

bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// `text` less its last `count` characters (a surrogate pair is one).
std::u16string cut(std::u16string text, std::size_t count) {
  for (; count > 0 && !text.empty(); --count) {
    const bool pair = text.size() >= 2 && isLow(text.back()) && isHigh(text[text.size() - 2]);
    text.resize(text.size() - (pair ? 2 : 1));
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte is the cap (0 and anything past the most parts included), the rest the text.
  const std::size_t maxParts = data[0];
  std::u16string text((size - 1) / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data + 1, text.size() * 2);

  const pelnax::SmsLength length = pelnax::smsLength(text);
  if (length.parts < 1) __builtin_trap();
  if (length.encoding == pelnax::SmsEncoding::Ucs2 && length.units != text.size()) __builtin_trap();
  if (length.encoding == pelnax::SmsEncoding::Gsm7 && (length.units < text.size() || length.units > 2 * text.size()))
    __builtin_trap();
  if (pelnax::fitsGsm7(text) != (length.encoding == pelnax::SmsEncoding::Gsm7)) __builtin_trap();

  const std::size_t cap = maxParts < 1 ? 1 : maxParts;
  const std::size_t over = pelnax::charactersOverCap(text, maxParts);
  if (pelnax::smsLength(cut(text, over)).parts > cap) __builtin_trap();
  if (over > 0 && pelnax::smsLength(cut(text, over - 1)).parts <= cap) __builtin_trap();
  if (pelnax::smsLengthError(text, maxParts).has_value() != (length.parts > cap)) __builtin_trap();
  return 0;
}

// SPDX-License-Identifier: MIT
// Any UTF-16 text through the number conversions: a value or a conversion error, nothing else.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "automation/Errors.h"
#include "automation/OleVariant.h"

using namespace automation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  const OleVariant value(text);
  double parsed = 0;
  const bool isNumber = parseNumber(text, parsed);
  try {
    const std::int32_t n = value.toInt32();
    if (!isNumber) __builtin_trap();  // an integer from a text that is no number
    static_cast<void>(n);
  } catch (const EVariantTypeCastError&) {
    if (isNumber) __builtin_trap();
  } catch (const EVariantOverflowError&) {
    if (!isNumber) __builtin_trap();
  }
  try {
    static_cast<void>(value + OleVariant(std::int32_t{1}));
  } catch (const EVariantError&) {
  }
  return 0;
}

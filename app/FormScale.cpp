// SPDX-License-Identifier: MIT
#include "FormScale.h"

#include <cstdint>
#include <cstdlib>

namespace app {

// Scales by rounded integer ratios: the dpi picks the font's pixel height, and that font's
// measured text height then picks the layout ratio.
int mulDiv(int a, int b, int c) {
  if (c == 0) return 0;
  const std::int64_t product = std::int64_t{a} * b;
  const std::int64_t half = std::llabs(c) / 2;
  const bool negative = (product < 0) != (c < 0);
  // Adding half before the truncating division rounds: 11 * 120 / 96 gives (1320 + 48) / 96 = 14.
  const std::int64_t magnitude = (std::llabs(product) + half) / std::llabs(c);
  return static_cast<int>(negative ? -magnitude : magnitude);
}

int FormScale::apply(int value) const { return mulDiv(value, numerator, denominator); }

FormScale formScaleFor(int dpi, const std::function<int(int fontPixels)>& textHeight) {
  FormScale scale;
  if (dpi <= 0 || dpi == kDesignDpi) return scale;
  scale.fontPixels = mulDiv(kDesignFontPixels, dpi, kDesignDpi);
  if (scale.fontPixels < 1) scale.fontPixels = 1;
  const int height = textHeight ? textHeight(scale.fontPixels) : kDesignTextHeight;
  // With a height of 16, apply(19) gives (304 + 6) / 13 = 23.
  if (height > 0 && height != kDesignTextHeight) {
    scale.numerator = height;
    scale.denominator = kDesignTextHeight;
  }
  return scale;
}

}  // namespace app

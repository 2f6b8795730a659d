// SPDX-License-Identifier: MIT
// How the form adapts to the screen: the layout was made for 96 dots per inch and a font whose
// text height is 13 pixels.
#pragma once

#include <functional>

namespace app {

constexpr int kDesignDpi = 96;
constexpr int kDesignFontPixels = 11;  // "MS Sans Serif", 8 point, at 96 dots per inch
constexpr int kDesignTextHeight = 13;

struct FormScale {
  int fontPixels = kDesignFontPixels;  // the window font's character height
  int numerator = 1;                   // positions and sizes are scaled by numerator/denominator
  int denominator = 1;

  // `value` scaled, rounded to the nearest pixel.
  int apply(int value) const;
  bool scalesLayout() const { return numerator != denominator; }
};

// On a screen of `dpi` dots per inch the font is scaled by dpi/96; if its text height (asked of
// `textHeight` for a font of the given character height) is then not 13, positions and sizes are
// scaled by height/13. On a 96 dpi screen nothing changes.
FormScale formScaleFor(int dpi, const std::function<int(int fontPixels)>& textHeight);

// a*b/c rounded to the nearest integer, halves away from zero.
int mulDiv(int a, int b, int c);

}  // namespace app

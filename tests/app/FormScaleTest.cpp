// SPDX-License-Identifier: MIT
// The screen resolution rule, as a table, and the window laid out by it.
#include <gtest/gtest.h>

#include "FormScale.h"

namespace apptest {
namespace {

struct ScaleCase {
  int dpi;
  int textHeight;  // what the font measures at the scaled size
  int fontPixels;
  int numerator, denominator;
  int scaled331;  // 331 scaled
};
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.dpi << " dpi, height " << c.textHeight; }

class FormScaleRule : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(FormScaleRule, ScalesTheFontByDpiAndTheLayoutByTextHeight) {
  const ScaleCase& c = GetParam();
  int askedFor = -1;
  const app::FormScale s = app::formScaleFor(c.dpi, [&](int pixels) {
    askedFor = pixels;
    return c.textHeight;
  });
  EXPECT_EQ(s.fontPixels, c.fontPixels);
  EXPECT_EQ(s.numerator, c.numerator);
  EXPECT_EQ(s.denominator, c.denominator);
  EXPECT_EQ(s.apply(331), c.scaled331);
  // The height is measured for the scaled font; at 96 dpi nothing is measured at all.
  EXPECT_EQ(askedFor, c.dpi == 96 || c.dpi <= 0 ? -1 : c.fontPixels);
}

INSTANTIATE_TEST_SUITE_P(Screens, FormScaleRule,
                         ::testing::Values(ScaleCase{96, 15, 11, 1, 1, 331},     // design screen: never scaled
                                           ScaleCase{120, 16, 14, 16, 13, 407},  // 13.75 px -> 14
                                           ScaleCase{120, 13, 14, 1, 1, 331},    // font grew, height did not
                                           ScaleCase{144, 19, 17, 19, 13, 484},  // 16.5 px -> 17
                                           ScaleCase{192, 26, 22, 26, 13, 662},
                                           ScaleCase{72, 10, 8, 10, 13, 255},  // 8.25 px -> 8
                                           ScaleCase{0, 20, 11, 1, 1, 331}),   // unknown resolution
                         [](const ::testing::TestParamInfo<ScaleCase>& info) {
                           return std::to_string(info.param.dpi) + "dpi_height" + std::to_string(info.param.textHeight);
                         });

struct MulDivCase {
  int a, b, c, result;
};
void PrintTo(const MulDivCase& c, std::ostream* os) { *os << c.a << "*" << c.b << "/" << c.c; }

class MulDivRounding : public ::testing::TestWithParam<MulDivCase> {};

TEST_P(MulDivRounding, RoundsToNearestWithHalvesAwayFromZero) {
  EXPECT_EQ(app::mulDiv(GetParam().a, GetParam().b, GetParam().c), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Values, MulDivRounding,
                         ::testing::Values(MulDivCase{11, 120, 96, 14}, MulDivCase{11, 144, 96, 17},
                                           MulDivCase{3, 1, 2, 2}, MulDivCase{-3, 1, 2, -2}, MulDivCase{19, 16, 13, 23},
                                           MulDivCase{0, 5, 3, 0}, MulDivCase{5, 5, 0, 0}));

}  // namespace
}  // namespace apptest

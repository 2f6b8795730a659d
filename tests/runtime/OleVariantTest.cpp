// SPDX-License-Identifier: MIT
// Variant conversions and addition, as tables of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "CommaLocale.h"
#include "automation/Errors.h"
#include "automation/OleVariant.h"
#include "automation/Text.h"

using namespace automation;

namespace {

// The outcome of a call as a plain value, so that a table row can state it beside its data. Each
// value but Nothing stands for one catch clause in raised().
enum class Raises { Nothing, Cast, Overflow, InvalidOp };

// Labels a value in failure messages. The typed accessors are tried in turn and the first that
// answers supplies the content; when none does, the type name alone is returned.
std::string describe(const OleVariant& v) {
  std::string kind(varTypeName(v.type()));
  // The quotes make blanks visible, so that the rows for "42" and "  42  " can be told apart in a
  // trace.
  if (auto t = v.textIf()) return kind + " \"" + toUtf8(*t) + "\"";
  if (auto n = v.int32If()) return kind + " " + std::to_string(*n);
  if (auto d = v.doubleIf()) return kind + " " + std::to_string(*d);
  if (auto b = v.boolIf()) return kind + (*b ? " true" : " false");
  return kind;
}

// Runs f and turns the three listed exceptions into values that EXPECT_EQ can compare. Any other
// exception passes through and fails the running test. Results have to leave f through a captured
// variable, which keeps its earlier value when f throws.
template <class F>
Raises raised(F&& f) {
  try {
    f();
  } catch (const EVariantTypeCastError&) {
    return Raises::Cast;
  } catch (const EVariantOverflowError&) {
    return Raises::Overflow;
  } catch (const EVariantInvalidOpError&) {
    return Raises::InvalidOp;
  }
  return Raises::Nothing;
}

struct ToIntCase {
  OleVariant value;
  std::int32_t expected;
  // The default lets a row of two initialisers mean success. In a row that names an exception,
  // expected is only a filler and is not compared.
  Raises raises = Raises::Nothing;
};

class ToInt32Test : public ::testing::TestWithParam<ToIntCase> {};

TEST_P(ToInt32Test, ConvertsOrRaises) {
  const auto& c = GetParam();
  SCOPED_TRACE(describe(c.value));
  std::int32_t got = 0;
  // The outcome is compared before the value: got stays 0 after a throw, so a row expecting 0,
  // such as "1e-400", could not show an unwanted exception by its number alone.
  EXPECT_EQ(raised([&] { got = c.value.toInt32(); }), c.raises);
  if (c.raises == Raises::Nothing) {
    EXPECT_EQ(got, c.expected);
  }
}

// Shortens the text rows of this table and of the two after it.
OleVariant txt(const char16_t* s) { return OleVariant(s); }

// The range is judged after rounding. 2147483647.4 rounds down and fits, while 2147483647.5 is a
// tie that goes to the even 2147483648 and overflows. At the lower end the tie -2147483648.5 goes
// to the even -2147483648 and still fits. Numeric texts round the same way, so "2.5" gives 2 and
// "3.5" gives 4. An empty variant counts as 0, but an empty or blank text and null raise Cast. A
// well-formed number that is too large raises Overflow instead, and "1e-400" shrinks to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToInt32Test,
    ::testing::Values(ToIntCase{OleVariant(std::int32_t{-5}), -5}, ToIntCase{OleVariant(), 0},
                      ToIntCase{OleVariant(true), -1}, ToIntCase{OleVariant(false), 0},
                      // half to even
                      ToIntCase{OleVariant(0.5), 0}, ToIntCase{OleVariant(1.5), 2}, ToIntCase{OleVariant(2.5), 2},
                      ToIntCase{OleVariant(-0.5), 0}, ToIntCase{OleVariant(-1.5), -2}, ToIntCase{OleVariant(-2.5), -2},
                      ToIntCase{OleVariant(2.4999), 2}, ToIntCase{OleVariant(2.5001), 3},
                      // range edges
                      ToIntCase{OleVariant(2147483647.0), 2147483647}, ToIntCase{OleVariant(2147483647.4), 2147483647},
                      ToIntCase{OleVariant(2147483647.5), 0, Raises::Overflow},
                      ToIntCase{OleVariant(-2147483648.0), std::numeric_limits<std::int32_t>::min()},
                      ToIntCase{OleVariant(-2147483648.5), std::numeric_limits<std::int32_t>::min()},
                      ToIntCase{OleVariant(-2147483649.0), 0, Raises::Overflow},
                      ToIntCase{OleVariant(std::numeric_limits<double>::infinity()), 0, Raises::Overflow},
                      ToIntCase{OleVariant(std::numeric_limits<double>::quiet_NaN()), 0, Raises::Overflow},
                      // text
                      ToIntCase{txt(u"42"), 42}, ToIntCase{txt(u"  42  "), 42}, ToIntCase{txt(u"+42"), 42},
                      ToIntCase{txt(u"-42"), -42}, ToIntCase{txt(u"\t-7\r\n"), -7}, ToIntCase{txt(u"2.5"), 2},
                      ToIntCase{txt(u"3.5"), 4}, ToIntCase{txt(u"-3.5"), -4}, ToIntCase{txt(u".5"), 0},
                      ToIntCase{txt(u"7."), 7}, ToIntCase{txt(u"1e3"), 1000}, ToIntCase{txt(u"1.5E+1"), 15},
                      ToIntCase{txt(u"00017"), 17}, ToIntCase{txt(u"2147483647"), 2147483647},
                      ToIntCase{txt(u"-2147483648"), std::numeric_limits<std::int32_t>::min()},
                      ToIntCase{txt(u"2147483648"), 0, Raises::Overflow}, ToIntCase{txt(u"1e400"), 0, Raises::Overflow},
                      ToIntCase{txt(u"1e-400"), 0}, ToIntCase{txt(u""), 0, Raises::Cast},
                      ToIntCase{txt(u"   "), 0, Raises::Cast}, ToIntCase{txt(u"abc"), 0, Raises::Cast},
                      ToIntCase{txt(u"12abc"), 0, Raises::Cast}, ToIntCase{txt(u"1 2"), 0, Raises::Cast},
                      ToIntCase{txt(u"+-1"), 0, Raises::Cast}, ToIntCase{txt(u"- 1"), 0, Raises::Cast},
                      ToIntCase{txt(u"."), 0, Raises::Cast}, ToIntCase{txt(u"1e"), 0, Raises::Cast},
                      ToIntCase{txt(u"0x10"), 0, Raises::Cast}, ToIntCase{txt(u"inf"), 0, Raises::Cast},
                      ToIntCase{txt(u"nan"), 0, Raises::Cast},
                      ToIntCase{txt(u"４２"), 0, Raises::Cast},  // full-width digits are no number here
                      ToIntCase{OleVariant::null(), 0, Raises::Cast}));

struct ToTextCase {
  OleVariant value;
  std::u16string expected;
  Raises raises = Raises::Nothing;
};

class ToTextTest : public ::testing::TestWithParam<ToTextCase> {};

TEST_P(ToTextTest, ConvertsOrRaises) {
  const auto& c = GetParam();
  SCOPED_TRACE(describe(c.value));
  std::u16string got;
  EXPECT_EQ(raised([&] { got = c.value.toText(); }), c.raises);
  if (c.raises == Raises::Nothing) {
    // Both sides are turned into UTF-8 so that a mismatch prints as readable text rather than as a
    // list of code units.
    EXPECT_EQ(toUtf8(got), toUtf8(c.expected));
  }
}

// Rounding to fifteen digits hides binary noise: -0.1 - 0.2 is slightly off -0.3 as a double, yet
// reads "-0.3". 123456789012345 has exactly fifteen digits and stays plain; with one digit more
// the value is rounded and takes an exponent. The exponent has at least two digits, as in "1E-05".
// An empty variant becomes an empty text, whereas null raises Cast.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToTextTest,
    ::testing::Values(ToTextCase{OleVariant(), u""}, ToTextCase{OleVariant(std::int32_t{0}), u"0"},
                      ToTextCase{OleVariant(std::int32_t{-17}), u"-17"},
                      ToTextCase{OleVariant(std::numeric_limits<std::int32_t>::min()), u"-2147483648"},
                      ToTextCase{OleVariant(2.5), u"2.5"}, ToTextCase{OleVariant(3.0), u"3"},
                      // Fifteen significant digits; exponents from 1E+15 and below 1E-04.
                      ToTextCase{OleVariant(1.0 / 3.0), u"0.333333333333333"},
                      ToTextCase{OleVariant(-0.1 - 0.2), u"-0.3"},
                      ToTextCase{OleVariant(123456789012345.0), u"123456789012345"},
                      ToTextCase{OleVariant(1234567890123456.0), u"1.23456789012346E+15"},
                      ToTextCase{OleVariant(0.0001), u"0.0001"}, ToTextCase{OleVariant(0.00001), u"1E-05"},
                      ToTextCase{OleVariant(1e300), u"1E+300"},
                      ToTextCase{OleVariant(std::numeric_limits<double>::infinity()), u"INF"},
                      ToTextCase{OleVariant(true), u"True"}, ToTextCase{OleVariant(false), u"False"},
                      ToTextCase{txt(u"a\r\nb 😀"), u"a\r\nb 😀"}, ToTextCase{OleVariant::null(), u"", Raises::Cast}));

struct AddCase {
  OleVariant left;
  OleVariant right;
  // Compared together with its kind, so OleVariant(5.0) and OleVariant(std::int32_t{5}) are
  // different expectations.
  OleVariant expected;
  Raises raises = Raises::Nothing;
};

class AdditionTest : public ::testing::TestWithParam<AddCase> {};

TEST_P(AdditionTest, AddsOrRaises) {
  const auto& c = GetParam();
  SCOPED_TRACE(describe(c.left) + " + " + describe(c.right));
  OleVariant got;
  EXPECT_EQ(raised([&] { got = c.left + c.right; }), c.raises);
  if (c.raises == Raises::Nothing) {
    // The description is streamed because it names the kind, which may be all that differs between
    // the two values.
    EXPECT_EQ(got, c.expected) << describe(got);
  }
}

// The kinds of the operands choose the operation. Two texts are joined even if they look like
// numbers: "+1555" and " " give "+1555 ". A text beside a number is read as a number and the sum
// is a double, so 2 + " 3" is 5.0. Two integers stay an integer until the sum no longer fits:
// 2147483647 + 1 becomes the double 2147483648.0. An empty operand leaves the other unchanged,
// kind included. Null on either side raises InvalidOp, even beside a text.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdditionTest,
    ::testing::Values(AddCase{txt(u"+1555"), txt(u" "), txt(u"+1555 ")}, AddCase{txt(u"a"), txt(u""), txt(u"a")},
                      AddCase{OleVariant(), txt(u"x"), txt(u"x")}, AddCase{txt(u"x"), OleVariant(), txt(u"x")},
                      AddCase{OleVariant(), OleVariant(), OleVariant()},
                      AddCase{OleVariant(std::int32_t{2}), txt(u" 3"), OleVariant(5.0)},
                      AddCase{txt(u"1.5"), OleVariant(std::int32_t{1}), OleVariant(2.5)},
                      AddCase{OleVariant(std::int32_t{2}), OleVariant(std::int32_t{3}), OleVariant(std::int32_t{5})},
                      AddCase{OleVariant(std::int32_t{2147483647}), OleVariant(std::int32_t{1}),
                              OleVariant(2147483648.0)},
                      AddCase{OleVariant(std::int32_t{2}), OleVariant(), OleVariant(std::int32_t{2})},
                      AddCase{OleVariant(std::int32_t{2}), txt(u"x"), OleVariant(), Raises::Cast},
                      AddCase{OleVariant::null(), txt(u"x"), OleVariant(), Raises::InvalidOp},
                      AddCase{txt(u"x"), OleVariant::null(), OleVariant(), Raises::InvalidOp},
                      AddCase{OleVariant::null(), OleVariant::null(), OleVariant(), Raises::InvalidOp}));

// Under a locale with a decimal comma, numbers still become and are read from texts with ".".
class UnderACommaLocale : public ::testing::Test {
 protected:
  // A member rather than a local, so it is in place before each test body starts and is released
  // when that test's fixture is destroyed.
  testlocale::CommaLocale locale;
};

TEST_F(UnderACommaLocale, NumbersBecomeTextsWithAPointThatReadBackToTheSameNumber) {
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  // A precondition: if the C library still printed "1.5", the checks below would pass without
  // having met a decimal comma. ASSERT therefore ends the test here.
  ASSERT_STREQ(probe, "1,5") << "the C library does not format by the comma locale";
  // The values cover a negative number, a fraction that does not end, and both large and small
  // numbers that are written with an exponent.
  for (const double value : {1.5, -0.25, 1.0 / 3.0, 1234567890123456.0, 0.00001, 1e300}) {
    const std::u16string text = OleVariant(value).toText();
    SCOPED_TRACE(toUtf8(text));
    EXPECT_EQ(text.find(u','), std::u16string::npos);
    // Reading happens under the same locale as writing. 1234567890123456 is written as
    // 1.23456789012346E+15 and comes back 4 too large, within the tolerance of about 12; this is
    // why the tolerance grows with the value.
    const double back = OleVariant(text).toDouble();
    // Fifteen digits: the same number to within the last of them.
    EXPECT_NEAR(back, value, std::abs(value) * 1e-14);
  }
  EXPECT_EQ(toUtf8(OleVariant(1.5).toText()), "1.5");
}

TEST_F(UnderACommaLocale, TextsAreReadWithAPointOnly) {
  EXPECT_EQ(OleVariant(u"2.5").toDouble(), 2.5);
  EXPECT_EQ(OleVariant(u"2.5").toInt32(), 2);
  // A comma must make the whole text invalid. Stopping at it would give 2, and skipping it would
  // give 25.
  EXPECT_EQ(raised([] { (void)OleVariant(u"2,5").toDouble(); }), Raises::Cast);
  // A number beside a text adds as numbers, and the sum reads out with a point.
  EXPECT_EQ(toUtf8((OleVariant(1.25) + OleVariant(u"1")).toText()), "2.25");
}

TEST(OleVariantErrors, MessagesNameTheKinds) {
  try {
    static_cast<void>(OleVariant::null() + OleVariant(u"x"));
    // Reached only if nothing was thrown; without it the test would pass when the exception is
    // missing.
    FAIL();
  } catch (const EVariantError& e) {
    EXPECT_STREQ(e.what(), "Invalid variant operation");
  }
  try {
    // The message has to name both the kind held and the kind asked for. Catching the common base
    // EVariantError leaves the exact class to the tables above.
    static_cast<void>(OleVariant(u"abc").toInt32());
    FAIL();
  } catch (const EVariantError& e) {
    EXPECT_STREQ(e.what(), "Could not convert variant of type (String) into type (Integer)");
  }
}

TEST(OleVariantValue, CopyIsIndependentAndClearEmpties) {
  OleVariant original(u"text");
  OleVariant copy = original;
  // Assigning to the copy replaces its kind as well as its content, and the original must still
  // hold its text.
  copy = OleVariant(std::int32_t{1});
  EXPECT_EQ(original, OleVariant(u"text"));
  original.clear();
  EXPECT_TRUE(original.isEmpty());
  EXPECT_NE(OleVariant(), OleVariant::null());
  // Equality looks at the kind before the number counts: integer 1 is not double 1.0. The expected
  // sums in AdditionTest rely on this to tell integer results from double ones.
  EXPECT_NE(OleVariant(std::int32_t{1}), OleVariant(1.0));
}

}  // namespace

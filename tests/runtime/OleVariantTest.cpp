// SPDX-License-Identifier: MIT
// Variant conversions and addition, as tables of cases.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "automation/Errors.h"
#include "automation/OleVariant.h"
#include "automation/Text.h"

using namespace automation;

namespace {

enum class Raises { Nothing, Cast, Overflow, InvalidOp };

std::string describe(const OleVariant& v) {
  std::string kind(varTypeName(v.type()));
  if (auto t = v.textIf()) return kind + " \"" + toUtf8(*t) + "\"";
  if (auto n = v.int32If()) return kind + " " + std::to_string(*n);
  if (auto d = v.doubleIf()) return kind + " " + std::to_string(*d);
  if (auto b = v.boolIf()) return kind + (*b ? " true" : " false");
  return kind;
}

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
  Raises raises = Raises::Nothing;
};

class ToInt32Test : public ::testing::TestWithParam<ToIntCase> {};

TEST_P(ToInt32Test, ConvertsOrRaises) {
  const auto& c = GetParam();
  SCOPED_TRACE(describe(c.value));
  std::int32_t got = 0;
  EXPECT_EQ(raised([&] { got = c.value.toInt32(); }), c.raises);
  if (c.raises == Raises::Nothing) {
    EXPECT_EQ(got, c.expected);
  }
}

OleVariant txt(const char16_t* s) { return OleVariant(s); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ToInt32Test,
    ::testing::Values(
        ToIntCase{OleVariant(std::int32_t{-5}), -5}, ToIntCase{OleVariant(), 0},
        ToIntCase{OleVariant(true), -1}, ToIntCase{OleVariant(false), 0},
        // half to even
        ToIntCase{OleVariant(0.5), 0}, ToIntCase{OleVariant(1.5), 2}, ToIntCase{OleVariant(2.5), 2},
        ToIntCase{OleVariant(-0.5), 0}, ToIntCase{OleVariant(-1.5), -2},
        ToIntCase{OleVariant(-2.5), -2}, ToIntCase{OleVariant(2.4999), 2},
        ToIntCase{OleVariant(2.5001), 3},
        // range edges
        ToIntCase{OleVariant(2147483647.0), 2147483647},
        ToIntCase{OleVariant(2147483647.4), 2147483647},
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
        ToIntCase{txt(u"2147483648"), 0, Raises::Overflow},
        ToIntCase{txt(u"1e400"), 0, Raises::Overflow}, ToIntCase{txt(u"1e-400"), 0},
        ToIntCase{txt(u""), 0, Raises::Cast}, ToIntCase{txt(u"   "), 0, Raises::Cast},
        ToIntCase{txt(u"abc"), 0, Raises::Cast}, ToIntCase{txt(u"12abc"), 0, Raises::Cast},
        ToIntCase{txt(u"1 2"), 0, Raises::Cast}, ToIntCase{txt(u"+-1"), 0, Raises::Cast},
        ToIntCase{txt(u"- 1"), 0, Raises::Cast}, ToIntCase{txt(u"."), 0, Raises::Cast},
        ToIntCase{txt(u"1e"), 0, Raises::Cast}, ToIntCase{txt(u"0x10"), 0, Raises::Cast},
        ToIntCase{txt(u"inf"), 0, Raises::Cast}, ToIntCase{txt(u"nan"), 0, Raises::Cast},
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
    EXPECT_EQ(toUtf8(got), toUtf8(c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToTextTest,
    ::testing::Values(ToTextCase{OleVariant(), u""}, ToTextCase{OleVariant(std::int32_t{0}), u"0"},
                      ToTextCase{OleVariant(std::int32_t{-17}), u"-17"},
                      ToTextCase{OleVariant(std::numeric_limits<std::int32_t>::min()),
                                 u"-2147483648"},
                      ToTextCase{OleVariant(2.5), u"2.5"}, ToTextCase{OleVariant(3.0), u"3"},
                      ToTextCase{OleVariant(true), u"True"}, ToTextCase{OleVariant(false), u"False"},
                      ToTextCase{txt(u"a\r\nb 😀"), u"a\r\nb 😀"},
                      ToTextCase{OleVariant::null(), u"", Raises::Cast}));

struct AddCase {
  OleVariant left;
  OleVariant right;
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
    EXPECT_EQ(got, c.expected) << describe(got);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdditionTest,
    ::testing::Values(
        AddCase{txt(u"+1555"), txt(u" "), txt(u"+1555 ")}, AddCase{txt(u"a"), txt(u""), txt(u"a")},
        AddCase{OleVariant(), txt(u"x"), txt(u"x")}, AddCase{txt(u"x"), OleVariant(), txt(u"x")},
        AddCase{OleVariant(), OleVariant(), OleVariant()},
        AddCase{OleVariant(std::int32_t{2}), txt(u" 3"), OleVariant(5.0)},
        AddCase{txt(u"1.5"), OleVariant(std::int32_t{1}), OleVariant(2.5)},
        AddCase{OleVariant(std::int32_t{2}), OleVariant(std::int32_t{3}),
                OleVariant(std::int32_t{5})},
        AddCase{OleVariant(std::int32_t{2147483647}), OleVariant(std::int32_t{1}),
                OleVariant(2147483648.0)},
        AddCase{OleVariant(std::int32_t{2}), OleVariant(), OleVariant(std::int32_t{2})},
        AddCase{OleVariant(std::int32_t{2}), txt(u"x"), OleVariant(), Raises::Cast},
        AddCase{OleVariant::null(), txt(u"x"), OleVariant(), Raises::InvalidOp},
        AddCase{txt(u"x"), OleVariant::null(), OleVariant(), Raises::InvalidOp},
        AddCase{OleVariant::null(), OleVariant::null(), OleVariant(), Raises::InvalidOp}));

TEST(OleVariantErrors, MessagesNameTheKinds) {
  try {
    static_cast<void>(OleVariant::null() + OleVariant(u"x"));
    FAIL();
  } catch (const EVariantError& e) {
    EXPECT_STREQ(e.what(), "Invalid variant operation");
  }
  try {
    static_cast<void>(OleVariant(u"abc").toInt32());
    FAIL();
  } catch (const EVariantError& e) {
    EXPECT_STREQ(e.what(), "Could not convert variant of type (String) into type (Integer)");
  }
}

TEST(OleVariantValue, CopyIsIndependentAndClearEmpties) {
  OleVariant original(u"text");
  OleVariant copy = original;
  copy = OleVariant(std::int32_t{1});
  EXPECT_EQ(original, OleVariant(u"text"));
  original.clear();
  EXPECT_TRUE(original.isEmpty());
  EXPECT_NE(OleVariant(), OleVariant::null());
  EXPECT_NE(OleVariant(std::int32_t{1}), OleVariant(1.0));
}

}  // namespace

// SPDX-License-Identifier: MIT
// UTF-16 <-> UTF-8 for the bus: every well-formed text crosses unchanged, and what the bus
// cannot carry or is no well-formed UTF-8 is refused rather than altered.
#include <gtest/gtest.h>

#include <string>

#include "Utf.h"

namespace {

using remote::sdbus::carriedUnchanged;
using remote::sdbus::fromUtf8;
using remote::sdbus::qstringFromUtf8;
using remote::sdbus::toUtf8;
using remote::sdbus::toUtf8Replacing;

// Three tables of texts are run through the conversion functions: texts that must cross both ways,
// UTF-16 that must be refused or replaced on the way out, and byte strings that must be refused on
// the way in. A table's rows are parameters for a fixture without state, and the row's name
// becomes part of the test's name. Both sides of a conversion are written out as literals, so an
// error made alike in both directions cannot cancel itself out.
struct Carried {
  const char* name;
  std::u16string utf16;
  std::string utf8;
};

class TextThatTheBusCarries : public ::testing::TestWithParam<Carried> {};

TEST_P(TextThatTheBusCarries, ConvertsBothWaysUnchanged) {
  const Carried& c = GetParam();
  EXPECT_TRUE(carriedUnchanged(c.utf16));
  // The result is an optional, so a refusal fails this comparison just as wrong bytes do.
  EXPECT_EQ(toUtf8(c.utf16), c.utf8);
  EXPECT_EQ(toUtf8Replacing(c.utf16), c.utf8);
  EXPECT_EQ(fromUtf8(c.utf8), c.utf16);
  const auto q = qstringFromUtf8(c.utf8);
  ASSERT_TRUE(q.has_value());
  // The length is passed because the units are compared by count, not up to a terminator; a pair
  // such as D83D DE00 counts as two.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(q->utf16()), q->size()), c.utf16);
}

// Several rows sit on the edges where the encoded length changes: U+07FF is the last to fit two
// bytes (DF BF), U+0800 the first to need three (E0 A0 80). Some literals are split because a hex
// escape swallows every hex digit after it: "\x9Fe" would be one escape, not 9F followed by the
// letter e.
INSTANTIATE_TEST_SUITE_P(Texts, TextThatTheBusCarries,
                         ::testing::Values(Carried{"Empty", u"", ""}, Carried{"Ascii", u"Hello, 123", "Hello, 123"},
                                           Carried{"TwoByteLatin", u"Gr\u00FC\u00DFe",
                                                   "Gr\xC3\xBC\xC3\x9F"
                                                   "e"},
                                           Carried{"LastTwoByte", u"\u07FF", "\xDF\xBF"},
                                           Carried{"FirstThreeByte", u"\u0800", "\xE0\xA0\x80"},
                                           Carried{"Cjk", u"\u77ED\u4FE1", "\xE7\x9F\xAD\xE4\xBF\xA1"},
                                           Carried{"JustBelowSurrogates", u"\uD7FF", "\xED\x9F\xBF"},
                                           Carried{"JustAboveSurrogates", u"\uE000\uFFFF", "\xEE\x80\x80\xEF\xBF\xBF"},
                                           Carried{"SurrogatePair", u"a\U0001F600b",
                                                   "a\xF0\x9F\x98\x80"
                                                   "b"},
                                           Carried{"HighestCodePoint", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
                                           Carried{"LongAsciiRuns", u"abcdefghijklmnopq\u00E9rstuvwxyz0123456789",
                                                   "abcdefghijklmnopq\xC3\xA9rstuvwxyz0123456789"},
                                           Carried{"AsciiAfterAPairInARun", u"abc\U0001F600defghijk",
                                                   "abc\xF0\x9F\x98\x80"
                                                   "defghijk"},
                                           // Text, not a byte order mark to drop.
                                           Carried{"LeadingFeff", u"\uFEFFx", "\xEF\xBB\xBFx"},
                                           Carried{"OnlyFeff", u"\uFEFF", "\xEF\xBB\xBF"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Refused {
  const char* name;
  std::u16string utf16;
  std::string replaced;  // with U+FFFD for each unit the bus cannot carry
};

class TextThatTheBusCannotCarry : public ::testing::TestWithParam<Refused> {};

// One bad unit refuses the whole text, and the predicate must give the same verdict as the
// conversion.
TEST_P(TextThatTheBusCannotCarry, IsRefusedOnTheWayOut) {
  EXPECT_FALSE(carriedUnchanged(GetParam().utf16));
  EXPECT_FALSE(toUtf8(GetParam().utf16).has_value());
}

TEST_P(TextThatTheBusCannotCarry, GoesWithReplacementCharactersWhenItMustGo) {
  EXPECT_EQ(toUtf8Replacing(GetParam().utf16), GetParam().replaced);
}

// Texts with a NUL are built with an explicit length, since the pointer alone would end them at
// the NUL. In the last row the units are 0000 D83D D83D DE00: the first D83D is followed by
// another high surrogate and so stands alone, while the second pairs with DE00, giving two
// replacements and then F0 9F 98 80.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextThatTheBusCannotCarry,
    ::testing::Values(
        Refused{"Nul", std::u16string(u"a\0b", 3),
                "a\xEF\xBF\xBD"
                "b"},
        Refused{"NulInsideALongAsciiRun", std::u16string(u"abcdefg\0hijklmno", 16), "abcdefg\xEF\xBF\xBDhijklmno"},
        Refused{"LoneSurrogateInsideALongAsciiRun", u"abcdefgh\xD800ijklmnop", "abcdefgh\xEF\xBF\xBDijklmnop"},
        Refused{"LoneHighAtEnd", u"ab\xD83D", "ab\xEF\xBF\xBD"},
        Refused{"LoneHighBeforeText", u"\xD83Dz", "\xEF\xBF\xBDz"}, Refused{"LoneLow", u"\xDE00", "\xEF\xBF\xBD"},
        Refused{"PairReversed", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        Refused{"TwoHighs", u"\xD83D\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        Refused{"NulAndLoneSurrogateWithAPair", std::u16string(u"\0\xD83D\U0001F600", 4),
                "\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Malformed {
  const char* name;
  std::string utf8;
};

class BytesThatAreNoUtf8 : public ::testing::TestWithParam<Malformed> {};

// Both decoders get the same bytes, so neither may be more lenient than the other.
TEST_P(BytesThatAreNoUtf8, AreRefusedOnTheWayIn) {
  EXPECT_FALSE(fromUtf8(GetParam().utf8).has_value());
  EXPECT_FALSE(qstringFromUtf8(GetParam().utf8).has_value());
}

// Some rows have well-shaped lead and continuation bytes but a forbidden value: C0 80 would be
// U+0000 in two bytes, E0 80 AF a slash in three, ED A0 80 the surrogate D800, and F4 90 80 80
// would be U+110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Bytes, BytesThatAreNoUtf8,
    ::testing::Values(Malformed{"Nul", std::string("a\0b", 3)},
                      Malformed{"NulInsideALongAsciiRun", std::string("abcdefg\0hijklmnop", 18)},
                      Malformed{"ContinuationInsideALongAsciiRun", "abcdefghijk\x80lmnopqrs"},
                      Malformed{"TruncatedAfterALongAsciiRun", "abcdefghijklmnop\xE2\x80"},
                      Malformed{"ContinuationFirst", "\x80"}, Malformed{"TruncatedTwoByte", "a\xC3"},
                      Malformed{"TruncatedThreeByte", "\xE7\x9F"}, Malformed{"TruncatedFourByte", "\xF0\x9F\x98"},
                      Malformed{"LeadFollowedByAscii",
                                "\xC3"
                                "a"},
                      Malformed{"OverlongTwoByte", "\xC0\x80"}, Malformed{"OverlongThreeByte", "\xE0\x80\xAF"},
                      Malformed{"OverlongFourByte", "\xF0\x8F\xBF\xBF"}, Malformed{"EncodedSurrogate", "\xED\xA0\x80"},
                      Malformed{"BeyondUnicode", "\xF4\x90\x80\x80"}, Malformed{"FiveByteLead", "\xF8\x88\x80\x80\x80"},
                      Malformed{"InvalidByte", "\xFF"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// SPDX-License-Identifier: MIT
// How many SMS a text takes, at the boundaries where a count goes wrong: full single messages,
// the end of each concatenated part with an extension character or a surrogate pair straddling
// it, the cap of ten parts, and how much to cut from a text over it.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "SmsLength.h"

using pelnax::SmsEncoding;

namespace {

// Three elements with the terminating zero. Converted to a string view it has length 2, so
// times(kEmoji, 330) is 660 units but 330 characters.
constexpr char16_t kEmoji[] = u"\U0001F600";  // 😀, a surrogate pair

// Counts pieces, not units: a piece may be several units long, as a surrogate pair or the mixed
// text below is. A count of 0 gives an empty string.
std::u16string times(std::u16string_view piece, std::size_t count) {
  std::u16string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// `text` less its last `count` characters (a surrogate pair is one).
std::u16string cutFromEnd(std::u16string text, std::size_t count) {
  for (; count > 0 && !text.empty(); --count) {
    // Both halves must be there in the right order, so a lone surrogate is removed as a single
    // character. The size is tested first, which keeps the index size() - 2 from wrapping around
    // on a text of one unit.
    const bool pair = text.size() >= 2 && text.back() >= 0xDC00 && text.back() <= 0xDFFF &&
                      text[text.size() - 2] >= 0xD800 && text[text.size() - 2] <= 0xDBFF;
    text.resize(text.size() - (pair ? 2 : 1));
  }
  return text;
}

// Makes text fit for a failure message: each UTF-16 unit outside ASCII becomes one "?", so an
// emoji shows as two.
std::string printable(std::u16string_view text) {
  std::string shown;
  for (const char16_t c : text) shown += c < 0x80 ? static_cast<char>(c) : '?';
  return shown;
}

// One text with all that is expected of it. The units are septets for GSM 7-bit, where an
// extension character counts 2, and UTF-16 units for UCS-2, where an emoji counts 2.
struct LengthCase {
  std::string name;
  std::u16string text;
  SmsEncoding encoding;
  std::size_t units;
  std::size_t parts;
  std::size_t overTen;  // characters to cut for ten parts
  friend void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<LengthCase> lengthCases() {
  const auto gsm = SmsEncoding::Gsm7;
  const auto ucs2 = SmsEncoding::Ucs2;
  const std::u16string x = u"x";
  const std::u16string zhe = u"ж";
  // A single message holds 160 septets or 70 units, each part of a longer one 153 or 67. A
  // character of two units never splits, so parts can exceed units divided by size: 765 euros are
  // 1530 septets, yet only 76 fit a part, ten parts take 760 and 5 must go. With an emoji after 66
  // letters, part one ends at 66 and the other 604 units need ten more. In the last row, cutting
  // 471 characters removes the ж and leaves 1530 x, ten GSM parts.
  std::vector<LengthCase> cases{
      {"Empty", u"", gsm, 0, 1, 0},
      {"FullSingleGsm", times(x, 160), gsm, 160, 1, 0},
      {"OnePastASingleGsm", times(x, 161), gsm, 161, 2, 0},
      {"TwoFullGsmParts", times(x, 306), gsm, 306, 2, 0},
      {"OnePastTwoGsmParts", times(x, 307), gsm, 307, 3, 0},
      // Extension characters take two septets.
      {"FullSingleOfEuros", times(u"€", 80), gsm, 160, 1, 0},
      {"OneEuroPastASingle", times(u"€", 81), gsm, 162, 2, 0},
      {"EuroEndingASingle", times(x, 158) + u"€", gsm, 160, 1, 0},
      {"EuroJustPastASingle", times(x, 159) + u"€", gsm, 161, 2, 0},
      // A single message has no part boundary to straddle.
      {"EuroAcross153InASingle", times(x, 152) + u"€", gsm, 154, 1, 0},
      {"EuroAfterAFullPart", times(x, 153) + u"€" + times(x, 151), gsm, 306, 2, 0},
      {"GreekAndAccentsAreOneSeptetEach", times(u"ΔΦΓΛΩΠΨΣΘΞ", 8) + times(u"ÄÖÜäöüßàéè", 8), gsm, 160, 1, 0},
      {"TenGsmParts", times(x, 1530), gsm, 1530, 10, 0},
      {"OnePastTenGsmParts", times(x, 1531), gsm, 1531, 11, 1},
      // 76 euros fill a part (152 septets): the 77th would straddle its end.
      {"TenPartsOfEuros", times(u"€", 760), gsm, 1520, 10, 0},
      {"EurosFilling1530SeptetsNeedEleven", times(u"€", 765), gsm, 1530, 11, 5},
      {"EurosAndOneSeptetPastTen", times(u"€", 764) + x, gsm, 1529, 11, 5},
      {"MixedGsm", times(u"5€ [ab] {c} ~^|\\ ok. ", 30), gsm, 900, 6, 0},

      {"FullSingleUcs2", times(zhe, 70), ucs2, 70, 1, 0},
      {"OnePastASingleUcs2", times(zhe, 71), ucs2, 71, 2, 0},
      {"TwoFullUcs2Parts", times(zhe, 134), ucs2, 134, 2, 0},
      {"OnePastTwoUcs2Parts", times(zhe, 135), ucs2, 135, 3, 0},
      {"EmojiEndingASingle", times(zhe, 68) + kEmoji, ucs2, 70, 1, 0},
      {"EmojiJustPastASingle", times(zhe, 69) + kEmoji, ucs2, 71, 2, 0},
      {"EmojiStraddlingThePartEnd", times(zhe, 66) + kEmoji + times(zhe, 66), ucs2, 134, 3, 0},
      {"EmojiAfterAFullPart", times(zhe, 67) + kEmoji + times(zhe, 65), ucs2, 134, 2, 0},
      {"TenUcs2Parts", times(zhe, 670), ucs2, 670, 10, 0},
      {"OnePastTenUcs2Parts", times(zhe, 671), ucs2, 671, 11, 1},
      {"EmojiStraddlingMakes670UnitsEleven", times(zhe, 66) + kEmoji + times(zhe, 602), ucs2, 670, 11, 1},
      // 33 emoji fill a part (66 units).
      {"TenPartsOfEmoji", times(kEmoji, 330), ucs2, 660, 10, 0},
      {"EmojiFilling670UnitsNeedEleven", times(kEmoji, 335), ucs2, 670, 11, 5},
      // A lone surrogate is a unit of its own and binds to nothing.
      {"LoneSurrogateAtThePartEnd", times(zhe, 66) + u'\xD83D' + times(zhe, 67), ucs2, 134, 2, 0},
      {"OneCharacterOutsideTheAlphabetMakesAllUcs2", times(x, 160) + zhe, ucs2, 161, 3, 0},
      {"BacktickIsNotInTheAlphabet", u"`", ucs2, 1, 1, 0},
      {"TabIsNotInTheAlphabet", u"a\tb", ucs2, 3, 1, 0},
      // Cut to 1530 x, the rest fits GSM 7-bit in ten parts.
      {"GsmPrefixFitsWhereTheWholeDoesNot", times(x, 2000) + zhe, ucs2, 2001, 30, 471},
  };
  // Every extension character straddling the end of the first part.
  const std::vector<std::pair<const char*, char16_t>> extension{
      {"Euro", u'€'},         {"OpeningBracket", u'['}, {"ClosingBracket", u']'}, {"OpeningBrace", u'{'},
      {"ClosingBrace", u'}'}, {"Backslash", u'\\'},     {"Caret", u'^'},          {"Tilde", u'~'},
      {"Bar", u'|'},          {"FormFeed", u'\f'}};
  // 152 + 2 + 152 septets make 306, which would fill two parts exactly. The extension character
  // does not fit in the one septet left in the first part, so it moves on; the second then has 154
  // to hold, and its last septet opens a third part.
  for (const auto& [name, c] : extension)
    cases.push_back({std::string(name) + "StraddlingThePartEnd", times(x, 152) + c + times(x, 152), gsm, 306, 3, 0});
  return cases;
}

class SmsLengthTest : public ::testing::TestWithParam<LengthCase> {};

// The parts are compared separately from the units because they do not follow from them: the table
// has texts of 134 units that take 2 parts and others that take 3.
TEST_P(SmsLengthTest, CountsEncodingUnitsAndPartsAsTheTextIsSplit) {
  const LengthCase& c = GetParam();
  const pelnax::SmsLength length = pelnax::smsLength(c.text);
  EXPECT_EQ(length.encoding, c.encoding);
  EXPECT_EQ(length.units, c.units);
  EXPECT_EQ(length.parts, c.parts);
}

TEST_P(SmsLengthTest, CuttingTheCharactersOverTheCapIsJustEnough) {
  const LengthCase& c = GetParam();
  const std::size_t over = pelnax::charactersOverCap(c.text, 10);
  EXPECT_EQ(over, c.overTen);
  // Checks the number from both sides: cutting that many characters gets down to ten parts, and
  // cutting one fewer does not. This also catches a wrong number in the table itself.
  EXPECT_LE(pelnax::smsLength(cutFromEnd(c.text, over)).parts, 10u);
  // Needed because the count is unsigned: with 0, over - 1 would wrap to a huge value and cut the
  // whole text.
  if (over > 0) {
    EXPECT_GT(pelnax::smsLength(cutFromEnd(c.text, over - 1)).parts, 10u);
  }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, SmsLengthTest, ::testing::ValuesIn(lengthCases()),
                         [](const auto& info) { return info.param.name; });

TEST(SmsAlphabet, TellsTextsThatFitSevenBitsFromThoseThatNeedUcs2) {
  // The first rows walk through the basic alphabet and the fifth through its extension characters.
  // The rest are near misses: capital Ç is in the alphabet but small ç is not, and neither are the
  // tab or the no-break space. The zero character is built with a count, since a literal would end
  // at it and give an empty text, which does fit.
  const std::vector<std::pair<std::u16string, bool>> cases{{u"Hello, world! 123", true},
                                                           {u"@£$¥èéùìòÇØøÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ", true},
                                                           {u"¡¿ÄÖÑÜ§äöñüà\r\n", true},
                                                           {u" !\"#¤%&'()*+,-./:;<=>?", true},
                                                           {u"^{}\\[~]|€\f", true},
                                                           {u"", true},
                                                           {u"`", false},
                                                           {u"ç", false},
                                                           {u"😀", false},
                                                           {u"Ж", false},
                                                           {u"\t", false},
                                                           {u"\u00A0", false},
                                                           {std::u16string(1, u'\0'), false}};
  for (const auto& [text, fits] : cases) {
    EXPECT_EQ(pelnax::fitsGsm7(text), fits) << printable(text);
    // smsLength must choose its encoding by the same rule as fitsGsm7; a caller relying on one
    // would otherwise be misled about the other.
    EXPECT_EQ(pelnax::smsLength(text).encoding, fits ? SmsEncoding::Gsm7 : SmsEncoding::Ucs2) << printable(text);
  }
}

// A text, a cap and the message expected for them; nullopt means that the text fits and there is
// nothing to say.
struct ErrorCase {
  const char* name;
  std::u16string text;
  std::size_t maxParts;
  std::optional<std::u16string> error;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class SmsLengthErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SmsLengthErrorTest, SaysHowManyPartsTheTextNeedsAndHowMuchToCut) {
  EXPECT_EQ(pelnax::smsLengthError(GetParam().text, GetParam().maxParts), GetParam().error);
}

// The cap is brought into the range 1 to 255: 0 acts as 1, and 1000 as 255, shown by 255 * 153 + 1
// = 39016 letters needing part 256. Cuts are given in characters: 335 emoji are 670 units, but
// with 33 to a part ten parts hold 330, so the advice is 5. Both "is allowed" and "1 character"
// have to follow the singular.
INSTANTIATE_TEST_SUITE_P(
    Caps, SmsLengthErrorTest,
    ::testing::Values(ErrorCase{"TenPartsOfEurosFit", times(u"€", 760), pelnax::kDefaultMaxParts, std::nullopt},
                      ErrorCase{"EmptyFitsOne", u"", 1, std::nullopt},
                      ErrorCase{"EurosOverTen", times(u"€", 765), pelnax::kDefaultMaxParts,
                                u"The message text needs 11 SMS parts; at most 10 are allowed. Shorten it by 5 "
                                u"characters."},
                      ErrorCase{"EmojiCountAsOneCharacterEach", times(kEmoji, 335), 10,
                                u"The message text needs 11 SMS parts; at most 10 are allowed. Shorten it by 5 "
                                u"characters."},
                      ErrorCase{"OneOverASingleSms", std::u16string(161, u'x'), 1,
                                u"The message text needs 2 SMS parts; at most 1 is allowed. Shorten it by 1 "
                                u"character."},
                      ErrorCase{"ACapOfNoneIsOne", std::u16string(161, u'x'), 0,
                                u"The message text needs 2 SMS parts; at most 1 is allowed. Shorten it by 1 "
                                u"character."},
                      ErrorCase{"NoCapBeyondWhatAHeaderCanCount", std::u16string(255 * 153 + 1, u'x'), 1000,
                                u"The message text needs 256 SMS parts; at most 255 are allowed. Shorten it by "
                                u"1 character."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

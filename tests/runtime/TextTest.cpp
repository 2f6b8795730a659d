// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "automation/Text.h"

using namespace automation;

namespace {

// The emoji lies beyond U+FFFF, so it takes a surrogate pair in UTF-16 and four bytes in UTF-8.
TEST(Text, RoundTripsAnyUnicode) {
  const std::u16string text = u"Grüße ✉ 😀\r\nend";
  EXPECT_EQ(toUtf8(text), "Grüße ✉ 😀\r\nend");
  EXPECT_EQ(toUtf16(toUtf8(text)), text);
}

TEST(Text, MalformedInputBecomesReplacementCharacters) {
  EXPECT_EQ(toUtf8(std::u16string{u'a', char16_t(0xD800)}), "a\xEF\xBF\xBD");
  // The literal is split because a hex escape would otherwise take the following b as another
  // digit.
  EXPECT_EQ(toUtf8(std::u16string{char16_t(0xDC00), u'b'}),
            "\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(toUtf16("\xC3"), u"\uFFFD");                                  // cut short at the end
  // Each rejected byte here yields its own U+FFFD, not one for the sequence.
  EXPECT_EQ(toUtf16("\xC0\x80"), u"\uFFFD\uFFFD");                        // overlong
  EXPECT_EQ(toUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");              // encoded surrogate
  EXPECT_EQ(toUtf16("\xF4\x90\x80\x80x"), u"\uFFFD\uFFFD\uFFFD\uFFFDx");  // past U+10FFFF
}

}  // namespace

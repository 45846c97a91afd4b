/*
 * Checks the conversions in both directions, first on valid text, then on malformed input.
 */
#include "goutils/wide/wide.h"

#include <gtest/gtest.h>

namespace goutils::wide {
namespace {

TEST(WideTest, RoundTripsPathsAndTextOfEveryPlane) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"C:\\Builds\\capture.zip", u"C:\\Builds\\capture.zip"},
      {"C:\\Builds\\\xC3\x84rger\\capture.zip", u"C:\\Builds\\\u00C4rger\\capture.zip"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"a\xF0\x9F\x98\x80z", u"a\U0001F600z"},  // a surrogate pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(ToUTF16(c.utf8), c.utf16);
    EXPECT_EQ(FromUTF16(c.utf16), c.utf8);
  }
}

TEST(WideTest, InvalidInputBecomesTheReplacementCharacter) {
  EXPECT_EQ(ToUTF16("a\xFFz"), u"a\uFFFDz");
  // A lead byte whose continuation is missing counts as one invalid byte.
  EXPECT_EQ(ToUTF16("\xC3"), u"\uFFFD");
  EXPECT_EQ(FromUTF16(std::u16string(u"a") + char16_t(0xD800) + u"z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(FromUTF16(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace goutils::wide

// UTF-8 <-> UTF-16 conversion and its replacement of invalid input.
#include "platform/text/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf, RoundTripsAndReplacesInvalidInput) {
  const std::string text =
      "Temp \xC2\xB0"
      "C \xE6\xB8\xA9\xE5\xBA\xA6 \xF0\x9F\x98\x80";  // °, 温度, an emoji
  std::u16string wide = zq::utf8_to_utf16(text);
  EXPECT_EQ(wide.size(), 13u);  // the emoji is a surrogate pair
  EXPECT_EQ(wide[11], 0xD83D);
  EXPECT_EQ(wide[12], 0xDE00);
  EXPECT_EQ(zq::utf16_to_utf8(wide), text);

  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\xC3", u"\uFFFD"},  // cut sequence at the end
      {"a\x80"
       "b",
       u"a\uFFFDb"},                                         // stray continuation byte
      {"\xC0\xAF", u"\uFFFD"},                               // overlong "/" never becomes a separator
      {"\xED\xA0\x80", u"\uFFFD"},                           // encoded surrogate
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // embedded zero kept
  };
  for (const auto& c : cases) EXPECT_EQ(zq::utf8_to_utf16(c.in), c.out) << c.in;
  EXPECT_EQ(zq::utf16_to_utf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
  EXPECT_EQ(zq::u16len(nullptr), 0u);
}

}  // namespace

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
      {"\xC0\x80\x80x", u"\uFFFDx"},                         // one for a lead and its continuation bytes
      {"\x80\x80", u"\uFFFD\uFFFD"},                         // one for each stray byte
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // embedded zero kept
  };
  for (const auto& c : cases) EXPECT_EQ(zq::utf8_to_utf16(c.in), c.out) << c.in;
  EXPECT_EQ(zq::utf16_to_utf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
  EXPECT_EQ(zq::u16len(nullptr), 0u);
}

// The one decoder: what each character is and how many bytes it takes, so
// that callers which keep invalid bytes apart and the conversion, which
// replaces a bad stretch once, read the same text the same way.
TEST(Utf, NextCodePointTellsLengthAndValidity) {
  struct Case {
    std::string in;
    char32_t cp;
    size_t len;
    bool valid;
  } cases[] = {
      {"A\xC3\xA4", U'A', 1, true},
      {"\xC3\xA4z", 0xE4, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80\x80", 0xFFFD, 1, false},          // stray continuation byte
      {"\xF8\x80", 0xFFFD, 1, false},          // never leads
      {"\xE2\x82", 0xFFFD, 2, false},          // cut short at the end
      {"\xE2(", 0xFFFD, 1, false},             // cut short by another character
      {"\xC0\xAF\x80", 0xFFFD, 3, false},      // overlong, with a further continuation byte
      {"\xED\xA0\x80", 0xFFFD, 3, false},      // encoded surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 4, false},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    zq::Utf8Char ch = zq::next_code_point(c.in);
    EXPECT_EQ(ch.cp, c.cp) << c.in;
    EXPECT_EQ(ch.len, c.len) << c.in;
    EXPECT_EQ(ch.valid, c.valid) << c.in;
  }
}

}  // namespace

// The one check of names that become parts of file names: control characters
// of both ranges and surrogates that stand outside a pair are refused, so that
// no name prints terminal controls back and no two names map to one file.
#include "formats/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string units(std::initializer_list<char16_t> u) { return std::u16string(u); }

TEST(FileNameParts, ControlCharactersAndLoneSurrogatesAreRefused) {
  struct Case {
    const char* what;
    std::u16string name;
    bool ok;
  } cases[] = {
      {"escape sequence", u"Line\x1B[2J", false},
      {"C1 control: CSI", units({u'L', 0x9B, u'2', u'J'}), false},
      {"C1 control: first", units({u'L', 0x80}), false},
      {"C1 control: last", units({u'L', 0x9F}), false},
      {"after C1: no-break space", units({u'L', 0xA0, u'1'}), true},
      {"lone high surrogate at the end", units({u'L', 0xD800}), false},
      {"lone low surrogate", units({u'L', 0xDC00, u'1'}), false},
      {"high surrogate before a letter", units({u'L', 0xDBFF, u'1'}), false},
      {"pair in the wrong order", units({u'L', 0xDC00, 0xD800}), false},
      {"two highs then a low", units({0xD83D, 0xD83D, 0xDE00}), false},
      {"a pair", units({u'L', 0xD83D, 0xDE00, u'1'}), true},
      {"a pair at the end", units({u'L', 0xDBFF, 0xDFFF}), true},
      {"letters beyond ASCII", u"Linie \u00DC\u00E9 \u6F22", true},
  };
  for (const Case& c : cases) EXPECT_EQ(zq::is_file_name_part(c.name), c.ok) << c.what;

  // The limit counts UTF-16 units: a pair ending on the last unit is whole.
  std::u16string at_limit(78, u'x');
  at_limit += units({0xD83D, 0xDE00});
  EXPECT_TRUE(zq::is_file_name_part(at_limit));
  EXPECT_FALSE(zq::is_file_name_part(at_limit + u"x"));
}

}  // namespace

// The one check of names the system stores, and of the names among them that
// become parts of file names: control characters of both ranges (the zero
// unit first among them) and surrogates that stand outside a pair are
// refused, so that every stored name comes back from the fields that end at
// their first zero unit, no name prints terminal controls back and no two
// names map to one file. File name parts also refuse "/", "\" and "..".
#include "formats/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string units(std::initializer_list<char16_t> u) { return std::u16string(u); }

TEST(StoredNames, ControlCharactersAndLoneSurrogatesAreRefused) {
  struct Case {
    const char* what;
    std::u16string name;
    bool ok;
  } cases[] = {
      {"zero unit first", units({0, u'A'}), false},
      {"zero unit inside", units({u'A', 0, u'B'}), false},
      {"zero unit last", units({u'A', 0}), false},
      {"tab", u"tab\there", false},
      {"line feed", u"two\nlines", false},
      {"unit separator", units({u'A', 0x1F}), false},
      {"escape sequence", u"Line\x1B[2J", false},
      {"delete", u"del\x7F", false},
      {"C1 control: CSI", units({u'L', 0x9B, u'2', u'J'}), false},
      {"C1 control: first", units({u'L', 0x80}), false},
      {"C1 control: last", units({u'L', 0x9F}), false},
      {"after C1: no-break space", units({u'L', 0xA0, u'1'}), true},
      {"lone high surrogate at the end", units({u'L', 0xD800}), false},
      {"lone high surrogate alone", units({0xDBFF}), false},
      {"lone low surrogate", units({u'L', 0xDC00, u'1'}), false},
      {"lone low surrogate first", units({0xDFFF, u'L'}), false},
      {"high surrogate before a letter", units({u'L', 0xDBFF, u'1'}), false},
      {"pair in the wrong order", units({u'L', 0xDC00, 0xD800}), false},
      {"two highs then a low", units({0xD83D, 0xD83D, 0xDE00}), false},
      {"a pair", units({u'L', 0xD83D, 0xDE00, u'1'}), true},
      {"a pair at the end", units({u'L', 0xDBFF, 0xDFFF}), true},
      {"a pair alone", units({0xD800, 0xDC00}), true},
      {"letters beyond ASCII", u"Linie \u00DC\u00E9 \u6F22", true},
      {"noncharacters", units({u'L', 0xFFFE, 0xFFFF}), true},
      {"empty", u"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zq::is_stored_name(c.name, 80), c.ok) << c.what;
    EXPECT_EQ(zq::is_file_name_part(c.name), c.ok) << c.what;
    EXPECT_EQ(zq::name_characters_valid(c.name), c.ok || c.name.empty()) << c.what;
  }

  // The limit counts UTF-16 units: a pair ending on the last unit is whole.
  std::u16string at_limit(78, u'x');
  at_limit += units({0xD83D, 0xDE00});
  EXPECT_TRUE(zq::is_stored_name(at_limit, 80));
  EXPECT_TRUE(zq::is_file_name_part(at_limit));
  EXPECT_FALSE(zq::is_stored_name(at_limit + u"x", 80));
  EXPECT_FALSE(zq::is_file_name_part(at_limit + u"x"));
  EXPECT_TRUE(zq::is_stored_name(std::u16string(255, u'x'), 255));
  EXPECT_FALSE(zq::is_stored_name(std::u16string(256, u'x'), 255));
  // The characters alone know no length.
  EXPECT_TRUE(zq::name_characters_valid(std::u16string(100000, u'x')));
}

// Path characters are a stored name's own; a file name part refuses them.
TEST(StoredNames, PathCharactersAreRefusedInFileNamePartsOnly) {
  for (const char16_t* name : {u"a/b", u"a\\b", u"..", u"x..y", u"Tag[1,2].b:c"}) {
    const std::u16string n(name);
    EXPECT_TRUE(zq::is_stored_name(n, 80)) << std::string(n.begin(), n.end());
    EXPECT_EQ(zq::is_file_name_part(n), n == u"Tag[1,2].b:c") << std::string(n.begin(), n.end());
  }
}

}  // namespace

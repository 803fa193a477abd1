// The byte layer: fields at offsets, text fields, record views and the
// sequential reader and writer never touch a byte outside what they are given.
#include "formats/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "formats/file_names.h"

namespace {

using namespace zq::bytes;

TEST(Bytes, FieldsAtOffsetsAreLittleEndianAndBoundsChecked) {
  std::array<uint8_t, 8> b{};
  EXPECT_TRUE(store<uint32_t>(b, 1, 0x04030201));  // misaligned
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[4], 4);
  EXPECT_EQ(get<uint32_t>(b, 1), 0x04030201u);
  EXPECT_TRUE(store<uint32_t>(b, 4, 7));
  EXPECT_FALSE(store<uint32_t>(b, 5, 7));        // one byte over
  EXPECT_FALSE(store<uint8_t>(b, SIZE_MAX, 7));  // an offset that would wrap
  EXPECT_EQ(get<uint32_t>(b, 6, 99u), 99u);      // the fallback when it does not fit
  double d = 1;
  EXPECT_FALSE(load(std::span<const uint8_t>(b).first(7), 0, &d));
  EXPECT_EQ(d, 1.0);  // untouched
  EXPECT_FALSE(fill(b, 4, 5));
  EXPECT_FALSE(store_bytes(b, 8, "x", 1));
}

TEST(Bytes, TextFieldsAreCutWholeAndZeroPadded) {
  const std::u16string pair = u"ab\U0001F600";  // a, b, then a surrogate pair
  struct Case {
    size_t field, max_units;
    std::u16string want;
  } cases[] = {
      {10, SIZE_MAX, pair},  // 4 units fit a field of 10 bytes (capacity 4)
      {8, SIZE_MAX, u"ab"},  // capacity 3 would split the pair: it goes whole
      {10, 3, u"ab"},
      {2, SIZE_MAX, u""},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b(c.field + 2, 0xEE);
    ASSERT_TRUE(store_text(b, 0, c.field, pair, c.max_units));
    EXPECT_EQ(load_text(b, 0, c.field), c.want) << c.field;
    EXPECT_EQ(b[c.field - 1], 0) << "padding";
    EXPECT_EQ(b[c.field], 0xEE) << "past the field";
  }
  // A field with no terminator reads to its end, never past it.
  std::vector<uint8_t> full = {'x', 0, 'y', 0, 'z', 0};
  EXPECT_EQ(load_text(full, 0, 4), u"xy");
  EXPECT_EQ(load_text(full, 4, 4), u"");  // does not fit
  EXPECT_FALSE(store_text(full, 4, 4, u"q"));
}

TEST(Bytes, ReaderStopsAtTheEndAndWriterPatches) {
  std::vector<uint8_t> image;
  Writer w(&image);
  w.write<uint16_t>(0);
  w.write<int32_t>(-5);
  w.write_text(6, u"hello");
  w.write_units(u"ok");
  EXPECT_TRUE(w.patch<uint16_t>(0, 3));
  EXPECT_FALSE(w.patch<uint32_t>(image.size() - 2, 1));
  ASSERT_EQ(image.size(), 2u + 4 + 6 + 4);

  Reader r(image);
  EXPECT_EQ(r.read<uint16_t>(), 3);
  EXPECT_EQ(r.read<int32_t>(), -5);
  EXPECT_EQ(r.read_text(6), u"he");
  EXPECT_EQ(r.read_units(2), u"ok");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.read<uint8_t>(), 0);  // past the end: zero, and failed from now on
  EXPECT_FALSE(r.ok());

  Reader counted(image);
  counted.skip(12);
  EXPECT_EQ(counted.read_units(3), u"");  // a count beyond the bytes
  EXPECT_FALSE(counted.ok());
}

TEST(FileNames, OneCheckForEveryNameThatBecomesAFileName) {
  struct Case {
    std::u16string name;
    bool ok;
  } cases[] = {
      {u"Plant", true},
      {u"Line 1.a", true},
      {u"", false},
      {std::u16string(80, u'x'), true},
      {std::u16string(81, u'x'), false},
      {u"a/b", false},
      {u"a\\b", false},
      {u"..", false},
      {u"a..b", false},
      {std::u16string(u"a\0b", 3), false},
      {u"tab\there", false},
      {u"del\x7F", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::is_file_name_part(c.name), c.ok) << c.name.size();
  EXPECT_TRUE(zq::is_file_name_part(std::u16string(200, u'x'), 255));
}

}  // namespace

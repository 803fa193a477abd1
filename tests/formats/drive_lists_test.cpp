// The drive tools' item-list and value-list images: bytes at their offsets,
// lists read back to their counts, images shorter than their counts (or with
// counts past an int) refused.
#include "formats/drive_lists.h"

#include <gtest/gtest.h>

#include <vector>

namespace dl = zq::drives;

namespace {

// Fields are given in record order: station, period, flags, then parameters; period and flags
// default to 1000 and 10.
dl::ItemListEntry Entry(uint32_t station, std::vector<int32_t> parameters, uint32_t period = 1000,
                        uint32_t flags = 10) {
  return dl::ItemListEntry{station, period, flags, std::move(parameters)};
}

TEST(DriveLists, ItemListImageIsLittleEndianWithItsSizes) {
  const dl::ItemListEntry e = Entry(13, {1, 2, 0x01020304}, 100, 10);
  std::vector<uint8_t> bytes;
  dl::append_entry(e, &bytes);
  ASSERT_EQ(bytes.size(), e.image_size());
  // Station, period, flags and parameter count are 4 bytes each (16 bytes), followed by 4 bytes
  // per parameter: 16 + 3 × 4 = 28, hence used == 28. 0x01020304 appears as 4, 3, 2, 1.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{13, 0, 0, 0, 100, 0, 0, 0, 10, 0, 0, 0, 3, 0, 0, 0,  //
                                         1,  0, 0, 0, 2,   0, 0, 0, 4,  3, 2, 1}));
  dl::ItemListEntry back;
  size_t used = 0;
  ASSERT_TRUE(dl::decode_entry(bytes, &back, &used));
  EXPECT_EQ(back, e);
  EXPECT_EQ(used, 28u);

  const std::vector<dl::ItemListEntry> two = {Entry(5, {7, 8, 9}), Entry(11, {-1, 2, 3}, 200, 0)};
  // A 4-byte entry count followed by the entries: 4 + 28 + 28 = 60, so the second station is at
  // offset 4 + 28.
  const std::vector<uint8_t> list = dl::encode_item_list(two);
  ASSERT_EQ(list.size(), 60u);
  EXPECT_EQ(list[0], 2);
  EXPECT_EQ(list[4 + 28], 11);  // the second entry's station
  std::vector<dl::ItemListEntry> got;
  ASSERT_TRUE(dl::decode_item_list(list, &got));
  EXPECT_EQ(got, two);
  ASSERT_TRUE(dl::decode_item_list(dl::encode_item_list({}), &got));
  EXPECT_TRUE(got.empty());
}

TEST(DriveLists, ImagesShorterThanTheirCountsAreRefused) {
  // 4 count bytes plus one 28-byte entry.
  const std::vector<uint8_t> good = dl::encode_item_list(std::vector<dl::ItemListEntry>{Entry(5, {7, 8, 9})});
  ASSERT_EQ(good.size(), 32u);
  const std::vector<dl::ItemListEntry> untouched = {Entry(99, {1})};
  std::vector<dl::ItemListEntry> got = untouched;
  // The cuts fall inside the count, inside the entry's fixed part, inside the parameters, and one
  // byte short of the end; a refused list must leave got unchanged.
  for (size_t cut : {size_t(0), size_t(3), size_t(19), size_t(31)}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(dl::decode_item_list(std::span<const uint8_t>(good.data(), cut), &got));
    EXPECT_EQ(got, untouched);
  }
  // Counts that claim more entries or values than there are bytes, or more
  // values than an int holds.
  struct Case {
    const char* what;
    size_t at;
    uint32_t count;
  };
  // Offset 0 is the list's entry count; 4 + kCount is the single entry's parameter count. Four
  // values need 16 parameter bytes but only 12 follow, and 0x80000001 exceeds INT_MAX.
  const Case cases[] = {
      {"two entries", 0, 2},
      {"entries past the bytes", 0, 0xFFFFFFFFu},
      {"four values", 4 + dl::entry::kCount, 4},
      {"values past an int", 4 + dl::entry::kCount, 0x80000001u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    ASSERT_TRUE(zq::bytes::store(std::span<uint8_t>(bad), c.at, c.count));
    EXPECT_FALSE(dl::decode_item_list(bad, &got));
    EXPECT_EQ(got, untouched);
  }
  dl::ItemListEntry e;
  // 15 bytes is one short of an entry's 16-byte fixed part.
  EXPECT_FALSE(dl::decode_entry(std::span<const uint8_t>(good).subspan(4, 15), &e));
  // Longer images are read to their counts.
  std::vector<uint8_t> longer = good;
  longer.insert(longer.end(), {1, 2, 3, 4, 5});
  ASSERT_TRUE(dl::decode_item_list(longer, &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].parameters, (std::vector<int32_t>{7, 8, 9}));
}

TEST(DriveLists, ValueEntriesLieAtTheirOffsetsAndNothingOutside) {
  // Two 20-byte entries with no header, so the second starts at 20: status at 20, value at 24,
  // parameter at 28, and 8 time bytes at 32 to 39.
  std::vector<uint8_t> list(dl::value_list_size(2), 0);
  ASSERT_EQ(list.size(), 40u);
  const auto second = dl::value_at(list.data(), 2, 1);
  ASSERT_TRUE(second);
  second->set_status(dl::kNoValue);
  second->set_value(-2);
  second->set_parameter(1001);
  second->set_time_ms(0x0102030405060708);
  EXPECT_EQ(list[20], 0xFF);  // status -1
  EXPECT_EQ(list[24], 0xFE);  // value -2
  EXPECT_EQ(list[28] | list[29] << 8, 1001);
  EXPECT_EQ(list[32], 0x08);  // time, little-endian
  EXPECT_EQ(list[39], 0x01);
  const auto first = dl::value_at(static_cast<const uint8_t*>(list.data()), 2, 0);
  ASSERT_TRUE(first);
  // A zero-filled entry counts as having a value; kNoValue clears has_value, but the stored value
  // stays readable.
  EXPECT_TRUE(first->has_value());
  const auto back = dl::value_at(static_cast<const uint8_t*>(list.data()), 2, 1);
  EXPECT_FALSE(back->has_value());
  EXPECT_EQ(back->value(), -2);
  EXPECT_EQ(back->parameter(), 1001);
  EXPECT_EQ(back->time_ms(), 0x0102030405060708);
  // Index 2 is past a two-entry list, and a null list gives an empty result as well.
  EXPECT_FALSE(dl::value_at(list.data(), 2, 2));
  EXPECT_FALSE(dl::value_at(static_cast<const uint8_t*>(nullptr), 2, 0));
}

}  // namespace

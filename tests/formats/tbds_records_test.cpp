/*
 * Checks the stored trigger records (event, condition, action, operation and info) and the stream
 * header: their fixed sizes, where each field lands, how views refuse bytes that cannot hold a
 * record, how texts are cut to their fields and how a condition's constant is read by its type.
 * Each test writes through a Ref over a plain byte image, then checks the raw bytes or reads them
 * back through the matching View. The last test maps an outputs word to the number of outputs it
 * names.
 */
#include "formats/tbds_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "formats/tbs_format.h"

using namespace zq::tbs;
using zq::bytes::view_at;

namespace {

// Sizes of the stored records and of the BSTRs that carry them.
TEST(TbdsRecords, SizesAndCharacterCounts) {
  // A BSTR carries a record as UTF-16 units, so each character count is half the byte size: 4118/2
  // = 2059, 8/2 = 4, 536/2 = 268, 8958/2 = 4479.
  EXPECT_EQ(TbdsEventView::kSize, 4118u);
  EXPECT_EQ(TbdsConditionView::kSize, 1370u);
  EXPECT_EQ(TbdsActionView::kSize, 8u);
  EXPECT_EQ(TbdsOperationView::kSize, 536u);
  EXPECT_EQ(TbdsInfoView::kSize, 8958u);
  EXPECT_EQ(kEventChars, 2059u);
  EXPECT_EQ(kActionChars, 4u);
  EXPECT_EQ(kOperationChars, 268u);
  EXPECT_EQ(kInfoChars, 4479u);
  EXPECT_EQ(TbsHeaderView::kSize, 9588u);
}

// Known fields land at their stored offsets: each row writes one field
// through the accessors into a zeroed image and finds its bytes there.
TEST(TbdsRecords, FieldsLandAtTheirOffsets) {
  // One field write: the byte size of the record it belongs to, the Ref call that writes it, and
  // the bytes expected at its offset.
  struct Row {
    const char* what;
    size_t image;
    std::function<void(uint8_t*)> write;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  // Event conditions start at byte 8 and are 1370 bytes apart, so condition 2's link lies at 8 +
  // 2740 + 1362 = 4110. The time 1.0 is the double 0x3FF0000000000000, stored low byte first. The
  // header rows compare only a field's first bytes.
  const std::vector<Row> rows = {
      {"condition operator", 1370, [](uint8_t* p) { TbdsConditionRef(p).set_op(12); }, 4, {12, 0, 0, 0}},
      {"condition constant type", 1370, [](uint8_t* p) { TbdsConditionRef(p).set_constant_type(2); }, 12, {2, 0}},
      {"condition user group", 1370, [](uint8_t* p) { TbdsConditionRef(p).set_user_group(u"G"); }, 14, {'G', 0, 0, 0}},
      {"condition item", 1370, [](uint8_t* p) { TbdsConditionRef(p).set_item(u"T1"); }, 176, {'T', 0, '1', 0, 0, 0}},
      {"condition second group", 1370, [](uint8_t* p) { TbdsConditionRef(p).set_user_group2(u"H"); }, 688, {'H', 0}},
      {"condition second item", 1370, [](uint8_t* p) { TbdsConditionRef(p).set_item2(u"X"); }, 850, {'X', 0}},
      {"condition link", 1370, [](uint8_t* p) { TbdsConditionRef(p).set_link(2); }, 1362, {2, 0, 0, 0}},
      {"event count", 4118, [](uint8_t* p) { TbdsEventRef(p).set_count(3); }, 4, {3, 0, 0, 0}},
      {"event time", 4118, [](uint8_t* p) { TbdsEventRef(p).set_time(1.0); }, 8, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"event condition 2 link",
       4118,
       [](uint8_t* p) { TbdsEventRef(p).condition(2)->set_link(1); },
       8 + 2 * 1370 + 1362,
       {1, 0, 0, 0}},
      {"action value", 8, [](uint8_t* p) { TbdsActionRef(p).set_value(-1); }, 4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"operation outputs", 536, [](uint8_t* p) { TbdsOperationRef(p).set_outputs(0x3E); }, 8, {0x3E, 0, 0, 0}},
      {"operation rearm", 536, [](uint8_t* p) { TbdsOperationRef(p).set_rearm_count(7); }, 20, {7, 0, 0, 0}},
      {"operation container", 536, [](uint8_t* p) { TbdsOperationRef(p).set_container_name(u"C"); }, 24, {'C', 0}},
      {"info end event type", 8958, [](uint8_t* p) { TbdsInfoRef(p).end_event().set_type(3); }, 4280, {3, 0, 0, 0}},
      {"info end action unit", 8958, [](uint8_t* p) { TbdsInfoRef(p).end_action().set_unit(2); }, 8406, {2, 0}},
      {"info operation size", 8958, [](uint8_t* p) { TbdsInfoRef(p).operation().set_capture_size(5); }, 8418, {5, 0}},
      {"info state", 8958, [](uint8_t* p) { TbdsInfoRef(p).set_state(2); }, 8950, {2, 0, 0, 0}},
      {"info item count", 8958, [](uint8_t* p) { TbdsInfoRef(p).set_item_count(9); }, 8954, {9, 0, 0, 0}},
      {"header start event count", 9588, [](uint8_t* p) { TbsHeaderRef(p).start_event().set_count(1); }, 662, {1}},
      {"header end event type", 9588, [](uint8_t* p) { TbsHeaderRef(p).end_event().set_type(2); }, 4776, {2}},
      {"header end action", 9588, [](uint8_t* p) { TbsHeaderRef(p).end_action().set_value(5); }, 8906, {5}},
      {"header operation size", 9588, [](uint8_t* p) { TbsHeaderRef(p).operation().set_capture_size(4); }, 8914, {4}},
      {"header captures", 9588, [](uint8_t* p) { TbsHeaderRef(p).set_captures(2); }, 9462, {2, 0}},
      {"header next",
       9588,
       [](uint8_t* p) { TbsHeaderRef(p).set_next_header(-1); },
       9464,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"header own offset", 9588, [](uint8_t* p) { TbsHeaderRef(p).set_own_offset(0x1234); }, 9480, {0x34, 0x12}},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> image(r.image, 0);
    r.write(image.data());
    ASSERT_LE(r.offset + r.bytes.size(), image.size()) << r.what;
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + r.offset, image.begin() + r.offset + r.bytes.size()), r.bytes)
        << r.what;
    // Nothing before the field was touched.
    for (size_t i = 0; i < r.offset; ++i) ASSERT_EQ(image[i], 0) << r.what << " at " << i;
  }
}

TEST(TbdsRecords, ViewsRefuseShortBuffersAndCountsNeverLeaveTheRecord) {
  // The buffer is 4128 bytes. An event at offset 10 ends exactly at its end, while at 11 it would
  // run one byte over. The 8958-byte info record never fits, and a null buffer is refused whatever
  // size is given.
  std::vector<uint8_t> buf(TbdsEventView::kSize + 10, 0);
  EXPECT_TRUE(view_at<TbdsEventView>(static_cast<const uint8_t*>(buf.data()), buf.size(), 10).has_value());
  EXPECT_FALSE(view_at<TbdsEventView>(static_cast<const uint8_t*>(buf.data()), buf.size(), 11).has_value());
  EXPECT_FALSE(view_at<TbdsInfoView>(static_cast<const uint8_t*>(buf.data()), buf.size()).has_value());
  EXPECT_FALSE(view_at<TbdsEventView>(static_cast<const uint8_t*>(nullptr), 5000).has_value());

  TbdsEventRef e(buf.data());
  // Three 1370-byte conditions fill the event after its 8-byte start (8 + 3 * 1370 = 4118), so a
  // stored count of 7 reads as 3 and a negative one as 0. condition(i) answers only for 0 to 2.
  e.set_count(7);
  EXPECT_EQ(e.bounded_count(), 3);
  e.set_count(-4);
  EXPECT_EQ(e.bounded_count(), 0);
  EXPECT_TRUE(e.condition(2).has_value());
  EXPECT_FALSE(e.condition(3).has_value());
  EXPECT_FALSE(e.condition(-1).has_value());

  // A record in a BSTR is copied only when the BSTR holds all its bytes.
  uint8_t action[8] = {};
  const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  // Seven bytes are one short of the 8-byte action, so nothing is copied and the target stays
  // zero.
  EXPECT_FALSE(copy_record_from_bytes(action, sizeof action, seven, sizeof seven));
  EXPECT_EQ(action[0], 0);
}

TEST(TbdsRecords, TextsAreCutToTheirFieldsAndConstantsReadByType) {
  // The 0xAA fill shows both the zero padding and any byte written past the field.
  std::vector<uint8_t> info(TbdsInfoView::kSize, 0xAA);
  TbdsInfoRef r(info.data());
  r.set_name(std::u16string(100, u'n'));
  EXPECT_EQ(r.name(), std::u16string(80, u'n'));
  EXPECT_EQ(info[TbdsInfoView::kNameBytes - 1], 0);  // zero-padded to the field's end
  EXPECT_EQ(info[TbdsInfoView::kStartEvent], 0xAA);  // and not beyond

  // A surrogate pair at the cut is dropped whole.
  std::u16string t(79, u'a');
  // 79 units plus a pair make 81. A cut at 80 would split the pair, so both its units go and 79
  // remain.
  t += u"\U0001F600";
  r.set_name(t);
  EXPECT_EQ(r.name(), std::u16string(79, u'a'));

  // A field without a terminator reads up to its end only.
  std::vector<uint8_t> cond(TbdsConditionView::kSize, 0);
  // Only each unit's low byte is set, giving 81 'x' units and no zero unit. 14 + 2 * 81 = 176 is
  // where the item field starts, and its 'Y' must not join the group.
  for (size_t i = 0; i < TbdsConditionView::kUserGroupBytes; i += 2) cond[14 + i] = 'x';
  cond[176] = 'Y';
  EXPECT_EQ(TbdsConditionView(cond.data()).user_group(), std::u16string(81, u'x'));

  TbdsConditionRef c(cond.data());
  // One raw word read three ways: type 1 as a signed integer, -1; type 7 as unsigned 4294967295,
  // which rounds to 2^32 as a float; type 2 as a float's own bits.
  c.set_constant_raw(0xFFFFFFFFu);
  c.set_constant_type(1);
  EXPECT_EQ(c.constant_as_float(), -1.0f);
  c.set_constant_type(7);
  EXPECT_EQ(c.constant_as_float(), 4294967296.0f);
  c.set_constant_type(2);
  c.set_constant_float(2.5f);
  EXPECT_EQ(c.constant_as_float(), 2.5f);
}

TEST(TbdsRecords, OutputCount) {
  // The rows fit a count of the set bits among the low six, never less than 1: 0x3E gives 5, 0x40
  // and 0 give 1, and all bits give 6.
  const struct { uint32_t word, count; } rows[] = {{1, 1}, {0x3E, 5}, {0x0A, 2}, {0, 1}, {0x40, 1}, {0xFFFFFFFF, 6}};
  for (auto r : rows) EXPECT_EQ(tbds_output_count(r.word), r.count) << r.word;
}

}  // namespace

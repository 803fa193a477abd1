// The error log's byte image: record and header fields at their offsets,
// texts cut at their fields (never inside a surrogate pair), the bitmap.
#include "formats/elg_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace elg = zq::elg;

namespace {

TEST(ElgImage, RecordAndHeaderRoundTripAtTheirOffsets) {
  elg::Record r;
  r.self = 7;
  r.older = 6;
  r.newer = elg::kNone;
  r.severity = 2;
  r.code = int32_t(0x8004F014);
  r.string_id = 332;
  r.time_ms = 1700000000250.0;
  r.path = std::u16string(300, u'p');
  r.text = std::u16string(254, u'x') + u"\xD83D\xDE00";  // a pair across the 255 limit
  std::array<uint8_t, elg::kRecordSize> b{};
  elg::encode_record(r, b);
  EXPECT_EQ(b[0], 'G');
  EXPECT_EQ(b[1], 'O');
  EXPECT_EQ(b[2], 'L');
  EXPECT_EQ(b[3], 0x03);
  EXPECT_EQ(b[4], 7);
  EXPECT_EQ(b[10], 2);
  EXPECT_EQ(b[12], 0x14);
  EXPECT_EQ(b[16], 0x4C);  // 332 = 0x14C
  double t = 0;
  std::memcpy(&t, b.data() + 20, 8);
  EXPECT_EQ(t, 1700000000250.0);
  EXPECT_EQ(b[28], 'p');
  EXPECT_EQ(b[28 + 2 * 254], 'p');
  EXPECT_EQ(b[28 + 2 * 255], 0);  // cut to 255 units, terminated
  elg::Record back;
  ASSERT_TRUE(elg::decode_record(b, &back));
  EXPECT_EQ(back.path, std::u16string(255, u'p'));
  EXPECT_EQ(back.text, std::u16string(254, u'x'));  // the half pair is not kept
  EXPECT_EQ(back.older, 6);
  EXPECT_EQ(back.newer, elg::kNone);
  EXPECT_FALSE(elg::decode_record(std::span(b).first(elg::kRecordSize - 1), &back));

  elg::Header h = elg::new_header(std::u16string(90, u'n'));
  h.set_in_use(9, true);
  h.set_in_use(1999, true);
  h.set_in_use(2000, true);  // ignored
  h.oldest = 9;
  h.newest = 1999;
  h.count = 2;
  std::array<uint8_t, elg::kHeaderSize> hb{};
  elg::encode_header(h, hb);
  EXPECT_EQ(hb[8 + 1], 0x02);
  EXPECT_EQ(hb[8 + 249], 0x80);
  EXPECT_EQ(hb[258], 9);
  EXPECT_EQ(hb[260] | hb[261] << 8, 1999);
  EXPECT_EQ(hb[262], 2);
  elg::Header hback;
  ASSERT_TRUE(elg::decode_header(hb, &hback));
  EXPECT_EQ(hback.name, std::u16string(80, u'n'));
  EXPECT_EQ(hback.first_free(), 0);
  EXPECT_FALSE(hback.in_use(2000));
}

// The first bytes of a record as a reader checks them before it follows or
// changes a link.
TEST(ElgImage, LinksAreTakenOnlyFromTheirOwnRecord) {
  elg::Record r;
  r.self = 12;
  r.older = 11;
  r.newer = elg::kNone;
  std::array<uint8_t, elg::kRecordSize> good{};
  elg::encode_record(r, good);
  struct Case {
    const char* what;
    size_t at;  // byte changed, or SIZE_MAX
    uint8_t value;
    uint16_t slot;
    size_t bytes;
    bool ok;
  };
  const Case cases[] = {
      {"whole", SIZE_MAX, 0, 12, elg::rec::kLinksEnd, true},
      {"another slot asked", SIZE_MAX, 0, 13, elg::rec::kLinksEnd, false},
      {"one byte short", SIZE_MAX, 0, 12, elg::rec::kLinksEnd - 1, false},
      {"foreign magic", elg::rec::kMagic, 0, 12, elg::rec::kLinksEnd, false},
      {"older link past 2000", elg::rec::kOlder + 1, 0x10, 12, elg::rec::kLinksEnd, false},
      {"newer link past 2000", elg::rec::kNewer, 0xD0, 12, elg::rec::kLinksEnd, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<uint8_t, elg::kRecordSize> b = good;
    if (c.at != SIZE_MAX) b[c.at] = c.value;
    elg::Links l{1, 2};
    EXPECT_EQ(elg::decode_links(std::span(b).first(c.bytes), c.slot, &l), c.ok);
    if (c.ok) {
      EXPECT_EQ(l.older, 11);
      EXPECT_EQ(l.newer, elg::kNone);
    } else {
      EXPECT_EQ(l.older, 1);  // untouched
    }
  }
}

}  // namespace

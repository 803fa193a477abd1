// The error log's byte image: record and header fields at their offsets,
// texts cut at their fields (never inside a surrogate pair), the bitmap, and
// the chain check: what a stopped writer or acknowledger leaves passes,
// links, counts and slot bits that disagree do not.
#include "formats/elg_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

// A log image built from its header and the links of its records (record k
// in slot k unless a case moves it); the file holds `slots` slots.
struct Log {
  elg::Header h;
  std::map<uint16_t, elg::Links> records;
  uint32_t slots = 0;

  // Records 0..n-1 linked oldest to newest.
  static Log chain(uint16_t n) {
    Log log;
    log.h = elg::new_header(u"Plant");
    for (uint16_t k = 0; k < n; ++k) {
      log.records[k] = elg::Links{k == 0 ? elg::kNone : uint16_t(k - 1), k + 1 == n ? elg::kNone : uint16_t(k + 1)};
      log.h.set_in_use(k, true);
    }
    log.h.oldest = n ? 0 : elg::kNone;
    log.h.newest = n ? uint16_t(n - 1) : elg::kNone;
    log.h.count = n;
    log.slots = n;
    return log;
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(elg::slot_offset(slots));
    elg::encode_header(h, std::span(b).first<elg::kHeaderSize>());
    for (const auto& [slot, l] : records) {
      elg::Record r;
      r.self = slot;
      r.older = l.older;
      r.newer = l.newer;
      elg::encode_record(r, std::span(b).subspan(elg::slot_offset(slot)).first<elg::kRecordSize>());
    }
    return b;
  }
};

TEST(ElgChain, StatesOfStoppedWritersPassAndDisagreementsDoNot) {
  constexpr uint16_t N = elg::kNone;
  struct Case {
    const char* what;
    std::function<void(Log&)> change;  // on a chain of records 0..3
    elg::Fault want;
  };
  const Case cases[] = {
      {"a whole chain", [](Log&) {}, elg::Fault::none},
      {"an empty log", [](Log& l) { l = Log::chain(0); }, elg::Fault::none},
      // Appending into slot 4 stopped before the header.
      {"appending: the record written",
       [](Log& l) {
         l.slots = 5;
         l.records[4] = {3, N};
       },
       elg::Fault::none},
      {"appending: the newest linked to it",
       [](Log& l) {
         l.slots = 5;
         l.records[4] = {3, N};
         l.records[3].newer = 4;
       },
       elg::Fault::none},
      // Recycling slot 0 stopped after the header dropped it.
      {"recycling: the header moved on",
       [](Log& l) {
         l.h.set_in_use(0, false);
         l.h.oldest = 1;
         l.h.count = 3;
       },
       elg::Fault::none},
      // Acknowledging stopped before the header.
      {"acknowledging the middle: older neighbour joined", [](Log& l) { l.records[0].newer = 2; }, elg::Fault::none},
      {"acknowledging the middle: both neighbours joined",
       [](Log& l) {
         l.records[0].newer = 2;
         l.records[2].older = 0;
       },
       elg::Fault::none},
      {"acknowledging the oldest: its neighbour unlinked", [](Log& l) { l.records[1].older = N; }, elg::Fault::none},
      {"acknowledging the newest: its neighbour ends the chain", [](Log& l) { l.records[2].newer = N; },
       elg::Fault::none},
      // A middle record whose acknowledging stopped, and whose newer
      // neighbour was acknowledged in full later: left off the chain, counted.
      {"an earlier stopped acknowledge, its neighbour gone since",
       [](Log& l) {
         l.records[0].newer = 3;
         l.records[3].older = 0;
         l.h.set_in_use(2, false);
         l.h.count = 3;
       },
       elg::Fault::none},

      {"oldest and newest swapped",
       [](Log& l) {
         l = Log::chain(2);
         l.h.oldest = 1;
         l.h.newest = 0;
       },
       elg::Fault::bad_chain},
      {"a count one short", [](Log& l) { l.h.count = 3; }, elg::Fault::bad_chain},
      {"a record on the chain without its bit",
       [](Log& l) {
         l.h.set_in_use(2, false);
         l.h.count = 3;
       },
       elg::Fault::bad_chain},
      {"a bit and a count for a slot of no record",
       [](Log& l) {
         l.slots = 5;
         l.h.set_in_use(4, true);
         l.h.count = 5;
       },
       elg::Fault::bad_chain},
      {"a bit for a record the newest links to but the header does not name",
       [](Log& l) {
         l.slots = 5;
         l.records[4] = {3, N};
         l.records[3].newer = 4;
         l.h.set_in_use(4, true);
         l.h.count = 5;
       },
       elg::Fault::bad_chain},
      {"an older link that names another record", [](Log& l) { l.records[2].older = 0; }, elg::Fault::bad_chain},
      {"a newer link back into the chain", [](Log& l) { l.records[2].newer = 0; }, elg::Fault::bad_chain},
      {"the chain broken before the newest", [](Log& l) { l.records[1].newer = N; }, elg::Fault::bad_chain},
      {"a slot on the chain that holds no record", [](Log& l) { l.records.erase(1); }, elg::Fault::bad_chain},
      {"a link to a slot past the end of the file",
       [](Log& l) {
         l.records[1].newer = 9;
         l.h.set_in_use(9, true);
         l.h.count = 5;
       },
       elg::Fault::truncated},
      {"a link to a free slot", [](Log& l) { l.records[1].newer = 9; }, elg::Fault::bad_chain},
      {"the header alone wrong", [](Log& l) { l.h.count = 0; }, elg::Fault::bad_counts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Log log = Log::chain(4);
    c.change(log);
    EXPECT_EQ(elg::check_chain(log.bytes()), c.want);
  }
  EXPECT_EQ(elg::check_chain({}), elg::Fault::none);  // created, header not yet written
  EXPECT_EQ(elg::fault_code(elg::Fault::bad_chain), ERROR_ACCESS_DENIED);
}

}  // namespace

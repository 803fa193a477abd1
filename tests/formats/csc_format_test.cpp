// The configuration file's byte image: every record kind at its offsets and
// back, the prefix and body read in their two steps, files that end inside
// any block refused with 38 and contents that contradict each other with 5.
#include "formats/csc_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "formats/bytes.h"
#include "formats/tbds_records.h"

namespace csc = zq::control::csc;

namespace {

// Two user groups (2 and 1 items), an expression, a streaming object that
// streams two entries (one not found when saved).
csc::Configuration Sample() {
  csc::Configuration c;
  c.name = u"Line1";
  c.drive_type = 1;
  c.keep_minutes = 45;
  c.persistence_mark = 0.25f;
  c.user_groups = {{u"Ovens", 1, 2000000, 2000000, 1, 2}, {u"Press", 0, 5000, 6000, 3, 1}};
  // The groups' item counts, 2 and 1, add up to these 3 items; the third item's 255-unit name
  // exercises a long text field through the round trip.
  c.items = {{u"A", u"conv.A", u"alpha", u"PLC", -1, 1, 2, 4, 0xF0F0u, 3, 1},
             {u"B", u"conv.B", u"", u"PLC", 0, 0, 1, 2, 0xFFFFu, 4, 1},
             {std::u16string(255, u'c'), u"conv.C", u"", u"PLC", -1, 1, 4, 1, 1u, 5, 3}};
  c.expressions = {u"A * 2"};
  csc::StreamRecord s{};
  zq::tbs::TbdsInfoRef(s.data()).set_name(u"Batch");
  zq::tbs::TbdsInfoRef(s.data()).set_state(2);
  // The count stored in the stream record must match the two entries in stream_items; the -1 entry
  // is the one not found when saved.
  csc::set_stream_item_count(s, 2);
  c.streams = {s};
  c.stream_items = {2, -1};
  return c;
}

// Mirrors the two-step read: the prefix is decoded first and its error returned as is. The body is
// whatever follows; the prefix length is clamped to the file size so subspan never starts past the
// end, e.g. a file shorter than kPrefixSize yields an empty body.
HRESULT Decode(const std::vector<uint8_t>& file, csc::Configuration* out) {
  csc::Header h;
  HRESULT hr = csc::decode_prefix(file, &h);
  if (hr != S_OK) return hr;
  const size_t prefix = file.size() < csc::kPrefixSize ? file.size() : csc::kPrefixSize;
  return csc::decode_body(h, std::span<const uint8_t>(file).subspan(prefix), out);
}

TEST(CscFormat, RecordsLieAtTheirOffsetsAndComeBackEqual) {
  const csc::Configuration c = Sample();
  std::vector<uint8_t> file;
  ASSERT_EQ(csc::encode(c, &file), S_OK);
  // Blocks follow each other with no gaps: prefix, 2 group records, 3 items, 1 expression, 1
  // stream record, then 2 entries. The size check therefore also rules out any trailing bytes.
  const size_t items = csc::kPrefixSize + 2 * csc::kUserGroupSize;
  const size_t expressions = items + 3 * csc::kItemSize;
  const size_t streams = expressions + csc::kExpressionSize;
  const size_t entries = streams + csc::kStreamSize;
  ASSERT_EQ(file.size(), entries + 2 * csc::kStreamItemSize);

  const std::span<const uint8_t> b(file);
  using zq::bytes::get;
  using zq::bytes::load_text;
  EXPECT_EQ(get<uint32_t>(b, csc::kMagicAt), csc::kMagic);
  EXPECT_EQ(get<uint32_t>(b, csc::kVersionAt), csc::kVersion);
  // Header fields are offsets relative to kHeaderAt inside the prefix.
  const auto h = b.subspan(csc::kHeaderAt, csc::kHeaderSize);
  EXPECT_EQ(load_text(h, csc::hdr::kName, csc::hdr::kNameBytes), u"Line1");
  EXPECT_EQ(get<uint16_t>(h, csc::hdr::kUserGroups), 2);
  EXPECT_EQ(get<uint16_t>(h, csc::hdr::kDriveType), 1);
  EXPECT_EQ(get<uint32_t>(h, csc::hdr::kItems), 3u);
  EXPECT_EQ(get<uint32_t>(h, csc::hdr::kStreams), 1u);
  EXPECT_EQ(get<uint32_t>(h, csc::hdr::kStreamItems), 2u);
  EXPECT_EQ(get<uint32_t>(h, csc::hdr::kEventStreams), 0u);
  EXPECT_EQ(get<uint32_t>(h, csc::hdr::kExpressions), 1u);
  EXPECT_EQ(get<int32_t>(h, csc::hdr::kKeepMinutes), 45);
  EXPECT_EQ(get<float>(h, csc::hdr::kPersistence), 0.25f);
  EXPECT_EQ(get<uint64_t>(h, csc::hdr::kReserved), 0u);
  // The second group record starts one kUserGroupSize after the prefix.
  const auto g2 = b.subspan(csc::kPrefixSize + csc::kUserGroupSize, csc::kUserGroupSize);
  EXPECT_EQ(load_text(g2, csc::ug::kName, csc::ug::kNameBytes), u"Press");
  EXPECT_EQ(get<int32_t>(g2, csc::ug::kRequestedRate), 5000);
  EXPECT_EQ(get<int32_t>(g2, csc::ug::kActualRate), 6000);
  EXPECT_EQ(get<int32_t>(g2, csc::ug::kType), 3);
  EXPECT_EQ(get<int32_t>(g2, csc::ug::kItemCount), 1);
  const auto i2 = b.subspan(items + csc::kItemSize, csc::kItemSize);
  EXPECT_EQ(load_text(i2, csc::it::kConvertedName, csc::it::kTextBytes), u"conv.B");
  EXPECT_EQ(get<int32_t>(i2, csc::it::kExpressionIndex), 0);
  EXPECT_EQ(get<int32_t>(i2, csc::it::kDataSize), 2);
  EXPECT_EQ(get<uint32_t>(i2, csc::it::kDataMask), 0xFFFFu);
  EXPECT_EQ(get<int32_t>(i2, csc::it::kTbtIndex), 4);
  EXPECT_EQ(get<int32_t>(i2, csc::it::kModuleType), 1);
  EXPECT_EQ(get<int32_t>(b, expressions + csc::kExpressionIndexAt), 0);
  EXPECT_EQ(load_text(b, expressions + csc::kExpressionTextAt, csc::kExpressionTextBytes), u"A * 2");
  EXPECT_EQ(zq::tbs::TbdsInfoView(file.data() + streams).name(), u"Batch");
  // The entries are consecutive int32 values, 2 then -1, copied from stream_items.
  EXPECT_EQ(get<int32_t>(b, entries), 2);
  EXPECT_EQ(get<int32_t>(b, entries + 4), -1);

  csc::Configuration back;
  ASSERT_EQ(Decode(file, &back), S_OK);
  EXPECT_EQ(back.name, c.name);
  EXPECT_EQ(back.drive_type, c.drive_type);
  EXPECT_EQ(back.keep_minutes, c.keep_minutes);
  EXPECT_EQ(back.persistence_mark, c.persistence_mark);
  EXPECT_EQ(back.user_groups, c.user_groups);
  EXPECT_EQ(back.items, c.items);
  EXPECT_EQ(back.expressions, c.expressions);
  EXPECT_EQ(back.streams, c.streams);
  EXPECT_EQ(back.stream_items, c.stream_items);
  // Re-encoding the decoded configuration must reproduce the file byte for byte, so decoding drops
  // nothing that encode writes.
  std::vector<uint8_t> again;
  ASSERT_EQ(csc::encode(back, &again), S_OK);
  EXPECT_EQ(again, file);
}

TEST(CscFormat, FilesThatEndEarlyOrContradictThemselvesAreRefused) {
  std::vector<uint8_t> good;
  ASSERT_EQ(csc::encode(Sample(), &good), S_OK);
  const csc::Configuration untouched = Sample();
  // Every length short of the whole file: 38 (the magic alone can make it 5
  // only when it is wrong).
  for (size_t n = 0; n < good.size(); ++n) {
    // Each attempt starts from a copy of the sample, and the unchanged items prove that a refused
    // file never partly fills the output.
    csc::Configuration got = untouched;
    const HRESULT hr = Decode(std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(n)), &got);
    ASSERT_EQ(hr, csc::kErrShortFile) << n;
    ASSERT_EQ(got.items, untouched.items) << n;
  }

  const size_t h = csc::kHeaderAt;
  const size_t items = csc::kPrefixSize + 2 * csc::kUserGroupSize;
  const size_t expressions = items + 3 * csc::kItemSize;
  const size_t streams = expressions + csc::kExpressionSize;
  const size_t entries = streams + csc::kStreamSize;
  // put stores an int32 at an offset; fill writes n bytes of 0x41, leaving no zero unit inside a
  // text field.
  auto put = [](size_t at, int32_t v) {
    return [=](std::vector<uint8_t>& b) { zq::bytes::store(std::span<uint8_t>(b), at, v); };
  };
  auto fill = [](size_t at, size_t n) {
    return [=](std::vector<uint8_t>& b) { zq::bytes::fill(std::span<uint8_t>(b), at, n, 0x41); };
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  };
  // Each case spoils one value of the good image. Examples: the first group claiming 3 items makes
  // 3 + 1 = 4 against 3 stored; expression index 1 points past the single expression, where only 0
  // or -1 are valid; streamed count 3 exceeds the 2 entries; entry 3 is past items 0 to 2.
  const Case cases[] = {
      {"foreign magic", put(csc::kMagicAt, 0x00435344)},
      {"name without terminator", fill(h + csc::hdr::kName, csc::hdr::kNameBytes)},
      {"group lists more items than there are", put(csc::kPrefixSize + csc::ug::kItemCount, 3)},
      {"negative group item count", put(csc::kPrefixSize + csc::ug::kItemCount, -1)},
      {"item text without terminator", fill(items + csc::it::kAlias, csc::it::kTextBytes)},
      {"expression index out of range", put(items + csc::it::kExpressionIndex, 1)},
      {"expression index below -1", put(items + csc::it::kExpressionIndex, -2)},
      {"expression without terminator", fill(expressions + csc::kExpressionTextAt, csc::kExpressionTextBytes)},
      {"streamed items beyond the entries", put(streams + csc::kStreamItemCountAt, 3)},
      {"negative streamed items", put(streams + csc::kStreamItemCountAt, -1)},
      {"entry beyond the items", put(entries, 3)},
      {"entry below -1", put(entries + 4, -2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    c.spoil(bad);
    csc::Configuration got = untouched;
    EXPECT_EQ(Decode(bad, &got), csc::kErrWrongFile);
    EXPECT_EQ(got.items, untouched.items);
  }
}

}  // namespace

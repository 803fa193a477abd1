/*
 * Checks the stream file layout helpers against files built in memory with the tbsfix fixture. The
 * geometry test pins the formulas for columns, name-area end and record size. The other tests
 * build captures with append_capture, may link several with chain and add a user-data trailer,
 * then run scan_tbs_file over a MemorySource or a HandleSource on a written copy. The resulting
 * TbsFileLayout then drives the ring index helpers, record offsets and the user-data find, read
 * and write calls. Table-driven tests change one header field or tail at a time and expect one
 * exact code.
 */
#include "formats/tbs_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/sync/handles.h"
#include "tests/formats/tbs_fixture.h"
#include "tests/testlib/zqtest.h"

using namespace zq::tbs;
using namespace tbsfix;

namespace {

TEST(TbsGeometry, ColumnsOffsetsAndRecordSizes) {
  EXPECT_EQ(tbs_columns_for(3, 1), 13u);
  EXPECT_EQ(tbs_record_offset(13), 22900u);
  EXPECT_EQ(tbs_record_size(13, 1), 90u);
  EXPECT_EQ(tbs_columns_for(60, 1), 72u);
  // The name area ends where the records begin. An alias slot fits only if it ends by that point,
  // which for 13 columns holds up to column 10.
  EXPECT_EQ(tbs_alias_slot_offset(13, 0), 17268u);
  // The alias slots of the last two columns would leave the name area.
  EXPECT_TRUE(tbs_alias_slot_fits(13, 10));
  EXPECT_FALSE(tbs_alias_slot_fits(13, 11));
  EXPECT_FALSE(tbs_alias_slot_fits(13, 12));
  // Several outputs: columns sized by items x outputs, record by the
  // several-output formula; one output keeps 12 + 6 x columns.
  EXPECT_EQ(tbs_columns_for(3, 2), 16u);
  // 16 columns with 2 outputs: 6 x 2 x 14 + 24 = 192 bytes. The one-output formula would give 12 +
  // 6 x 16 = 108 instead.
  EXPECT_EQ(tbs_record_size(16, 2), 6u * 2 * 14 + 24);
  EXPECT_EQ(tbs_record_size(16, 1), 12u + 6 * 16);
  EXPECT_EQ(tbs_columns_for(100, 5), 600u);  // 500 + 100
}

TEST(TbsHeader, SeveralOutputRecordSizeComesFromTheOperationCopy) {
  std::vector<uint8_t> file;
  CaptureSpec s;
  // The fixture derives both the output count and the column count from this word.
  s.outputs_word = kOutputAverage | kOutputMaximum | kOutputLast;  // 3 outputs
  append_capture(file, s);
  TbsHeaderView h(file.data());
  EXPECT_EQ(h.columns(), 19u);  // 9 + 10
  EXPECT_EQ(h.outputs(), 3u);
  // 6 x 3 x 17 + 24 = 330. The header works this out from its copied operation's output word,
  // which the scan below must agree with.
  EXPECT_EQ(h.record_size(), 6u * 3 * 17 + 24);

  // Item i's name lies in slot i x outputs, inside the name area, alias too.
  EXPECT_EQ(tbs_item_name(file.data(), file.size(), 6), u"TagC");
  EXPECT_EQ(tbs_item_alias(file.data(), file.size(), 6), u"AliasTagC");

  MemorySource src(file);
  TbsFileLayout layout;
  ASSERT_EQ(scan_tbs_file(src, &layout), 0u);
  ASSERT_EQ(layout.captures.size(), 1u);
  EXPECT_EQ(layout.captures[0].record_size, h.record_size());
  EXPECT_EQ(layout.captures_end, file.size());

  // A reader taking 12 + 6 x columns would see a different record 1.
  TrendRecordView r1(file.data() + h.record_offset() + h.record_size(), 3);
  // Record 1 holds age 1 here, so its time is 1000 + 100 x 1 = 1100.
  EXPECT_EQ(r1.time(), 1100.0);
}

TEST(TbsFile, BlockModeRoundTripThroughFileAndMemory) {
  std::vector<uint8_t> file;
  CaptureSpec s;
  // With ring_size left at 0, the fixture writes a block-mode capture. Ages 0 to 4 land in slots 0
  // to 4.
  s.capacity = s.filled = 5;
  append_capture(file, s);

  std::filesystem::create_directories(zq::map_path(u"C:\\Data"));
  write_file(zq::map_path(u"C:\\Data\\block.TBS"), file);
  HANDLE f = CreateFileW(u"C:\\Data\\block.TBS", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  HandleSource hs(f);
  ASSERT_EQ(hs.error(), 0u);

  // The same checks run twice: first through the file handle, then, through the null entry,
  // through a MemorySource on the same bytes.
  for (const ByteSource* src : {static_cast<const ByteSource*>(&hs), static_cast<const ByteSource*>(nullptr)}) {
    MemorySource ms(file);
    if (!src) src = &ms;
    TbsFileLayout layout;
    ASSERT_EQ(scan_tbs_file(*src, &layout), 0u);
    ASSERT_EQ(layout.captures.size(), 1u);
    const TbsCapture& c = layout.captures[0];
    EXPECT_FALSE(c.ring_mode);
    EXPECT_EQ(c.columns, 13u);
    EXPECT_EQ(c.record_offset, 22900u);
    EXPECT_EQ(c.record_size, 90u);
    // In block mode the newest index is filled - 1 = 4 and the end index is 5. Index 5 equals the
    // capacity and has no file offset, hence -1.
    EXPECT_EQ(tbs_newest_index(c), 4);
    EXPECT_EQ(tbs_end_index(c), 5);
    EXPECT_EQ(tbs_record_file_offset(c, 5), -1);

    std::vector<uint8_t> rec(c.record_size);
    ASSERT_EQ(src->read_at(static_cast<uint64_t>(tbs_record_file_offset(c, 4)), rec.data(), rec.size()), 0u);
    TrendRecordView r(rec.data(), static_cast<uint32_t>(tbs_record_entries(c.record_size)));
    // Slot 4 holds age 4: time 1000 + 4 x 100 and entry 0's raw value 4. The other entries were
    // set empty, which reads back as kTagNoValue.
    EXPECT_EQ(r.time(), 1400.0);
    EXPECT_EQ(r.entry(0)->raw(), 4u);
    EXPECT_EQ(r.entry(1)->status(), kTagNoValue);
    // A 90-byte record has 13 entries (0 to 12), so entry 13 comes back as an empty optional.
    EXPECT_FALSE(r.entry(13).has_value());

    TbsUserData u;
    ASSERT_EQ(find_user_data(*src, layout, &u), 0u);
    // Nothing follows the capture, so no trailer is reported and the call still succeeds.
    EXPECT_FALSE(u.present);
  }
  CloseHandle(f);

  TbsHeaderView h(file.data());
  EXPECT_EQ(h.control_system(), u"Plant");
  EXPECT_EQ(h.stream_name(), u"Stream");
  EXPECT_EQ(h.start_trigger_index(), -1);
  EXPECT_EQ(h.captures(), 1);
  EXPECT_EQ(h.prev_header(), -1);
  EXPECT_EQ(tbs_item_name(file.data(), file.size(), 1), u"TagB");
  EXPECT_EQ(tbs_item_alias(file.data(), file.size(), 0), u"AliasTagA");
}

TEST(TbsFile, WrappedRingFollowsTheOldestIndex) {
  std::vector<uint8_t> file;
  CaptureSpec s;
  s.ring_size = 10;
  s.capacity = 10;
  s.filled = 10;
  // The ring has wrapped: the fixture put age 0 in slot 4 and age 9 in slot (4 + 9) % 10 = 3.
  s.oldest = 4;
  append_capture(file, s);
  MemorySource src(file);
  TbsFileLayout layout;
  ASSERT_EQ(scan_tbs_file(src, &layout), 0u);
  const TbsCapture& c = layout.captures[0];
  EXPECT_TRUE(c.ring_mode);
  // The newest index is (4 + 10 - 1) % 10 = 3. The end index wraps to (4 + 10) % 10 = 4, the
  // oldest slot, unlike block mode's end index, which equals capacity.
  EXPECT_EQ(tbs_newest_index(c), 3);
  EXPECT_EQ(tbs_end_index(c), 4);
  // Offsets are measured from the file start, so they index the in-memory copy directly.
  const uint8_t* oldest = file.data() + tbs_record_file_offset(c, 4);
  const uint8_t* newest = file.data() + tbs_record_file_offset(c, 3);
  EXPECT_EQ(TrendRecordView(oldest, 13).time(), 1000.0);
  EXPECT_EQ(TrendRecordView(newest, 13).time(), 1900.0);

  // A ring not yet full.
  std::vector<uint8_t> part;
  // s is reused with 3 records from slot 0, so the end index stays below capacity without
  // wrapping.
  s.filled = 3;
  s.oldest = 0;
  append_capture(part, s);
  MemorySource ps(part);
  ASSERT_EQ(scan_tbs_file(ps, &layout), 0u);
  EXPECT_EQ(tbs_newest_index(layout.captures[0]), 2);
  EXPECT_EQ(tbs_end_index(layout.captures[0]), 3);
}

TEST(TbsFile, ChainedCapturesAndUserDataTrailer) {
  std::vector<uint8_t> file;
  CaptureSpec a, b;
  // The second capture has 5 items, so 15 columns and a larger name area, with records timed from
  // 5000.
  b.items = 5;
  b.capacity = b.filled = 2;
  b.first_time = 5000.0;
  uint64_t h0 = append_capture(file, a);
  uint64_t h1 = append_capture(file, b);
  chain(file, {h0, h1});
  const uint64_t end = file.size();
  append_user_data(file, "0123456789");
  // The trailer is the data followed by its 4-byte length: 10 + 4 = 14 bytes.
  EXPECT_EQ(file.size(), end + 14);

  MemorySource src(file);
  TbsFileLayout layout;
  ASSERT_EQ(scan_tbs_file(src, &layout), 0u);
  ASSERT_EQ(layout.captures.size(), 2u);
  EXPECT_EQ(layout.captures[1].header_offset, h1);
  EXPECT_EQ(layout.captures[1].columns, 15u);
  // captures_end stops before the trailer; read_user_data then finds the trailer from its length
  // field.
  EXPECT_EQ(layout.captures_end, end);
  std::vector<uint8_t> data;
  ASSERT_EQ(read_user_data(src, layout, &data), 0u);
  EXPECT_EQ(std::string(data.begin(), data.end()), "0123456789");

  // Writing 10 bytes and then 4 leaves a file that ends 8 bytes after the
  // last capture.
  std::filesystem::create_directories(zq::map_path(u"C:\\Data"));
  // The file is written without its trailer, so write_user_data starts from a bare capture chain.
  std::vector<uint8_t> plain(file.begin(), file.begin() + static_cast<ptrdiff_t>(end));
  write_file(zq::map_path(u"C:\\Data\\chain.TBS"), plain);
  HANDLE f = CreateFileW(u"C:\\Data\\chain.TBS", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ASSERT_EQ(write_user_data(f, layout, "abcdefghij", 10), 0u);
  ASSERT_EQ(write_user_data(f, layout, "wxyz", 4), 0u);
  HandleSource hs(f);
  // The second write replaced the first trailer rather than adding to it: 4 data bytes + 4 length
  // bytes gives 8, not 22.
  EXPECT_EQ(hs.size(), end + 8);
  TbsFileLayout again;
  // The file is scanned again from the handle, so that the layout and the user-data read see the
  // rewritten file.
  ASSERT_EQ(scan_tbs_file(hs, &again), 0u);
  ASSERT_EQ(read_user_data(hs, again, &data), 0u);
  EXPECT_EQ(std::string(data.begin(), data.end()), "wxyz");
  CloseHandle(f);
}

TEST(TbsFile, MagicDecidesTheFileType) {
  EXPECT_EQ(check_trend_magic(kTrendFileRing, kTbtMagic), 0u);
  EXPECT_EQ(check_trend_magic(kTrendFileStream, kTbsMagic), 0u);
  // Each expected file type accepts only its own magic; any other magic gives ERROR_ACCESS_DENIED.
  EXPECT_EQ(check_trend_magic(kTrendFileStream, kTbtMagic), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(check_trend_magic(kTrendFileRing, kTbsMagic), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(check_trend_magic(kTrendFileStream, kTbcMagic), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(check_trend_magic(3, kElgMagic), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Each malformed file is refused with its code.
TEST(TbsFile, MalformedFilesAreRefused) {
  using Edit = std::function<void(std::vector<uint8_t>&, uint64_t h1)>;
  // Gives a writable header view at an offset inside the file being edited.
  auto hdr = [](std::vector<uint8_t>& f, uint64_t at) { return TbsHeaderRef(f.data() + at); };
  const struct {
    const char* what;
    Edit edit;
    DWORD code;
  } rows[] = {
      {"ring file given as a stream file", [&](auto& f, uint64_t) { hdr(f, 0).set_magic(kTbtMagic); },
       ERROR_ACCESS_DENIED},
      {"error log magic", [&](auto& f, uint64_t) { hdr(f, 0).set_magic(kElgMagic); }, ERROR_ACCESS_DENIED},
      {"header cut short", [](auto& f, uint64_t) { f.resize(9000); }, ERROR_HANDLE_EOF},
      {"capacity larger than the file", [&](auto& f, uint64_t h1) { hdr(f, h1).set_capacity(1000); }, ERROR_HANDLE_EOF},
      {"columns larger than the file",
       [&](auto& f, uint64_t h1) {
         // The record offset is moved with the columns so that the two stay consistent. The only
         // fault left is a layout larger than the file.
         hdr(f, h1).set_columns(100000);
         hdr(f, h1).set_record_offset(static_cast<uint32_t>(tbs_record_offset(100000)));
       },
       ERROR_HANDLE_EOF},
      {"record offset not the name area's end", [&](auto& f, uint64_t) { hdr(f, 0).set_record_offset(9588); },
       ERROR_INVALID_DATA},
      {"filled above capacity", [&](auto& f, uint64_t) { hdr(f, 0).set_filled(5); }, ERROR_INVALID_DATA},
      {"oldest outside the ring", [&](auto& f, uint64_t) { hdr(f, 0).set_oldest(4); }, ERROR_INVALID_DATA},
      {"items above columns", [&](auto& f, uint64_t) { hdr(f, 0).set_items(14); }, ERROR_INVALID_DATA},
      {"next capture past the end",
       [&](auto& f, uint64_t) { hdr(f, 0).set_next_header(static_cast<int64_t>(f.size()) + 1); }, ERROR_HANDLE_EOF},
      {"next capture pointing back", [&](auto& f, uint64_t) { hdr(f, 0).set_next_header(0); }, ERROR_INVALID_DATA},
      {"chain shorter than its count", [&](auto& f, uint64_t) { hdr(f, 0).set_captures(3); }, ERROR_INVALID_DATA},
      {"chain longer than its count", [&](auto& f, uint64_t) { hdr(f, 0).set_captures(1); }, ERROR_INVALID_DATA},
      {"capture count 0",
       [&](auto& f, uint64_t) {
         // The next header is cleared too, so a count of 0 is the only fault.
         hdr(f, 0).set_captures(0);
         hdr(f, 0).set_next_header(-1);
       },
       ERROR_INVALID_DATA},
      {"own offset wrong", [&](auto& f, uint64_t h1) { hdr(f, h1).set_own_offset(8); }, ERROR_INVALID_DATA},
      {"previous offset wrong", [&](auto& f, uint64_t h1) { hdr(f, h1).set_prev_header(-1); }, ERROR_INVALID_DATA},
      {"several outputs with one column",
       [&](auto& f, uint64_t) {
         // The item count and record offset are kept consistent with one column, so only the
         // output and column mismatch remains.
         hdr(f, 0).operation().set_outputs(0x06);
         hdr(f, 0).set_columns(1);
         hdr(f, 0).set_items(1);
         hdr(f, 0).set_record_offset(static_cast<uint32_t>(tbs_record_offset(1)));
       },
       ERROR_INVALID_DATA},
  };
  // Each row starts from the same chain of two default captures (3 items, capacity 4, full). h1 is
  // the second header's offset.
  for (const auto& r : rows) {
    std::vector<uint8_t> file;
    CaptureSpec s;
    uint64_t h0 = append_capture(file, s);
    uint64_t h1 = append_capture(file, s);
    chain(file, {h0, h1});
    r.edit(file, h1);
    MemorySource src(file);
    TbsFileLayout layout;
    // The row's text is printed on failure to show which case broke.
    EXPECT_EQ(scan_tbs_file(src, &layout), static_cast<DWORD>(r.code)) << r.what;
  }
}

TEST(TbsFile, LyingUserDataLengthIsRefused) {
  const struct {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> tail;
    DWORD code;
  } rows[] = {
      {"length larger than the tail", [](auto& f) { append_user_data(f, "abc"), f[f.size() - 4] = 200; },
       ERROR_INVALID_DATA},
      {"length smaller than the tail", [](auto& f) { append_user_data(f, "abc"), f[f.size() - 4] = 1; },
       ERROR_INVALID_DATA},
      {"huge length", [](auto& f) { append_user_data(f, "abc"), f[f.size() - 1] = 0xFF; }, ERROR_INVALID_DATA},
      {"tail too short for a length", [](auto& f) { f.push_back(1), f.push_back(2); }, ERROR_INVALID_DATA},
      {"empty user data", [](auto& f) { append_user_data(f, ""); }, 0},
  };
  // Each row adds a tail after one capture. The scan succeeds regardless, because captures_end
  // ignores the tail; only the user-data calls judge it.
  for (const auto& r : rows) {
    std::vector<uint8_t> file;
    append_capture(file, CaptureSpec{});
    r.tail(file);
    MemorySource src(file);
    TbsFileLayout layout;
    ASSERT_EQ(scan_tbs_file(src, &layout), 0u) << r.what;
    TbsUserData u;
    EXPECT_EQ(find_user_data(src, layout, &u), static_cast<DWORD>(r.code)) << r.what;
    // Seeded with one byte, so a refusal can be seen to leave the output unchanged.
    std::vector<uint8_t> data{1};
    EXPECT_EQ(read_user_data(src, layout, &data), static_cast<DWORD>(r.code)) << r.what;
    if (r.code) {
      EXPECT_EQ(data.size(), 1u) << r.what;  // untouched on refusal
    }
  }
}

TEST(TbsHeader, NameSlotsStayInsideTheNameArea) {
  std::vector<uint8_t> file;
  append_capture(file, CaptureSpec{});  // 13 columns
  uint8_t* h = file.data();
  // Column 12 is the last of 13, so its name slot fits; there is no column 13.
  EXPECT_TRUE(tbs_set_item_name(h, file.size(), 12, u"Last"));
  EXPECT_EQ(tbs_item_name(h, file.size(), 12), u"Last");
  EXPECT_FALSE(tbs_set_item_name(h, file.size(), 13, u"Out"));
  // Alias slots fit only through column 10, matching the geometry test. A refused alias reads back
  // empty.
  EXPECT_TRUE(tbs_set_item_alias(h, file.size(), 10, u"Fits"));
  EXPECT_FALSE(tbs_set_item_alias(h, file.size(), 11, u"Spill"));
  EXPECT_EQ(tbs_item_alias(h, file.size(), 11), u"");
  // The first record after the name area is untouched.
  EXPECT_EQ(TrendRecordView(h + 22900, 13).time(), 1000.0);
  // A buffer holding the header only has no slots to give.
  EXPECT_EQ(tbs_item_name(h, kTbsHeaderSize, 0), u"");
  EXPECT_FALSE(tbs_set_item_name(h, kTbsHeaderSize + 100, 0, u"x"));
  // A name longer than a slot is cut to 255 units.
  EXPECT_TRUE(tbs_set_item_name(h, file.size(), 0, std::u16string(300, u'q')));
  EXPECT_EQ(tbs_item_name(h, file.size(), 0).size(), 255u);
}

}  // namespace

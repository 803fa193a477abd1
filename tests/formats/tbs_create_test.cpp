/*
 * Checks that create_tbs_file writes a new stream file's header and name area and hands back an
 * open handle, and that replace_with swaps a replacement file into place. The fixture fills three
 * zeroed byte buffers with the operation, start event and end action that every creation request
 * points at. info() builds a request with fixed names, a 100000 µs rate and a chosen item count.
 * The ZQ_FAKE_FREE_MB environment variable drives the free-space check, and the created file is
 * read back through scan_tbs_file and a header view.
 */
#include "formats/tbs_create.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/sync/handles.h"
#include "tests/testlib/zqtest.h"

using namespace zq::tbs;

namespace {

// Windows-style path. linux_path() maps it through zq::map_path so that std::filesystem checks the
// same file the Win32-style calls open.
constexpr const char16_t* kPath = u"C:\\ZqTrendData\\Plant%Stream%100%240101000000%0.TBS";

class TbsCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so that a free-space value set by an earlier test cannot carry over; TearDown clears
    // it again.
    unsetenv("ZQ_FAKE_FREE_MB");
    std::filesystem::create_directories(zq::map_path(u"C:\\ZqTrendData"));
    std::filesystem::remove(linux_path());  // each test starts without the stream file
    TbdsOperationRef o(op_.data());
    // Raw output only, with a capture size of 50. The created header reports ring mode from this
    // unless block_mode is set.
    o.set_outputs(kOutputRaw);
    o.set_capture_size(50);
    TbdsEventRef(start_.data()).set_type(TbdsEventRef::kImmediate);
    TbdsActionRef(end_action_.data()).set_value(5);
  }
  void TearDown() override { unsetenv("ZQ_FAKE_FREE_MB"); }
  // The request points at the fixture's buffers rather than holding values, so a test that edits
  // op_ before calling info() changes what gets written.
  TbsCreateInfo info(uint32_t items) {
    TbsCreateInfo i;
    i.path = kPath;
    i.control_system = u"Plant";
    i.stream_name = u"Stream";
    i.items = items;
    i.rate_us = 100000;
    i.start_event = start_.data();
    i.end_action = end_action_.data();
    i.operation = op_.data();
    return i;
  }
  static std::string linux_path() { return zq::map_path(kPath); }

  std::vector<uint8_t> op_ = std::vector<uint8_t>(TbdsOperationRef::kSize, 0);
  std::vector<uint8_t> start_ = std::vector<uint8_t>(TbdsEventRef::kSize, 0);
  std::vector<uint8_t> end_action_ = std::vector<uint8_t>(TbdsActionRef::kSize, 0);
};

TEST_F(TbsCreate, LowDiskRefusesBeforeTouchingAnything) {
  // A fake 0 MiB of free space must fail the check before any file is opened or created.
  setenv("ZQ_FAKE_FREE_MB", "0", 1);
  TbsCreated out;
  EXPECT_EQ(create_tbs_file(info(3), &out), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(out.file, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(std::filesystem::exists(linux_path()));

  // An older file of that name is left as it was.
  { std::ofstream(linux_path()) << "older"; }
  // When an older file is present, the refusal still comes first, so its 5 bytes are kept rather
  // than truncated.
  EXPECT_EQ(create_tbs_file(info(3), &out), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(std::filesystem::file_size(linux_path()), 5u);

  setenv("ZQ_FAKE_FREE_MB", "1", 1);  // 1 MiB free: a 22900-byte header passes
  EXPECT_EQ(create_tbs_file(info(3), &out), 0u);
  CloseHandle(out.file);
}

TEST_F(TbsCreate, NewFileHoldsHeaderAndNameAreaAndTakesRecords) {
  { std::ofstream(linux_path()) << std::string(50000, 'x'); }  // replaced, not reused
  TbsCreated out;
  // Three items with one output give 13 columns. Records start at 22900 and take 12 + 6 x 13 = 90
  // bytes each. The earlier 50000-byte file is cut to the header and name area alone.
  ASSERT_EQ(create_tbs_file(info(3), &out), 0u);
  EXPECT_EQ(out.columns, 13u);
  EXPECT_EQ(out.record_offset, 22900u);
  EXPECT_EQ(out.record_size, 90u);
  EXPECT_EQ(std::filesystem::file_size(linux_path()), 22900u);

  // Append two records and count them in the header, as block writes do.
  std::vector<uint8_t> recs(2 * out.record_size, 0);
  for (int k = 0; k < 2; ++k) TrendRecordRef(recs.data() + k * out.record_size, 13).set_time(100.0 * k);
  DWORD done = 0;
  // This write has no offset, so it lands at the handle's current position. The later scan's
  // captures_end matching the file size shows the records went right after the name area.
  ASSERT_TRUE(WriteFile(out.file, recs.data(), static_cast<DWORD>(recs.size()), &done, nullptr));
  uint8_t two[4] = {2, 0, 0, 0};
  // Both counters are set to 2 with positioned writes at their header offsets, leaving the file
  // position alone.
  for (DWORD at : {TbsHeaderRef::kCapacity, TbsHeaderRef::kFilled}) {
    OVERLAPPED ov{};
    ov.Offset = at;
    ASSERT_TRUE(WriteFile(out.file, two, 4, &done, &ov));
  }

  HandleSource src(out.file);
  TbsFileLayout layout;
  ASSERT_EQ(scan_tbs_file(src, &layout), 0u);
  ASSERT_EQ(layout.captures.size(), 1u);
  EXPECT_EQ(layout.captures[0].filled, 2u);
  // Ring mode comes from the capture size of 50 set in SetUp, since block_mode was left off.
  EXPECT_TRUE(layout.captures[0].ring_mode);
  EXPECT_EQ(layout.captures_end, std::filesystem::file_size(linux_path()));

  std::vector<uint8_t> h(kTbsHeaderSize);
  ASSERT_EQ(src.read_at(0, h.data(), h.size()), 0u);
  TbsHeaderView v(h.data());
  EXPECT_EQ(v.magic(), kTbsMagic);
  EXPECT_EQ(v.version(), 1u);
  EXPECT_EQ(v.items(), 3u);
  EXPECT_EQ(v.rate_us(), 100000u);
  // -1 marks no trigger here and, below, no neighbouring capture; a lone capture has a count of 1
  // and its own offset 0.
  EXPECT_EQ(v.start_trigger_index(), -1);
  EXPECT_EQ(v.end_trigger_index(), -1);
  EXPECT_EQ(v.start_event().type(), TbdsEventView::kImmediate);
  EXPECT_EQ(v.end_action().value(), 5);
  EXPECT_EQ(v.operation().capture_size(), 50);
  EXPECT_EQ(v.captures(), 1);
  EXPECT_EQ(v.next_header(), -1);
  EXPECT_EQ(v.prev_header(), -1);
  EXPECT_EQ(v.own_offset(), 0);
  CloseHandle(out.file);
}

TEST_F(TbsCreate, BlockModeAndSeveralOutputs) {
  // Set before info() is called, so the request sees three outputs.
  TbdsOperationRef(op_.data()).set_outputs(kOutputAverage | kOutputMinimum | kOutputMaximum);
  TbsCreateInfo i = info(10);
  i.block_mode = true;
  TbsCreated out;
  ASSERT_EQ(create_tbs_file(i, &out), 0u);
  EXPECT_EQ(out.outputs, 3u);
  EXPECT_EQ(out.columns, 40u);  // 30 + 10
  // Several-output records use 6 x outputs x (columns - 2) + 24 = 6 x 3 x 38 + 24 = 708 bytes.
  EXPECT_EQ(out.record_size, 6u * 3 * 38 + 24);
  std::vector<uint8_t> h(kTbsHeaderSize);
  HandleSource src(out.file);
  ASSERT_EQ(src.read_at(0, h.data(), h.size()), 0u);
  EXPECT_EQ(TbsHeaderView(h.data()).operation().capture_size(), 0);  // block mode
  EXPECT_EQ(TbsHeaderView(h.data()).record_size(), out.record_size);
  CloseHandle(out.file);
  // The caller's operation record keeps its capture size.
  EXPECT_EQ(TbdsOperationView(op_.data()).capture_size(), 50);

  // A stream too large for the format's offsets is refused before anything.
  std::filesystem::remove(linux_path());
  // The file was removed just above, so exists() can show that this refusal creates nothing.
  EXPECT_EQ(create_tbs_file(info(4000000), &out), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(std::filesystem::exists(linux_path()));
}

}  // namespace

namespace {

// Reads the file as raw bytes. A file that fails to open yields an empty string, because the
// stream buffer reports end of input at once.
std::string read_all(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TbsReplace, NewContentsArriveWholeOrNotAtAll) {
  const std::u16string target = u"C:\\ZqTrendData\\x.TBS";
  std::filesystem::create_directories(zq::map_path(u"C:\\ZqTrendData"));
  const std::u16string repl = replacement_path(target);
  // The replacement sits beside the target, with .tmp appended to its name.
  EXPECT_EQ(repl, u"C:\\ZqTrendData\\x.TBS.tmp");
  { std::ofstream(zq::map_path(target)) << "old"; }
  { std::ofstream(zq::map_path(repl)) << "new"; }

  // The target held open without delete sharing: refused, old file kept,
  // the replacement removed.
  HANDLE h =
      CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The handle shares read and write but not delete. replace_with therefore fails with a sharing
  // violation, yet still deletes the replacement.
  EXPECT_EQ(replace_with(repl, target), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(h);
  EXPECT_EQ(read_all(zq::map_path(target)), "old");
  EXPECT_FALSE(std::filesystem::exists(zq::map_path(repl)));

  { std::ofstream(zq::map_path(repl)) << "new"; }
  // With the handle closed, the same swap succeeds and leaves no .tmp file behind.
  EXPECT_EQ(replace_with(repl, target), 0u);
  EXPECT_EQ(read_all(zq::map_path(target)), "new");
  EXPECT_FALSE(std::filesystem::exists(zq::map_path(repl)));
}

}  // namespace

// The stream file (.TBS) as its readers take it from disk: the chain of
// captures scanned through positioned reads of an open file, each capture's
// header, name area and records read at the offsets the scan gives, the
// user-data trailer found, read and replaced.
//
// The input is the file. Whatever the scan accepts must lie inside the file:
// headers, name areas, records and the trailer.
#include <cstring>
#include <vector>

#include "formats/tbs_format.h"
#include "formats/trend_record.h"
#include "platform/files/files.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "tests/fuzz/fuzz.h"

namespace {

namespace tbs = zq::tbs;

const std::u16string kPath = u"C:\\ZqTrendData\\Fz.TBS";
constexpr uint64_t kMaxWalk = 256;  // records and columns looked at per capture

void same_layout(const tbs::TbsFileLayout& a, const tbs::TbsFileLayout& b) {
  ZQFUZZ_CHECK(a.captures.size() == b.captures.size() && a.captures_end == b.captures_end);
  for (size_t i = 0; i < a.captures.size(); ++i) {
    ZQFUZZ_CHECK(a.captures[i].header_offset == b.captures[i].header_offset);
    ZQFUZZ_CHECK(a.captures[i].record_size == b.captures[i].record_size);
    ZQFUZZ_CHECK(a.captures[i].records_end == b.captures[i].records_end);
  }
}

// One capture of a scanned file, read as the history server reads it.
void read_capture(HANDLE file, uint64_t file_size, const tbs::TbsCapture& c) {
  ZQFUZZ_CHECK(c.record_offset == tbs::tbs_record_offset(c.columns));
  ZQFUZZ_CHECK(c.header_offset + c.record_offset <= file_size && c.records_end <= file_size);
  ZQFUZZ_CHECK(c.record_size >= tbs::kTrendRecordHeadSize);
  ZQFUZZ_CHECK(c.filled <= c.capacity && c.items <= c.columns);

  std::vector<uint8_t> head(size_t(c.record_offset));
  ZQFUZZ_CHECK(zq::read_at(file, c.header_offset, head.data(), head.size()) == 0);
  const tbs::TbsHeaderView h(head.data());
  tbs::TbsCapture again;
  ZQFUZZ_CHECK(tbs::check_tbs_capture(h, c.header_offset, file_size, &again) == 0);
  ZQFUZZ_CHECK(again.record_size == c.record_size && again.records_end == c.records_end);
  ZQFUZZ_CHECK(h.control_system().size() <= h.kNameBytes / 2 && h.stream_name().size() <= h.kNameBytes / 2);
  (void)h.comments();
  for (const tbs::TbdsEventView& e : {h.start_event(), h.end_event()}) {
    for (int k = 0; k < e.bounded_count(); ++k) {
      const auto cond = e.condition(k);
      ZQFUZZ_CHECK(cond.has_value());
      (void)cond->item();
      (void)cond->item2();
      (void)cond->constant_as_float();
    }
    (void)tbs::tbds_event_form_valid(e.data());
  }
  (void)h.operation().container_name();
  for (uint64_t col = 0; col < std::min<uint64_t>(c.columns, kMaxWalk); ++col) {
    ZQFUZZ_CHECK(tbs::tbs_item_name(head.data(), head.size(), uint32_t(col)).size() <= tbs::kNameSlotSize / 2);
    ZQFUZZ_CHECK(tbs::tbs_item_alias(head.data(), head.size(), uint32_t(col)).size() <= tbs::kNameSlotSize / 2);
  }

  const int64_t newest = tbs::tbs_newest_index(c);
  const int64_t end = tbs::tbs_end_index(c);
  const uint64_t slots = std::max<uint64_t>(c.capacity, c.filled);
  ZQFUZZ_CHECK(newest >= -1 && (newest < 0 || uint64_t(newest) < slots));
  ZQFUZZ_CHECK(end >= 0 && (uint64_t(end) <= slots));
  const uint32_t entries = uint32_t(tbs::tbs_record_entries(c.record_size));
  std::vector<uint8_t> record(size_t(c.record_size));
  for (uint64_t k = 0; k < std::min(slots, kMaxWalk); ++k) {
    const int64_t at = tbs::tbs_record_file_offset(c, k);
    ZQFUZZ_CHECK(at >= 0 && uint64_t(at) + c.record_size <= c.records_end);
    ZQFUZZ_CHECK(zq::read_at(file, uint64_t(at), record.data(), record.size()) == 0);
    const tbs::TrendRecordView r(record.data(), entries);
    (void)r.time();
    for (uint32_t i = 0; i < std::min<uint32_t>(entries, 16); ++i) (void)r.entry(i)->as_float();
  }
  ZQFUZZ_CHECK(tbs::tbs_record_file_offset(c, slots) == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::write_file(kPath, {data, size});
  HANDLE file = CreateFileW(kPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ZQFUZZ_CHECK(file != INVALID_HANDLE_VALUE);
  const tbs::HandleSource src(file);
  ZQFUZZ_CHECK(src.error() == 0 && src.size() == size);
  tbs::TbsFileLayout layout;
  const DWORD scanned = tbs::scan_tbs_file(src, &layout);

  // The same bytes in memory scan alike.
  tbs::TbsFileLayout in_memory;
  ZQFUZZ_CHECK(tbs::scan_tbs_file(tbs::MemorySource({data, size}), &in_memory) == scanned);

  if (scanned == 0) {
    same_layout(layout, in_memory);
    ZQFUZZ_CHECK(!layout.captures.empty() && layout.captures.front().header_offset == 0);
    ZQFUZZ_CHECK(layout.captures_end == layout.captures.back().records_end && layout.captures_end <= size);
    for (size_t i = 0; i < layout.captures.size(); ++i) {
      if (i > 0) ZQFUZZ_CHECK(layout.captures[i].header_offset >= layout.captures[i - 1].header_offset + 9588);
      read_capture(file, size, layout.captures[i]);
    }

    tbs::TbsUserData user;
    if (tbs::find_user_data(src, layout, &user) == 0 && user.present)
      ZQFUZZ_CHECK(user.offset == layout.captures_end && user.offset + user.size + 4 == size);
    std::vector<uint8_t> data_read;
    (void)tbs::read_user_data(src, layout, &data_read);

    // The trailer replaced: the captures stay as they were, the new data is found.
    static const uint8_t kData[] = {'u', 's', 'e', 'r', 0, 1, 2};
    if (tbs::write_user_data(file, layout, kData, sizeof kData) == 0) {
      const tbs::HandleSource after(file);
      tbs::TbsFileLayout again;
      ZQFUZZ_CHECK(tbs::scan_tbs_file(after, &again) == 0);
      same_layout(layout, again);
      std::vector<uint8_t> back;
      ZQFUZZ_CHECK(tbs::read_user_data(after, again, &back) == 0);
      ZQFUZZ_CHECK(back == std::vector<uint8_t>(kData, kData + sizeof kData));
    }
  }
  CloseHandle(file);
  zqfuzz::remove_file(kPath);
  return 0;
}

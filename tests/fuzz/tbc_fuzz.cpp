// The container (.TBC) as its readers take it from disk: the head read and
// checked, every complete entry read at the offset the format gives and its
// fields decoded; the same bytes in memory through the container view.
//
// The input is the file.
#include <vector>

#include "formats/tbc_format.h"
#include "platform/files/files.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"
#include "tests/fuzz/fuzz.h"

namespace {

namespace tbs = zq::tbs;

const std::u16string kPath = u"C:\\ZqTrendData\\Fz.TBC";
constexpr uint64_t kMaxEntries = 256;

void read_entry(const uint8_t* p) {
  const tbs::TbcEntryView e(p);
  ZQFUZZ_CHECK(e.path().size() <= tbs::TbcEntryView::kPathBytes / 2);
  ZQFUZZ_CHECK(e.control_system().size() <= tbs::TbcEntryView::kNameBytes / 2);
  ZQFUZZ_CHECK(e.stream_name().size() <= tbs::TbcEntryView::kNameBytes / 2);
  ZQFUZZ_CHECK(e.start_text().size() <= tbs::TbcEntryView::kTimeTextBytes / 2);
  ZQFUZZ_CHECK(e.end_text().size() <= tbs::TbcEntryView::kTimeTextBytes / 2);
  (void)e.capture_number();
  (void)e.deleted();
  (void)e.rate_us();
  (void)e.columns();
  (void)e.filled();
  (void)e.start_time();
  (void)e.end_time();
  (void)e.size_mb();
  (void)e.record_offset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::write_file(kPath, {data, size});
  HANDLE file = CreateFileW(kPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ZQFUZZ_CHECK(file != INVALID_HANDLE_VALUE);
  uint64_t file_size = 0;
  ZQFUZZ_CHECK(zq::file_size(file, &file_size) == 0 && file_size == size);

  uint8_t head[tbs::kTbcHeadSize] = {};
  const DWORD got = zq::read_at(file, 0, head, sizeof head);
  const DWORD checked = got ? got : tbs::check_tbc_head(head, sizeof head);
  // In memory the magic is judged before the length: a short file of
  // another magic gives 5 there and 38 from the read; both refuse it.
  tbs::TbcView view;
  const DWORD opened = tbs::TbcView::open({data, size}, &view);
  ZQFUZZ_CHECK((opened == 0) == (checked == 0));

  if (checked == 0) {
    const uint64_t count = tbs::tbc_entry_count(file_size);
    ZQFUZZ_CHECK(count == view.entry_count());
    ZQFUZZ_CHECK(tbs::kTbcHeadSize + count * tbs::kTbcEntrySize <= file_size);
    ZQFUZZ_CHECK(tbs::tbc_append_offset(file_size) == tbs::kTbcHeadSize + count * tbs::kTbcEntrySize);
    std::vector<uint8_t> entry(tbs::kTbcEntrySize);
    for (uint64_t k = 0; k < std::min(count, kMaxEntries); ++k) {
      uint64_t offset = 0;
      ZQFUZZ_CHECK(tbs::tbc_entry_offset(file_size, k, &offset) == 0);
      ZQFUZZ_CHECK(zq::read_at(file, offset, entry.data(), entry.size()) == 0);
      read_entry(entry.data());
      const uint8_t* in_view = nullptr;
      ZQFUZZ_CHECK(view.entry(k, &in_view) == 0 && in_view == data + offset);
    }
    uint64_t offset = 0;
    ZQFUZZ_CHECK(tbs::tbc_entry_offset(file_size, count, &offset) == ERROR_HANDLE_EOF);
    const uint8_t* past = nullptr;
    ZQFUZZ_CHECK(view.entry(count, &past) == ERROR_HANDLE_EOF);
  }
  CloseHandle(file);
  zqfuzz::remove_file(kPath);
  return 0;
}

// The error log (.ELG) as the system meets one on disk: the history
// server's reading primitives walk the chain from the oldest record and
// acknowledge a record, and the control system's writer appends to it.
//
// The input is the file. A log that reads whole keeps every record reachable
// after an append or an acknowledge; a log whose chain does not read whole
// is refused by the writer and left as it was.
#include <cstring>
#include <vector>

#include "control/elg.h"
#include "formats/bytes.h"
#include "formats/elg_format.h"
#include "platform/sync/handles.h"
#include "tests/fuzz/fuzz.h"

namespace {

namespace elg = zq::elg;

const std::u16string kFolder = u"C:\\ZqTrendData";
const std::u16string kName = u"Fz";
const std::u16string kText = u"fuzz record";

struct Walk {
  HRESULT hr = E_FAIL;
  elg::Header header;
  std::vector<uint8_t> images;
  uint32_t read = 0;
};

// The header and every record from the oldest on, in chunks as a client
// pages through them.
Walk walk(HANDLE file) {
  Walk w;
  w.hr = elg::read_header(file, &w.header);
  if (w.hr != S_OK) return w;
  ZQFUZZ_CHECK(w.header.count <= elg::kMaxRecords);
  ZQFUZZ_CHECK(w.header.empty() == (w.header.count == 0));
  int32_t from = -1;
  for (;;) {
    std::vector<uint8_t> chunk;
    uint32_t n = 0;
    bool more = false;
    w.hr = elg::read_records(file, from, 100, &chunk, &n, &more);
    if (w.hr != S_OK) return w;
    ZQFUZZ_CHECK(chunk.size() == size_t(n) * elg::kRecordSize && n <= 100);
    for (uint32_t i = 0; i < n; ++i) {
      elg::Record r;
      ZQFUZZ_CHECK(elg::decode_record(std::span<const uint8_t>(chunk).subspan(size_t(i) * elg::kRecordSize), &r));
      ZQFUZZ_CHECK(elg::slot_ok(r.self) && w.header.in_use(r.self));
      ZQFUZZ_CHECK(r.path.size() <= 256 && r.text.size() <= 256);
    }
    w.images.insert(w.images.end(), chunk.begin(), chunk.end());
    w.read += n;
    if (!more || n == 0) break;
    // The next page starts at the record after the last one read.
    elg::Record last;
    elg::decode_record(std::span<const uint8_t>(chunk).subspan(size_t(n - 1) * elg::kRecordSize), &last);
    if (last.newer == elg::kNone || w.read >= w.header.count) {
      w.hr = E_FAIL;  // more, but nowhere to go on: not a whole chain
      return w;
    }
    from = last.newer;
  }
  ZQFUZZ_CHECK(w.read <= w.header.count);
  if (w.read != w.header.count) w.hr = E_FAIL;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string path = elg::log_path(kFolder, kName);
  zqfuzz::write_file(path, {data, size});
  DWORD error = 0;
  // A log the reader refuses (its header or chain disagrees) is never
  // changed: the append below must refuse it too. A log that a stopped
  // writer or acknowledger left half-way opens, and an append completes it.
  HANDLE file = elg::open_log(path, &error);
  const bool refused = file == INVALID_HANDLE_VALUE;
  if (!refused) {
    const Walk before = walk(file);

    // Acknowledging the oldest record of a log that reads whole leaves a log
    // that reads whole, one record shorter.
    if (before.hr == S_OK && before.read > 0) {
      const std::span<const uint8_t> oldest(before.images.data(), elg::kRecordSize);
      if (elg::acknowledge(file, oldest) == S_OK) {
        const Walk after = walk(file);
        ZQFUZZ_CHECK(after.hr == S_OK && after.read + 1 == before.read);
      }
    }
    CloseHandle(file);
  }

  // An append.
  const std::vector<uint8_t> image = zqfuzz::read_file(path);
  elg::Writer writer;
  ZQFUZZ_CHECK(writer.set_folder(kFolder) == S_OK && writer.set_name(kName) == S_OK);
  const HRESULT appended = writer.append(1, 5, elg::kIdsError, u"", kText, 1000, 0);
  writer.close();
  if (refused && size > 0) {
    ZQFUZZ_CHECK(appended != S_OK);
    ZQFUZZ_CHECK(zqfuzz::read_file(path) == image);
  }
  if (appended == S_OK) {
    file = elg::open_log(path, &error);
    ZQFUZZ_CHECK(file != INVALID_HANDLE_VALUE);
    const Walk after = walk(file);
    CloseHandle(file);
    ZQFUZZ_CHECK(after.hr == S_OK && after.read >= 1);
    elg::Record newest;
    ZQFUZZ_CHECK(elg::decode_record(
        std::span<const uint8_t>(after.images).subspan(size_t(after.read - 1) * elg::kRecordSize), &newest));
    ZQFUZZ_CHECK(newest.text == kText);
  }
  zqfuzz::remove_file(path);
  return 0;
}

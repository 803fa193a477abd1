// Error log: appends per second through the writer (lock, header re-read,
// record, link, header), alone and with a reader that takes the shared lock
// over and over, beside a plain positioned write of the same 1052 bytes to a
// file.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "control/elg.h"
#include "platform/files/files.h"
#include "platform/files/positioned.h"
#include "platform/sync/handles.h"

namespace elg = zq::elg;

namespace {

const std::u16string kFolder = u"C:\\ZqBench";

std::u16string text_of(int k) { return std::u16string(200, char16_t(u'A' + k % 26)); }

// Arg 0: the writer alone. Arg 1: a reader on its own handle reads ten
// records under the shared lock in a loop while the writer appends.
void BM_ElgAppend(benchmark::State& state) {
  setenv("ZQ_FAKE_FREE_MB", "100000", 1);
  const std::u16string name = u"Bench" + std::u16string(1, char16_t(u'0' + state.range(0)));
  elg::Writer w;
  w.set_folder(kFolder);
  w.set_name(name);
  if (w.append(1, 0, 330, u"Local:1:I", text_of(0), -1, 0) != 0) {
    state.SkipWithError("first append failed");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::thread reader;
  if (state.range(0) != 0) {
    reader = std::thread([&] {
      HANDLE h = elg::open_log(elg::log_path(kFolder, name), nullptr);
      std::vector<uint8_t> images;
      uint32_t n = 0;
      bool more = false;
      while (!stop.load(std::memory_order_relaxed)) {
        elg::read_records(h, -1, 10, &images, &n, &more);
        ++reads;
      }
      CloseHandle(h);
    });
  }
  int k = 1;
  for (auto _ : state) {
    if (w.append(1, k, 330, u"Local:1:I", text_of(k), -1, 0) != 0) {
      state.SkipWithError("append failed");
      break;
    }
    ++k;
  }
  stop = true;
  if (reader.joinable()) reader.join();
  state.counters["reader_reads"] = double(reads.load());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(elg::kRecordSize));
}
BENCHMARK(BM_ElgAppend)->Arg(0)->Arg(1)->UseRealTime();

// Baseline: the same record bytes written to a plain file at the same
// rolling slot offsets, one positioned write each.
void BM_PlainFileWriteSameBytes(benchmark::State& state) {
  HANDLE h = CreateFileW(u"C:\\ZqBench\\plain.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    CreateDirectoryW(u"C:\\ZqBench", nullptr);
    h = CreateFileW(u"C:\\ZqBench\\plain.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    state.SkipWithError("cannot create the plain file");
    return;
  }
  elg::Record r;
  r.severity = 1;
  r.string_id = 330;
  r.path = u"Local:1:I";
  std::array<uint8_t, elg::kRecordSize> image{};
  uint32_t slot = 0;
  for (auto _ : state) {
    r.code = int32_t(slot);
    r.text = text_of(int(slot));
    elg::encode_record(r, image);
    if (zq::write_at(h, elg::slot_offset(slot), image.data(), elg::kRecordSize) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    slot = (slot + 1) % elg::kMaxRecords;
  }
  CloseHandle(h);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(elg::kRecordSize));
}
BENCHMARK(BM_PlainFileWriteSameBytes)->UseRealTime();

}  // namespace

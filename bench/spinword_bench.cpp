// The ring file's spin word shared by the writer and a reader, as in the
// host: a trend group's thread stores records under the word while a reader
// thread copies the whole ring under it, record by record, again and again.
// What counts is the writer's longest wait for the word (writer_max_wait_ms),
// beside the same writer with no reader.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "formats/tbt_format.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/files/paths.h"
#include "platform/sync/handles.h"

namespace {

namespace tbt = zq::tbt;
using Clock = std::chrono::steady_clock;

constexpr int32_t kSlots = 102;  // 100 items
constexpr int32_t kRecords = 10000;
constexpr auto kWriterPeriod = std::chrono::microseconds(200);  // pause between two stores
const std::u16string kFolder = u"C:\\ZqTrendData";

// A ring file in the data folder on a real file mapping.
class MappedRing {
 public:
  explicit MappedRing(const std::u16string& name) {
    std::filesystem::create_directories(zq::map_path(kFolder));
    const std::u16string path = kFolder + u"\\" + name + u"%1.TBT";
    file_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        CREATE_ALWAYS, 0, nullptr);
    const uint64_t size = tbt::file_size(kSlots, kRecords);
    if (file_ != INVALID_HANDLE_VALUE)
      mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READWRITE, DWORD(size >> 32), DWORD(size), nullptr);
    if (mapping_) view_ = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    tbt::InitParams p;
    p.name = name;
    p.keep_minutes = 1;
    p.records = kRecords;
    p.slots = kSlots;
    p.used_slots = kSlots - 2;
    p.rate_us = 1000;
    ok_ = view_ && tbt::Ring::initialize(view_, size, p, &ring_) == tbt::Fault::none;
    for (int64_t k = 0; ok_ && k < kRecords; ++k) store(k);
  }
  ~MappedRing() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  MappedRing(const MappedRing&) = delete;
  MappedRing& operator=(const MappedRing&) = delete;

  bool ok() const { return ok_; }
  const tbt::Ring& ring() const { return ring_; }

  // One record of the sample grid, as a trend group stores it (hold the word).
  void store(int64_t k) const {
    const int32_t idx = ring_.next_write_index();
    ring_.begin_record(idx, 1.7e12 + double(k));
    for (int32_t s = 0; s < kSlots - 2; ++s)
      ring_.store_entry(idx, s, tbt::Entry::of_float(tbt::kTypeFloat, tbt::kStatusGood, float(k + s)));
    ring_.commit_records(1);
  }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE mapping_ = nullptr;
  void* view_ = nullptr;
  tbt::Ring ring_;
  bool ok_ = false;
};

// The reader: copies every record, oldest first, under the word, until told
// to stop. A record that is half stored while the word is held means the word
// did not exclude the writer.
struct Reader {
  std::atomic<bool> stop{false};
  std::atomic<bool> torn{false};
  std::atomic<bool> busy{false};
  std::atomic<int64_t> copies{0};
  std::atomic<int64_t> copy_ns{0};
  std::atomic<int64_t> longest_copy_ns{0};

  void run(const tbt::Ring& ring) {
    std::vector<uint8_t> out(size_t(kRecords) * ring.record_size());
    while (!stop.load(std::memory_order_relaxed)) {
      tbt::SpinGuard guard(ring);
      if (!guard.held()) {
        busy = true;
        return;
      }
      const Clock::time_point t0 = Clock::now();
      const tbt::Counters c = ring.counters();
      uint8_t* to = out.data();
      for (int32_t age = 0; age < c.filled; ++age) {
        const int32_t idx = tbt::index_at_age(c, kRecords, age);
        int32_t countdown = 0;
        if (!ring.countdown(idx, &countdown) || countdown != 0) torn = true;
        const auto bytes = ring.record_bytes(idx);
        std::memcpy(to, bytes.data(), bytes.size());
        to += bytes.size();
      }
      benchmark::DoNotOptimize(out.data());
      const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      copy_ns += took;
      if (took > longest_copy_ns.load(std::memory_order_relaxed)) longest_copy_ns = took;
      ++copies;
    }
  }
};

void writer(benchmark::State& state, const std::u16string& name, bool with_reader) {
  MappedRing file(name);
  if (!file.ok()) {
    state.SkipWithError("the ring file could not be made");
    return;
  }
  const tbt::Ring& ring = file.ring();
  Reader reader;
  std::thread reading;
  if (with_reader) {
    reading = std::thread([&] { reader.run(ring); });
    while (reader.copies.load() == 0 && !reader.busy.load()) std::this_thread::yield();
  }
  int64_t longest_ns = 0, total_ns = 0, k = kRecords;
  std::vector<int64_t> waits;
  waits.reserve(1 << 16);
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    {
      tbt::SpinGuard guard(ring);
      const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      if (!guard.held()) {
        state.SkipWithError("the spin word stayed held past its wait");
        break;
      }
      file.store(k++);
      longest_ns = std::max(longest_ns, waited);
      total_ns += waited;
      waits.push_back(waited);
    }
    std::this_thread::sleep_for(kWriterPeriod);
  }
  reader.stop = true;
  if (reading.joinable()) reading.join();
  if (reader.busy)
    state.SkipWithError("the spin word stayed held past its wait");
  else if (reader.torn)
    state.SkipWithError("a reader saw a record half stored under the spin word");
  const double n = double(std::max<int64_t>(1, int64_t(state.iterations())));
  state.counters["writer_max_wait_ms"] = double(longest_ns) / 1e6;
  state.counters["writer_mean_wait_us"] = double(total_ns) / n / 1e3;
  if (!waits.empty()) {
    const auto p99 = waits.begin() + std::ptrdiff_t(double(waits.size() - 1) * 0.99);
    std::nth_element(waits.begin(), p99, waits.end());
    state.counters["writer_p99_wait_ms"] = double(*p99) / 1e6;
  }
  if (with_reader) {
    // A reader held back by the scheduler while it holds the word is a wait
    // no protocol of the word can shorten: its longest hold tells.
    const double copies = double(std::max<int64_t>(1, reader.copies.load()));
    state.counters["reader_copies"] = double(reader.copies.load());
    state.counters["reader_copy_ms"] = double(reader.copy_ns.load()) / copies / 1e6;
    state.counters["reader_longest_copy_ms"] = double(reader.longest_copy_ns.load()) / 1e6;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// The writer while a reader copies the whole ring (6 MB) under the word in a loop.
void BM_SpinWordWriterBesideReader(benchmark::State& state) { writer(state, u"SpinReader", true); }
BENCHMARK(BM_SpinWordWriterBesideReader)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same writer with nobody else on the word.
void BM_SpinWordWriterAlone(benchmark::State& state) { writer(state, u"SpinAlone", false); }
BENCHMARK(BM_SpinWordWriterAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

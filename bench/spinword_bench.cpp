// The ring file's spin word shared by the writer and a reader, as in the
// host: a trend group's thread stores records under the word while a client
// reads the whole ring through the history server's live read
// (ReadDataSets from the oldest record), again and again; a ring that full
// is read with the word taken for short stretches only. What counts is the
// writer's longest wait for the word (writer_max_wait_ms), beside the same
// writer with no reader.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "formats/tbt_format.h"
#include "formats/trend_record.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/oleauto.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/files/paths.h"
#include "platform/sync/handles.h"
#include "platform/text/utf.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "tests/testlib/com_helpers.h"

namespace {

namespace tbt = zq::tbt;
using Clock = std::chrono::steady_clock;

constexpr int32_t kSlots = 102;  // 100 items
constexpr int32_t kItems = kSlots - 2;
constexpr int32_t kRecords = 10000;
constexpr double kT0 = 1.7e12;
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
      mapping_ =
          CreateFileMappingW(file_, nullptr, PAGE_READWRITE, DWORD(size >> 32), DWORD(size), (name + u"%1").c_str());
    if (mapping_) view_ = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    tbt::InitParams p;
    p.name = name;
    p.keep_minutes = 1;
    p.records = kRecords;
    p.slots = kSlots;
    p.used_slots = kItems;
    p.rate_us = 1000;
    ok_ = view_ && tbt::Ring::initialize(view_, size, p, &ring_) == tbt::Fault::none;
    for (int32_t s = 0; ok_ && s < kItems; ++s) ring_.set_name_slot(s, zq::utf8_to_utf16("S" + std::to_string(s)));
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
    ring_.begin_record(idx, kT0 + double(k));
    for (int32_t s = 0; s < kItems; ++s)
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

zq::ComPtr<IZqTrendHDAServer> make_server() {
  static const bool registered = zqtest::load_and_register("ZoltraHistory") != nullptr;
  zq::ComPtr<IZqTrendHDAServer> s;
  if (registered) CoCreateInstance(CLSID_ZqTrendHDAServer, nullptr, 0x17, IID_IZqTrendHDAServer, s.put_void());
  return s;
}

// The reader: a client of the history server reading the whole ring, oldest
// first, until told to stop. A data set whose values are not those of its
// record's time is a record read half stored.
struct Reader {
  std::atomic<bool> stop{false};
  std::atomic<bool> torn{false};
  std::atomic<bool> failed{false};
  std::atomic<int64_t> copies{0};
  std::atomic<int64_t> overruns{0};
  std::atomic<int64_t> copy_ns{0};
  std::atomic<int64_t> longest_copy_ns{0};

  void run(const std::u16string& name) {
    zq::ComPtr<IZqTrendHDAServer> server = make_server();
    LONG h = 0;
    if (!server ||
        server->OpenTrendDataFile(CBstr(name.c_str()), AppendNameMarker(CBstr(u"")), CBstr(u""), 1, 1, &h, 1) != S_OK) {
      failed = true;
      return;
    }
    const size_t set = zq::tbs::TrendRecordView::size_for(uint32_t(kItems));
    while (!stop.load(std::memory_order_relaxed)) {
      const Clock::time_point t0 = Clock::now();
      BSTR b = nullptr;
      int n = -1, items = 0;
      DATE d = 0;
      ULONG ms = 0;
      LONG more = 0;
      HRESULT hr = server->BeginningOfFile(h, 0);
      if (hr == S_OK) hr = server->ReadDataSets(h, &b, &n, &items, &d, &ms, &more);
      const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      if (hr == ZQ_E_BUFFEROVERRUN) {
        ++overruns;
      } else if (hr != S_OK || n != kRecords || items != kItems || SysStringByteLen(b) != set * size_t(n)) {
        failed = true;
      } else {
        const auto* p = reinterpret_cast<const uint8_t*>(b);
        for (int r = 0; r < n; ++r, p += set) {
          const zq::tbs::TrendRecordView data_set(p, uint32_t(kItems));
          const auto k = float(data_set.time() - kT0);
          const auto first = std::bit_cast<float>(data_set.entry(0)->raw());
          const auto last = std::bit_cast<float>(data_set.entry(uint32_t(kItems - 1))->raw());
          if (first != k || last != k + float(kItems - 1)) torn = true;
        }
        copy_ns += took;
        if (took > longest_copy_ns.load(std::memory_order_relaxed)) longest_copy_ns = took;
        ++copies;
      }
      SysFreeString(b);
      if (failed) break;
    }
    server->CloseTrendDataFile(h);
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
    reading = std::thread([&] { reader.run(name); });
    while (reader.copies.load() == 0 && !reader.failed.load()) std::this_thread::yield();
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
  if (reader.failed)
    state.SkipWithError("a read of the whole ring failed");
  else if (reader.torn)
    state.SkipWithError("a reader saw a record half stored");
  const double n = double(std::max<int64_t>(1, int64_t(state.iterations())));
  state.counters["writer_max_wait_ms"] = double(longest_ns) / 1e6;
  state.counters["writer_mean_wait_us"] = double(total_ns) / n / 1e3;
  // Waits past the goal's bound: one scheduler hiccup, or a pattern.
  state.counters["writer_waits_over_2ms"] =
      double(std::count_if(waits.begin(), waits.end(), [](int64_t ns) { return ns > 2000000; }));
  if (!waits.empty()) {
    const auto p99 = waits.begin() + std::ptrdiff_t(double(waits.size() - 1) * 0.99);
    std::nth_element(waits.begin(), p99, waits.end());
    state.counters["writer_p99_wait_ms"] = double(*p99) / 1e6;
  }
  if (with_reader) {
    // Whole-ring reads, their mean and longest time.
    const double copies = double(std::max<int64_t>(1, reader.copies.load()));
    state.counters["reader_copies"] = double(reader.copies.load());
    state.counters["reader_overruns"] = double(reader.overruns.load());
    state.counters["reader_copy_ms"] = double(reader.copy_ns.load()) / copies / 1e6;
    state.counters["reader_longest_copy_ms"] = double(reader.longest_copy_ns.load()) / 1e6;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// The writer while a client reads the whole ring (10,000 records of 100 items) in a loop.
void BM_SpinWordWriterBesideReader(benchmark::State& state) { writer(state, u"SpinReader", true); }
BENCHMARK(BM_SpinWordWriterBesideReader)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same writer with nobody else on the word.
void BM_SpinWordWriterAlone(benchmark::State& state) { writer(state, u"SpinAlone", false); }
BENCHMARK(BM_SpinWordWriterAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// History server: live reads of a ring beside memcpy of the same bytes, the
// writer's longest wait on the spin word while a reader holds it, and a
// stream file of 1 M records read through the file.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/tbs_format.h"
#include "formats/tbt_format.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/files/paths.h"
#include "platform/sync/handles.h"
#include "platform/text/utf.h"
#include "support/cbstr.h"
#include "support/functions.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace {

namespace tbt = zq::tbt;
namespace tbs = zq::tbs;
constexpr double kT0 = 1.7e12;
const std::u16string kFolder = u"C:\\ZqTrendData";

zq::ComPtr<IZqTrendHDAServer> make_server() {
  static bool registered = [] {
    std::filesystem::create_directories(zq::map_path(kFolder));
    return zqtest::load_and_register("ZoltraHistory") != nullptr;
  }();
  zq::ComPtr<IZqTrendHDAServer> s;
  if (registered) CoCreateInstance(CLSID_ZqTrendHDAServer, nullptr, 0x17, IID_IZqTrendHDAServer, s.put_void());
  return s;
}

// A ring of `records` records and `slots` named slots, `filled` of them written.
struct BenchRing {
  BenchRing(const std::u16string& cs, int32_t slots, int32_t records, int32_t filled) {
    const std::u16string path = kFolder + u"\\" + cs + u"%10.TBT";
    file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       CREATE_ALWAYS, 0, nullptr);
    size = tbt::file_size(slots, records);
    mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, DWORD(size >> 32), DWORD(size), (cs + u"%10").c_str());
    view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    tbt::InitParams p;
    p.name = cs;
    p.keep_minutes = 1;
    p.records = records;
    p.slots = slots;
    p.used_slots = slots - 2;
    p.rate_us = 10000;
    tbt::Ring::initialize(view, size, p, &ring);
    for (int32_t i = 0; i < slots - 2; ++i) ring.set_name_slot(i, zq::utf8_to_utf16("S" + std::to_string(i)));
    for (int32_t k = 0; k < filled; ++k) write(k);
  }
  ~BenchRing() {
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(file);
  }
  void write(int64_t k) {
    const int32_t idx = ring.next_write_index();
    ring.begin_record(idx, kT0 + 10.0 * double(k));
    for (int32_t i = 0; i < ring.used_slots(); ++i) ring.store_entry(idx, i, tbt::Entry::of_int(1, 0, int32_t(k)));
    ring.commit_records(1);
  }
  HANDLE file, mapping;
  void* view;
  uint64_t size;
  tbt::Ring ring;
};

LONG open_ring(IZqTrendHDAServer* s, const char16_t* cs) {
  LONG h = 0;
  s->OpenTrendDataFile(CBstr(cs), AppendNameMarker(CBstr(u"")), CBstr(u""), 10, 1, &h, 1);
  return h;
}

// Minor page faults of the process so far (a read that grows and trims the
// heap on every call faults on every page of its result).
int64_t minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Bytes of one data set of `items` items.
size_t data_set_size(int32_t items) { return 12 + 6 * size_t(items); }

// A live read of 1000 records of S - 2 items (every item of the ring), below
// the lock threshold: the client's ReadDataSets on a ring file mapped as the
// control system maps it, the BSTR freed as a client frees it. Each read is
// checked to hold the 1000 records.
void BM_LiveRead(benchmark::State& state) {
  const int32_t slots = int32_t(state.range(0));
  auto s = make_server();
  const std::u16string cs = u"Live" + zq::utf8_to_utf16(std::to_string(slots));
  BenchRing ring(cs, slots, 5000, 1000);
  const LONG h = open_ring(s.get(), cs.c_str());
  const size_t expect = 1000 * data_set_size(slots - 2);
  int64_t bytes = 0, records = 0;
  const int64_t faults = minor_faults();
  for (auto _ : state) {
    s->BeginningOfFile(h, 0);
    BSTR b = nullptr;
    int n = -1, items = 0;
    DATE d = 0;
    ULONG ms = 0;
    LONG more = 0;
    if (s->ReadDataSets(h, &b, &n, &items, &d, &ms, &more) != S_OK || n != 1000 || SysStringByteLen(b) != expect)
      state.SkipWithError("the read does not hold the ring's 1000 records");
    bytes += SysStringByteLen(b);
    records += n;
    SysFreeString(b);
  }
  state.counters["page_faults_per_read"] = double(minor_faults() - faults) / double(state.iterations());
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(records);
  s->CloseTrendDataFile(h);
}
BENCHMARK(BM_LiveRead)->Arg(10)->Arg(100)->Arg(1000);

// The baseline: memcpy of the same bytes (1000 data sets of S - 2 items)
// out of the same kind of ring mapping into a buffer.
void BM_LiveReadMemcpyBaseline(benchmark::State& state) {
  const int32_t slots = int32_t(state.range(0));
  const std::u16string cs = u"Copy" + zq::utf8_to_utf16(std::to_string(slots));
  BenchRing ring(cs, slots, 5000, 1000);
  const size_t bytes = 1000 * data_set_size(slots - 2);
  const uint8_t* src = ring.ring.record_bytes(0).data();
  std::vector<uint8_t> dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src, bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_LiveReadMemcpyBaseline)->Arg(10)->Arg(100)->Arg(1000);

// A nearly full ring is read with the spin word held throughout: the
// writer's longest wait for the word while reads of the whole ring go on.
void BM_WriterWaitWhileReaderHolds(benchmark::State& state) {
  auto s = make_server();
  BenchRing ring(u"Wait", 102, 5000, 5000);
  const LONG h = open_ring(s.get(), u"Wait");
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest_ns{0};
  std::thread writer([&] {
    int64_t k = 5000;
    while (!stop.load()) {
      const auto t = std::chrono::steady_clock::now();
      if (!ring.ring.lock()) continue;
      const int64_t waited =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count();
      ring.write(k++);
      ring.ring.unlock();
      if (waited > longest_ns.load()) longest_ns = waited;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (auto _ : state) {
    s->BeginningOfFile(h, 0);
    BSTR b = nullptr;
    int n = -1, items = 0;
    DATE d = 0;
    ULONG ms = 0;
    LONG more = 0;
    s->ReadDataSets(h, &b, &n, &items, &d, &ms, &more);
    SysFreeString(b);
  }
  stop = true;
  writer.join();
  state.counters["writer_longest_wait_us"] = double(longest_ns.load()) / 1000.0;
}
BENCHMARK(BM_WriterWaitWhileReaderHolds)->Unit(benchmark::kMillisecond);

// A block stream file of 1 M records (one item) read through the file.
void BM_StreamFileRead1M(benchmark::State& state) {
  constexpr uint32_t kRecords = 1 << 20;
  const std::u16string path = kFolder + u"\\bench1m.TBS";
  {
    std::vector<uint8_t> op(tbs::TbdsOperationRef::kSize, 0);
    tbs::TbdsOperationRef(op.data()).set_outputs(1);
    const uint64_t columns = tbs::tbs_columns_for(1, 1);
    const uint64_t ro = tbs::tbs_record_offset(columns), rs = tbs::tbs_record_size(columns, 1);
    std::vector<uint8_t> head(ro, 0);
    tbs::TbsHeaderInit init;
    init.control_system = u"Plant";
    init.stream_name = u"Stream";
    init.columns = uint32_t(columns);
    init.items = 1;
    init.rate_us = 10000;
    init.operation = op.data();
    init.block_mode = true;
    tbs::init_tbs_header(head.data(), init);
    tbs::TbsHeaderRef hd(head.data());
    hd.set_capacity(kRecords);
    hd.set_filled(kRecords);
    hd.set_capture_start(kT0);
    hd.set_capture_end(kT0 + 10.0 * (kRecords - 1));
    tbs::tbs_set_item_name(head.data(), ro, 0, u"TagA");
    std::ofstream f(zq::map_path(path), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    std::vector<uint8_t> recs(rs * 65536, 0);
    for (uint32_t base = 0; base < kRecords; base += 65536) {
      for (uint32_t i = 0; i < 65536; ++i) {
        tbs::TrendRecordRef(recs.data() + i * rs, 0).set_time(kT0 + 10.0 * (base + i));
      }
      f.write(reinterpret_cast<const char*>(recs.data()), std::streamsize(recs.size()));
    }
  }
  auto s = make_server();
  LONG h = 0;
  CBstr arg(path.c_str());
  arg += u",";
  arg += kZqNameMarker;
  s->OpenTrendDataFile(CBstr(u""), arg, CBstr(u""), 0, 2, &h, 1);
  int64_t records = 0;
  for (auto _ : state) {
    s->BeginningOfFile(h, 0);
    BSTR b = nullptr;
    int n = int(kRecords), items = 0;
    DATE d = 0;
    ULONG ms = 0;
    LONG more = 0;
    if (s->ReadDataSets(h, &b, &n, &items, &d, &ms, &more) != S_OK) state.SkipWithError("read failed");
    records += n;
    SysFreeString(b);
  }
  state.SetItemsProcessed(records);
  s->Shutdown();
  DeleteFileW(path.c_str());
}
BENCHMARK(BM_StreamFileRead1M)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

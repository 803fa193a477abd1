// Streaming: ring records copied into stream files per second (raw copy and
// five folded outputs) for S = 10, 100, 1000 columns, beside memcpy of the
// same ring records out of the same kind of ring mapping into a file
// mapping of the capture's size; one DoTBDS cycle of 10 streaming objects
// over a 1000-record backlog; a block-mode capture of one million records at
// a 1 ms ring while a writer thread keeps writing (every record is then
// checked in the stream file; a lost one is the benchmark's error). The
// platform clock runs in auto-advance mode, so the cycle's pauses between
// copy rounds cost no waiting and the figures are the copying work itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/tbc_format.h"
#include "formats/tbs_format.h"
#include "formats/tbt_format.h"
#include "interfaces/IZqTrendTBDataStreaming.h"
#include "interfaces/classes.h"
#include "platform/com/com.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/files/paths.h"
#include "platform/sync/clock.h"
#include "platform/sync/handles.h"
#include "platform/system/dynload.h"
#include "tests/streaming/stream_standins.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace tbt = zq::tbt;
using namespace sttest;

namespace {

constexpr char16_t kFolder[] = u"C:\\BenchData";
constexpr double kStart = 1704067200000.0;

// The module, the trend server and one control system "Plant", once.
struct World {
  ComPtr<TestServer> server;
  ComPtr<TestControlSystem> cs;
  bool ok = false;
  World() {
    zq::clock_set_auto_advance();
    if (!zqtest::load_and_register("ZoltraStream")) return;
    TestServer* s = nullptr;
    zq::create_instance<TestServer>(nullptr, IID_IZqDuvorAravor, reinterpret_cast<void**>(&s));
    server = ComPtr<TestServer>(s, false);
    TestControlSystem* c = nullptr;
    zq::create_instance<TestControlSystem>(nullptr, IID_IZqTrendControlSystem, reinterpret_cast<void**>(&c));
    cs = ComPtr<TestControlSystem>(c, false);
    server->systems[u"Plant"] = cs;
    IClassFactory* f = nullptr;
    zq::create_instance<SingletonFactory>(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f),
                                          static_cast<IUnknown*>(static_cast<IZqDuvorAravor*>(s)));
    DWORD cookie = 0;
    ok = CoRegisterClassObject(CLSID_ZqDuvorAravor, f, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie) == S_OK;
    f->Release();
    CreateFolderPath(kFolder);
  }
};
World& world() {
  static World w;
  return w;
}

// A ring under its mapping name, as the control system keeps it.
class Ring {
 public:
  Ring(int32_t rate_us, int32_t slots, int32_t records, int32_t used) : rate_ms_(rate_us / 1000), used_(used) {
    CBstr path, name;
    path.Format(u"%s\\Plant%%%d.TBT", kFolder, rate_ms_);
    name.Format(u"Plant%%%d", rate_ms_);
    file_ = CreateFileW(path.Str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const uint64_t size = tbt::file_size(slots, records);
    mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READWRITE, DWORD(size >> 32), DWORD(size), name.Str());
    view_ = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    tbt::InitParams p{u"Plant", 10, 0.5f, records, slots, used, rate_us};
    tbt::Ring::initialize(view_, size, p, &ring_);
  }
  ~Ring() {
    UnmapViewOfFile(view_);
    CloseHandle(mapping_);
    CloseHandle(file_);
  }
  void Write(int64_t count) {
    for (int64_t k = 0; k < count; ++k, ++n_) {
      tbt::SpinGuard guard(ring_);
      const int32_t idx = ring_.next_write_index();
      ring_.begin_record(idx, kStart + double(n_) * rate_ms_);
      for (int32_t s = 0; s < used_; ++s) ring_.store_entry(idx, s, tbt::Entry::of_float(2, 0, float(n_ + s)));
      ring_.commit_records(1);
    }
  }
  uint64_t record_size() const { return ring_.record_size(); }
  double last_time() const { return kStart + double(n_ - 1) * rate_ms_; }
  const uint8_t* record(int32_t index) const { return ring_.record_bytes(index).data(); }

 private:
  int32_t rate_ms_, used_;
  int64_t n_ = 0;
  HANDLE file_ = INVALID_HANDLE_VALUE, mapping_ = nullptr;
  void* view_ = nullptr;
  tbt::Ring ring_;
};

// A streaming object over `items` items of group "G<rate>" (slots 0..items-1),
// capturing from the oldest record until stopped.
ComPtr<IZqTrendTBDataStreaming> NewStream(const std::u16string& name, int32_t rate_us, int32_t items, uint32_t outputs,
                                          int32_t interval, int32_t ring_size) {
  World& w = world();
  const std::u16string group = u"G" + zq::utf8_to_utf16(std::to_string(rate_us));
  for (int32_t i = 0; i < items; ++i) {
    const std::u16string item = u"I" + zq::utf8_to_utf16(std::to_string(i));
    auto& g = w.cs->groups[group];
    if (!g || !g->items.count(item)) w.cs->Add(group, rate_us, item, i);
  }
  ComPtr<IZqTrendTBDataStreaming> s;
  CoCreateInstance(CLSID_ZqTrendTBDataStreaming, nullptr, 0x17, IID_IZqTrendTBDataStreaming,
                   reinterpret_cast<void**>(s.put()));
  if (!s) return s;
  s->SetTBDSName(CBstr(name.c_str()));
  s->SetIZqTrendControlSystem(CBstr(kZqAccessCode), CBstr(u"Plant"));
  s->SetFolderName(CBstr(kFolder));
  for (int32_t i = 0; i < items; ++i)
    s->InsertItem(CBstr(group.c_str()), CBstr((u"I" + zq::utf8_to_utf16(std::to_string(i))).c_str()));
  s->SetTBDSStartEvent(RecordBstr(TimeEvent(kStart - 1000.0)));
  s->SetTBDSEndEvent(RecordBstr(TimeEvent(kStart + 1e12)));
  s->SetTBDSOperation(RecordBstr(Operation(outputs, ring_size, interval, 1)));
  s->SetTBDSState(2);
  return s;
}

std::vector<uint8_t> FileBytes(std::u16string_view system_path) {
  std::ifstream f(zq::resolve_path(system_path), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The newest capture of the object's container ends at `last` (it copied
// every ring record written). Empty when so, else what is wrong.
std::string CheckCaptureEnd(IZqTrendTBDataStreaming* s, double last) {
  CBstr container;
  if (s->GetTBDSContainerFile(&container) != S_OK || container.Length() == 0) return "no container";
  const std::vector<uint8_t> tbc = FileBytes(container.View());
  zq::tbs::TbcView view;
  const uint8_t* p = nullptr;
  if (zq::tbs::TbcView::open(tbc, &view) || view.entry_count() == 0 || view.entry(view.entry_count() - 1, &p))
    return "the container holds no entry";
  const std::vector<uint8_t> bytes = FileBytes(zq::tbs::TbcEntryView(p).path());
  if (bytes.size() < zq::tbs::kTbsHeaderSize) return "the stream file does not read";
  const double end = zq::tbs::TbsHeaderView(bytes.data()).capture_end();
  if (end != last) return "the capture ends at " + std::to_string(end) + ", not " + std::to_string(last);
  return "";
}

// Records per second from ring to stream file, 1000 records per cycle: the
// scheduler's DoTBDS on a ring file mapped as the control system maps it,
// into the stream file's mapping (ring-mode captures). Checked afterwards:
// the capture ends with the last ring record written.
void BM_RingToStream(benchmark::State& state) {
  if (!world().ok) return state.SkipWithError("module not loaded");
  const int32_t slots = int32_t(state.range(0));
  const bool folded = state.range(1) != 0;
  Ring ring(1000 * (slots == 10 ? 2 : slots == 100 ? 3 : 4), slots, 4000, slots - 2);
  const int32_t rate = 1000 * (slots == 10 ? 2 : slots == 100 ? 3 : 4);
  auto s = NewStream(u"R" + zq::utf8_to_utf16(std::to_string(slots)) + (folded ? u"F" : u"W"), rate, slots - 2,
                     folded ? 0x3E : 1, folded ? 5 : 1, folded ? 50 : 2000);
  LONG cookie = 0;
  ring.Write(1);
  s->DoTBDS(1, &cookie);  // attaches and starts the capture
  for (auto _ : state) {
    state.PauseTiming();
    ring.Write(1000);
    state.ResumeTiming();
    s->DoTBDS(1, &cookie);
  }
  s->StopTBDS();
  const std::string wrong = CheckCaptureEnd(s.get(), ring.last_time());
  s->Shutdown();
  if (!wrong.empty()) state.SkipWithError(wrong.c_str());
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * 1000 * int64_t(ring.record_size()));
}
BENCHMARK(BM_RingToStream)->ArgsProduct({{10, 100, 1000}, {0, 1}})->ArgNames({"S", "folded"});

// Baseline: memcpy of the same bytes along the same way - the 1000 ring
// records just written, out of a ring file mapped as BM_RingToStream's, into
// a file mapping of the raw capture's 2000 records, place after place. A
// place is a record of the raw capture's stream file, as wide as the file's
// columns make it (the items and the file's spare columns), so each ring
// record is one memcpy into the start of its place.
void BM_MemcpyRecords(benchmark::State& state) {
  world();  // the folder
  const int32_t slots = int32_t(state.range(0));
  const int32_t rate = 1000 * (slots == 10 ? 2 : slots == 100 ? 3 : 4);
  constexpr int32_t kRecords = 4000, kCapture = 2000, kBatch = 1000;
  Ring ring(rate, slots, kRecords, slots - 2);
  const uint64_t rs = ring.record_size();
  const uint64_t place = zq::tbs::tbs_record_size(zq::tbs::tbs_columns_for(uint32_t(slots - 2), 1), 1);
  if (place < rs) return state.SkipWithError("a stream record narrower than a ring record");
  const std::u16string path = std::u16string(kFolder) + u"\\copy.bin";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const uint64_t size = place * kCapture;
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, DWORD(size >> 32), DWORD(size), nullptr);
  auto* dst = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!dst) return state.SkipWithError("no mapping");
  int64_t from = 0, to = 0;  // ring record and capture place of the next copy
  for (auto _ : state) {
    state.PauseTiming();
    ring.Write(kBatch);
    state.ResumeTiming();
    for (int64_t left = kBatch; left > 0;) {
      const int64_t run = std::min({left, kRecords - from, kCapture - to});
      const uint8_t* in = ring.record(int32_t(from));
      uint8_t* out = dst + uint64_t(to) * place;
      for (int64_t k = 0; k < run; ++k) std::memcpy(out + uint64_t(k) * place, in + uint64_t(k) * rs, size_t(rs));
      from = (from + run) % kRecords;
      to = (to + run) % kCapture;
      left -= run;
    }
    benchmark::ClobberMemory();
  }
  UnmapViewOfFile(dst);
  CloseHandle(mapping);
  CloseHandle(file);
  DeleteFileW(path.c_str());
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * int64_t(rs));
}
BENCHMARK(BM_MemcpyRecords)->Arg(10)->Arg(100)->Arg(1000)->ArgName("S");

// One scheduler pass: DoTBDS on 10 objects, each with a 1000-record backlog.
void BM_CycleTenObjects(benchmark::State& state) {
  if (!world().ok) return state.SkipWithError("module not loaded");
  Ring ring(5000, 10, 4000, 8);
  std::vector<ComPtr<IZqTrendTBDataStreaming>> objects;
  std::vector<LONG> cookies(10, 0);
  for (int i = 0; i < 10; ++i)
    objects.push_back(NewStream(u"C" + zq::utf8_to_utf16(std::to_string(i)), 5000, 8, 1, 1, 2000));
  ring.Write(1);
  for (int i = 0; i < 10; ++i) objects[i]->DoTBDS(1, &cookies[i]);
  for (auto _ : state) {
    state.PauseTiming();
    ring.Write(1000);
    state.ResumeTiming();
    for (int i = 0; i < 10; ++i) objects[i]->DoTBDS(1, &cookies[i]);
  }
  for (auto& o : objects) {
    o->StopTBDS();
    o->Shutdown();
  }
  state.SetItemsProcessed(state.iterations() * 10 * 1000);
}
BENCHMARK(BM_CycleTenObjects)->Unit(benchmark::kMillisecond);

// The object's one capture holds records 0 .. total - 1 of the ring, in
// order, each complete, and its container entry counts them all. Empty when
// so, else what is wrong.
std::string CheckNoRecordLost(IZqTrendTBDataStreaming* s, int64_t total) {
  CBstr container;
  if (s->GetTBDSContainerFile(&container) != S_OK || container.Length() == 0) return "no container";
  const std::vector<uint8_t> tbc = FileBytes(container.View());
  zq::tbs::TbcView view;
  const uint8_t* p = nullptr;
  if (zq::tbs::TbcView::open(tbc, &view) || view.entry_count() != 1 || view.entry(0, &p))
    return "the container does not hold one entry";
  const zq::tbs::TbcEntryView entry(p);
  if (entry.filled() != uint64_t(total)) return "the container entry counts " + std::to_string(entry.filled());
  const std::vector<uint8_t> bytes = FileBytes(entry.path());
  zq::tbs::MemorySource src(bytes);
  zq::tbs::TbsFileLayout layout;
  if (zq::tbs::scan_tbs_file(src, &layout) || layout.captures.size() != 1) return "the stream file does not read";
  const zq::tbs::TbsCapture& c = layout.captures[0];
  if (c.filled != uint64_t(total)) return "the stream file holds " + std::to_string(c.filled) + " records";
  for (uint32_t k = 0; k < c.filled; ++k) {
    const int64_t at = zq::tbs::tbs_record_file_offset(c, k);
    if (at < 0 || uint64_t(at) + c.record_size > bytes.size()) return "record " + std::to_string(k) + " is cut";
    const zq::tbs::TrendRecordView r(bytes.data() + at, uint32_t(zq::tbs::tbs_record_entries(c.record_size)));
    const auto e = r.entry(0);
    if (r.missing() != 0 || r.time() != kStart + double(k) || !e || std::bit_cast<float>(e->raw()) != float(k))
      return "record " + std::to_string(k) + " is not ring record " + std::to_string(k);
  }
  return "";
}

// One million records at 1 ms in block mode, the writer on its own thread
// writing 500 records per cycle while the cycle copies; then every record is
// checked (outside the timing) and the files are deleted.
void BM_BlockModeMillion(benchmark::State& state) {
  if (!world().ok) return state.SkipWithError("module not loaded");
  constexpr int64_t kTotal = 1000000;
  for (auto _ : state) {
    state.PauseTiming();
    Ring ring(1000, 12, 20000, 2);
    auto s = NewStream(u"M" + zq::utf8_to_utf16(std::to_string(state.iterations())), 1000, 2, 1, 1, 0);
    LONG cookie = 0;
    ring.Write(500);
    state.ResumeTiming();
    s->DoTBDS(1, &cookie);
    for (int64_t at = 500; at < kTotal; at += 500) {
      std::thread writer([&] { ring.Write(500); });
      s->DoTBDS(1, &cookie);
      writer.join();
    }
    for (int i = 0; i < 3; ++i) s->DoTBDS(1, &cookie);
    s->StopTBDS();
    state.PauseTiming();
    const std::string lost = CheckNoRecordLost(s.get(), kTotal);
    s->DeleteTBDSContainerFile(CBstr(u""));
    s->Shutdown();
    if (!lost.empty()) return state.SkipWithError(("records lost: " + lost).c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_BlockModeMillion)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

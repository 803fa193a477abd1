// Trend groups: samples stored into a ring file on the path the system runs
// for S = 10, 16, 100, 1000 items: the drive group's data callback, the
// sample ring, the consumer thread, the control system's mapped ring file.
// Beside it in the same run: a bare store loop of the same values into a file
// mapping, and (where RRDtool's library was found at build time) RRDtool's
// rrd_update_r with 16 values per update and 100 updates per call. Also the
// restart fill of a full ring beside a bare copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/base/basegroup.h"
#include "acquisition/hxms/hxmsgroup.h"
#include "control/ratetable.h"
#include "control/ringfiles.h"
#include "formats/drive_lists.h"
#include "interfaces/classes.h"
#include "platform/com/comobj.h"
#include "platform/sync/clock.h"
#include "platform/sync/spin.h"
#include "platform/text/utf.h"
#include "support/functions.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

#ifdef ZQ_HAVE_RRD
#include <rrd.h>
#endif

namespace tbt = zq::tbt;

namespace {

ZQT_STUBS(CsStubs, IZqTrendControlSystem);
ZQT_STUBS(ItemStubs, IZqTrendItem);
ZQT_STUBS(ServerStubs, IZqDuvorAravor);

constexpr LONG kRate = 100000;
constexpr double kPeriodMs = 100.0;

class BenchCs final : public zq::Object<BenchCs, CsStubs> {
 public:
  zq::control::UpdateRateTable table;
  HRESULT CheckOutTheNextTBTIndex(BSTR, LONG rate, INT* index) override { return table.check_out(rate, index); }
  HRESULT CheckInTheNextTBTIndex(BSTR, LONG rate, INT index) override { return table.check_in(rate, index); }
  HRESULT OverPersistenceMark(DOUBLE ms) override { return ms >= 0.5 * 30 * 60000.0 ? S_OK : S_FALSE; }
  HRESULT ErrorLogging(USHORT, LONG, INT, BSTR, BSTR, LONG, LONG) override { return S_OK; }
  HRESULT GetLocale(ULONG* out) override {
    *out = 1033;
    return S_OK;
  }
};
class BenchServer final : public zq::Object<BenchServer, ServerStubs> {
 public:
  IZqTrendControlSystem* cs = nullptr;
  HRESULT GetControlSystemByName(BSTR, IZqTrendControlSystem** out) override {
    cs->AddRef();
    *out = cs;
    return S_OK;
  }
};
class Factory final : public zq::Object<Factory, IClassFactory> {
 public:
  explicit Factory(IUnknown* t) : t_(t) {}
  HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override { return t_->QueryInterface(riid, ppv); }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  IUnknown* t_;
};
class BenchItem final : public zq::Object<BenchItem, ItemStubs> {
 public:
  HRESULT SetTBTIndex(BSTR, INT) override { return S_OK; }
  HRESULT SetTrendDriver(BSTR, LONG) override { return S_OK; }
};

// The control system and trend server stand-ins, registered the way a group
// finds them.
struct Host {
  IZqTrendControlSystem* cs = nullptr;
  IZqDuvorAravor* server = nullptr;
  DWORD cookie = 0;
  std::vector<IZqTrendItem*> items;

  Host() {
    zq::clock_set_manual();
    zq::create_instance<BenchCs>(nullptr, IID_IZqTrendControlSystem, reinterpret_cast<void**>(&cs));
    zq::create_instance<BenchServer>(nullptr, IID_IZqDuvorAravor, reinterpret_cast<void**>(&server));
    static_cast<BenchServer*>(server)->cs = cs;
    IClassFactory* f = nullptr;
    zq::create_instance<Factory>(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f),
                                 static_cast<IUnknown*>(server));
    CoRegisterClassObject(CLSID_ZqDuvorAravor, f, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    f->Release();
  }
  ~Host() {
    for (auto* it : items) it->Release();
    CoRevokeClassObject(cookie);
    server->Release();
    cs->Release();
  }
  zq::control::UpdateRateTable& table() { return static_cast<BenchCs*>(cs)->table; }
  // Inserts an item of four bytes named `name` into the group.
  HRESULT Insert(CZoltraBaseGroup& group, const std::u16string& name) {
    IZqTrendItem* it = nullptr;
    zq::create_instance<BenchItem>(nullptr, IID_IZqTrendItem, reinterpret_cast<void**>(&it));
    items.push_back(it);
    zq::item_attr::ItemAttributes a;
    a.item_name = name;
    a.access_path = u"Dev:Net:0";
    a.data_type = 1;
    a.data_size = 4;
    a.data_mask = 0xFFFFFFFF;
    CBstr attrs;
    attrs.Attach(zq::item_attr::to_bstr(a));
    LONG actual = 0;
    CBstr code(GetAccessCode());
    return group.InsertItem(code, attrs, kRate, &actual, it);
  }
};

// ---------------------------------------------------------------------------
// The drive group's path.

// The value of item i in every callback.
int32_t ItemValue(int32_t i) { return i * 7 + 1; }

// One callback's value entries for S items.
std::vector<BYTE> CallbackEntries(int32_t S) {
  std::vector<BYTE> out(zq::drives::value_list_size(size_t(S)), 0);
  for (int32_t i = 0; i < S; ++i) {
    const auto e = zq::drives::value_at(out.data(), size_t(S), size_t(i));
    e->set_status(0);
    e->set_value(ItemValue(i));
    e->set_parameter(i + 1);
  }
  return out;
}

// The drive group with its callback's entry point open to the benchmark,
// which stands in for the data server's callback thread and gives each
// callback its time (the group reads the platform clock there).
class BenchDriveGroup : public CZqTrendHXMSGroupMFC {
 public:
  using CZqTrendHXMSGroupMFC::OnData;
};

// A started drive group of S parameters over the control system's ring file
// of its rate (new, mapped, kept one minute: 600 records).
struct DriveRing {
  Host host;
  zq::control::RingFiles files{host.table()};
  tbt::Ring ring;
  BenchDriveGroup group;
  std::string error;

  explicit DriveRing(int32_t S) {
    static HMODULE drives = zqtest::load_and_register("ZqDrives", &error);
    if (!drives) {
      error = "drive stand-in: " + error;
      return;
    }
    group.SetGroupName(CBstr(u"HXMSGroup00001"), CBstr(u"Line1"));
    for (int32_t i = 0; i < S; ++i) {
      if (host.Insert(group, zq::utf8_to_utf16(std::to_string(i + 1))) != S_OK) {
        error = "item refused";
        return;
      }
    }
    zq::control::RingFileConfig cfg;
    cfg.name = u"Line1";
    cfg.keep_minutes = 1;
    uint8_t* view = nullptr;
    uint64_t size = 0;
    if (files.configure(cfg) != S_OK || files.create_all() != S_OK || files.view_of(kRate, &view, &size) != S_OK ||
        tbt::Ring::attach(view, size, &ring) != tbt::Fault::none) {
      error = "no ring file";
      return;
    }
    if (group.PreStartTrend(view) != S_OK) error = "group did not start";
  }
  // Each run starts on a new ring (the manual clock starts again).
  ~DriveRing() {
    group.Shutdown();
    files.close_all();
    files.delete_all(false);
  }

  // True when the newest record is the one of time t, complete, with every
  // item's value.
  bool NewestHolds(double t, int32_t S) const {
    // The lock is polled on the real clock: its own wait sleeps on the
    // benchmark's stopped clock.
    while (!ring.try_lock()) std::this_thread::yield();
    struct Unlock {
      const tbt::Ring& r;
      ~Unlock() { r.unlock(); }
    } unlock{ring};
    const tbt::RecordView r = ring.record(ring.newest_index());
    double rt = 0;
    int32_t countdown = -1;
    if (!r.time(&rt) || rt != t || !r.countdown(&countdown) || countdown != 0) return false;
    for (int32_t i = 0; i < S; ++i) {
      tbt::Entry e;
      const int32_t column = group.Driver(0)->items[size_t(i)]->tbt_index;
      if (!r.entry(column, &e) || e.status != tbt::kStatusGood || e.as_int() != ItemValue(i)) return false;
    }
    return true;
  }
};

// About a microsecond's pause between looks at the consumer's progress: each
// look takes a cache line the consumer writes with every sample.
inline void Relax() {
  for (int i = 0; i < 64; ++i) zq::cpu_pause();
}

void BM_DriveSamplesToRing(benchmark::State& state) {
  const int32_t S = int32_t(state.range(0));
  DriveRing d(S);
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  structTrendDriver* driver = d.group.Driver(0);
  const std::vector<BYTE> entries = CallbackEntries(S);
  double t = double(zq::clock_unix_ms());
  // The callbacks come as fast as the consumer stores them; the ring never
  // fills (a full ring would make the producer sleep on the stopped clock).
  // Its fill is looked at once in a while, not at every callback: a look
  // reads the line the consumer writes with every sample, which is the
  // benchmark's cost, not the path's.
  constexpr int kCheckEvery = 128;
  constexpr int kHighWater = SampleRing::kCapacity - 2 * kCheckEvery;
  static_assert(kHighWater > 0, "a look below the high water leaves room for the callbacks until the next look");
  int until_check = 0;
  for (auto _ : state) {
    if (--until_check <= 0) {
      while (d.group.QueuedSamples() >= kHighWater) Relax();
      until_check = kCheckEvery;
    }
    d.group.OnData(driver, t, LONG(S), entries.data());
    t += kPeriodMs;
  }
  while (d.group.QueuedSamples() > 0) Relax();
  if (state.iterations() > 0 && !d.NewestHolds(t - kPeriodMs, S))
    state.SkipWithError("the ring does not hold the samples");
  state.SetItemsProcessed(int64_t(state.iterations()) * S);
}
BENCHMARK(BM_DriveSamplesToRing)->Arg(10)->Arg(16)->Arg(100)->Arg(1000)->UseRealTime();

// Baseline: the same values taken from the same callback entries and stored
// into a shared file mapping of a ring's size with a bare loop (time,
// countdown, and per item type, status and value), no checks, no hand-off.
void BM_StoreLoopIntoMapping(benchmark::State& state) {
  const int32_t S = int32_t(state.range(0));
  constexpr int32_t R = 600;
  const int32_t slots = S + 2;
  const size_t rs = size_t(tbt::record_size(slots)), r0 = size_t(tbt::record0_offset(slots));
  const size_t size = size_t(tbt::file_size(slots, R));
  const std::string path = zqtest::temp_dir() + "/bare_" + std::to_string(S) + ".map";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  void* map = MAP_FAILED;
  if (fd >= 0 && posix_fallocate(fd, 0, off_t(size)) == 0)
    map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    state.SkipWithError("no file mapping");
    if (fd >= 0) close(fd);
    return;
  }
  auto* base = static_cast<uint8_t*>(map);
  const std::vector<BYTE> entries = CallbackEntries(S);
  int32_t idx = 0;
  double t = 1.7e12;
  for (auto _ : state) {
    uint8_t* rec = base + r0 + rs * size_t(idx);
    const int32_t countdown = 0;
    std::memcpy(rec, &countdown, 4);
    std::memcpy(rec + 4, &t, 8);
    for (int32_t i = 0; i < S; ++i) {
      const uint8_t* in = entries.data() + zq::drives::value_list_size(size_t(i));
      int32_t status, value;
      std::memcpy(&status, in, 4);
      std::memcpy(&value, in + 4, 4);
      uint8_t* e = rec + 12 + 6 * size_t(i);
      e[0] = 1;
      e[1] = status == zq::drives::kNoValue ? tbt::kStatusMissing : tbt::kStatusGood;
      std::memcpy(e + 2, &value, 4);
    }
    idx = idx + 1 == R ? 0 : idx + 1;
    t += kPeriodMs;
    benchmark::ClobberMemory();
  }
  munmap(map, size);
  close(fd);
  unlink(path.c_str());
  state.SetItemsProcessed(int64_t(state.iterations()) * S);
}
BENCHMARK(BM_StoreLoopIntoMapping)->Arg(10)->Arg(16)->Arg(100)->Arg(1000)->UseRealTime();

#ifdef ZQ_HAVE_RRD
// The peer: RRDtool's round-robin database of 16 gauges at a one-second
// step, one archive of 600 rows, 100 updates of 16 values per rrd_update_r
// call. The update texts are laid out before each call (only the time
// changes), so the peer's own work is measured.
void BM_RrdUpdate(benchmark::State& state) {
  constexpr int kValues = 16;
  constexpr int kUpdatesPerCall = 100;
  const std::string path = zqtest::temp_dir() + "/peer.rrd";
  std::vector<std::string> defs;
  for (int i = 0; i < kValues; ++i) defs.push_back("DS:v" + std::to_string(i) + ":GAUGE:2:U:U");
  defs.push_back("RRA:AVERAGE:0.5:1:600");
  std::vector<const char*> def_args;
  for (const auto& s : defs) def_args.push_back(s.c_str());
  const time_t start = time_t(zq::kManualClockStartUnixMs / 1000);
  rrd_clear_error();
  if (rrd_create_r(path.c_str(), 1, start - 1, int(def_args.size()), def_args.data()) != 0) {
    state.SkipWithError(rrd_get_error());
    return;
  }
  std::string values;
  for (int i = 0; i < kValues; ++i) values += ":" + std::to_string(ItemValue(i));
  std::vector<std::string> texts(kUpdatesPerCall, std::string(32 + values.size(), ' '));
  std::vector<const char*> args(kUpdatesPerCall);
  time_t t = start;
  for (auto _ : state) {
    for (int k = 0; k < kUpdatesPerCall; ++k, ++t) {
      char stamp[24];
      const auto end = std::to_chars(stamp, stamp + sizeof stamp, int64_t(t)).ptr;
      texts[size_t(k)].assign(stamp, end).append(values);
      args[size_t(k)] = texts[size_t(k)].c_str();
    }
    if (rrd_update_r(path.c_str(), nullptr, kUpdatesPerCall, args.data()) != 0) {
      state.SkipWithError(rrd_get_error());
      break;
    }
  }
  unlink(path.c_str());
  state.SetItemsProcessed(int64_t(state.iterations()) * kUpdatesPerCall * kValues);
}
BENCHMARK(BM_RrdUpdate)->UseRealTime();
#endif

// ---------------------------------------------------------------------------
// The restart fill.

class BenchGroup : public CZoltraBaseGroup {
 public:
  using CZoltraBaseGroup::InitializeNOCOMMDataSets;
};

// A started group of S four-byte items over a ring of R records in memory.
struct Setup {
  Host host;
  std::vector<uint8_t> bytes;
  tbt::Ring ring;
  BenchGroup group;

  Setup(int32_t S, int32_t R) {
    group.SetGroupName(CBstr(u"HXMSGroup00001"), CBstr(u"Line1"));
    for (int32_t i = 0; i < S; ++i)
      host.Insert(group, u"I" + std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(u'0' + i % 10));
    bytes.assign(tbt::file_size(S + 2, R), 0);
    tbt::Ring::initialize(bytes.data(), bytes.size(), tbt::InitParams{u"Line1", 30, 0.5f, R, S + 2, S, kRate}, &ring);
    group.PreStartTrend(bytes.data());
  }
  ~Setup() { group.Shutdown(); }
};

// The restart fill of a full ring (R = 10000 records of 100 columns): each
// iteration lets more than R periods pass and fills the whole ring.
void BM_RestartFillFullRing(benchmark::State& state) {
  constexpr int32_t R = 10000;
  Setup s(100, R);
  structTrendDriver* d = s.group.Driver(0);
  std::vector<uint8_t> values(400, 0x22);
  double t = double(zq::clock_unix_ms());
  for (int32_t k = 0; k < R; ++k, t += 100.0) {
    int pos = 0;
    s.group.SaveReceivedTags(d, t, values.data(), &pos, values.size());
  }
  for (auto _ : state) {
    zq::clock_advance(uint64_t(R) * 100 + 100);
    s.group.InitializeNOCOMMDataSets();
  }
  state.SetItemsProcessed(state.iterations() * R);
}
BENCHMARK(BM_RestartFillFullRing);

// Baseline: copying one record over every record of the same ring.
void BM_RestartFillBareBaseline(benchmark::State& state) {
  constexpr int32_t R = 10000;
  const size_t rs = tbt::record_size(102);
  std::vector<uint8_t> area(rs * R, 0x22);
  for (auto _ : state) {
    for (int32_t k = 1; k < R; ++k) std::memcpy(area.data() + rs * size_t(k), area.data(), rs);
    benchmark::DoNotOptimize(area.data());
  }
  state.SetItemsProcessed(state.iterations() * R);
}
BENCHMARK(BM_RestartFillBareBaseline);

}  // namespace

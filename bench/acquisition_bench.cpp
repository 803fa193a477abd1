// Trend groups: samples stored per second for S = 10, 100, 1000 columns, and
// the restart fill of a full ring, each beside a bare baseline in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "acquisition/base/basegroup.h"
#include "control/ratetable.h"
#include "interfaces/classes.h"
#include "platform/com/comobj.h"
#include "platform/sync/clock.h"
#include "support/functions.h"
#include "tests/testlib/com_helpers.h"

namespace tbt = zq::tbt;

namespace {

ZQT_STUBS(CsStubs, IZqTrendControlSystem);
ZQT_STUBS(ItemStubs, IZqTrendItem);
ZQT_STUBS(ServerStubs, IZqDuvorAravor);

constexpr LONG kRate = 100000;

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
class BenchGroup : public CZoltraBaseGroup {
 public:
  using CZoltraBaseGroup::InitializeNOCOMMDataSets;
};

// A started group of S four-byte items over a ring of R records.
struct Setup {
  IZqTrendControlSystem* cs = nullptr;
  IZqDuvorAravor* server = nullptr;
  DWORD cookie = 0;
  std::vector<IZqTrendItem*> items;
  std::vector<uint8_t> bytes;
  tbt::Ring ring;
  BenchGroup group;

  Setup(int32_t S, int32_t R) {
    zq::clock_set_manual();
    zq::create_instance<BenchCs>(nullptr, IID_IZqTrendControlSystem, reinterpret_cast<void**>(&cs));
    zq::create_instance<BenchServer>(nullptr, IID_IZqDuvorAravor, reinterpret_cast<void**>(&server));
    static_cast<BenchServer*>(server)->cs = cs;
    IClassFactory* f = nullptr;
    zq::create_instance<Factory>(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f),
                                 static_cast<IUnknown*>(server));
    CoRegisterClassObject(CLSID_ZqDuvorAravor, f, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    f->Release();
    group.SetGroupName(CBstr(u"HXMSGroup00001"), CBstr(u"Line1"));
    CBstr code(GetAccessCode());
    for (int32_t i = 0; i < S; ++i) {
      IZqTrendItem* it = nullptr;
      zq::create_instance<BenchItem>(nullptr, IID_IZqTrendItem, reinterpret_cast<void**>(&it));
      items.push_back(it);
      zq::item_attr::ItemAttributes a;
      a.item_name = u"I" + std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(u'0' + i % 10);
      a.access_path = u"Dev:Net:0";
      a.data_size = 4;
      a.data_mask = 0xFFFFFFFF;
      CBstr attrs;
      attrs.Attach(zq::item_attr::to_bstr(a));
      LONG actual = 0;
      group.InsertItem(code, attrs, kRate, &actual, it);
    }
    bytes.assign(tbt::file_size(S + 2, R), 0);
    tbt::Ring::initialize(bytes.data(), bytes.size(), tbt::InitParams{u"Line1", 30, 0.5f, R, S + 2, S, kRate}, &ring);
    group.PreStartTrend(bytes.data());
  }
  ~Setup() {
    group.Shutdown();
    for (auto* it : items) it->Release();
    CoRevokeClassObject(cookie);
    server->Release();
    cs->Release();
  }
};

void BM_StoreSamples(benchmark::State& state) {
  const int32_t S = int32_t(state.range(0));
  Setup s(S, 1000);
  structTrendDriver* d = s.group.Driver(0);
  std::vector<uint8_t> values(size_t(S) * 4, 0x11);
  double t = double(zq::clock_unix_ms());
  for (auto _ : state) {
    int pos = 0;
    s.group.SaveReceivedTags(d, t, values.data(), &pos, values.size());
    t += 100.0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["values/s"] = benchmark::Counter(double(state.iterations()) * S, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreSamples)->Arg(10)->Arg(100)->Arg(1000);

// Baseline: the same values copied into a record with bare memcpy.
void BM_StoreSamplesBareBaseline(benchmark::State& state) {
  const int32_t S = int32_t(state.range(0));
  const size_t rs = tbt::record_size(S + 2);
  std::vector<uint8_t> area(rs * 1000);
  std::vector<uint8_t> values(size_t(S) * 4, 0x11);
  int32_t idx = 0;
  double t = 1.7e12;
  for (auto _ : state) {
    uint8_t* rec = area.data() + rs * size_t(idx);
    std::memcpy(rec + 4, &t, 8);
    for (int32_t i = 0; i < S; ++i) {
      uint8_t* e = rec + 12 + 6 * size_t(i);
      e[0] = 1;
      e[1] = 0;
      std::memcpy(e + 2, values.data() + 4 * size_t(i), 4);
    }
    benchmark::DoNotOptimize(rec);
    idx = (idx + 1) % 1000;
    t += 100.0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["values/s"] = benchmark::Counter(double(state.iterations()) * S, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreSamplesBareBaseline)->Arg(10)->Arg(100)->Arg(1000);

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

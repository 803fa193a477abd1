// Ring file format: writing records under the spin lock beside a plain
// baseline in the same run. (Copies out of the ring are measured on the
// readers' own paths: history_bench and streaming_bench.)
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "formats/tbt_format.h"

namespace tbt = zq::tbt;

namespace {

struct Image {
  std::vector<uint8_t> bytes;
  tbt::Ring ring;
  Image(int32_t slots, int32_t records) : bytes(tbt::file_size(slots, records)) {
    tbt::Ring::initialize(bytes.data(), bytes.size(), tbt::InitParams{u"Bench", 30, 0.5f, records, slots, slots, 1000},
                          &ring);
  }
};

// One record per iteration: lock, begin, S entries, commit, unlock.
void BM_WriteRecordUnderSpinLock(benchmark::State& state) {
  const int32_t slots = int32_t(state.range(0));
  Image im(slots, 1000);
  const tbt::Ring& r = im.ring;
  double t = 1.7e12;
  for (auto _ : state) {
    tbt::SpinGuard guard(r);
    const int32_t idx = r.next_write_index();
    r.begin_record(idx, t);
    for (int32_t s = 0; s < slots; ++s) r.store_entry(idx, s, tbt::Entry::of_float(tbt::kTypeFloat, 0, float(s)));
    r.commit_records(1);
    t += 1000.0;
  }
  benchmark::DoNotOptimize(im.bytes.data());
  state.SetItemsProcessed(state.iterations() * slots);
}
BENCHMARK(BM_WriteRecordUnderSpinLock)->Arg(10)->Arg(100)->Arg(1000);

// Baseline: the same bytes stored with bare memcpy, no checks and no lock.
void BM_WriteRecordBareBaseline(benchmark::State& state) {
  const int32_t slots = int32_t(state.range(0));
  const size_t rs = tbt::record_size(slots);
  std::vector<uint8_t> area(rs * 1000);
  int32_t idx = 0;
  double t = 1.7e12;
  for (auto _ : state) {
    uint8_t* rec = area.data() + rs * size_t(idx);
    int32_t countdown = slots;
    std::memcpy(rec + 4, &t, 8);
    for (int32_t s = 0; s < slots; ++s) {
      uint8_t* e = rec + 12 + 6 * size_t(s);
      const float v = float(s);
      e[0] = tbt::kTypeFloat;
      e[1] = 0;
      std::memcpy(e + 2, &v, 4);
      --countdown;
    }
    std::memcpy(rec, &countdown, 4);
    idx = (idx + 1) % 1000;
    t += 1000.0;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * slots);
}
BENCHMARK(BM_WriteRecordBareBaseline)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

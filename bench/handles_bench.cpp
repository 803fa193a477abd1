// Handle table look-ups, beside a plain map look-up of the same size.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "platform/sync/handles.h"

namespace {

// A minimal kernel object, only so the handle table has entries to hold; kind() is its one
// override.
struct Dummy : zq::KernelObject {
  const char* kind() const override { return "dummy"; }
};

// Fills the table with 1000 handles and looks them up round-robin, so every look-up hits a live
// entry; the handles are closed only after the timed loop.
void BM_HandleGet(benchmark::State& state) {
  std::vector<HANDLE> handles;
  for (int i = 0; i < 1000; ++i) handles.push_back(zq::handle_insert(std::make_shared<Dummy>()));
  size_t i = 0;
  for (auto _ : state) {
    auto obj = zq::handle_get(handles[i++ % handles.size()]);
    benchmark::DoNotOptimize(obj);
  }
  for (HANDLE h : handles) CloseHandle(h);
}
BENCHMARK(BM_HandleGet);

// Baseline of the same size: an ordered map of 1000 shared pointers under the keys 0, 4, ...,
// 3996, with each hit's pointer copied on every pass.
void BM_BaselineMapFind(benchmark::State& state) {
  std::map<uint32_t, std::shared_ptr<Dummy>> m;
  for (uint32_t i = 0; i < 1000; ++i) m.emplace(i * 4, std::make_shared<Dummy>());
  uint32_t i = 0;
  for (auto _ : state) {
    // (i % 1000) * 4 always names a key that was inserted, so it is never end() and it->second can
    // be read without a check.
    auto it = m.find((i++ % 1000) * 4);
    std::shared_ptr<Dummy> copy = it->second;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BaselineMapFind);

}  // namespace

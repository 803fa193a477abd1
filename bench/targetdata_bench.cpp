// Target data of a topology path: an answer from the library's two-slot
// cache beside a miss that has the communication server's stand-in build
// the target (three paths in turn, so every request evicts and rebuilds).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "comm/include/zoltracomm.h"
#include "comm/messaging/targetdata.h"

namespace {

const std::string kPaths[] = {"Jw_ETH-1\\127.0.0.1:44818\\Backplane\\0", "Jw_ETH-1\\127.0.0.2:44818\\Backplane\\1",
                              "Jw_ETH-1\\127.0.0.3:44818\\Backplane\\2"};

struct Library {
  ZoltraCommInitInfo info{};
  Library() {
    ZoltraCommInitInfoStruct(&info, sizeof info);
    ZoltraCommInit("TargetDataBench", &info);
  }
  ~Library() {
    while (ZoltraCommStartCount() > 0) ZoltraCommExit();
  }
};

void run(benchmark::State& state, bool hit) {
  Library library;
  uint8_t buffer[kTargetDataMax];
  if (ZoltraCommGetTargetData(kPaths[0].c_str(), buffer, sizeof buffer) != S_OK) {
    state.SkipWithError("no target data");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string& path = hit ? kPaths[0] : kPaths[++i % 3];
    if (ZoltraCommGetTargetData(path.c_str(), buffer, sizeof buffer) != S_OK) {
      state.SkipWithError("target data refused");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TargetDataCacheHit(benchmark::State& state) { run(state, true); }
void BM_TargetDataCacheMiss(benchmark::State& state) { run(state, false); }

}  // namespace

BENCHMARK(BM_TargetDataCacheHit);
BENCHMARK(BM_TargetDataCacheMiss);

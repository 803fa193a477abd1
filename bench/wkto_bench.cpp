// The tag-based group's read packets: controller records walked (driver
// word, tick turned into a time, the values handed over) per second, beside
// a memcpy of the same bytes. Packets as a controller sends them to a group
// of 55 four-byte tags in two drivers at 10 ms: about 500 bytes, two
// samples of both drivers each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "acquisition/wkto/wkto_records.h"

namespace {

namespace wk = zq::wkto;

constexpr int kDriverBytes[2] = {49 * 4, 6 * 4};

std::vector<uint8_t> packet(int samples) {
  std::vector<uint8_t> p;
  uint32_t tick = 1000;
  for (int s = 0; s < samples; ++s, tick += 78) {
    for (uint16_t d = 1; d <= 2; ++d) {
      p.push_back(uint8_t(d));
      p.push_back(0);
      for (int b = 0; b < 4; ++b) p.push_back(uint8_t(tick >> (8 * b)));
      for (int i = 0; i < kDriverBytes[d - 1]; ++i) p.push_back(uint8_t(i * 7 + s));
    }
  }
  return p;
}

void BM_WalkTrendRecords(benchmark::State& state) {
  const std::vector<uint8_t> p = packet(int(state.range(0)));
  uint64_t sum = 0;
  size_t records = 0;
  for (auto _ : state) {
    wk::TickClock clock;
    size_t n = 0;
    wk::WalkTrendRecords(
        p, [](uint16_t id) { return id == 1 || id == 2 ? kDriverBytes[id - 1] : -1; },
        [&](const wk::RecordHeader& h, std::span<const uint8_t> v) {
          sum += uint64_t(clock.Convert(h.tick)) + v[0];
          return true;
        },
        &n);
    records += n;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(records));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}
BENCHMARK(BM_WalkTrendRecords)->Arg(2)->Arg(36);

// Baseline: the same bytes copied once.
void BM_MemcpyPacket(benchmark::State& state) {
  const std::vector<uint8_t> p = packet(int(state.range(0)));
  std::vector<uint8_t> out(p.size());
  for (auto _ : state) {
    std::memcpy(out.data(), p.data(), p.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * state.range(0));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}
BENCHMARK(BM_MemcpyPacket)->Arg(2)->Arg(36);

}  // namespace

// Attribute definition files: the cold load of a generated 2,400-attribute
// class (two passes into one block) beside reading the same file's bytes,
// and attribute queries per second (by number, by index, sizes) beside a
// bare hash look-up over the same attribute numbers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/core/classrev.h"
#include "comm/messages/adf.h"
#include "comm/messages/attrtable.h"
#include "tests/testlib/zqtest.h"

namespace {

constexpr uint16_t kClass = 990;
constexpr int kAttributes = 2400;

void quiet(const char*) {}

const std::string& folder() {
  static const std::string dir = [] {
    const std::string d = zqtest::temp_dir() + "/adfbench";
    std::filesystem::create_directories(d);
    std::ofstream f(d + "/CIP990r01v01.ADF");
    f << ".NAME = \"Bench\"\n.PREFIX = \"B\"\n.BASEPREFIX = \"OA\"\n";
    for (int i = 1; i <= kAttributes; ++i) {
      if (i % 4 == 0) {
        f << "\"Block " << i << "\" STRUCTURE 1 NEXT " << i << " NS|G2 0x" << std::hex << (1ull << (i % 64)) << std::dec
          << "\n\"Low\" BITS16|DEC 1 NEXT\n\"High\" BITS16|DEC 1 ENDSTRUCT\n";
      } else {
        f << "\"Value " << i << "\" BITS32|DEC 1 END " << i << " NS 0x" << std::hex << (1ull << (i % 64)) << std::dec
          << "\n";
      }
    }
    f << ".ENDIA\n\"Revision\" BITS16|DEC 1 END 1 NS 0\n.ENDCA\n";
    return d;
  }();
  return dir;
}

void setup() {
  SetLogService(0, quiet);
  as_SetADFTemplatePath(nullptr, folder().c_str());
}

void BM_ColdLoad(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ap_LoadClassRevision(kClass, 0));
    state.PauseTiming();
    as_ResetRegisteredClasses();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAttributes);
}
BENCHMARK(BM_ColdLoad);

// Baseline: reading the same file's bytes twice (the loader reads it twice).
void BM_ReadFileBytes(benchmark::State& state) {
  setup();
  const std::string path = folder() + "/CIP990r01v01.ADF";
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      std::ifstream f(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), {});
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kAttributes);
}
BENCHMARK(BM_ReadFileBytes);

void BM_QueryByNumber(benchmark::State& state) {
  setup();
  ap_LoadClassRevision(kClass, 0);
  uint16_t a = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ap_GetOperationsTableMask(kClass, 0, 1, a));
    a = static_cast<uint16_t>(a % kAttributes + 1);
  }
  state.SetItemsProcessed(state.iterations());
  as_ResetRegisteredClasses();
}
BENCHMARK(BM_QueryByNumber);

void BM_QuerySize(benchmark::State& state) {
  setup();
  ap_LoadClassRevision(kClass, 0);
  uint16_t a = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(oa_GetAttributeSize(kClass, 1, a));
    a = static_cast<uint16_t>(a % kAttributes + 1);
  }
  state.SetItemsProcessed(state.iterations());
  as_ResetRegisteredClasses();
}
BENCHMARK(BM_QuerySize);

void BM_QueryByIndex(benchmark::State& state) {
  setup();
  ap_LoadClassRevision(kClass, 0);
  uint16_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(oa_GetAttributeID(kClass, 1, i));
    i = static_cast<uint16_t>((i + 1) % kAttributes);
  }
  state.SetItemsProcessed(state.iterations());
  as_ResetRegisteredClasses();
}
BENCHMARK(BM_QueryByIndex);

// Baseline: a bare hash look-up of the same attribute numbers.
void BM_HashLookup(benchmark::State& state) {
  std::unordered_map<uint16_t, uint32_t> masks;
  for (int i = 1; i <= kAttributes; ++i) masks[static_cast<uint16_t>(i)] = 4u * i;
  uint16_t a = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(masks.find(a)->second);
    a = static_cast<uint16_t>(a % kAttributes + 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashLookup);

}  // namespace

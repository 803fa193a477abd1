// The attribute value codec: Get Attributes All data of a 100-attribute
// instance (numbers, structures, counted strings, arrays) packed and parsed
// back, in attributes per second, beside a baseline that copies the same
// bytes out and back with memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/instance.h"
#include "tests/testlib/zqtest.h"

namespace {

constexpr uint16_t kClass = 991;
constexpr int kAttributes = 100;

void quiet(const char*) {}

void setup() {
  static const bool done = [] {
    const std::string d = zqtest::temp_dir() + "/codecbench";
    std::filesystem::create_directories(d);
    std::ofstream f(d + "/CIP991r01v01.ADF");
    f << ".NAME = \"Bench\"\n.PREFIX = \"B\"\n.BASEPREFIX = \"OA\"\n";
    for (int i = 1; i <= kAttributes; ++i) {
      switch (i % 5) {
        case 0: f << "\"Value\" BITS32|DEC 1 END " << i << " NS 0x1\n"; break;
        case 1:
          f << "\"Pair\" STRUCTURE 1 NEXT " << i << " NS 0x1\n\"Lo\" BITS16 1 NEXT\n\"Hi\" BITS16 1 ENDSTRUCT\n";
          break;
        case 2: f << "\"\" BITS16|DEC 1 NEXT " << i << " NS 0x1\n\"Text\" STRING 32 ENDSTRUCT\n"; break;
        case 3: f << "\"Words\" ARRAY|BITS16|HEX 8 END " << i << " NS 0x1\n"; break;
        default: f << "\"Time\" BITS64|DEC 1 END " << i << " NS 0x1\n"; break;
      }
    }
    f << ".ENDIA\n\"Revision\" BITS16|DEC 1 END 1 NS 0\n.ENDCA\n";
    SetLogService(0, quiet);
    as_SetADFTemplatePath(nullptr, d.c_str());
    return true;
  }();
  (void)done;
}

std::vector<uint8_t> instance() {
  std::vector<uint8_t> image(oa_TableSize(kClass, 1));
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i % 23);
  return image;
}

void BM_PackParseGetAll(benchmark::State& state) {
  setup();
  std::vector<uint8_t> image = instance(), parsed(image.size()), wire(65535);
  uint16_t failures = 0;
  for (auto _ : state) {
    const uint16_t n = oa_PackGetAllData(kClass, 1, image.data(), image.size(), wire.data(), wire.size(), &failures);
    benchmark::DoNotOptimize(oa_ParseGetAllReply(kClass, 1, wire.data(), n, parsed.data(), parsed.size(), &failures));
  }
  if (failures || parsed.empty()) state.SkipWithError("codec failed");
  state.SetItemsProcessed(state.iterations() * kAttributes);
}
BENCHMARK(BM_PackParseGetAll);

// The same instance bytes copied out and back.
void BM_Baseline_Memcpy(benchmark::State& state) {
  setup();
  std::vector<uint8_t> image = instance(), parsed(image.size()), wire(65535);
  for (auto _ : state) {
    std::memcpy(wire.data(), image.data(), image.size());
    benchmark::ClobberMemory();
    std::memcpy(parsed.data(), wire.data(), image.size());
    benchmark::DoNotOptimize(parsed.data());
  }
  state.SetItemsProcessed(state.iterations() * kAttributes);
}
BENCHMARK(BM_Baseline_Memcpy);

}  // namespace

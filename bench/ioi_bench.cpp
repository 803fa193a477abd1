// Request path throughput: paths encoded and decoded back, tag texts parsed
// into chains, and service-name look-ups (every logged packet makes one).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/core/ioipath.h"
#include "comm/core/servicetable.h"

namespace {

// Class, instance and attribute: the path of most requests.
QxIOI* object_path() {
  QxIOI* head = as_CreateIOIWithValue(0x6B, IOI_CLASS);
  as_SetIOIValue(head, 0x1234, IOI_INSTANCE);
  as_SetIOIValue(head, 3, IOI_ATTRIBUTE);
  return head;
}

constexpr const char* kTag = "Program:Main.Recipe[3].Temperature[1,2]";

// Tag paths are sequential chains (verbose bit 0x2000), as the tag services use them.
void sequential_paths() { as_SetVerbose(nullptr, "2000"); }

// A tag path of three symbols with subscripts.
QxIOI* tag_path() {
  sequential_paths();
  return as_ParseIOITagString(kTag);
}

void encode_decode(benchmark::State& state, QxIOI* head) {
  uint8_t out[512];
  const uint16_t expected = as_EncodeIOI(out, head, kIoiByteSizeForm);
  for (auto _ : state) {
    const uint16_t n = as_EncodeIOI(out, head, kIoiByteSizeForm);
    QxIOI* back = as_CreateIOI(nullptr);
    const uint16_t used = as_DecodeIOI(back, out, n, kIoiByteSizeForm);
    if (used != expected) state.SkipWithError("decoded length differs");
    as_FreeIOI(back);
  }
  state.SetItemsProcessed(state.iterations());
  as_FreeIOI(head);
}

void BM_EncodeDecode_ObjectPath(benchmark::State& state) { encode_decode(state, object_path()); }
BENCHMARK(BM_EncodeDecode_ObjectPath);

void BM_EncodeDecode_TagPath(benchmark::State& state) { encode_decode(state, tag_path()); }
BENCHMARK(BM_EncodeDecode_TagPath);

void BM_ParseTagText(benchmark::State& state) {
  sequential_paths();
  for (auto _ : state) {
    QxIOI* head = as_ParseIOITagString(kTag);
    if (!head) state.SkipWithError("tag refused");
    as_FreeIOI(head);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTagText);

void BM_ServiceNameLookup(benchmark::State& state) {
  as_BuildServiceTable();
  // Common and class-specific codes on their classes, and misses.
  const struct {
    uint16_t classId, code;
  } lookups[] = {{0x6B, 0x0E}, {0x6A, 0x4C}, {0x06, 0x54}, {0x31A, 0x5C}, {0x349, 0x5F}, {0x01, 0x4C}, {0, 0x7F}};
  size_t i = 0;
  for (auto _ : state) {
    const auto& l = lookups[i++ % (sizeof lookups / sizeof lookups[0])];
    benchmark::DoNotOptimize(as_GetServiceName(l.classId, l.code));
  }
  if (std::strcmp(as_GetServiceName(0x6A, 0x4C), "Read") != 0) state.SkipWithError("wrong service name");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServiceNameLookup);

}  // namespace

// BSTR allocation and release beside malloc + memcpy + free of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com/oleauto.h"

namespace {

void BM_BstrAllocFree(benchmark::State& state) {
  const std::u16string text(static_cast<size_t>(state.range(0)), u'x');
  for (auto _ : state) {
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    benchmark::DoNotOptimize(b);
    SysFreeString(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_BstrAllocFree)->Arg(16)->Arg(4096);

void BM_BaselineMallocCopyFree(benchmark::State& state) {
  const std::u16string text(static_cast<size_t>(state.range(0)), u'x');
  const size_t bytes = text.size() * sizeof(char16_t);
  for (auto _ : state) {
    void* p = std::malloc(bytes);
    std::memcpy(p, text.data(), bytes);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_BaselineMallocCopyFree)->Arg(16)->Arg(4096);

}  // namespace

// Sequential writes through a mapped view of a file, beside memcpy into a
// plain buffer of the same size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/sync/handles.h"

namespace {

constexpr size_t kSize = 4u << 20;
constexpr size_t kRecord = 256;

void BM_MappedViewSequentialWrites(benchmark::State& state) {
  HANDLE f = CreateFileA("C:\\bench_ring.dat", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    state.SkipWithError("CreateFile failed");
    return;
  }
  HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, kSize, nullptr);
  auto* view = m ? static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
  if (!view) {
    state.SkipWithError("mapping failed");
    return;
  }
  std::vector<char> record(kRecord, 'r');
  for (auto _ : state) {
    for (size_t off = 0; off + kRecord <= kSize; off += kRecord) std::memcpy(view + off, record.data(), kRecord);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
  UnmapViewOfFile(view);
  CloseHandle(m);
  CloseHandle(f);
  DeleteFileA("C:\\bench_ring.dat");
}
BENCHMARK(BM_MappedViewSequentialWrites);

void BM_BaselineMemcpyIntoBuffer(benchmark::State& state) {
  std::vector<char> buffer(kSize);
  std::vector<char> record(kRecord, 'r');
  for (auto _ : state) {
    for (size_t off = 0; off + kRecord <= kSize; off += kRecord)
      std::memcpy(buffer.data() + off, record.data(), kRecord);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_BaselineMemcpyIntoBuffer);

}  // namespace

// Reading a DWORD from the registry store (one SQLite look-up under the store
// lock), beside a hash-map look-up of the same key text.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "platform/system/registry.h"

namespace {

// The key and value are set up once. Each iteration times only RegQueryValueExA on the already
// open handle.
void BM_RegQueryValueDword(benchmark::State& state) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Zoltra\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                      nullptr) != ERROR_SUCCESS) {
    state.SkipWithError("cannot create the key");
    return;
  }
  DWORD v = 250;
  // Written before the loop, so every query finds the value.
  RegSetValueExA(k, "SampleRate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  for (auto _ : state) {
    // The size is reset every iteration because RegQueryValueExA reads it as the buffer size and
    // writes back the data size.
    DWORD got = 0, size = sizeof got;
    LONG rc = RegQueryValueExA(k, "SampleRate", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(got);
  }
  RegCloseKey(k);
}
BENCHMARK(BM_RegQueryValueDword);

void BM_BaselineUnorderedMapFind(benchmark::State& state) {
  // The map holds 101 keys, the sample rate plus other0 to other99, so the find runs in a
  // populated table.
  std::unordered_map<std::string, DWORD> m;
  m.emplace("hklm\\software\\zoltra\\bench\\samplerate", 250);
  for (int i = 0; i < 100; ++i) m.emplace("hklm\\software\\zoltra\\bench\\other" + std::to_string(i), i);
  // The key string is built once, so the loop times only hashing and comparison.
  const std::string key = "hklm\\software\\zoltra\\bench\\samplerate";
  for (auto _ : state) {
    auto it = m.find(key);
    // A missing key would give 0.
    DWORD got = it == m.end() ? 0 : it->second;
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_BaselineUnorderedMapFind);

}  // namespace

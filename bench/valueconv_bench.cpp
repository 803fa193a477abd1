// Value conversion and formatting throughput (values per second), beside a
// bare std::to_chars / std::from_chars loop over the same values (float texts
// beside std::to_chars of the same value at the same size).
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "comm/core/valueconv.h"

namespace {

// Builds 4096 unsigned values from a fixed seed, so every run and every benchmark here sees the
// same list; shifting each draw right by a random 0 to 31 bits spreads the values over all digit
// counts, e.g. a shift of 28 leaves at most 15, while a shift of 0 keeps the full 32-bit draw.
std::vector<uint32_t> ints() {
  std::mt19937 rng(7);
  std::vector<uint32_t> v(4096);
  for (auto& x : v) x = rng() >> (rng() % 32);
  return v;
}

std::vector<double> doubles() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> mant(-1000.0, 1000.0);
  std::vector<double> v(4096);
  // Every fourth value is i / 8, an exact binary fraction such as 12 / 8 = 1.5 or 100 / 8 = 12.5,
  // giving short texts; the other three are uniform in -1000 to 1000 and carry full-length
  // fractions.
  for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 4 == 0) ? static_cast<double>(i) / 8 : mant(rng);
  return v;
}

void BM_ValuetoString_U32Decimal(benchmark::State& state) {
  const auto v = ints();
  char out[64];
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index over the list without a division: after 4095 the next index is 4096
    // & 4095 = 0, which holds only because ints() and doubles() return exactly 4096 values.
    const uint32_t x = v[i++ & 4095];
    // Both the buffer size and the value's size go in with the value; DoNotOptimize on the result
    // keeps the call from being dropped as unused.
    benchmark::DoNotOptimize(as_ValuetoString(out, &x, 0x13, sizeof out, sizeof x));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValuetoString_U32Decimal);

void BM_FormatValue_U32Hex(benchmark::State& state) {
  const auto v = ints();
  char out[64];
  size_t i = 0;
  for (auto _ : state) {
    const uint32_t x = v[i++ & 4095];
    benchmark::DoNotOptimize(as_FormatValue(out, &x, 0x43, sizeof out, sizeof x));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatValue_U32Hex);

void BM_Baseline_ToChars_U32(benchmark::State& state) {
  const auto v = ints();
  char out[64];
  size_t i = 0;
  for (auto _ : state) {
    auto r = std::to_chars(out, out + sizeof out, v[i++ & 4095]);
    *r.ptr = '\0';
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_ToChars_U32);

void BM_Get_any_U32Decimal(benchmark::State& state) {
  std::vector<std::string> texts;
  // The texts are built before timing starts, so only parsing is measured, and
  // BM_Baseline_FromChars_U32 parses the very same strings.
  for (uint32_t x : ints()) texts.push_back(std::to_string(x));
  size_t i = 0;
  for (auto _ : state) {
    uint32_t x = 0;
    benchmark::DoNotOptimize(as_Get_any(&x, texts[i++ & 4095].c_str(), 0x13, sizeof x));
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get_any_U32Decimal);

void BM_Baseline_FromChars_U32(benchmark::State& state) {
  std::vector<std::string> texts;
  for (uint32_t x : ints()) texts.push_back(std::to_string(x));
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ & 4095];
    uint32_t x = 0;
    benchmark::DoNotOptimize(std::from_chars(t.data(), t.data() + t.size(), x));
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_FromChars_U32);

void BM_FormatValue_Float64(benchmark::State& state) {
  const auto v = doubles();
  char out[64];
  size_t i = 0;
  for (auto _ : state) {
    const double x = v[i++ & 4095];
    benchmark::DoNotOptimize(as_FormatValue(out, &x, 0x64, sizeof out, sizeof x));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatValue_Float64);

void BM_FormatValue_Float32(benchmark::State& state) {
  const auto v = doubles();
  char out[64];
  size_t i = 0;
  for (auto _ : state) {
    // Narrowing the same doubles lets the float and double benchmarks format the same numbers at
    // two widths; the float baseline narrows them the same way.
    const float x = static_cast<float>(v[i++ & 4095]);
    benchmark::DoNotOptimize(as_FormatValue(out, &x, 0x63, sizeof out, sizeof x));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatValue_Float32);

void BM_FormatValue_Float64Exp(benchmark::State& state) {
  const auto v = doubles();
  char out[64];
  size_t i = 0;
  for (auto _ : state) {
    const double x = v[i++ & 4095];
    benchmark::DoNotOptimize(as_FormatValue(out, &x, 0x4064, sizeof out, sizeof x));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatValue_Float64Exp);

void BM_Baseline_ToChars_Float32(benchmark::State& state) {
  const auto v = doubles();
  char out[64];
  size_t i = 0;
  for (auto _ : state) {
    auto r = std::to_chars(out, out + sizeof out, static_cast<float>(v[i++ & 4095]));
    *r.ptr = '\0';
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_ToChars_Float32);

void BM_Baseline_ToChars_Float64(benchmark::State& state) {
  const auto v = doubles();
  char out[64];
  size_t i = 0;
  for (auto _ : state) {
    auto r = std::to_chars(out, out + sizeof out, v[i++ & 4095]);
    *r.ptr = '\0';
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_ToChars_Float64);

void BM_Get_any_Float64(benchmark::State& state) {
  std::vector<std::string> texts;
  for (double x : doubles()) {
    char out[64];
    // The parse inputs are the library's own formatted texts of the doubles, so parsing is timed
    // on exactly what formatting produces; push_back(out) takes the text up to its first zero
    // byte.
    as_FormatValue(out, &x, 0x64, sizeof out, sizeof x);
    texts.push_back(out);
  }
  size_t i = 0;
  for (auto _ : state) {
    double x = 0;
    benchmark::DoNotOptimize(as_Get_any(&x, texts[i++ & 4095].c_str(), 0x64, sizeof x));
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get_any_Float64);

void BM_Baseline_FromChars_Float64(benchmark::State& state) {
  std::vector<std::string> texts;
  for (double x : doubles()) {
    char out[64];
    auto r = std::to_chars(out, out + sizeof out, x);
    // No terminator is written here, so the string is built from the range out to r.ptr, the
    // shortest text std::to_chars gives for the value.
    texts.emplace_back(out, r.ptr);
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ & 4095];
    double x = 0;
    benchmark::DoNotOptimize(std::from_chars(t.data(), t.data() + t.size(), x));
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_FromChars_Float64);

}  // namespace

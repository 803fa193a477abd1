// The formatter on a typical log line (a text, integers, a double) beside a
// bare loop that builds the same text with std::to_chars and memcpy; and its
// float conversions %f and %e beside std::to_chars of the same values with
// the same precision.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/text/text.h"

namespace {

const char* const kName = "Line1.Motor.Speed";
const int kItem = 4711;
const uint32_t kRate = 100000;
const double kValue = 1234.5678;
const uint32_t kStatus = 0x00C0FFEE;
// "Line1.Motor.Speed: item 4711 rate 100000 value 1234.568 status 0x00c0ffee"

void BM_FormatSnprintf(benchmark::State& state) {
  char buf[128];
  for (auto _ : state) {
    int n = _snprintf(buf, sizeof buf, "%s: item %d rate %lu value %.3f status 0x%08lx", kName, kItem, kRate, kValue,
                      kStatus);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_FormatSnprintf);

void BM_FormatTagged(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = zq::format("%s: item %d rate %lu value %.3f status 0x%08lx", kName, kItem, kRate, kValue, kStatus);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatTagged);

void BM_FormatWide(benchmark::State& state) {
  char16_t buf[128];
  for (auto _ : state) {
    int n =
        _snwprintf(buf, 128, u"%S: item %d rate %lu value %.3f status 0x%08lx", kName, kItem, kRate, kValue, kStatus);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_FormatWide);

// Baseline: the same text by hand.
void BM_BaselineToChars(benchmark::State& state) {
  char buf[128];
  for (auto _ : state) {
    char* p = buf;
    auto put = [&](const char* s, size_t n) {
      std::memcpy(p, s, n);
      p += n;
    };
    put(kName, std::strlen(kName));
    put(": item ", 7);
    p = std::to_chars(p, buf + sizeof buf, kItem).ptr;
    put(" rate ", 6);
    p = std::to_chars(p, buf + sizeof buf, kRate).ptr;
    put(" value ", 7);
    p = std::to_chars(p, buf + sizeof buf, kValue, std::chars_format::fixed, 3).ptr;
    put(" status 0x", 10);
    char hex[8];
    char* h = std::to_chars(hex, hex + 8, kStatus, 16).ptr;
    size_t hl = static_cast<size_t>(h - hex);
    std::memset(p, '0', 8 - hl);
    p += 8 - hl;
    put(hex, hl);
    *p = 0;
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_BaselineToChars);

// Values of a plant's range: three in four any double within +-1000, the
// others short binary fractions.
std::vector<double> float_values() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> any(-1000.0, 1000.0);
  std::vector<double> v(4096);
  for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 4 == 0) ? static_cast<double>(i) / 8 : any(rng);
  return v;
}

void format_floats(benchmark::State& state, const char* fmt) {
  const auto v = float_values();
  char buf[64];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(_snprintf(buf, sizeof buf, fmt, v[i++ & 4095]));
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations());
}
void to_chars_floats(benchmark::State& state, std::chars_format form) {
  const auto v = float_values();
  char buf[64];
  size_t i = 0;
  for (auto _ : state) {
    auto r = std::to_chars(buf, buf + sizeof buf, v[i++ & 4095], form, 6);
    *r.ptr = '\0';
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FormatFloatF(benchmark::State& state) { format_floats(state, "%f"); }
BENCHMARK(BM_FormatFloatF);
void BM_FormatFloatE(benchmark::State& state) { format_floats(state, "%e"); }
BENCHMARK(BM_FormatFloatE);
void BM_Baseline_ToCharsFixed6(benchmark::State& state) { to_chars_floats(state, std::chars_format::fixed); }
BENCHMARK(BM_Baseline_ToCharsFixed6);
void BM_Baseline_ToCharsScientific6(benchmark::State& state) { to_chars_floats(state, std::chars_format::scientific); }
BENCHMARK(BM_Baseline_ToCharsScientific6);

}  // namespace

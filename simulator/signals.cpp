/*
 * Evaluates generated signals as pure functions of time. signal_value splits t + phase into a
 * whole period count n and a position p within the period, then derives the kind's value from n or
 * p; noise also hashes through mix64. Nothing is shared between calls.
 */
#include "simulator/signals.h"

#include <cmath>
#include <numbers>

namespace zq::sim {
namespace {

uint64_t mix64(uint64_t x) {  // splitmix64 finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

bool signal_valid(const Signal& s) { return s.period_ms > 0 && s.low <= s.high; }

int32_t signal_value(const Signal& s, int64_t t_ms) {
  // An invalid signal returns low before any division, so a zero period is never divided by.
  if (!signal_valid(s)) return s.low;
  // t + phase without overflow: both far inside int64 for any real time, but
  // a caller's phase is not trusted.
  __int128 shifted = static_cast<__int128>(t_ms) + s.phase_ms;
  const __int128 period = s.period_ms;
  __int128 n = shifted / period;
  __int128 p = shifted % period;
  // C++ division truncates toward zero, and this turns it into floor: with period 1000 and t +
  // phase = -1, it gives n = -1 and p = 999.
  if (p < 0) {
    p += period;
    --n;
  }
  const int64_t span = static_cast<int64_t>(s.high) - s.low;  // 0 .. 2^32 - 1
  switch (s.kind) {
    case SignalKind::constant: return s.low;
    case SignalKind::ramp: return static_cast<int32_t>(s.low + static_cast<int64_t>(span * p / period));
    case SignalKind::sine: {
      const double mid = (static_cast<double>(s.low) + s.high) / 2.0;
      const double amp = static_cast<double>(span) / 2.0;
      double v = std::llround(
          mid + amp * std::sin(2.0 * std::numbers::pi * static_cast<double>(p) / static_cast<double>(period)));
      if (v < s.low) v = s.low;
      if (v > s.high) v = s.high;
      return static_cast<int32_t>(v);
    }
    case SignalKind::counter: {
      const __int128 range = static_cast<__int128>(span) + 1;
      // Both factors are reduced first so the product stays small: low 0, high 9, step 3, n = -1
      // gives -3, then k = 7.
      __int128 k = (n % range) * (static_cast<__int128>(s.step) % range) % range;
      if (k < 0) k += range;
      return static_cast<int32_t>(s.low + static_cast<int64_t>(k));
    }
    case SignalKind::noise: {
      const uint64_t range = static_cast<uint64_t>(span) + 1;
      // The value depends only on seed and n, so it holds for the whole period.
      const uint64_t h = mix64(s.seed ^ mix64(static_cast<uint64_t>(static_cast<int64_t>(n))));
      return static_cast<int32_t>(s.low + static_cast<int64_t>(h % range));
    }
  }
  return s.low;
}

}  // namespace zq::sim

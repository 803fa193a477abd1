// Generated signals: deterministic functions of time, so that simulated
// plant values look like plant data and tests can compute every expected
// value from the time of the sample.
#pragma once

#include <cstdint>

#define ZQSIM_API __attribute__((visibility("default")))

namespace zq::sim {

enum class SignalKind : uint8_t {
  constant,  // low
  ramp,      // low -> high over period_ms, then back to low (saw tooth)
  sine,      // between low and high, one cycle per period_ms, starting at the middle going up
  counter,   // low, low + step, ... one step per period_ms, wrapping within low..high
  noise,     // a new pseudo-random value in low..high every period_ms (from seed)
};

struct Signal {
  SignalKind kind = SignalKind::constant;
  int32_t low = 0;
  int32_t high = 0;
  int64_t period_ms = 1000;  // > 0
  int64_t phase_ms = 0;      // the signal at time t is the unshifted signal at t + phase_ms
  int32_t step = 1;          // counter only
  uint64_t seed = 0;         // noise only
};

// True when the signal can be evaluated: period_ms > 0 and low <= high.
ZQSIM_API bool signal_valid(const Signal& s);

// The value of the signal at time t (milliseconds, any epoch; the plant uses
// Unix milliseconds of the platform clock). An invalid signal gives low.
//   ramp:    low + (high - low) * p / period             p = (t + phase) mod period
//   sine:    round(mid + amp * sin(2 pi p / period))     mid = (low + high) / 2, amp = (high - low) / 2
//   counter: low + (n * step) mod (high - low + 1)       n = floor((t + phase) / period)
//   noise:   low + mix64(seed, n) mod (high - low + 1)
// (mod and floor are the mathematical ones, also for times before the epoch.)
ZQSIM_API int32_t signal_value(const Signal& s, int64_t t_ms);

}  // namespace zq::sim

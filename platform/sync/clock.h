// The one clock and the time calls of the platform.
//
// Every time the layer reads (GetTickCount, QueryPerformanceCounter, the wall
// clock of GetSystemTime, _ftime64, zq_time64...) and every timed wait of the
// layer (WaitForSingleObject/WaitForMultipleObjects on events, mutexes,
// semaphores, threads and cross-process events; Sleep and SleepEx) follows
// this clock. Tests may replace it:
//
//   zq::clock_set_manual()          time stands still; only zq::clock_advance
//                                   moves it. Sleep(n) and timed waits block
//                                   until the test advances the clock past
//                                   their deadline (or the object is signalled).
//   zq::clock_set_auto_advance()    Sleep(n) moves the clock by n itself and
//                                   returns at once; a timed wait that is not
//                                   satisfied within a short real grace period
//                                   (clock_set_auto_grace_ms, default 50 ms)
//                                   moves the clock to its deadline and times
//                                   out. What most tests of later modules want.
//   zq::clock_use_real()            back to the real clocks.
//
// In both replaced modes, the tick count and the wall clock move together:
// tick = start tick + elapsed, wall = start time + elapsed. By default a
// replaced clock's tick starts where the active clock's tick stands at the
// switch (the real monotonic tick, or the replaced tick when the clock is
// replaced already), so a tick that anything recorded before the switch (a
// simulated device's connection, a timer) is never thrown into the past or
// the far future. A test that needs a fixed tick passes it explicitly, before
// any peer has recorded one. Nothing in the
// layer sleeps on the real clock while the clock is replaced, apart from the
// auto-advance grace period and the short polls of cross-process waits.
//
// Not on this clock: the communication library's two locks wait on the real
// clock (use std::recursive_timed_mutex with std::chrono::steady_clock for
// them), and critical sections have no timeouts.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace zq {

enum class ClockMode { real, manual, auto_advance };

// 2024-01-01 00:00:00 UTC, the wall time a replaced clock starts at by default.
inline constexpr int64_t kManualClockStartUnixMs = 1704067200000;
// Start tick of a replaced clock that means "the active clock's tick now".
inline constexpr uint64_t kClockTickNow = UINT64_MAX;

// Replaces the clock with a manual one starting at the given wall time (Unix
// milliseconds) and tick count (by default the tick it reads at the switch).
// Calling it again restarts the manual clock from the tick it has reached.
ZQ_API void clock_set_manual(int64_t start_unix_ms = kManualClockStartUnixMs, uint64_t start_tick_ms = kClockTickNow);
// Same, in auto-advance mode.
ZQ_API void clock_set_auto_advance(int64_t start_unix_ms = kManualClockStartUnixMs,
                                   uint64_t start_tick_ms = kClockTickNow);
// Moves a replaced clock forward by ms and wakes every timed wait and sleep
// whose deadline has passed. Ignored (returns false) on the real clock.
ZQ_API bool clock_advance(uint64_t ms);
// Moves a replaced clock forward to the given tick count (never backwards).
ZQ_API bool clock_advance_to_tick(uint64_t tick_ms);
// Back to the real clock; pending timed waits re-check against it. The tick
// goes on from where the replaced clock left it (the real clock moves it on
// from there), never back.
ZQ_API void clock_use_real();
ZQ_API ClockMode clock_mode();
inline bool clock_is_replaced() { return clock_mode() != ClockMode::real; }
// Real milliseconds a timed wait waits for a signal in auto-advance mode
// before it moves the clock to its deadline (default 50).
ZQ_API void clock_set_auto_grace_ms(uint32_t ms);

// Current readings of the active clock.
ZQ_API uint64_t clock_tick_ms();     // monotonic milliseconds (GetTickCount64)
ZQ_API uint64_t clock_tick_100ns();  // monotonic 100 ns units (QueryPerformanceCounter)
ZQ_API int64_t clock_unix_ms();      // wall clock, Unix milliseconds

// Threads currently blocked in a timed wait or sleep of this layer (waits
// without a deadline are not counted). Tests use it to advance a manual clock
// only once the thread under test is waiting.
ZQ_API size_t clock_timed_waiters();
// Blocks (on the real clock, at most real_timeout_ms) until at least n
// threads are in a timed wait or sleep. True when they are.
ZQ_API bool clock_wait_for_timed_waiters(size_t n, uint32_t real_timeout_ms = 10000);

// Wall-time conversions (FILETIME = 100 ns units since 1601-01-01 UTC).
inline constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;  // 1970-01-01 as FILETIME
inline uint64_t filetime_to_u64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME filetime_from_u64(uint64_t v) {
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

}  // namespace zq

// ---------------------------------------------------------------------------
// Time calls. Local time follows TZ.

struct __timeb64 {
  int64_t time;      // seconds since 1970-01-01 UTC
  uint16_t millitm;  // milliseconds
  int16_t timezone;  // minutes west of UTC (standard time)
  int16_t dstflag;   // nonzero while daylight saving time is in effect
};

struct TIME_ZONE_INFORMATION {
  LONG Bias;  // minutes, UTC = local + Bias
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};

ZQ_API DWORD GetTickCount();  // wraps after 49.7 days, as on the original platform
ZQ_API ULONGLONG GetTickCount64();
ZQ_API BOOL QueryPerformanceCounter(LARGE_INTEGER* count);   // 100 ns units
ZQ_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq);  // always 10 000 000
ZQ_API void _ftime64(__timeb64* out);
ZQ_API int64_t _time64(int64_t* out);
ZQ_API int64_t zq_time64(int64_t* out);  // seconds since 1970 on the platform clock
ZQ_API void GetSystemTime(SYSTEMTIME* out);
ZQ_API void GetLocalTime(SYSTEMTIME* out);
ZQ_API void GetSystemTimeAsFileTime(FILETIME* out);
ZQ_API BOOL FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out);
ZQ_API BOOL SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out);
// Local <-> UTC with the TZ rules in effect at the given time (daylight saving
// time of that date, not of today).
ZQ_API BOOL FileTimeToLocalFileTime(const FILETIME* in, FILETIME* out);
ZQ_API BOOL LocalFileTimeToFileTime(const FILETIME* in, FILETIME* out);
// zone == nullptr: the TZ rules. A zone without daylight rules (DaylightDate.wMonth
// == 0) applies Bias + StandardBias; zones with daylight rules fail with
// ERROR_CALL_NOT_IMPLEMENTED.
ZQ_API BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc,
                                            SYSTEMTIME* local);

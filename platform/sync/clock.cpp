/*
 * Keeps one process clock, either the real monotonic and realtime clocks or a replaced clock. A
 * replaced clock is a start tick and a start wall time plus one elapsed counter that moves both
 * together, all held in atomics. The switching calls store those values, publish the mode and call
 * detail::sync_clock_changed so pending timed waits re-check their deadlines. The platform time
 * calls read only clock_tick_100ns and clock_unix_ms, and convert with the calendar arithmetic and
 * the TZ offsets from localtime_r.
 */
#include "platform/sync/clock.h"

#include <time.h>

#include <atomic>
#include <ctime>

#include "platform/sync/calendar.h"
#include "platform/sync/sync_internal.h"
#include "platform/system/lasterror.h"

namespace zq {

namespace {

// Holds a ClockMode as an int; set_replaced stores it after the start values and the elapsed
// reset.
std::atomic<int> g_mode{static_cast<int>(ClockMode::real)};
std::atomic<int64_t> g_start_unix_ms{kManualClockStartUnixMs};
std::atomic<uint64_t> g_start_tick_100ns{0};
std::atomic<uint64_t> g_elapsed_100ns{0};  // manual clock: time since start
std::atomic<uint32_t> g_grace_ms{50};
// Added to the real monotonic clock, so that the tick never steps back when a
// replaced clock that ran ahead hands over to the real one again.
std::atomic<uint64_t> g_real_offset_100ns{0};

// 100 ns units: 1 s and 500000000 ns give 10000000 + 5000000 = 15000000.
uint64_t real_mono_100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 10000000u + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

int64_t real_unix_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// With kClockTickNow, an active tick of 123456789 rounds up to 123460000, so clock_tick_ms reads
// 12346 and each clock_advance(1) adds exactly one.
void set_replaced(ClockMode mode, int64_t start_unix_ms, uint64_t start_tick_ms) {
  // The next whole millisecond: QueryPerformanceCounter never steps back, and
  // the tick moves by exactly what the test advances.
  const uint64_t start =
      start_tick_ms == kClockTickNow ? (clock_tick_100ns() + 9999u) / 10000u * 10000u : start_tick_ms * 10000u;
  g_start_unix_ms.store(start_unix_ms);
  g_start_tick_100ns.store(start);
  // Resetting elapsed makes the wall clock start again at start_unix_ms on every call, even when
  // the tick carries on.
  g_elapsed_100ns.store(0);
  g_mode.store(static_cast<int>(mode));
  detail::sync_clock_changed();
}

}  // namespace

void clock_set_manual(int64_t start_unix_ms, uint64_t start_tick_ms) {
  set_replaced(ClockMode::manual, start_unix_ms, start_tick_ms);
}

void clock_set_auto_advance(int64_t start_unix_ms, uint64_t start_tick_ms) {
  set_replaced(ClockMode::auto_advance, start_unix_ms, start_tick_ms);
}

bool clock_advance(uint64_t ms) {
  if (clock_mode() == ClockMode::real) return false;
  // One counter moves both the tick and the wall clock.
  g_elapsed_100ns.fetch_add(ms * 10000u);
  detail::sync_clock_changed();
  return true;
}

bool clock_advance_to_tick(uint64_t tick_ms) {
  if (clock_mode() == ClockMode::real) return false;
  const uint64_t start = g_start_tick_100ns.load();
  // A target at or before the start tick changes nothing, notifies no waiter and still reports
  // true.
  if (tick_ms * 10000u <= start) return true;
  uint64_t want = tick_ms * 10000u - start;
  uint64_t cur = g_elapsed_100ns.load();
  // Raises elapsed only while it is below want. A concurrent advance that went further wins, and a
  // failed compare_exchange_weak reloads cur.
  while (cur < want && !g_elapsed_100ns.compare_exchange_weak(cur, want)) {
  }
  detail::sync_clock_changed();
  return true;
}

void clock_use_real() {
  if (clock_mode() != ClockMode::real) {
    // If the replaced tick is 5000000 and real plus offset is 4000000, the offset grows by
    // 1000000, so the real tick resumes from 5000000. The offset only ever grows.
    const uint64_t replaced = clock_tick_100ns();
    const uint64_t real = real_mono_100ns() + g_real_offset_100ns.load();
    if (replaced > real) g_real_offset_100ns.fetch_add(replaced - real);
  }
  // Stored and notified even when the clock is real already.
  g_mode.store(static_cast<int>(ClockMode::real));
  detail::sync_clock_changed();
}

ClockMode clock_mode() { return static_cast<ClockMode>(g_mode.load(std::memory_order_relaxed)); }

void clock_set_auto_grace_ms(uint32_t ms) { g_grace_ms.store(ms); }

uint64_t clock_tick_100ns() {
  if (clock_mode() == ClockMode::real) return real_mono_100ns() + g_real_offset_100ns.load();
  return g_start_tick_100ns.load() + g_elapsed_100ns.load();
}

uint64_t clock_tick_ms() { return clock_tick_100ns() / 10000u; }

int64_t clock_unix_ms() {
  if (clock_mode() == ClockMode::real) return real_unix_ms();
  // Elapsed is truncated to whole milliseconds. In real mode the wall clock is CLOCK_REALTIME with
  // no offset.
  return g_start_unix_ms.load() + static_cast<int64_t>(g_elapsed_100ns.load() / 10000u);
}

namespace detail {
uint32_t clock_auto_grace_ms() { return g_grace_ms.load(); }
}  // namespace detail

}  // namespace zq

// ---------------------------------------------------------------------------
// Calendar arithmetic (proleptic Gregorian, days since 1970-01-01).
namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kFileTimeMax = 0x7FFFFFFFFFFFFFFF;

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Unix milliseconds -> SYSTEMTIME (no zone).
void unix_ms_to_systemtime(int64_t ms, SYSTEMTIME* st) {
  // Floor division: -1 ms gives day -1 and rest 86399999, which is 1969-12-31 23:59:59.999.
  int64_t days = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
  int64_t rest = ms - days * kMsPerDay;
  int64_t y;
  unsigned m, d;
  zq::civil_from_days(days, &y, &m, &d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  // Sunday is 0: day 0 gives (0 + 11) % 7 = 4, and day -1 gives 3, a Wednesday.
  st->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  st->wHour = static_cast<WORD>(rest / 3600000);
  st->wMinute = static_cast<WORD>(rest / 60000 % 60);
  st->wSecond = static_cast<WORD>(rest / 1000 % 60);
  st->wMilliseconds = static_cast<WORD>(rest % 1000);
}

bool systemtime_valid(const SYSTEMTIME& st) {
  // The month is checked before days_in_month, so its table index stays within 0..11.
  return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
         st.wDay <= days_in_month(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
         st.wMilliseconds < 1000;
}

int64_t systemtime_to_unix_ms(const SYSTEMTIME& st) {
  // No range check here; each caller validates first with systemtime_valid.
  return zq::days_from_civil(st.wYear, st.wMonth, st.wDay) * kMsPerDay + st.wHour * 3600000LL + st.wMinute * 60000LL +
         st.wSecond * 1000LL + st.wMilliseconds;
}

// Offset of local time from UTC (seconds east) at a Unix time, by TZ.
long local_offset_s(int64_t unix_s, int* is_dst = nullptr) {
  time_t t = static_cast<time_t>(unix_s);
  tm parts{};
  // On failure the offset is 0 and is_dst is left as it was.
  if (!localtime_r(&t, &parts)) return 0;
  if (is_dst) *is_dst = parts.tm_isdst > 0;
  return parts.tm_gmtoff;
}

// Rounds toward minus infinity for positive b: floor_div(-1500, 1000) is -2.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

// Truncated to 32 bits.
DWORD GetTickCount() { return static_cast<DWORD>(zq::clock_tick_ms()); }
ULONGLONG GetTickCount64() { return zq::clock_tick_ms(); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  // In 100 ns units, to match the frequency of 10000000.
  count->QuadPart = static_cast<LONGLONG>(zq::clock_tick_100ns());
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq) {
  if (!freq) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  freq->QuadPart = 10000000;
  return TRUE;
}

void _ftime64(__timeb64* out) {
  if (!out) return;
  int64_t ms = zq::clock_unix_ms();
  int64_t s = floor_div(ms, 1000);
  int dst = 0;
  local_offset_s(s, &dst);
  // Fills ::timezone (seconds west, standard time), which is turned into minutes below.
  tzset();
  out->time = s;
  // Stays non-negative before 1970: -1500 ms gives time -2 and millitm 500.
  out->millitm = static_cast<uint16_t>(ms - s * 1000);
  out->timezone = static_cast<int16_t>(::timezone / 60);
  out->dstflag = static_cast<int16_t>(dst ? 1 : 0);
}

int64_t zq_time64(int64_t* out) {
  int64_t s = floor_div(zq::clock_unix_ms(), 1000);
  if (out) *out = s;
  return s;
}

int64_t _time64(int64_t* out) { return zq_time64(out); }

void GetSystemTime(SYSTEMTIME* out) {
  if (out) unix_ms_to_systemtime(zq::clock_unix_ms(), out);
}

void GetLocalTime(SYSTEMTIME* out) {
  if (!out) return;
  int64_t ms = zq::clock_unix_ms();
  // The offset is the one in effect at that UTC instant.
  unix_ms_to_systemtime(ms + local_offset_s(floor_div(ms, 1000)) * 1000LL, out);
}

void GetSystemTimeAsFileTime(FILETIME* out) {
  if (out) {
    *out = zq::filetime_from_u64(static_cast<uint64_t>(zq::clock_unix_ms() * 10000 + zq::kFileTimeUnixEpoch));
  }
}

BOOL FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out) {
  if (!in || !out) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  uint64_t v = zq::filetime_to_u64(*in);
  // Refuses values with the top bit set, so the signed conversion below keeps the value.
  if (v > static_cast<uint64_t>(kFileTimeMax)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t ms = floor_div(static_cast<int64_t>(v) - zq::kFileTimeUnixEpoch, 10000);
  unix_ms_to_systemtime(ms, out);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out) {
  if (!in || !out) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (!systemtime_valid(*in)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = zq::filetime_from_u64(static_cast<uint64_t>(systemtime_to_unix_ms(*in) * 10000 + zq::kFileTimeUnixEpoch));
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* in, FILETIME* out) {
  if (!in || !out) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  int64_t v = static_cast<int64_t>(zq::filetime_to_u64(*in));
  int64_t off = local_offset_s(floor_div(v - zq::kFileTimeUnixEpoch, 10000000)) * 10000000LL;
  // Refuses a negative input and a result before 1601.
  if (v < 0 || v + off < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = zq::filetime_from_u64(static_cast<uint64_t>(v + off));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* in, FILETIME* out) {
  if (!in || !out) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  int64_t v = static_cast<int64_t>(zq::filetime_to_u64(*in));
  int64_t local_s = floor_div(v - zq::kFileTimeUnixEpoch, 10000000);
  // The offset at the UTC time we are looking for: try the offset at the
  // local reading, then the offset at the corrected time.
  long off = local_offset_s(local_s);
  // The second lookup uses the offset at the first UTC guess. With +3600 at the local reading, the
  // guess is local_s - 3600, and the offset there is the one applied. This matters near a daylight
  // saving change.
  off = local_offset_s(local_s - off);
  int64_t r = v - static_cast<int64_t>(off) * 10000000LL;
  if (v < 0 || r < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = zq::filetime_from_u64(static_cast<uint64_t>(r));
  return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc, SYSTEMTIME* local) {
  if (!utc || !local) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (!systemtime_valid(*utc)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t ms = systemtime_to_unix_ms(*utc);
  int64_t off_ms;
  // A null zone means the TZ rules at that instant.
  if (!zone) {
    off_ms = local_offset_s(floor_div(ms, 1000)) * 1000LL;
  } else if (zone->DaylightDate.wMonth == 0) {
    // Bias is minutes west: Bias -60 and StandardBias 0 give +3600000 ms, local time one hour
    // ahead of UTC.
    off_ms = -static_cast<int64_t>(zone->Bias + zone->StandardBias) * 60000;
  } else {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  unix_ms_to_systemtime(ms + off_ms, local);
  // Refuses a shifted result outside the SYSTEMTIME year range 1601..30827.
  if (!systemtime_valid(*local)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

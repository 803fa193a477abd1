// DATE: days since 1899-12-30 00:00, the fraction is the time of day.
//
// Negative dates follow the original platform's rule: the integer part counts
// days back from 1899-12-30 and the fraction is still the time of day counted
// forward, so -1.25 is 1899-12-29 06:00 (not 1899-12-28 18:00), and -0.5 and
// 0.5 both name 1899-12-30 12:00.
//
// SystemTimeToVariantTime ignores wMilliseconds and VariantTimeToSystemTime
// rounds to the nearest second and answers wMilliseconds = 0, as the original
// does. The valid range is 0100-01-01 to 9999-12-31 23:59:59.
//
// zq::date_from_unix_ms / zq::unix_ms_from_date convert without a time zone
// (UTC) and keep milliseconds.
#include <cmath>
#include <cstdint>

#include "platform/com/oleauto.h"
#include "platform/sync/calendar.h"

using zq::civil_from_days;
using zq::days_from_civil;

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kUnixEpochDate = 25569;  // 1970-01-01 as a DATE

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

const int64_t kMinDay = days_from_civil(100, 1, 1) + kUnixEpochDate;     // -657434
const int64_t kMaxDay = days_from_civil(9999, 12, 31) + kUnixEpochDate;  // 2958465

// Combines a calendar day (DATE day number) and a time of day in
// milliseconds into a DATE with the negative-date rule.
DATE make_date(int64_t day, int64_t ms_of_day) {
  const double frac = static_cast<double>(ms_of_day) / kMsPerDay;
  return day >= 0 ? static_cast<double>(day) + frac : static_cast<double>(day) - frac;
}

// Splits a DATE into its calendar day and the time of day in units of
// `unit` milliseconds (rounded to the nearest unit, carrying into the day).
void split_date(DATE d, int64_t unit, int64_t& day, int64_t& units) {
  const double whole = std::trunc(d);
  const double frac = std::fabs(d - whole);
  const int64_t per_day = kMsPerDay / unit;
  day = static_cast<int64_t>(whole);
  units = std::llround(frac * static_cast<double>(per_day));
  if (units >= per_day) {  // rounded up to the next midnight
    units -= per_day;
    day += 1;
  }
}

}  // namespace

INT SystemTimeToVariantTime(SYSTEMTIME* st, DOUBLE* pvtime) {
  if (!st || !pvtime) return FALSE;
  if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > days_in_month(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59)
    return FALSE;
  const int64_t day = days_from_civil(st->wYear, st->wMonth, st->wDay) + kUnixEpochDate;
  const int64_t ms = (st->wHour * 3600 + st->wMinute * 60 + st->wSecond) * int64_t{1000};
  *pvtime = make_date(day, ms);
  return TRUE;
}

INT VariantTimeToSystemTime(DOUBLE vtime, SYSTEMTIME* st) {
  if (!st || !std::isfinite(vtime) || vtime <= static_cast<double>(kMinDay - 1) ||
      vtime >= static_cast<double>(kMaxDay + 1))
    return FALSE;
  int64_t day, secs;
  split_date(vtime, 1000, day, secs);
  if (day < kMinDay || day > kMaxDay) return FALSE;
  int64_t y;
  unsigned m, d;
  civil_from_days(day - kUnixEpochDate, &y, &m, &d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  // 1970-01-01 was a Thursday (4).
  st->wDayOfWeek = static_cast<WORD>((((day - kUnixEpochDate) % 7 + 7) % 7 + 4) % 7);
  st->wHour = static_cast<WORD>(secs / 3600);
  st->wMinute = static_cast<WORD>(secs / 60 % 60);
  st->wSecond = static_cast<WORD>(secs % 60);
  st->wMilliseconds = 0;
  return TRUE;
}

namespace zq {

DATE date_from_unix_ms(int64_t ms) {
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    days -= 1;
  }
  return make_date(days + kUnixEpochDate, rest);
}

int64_t unix_ms_from_date(DATE d) {
  if (std::isnan(d)) return INT64_MIN;
  // Saturate to the DATE range so that the arithmetic below cannot overflow.
  if (d < static_cast<double>(kMinDay)) d = static_cast<double>(kMinDay);
  if (d > static_cast<double>(kMaxDay + 1)) d = static_cast<double>(kMaxDay + 1);
  int64_t day, ms;
  split_date(d, 1, day, ms);
  return (day - kUnixEpochDate) * kMsPerDay + ms;
}

}  // namespace zq

/*
 * Converts between local calendar times, DATE values and milliseconds since 1970 through mktime
 * and localtime_r. ms_from_local_date splits a DATE into calendar fields and passes them to
 * ms_from_local_time, while local_date_from_ms runs the reverse through localtime_r.
 */
#include "history/hda_time.h"

#include <cerrno>
#include <cmath>
#include <ctime>

#include "platform/com/oleauto.h"

namespace zq::history {

bool ms_from_local_time(int year, int month, int day, int hour, int minute, int second, double* ms) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the local rules decide
  // mktime also returns -1 for one second before 1970, so only -1 with errno set counts as
  // failure.
  errno = 0;
  const time_t t = std::mktime(&tm);
  if (t == time_t(-1) && errno != 0) return false;
  *ms = double(t) * 1000.0;
  return true;
}

bool ms_from_local_date(DATE date, uint32_t msec, double* ms) {
  if (!std::isfinite(date)) return false;
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(date, &st)) return false;
  double whole = 0;
  if (!ms_from_local_time(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, &whole)) return false;
  *ms = whole + double(msec);
  return true;
}

bool local_date_from_ms(double ms, DATE* date, uint32_t* msec) {
  if (!std::isfinite(ms)) return false;
  // Flooring keeps the remainder non-negative: -1500 ms gives secs -2 and rest 500.
  const double secs = std::floor(ms / 1000.0);
  // Bounds secs so the time_t cast stays defined.
  if (secs < -1e15 || secs > 1e15) return false;
  const time_t t = time_t(secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return false;
  SYSTEMTIME st{};
  st.wYear = WORD(tm.tm_year + 1900);
  st.wMonth = WORD(tm.tm_mon + 1);
  st.wDay = WORD(tm.tm_mday);
  st.wDayOfWeek = WORD(tm.tm_wday);
  st.wHour = WORD(tm.tm_hour);
  st.wMinute = WORD(tm.tm_min);
  st.wSecond = WORD(tm.tm_sec);
  double d = 0;
  if (!SystemTimeToVariantTime(&st, &d)) return false;
  *date = d;
  double rest = ms - secs * 1000.0;
  // Keeps msec within 0..999 when floating-point rounding of large values pushes the remainder
  // outside.
  if (rest < 0) rest = 0;
  if (rest > 999) rest = 999;
  *msec = uint32_t(rest);
  return true;
}

}  // namespace zq::history

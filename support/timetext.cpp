// Local time texts of logs, CSV export and file names.
#include <cmath>
#include <string>

#include "platform/sync/clock.h"
#include "platform/text/datefmt.h"
#include "platform/text/text.h"
#include "support/functions.h"

// ---------------------------------------------------------------------------
// time texts

namespace {

// Local SYSTEMTIME of whole seconds since 1970 (milliseconds 0).
bool local_time(int64_t seconds, SYSTEMTIME* st) {
  // The lower bound is the FILETIME origin, 11644473600 seconds before 1970, so the 100-ns count
  // below never goes negative.
  constexpr int64_t kMaxSeconds = 253402300799;  // 9999-12-31 23:59:59
  if (seconds < -11644473600 || seconds > kMaxSeconds) return false;
  // Seconds become 100-ns FILETIME units; the largest accepted value, about 2.5e18, fits in int64.
  const uint64_t ft = static_cast<uint64_t>(zq::kFileTimeUnixEpoch + seconds * 10000000);
  FILETIME utc = zq::filetime_from_u64(ft), local{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, st)) return false;
  // The conversion's milliseconds and weekday are cleared; time_text appends its own milliseconds.
  st->wMilliseconds = 0;
  st->wDayOfWeek = 0;
  return true;
}

void time_text(double ms, const char* separator, const char* ms_format, CBstr& text) {
  text.Empty();
  // Non-finite values, and magnitudes too large to convert safely, leave the text empty.
  if (!std::isfinite(ms) || std::fabs(ms) > 9.2e18) return;
  const int64_t seconds = static_cast<int64_t>(ms / 1000.0);  // cut toward zero
  // Example: 1234567.8 ms gives seconds 1234 and milli 567, with the fraction of a millisecond cut
  // away.
  const int milli = static_cast<int>(ms - static_cast<double>(seconds) * 1000.0);
  SYSTEMTIME st{};
  if (!local_time(seconds, &st)) return;
  char date[512];
  char time[512];
  if (!GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, sizeof date)) return;
  // This picture together with TIME_FORCE24HOURFORMAT gives two-digit 24-hour time whatever the
  // locale's own time form.
  if (!GetTimeFormatA(LOCALE_USER_DEFAULT, TIME_FORCE24HOURFORMAT, &st, "hh':'mm':'ss", time, sizeof time)) return;
  text = (std::string(date) + separator + time + zq::format(ms_format, milli)).c_str();
}

}  // namespace

void FormatTimeText(double ms, CBstr& text) { time_text(ms, " ", ".%03d", text); }

void FormatCsvTimeText(double ms, CBstr& text) { time_text(ms, ",", ";%03d", text); }

void FormatFileTimeStamp(int32_t seconds, CBstr& text) {
  text.Empty();
  SYSTEMTIME st{};
  if (!local_time(seconds, &st)) return;
  // The year modulo 100 comes first, then month, day, hour, minute and second, two digits each.
  text.Format(u"%02d%02d%02d%02d%02d%02d", st.wYear % 100, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

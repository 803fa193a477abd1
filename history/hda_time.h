// Times at the history server's interface: DATE values are local times
// (days since 1899-12-30, $TZ decides daylight saving), record times are
// milliseconds since 1970 (UTC). The one conversion between local time and
// record times for the server and zq-export (static library zqhistorycsv).
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace zq::history {

// A local DATE (whole seconds, rounded to the nearest) plus milliseconds
// -> milliseconds since 1970, through the broken-down local time with
// daylight saving decided by the local rules. False for a DATE outside the
// calendar.
bool ms_from_local_date(DATE date, uint32_t msec, double* ms);

// A local calendar time in whole seconds (month 1-12, day 1-31; fields out
// of range carry over as mktime carries them) -> milliseconds since 1970,
// daylight saving decided by the local rules. False when the time cannot be
// represented.
bool ms_from_local_time(int year, int month, int day, int hour, int minute, int second, double* ms);

// Milliseconds since 1970 -> the local DATE of the whole seconds and the
// remaining milliseconds (0..999). False for a time outside the calendar.
bool local_date_from_ms(double ms, DATE* date, uint32_t* msec);

// Seconds and milliseconds given separately -> milliseconds since 1970.
inline double ms_from_parts(int32_t seconds, int32_t msec) { return double(seconds) * 1000.0 + double(msec); }

}  // namespace zq::history

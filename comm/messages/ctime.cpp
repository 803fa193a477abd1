// Controller time conversions (see ctime.h).
#include "comm/messages/ctime.h"

#include <cstring>
#include <span>
#include <string>

#include "comm/core/asformat.h"
#include "comm/core/aslog.h"
#include "comm/messages/attroverride.h"
#include "formats/bytes.h"
#include "platform/sync/clock.h"

namespace {

namespace zb = zq::bytes;

constexpr uint32_t kClassTime = 0x8B;
constexpr uint16_t kInstanceTable = 1;
constexpr uint16_t kFirstYearFlag = 0x80;
constexpr uint16_t kDefaultTimeFormat = 0x400;
constexpr uint32_t kMaxDays = 65535;

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

const char* const kStatusTexts[18] = {"no error code",
                                      "Unsupported format option",
                                      "Year after 2151",
                                      "Year before 1601",
                                      "Invalid date time format",
                                      "Bad Month",
                                      "Bad Day",
                                      "Bad Day - Not Leap Year",
                                      "Bad Hours",
                                      "Bad Minutes",
                                      "Bad Seconds",
                                      "Bad Milliseconds",
                                      "Bad Month for Year 2151",
                                      "Bad Day for Jun-2151",
                                      "LTIME value truncated",
                                      "FILETIME value truncated",
                                      "DATE_AND_TIME value truncated",
                                      ""};

// The broken-down date and time of a record (microseconds held wide, so a
// parsed millisecond field never wraps before validation).
struct Civil {
  uint32_t year = 1601, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint64_t micro = 0;
};

uint16_t first_year_of(uint16_t y) { return y == 1972 ? 1972 : 1970; }

bool is_leap(uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t days_in_month(uint64_t y, uint32_t m) {
  static const uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Leap years in [1, y).
uint64_t leaps_before(uint64_t y) {
  if (y == 0) return 0;
  const uint64_t p = y - 1;
  return p / 4 - p / 100 + p / 400;
}

// Days of the months before `month` (months above 12 count as 12).
uint64_t days_before_month(uint64_t year, uint32_t month) {
  uint64_t n = 0;
  for (uint32_t m = 1; m < month && m <= 12; ++m) n += days_in_month(year, m);
  return n;
}

// Day number of a date from 1 January of `first` (year >= first).
uint64_t day_number(const Civil& c, uint16_t first) {
  const uint64_t years = uint64_t(c.year) - first;
  uint64_t n = 365 * years + (leaps_before(c.year) - leaps_before(first));
  n += days_before_month(c.year, c.month);
  n += c.day ? c.day - 1 : 0;
  return n;
}

Civil civil_of_days(uint64_t days, uint16_t first) {
  Civil c;
  c.year = first;
  for (;;) {
    const uint64_t len = is_leap(c.year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++c.year;
  }
  c.month = 1;
  while (c.month < 12 && days >= days_in_month(c.year, c.month)) days -= days_in_month(c.year, c.month++);
  c.day = uint32_t(days) + 1;
  return c;
}

uint16_t validate(const Civil& c) {
  if (c.year < 1601) return kTimeYearBefore1601;
  if (c.year > 2151) return kTimeYearAfter2151;
  if (c.year == 2151 && c.month > 6) return kTimeBadMonth2151;
  if (c.year == 2151 && c.month == 6 && c.day > 6) return kTimeBadDayJun2151;
  if (c.month < 1 || c.month > 12) return kTimeBadMonth;
  if (c.month == 2 && c.day == 29 && !is_leap(c.year)) return kTimeBadDayNotLeap;
  if (c.day == 0 || c.day > days_in_month(c.year, c.month)) return kTimeBadDay;
  if (c.hour > 23) return kTimeBadHours;
  if (c.minute > 59) return kTimeBadMinutes;
  if (c.second > 59) return kTimeBadSeconds;
  if (c.micro / 1000 > 999) return kTimeBadMilliseconds;
  return kTimeOk;
}

std::span<const uint8_t> rec(const uint8_t* r) { return {r, kDateTimeSize}; }
std::span<uint8_t> rec(uint8_t* r) { return {r, kDateTimeSize}; }

Civil load_civil(const uint8_t* r) {
  Civil c;
  auto b = rec(r);
  c.year = zb::get<uint32_t>(b, kDtYearAt);
  c.month = zb::get<uint32_t>(b, kDtMonthAt);
  c.day = zb::get<uint32_t>(b, kDtDayAt);
  c.hour = zb::get<uint32_t>(b, kDtHourAt);
  c.minute = zb::get<uint32_t>(b, kDtMinuteAt);
  c.second = zb::get<uint32_t>(b, kDtSecondAt);
  c.micro = zb::get<uint32_t>(b, kDtMicroAt);
  return c;
}

// Zeroes the record and writes the date and time fields.
void store_civil(uint8_t* r, const Civil& c) {
  auto b = rec(r);
  zb::fill(b, 0, kDateTimeSize);
  zb::store<uint32_t>(b, kDtYearAt, c.year);
  zb::store<uint32_t>(b, kDtMonthAt, c.month);
  zb::store<uint32_t>(b, kDtDayAt, c.day);
  zb::store<uint32_t>(b, kDtHourAt, c.hour);
  zb::store<uint32_t>(b, kDtMinuteAt, c.minute);
  zb::store<uint32_t>(b, kDtSecondAt, c.second);
  zb::store<uint32_t>(b, kDtMicroAt, uint32_t(c.micro));
}

uint64_t ms_of_day(const Civil& c) {
  return ((uint64_t(c.hour) * 60 + c.minute) * 60 + c.second) * 1000 + c.micro / 1000;
}

uint64_t ltime_of(const Civil& c, uint16_t first) {
  if (c.year < first) return ~uint64_t(0);
  return (day_number(c, first) * kMsPerDayTime + ms_of_day(c)) * 1000;
}

uint16_t civil_of_ltime(Civil* c, uint64_t lt, uint16_t first) {
  uint16_t status = kTimeOk;
  *c = Civil{};
  c->year = first;
  if (lt == 0) return kTimeOk;
  if (lt > kLtimeMax) {
    lt = kLtimeMax;
    status = kTimeLtimeCut;
  }
  const uint64_t ms = lt / 1000, rest = lt % 1000;
  const uint64_t days = ms / kMsPerDayTime;
  if (days > kMaxDays) return kTimeTooManyDays;
  const uint64_t day_ms = ms % kMsPerDayTime;
  *c = civil_of_days(days, first);
  c->micro = (day_ms % 1000) * 1000 + rest;
  const uint64_t secs = day_ms / 1000;
  c->hour = uint32_t(secs / 3600);
  c->minute = uint32_t(secs / 60 % 60);
  c->second = uint32_t(secs % 60);
  return status;
}

// Writes `s` into the caller's buffer; false (empty text) when it does not fit.
bool put_text(char* out, uint32_t size, const std::string& s) {
  if (!out || size == 0) return false;
  if (s.size() + 1 > size) {
    out[0] = 0;
    return false;
  }
  std::memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

std::string format_civil(const Civil& c, uint16_t style) {
  const unsigned ms = unsigned(c.micro / 1000);
  const char* month = kMonths[c.month - 1];
  const uint16_t wd = oa_GetWeekday(c.year, c.month, c.day);
  const char* weekday = wd < 7 ? kWeekdays[wd] : "???";
  switch (style) {
    case 1: return zc::format("%u-%s-%u %02u:%02u:%02u.%03u", c.day, month, c.year, c.hour, c.minute, c.second, ms);
    case 2: return zc::format("%02u-%s-%u %02u:%02u:%02u.%03u", c.day, month, c.year, c.hour, c.minute, c.second, ms);
    case 3:
      return zc::format("%s %s %02u %02u:%02u:%02u.%03u %u", weekday, month, c.day, c.hour, c.minute, c.second, ms,
                        c.year);
    case 4: return zc::format("%s %02u %u %02u:%02u:%02u", month, c.day, c.year, c.hour, c.minute, c.second);
    default:  // 5
      return zc::format("%s %02u %u %02u:%02u:%02u.%03u", month, c.day, c.year, c.hour, c.minute, c.second, ms);
  }
}

bool style_supported(uint16_t style) { return style >= 1 && style <= 5; }

uint16_t text_of_civil(char* text, uint32_t size, const Civil& c, uint16_t style) {
  if (text && size) text[0] = 0;
  const uint16_t v = validate(c);
  if (v) return v;
  if (!style_supported(style)) {
    put_text(text, size, "01-Jan-1601 00:00:00.000");
    return kTimeBadStyle;
  }
  return put_text(text, size, format_civil(c, style)) ? kTimeOk : kTimeBadFormat;
}

// A decimal field (digits up to the first other character), capped so it
// never wraps.
uint64_t field_number(const std::string& f) {
  uint64_t v = 0;
  for (char ch : f) {
    if (ch < '0' || ch > '9') break;
    v = v * 10 + uint64_t(ch - '0');
    if (v > 0xFFFFFFFFULL) v = 0xFFFFFFFFULL + 1;
  }
  return v;
}

uint32_t clamp32(uint64_t v) { return v > 0xFFFFFFFFULL ? 0xFFFFFFFFU : uint32_t(v); }

uint16_t parse_civil(Civil* out, const char* text, uint16_t style) {
  if (!style_supported(style)) return kTimeBadStyle;
  if (!text) return kTimeBadFormat;
  const size_t len = strnlen(text, kTimeTextWork);
  if (len >= kTimeTextWork) return kTimeBadFormat;
  std::string fields[9];
  size_t n = 0;
  std::string cur;
  for (size_t i = 0; i <= len; ++i) {
    const char ch = i < len ? text[i] : ' ';
    if (ch == ' ' || ch == '-' || ch == ':' || ch == '.') {
      if (!cur.empty()) {
        if (n == std::size(fields)) return kTimeBadFormat;
        fields[n++] = cur;
        cur.clear();
      }
    } else {
      cur += ch;
    }
  }
  // Positions of month, day, year, hour (minute, second, ms follow the hour).
  size_t want = 0, month_at = 0, day_at = 0, year_at = 0, hour_at = 0;
  bool has_ms = true;
  switch (style) {
    case 3: want = 8, month_at = 1, day_at = 2, hour_at = 3, year_at = 7; break;
    case 1:
    case 2: want = 7, day_at = 0, month_at = 1, year_at = 2, hour_at = 3; break;
    case 4: want = 6, month_at = 0, day_at = 1, year_at = 2, hour_at = 3, has_ms = false; break;
    default: want = 7, month_at = 0, day_at = 1, year_at = 2, hour_at = 3; break;
  }
  if (n != want) return kTimeBadFormat;
  Civil c;
  c.month = 0;
  for (uint32_t m = 0; m < 12; ++m) {
    if (strcasecmp(fields[month_at].c_str(), kMonths[m]) == 0) c.month = m + 1;
  }
  if (c.month == 0) return kTimeBadMonth;
  c.day = clamp32(field_number(fields[day_at]));
  c.year = clamp32(field_number(fields[year_at]));
  c.hour = clamp32(field_number(fields[hour_at]));
  c.minute = clamp32(field_number(fields[hour_at + 1]));
  c.second = clamp32(field_number(fields[hour_at + 2]));
  c.micro = has_ms ? field_number(fields[hour_at + 3]) * 1000 : 0;
  const uint16_t v = validate(c);
  if (v) return v;
  *out = c;
  return kTimeOk;
}

}  // namespace

extern "C" {

const char* oa_GetTimeStatusText(uint16_t status) { return kStatusTexts[status > 17 ? 0 : status]; }

uint16_t oa_GetWeekday(uint32_t year, uint32_t month, uint32_t day) {
  if (year < 1601) return 7;
  if (month < 1 || month > 12) return 8;
  if (day < 1 || day > 31) return 9;
  if (month == 2 && day > 28 && !is_leap(year)) return 10;
  if (day > days_in_month(year, month)) return 11;
  uint64_t n = 365 * uint64_t(year - 1601) + (leaps_before(year) - leaps_before(1601));
  n += days_before_month(year, month) + day;
  // 1 January 1601 is a Monday: n = 1 there.
  return uint16_t(n % 7);
}

uint16_t oa_ValidateDateTime(const uint8_t* record) {
  return record ? validate(load_civil(record)) : uint16_t(kTimeBadFormat);
}

void oa_GetLTIMEFromDateTime(uint64_t* ltime, const uint8_t* record, uint16_t firstYear) {
  if (!ltime || !record) return;
  *ltime = ltime_of(load_civil(record), first_year_of(firstYear));
}

uint16_t oa_GetDateTimeFromLTIME(uint8_t* record, uint64_t ltime, uint16_t firstYear) {
  Civil c;
  const uint16_t status = civil_of_ltime(&c, ltime, first_year_of(firstYear));
  if (record) store_civil(record, c);
  return status;
}

uint16_t oa_GetASCIIFromDateTime(char* text, uint32_t textSize, const uint8_t* record, uint16_t style) {
  if (!record) return kTimeBadFormat;
  return text_of_civil(text, textSize, load_civil(record), style);
}

uint16_t oa_GetASCIIFromLTIME(char* text, uint32_t textSize, uint64_t ltime, uint16_t style, uint16_t firstYear) {
  Civil c;
  const uint16_t status = civil_of_ltime(&c, ltime, first_year_of(firstYear));
  const uint16_t t = text_of_civil(text, textSize, c, style);
  return t ? t : status;
}

uint16_t oa_GetTimeFirstYear(uint16_t attribute) {
  uint16_t format = kDefaultTimeFormat;
  if (!oa_GetSpecialFormat(kClassTime, kInstanceTable, attribute, &format)) format = kDefaultTimeFormat;
  return (format & 0xFF & kFirstYearFlag) ? 1972 : 1970;
}

uint16_t oa_GetDateTimeFromASCII(uint8_t* record, const char* text, uint16_t style) {
  Civil c;
  const uint16_t status = parse_civil(&c, text, style);
  if (status || !record) return status;
  store_civil(record, c);
  auto b = rec(record);
  zb::store<uint64_t>(b, kDtLtime1At, ltime_of(c, oa_GetTimeFirstYear(1)));
  zb::store<uint64_t>(b, kDtLtime6At, ltime_of(c, oa_GetTimeFirstYear(6)));
  zb::store<uint64_t>(b, kDtLtime11At, ltime_of(c, oa_GetTimeFirstYear(11)));
  return kTimeOk;
}

uint16_t oa_GetDateTimeFromDateAndTime(const uint8_t* dateAndTime, uint16_t firstYear, uint8_t* record) {
  if (!dateAndTime) return kTimeBadFormat;
  std::span<const uint8_t> b(dateAndTime, kDateAndTimeSize);
  uint32_t ms = zb::get<uint32_t>(b, 0);
  const uint16_t days = zb::get<uint16_t>(b, 4);
  uint16_t status = kTimeOk;
  if (ms > kMsPerDayTime - 1) {
    ms = kMsPerDayTime - 1;
    status = kTimeDateAndTimeCut;
  }
  const uint16_t s = oa_GetDateTimeFromLTIME(record, (uint64_t(days) * kMsPerDayTime + ms) * 1000, firstYear);
  return status ? status : s;
}

void oa_GetDateAndTimeFromDateTime(uint16_t firstYear, const uint8_t* record, uint8_t* dateAndTime) {
  if (!record || !dateAndTime) return;
  const uint16_t first = first_year_of(firstYear);
  const Civil c = load_civil(record);
  uint32_t ms = 0;
  uint16_t days = kMaxDays;
  if (c.year >= first) {
    const uint64_t n = day_number(c, first);
    if (n <= kMaxDays) {
      days = uint16_t(n);
      ms = uint32_t(ms_of_day(c));
    }
  }
  std::span<uint8_t> b(dateAndTime, kDateAndTimeSize);
  zb::store<uint32_t>(b, 0, ms);
  zb::store<uint16_t>(b, 4, days);
}

uint16_t oa_GetLTIMEFromASCII(uint64_t* ltime, const char* text, uint16_t style, uint16_t firstYear) {
  Civil c;
  const uint16_t status = parse_civil(&c, text, style);
  if (status == kTimeOk && ltime) *ltime = ltime_of(c, first_year_of(firstYear));
  return status;
}

uint16_t oa_GetDateAndTimeFromASCII(uint8_t* dateAndTime, const char* text, uint16_t style, uint16_t firstYear) {
  uint8_t record[kDateTimeSize];
  const uint16_t status = oa_GetDateTimeFromASCII(record, text, style);
  if (status == kTimeOk) oa_GetDateAndTimeFromDateTime(firstYear, record, dateAndTime);
  return status;
}

uint16_t oa_GetFILETIMEFromASCII(FILETIME* out, const char* text, uint16_t style) {
  Civil c;
  const uint16_t status = parse_civil(&c, text, style);
  if (status || !out) return status;
  SYSTEMTIME st{};
  st.wYear = WORD(c.year);
  st.wMonth = WORD(c.month);
  st.wDayOfWeek = oa_GetWeekday(c.year, c.month, c.day);
  st.wDay = WORD(c.day);
  st.wHour = WORD(c.hour);
  st.wMinute = WORD(c.minute);
  st.wSecond = WORD(c.second);
  st.wMilliseconds = WORD(c.micro / 1000);
  return SystemTimeToFileTime(&st, out) ? kTimeOk : kTimeBadFormat;
}

uint16_t oa_GetASCIIFromFILETIME(char* text, uint32_t textSize, const FILETIME* in, uint16_t style) {
  if (text && textSize) text[0] = 0;
  if (!in) return kTimeBadFormat;
  FILETIME ft = *in;
  uint16_t status = kTimeOk;
  const uint64_t v = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  if (v > kTimeFileTimeMax) {
    ft.dwLowDateTime = DWORD(kTimeFileTimeMax);
    ft.dwHighDateTime = DWORD(kTimeFileTimeMax >> 32);
    status = kTimeFileTimeCut;
  }
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&ft, &st)) return kTimeBadFormat;
  Civil c;
  c.year = st.wYear;
  c.month = st.wMonth;
  c.day = st.wDay;
  c.hour = st.wHour;
  c.minute = st.wMinute;
  c.second = st.wSecond;
  c.micro = uint64_t(st.wMilliseconds) * 1000;
  const uint16_t t = text_of_civil(text, textSize, c, style);
  return t ? t : status;
}

uint16_t oa_GetASCIIFromDateAndTime(char* text, uint32_t textSize, const uint8_t* dateAndTime, uint16_t style,
                                    uint16_t firstYear) {
  if (text && textSize) text[0] = 0;
  uint8_t record[kDateTimeSize];
  const uint16_t status = oa_GetDateTimeFromDateAndTime(dateAndTime, firstYear, record);
  if (status == kTimeBadFormat) return status;
  const uint16_t t = oa_GetASCIIFromDateTime(text, textSize, record, style);
  return t ? t : status;
}

void oa_DisplayLTIME(const uint8_t* bytes, uint16_t length, uint16_t style, const char* label, uint16_t firstYear) {
  if (!bytes || length < 8) return;
  const uint64_t lt = zb::get<uint64_t>(std::span<const uint8_t>(bytes, length), 0);
  char text[kTimeTextWork];
  const uint16_t status = oa_GetASCIIFromLTIME(text, sizeof text, lt, style, firstYear);
  std::string line = label ? label : "";
  line += text;
  if (status == kTimeLtimeCut) {
    line += "*";
  } else if (status) {
    line += " ";
    line += oa_GetTimeStatusText(status);
  }
  LogTextNewLine(line.c_str());
}

void abm_oa_GetLTIMEFromDateTime(uint64_t* ltime, const uint8_t* record, uint16_t firstYear) {
  oa_GetLTIMEFromDateTime(ltime, record, firstYear);
}
void abm_oa_GetDateTimeFromLTIME(uint8_t* record, const void* ltime, uint16_t firstYear) {
  if (!ltime) return;
  uint64_t value = 0;
  std::memcpy(&value, ltime, sizeof value);
  oa_GetDateTimeFromLTIME(record, value, firstYear);
}
int abm_oa_GetASCIIFromDateTime(char* text, const uint8_t* record, uint16_t style) {
  return oa_GetASCIIFromDateTime(text, kTimeTextExportSize, record, style);
}
int abm_oa_GetASCIIFromLTIME(char* text, const void* ltime, uint16_t style, uint16_t firstYear) {
  if (!ltime) return 65535;
  uint64_t value = 0;
  std::memcpy(&value, ltime, sizeof value);
  return oa_GetASCIIFromLTIME(text, kTimeTextExportSize, value, style, firstYear);
}
int abm_oa_GetDateTimeFromASCII(uint8_t* record, const char* text, uint16_t style) {
  return oa_GetDateTimeFromASCII(record, text, style);
}

}  // extern "C"

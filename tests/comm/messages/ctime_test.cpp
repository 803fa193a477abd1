// Controller time: LTIME, DATE_AND_TIME, FILETIME, the date-time record,
// its validation, text styles and the LTIME display.
#include "comm/messages/ctime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "comm/messages/classobj.h"
#include "formats/bytes.h"
#include "tests/comm/core/commlog.h"

namespace {

namespace zb = zq::bytes;
using ControllerTime = commlog::Fixture;

struct Date {
  uint32_t year, month, day, hour, minute, second, micro;
};

std::vector<uint8_t> record_of(const Date& d) {
  std::vector<uint8_t> r(kDateTimeSize, 0);
  const uint32_t v[] = {d.year, d.month, d.day, d.hour, d.minute, d.second, d.micro};
  for (int i = 0; i < 7; ++i) zb::store<uint32_t>(std::span<uint8_t>(r), kDtYearAt + 4 * i, v[i]);
  return r;
}

Date date_of(const std::vector<uint8_t>& r) {
  Date d{};
  uint32_t* f[] = {&d.year, &d.month, &d.day, &d.hour, &d.minute, &d.second, &d.micro};
  for (int i = 0; i < 7; ++i) *f[i] = zb::get<uint32_t>(std::span<const uint8_t>(r), kDtYearAt + 4 * i);
  return d;
}

std::string text(const Date& d) {
  char buf[64];
  snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%06u", d.year, d.month, d.day, d.hour, d.minute, d.second,
           d.micro);
  return buf;
}

TEST_F(ControllerTime, LtimeBoundaries) {
  struct Case {
    uint64_t ltime;
    uint16_t first;
    const char* expected;
    uint16_t status;
  } cases[] = {
      {0, 1972, "1972-01-01 00:00:00.000000", 0},
      {0, 1970, "1970-01-01 00:00:00.000000", 0},
      {0, 1999, "1970-01-01 00:00:00.000000", 0},  // any other first year is 1970
      {1, 1970, "1970-01-01 00:00:00.000001", 0},
      {86400000000ULL - 1, 1970, "1970-01-01 23:59:59.999999", 0},
      {kLtimeMax, 1970, "2149-06-06 23:59:59.999000", 0},
      {kLtimeMax, 1972, "2151-06-06 23:59:59.999000", 0},
      {kLtimeMax + 1, 1970, "2149-06-06 23:59:59.999000", kTimeLtimeCut},
      {~0ULL, 1970, "2149-06-06 23:59:59.999000", kTimeLtimeCut},
      {(uint64_t(59) * 86400000 + 43210) * 1000 + 7, 1972, "1972-02-29 00:00:43.210007", 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> r(kDateTimeSize, 0xEE);
    EXPECT_EQ(oa_GetDateTimeFromLTIME(r.data(), c.ltime, c.first), c.status) << c.expected;
    EXPECT_EQ(text(date_of(r)), c.expected);
    EXPECT_EQ(zb::get<uint64_t>(std::span<const uint8_t>(r), kDtLtime6At), 0u) << "record zeroed before the fill";
    // And back, without the sub-millisecond digits.
    uint64_t back = 0;
    oa_GetLTIMEFromDateTime(&back, r.data(), c.first);
    EXPECT_EQ(back, std::min(c.ltime, kLtimeMax) / 1000 * 1000) << c.expected;
  }
  uint64_t lt = 0;
  auto early = record_of({1971, 12, 31, 0, 0, 0, 0});
  oa_GetLTIMEFromDateTime(&lt, early.data(), 1972);
  EXPECT_EQ(lt, ~0ULL) << "year before the first year";
}

TEST_F(ControllerTime, Validation) {
  struct Case {
    Date d;
    uint16_t status;
  } cases[] = {
      {{2151, 6, 6, 23, 59, 59, 999000}, 0},
      {{2151, 6, 7, 0, 0, 0, 0}, kTimeBadDayJun2151},
      {{2151, 7, 1, 0, 0, 0, 0}, kTimeBadMonth2151},
      {{2152, 1, 1, 0, 0, 0, 0}, kTimeYearAfter2151},
      {{1600, 12, 31, 0, 0, 0, 0}, kTimeYearBefore1601},
      {{2001, 2, 29, 0, 0, 0, 0}, kTimeBadDayNotLeap},
      {{2000, 2, 29, 0, 0, 0, 0}, 0},
      {{1900, 2, 29, 0, 0, 0, 0}, kTimeBadDayNotLeap},
      {{2001, 13, 1, 0, 0, 0, 0}, kTimeBadMonth},
      {{2001, 0, 1, 0, 0, 0, 0}, kTimeBadMonth},
      {{2001, 4, 31, 0, 0, 0, 0}, kTimeBadDay},
      {{2001, 4, 0, 0, 0, 0, 0}, kTimeBadDay},
      {{2001, 4, 1, 24, 0, 0, 0}, kTimeBadHours},
      {{2001, 4, 1, 0, 60, 0, 0}, kTimeBadMinutes},
      {{2001, 4, 1, 0, 0, 60, 0}, kTimeBadSeconds},
      {{2001, 4, 1, 0, 0, 0, 1000000}, kTimeBadMilliseconds},
  };
  for (const auto& c : cases) {
    auto r = record_of(c.d);
    EXPECT_EQ(oa_ValidateDateTime(r.data()), c.status) << text(c.d);
    char out[64] = "x";
    EXPECT_EQ(oa_GetASCIIFromDateTime(out, sizeof out, r.data(), 2), c.status) << text(c.d);
    if (c.status) {
      EXPECT_STREQ(out, "") << "no text for an invalid record";
    }
  }
  EXPECT_STREQ(oa_GetTimeStatusText(13), "Bad Day for Jun-2151");
  EXPECT_STREQ(oa_GetTimeStatusText(17), "");
  EXPECT_STREQ(oa_GetTimeStatusText(18), "no error code");
  EXPECT_STREQ(oa_GetTimeStatusText(20), "no error code");
}

TEST_F(ControllerTime, TextStylesAndParsing) {
  const auto r = record_of({2006, 4, 3, 10, 35, 43, 210000});
  struct Case {
    uint16_t style;
    const char* text;
  } cases[] = {
      {1, "3-Apr-2006 10:35:43.210"}, {2, "03-Apr-2006 10:35:43.210"}, {3, "Mon Apr 03 10:35:43.210 2006"},
      {4, "Apr 03 2006 10:35:43"},    {5, "Apr 03 2006 10:35:43.210"},
  };
  for (const auto& c : cases) {
    char out[64];
    ASSERT_EQ(oa_GetASCIIFromDateTime(out, sizeof out, r.data(), c.style), 0);
    EXPECT_STREQ(out, c.text);
    std::vector<uint8_t> back(kDateTimeSize, 0xEE);
    ASSERT_EQ(oa_GetDateTimeFromASCII(back.data(), c.text, c.style), 0) << c.text;
    EXPECT_EQ(text(date_of(back)), c.style == 4 ? "2006-04-03 10:35:43.000000" : "2006-04-03 10:35:43.210000");
  }
  char out[64];
  EXPECT_EQ(oa_GetASCIIFromDateTime(out, sizeof out, r.data(), 6), kTimeBadStyle);
  EXPECT_STREQ(out, "01-Jan-1601 00:00:00.000");
  // A text that does not fit its buffer is not cut.
  char small[10];
  EXPECT_EQ(oa_GetASCIIFromDateTime(small, sizeof small, r.data(), 2), kTimeBadFormat);
  EXPECT_STREQ(small, "");

  struct Bad {
    const char* text;
    uint16_t style, status;
  } bad[] = {
      {"Apr 03 2006 10:35:43", 5, kTimeBadFormat},     // 6 fields for 7
      {"03-Foo-2006 10:35:43.210", 2, kTimeBadMonth},  // unknown month name
      {"03-apr-2006 10:35:43.210", 0, kTimeBadStyle},
      {"31-Apr-2006 10:35:43.210", 2, kTimeBadDay},
      {"29-Feb-2001 10:35:43.210", 1, kTimeBadDayNotLeap},
      {"03-Apr-2006 10:35:43.1000", 2, kTimeBadMilliseconds},
      {"03-Apr-2006 10:35:43.99999999999999999999", 2, kTimeBadMilliseconds},
      {"07-Jun-2151 00:00:00.000", 2, kTimeBadDayJun2151},
      {"", 2, kTimeBadFormat},
  };
  for (const auto& b : bad) {
    std::vector<uint8_t> rec(kDateTimeSize, 0xEE);
    EXPECT_EQ(oa_GetDateTimeFromASCII(rec.data(), b.text, b.style), b.status) << b.text;
    EXPECT_EQ(rec[kDtYearAt], 0xEE) << "the record is written only on success: " << b.text;
  }
  std::vector<uint8_t> rec(kDateTimeSize);
  EXPECT_EQ(oa_GetDateTimeFromASCII(rec.data(), "03-APR-2006 10:35:43.210", 2), 0) << "month names without case";
  // A text of 128 bytes or more is refused, never copied.
  const std::string long_text = "03-Apr-2006 10:35:43.210" + std::string(200, ' ');
  EXPECT_EQ(oa_GetDateTimeFromASCII(rec.data(), long_text.c_str(), 2), kTimeBadFormat);
}

TEST_F(ControllerTime, Weekdays) {
  struct Case {
    uint32_t y, m, d;
    uint16_t weekday;
  } cases[] = {
      {1601, 1, 1, 1}, {2006, 4, 3, 1},  {2000, 2, 29, 2}, {1970, 1, 1, 4},   {2151, 6, 6, 0},
      {1600, 1, 1, 7}, {2000, 13, 1, 8}, {2000, 1, 32, 9}, {2001, 2, 29, 10}, {2001, 4, 31, 11},
  };
  for (const auto& c : cases) EXPECT_EQ(oa_GetWeekday(c.y, c.m, c.d), c.weekday) << c.y << "-" << c.m << "-" << c.d;
  char out[64];
  const auto r = record_of({1601, 1, 1, 0, 0, 0, 0});
  ASSERT_EQ(oa_GetASCIIFromDateTime(out, sizeof out, r.data(), 3), 0);
  EXPECT_STREQ(out, "Mon Jan 01 00:00:00.000 1601");
}

TEST_F(ControllerTime, DateAndTime) {
  auto dat = [](uint32_t ms, uint16_t days) {
    std::vector<uint8_t> v(kDateAndTimeSize);
    zb::store<uint32_t>(std::span<uint8_t>(v), 0, ms);
    zb::store<uint16_t>(std::span<uint8_t>(v), 4, days);
    return v;
  };
  std::vector<uint8_t> r(kDateTimeSize);
  auto v = dat(86400000, 0);
  EXPECT_EQ(oa_GetDateTimeFromDateAndTime(v.data(), 1970, r.data()), kTimeDateAndTimeCut);
  EXPECT_EQ(text(date_of(r)), "1970-01-01 23:59:59.999000");
  v = dat(37743210, 65535);
  EXPECT_EQ(oa_GetDateTimeFromDateAndTime(v.data(), 1972, r.data()), 0);
  EXPECT_EQ(text(date_of(r)), "2151-06-06 10:29:03.210000");
  std::vector<uint8_t> back(kDateAndTimeSize);
  oa_GetDateAndTimeFromDateTime(1972, r.data(), back.data());
  EXPECT_EQ(back, v);
  // A year before the first year, or more than 65535 days: ms 0, days 65535.
  for (Date d : {Date{1971, 1, 1, 1, 0, 0, 0}, Date{2151, 12, 31, 1, 0, 0, 0}}) {
    auto rec = record_of(d);
    oa_GetDateAndTimeFromDateTime(1972, rec.data(), back.data());
    EXPECT_EQ(back, dat(0, 65535)) << text(d);
  }
  char out[64];
  v = dat(1000, 1);
  EXPECT_EQ(oa_GetASCIIFromDateAndTime(out, sizeof out, v.data(), 2, 1970), 0);
  EXPECT_STREQ(out, "02-Jan-1970 00:00:01.000");
  std::vector<uint8_t> parsed(kDateAndTimeSize, 0xEE);
  EXPECT_EQ(oa_GetDateAndTimeFromASCII(parsed.data(), "02-Jan-1970 00:00:01.000", 2, 1970), 0);
  EXPECT_EQ(parsed, v);
  std::vector<uint8_t> untouched(kDateAndTimeSize, 0xEE);
  EXPECT_NE(oa_GetDateAndTimeFromASCII(untouched.data(), "02-Xyz-1970 00:00:01.000", 2, 1970), 0);
  EXPECT_EQ(untouched, std::vector<uint8_t>(kDateAndTimeSize, 0xEE));
}

TEST_F(ControllerTime, FileTimeAndLtimeTexts) {
  FILETIME ft{};
  ASSERT_EQ(oa_GetFILETIMEFromASCII(&ft, "03-Apr-2006 10:35:43.210", 2), 0);
  char out[64];
  EXPECT_EQ(oa_GetASCIIFromFILETIME(out, sizeof out, &ft, 3), 0);
  EXPECT_STREQ(out, "Mon Apr 03 10:35:43.210 2006");
  FILETIME big{0xFFFFFFFFu, 0xFFFFFFFFu};
  EXPECT_EQ(oa_GetASCIIFromFILETIME(out, sizeof out, &big, 2), kTimeFileTimeCut);
  EXPECT_STREQ(out, "06-Jun-2151 23:59:59.999");
  uint64_t lt = 0;
  ASSERT_EQ(oa_GetLTIMEFromASCII(&lt, "01-Jan-1970 00:00:01.500", 2, 1970), 0);
  EXPECT_EQ(lt, 1500000u);
  EXPECT_EQ(oa_GetASCIIFromLTIME(out, sizeof out, lt, 5, 1972), 0);
  EXPECT_STREQ(out, "Jan 01 1972 00:00:01.500");
}

TEST_F(ControllerTime, DisplayLtime) {
  struct Case {
    uint64_t ltime;
    uint16_t length;
    const char* line;
  } cases[] = {
      {kLtimeMax, 8, "\r\nStart 06-Jun-2149 23:59:59.999"},
      {kLtimeMax + 1, 8, "\r\nStart 06-Jun-2149 23:59:59.999*"},
      {0, 7, ""},
  };
  for (const auto& c : cases) {
    clear_log();
    // A heap buffer of exactly the given length.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.length]);
    std::memcpy(bytes.get(), &c.ltime, c.length);
    oa_DisplayLTIME(bytes.get(), c.length, 2, "Start ", 1970);
    EXPECT_EQ(log(), c.line);
  }
}

TEST_F(ControllerTime, FirstYearOfTheTimeObject) {
  EXPECT_EQ(oa_GetTimeFirstYear(1), 1970) << "no special format: 0x400";
  oa_RegisterClassObject(0x8B);
  EXPECT_EQ(oa_GetTimeFirstYear(1), 1972);
  EXPECT_EQ(oa_GetTimeFirstYear(6), 1970);
  EXPECT_EQ(oa_GetTimeFirstYear(11), 1970);
  std::vector<uint8_t> r(kDateTimeSize);
  ASSERT_EQ(oa_GetDateTimeFromASCII(r.data(), "02-Jan-1972 00:00:00.000", 2), 0);
  std::span<const uint8_t> b(r);
  EXPECT_EQ(zb::get<uint64_t>(b, kDtLtime1At), 86400000000ULL);
  const uint64_t from1970 = (uint64_t(365 + 365 + 1) * 86400000) * 1000;
  EXPECT_EQ(zb::get<uint64_t>(b, kDtLtime6At), from1970);
  EXPECT_EQ(zb::get<uint64_t>(b, kDtLtime11At), from1970);
}

}  // namespace

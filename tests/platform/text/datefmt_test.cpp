#include "platform/text/datefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace {

// Tuesday 5 March 2024, 14:07:09 (the day of the week field is wrong on
// purpose: it is computed from the date).
constexpr SYSTEMTIME kAfternoon{2024, 3, 0, 5, 14, 7, 9, 250};
constexpr SYSTEMTIME kMorning{2024, 11, 0, 30, 9, 5, 0, 0};

std::string date_a(LCID lcid, DWORD flags, const SYSTEMTIME& st, const char* pic = nullptr) {
  char buf[128] = {};
  int n = GetDateFormatA(lcid, flags, &st, pic, buf, sizeof(buf));
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf)) + 1) << GetLastError();
  // The wide form gives the same text.
  char16_t wbuf[128] = {};
  std::u16string wpic = pic ? zq::to_utf16(pic) : u"";
  int wn = GetDateFormatW(lcid, flags, &st, pic ? wpic.c_str() : nullptr, wbuf, 128);
  EXPECT_EQ(zq::to_utf8(wbuf), std::string(buf));
  EXPECT_EQ(wn, static_cast<int>(zq::u16len(wbuf)) + 1);
  return buf;
}

std::string time_a(LCID lcid, DWORD flags, const SYSTEMTIME& st, const char* pic = nullptr) {
  char buf[128] = {};
  int n = GetTimeFormatA(lcid, flags, &st, pic, buf, sizeof(buf));
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf)) + 1) << GetLastError();
  char16_t wbuf[128] = {};
  std::u16string wpic = pic ? zq::to_utf16(pic) : u"";
  GetTimeFormatW(lcid, flags, &st, pic ? wpic.c_str() : nullptr, wbuf, 128);
  EXPECT_EQ(zq::to_utf8(wbuf), std::string(buf));
  return buf;
}

TEST(DateFormat, ShippedLanguages) {
  struct Case {
    LCID lcid;
    const char *short_date, *long_date, *time, *morning, *am_pm;
  } cases[] = {
      {1033, "3/5/2024", "Tuesday, March 5, 2024", "2:07:09 PM", "9:05:00 AM", "AM PM"},
      {1031, "05.03.2024", "Dienstag, 5. M\u00e4rz 2024", "14:07:09", "09:05:00", " "},
      {1036, "05/03/2024", "mardi 5 mars 2024", "14:07:09", "09:05:00", " "},
      {1040, "05/03/2024", "marted\u00ec 5 marzo 2024", "14:07:09", "09:05:00", " "},
      {1041, "2024/03/05", "2024\u5e743\u67085\u65e5", "14:07:09", "9:05:00", "\u5348\u524d \u5348\u5f8c"},
      {1042, "2024-03-05", "2024\ub144 3\uc6d4 5\uc77c \ud654\uc694\uc77c", "\uc624\ud6c4 2:07:09",
       "\uc624\uc804 9:05:00", "\uc624\uc804 \uc624\ud6c4"},
      {1046, "05/03/2024", "ter\u00e7a-feira, 5 de mar\u00e7o de 2024", "14:07:09", "09:05:00", " "},
      {2052, "2024/3/5", "2024\u5e743\u67085\u65e5", "14:07:09", "9:05:00", "\u4e0a\u5348 \u4e0b\u5348"},
      {3082, "05/03/2024", "martes, 5 de marzo de 2024", "14:07:09", "9:05:00", "a. m. p. m."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lcid);
    EXPECT_EQ(date_a(c.lcid, DATE_SHORTDATE, kAfternoon), c.short_date);
    EXPECT_EQ(date_a(c.lcid, 0, kAfternoon), c.short_date);
    EXPECT_EQ(date_a(c.lcid, DATE_LONGDATE | LOCALE_NOUSEROVERRIDE, kAfternoon), c.long_date);
    EXPECT_EQ(time_a(c.lcid, 0, kAfternoon), c.time);
    EXPECT_EQ(time_a(c.lcid, LOCALE_NOUSEROVERRIDE, kMorning), c.morning);
    EXPECT_EQ(time_a(c.lcid, 0, kMorning, "tt") + " " + time_a(c.lcid, 0, kAfternoon, "tt"), c.am_pm);
    EXPECT_EQ(time_a(c.lcid, TIME_FORCE24HOURFORMAT, kAfternoon), "14:07:09");
  }
}

TEST(DateFormat, PicturesAndFlags) {
  struct Case {
    LCID lcid;
    DWORD flags;
    const char* picture;
    bool time;
    const char* expected;
  } cases[] = {
      {1033, 0, "dd/MM/yyyy", false, "05/03/2024"},
      {1033, 0, "ddd, MMM d yy", false, "Tue, Mar 5 24"},
      {1031, 0, "dddd', der 'd. MMMM", false, "Dienstag, der 5. M\u00e4rz"},
      {1033, 0, "'It''s' d 'h'", false, "It's 5 h"},
      {1033, 0, "y/M/d", false, "24/3/5"},
      {1033, DATE_YEARMONTH, nullptr, false, "March 2024"},
      {1041, DATE_YEARMONTH, nullptr, false, "2024\u5e743\u6708"},
      {1033, 0, "HH':'mm':'ss", true, "14:07:09"},
      {1033, 0, "hh h t", true, "02 2 P"},
      {1041, 0, "tt hh:mm", true, "\u5348\u5f8c 02:07"},
      {1033, TIME_NOSECONDS, nullptr, true, "2:07 PM"},
      {1042, TIME_NOSECONDS, nullptr, true, "\uc624\ud6c4 2:07"},
      {1033, TIME_NOMINUTESORSECONDS, nullptr, true, "2 PM"},
      {1033, TIME_NOTIMEMARKER, nullptr, true, "2:07:09"},
      {1042, TIME_NOTIMEMARKER, nullptr, true, "2:07:09"},
      {1031, TIME_NOSECONDS, "HH:mm:ss' Uhr'", true, "14:07 Uhr"},
      {LOCALE_INVARIANT, DATE_SHORTDATE, nullptr, false, "03/05/2024"},
      {7, DATE_SHORTDATE, nullptr, false, "05.03.2024"},  // neutral German
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture ? c.picture : c.expected);
    EXPECT_EQ(c.time ? time_a(c.lcid, c.flags, kAfternoon, c.picture) : date_a(c.lcid, c.flags, kAfternoon, c.picture),
              c.expected);
  }
}

TEST(DateFormat, SizesAndErrors) {
  // Size query, exact fit, one short.
  EXPECT_EQ(GetDateFormatA(1033, DATE_LONGDATE, &kAfternoon, nullptr, nullptr, 0), 23);
  char buf[32];
  EXPECT_EQ(GetDateFormatA(1033, DATE_LONGDATE, &kAfternoon, nullptr, buf, 23), 23);
  std::memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(GetDateFormatA(1033, DATE_LONGDATE, &kAfternoon, nullptr, buf, 22), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(buf[0], 'x');
  // Wide sizes count UTF-16 units, narrow sizes UTF-8 bytes.
  EXPECT_EQ(GetDateFormatW(1041, DATE_LONGDATE, &kAfternoon, nullptr, nullptr, 0), 10);
  EXPECT_EQ(GetDateFormatA(1041, DATE_LONGDATE, &kAfternoon, nullptr, nullptr, 0), 16);
  char16_t wbuf[4];
  EXPECT_EQ(GetTimeFormatW(1042, 0, &kAfternoon, nullptr, wbuf, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  SYSTEMTIME feb30{2023, 2, 0, 30, 0, 0, 0, 0}, bad_hour{2024, 1, 0, 1, 24, 0, 0, 0};
  SYSTEMTIME feb29{2024, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_EQ(GetDateFormatA(1033, 0, &feb29, nullptr, buf, 32), 10);
  struct Case {
    std::function<int()> call;
    DWORD error;
  } cases[] = {
      {[&] { return GetDateFormatA(1033, DATE_SHORTDATE, &kAfternoon, "d", buf, 32); }, ERROR_INVALID_FLAGS},
      {[&] { return GetDateFormatA(1033, DATE_SHORTDATE | DATE_LONGDATE, &kAfternoon, nullptr, buf, 32); },
       ERROR_INVALID_FLAGS},
      {[&] { return GetTimeFormatA(1033, 0x100, &kAfternoon, nullptr, buf, 32); }, ERROR_INVALID_FLAGS},
      {[&] { return GetDateFormatA(1033, 0, &feb30, nullptr, buf, 32); }, ERROR_INVALID_PARAMETER},
      {[&] { return GetTimeFormatA(1033, 0, &bad_hour, nullptr, buf, 32); }, ERROR_INVALID_PARAMETER},
      {[&] { return GetDateFormatA(1049, 0, &kAfternoon, nullptr, buf, 32); }, ERROR_INVALID_PARAMETER},
      {[&] { return GetDateFormatA(1033, 0, &kAfternoon, nullptr, nullptr, 5); }, ERROR_INVALID_PARAMETER},
      {[&] { return GetLocaleInfoA(1033, 0x7777, buf, 32); }, ERROR_INVALID_FLAGS},
      {[&] { return GetLocaleInfoA(1033, LOCALE_SDECIMAL | LOCALE_RETURN_NUMBER, buf, 32); }, ERROR_INVALID_FLAGS},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SetLastError(0);
    EXPECT_EQ(cases[i].call(), 0) << i;
    EXPECT_EQ(GetLastError(), cases[i].error) << i;
  }
}

TEST(DateFormat, UserDefaultAndNow) {
  setenv("ZQ_LCID", "1031", 1);
  EXPECT_EQ(date_a(LOCALE_USER_DEFAULT, DATE_SHORTDATE, kAfternoon), "05.03.2024");
  setenv("ZQ_LCID", "1049", 1);  // not shipped: English
  EXPECT_EQ(date_a(LOCALE_USER_DEFAULT, DATE_SHORTDATE, kAfternoon), "3/5/2024");
  unsetenv("ZQ_LCID");
  char buf[32];
  ASSERT_GT(GetDateFormatA(1033, 0, nullptr, "yyyy", buf, sizeof(buf)), 0);
  EXPECT_GE(std::atoi(buf), 2024);
  ASSERT_GT(GetTimeFormatA(1033, 0, nullptr, "HH", buf, sizeof(buf)), 0);
  EXPECT_LT(std::atoi(buf), 24);
}

TEST(LocaleInfo, ValuesOfTheShippedLanguages) {
  struct Case {
    LCID lcid;
    LCTYPE type;
    const char* expected;
  } cases[] = {
      {1033, LOCALE_SDECIMAL, "."},
      {1031, LOCALE_SDECIMAL, ","},
      {1031, LOCALE_STHOUSAND, "."},
      {1036, LOCALE_STHOUSAND, "\u00a0"},
      {1031, LOCALE_SSHORTDATE, "dd.MM.yyyy"},
      {1041, LOCALE_SSHORTDATE, "yyyy/MM/dd"},
      {1033, LOCALE_STIMEFORMAT, "h:mm:ss tt"},
      {1042, LOCALE_STIMEFORMAT, "tt h:mm:ss"},
      {1040, LOCALE_SLIST, ";"},
      {1033, LOCALE_SLIST, ","},
      {1041, LOCALE_IDEFAULTANSICODEPAGE, "932"},
      {2052, LOCALE_IDEFAULTANSICODEPAGE, "936"},
      {3082, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_NOUSEROVERRIDE, "1252"},
      {1046, LOCALE_SENGLANGUAGE, "Portuguese"},
      {3082, LOCALE_SABBREVLANGNAME, "ESN"},
      {1042, LOCALE_SABBREVLANGNAME, "KOR"},
      {3082, LOCALE_ILANGUAGE, "0C0A"},
      {1031, LOCALE_SDAYNAME1, "Montag"},
      {1031, LOCALE_SDAYNAME1 + 6, "Sonntag"},
      {1036, LOCALE_SMONTHNAME1 + 7, "ao\u00fbt"},
      {2052, LOCALE_S1159, "\u4e0a\u5348"},
  };
  for (const Case& c : cases) {
    char buf[64] = {};
    int n = GetLocaleInfoA(c.lcid, c.type, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), c.expected) << c.lcid << " " << c.type;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected)) + 1);
    char16_t wbuf[64] = {};
    GetLocaleInfoW(c.lcid, c.type, wbuf, 64);
    EXPECT_EQ(zq::to_utf8(wbuf), c.expected);
  }
  DWORD cp = 0;
  EXPECT_EQ(GetLocaleInfoW(1041, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&cp),
                           sizeof(cp) / sizeof(WCHAR)),
            2);
  EXPECT_EQ(cp, 932u);
  char small[2];
  EXPECT_EQ(GetLocaleInfoA(1033, LOCALE_SENGLANGUAGE, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace

// Date and time texts of the shipped languages, and the locale values callers
// ask for.
//
// Languages: 1031 German, 1033 English (US), 1036 French, 1040 Italian,
// 1041 Japanese, 1042 Korean, 1046 Portuguese (Brazil), 2052 Chinese (PRC),
// 3082 Spanish (modern sort), and LOCALE_INVARIANT. LOCALE_USER_DEFAULT,
// LOCALE_SYSTEM_DEFAULT and 0 mean the user locale ($ZQ_LCID; English when it
// names another language); a neutral language id (e.g. 7) means its shipped
// country; any other locale fails with ERROR_INVALID_PARAMETER (87).
//
// Results count characters (bytes of UTF-8 for the A forms) with the
// terminator. A size of 0 asks for the size needed; a shorter buffer fails
// with ERROR_INSUFFICIENT_BUFFER (122) and is left untouched.
//
// Pictures: d dd ddd dddd, M MM MMM MMMM, y yy yyyy, g (era) for dates;
// h hh H HH m mm s ss t tt for times; text in single quotes is literal ('' is
// a quote); other characters are copied. TIME_NOSECONDS and
// TIME_NOMINUTESORSECONDS drop those fields with the separator before them;
// TIME_NOTIMEMARKER drops the AM/PM field; TIME_FORCE24HOURFORMAT gives
// 24-hour hours and no AM/PM field. A null SYSTEMTIME is the current local
// time (GetLocalTime of the replaceable clock once that is in the library,
// else the system's local time under $TZ). The day of the week is computed from the date.
#pragma once

#include <string>

#include "platform/text/locale.h"
#include "platform/types.h"

using LCTYPE = DWORD;

#define LOCALE_INVARIANT 0x007F
#define LOCALE_CUSTOM_DEFAULT 0x0C00

#define LOCALE_NOUSEROVERRIDE 0x80000000u
#define LOCALE_USE_CP_ACP 0x40000000u
#define LOCALE_RETURN_NUMBER 0x20000000u

#define DATE_SHORTDATE 0x00000001u
#define DATE_LONGDATE 0x00000002u
#define DATE_USE_ALT_CALENDAR 0x00000004u
#define DATE_YEARMONTH 0x00000008u
#define DATE_LTRREADING 0x00000010u
#define DATE_RTLREADING 0x00000020u

#define TIME_NOMINUTESORSECONDS 0x00000001u
#define TIME_NOSECONDS 0x00000002u
#define TIME_NOTIMEMARKER 0x00000004u
#define TIME_FORCE24HOURFORMAT 0x00000008u

#define LOCALE_ILANGUAGE 0x00000001u
#define LOCALE_SENGLANGUAGE 0x00001001u
#define LOCALE_SABBREVLANGNAME 0x00000003u
#define LOCALE_SENGCOUNTRY 0x00001002u
#define LOCALE_SLIST 0x0000000Cu
#define LOCALE_IDEFAULTCODEPAGE 0x0000000Bu
#define LOCALE_IDEFAULTANSICODEPAGE 0x00001004u
#define LOCALE_SDECIMAL 0x0000000Eu
#define LOCALE_STHOUSAND 0x0000000Fu
#define LOCALE_SDATE 0x0000001Du
#define LOCALE_STIME 0x0000001Eu
#define LOCALE_SSHORTDATE 0x0000001Fu
#define LOCALE_SLONGDATE 0x00000020u
#define LOCALE_STIMEFORMAT 0x00001003u
#define LOCALE_SYEARMONTH 0x00001006u
#define LOCALE_S1159 0x00000028u
#define LOCALE_S2359 0x00000029u
#define LOCALE_SDAYNAME1 0x0000002Au          // Monday; ...7 = Sunday
#define LOCALE_SABBREVDAYNAME1 0x00000031u    // Monday; ...7 = Sunday
#define LOCALE_SMONTHNAME1 0x00000038u        // January; ...12
#define LOCALE_SABBREVMONTHNAME1 0x00000044u  // January; ...12
#define LOCALE_SISO639LANGNAME 0x00000059u
#define LOCALE_SISO3166CTRYNAME 0x0000005Au

ZQ_API int GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCSTR format, LPSTR out, int size);
ZQ_API int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR out, int size);
ZQ_API int GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCSTR format, LPSTR out, int size);
ZQ_API int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR out, int size);
// LOCALE_RETURN_NUMBER with a numeric type (ILANGUAGE, IDEFAULTCODEPAGE,
// IDEFAULTANSICODEPAGE) stores a DWORD and answers its size in characters.
// An unknown type fails with ERROR_INVALID_FLAGS (1004).
ZQ_API int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR out, int size);
ZQ_API int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR out, int size);

namespace zq {
// The same as GetDateFormat/GetTimeFormat in UTF-8; false with the last error
// set (87 bad locale or date, 1004 bad flags).
ZQ_API bool format_date(LCID locale, DWORD flags, const SYSTEMTIME* date, const char* picture, std::string* out);
ZQ_API bool format_time(LCID locale, DWORD flags, const SYSTEMTIME* time, const char* picture, std::string* out);
}  // namespace zq

/*
 * Formats dates and times and answers locale queries from a built-in table of locales instead of
 * the host's locale system. Each public call resolves an LCID to a LocaleData row through
 * locale_data. It then splits a picture string, either given or taken from the row, into field
 * runs and literals, and expands each field from a SYSTEMTIME. The A and W entry points share a
 * UTF-8 core and differ only in converting the picture and the result. deliver applies the common
 * buffer protocol, where size 0 asks for the length. Failures return 0 or false with the last
 * error set.
 */
#include "platform/text/datefmt.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/sync/clock.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace {

// One row per shipped locale. Pictures use d, M, y, g, h, H, m, s and t fields with quoted
// literals; the names are UTF-8.
struct LocaleData {
  LCID lcid;
  const char* short_date;
  const char* long_date;
  const char* time;
  const char* year_month;
  const char* am;
  const char* pm;
  const char* decimal;
  const char* thousand;
  const char* list;
  const char* date_sep;
  const char* time_sep;
  DWORD ansi_cp;
  DWORD oem_cp;
  const char* eng_language;
  const char* abbrev_language;
  const char* eng_country;
  const char* iso_language;
  const char* iso_country;
  // Index 0 is Sunday, which matches what day_of_week returns.
  const char* days[7];  // Sunday first
  const char* abbrev_days[7];
  const char* months[12];
  const char* abbrev_months[12];
};

// clang-format off
const LocaleData kLocales[] = {
  {1033, "M/d/yyyy", "dddd, MMMM d, yyyy", "h:mm:ss tt", "MMMM yyyy", "AM", "PM", ".", ",", ",", "/", ":",
   1252, 437, "English", "ENU", "United States", "en", "US",
   {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
   {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
   {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
    "November", "December"},
   {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}},
  {1031, "dd.MM.yyyy", "dddd, d. MMMM yyyy", "HH:mm:ss", "MMMM yyyy", "", "", ",", ".", ";", ".", ":",
   1252, 850, "German", "DEU", "Germany", "de", "DE",
   {"Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"},
   {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"},
   {"Januar", "Februar", "M\u00e4rz", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober",
    "November", "Dezember"},
   {"Jan", "Feb", "M\u00e4r", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"}},
  {1036, "dd/MM/yyyy", "dddd d MMMM yyyy", "HH:mm:ss", "MMMM yyyy", "", "", ",", "\u00a0", ";", "/", ":",
   1252, 850, "French", "FRA", "France", "fr", "FR",
   {"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"},
   {"dim.", "lun.", "mar.", "mer.", "jeu.", "ven.", "sam."},
   {"janvier", "f\u00e9vrier", "mars", "avril", "mai", "juin", "juillet", "ao\u00fbt", "septembre", "octobre",
    "novembre", "d\u00e9cembre"},
   {"janv.", "f\u00e9vr.", "mars", "avr.", "mai", "juin", "juil.", "ao\u00fbt", "sept.", "oct.", "nov.",
    "d\u00e9c."}},
  {1040, "dd/MM/yyyy", "dddd d MMMM yyyy", "HH:mm:ss", "MMMM yyyy", "", "", ",", ".", ";", "/", ":",
   1252, 850, "Italian", "ITA", "Italy", "it", "IT",
   {"domenica", "luned\u00ec", "marted\u00ec", "mercoled\u00ec", "gioved\u00ec", "venerd\u00ec", "sabato"},
   {"dom", "lun", "mar", "mer", "gio", "ven", "sab"},
   {"gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto", "settembre", "ottobre",
    "novembre", "dicembre"},
   {"gen", "feb", "mar", "apr", "mag", "giu", "lug", "ago", "set", "ott", "nov", "dic"}},
  {1041, "yyyy/MM/dd", "yyyy'\u5e74'M'\u6708'd'\u65e5'", "H:mm:ss", "yyyy'\u5e74'M'\u6708'", "\u5348\u524d",
   "\u5348\u5f8c", ".", ",", ",", "/", ":",
   932, 932, "Japanese", "JPN", "Japan", "ja", "JP",
   {"\u65e5\u66dc\u65e5", "\u6708\u66dc\u65e5", "\u706b\u66dc\u65e5", "\u6c34\u66dc\u65e5", "\u6728\u66dc\u65e5",
    "\u91d1\u66dc\u65e5", "\u571f\u66dc\u65e5"},
   {"\u65e5", "\u6708", "\u706b", "\u6c34", "\u6728", "\u91d1", "\u571f"},
   {"1\u6708", "2\u6708", "3\u6708", "4\u6708", "5\u6708", "6\u6708", "7\u6708", "8\u6708", "9\u6708",
    "10\u6708", "11\u6708", "12\u6708"},
   {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
  {1042, "yyyy-MM-dd", "yyyy'\ub144' M'\uc6d4' d'\uc77c' dddd", "tt h:mm:ss", "yyyy'\ub144' M'\uc6d4'",
   "\uc624\uc804", "\uc624\ud6c4", ".", ",", ",", "-", ":",
   949, 949, "Korean", "KOR", "Korea", "ko", "KR",
   {"\uc77c\uc694\uc77c", "\uc6d4\uc694\uc77c", "\ud654\uc694\uc77c", "\uc218\uc694\uc77c", "\ubaa9\uc694\uc77c",
    "\uae08\uc694\uc77c", "\ud1a0\uc694\uc77c"},
   {"\uc77c", "\uc6d4", "\ud654", "\uc218", "\ubaa9", "\uae08", "\ud1a0"},
   {"1\uc6d4", "2\uc6d4", "3\uc6d4", "4\uc6d4", "5\uc6d4", "6\uc6d4", "7\uc6d4", "8\uc6d4", "9\uc6d4",
    "10\uc6d4", "11\uc6d4", "12\uc6d4"},
   {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
  {1046, "dd/MM/yyyy", "dddd, d' de 'MMMM' de 'yyyy", "HH:mm:ss", "MMMM' de 'yyyy", "", "", ",", ".", ";", "/",
   ":", 1252, 850, "Portuguese", "PTB", "Brazil", "pt", "BR",
   {"domingo", "segunda-feira", "ter\u00e7a-feira", "quarta-feira", "quinta-feira", "sexta-feira",
    "s\u00e1bado"},
   {"dom", "seg", "ter", "qua", "qui", "sex", "s\u00e1b"},
   {"janeiro", "fevereiro", "mar\u00e7o", "abril", "maio", "junho", "julho", "agosto", "setembro", "outubro",
    "novembro", "dezembro"},
   {"jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago", "set", "out", "nov", "dez"}},
  {2052, "yyyy/M/d", "yyyy'\u5e74'M'\u6708'd'\u65e5'", "H:mm:ss", "yyyy'\u5e74'M'\u6708'", "\u4e0a\u5348",
   "\u4e0b\u5348", ".", ",", ",", "/", ":",
   936, 936, "Chinese", "CHS", "People's Republic of China", "zh", "CN",
   {"\u661f\u671f\u65e5", "\u661f\u671f\u4e00", "\u661f\u671f\u4e8c", "\u661f\u671f\u4e09", "\u661f\u671f\u56db",
    "\u661f\u671f\u4e94", "\u661f\u671f\u516d"},
   {"\u5468\u65e5", "\u5468\u4e00", "\u5468\u4e8c", "\u5468\u4e09", "\u5468\u56db", "\u5468\u4e94",
    "\u5468\u516d"},
   {"\u4e00\u6708", "\u4e8c\u6708", "\u4e09\u6708", "\u56db\u6708", "\u4e94\u6708", "\u516d\u6708",
    "\u4e03\u6708", "\u516b\u6708", "\u4e5d\u6708", "\u5341\u6708", "\u5341\u4e00\u6708", "\u5341\u4e8c\u6708"},
   {"1\u6708", "2\u6708", "3\u6708", "4\u6708", "5\u6708", "6\u6708", "7\u6708", "8\u6708", "9\u6708",
    "10\u6708", "11\u6708", "12\u6708"}},
  {3082, "dd/MM/yyyy", "dddd, d' de 'MMMM' de 'yyyy", "H:mm:ss", "MMMM' de 'yyyy", "a. m.", "p. m.", ",", ".",
   ";", "/", ":", 1252, 850, "Spanish", "ESN", "Spain", "es", "ES",
   {"domingo", "lunes", "martes", "mi\u00e9rcoles", "jueves", "viernes", "s\u00e1bado"},
   {"dom.", "lun.", "mar.", "mi\u00e9.", "jue.", "vie.", "s\u00e1b."},
   {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", "octubre",
    "noviembre", "diciembre"},
   {"ene.", "feb.", "mar.", "abr.", "may.", "jun.", "jul.", "ago.", "sept.", "oct.", "nov.", "dic."}},
  {LOCALE_INVARIANT, "MM/dd/yyyy", "dddd, dd MMMM yyyy", "HH:mm:ss", "yyyy MMMM", "AM", "PM", ".", ",", ",", "/",
   ":", 1252, 437, "Invariant Language", "IVL", "Invariant Country", "iv", "IV",
   {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
   {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
   {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
    "November", "December"},
   {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}},
};
// clang-format on

const LocaleData* find_exact(LCID lcid) {
  // Linear search; the first row with an equal id wins.
  for (const LocaleData& l : kLocales)
    if (l.lcid == lcid) return &l;
  return nullptr;
}

// The shipped data of a locale; null with 87 set.
const LocaleData* locale_data(LCID lcid) {
  // The default-locale ids all resolve to the user's default language. If that language is not
  // shipped, they fall back to the 1033 row instead of failing.
  if (lcid == 0 || lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT || lcid == LOCALE_CUSTOM_DEFAULT) {
    const LocaleData* l = find_exact(LANGIDFROMLCID(GetUserDefaultLCID()));
    return l ? l : find_exact(1033);
  }
  LANGID lang = LANGIDFROMLCID(lcid);
  if (const LocaleData* l = find_exact(lang)) return l;
  // A language id with a neutral sublanguage is compared with each row's primary language, so a
  // neutral German id picks the 1031 row. The invariant row is skipped.
  if (SUBLANGID(lang) == SUBLANG_NEUTRAL) {  // a neutral language: its shipped country
    for (const LocaleData& l : kLocales)
      if (l.lcid != LOCALE_INVARIANT && PRIMARYLANGID(l.lcid) == lang) return &l;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Pictures as tokens: a field (letter and count) or literal text.
struct Token {
  // Fields have a letter and a run length, for example "dddd" gives {d, 4}. Literals have letter 0
  // and hold their characters in text.
  char letter = 0;  // 0: literal
  int count = 0;
  std::string text;
};

std::vector<Token> tokenize(const std::string& picture, const char* letters) {
  std::vector<Token> out;
  auto literal = [&](char c) {
    // Appends to the last token only when it is already a literal, so adjacent literal characters,
    // quoted or not, merge into one token.
    if (out.empty() || out.back().letter) out.push_back(Token{});
    out.back().text += c;
  };
  for (size_t i = 0; i < picture.size();) {
    char c = picture[i];
    if (c == '\'') {
      ++i;
      // Inside quotes every character is literal and a doubled quote yields one quote. A quote
      // with no closing partner makes the rest of the picture literal.
      while (i < picture.size()) {
        if (picture[i] == '\'') {
          if (i + 1 < picture.size() && picture[i + 1] == '\'') {
            literal('\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        literal(picture[i++]);
      }
      continue;
    }
    // strchr also matches the terminator when c is a NUL byte, so the c test keeps an embedded NUL
    // from becoming a field.
    if (std::strchr(letters, c) && c) {
      size_t j = i;
      while (j < picture.size() && picture[j] == c) ++j;
      out.push_back(Token{c, static_cast<int>(j - i), {}});
      i = j;
      continue;
    }
    literal(c);
    ++i;
  }
  return out;
}

// Drops the fields with one of `letters`, with the literal before them (or,
// for a leading field, the literal after it).
void drop_fields(std::vector<Token>* tokens, const char* letters) {
  std::vector<Token>& t = *tokens;
  for (size_t i = 0; i < t.size();) {
    if (!t[i].letter || !std::strchr(letters, t[i].letter)) {
      ++i;
      continue;
    }
    // Example "h:mm:ss tt" with "s": the ":" before "ss" goes too, giving "h:mm tt". After erasing
    // both, the next token sits at i-1, so i steps back.
    if (i > 0 && !t[i - 1].letter) {
      t.erase(t.begin() + static_cast<long>(i) - 1, t.begin() + static_cast<long>(i) + 1);
      --i;
    } else if (i + 1 < t.size() && !t[i + 1].letter) {
      // A leading field takes the literal after it: "tt h:mm:ss" with "t" leaves "h:mm:ss".
      t.erase(t.begin() + static_cast<long>(i), t.begin() + static_cast<long>(i) + 2);
    } else {
      t.erase(t.begin() + static_cast<long>(i));
    }
  }
}

std::string number(int value, int width) {
  char buf[16];
  // Zero-pads to width: width 2 turns 5 into "05", width 1 leaves it "5". Wider values are never
  // cut.
  std::snprintf(buf, sizeof(buf), "%0*d", width, value);
  return buf;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; the table is indexed by m - 1.
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

int day_of_week(int y, int m, int d) {  // 0 = Sunday (Sakamoto)
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // Counts January and February as part of the previous year. For example, 2024-01-01 uses y 2023
  // and gives (2023+505-20+5+0+1) % 7 = 1, a Monday.
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

}  // namespace

namespace {

SYSTEMTIME now_local() {  // through the replaceable clock
  SYSTEMTIME st{};
  GetLocalTime(&st);
  return st;
}

// Returns false so a caller can set the error and return in one statement.
bool fail(DWORD code) {
  SetLastError(code);
  return false;
}

// Copies a result into the caller's buffer by the size rules.
template <class C>
int deliver(const std::basic_string<C>& text, C* out, int size) {
  int need = static_cast<int>(text.size() + 1);
  // Size 0 is a length query: nothing is written, and the count includes the terminator.
  if (size == 0) return need;
  if (size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, text.c_str(), static_cast<size_t>(need) * sizeof(C));
  return need;
}

bool bad_buffer(const void* out, int size) {
  // A negative size, or a non-zero size with no buffer, is rejected before any formatting is done.
  if (size < 0 || (size > 0 && !out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return true;
  }
  return false;
}

}  // namespace

namespace zq {

bool format_date(LCID locale, DWORD flags, const SYSTEMTIME* date, const char* picture, std::string* out) {
  const DWORD kind = flags & (DATE_SHORTDATE | DATE_LONGDATE | DATE_YEARMONTH);
  const DWORD known = DATE_SHORTDATE | DATE_LONGDATE | DATE_YEARMONTH | DATE_USE_ALT_CALENDAR | DATE_LTRREADING |
                      DATE_RTLREADING | LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP;
  // Rejects unknown bits, a picture combined with a format kind, more than one kind (kind & (kind
  // - 1) is non-zero when two bits are set), and both reading directions together.
  if ((flags & ~known) || (picture && kind) || (kind & (kind - 1)) ||
      ((flags & DATE_LTRREADING) && (flags & DATE_RTLREADING)))
    return fail(ERROR_INVALID_FLAGS);
  const LocaleData* l = locale_data(locale);
  if (!l) return false;
  SYSTEMTIME st = date ? *date : now_local();
  // Checks the day against the real month length, so February 29 passes only in leap years. The
  // year must lie within 1601 to 30827.
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > days_in_month(st.wYear, st.wMonth))
    return fail(ERROR_INVALID_PARAMETER);
  // With no picture and no kind, the short date is used.
  std::string pic = picture                  ? picture
                    : kind == DATE_LONGDATE  ? l->long_date
                    : kind == DATE_YEARMONTH ? l->year_month
                                             : l->short_date;
  int dow = day_of_week(st.wYear, st.wMonth, st.wDay);
  std::string s;
  for (const Token& t : tokenize(pic, "dMyg")) {
    switch (t.letter) {
      case 0: s += t.text; break;
      // Counts 1 and 2 give the day number, unpadded or padded; 3 gives the abbreviated weekday
      // name, and 4 or more the full name. 'M' follows the same pattern for months.
      case 'd':
        s += t.count == 1   ? number(st.wDay, 1)
             : t.count == 2 ? number(st.wDay, 2)
             : t.count == 3 ? l->abbrev_days[dow]
                            : l->days[dow];
        break;
      case 'M':
        s += t.count == 1   ? number(st.wMonth, 1)
             : t.count == 2 ? number(st.wMonth, 2)
             : t.count == 3 ? l->abbrev_months[st.wMonth - 1]
                            : l->months[st.wMonth - 1];
        break;
      case 'y':
        // "y" and "yy" use the last two digits, so 2005 gives "5" or "05". Three or more y give
        // the full year.
        s += t.count == 1 ? number(st.wYear % 100, 1) : t.count == 2 ? number(st.wYear % 100, 2) : number(st.wYear, 1);
        break;
      // The era field always expands to the same text, whatever the locale.
      case 'g': s += "A.D."; break;
    }
  }
  *out = std::move(s);
  return true;
}

bool format_time(LCID locale, DWORD flags, const SYSTEMTIME* time, const char* picture, std::string* out) {
  const DWORD known = TIME_NOMINUTESORSECONDS | TIME_NOSECONDS | TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT |
                      LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP;
  if (flags & ~known) return fail(ERROR_INVALID_FLAGS);
  const LocaleData* l = locale_data(locale);
  if (!l) return false;
  SYSTEMTIME st = time ? *time : now_local();
  if (st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999)
    return fail(ERROR_INVALID_PARAMETER);
  std::vector<Token> tokens = tokenize(picture ? picture : l->time, "hHmst");
  // TIME_NOMINUTESORSECONDS takes precedence and also drops seconds. Fields are dropped before
  // expansion, so their separators go with them.
  if (flags & TIME_NOMINUTESORSECONDS)
    drop_fields(&tokens, "ms");
  else if (flags & TIME_NOSECONDS)
    drop_fields(&tokens, "s");
  // Forcing 24-hour format also removes the AM/PM marker.
  if (flags & (TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT)) drop_fields(&tokens, "t");
  const bool h24 = flags & TIME_FORCE24HOURFORMAT;
  const char* marker = st.wHour < 12 ? l->am : l->pm;
  // 0 and 12 both give 12, and 13 gives 1. 'h' uses this unless 24-hour format is forced; 'H' is
  // always 24-hour.
  int h12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
  std::string s;
  for (const Token& t : tokens) {
    // Any run of two or more letters pads to width 2; a single letter does not pad.
    int width = t.count >= 2 ? 2 : 1;
    switch (t.letter) {
      case 0: s += t.text; break;
      case 'h': s += number(h24 ? st.wHour : h12, width); break;
      case 'H': s += number(st.wHour, width); break;
      case 'm': s += number(st.wMinute, width); break;
      case 's': s += number(st.wSecond, width); break;
      case 't':
        if (t.count >= 2) {
          s += marker;
        } else if (*marker) {  // the first character, whole (UTF-8)
          size_t n = 1;
          while (marker[n] && (static_cast<unsigned char>(marker[n]) & 0xC0) == 0x80) ++n;
          s.append(marker, n);
        }
        break;
    }
  }
  *out = std::move(s);
  return true;
}

}  // namespace zq

int GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCSTR format, LPSTR out, int size) {
  if (bad_buffer(out, size)) return 0;
  std::string s;
  if (!zq::format_date(locale, flags, date, format, &s)) return 0;
  return deliver(s, out, size);
}

int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR out, int size) {
  if (bad_buffer(out, size)) return 0;
  // pic must outlive the call because its c_str is passed on. A null format stays null so the
  // locale's picture is chosen; an empty string would instead count as a picture.
  std::string pic = format ? zq::to_utf8(format) : std::string();
  std::string s;
  if (!zq::format_date(locale, flags, date, format ? pic.c_str() : nullptr, &s)) return 0;
  return deliver(zq::utf8_to_utf16(s), out, size);
}

int GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCSTR format, LPSTR out, int size) {
  if (bad_buffer(out, size)) return 0;
  std::string s;
  if (!zq::format_time(locale, flags, time, format, &s)) return 0;
  return deliver(s, out, size);
}

int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR out, int size) {
  if (bad_buffer(out, size)) return 0;
  std::string pic = format ? zq::to_utf8(format) : std::string();
  std::string s;
  if (!zq::format_time(locale, flags, time, format ? pic.c_str() : nullptr, &s)) return 0;
  return deliver(zq::utf8_to_utf16(s), out, size);
}

namespace {

// A locale value as text, or (for numeric types) its number. False with the
// last error set.
bool locale_value(LCID locale, LCTYPE type, std::string* text, DWORD* num, bool* numeric) {
  const LocaleData* l = locale_data(locale);
  if (!l) return false;
  *numeric = false;
  // Strips the modifier bits so only the item id is compared against the cases below.
  LCTYPE t = type & ~(LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP | LOCALE_RETURN_NUMBER);
  // Numeric items keep both the number, for LOCALE_RETURN_NUMBER, and its text: LOCALE_ILANGUAGE
  // for 1033 gives "0409".
  auto set_num = [&](DWORD v, const char* fmt) {
    *numeric = true;
    *num = v;
    char buf[16];
    std::snprintf(buf, sizeof(buf), fmt, v);
    *text = buf;
    return true;
  };
  // Offsets 0 to 5 map to table entries 1 to 6, and offset 6 wraps to entry 0, Sunday in the
  // Sunday-first table.
  if (t >= LOCALE_SDAYNAME1 && t < LOCALE_SDAYNAME1 + 7) return *text = l->days[(t - LOCALE_SDAYNAME1 + 1) % 7], true;
  if (t >= LOCALE_SABBREVDAYNAME1 && t < LOCALE_SABBREVDAYNAME1 + 7)
    return *text = l->abbrev_days[(t - LOCALE_SABBREVDAYNAME1 + 1) % 7], true;
  if (t >= LOCALE_SMONTHNAME1 && t < LOCALE_SMONTHNAME1 + 12) return *text = l->months[t - LOCALE_SMONTHNAME1], true;
  if (t >= LOCALE_SABBREVMONTHNAME1 && t < LOCALE_SABBREVMONTHNAME1 + 12)
    return *text = l->abbrev_months[t - LOCALE_SABBREVMONTHNAME1], true;
  switch (t) {
    case LOCALE_ILANGUAGE: return set_num(l->lcid, "%04X");
    case LOCALE_IDEFAULTCODEPAGE: return set_num(l->oem_cp, "%u");
    case LOCALE_IDEFAULTANSICODEPAGE: return set_num(l->ansi_cp, "%u");
    case LOCALE_SENGLANGUAGE: *text = l->eng_language; return true;
    case LOCALE_SABBREVLANGNAME: *text = l->abbrev_language; return true;
    case LOCALE_SENGCOUNTRY: *text = l->eng_country; return true;
    case LOCALE_SISO639LANGNAME: *text = l->iso_language; return true;
    case LOCALE_SISO3166CTRYNAME: *text = l->iso_country; return true;
    case LOCALE_SLIST: *text = l->list; return true;
    case LOCALE_SDECIMAL: *text = l->decimal; return true;
    case LOCALE_STHOUSAND: *text = l->thousand; return true;
    case LOCALE_SDATE: *text = l->date_sep; return true;
    case LOCALE_STIME: *text = l->time_sep; return true;
    case LOCALE_SSHORTDATE: *text = l->short_date; return true;
    case LOCALE_SLONGDATE: *text = l->long_date; return true;
    case LOCALE_STIMEFORMAT: *text = l->time; return true;
    case LOCALE_SYEARMONTH: *text = l->year_month; return true;
    case LOCALE_S1159: *text = l->am; return true;
    case LOCALE_S2359: *text = l->pm; return true;
    default: break;
  }
  // Any item outside these lists is reported as invalid flags, not as an invalid parameter.
  SetLastError(ERROR_INVALID_FLAGS);
  return false;
}

template <class C>
int locale_info(LCID locale, LCTYPE type, C* out, int size) {
  if (bad_buffer(out, size)) return 0;
  std::string text;
  DWORD num = 0;
  bool numeric = false;
  if (!locale_value(locale, type, &text, &num, &numeric)) return 0;
  if (type & LOCALE_RETURN_NUMBER) {
    // Asking for a number from a text-only item fails with invalid flags.
    if (!numeric) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    // The size is counted in characters of C: a DWORD needs 4 for the A form and 2 for the W form.
    // Size 0 asks for that count.
    int need = static_cast<int>(sizeof(DWORD) / sizeof(C));
    if (size == 0) return need;
    if (size < need) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(out, &num, sizeof(num));
    return need;
  }
  // Chosen at compile time: chars get the UTF-8 text as is, and wider units get it converted to
  // UTF-16.
  if constexpr (sizeof(C) == 1)
    return deliver(text, out, size);
  else
    return deliver(zq::utf8_to_utf16(text), out, size);
}

}  // namespace

// Both forms share locale_info; the template parameter follows the buffer's character type.
int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR out, int size) { return locale_info(locale, type, out, size); }
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR out, int size) { return locale_info(locale, type, out, size); }

// Numbers and dates as text for VARIANT conversion, in the form of a locale:
// number texts read exactly (sign, digits, decimal separator, exponent) and
// reals written in the automation form; dates written and read in the
// locale's order. The rules are stated in variant_convert.cpp.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/oleauto.h"
#include "platform/com/variant_internal.h"
#include "platform/text/locale.h"

namespace zq::detail::variant {

namespace {

// Form for every LCID not listed in locale_form: a point, month first, '/', unpadded day, month
// and hour, and a 12-hour clock.
constexpr LocaleForm kEnglish{u'.', true, u'/', false, true, false};

// Besides ASCII blanks, only 0xA0 is trimmed; any other Unicode space makes a parse fail.
bool is_blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xA0; }

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

constexpr double kDateMin = -657435.0;  // exclusive: 0100-01-01 is -657434
constexpr double kDateMax = 2958466.0;  // exclusive: 9999-12-31 is 2958465

// Pads only single digits, so 7 becomes "07" and 12 stays "12".
void put_num(std::u16string& out, unsigned v, bool pad) {
  if (pad && v < 10) out.push_back(u'0');
  const std::string s = std::to_string(v);
  out.append(s.begin(), s.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// Locale forms

LocaleForm locale_form(LCID lcid) {
  // The default LCIDs and the neutral language take the user's language, so they give the same
  // form as the user's own LCID.
  LANGID lang = LANGIDFROMLCID(lcid);
  if (lang == LANG_NEUTRAL || lang == LOCALE_USER_DEFAULT || lang == LOCALE_SYSTEM_DEFAULT)
    lang = LANGIDFROMLCID(GetUserDefaultLCID());
  switch (lang) {
    case 1031: return {u',', false, u'.', true, false, true};
    case 1036:
    case 1040:
    case 1046: return {u',', false, u'/', true, false, true};
    case 3082: return {u',', false, u'/', true, false, false};
    default: return kEnglish;
  }
}

// ---------------------------------------------------------------------------
// Numbers

std::u16string_view trim(std::u16string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool parse_decimal(std::u16string_view text, char16_t sep, Decimal& out) {
  std::u16string_view s = trim(text);
  size_t i = 0;
  Decimal d;
  // Only one sign is allowed: "+-5" fails because '-' is not a digit.
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) d.negative = s[i++] == u'-';
  size_t ndigits = 0;
  int64_t frac = 0;
  // Leading zeros count in ndigits but are not stored, so "007" stores "7" and "0" stores nothing,
  // which means zero.
  for (; i < s.size() && is_digit(s[i]); ++i, ++ndigits)
    if (!d.digits.empty() || s[i] != u'0') d.digits.push_back(static_cast<char>(s[i]));
  // Only the locale's separator is taken; with a comma locale, "1.5" stops at '.' and fails the
  // end check.
  if (i < s.size() && s[i] == sep) {
    // frac counts every fraction digit, zeros included: "0.050" stores digits "50" with frac 3, so
    // exp10 is -3 and the value 50e-3.
    for (++i; i < s.size() && is_digit(s[i]); ++i, ++ndigits, ++frac)
      if (!d.digits.empty() || s[i] != u'0') d.digits.push_back(static_cast<char>(s[i]));
  }
  // At least one digit is needed before or after the separator: "." and "-" fail, while ".5" and
  // "5." pass.
  if (ndigits == 0) return false;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) eneg = s[i++] == u'-';
    if (i >= s.size() || !is_digit(s[i])) return false;
    for (; i < s.size() && is_digit(s[i]); ++i)
      if (exp < 100000000) exp = exp * 10 + (s[i] - u'0');  // saturates far beyond any double
    if (eneg) exp = -exp;
  }
  // Anything left after the number, such as a group separator or a currency sign, rejects the
  // whole text.
  if (i != s.size()) return false;
  // The value is digits × 10^(exp - frac): "1.25e2" has digits "125", frac 2 and exp 2, so exp10
  // is 0 and the value is 125.
  d.exp10 = exp - frac;
  out = std::move(d);
  return true;
}

bool decimal_to_int(const Decimal& d, i128& out) {
  const int64_t n = static_cast<int64_t>(d.digits.size());
  if (n == 0) {
    out = 0;
    return true;
  }
  const int64_t int_digits = n + d.exp10;
  // Up to 20 integer digits fit the unsigned 128-bit accumulator; the caller's range check decides
  // overflow for each target type.
  if (int_digits > 20) return false;
  unsigned __int128 v = 0;
  for (int64_t k = 0; k < int_digits; ++k) v = v * 10 + (k < n ? static_cast<unsigned>(d.digits[k] - '0') : 0u);
  if (int_digits < n && int_digits >= 0) {
    // Half to even: look at the first fraction digit and at any digit after it.
    // (With int_digits < 0 the value is below 0.1 and rounds to 0.)
    const int f0 = d.digits[static_cast<size_t>(int_digits)] - '0';
    bool rest_nonzero = false;
    for (int64_t k = int_digits + 1; k < n && !rest_nonzero; ++k)
      rest_nonzero = d.digits[static_cast<size_t>(k)] != '0';
    // Trace: 12.5 has digits "125", int_digits 2, v 12 and f0 5 with nothing after it and v even,
    // so it stays 12. 13.5 gives 14, and 12.51 gives 13 through rest_nonzero.
    if (f0 > 5 || (f0 == 5 && (rest_nonzero || (v & 1)))) ++v;
  }
  out = d.negative ? -static_cast<i128>(v) : static_cast<i128>(v);
  return true;
}

// Real value of a decimal, correctly rounded; overflow -> false, underflow -> 0.
template <typename F>
bool decimal_to_real(const Decimal& d, F& out) {
  if (d.digits.empty()) {
    out = d.negative ? -F(0) : F(0);
    return true;
  }
  // Rebuilds the number in scientific form, e.g. "125e-2" from digits "125" and exp10 -2, so
  // from_chars does the rounding.
  std::string text = d.digits + "e" + std::to_string(d.exp10);
  F v{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::scientific);
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range covers both overflow and underflow. A value with at least one integer digit is
    // too large; any other value is too small and becomes zero.
    if (static_cast<int64_t>(d.digits.size()) + d.exp10 > 0) return false;
    v = F(0);
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = d.negative ? -v : v;
  return true;
}

template bool decimal_to_real(const Decimal& d, double& out);
template bool decimal_to_real(const Decimal& d, float& out);

// Automation text of a real with `prec` significant digits.
std::u16string real_text(double x, int prec, char16_t sep) {
  if (std::isnan(x)) return u"1.#QNAN";
  if (std::isinf(x)) return x < 0 ? u"-1.#INF" : u"1.#INF";
  if (x == 0) return u"0";
  char buf[64];
  // prec - 1 digits after the point give prec significant digits; 1/3 with prec 15 gives
  // "3.33333333333333e-01".
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, prec - 1);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // [-]d.ddde[+-]xx
  bool neg = false;
  if (sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // Skips a '+' because integer from_chars does not accept one; a '-' is read as part of the
  // number.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::u16string out;
  if (neg) out.push_back(u'-');
  auto put = [&out](std::string_view s) { out.append(s.begin(), s.end()); };
  // Exponent form: x = 123456789 with prec 7 has exp 8 ≥ 7, so it gives "1.234568E+08".
  if (exp < -4 || exp >= prec) {
    out.push_back(static_cast<char16_t>(digits[0]));
    if (digits.size() > 1) {
      out.push_back(sep);
      put(std::string_view(digits).substr(1));
    }
    out.push_back(u'E');
    out.push_back(exp < 0 ? u'-' : u'+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back(u'0');
    put(std::to_string(a));
  } else if (exp < 0) {
    // Exponents from -1 to -4 are written fixed: 0.00125 (exp -3, digits "125") gets -exp-1 = 2
    // zeros and gives "0.00125".
    out.push_back(u'0');
    out.push_back(sep);
    out.append(static_cast<size_t>(-exp - 1), u'0');
    put(digits);
  } else {
    const size_t int_len = static_cast<size_t>(exp) + 1;
    // With fewer digits than the integer part, zeros are appended: 1200 has digits "12", exp 3 and
    // int_len 4, giving "1200". 12.5 splits into "12" and "5".
    if (digits.size() <= int_len) {
      put(digits);
      out.append(int_len - digits.size(), u'0');
    } else {
      put(std::string_view(digits).substr(0, int_len));
      out.push_back(sep);
      put(std::string_view(digits).substr(int_len));
    }
  }
  return out;
}

std::u16string int_text(i128 v) {
  const bool neg = v < 0;
  // Negating in unsigned arithmetic keeps the most negative value exact, because its magnitude
  // does not fit in i128.
  unsigned __int128 u = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::u16string s;
  do {
    s.insert(s.begin(), static_cast<char16_t>(u'0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u);
  if (neg) s.insert(s.begin(), u'-');
  return s;
}

// ---------------------------------------------------------------------------
// Dates as text

bool date_in_range(double d) { return d > kDateMin && d < kDateMax; }

HRESULT date_text(DATE d, const LocaleForm& lf, std::u16string& out) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(d, &st)) return DISP_E_OVERFLOW;
  const bool has_time = st.wHour || st.wMinute || st.wSecond;
  // Serial day zero holds only a time, so its date is not written. Even at midnight, the !has_date
  // test below still writes the time, e.g. "12:00:00 AM" in the English form.
  const bool has_date = !(st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30);
  out.clear();
  if (has_date) {
    const unsigned first = lf.month_first ? st.wMonth : st.wDay;
    const unsigned second = lf.month_first ? st.wDay : st.wMonth;
    put_num(out, first, lf.pad_day_month);
    out.push_back(lf.date_sep);
    put_num(out, second, lf.pad_day_month);
    out.push_back(lf.date_sep);
    const std::string y = std::to_string(st.wYear);
    out.append(4 - std::min<size_t>(4, y.size()), u'0');
    out.append(y.begin(), y.end());
  }
  if (has_time || !has_date) {
    if (has_date) out.push_back(u' ');
    unsigned h = st.wHour;
    // The 12-hour clock maps 0 to 12 and 13 to 1; AM/PM below tests the original hour.
    if (lf.hour12) h = h % 12 == 0 ? 12 : h % 12;
    put_num(out, h, lf.pad_hour);
    out.push_back(u':');
    put_num(out, st.wMinute, true);
    out.push_back(u':');
    put_num(out, st.wSecond, true);
    if (lf.hour12) out += st.wHour < 12 ? u" AM" : u" PM";
  }
  return S_OK;
}

bool eq_nocase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Reads "date", "time" or "date time": the date as the locale orders it
// (month first for English, day first for the others) or year first when
// the first field has four digits, separated by '/', '.' or '-'; the time as
// h:mm[:ss] with an optional AM/PM. Two-digit years: 00-29 -> 20xx, 30-99 -> 19xx.
bool parse_date(std::u16string_view text, const LocaleForm& lf, DATE& out) {
  std::u16string_view s = trim(text);
  size_t i = 0;
  // Reads up to 9 digits into v. It fails when no digit is read or a tenth digit follows, so a
  // longer field is rejected rather than split.
  auto number = [&](unsigned& v, size_t& len) {
    len = 0;
    v = 0;
    while (i < s.size() && is_digit(s[i]) && len < 9) {
      v = v * 10 + (s[i++] - u'0');
      ++len;
    }
    return len > 0 && !(i < s.size() && is_digit(s[i]));
  };
  unsigned f[3] = {0, 0, 0};
  size_t flen[3] = {0, 0, 0};
  if (!number(f[0], flen[0])) return false;
  SYSTEMTIME st{};
  st.wYear = 1899;
  st.wMonth = 12;
  st.wDay = 30;
  bool time_only = i < s.size() && s[i] == u':';
  if (!time_only) {
    const char16_t sep = i < s.size() ? s[i] : 0;
    if (sep != u'/' && sep != u'.' && sep != u'-') return false;
    for (int k = 1; k < 3; ++k) {
      if (i >= s.size() || s[i] != sep) return false;
      ++i;
      if (!number(f[k], flen[k])) return false;
    }
    unsigned y, m, d;
    size_t ylen;
    // A four-digit first field means year, month, day in every locale. Otherwise the locale picks
    // month or day first, and the year comes last.
    if (flen[0] == 4) {
      y = f[0], m = f[1], d = f[2], ylen = 4;
    } else {
      y = f[2], ylen = flen[2];
      m = lf.month_first ? f[0] : f[1];
      d = lf.month_first ? f[1] : f[0];
    }
    // Only one- and two-digit years are windowed, so "5" gives 2005 while a three-digit year such
    // as 100 is kept as written.
    if (ylen <= 2) y += y < 30 ? 2000 : 1900;
    // Only upper bounds are checked here. A month or day of 0, or a day past the month's end,
    // stands or falls by SystemTimeToVariantTime.
    if (y > 9999 || m > 12 || d > 31) return false;
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    const size_t before = i;
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i == s.size()) {
      if (!SystemTimeToVariantTime(&st, &out)) return false;
      return true;
    }
    if (i == before) return false;
    if (!number(f[0], flen[0])) return false;
  }
  // Time: f[0] is the hour.
  unsigned h = f[0], mi = 0, sec = 0;
  size_t len;
  if (i >= s.size() || s[i] != u':') return false;
  ++i;
  if (!number(mi, len)) return false;
  if (i < s.size() && s[i] == u':') {
    ++i;
    if (!number(sec, len)) return false;
  }
  while (i < s.size() && is_blank(s[i])) ++i;
  std::u16string_view suffix = s.substr(i);
  if (!suffix.empty()) {
    const bool am = eq_nocase(suffix, u"AM"), pm = eq_nocase(suffix, u"PM");
    if (!am && !pm) return false;
    // With AM or PM the hour must be 1 to 12: 12 AM becomes 0, 12 PM stays 12 and 3 PM gives 15.
    // The suffix ignores case and needs no blank before it.
    if (h < 1 || h > 12) return false;
    h = h % 12 + (pm ? 12 : 0);
  }
  if (h > 23 || mi > 59 || sec > 59) return false;
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(sec);
  return SystemTimeToVariantTime(&st, &out) != FALSE;
}

}  // namespace zq::detail::variant

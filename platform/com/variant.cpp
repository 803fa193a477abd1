// VARIANT: init, clear, copy and type conversion.
//
// VariantChangeType(Ex) follows the original platform's results:
//   - out of range gives DISP_E_OVERFLOW, a text that is not a number (or
//     not a date) DISP_E_TYPEMISMATCH, an unknown type DISP_E_BADVARTYPE;
//   - reals go to integers with banker's rounding (half to even);
//   - VT_BOOL is -1/0; as text it is "-1"/"0", or "True"/"False" with
//     VARIANT_ALPHABOOL (English names, also with VARIANT_LOCALBOOL); texts
//     "True"/"False" (any case) and numbers convert to VT_BOOL;
//   - reals become text in the automation form: up to 15 significant digits
//     for VT_R8 (7 for VT_R4), trailing zeros dropped, exponent form
//     "1E+20"/"1E-05" when the decimal exponent is below -4 or reaches the
//     digit count (like C's "%.15G" with a two-digit exponent, which is not
//     the shortest round-trip form). Built with std::to_chars, never printf;
//   - number texts are read as sign, digits, decimal separator, digits and an
//     optional exponent, with blanks around; no group separators, currency
//     or hexadecimal forms;
//   - the decimal separator and the date form depend on the LCID: a comma for
//     1031, 1036, 1040, 1046 and 3082, a point for every other language.
//     VariantChangeType and LOCALE_USER_DEFAULT / LOCALE_SYSTEM_DEFAULT use
//     the user locale ($ZQ_LCID, default 1033), as the original does;
//   - dates as text: "M/d/yyyy h:mm:ss AM" for 1033 and other languages,
//     day first for the shipped ones ("dd.MM.yyyy HH:mm:ss" for 1031); the
//     date alone when the time is midnight, the time alone on 1899-12-30;
//   - VT_DISPATCH to a value type reads the default property (DISPID_VALUE)
//     unless VARIANT_NOVALUEPROP is given; VT_UNKNOWN <-> VT_DISPATCH uses
//     QueryInterface.
// The destination changes only on success, and it may be the source.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/com/oleauto.h"
#include "platform/text/locale.h"

namespace {

// IIDs of the two base interfaces (the same values as IID_IUnknown and
// IID_IDispatch; local so that this file does not depend on the COM part).
constexpr IID kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID kIidDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

using i128 = __int128;

// ---------------------------------------------------------------------------
// Type checks

bool is_scalar(VARTYPE t) {
  switch (t) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_ERROR:
    case VT_BOOL:
    case VT_DECIMAL: return true;
    default: return false;
  }
}

bool is_array_elem(VARTYPE t) {
  switch (t) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
    case VT_DATE:
    case VT_BSTR:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_DISPATCH:
    case VT_ERROR: return true;
    default: return false;
  }
}

bool valid_vt(VARTYPE vt) {
  if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
  const VARTYPE base = vt & VT_TYPEMASK;
  if (vt & VT_ARRAY) return is_array_elem(base);
  if (vt & VT_BYREF)
    return base != VT_EMPTY && base != VT_NULL &&
           (is_scalar(base) || base == VT_BSTR || base == VT_UNKNOWN || base == VT_DISPATCH || base == VT_VARIANT);
  return is_scalar(base) || base == VT_BSTR || base == VT_UNKNOWN || base == VT_DISPATCH;
}

BSTR copy_bstr(BSTR s, bool& ok) {
  ok = true;
  if (!s) return nullptr;
  BSTR d = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
  ok = d != nullptr;
  return d;
}

BSTR make_bstr(std::u16string_view text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

// ---------------------------------------------------------------------------
// Locale forms

struct LocaleForm {
  char16_t decimal;
  bool month_first;  // M/d/yyyy
  char16_t date_sep;
  bool pad_day_month;  // dd.MM
  bool hour12;         // h:mm:ss AM
  bool pad_hour;       // HH
};

constexpr LocaleForm kEnglish{u'.', true, u'/', false, true, false};

LocaleForm locale_form(LCID lcid) {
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

// Banker's rounding (half to even) of a finite double.
double round_half_even(double x) {
  const double f = std::floor(x);
  const double diff = x - f;
  if (diff > 0.5) return f + 1.0;
  if (diff < 0.5) return f;
  return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

// A decimal number text: value = digits * 10^exp10, digits without leading zeros.
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exp10 = 0;
};

bool is_blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xA0; }

std::u16string_view trim(std::u16string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool parse_decimal(std::u16string_view text, char16_t sep, Decimal& out) {
  std::u16string_view s = trim(text);
  size_t i = 0;
  Decimal d;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) d.negative = s[i++] == u'-';
  size_t ndigits = 0;
  int64_t frac = 0;
  for (; i < s.size() && is_digit(s[i]); ++i, ++ndigits)
    if (!d.digits.empty() || s[i] != u'0') d.digits.push_back(static_cast<char>(s[i]));
  if (i < s.size() && s[i] == sep) {
    for (++i; i < s.size() && is_digit(s[i]); ++i, ++ndigits, ++frac)
      if (!d.digits.empty() || s[i] != u'0') d.digits.push_back(static_cast<char>(s[i]));
  }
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
  if (i != s.size()) return false;
  d.exp10 = exp - frac;
  out = std::move(d);
  return true;
}

// Exact integer value of a decimal with banker's rounding; false when its
// magnitude is beyond every integer type (more than 20 integer digits).
bool decimal_to_int(const Decimal& d, i128& out) {
  const int64_t n = static_cast<int64_t>(d.digits.size());
  if (n == 0) {
    out = 0;
    return true;
  }
  const int64_t int_digits = n + d.exp10;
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
  std::string text = d.digits + "e" + std::to_string(d.exp10);
  F v{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::scientific);
  if (r.ec == std::errc::result_out_of_range) {
    if (static_cast<int64_t>(d.digits.size()) + d.exp10 > 0) return false;
    v = F(0);
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = d.negative ? -v : v;
  return true;
}

// Automation text of a real with `prec` significant digits.
std::u16string real_text(double x, int prec, char16_t sep) {
  if (std::isnan(x)) return u"1.#QNAN";
  if (std::isinf(x)) return x < 0 ? u"-1.#INF" : u"1.#INF";
  if (x == 0) return u"0";
  char buf[64];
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
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::u16string out;
  if (neg) out.push_back(u'-');
  auto put = [&out](std::string_view s) { out.append(s.begin(), s.end()); };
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
    out.push_back(u'0');
    out.push_back(sep);
    out.append(static_cast<size_t>(-exp - 1), u'0');
    put(digits);
  } else {
    const size_t int_len = static_cast<size_t>(exp) + 1;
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

constexpr double kDateMin = -657435.0;  // exclusive: 0100-01-01 is -657434
constexpr double kDateMax = 2958466.0;  // exclusive: 9999-12-31 is 2958465

bool date_in_range(double d) { return d > kDateMin && d < kDateMax; }

void put_num(std::u16string& out, unsigned v, bool pad) {
  if (pad && v < 10) out.push_back(u'0');
  const std::string s = std::to_string(v);
  out.append(s.begin(), s.end());
}

HRESULT date_text(DATE d, const LocaleForm& lf, std::u16string& out) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(d, &st)) return DISP_E_OVERFLOW;
  const bool has_time = st.wHour || st.wMinute || st.wSecond;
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
    if (flen[0] == 4) {
      y = f[0], m = f[1], d = f[2], ylen = 4;
    } else {
      y = f[2], ylen = flen[2];
      m = lf.month_first ? f[0] : f[1];
      d = lf.month_first ? f[1] : f[0];
    }
    if (ylen <= 2) y += y < 30 ? 2000 : 1900;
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
    if (h < 1 || h > 12) return false;
    h = h % 12 + (pm ? 12 : 0);
  }
  if (h > 23 || mi > 59 || sec > 59) return false;
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(sec);
  return SystemTimeToVariantTime(&st, &out) != FALSE;
}

// ---------------------------------------------------------------------------
// Conversion

struct Ctx {
  LCID lcid;
  USHORT flags;
  LocaleForm lf;
  int depth;
};

HRESULT convert(const VARIANT& src, VARTYPE vt, Ctx& ctx, VARIANT& out);

// Reads the default property of an IDispatch source and converts it.
HRESULT convert_value_property(const VARIANT& src, VARTYPE vt, Ctx& ctx, VARIANT& out) {
  if ((ctx.flags & VARIANT_NOVALUEPROP) || !src.pdispVal || ctx.depth > 0) return DISP_E_TYPEMISMATCH;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT value;
  VariantInit(&value);
  HRESULT hr =
      src.pdispVal->Invoke(DISPID_VALUE, GUID_NULL, ctx.lcid, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
  if (FAILED(hr)) {
    VariantClear(&value);
    return DISP_E_TYPEMISMATCH;
  }
  ++ctx.depth;
  hr = convert(value, vt, ctx, out);
  --ctx.depth;
  VariantClear(&value);
  return hr;
}

bool is_int_type(VARTYPE t) {
  switch (t) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT: return true;
    default: return false;
  }
}

i128 int_value(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1: return static_cast<int8_t>(v.cVal);
    case VT_UI1: return v.bVal;
    case VT_I2: return v.iVal;
    case VT_UI2: return v.uiVal;
    case VT_I4:
    case VT_INT: return v.lVal;
    case VT_UI4:
    case VT_UINT: return v.ulVal;
    case VT_I8: return v.llVal;
    case VT_UI8: return v.ullVal;
    default: return 0;
  }
}

void int_range(VARTYPE t, i128& lo, i128& hi) {
  switch (t) {
    case VT_I1: lo = INT8_MIN, hi = INT8_MAX; break;
    case VT_UI1: lo = 0, hi = UINT8_MAX; break;
    case VT_I2: lo = INT16_MIN, hi = INT16_MAX; break;
    case VT_UI2: lo = 0, hi = UINT16_MAX; break;
    case VT_I4:
    case VT_INT: lo = INT32_MIN, hi = INT32_MAX; break;
    case VT_UI4:
    case VT_UINT: lo = 0, hi = UINT32_MAX; break;
    case VT_I8: lo = INT64_MIN, hi = INT64_MAX; break;
    default: lo = 0, hi = UINT64_MAX; break;
  }
}

void store_int(VARIANT& out, VARTYPE t, i128 v) {
  out.vt = t;
  out.llVal = 0;
  switch (t) {
    case VT_I1: out.cVal = static_cast<CHAR>(static_cast<int8_t>(v)); break;
    case VT_UI1: out.bVal = static_cast<BYTE>(v); break;
    case VT_I2: out.iVal = static_cast<SHORT>(v); break;
    case VT_UI2: out.uiVal = static_cast<USHORT>(v); break;
    case VT_I4:
    case VT_INT: out.lVal = static_cast<LONG>(v); break;
    case VT_UI4:
    case VT_UINT: out.ulVal = static_cast<ULONG>(v); break;
    case VT_I8: out.llVal = static_cast<LONGLONG>(v); break;
    default: out.ullVal = static_cast<ULONGLONG>(v); break;
  }
}

HRESULT real_to_int(double x, i128& v) {
  if (!std::isfinite(x) || std::fabs(x) >= 0x1p65) return DISP_E_OVERFLOW;
  v = static_cast<i128>(round_half_even(x));
  return S_OK;
}

HRESULT to_integer(const VARIANT& src, VARTYPE t, Ctx& ctx, VARIANT& out) {
  i128 v = 0;
  switch (src.vt) {
    case VT_EMPTY: break;
    case VT_R4:
      if (HRESULT hr = real_to_int(src.fltVal, v); FAILED(hr)) return hr;
      break;
    case VT_R8:
      if (HRESULT hr = real_to_int(src.dblVal, v); FAILED(hr)) return hr;
      break;
    case VT_DATE:
      if (HRESULT hr = real_to_int(src.date, v); FAILED(hr)) return hr;
      break;
    case VT_BOOL: {
      // True is -1; in an unsigned type that is all bits set.
      i128 lo, hi;
      int_range(t, lo, hi);
      v = src.boolVal ? (lo == 0 ? hi : -1) : 0;
      break;
    }
    case VT_BSTR: {
      Decimal d;
      if (!parse_decimal(std::u16string_view(src.bstrVal ? src.bstrVal : u"", SysStringLen(src.bstrVal)),
                         ctx.lf.decimal, d))
        return DISP_E_TYPEMISMATCH;
      if (!decimal_to_int(d, v)) return DISP_E_OVERFLOW;
      break;
    }
    case VT_DISPATCH: return convert_value_property(src, t, ctx, out);
    default:
      if (!is_int_type(src.vt)) return DISP_E_TYPEMISMATCH;
      v = int_value(src);
  }
  i128 lo, hi;
  int_range(t, lo, hi);
  if (v < lo || v > hi) return DISP_E_OVERFLOW;
  store_int(out, t, v);
  return S_OK;
}

// Real value of a source for VT_R8 / VT_DATE / VT_BOOL targets.
HRESULT real_value(const VARIANT& src, Ctx& ctx, double& x) {
  switch (src.vt) {
    case VT_EMPTY: x = 0; return S_OK;
    case VT_R4: x = src.fltVal; return S_OK;
    case VT_R8: x = src.dblVal; return S_OK;
    case VT_DATE: x = src.date; return S_OK;
    case VT_BOOL: x = src.boolVal ? -1.0 : 0.0; return S_OK;
    case VT_BSTR: {
      Decimal d;
      if (!parse_decimal(std::u16string_view(src.bstrVal ? src.bstrVal : u"", SysStringLen(src.bstrVal)),
                         ctx.lf.decimal, d))
        return DISP_E_TYPEMISMATCH;
      return decimal_to_real(d, x) ? S_OK : DISP_E_OVERFLOW;
    }
    default:
      if (!is_int_type(src.vt)) return DISP_E_TYPEMISMATCH;
      x = static_cast<double>(int_value(src));
      return S_OK;
  }
}

HRESULT to_r4(const VARIANT& src, Ctx& ctx, VARIANT& out) {
  float f;
  if (src.vt == VT_BSTR) {
    Decimal d;
    if (!parse_decimal(std::u16string_view(src.bstrVal ? src.bstrVal : u"", SysStringLen(src.bstrVal)), ctx.lf.decimal,
                       d))
      return DISP_E_TYPEMISMATCH;
    if (!decimal_to_real(d, f)) return DISP_E_OVERFLOW;
  } else if (is_int_type(src.vt)) {
    f = static_cast<float>(int_value(src));  // one rounding, straight from the integer
  } else {
    double x;
    if (HRESULT hr = real_value(src, ctx, x); FAILED(hr)) return hr;
    // Beyond the largest float plus half a unit rounds to infinity: overflow.
    if (std::isfinite(x) && std::fabs(x) >= 0x1.ffffffp127) return DISP_E_OVERFLOW;
    f = static_cast<float>(x);
  }
  out.vt = VT_R4;
  out.llVal = 0;
  out.fltVal = f;
  return S_OK;
}

HRESULT to_text(const VARIANT& src, Ctx& ctx, VARIANT& out) {
  std::u16string text;
  switch (src.vt) {
    case VT_EMPTY: break;
    case VT_BOOL:
      if (ctx.flags & VARIANT_ALPHABOOL)
        text = src.boolVal ? u"True" : u"False";
      else
        text = src.boolVal ? u"-1" : u"0";
      break;
    case VT_R4: text = real_text(src.fltVal, 7, ctx.lf.decimal); break;
    case VT_R8: text = real_text(src.dblVal, 15, ctx.lf.decimal); break;
    case VT_DATE:
      if (HRESULT hr = date_text(src.date, ctx.lf, text); FAILED(hr)) return hr;
      break;
    default:
      if (!is_int_type(src.vt)) return DISP_E_TYPEMISMATCH;
      text = int_text(int_value(src));
  }
  BSTR b = make_bstr(text);
  if (!b) return E_OUTOFMEMORY;
  out.vt = VT_BSTR;
  out.bstrVal = b;
  return S_OK;
}

HRESULT to_bool(const VARIANT& src, Ctx& ctx, VARIANT& out) {
  bool value;
  if (src.vt == VT_BSTR) {
    std::u16string_view s = trim(std::u16string_view(src.bstrVal ? src.bstrVal : u"", SysStringLen(src.bstrVal)));
    if (eq_nocase(s, u"True")) {
      value = true;
    } else if (eq_nocase(s, u"False")) {
      value = false;
    } else {
      Decimal d;
      if (!parse_decimal(s, ctx.lf.decimal, d)) return DISP_E_TYPEMISMATCH;
      value = !d.digits.empty();
    }
  } else if (is_int_type(src.vt)) {
    value = int_value(src) != 0;
  } else {
    double x;
    if (HRESULT hr = real_value(src, ctx, x); FAILED(hr)) return hr;
    value = x != 0;
  }
  out.vt = VT_BOOL;
  out.llVal = 0;
  out.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT to_date(const VARIANT& src, Ctx& ctx, VARIANT& out) {
  double x;
  if (src.vt == VT_BSTR) {
    if (!parse_date(std::u16string_view(src.bstrVal ? src.bstrVal : u"", SysStringLen(src.bstrVal)), ctx.lf, x))
      return DISP_E_TYPEMISMATCH;
  } else {
    if (HRESULT hr = real_value(src, ctx, x); FAILED(hr)) return hr;
    if (!date_in_range(x)) return DISP_E_OVERFLOW;
  }
  out.vt = VT_DATE;
  out.date = x;
  return S_OK;
}

HRESULT to_interface(const VARIANT& src, VARTYPE vt, VARIANT& out) {
  if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
  void* p = nullptr;
  if (src.punkVal) {
    HRESULT hr = src.punkVal->QueryInterface(vt == VT_DISPATCH ? kIidDispatch : kIidUnknown, &p);
    if (FAILED(hr)) return hr;
  }
  out.vt = vt;
  out.byref = p;
  return S_OK;
}

HRESULT convert(const VARIANT& src, VARTYPE vt, Ctx& ctx, VARIANT& out) {
  VariantInit(&out);
  if (vt == VT_EMPTY) return S_OK;
  if (src.vt == vt || (src.vt & VT_ARRAY)) {
    if (src.vt != vt) return DISP_E_TYPEMISMATCH;
    return VariantCopy(&out, &src);
  }
  if (vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;
  if (src.vt == VT_CY || src.vt == VT_DECIMAL) return DISP_E_BADVARTYPE;
  if (vt == VT_NULL) {
    if (src.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    out.vt = VT_NULL;
    return S_OK;
  }
  if (src.vt == VT_NULL) return DISP_E_TYPEMISMATCH;
  if (vt == VT_ERROR) {
    if (src.vt != VT_I4 && src.vt != VT_UI4 && src.vt != VT_INT && src.vt != VT_UINT) return DISP_E_TYPEMISMATCH;
    out.vt = VT_ERROR;
    out.scode = src.lVal;
    return S_OK;
  }
  if (src.vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) return to_interface(src, vt, out);
  if (src.vt == VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
  if (src.vt == VT_DISPATCH) return convert_value_property(src, vt, ctx, out);
  switch (vt) {
    case VT_R4: return to_r4(src, ctx, out);
    case VT_R8: {
      double x;
      if (HRESULT hr = real_value(src, ctx, x); FAILED(hr)) return hr;
      out.vt = VT_R8;
      out.dblVal = x;
      return S_OK;
    }
    case VT_DATE: return to_date(src, ctx, out);
    case VT_BOOL: return to_bool(src, ctx, out);
    case VT_BSTR: return to_text(src, ctx, out);
    default: return to_integer(src, vt, ctx, out);
  }
}

bool valid_target(VARTYPE vt) {
  if (vt & VT_BYREF) return false;
  if (vt & VT_ARRAY) return valid_vt(vt);
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_BSTR:
    case VT_ERROR:
    case VT_BOOL:
    case VT_DATE:
    case VT_R4:
    case VT_R8:
    case VT_UNKNOWN:
    case VT_DISPATCH: return true;
    default: return is_int_type(vt);
  }
}

}  // namespace

void VariantInit(VARIANT* pvarg) {
  if (!pvarg) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
  pvarg->llVal = 0;
}

HRESULT VariantClear(VARIANT* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  const VARTYPE vt = pvarg->vt;
  if (!valid_vt(vt)) return DISP_E_BADVARTYPE;
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      if (HRESULT hr = SafeArrayDestroy(pvarg->parray); FAILED(hr)) return hr;
    } else if (vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && pvarg->punkVal) {
      pvarg->punkVal->Release();
    }
  }
  VariantInit(pvarg);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  const VARTYPE vt = pvargSrc->vt;
  if (!valid_vt(vt)) return DISP_E_BADVARTYPE;
  if (pvargDest == pvargSrc) return S_OK;
  if (HRESULT hr = VariantClear(pvargDest); FAILED(hr)) return hr;
  if (vt & VT_BYREF) {
    *pvargDest = *pvargSrc;  // the reference itself
    return S_OK;
  }
  if (vt & VT_ARRAY) {
    SAFEARRAY* copy = nullptr;
    if (HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy); FAILED(hr)) return hr;
    pvargDest->vt = vt;
    pvargDest->parray = copy;
    return S_OK;
  }
  if (vt == VT_BSTR) {
    bool ok;
    BSTR b = copy_bstr(pvargSrc->bstrVal, ok);
    if (!ok) return E_OUTOFMEMORY;
    pvargDest->vt = VT_BSTR;
    pvargDest->bstrVal = b;
    return S_OK;
  }
  *pvargDest = *pvargSrc;
  if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && pvargDest->punkVal) pvargDest->punkVal->AddRef();
  return S_OK;
}

HRESULT VariantChangeTypeEx(VARIANT* pvargDest, const VARIANT* pvarSrc, LCID lcid, USHORT wFlags, VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  if (!valid_vt(pvarSrc->vt) || !valid_target(vt)) return DISP_E_BADVARTYPE;
  // A by-reference source is read through its pointer (a VARIANT* one level
  // further); the view below owns nothing.
  VARIANT view = *pvarSrc;
  for (int level = 0; (view.vt & VT_BYREF) && level < 2; ++level) {
    const VARTYPE base = view.vt & ~VT_BYREF;
    if (!view.byref) return E_INVALIDARG;
    if (base == VT_VARIANT) {
      view = *view.pvarVal;
      if (!valid_vt(view.vt)) return DISP_E_BADVARTYPE;
      continue;
    }
    if (base == VT_DECIMAL) return DISP_E_BADVARTYPE;
    const void* p = view.byref;
    view.vt = base;
    view.llVal = 0;
    std::memcpy(&view.llVal, p,
                (base & VT_ARRAY) ? sizeof(void*)
                                  : (zq::vartype_fixed_size(base) ? zq::vartype_fixed_size(base) : sizeof(void*)));
  }
  if (view.vt & VT_BYREF) return DISP_E_BADVARTYPE;
  Ctx ctx{lcid, wFlags, locale_form(lcid), 0};
  VARIANT result;
  HRESULT hr = convert(view, vt, ctx, result);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  if (HRESULT clr = VariantClear(pvargDest); FAILED(clr)) {
    VariantClear(&result);
    return clr;
  }
  *pvargDest = result;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

size_t zq::vartype_fixed_size(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY: return 8;
    default: return 0;
  }
}

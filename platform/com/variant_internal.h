// Internals of VARIANT shared by its parts (not for use outside platform/):
//   variant.cpp          init, clear, copy and the type checks
//   variant_convert.cpp  VariantChangeType(Ex): conversion between types
//   variant_text.cpp     numbers and dates as text in a locale's form, read and written
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/oleauto.h"

namespace zq::detail::variant {

using i128 = __int128;

// True for a type a VARIANT may hold: a scalar, BSTR or interface, by value
// or by reference, or an array of an element type.
bool valid_vt(VARTYPE vt);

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

// The form of an LCID (the user locale for the default ones).
LocaleForm locale_form(LCID lcid);

// ---------------------------------------------------------------------------
// Numbers

// A decimal number text: value = digits * 10^exp10, digits without leading zeros.
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exp10 = 0;
};

// The text without blanks around it.
std::u16string_view trim(std::u16string_view s);

// Reads sign, digits, decimal separator, digits and an optional exponent,
// with blanks around; false when the text is not such a number.
bool parse_decimal(std::u16string_view text, char16_t sep, Decimal& out);

// Exact integer value of a decimal with banker's rounding; false when its
// magnitude is beyond every integer type (more than 20 integer digits).
bool decimal_to_int(const Decimal& d, i128& out);

// Real value of a decimal, correctly rounded; overflow -> false, underflow -> 0.
// F is double or float.
template <typename F>
bool decimal_to_real(const Decimal& d, F& out);

// Automation text of a real with `prec` significant digits.
std::u16string real_text(double x, int prec, char16_t sep);

std::u16string int_text(i128 v);

// ---------------------------------------------------------------------------
// Dates

// True for a date from 0100-01-01 to 9999-12-31.
bool date_in_range(double d);

// The text of a date in the locale's form; DISP_E_OVERFLOW out of range.
HRESULT date_text(DATE d, const LocaleForm& lf, std::u16string& out);

// ASCII letters compare without case.
bool eq_nocase(std::u16string_view a, std::u16string_view b);

// Reads "date", "time" or "date time": the date as the locale orders it
// (month first for English, day first for the others) or year first when
// the first field has four digits, separated by '/', '.' or '-'; the time as
// h:mm[:ss] with an optional AM/PM. Two-digit years: 00-29 -> 20xx, 30-99 -> 19xx.
bool parse_date(std::u16string_view text, const LocaleForm& lf, DATE& out);

}  // namespace zq::detail::variant

// VARIANT conversion between types.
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
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/com/oleauto.h"
#include "platform/com/variant_internal.h"
#include "platform/text/locale.h"

using namespace zq::detail::variant;

namespace {

// IIDs of the two base interfaces (the same values as IID_IUnknown and
// IID_IDispatch; local so that this file does not depend on the COM part).
constexpr IID kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID kIidDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

BSTR make_bstr(std::u16string_view text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

// Banker's rounding (half to even) of a finite double.
double round_half_even(double x) {
  const double f = std::floor(x);
  const double diff = x - f;
  if (diff > 0.5) return f + 1.0;
  if (diff < 0.5) return f;
  return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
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

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/com/oleauto.h"

namespace {

constexpr IID kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID kIidDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

std::u16string text_of(BSTR b) { return std::u16string(b, SysStringLen(b)); }

// A counting object; with `dispatch` it also answers IDispatch and has a
// default property (DISPID_VALUE) holding `value`.
struct Obj : IDispatch {
  virtual ~Obj() = default;
  ULONG refs = 1;
  bool dispatch = false;
  VARIANT value{};
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == kIidUnknown || (dispatch && riid == kIidDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || params->cArgs != 0 || !result)
      return DISP_E_MEMBERNOTFOUND;
    return VariantCopy(result, &value);
  }
};

// Owning VARIANT for tests.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  Var(const Var& o) {
    VariantInit(&v);
    EXPECT_EQ(VariantCopy(&v, &o.v), S_OK);
  }
  ~Var() { VariantClear(&v); }
  VARIANT* operator&() { return &v; }
};

Var make(VARTYPE vt, auto set) {
  Var x;
  x.v.vt = vt;
  set(x.v);
  return x;
}
Var I1(int8_t n) {
  return make(VT_I1, [=](VARIANT& v) { v.cVal = static_cast<CHAR>(n); });
}
Var UI1(uint8_t n) {
  return make(VT_UI1, [=](VARIANT& v) { v.bVal = n; });
}
Var I2(int16_t n) {
  return make(VT_I2, [=](VARIANT& v) { v.iVal = n; });
}
Var UI2(uint16_t n) {
  return make(VT_UI2, [=](VARIANT& v) { v.uiVal = n; });
}
Var I4(int32_t n) {
  return make(VT_I4, [=](VARIANT& v) { v.lVal = n; });
}
Var UI4(uint32_t n) {
  return make(VT_UI4, [=](VARIANT& v) { v.ulVal = n; });
}
Var I8(int64_t n) {
  return make(VT_I8, [=](VARIANT& v) { v.llVal = n; });
}
Var UI8(uint64_t n) {
  return make(VT_UI8, [=](VARIANT& v) { v.ullVal = n; });
}
Var INT_(int32_t n) {
  return make(VT_INT, [=](VARIANT& v) { v.intVal = n; });
}
Var R4(float f) {
  return make(VT_R4, [=](VARIANT& v) { v.fltVal = f; });
}
Var R8(double d) {
  return make(VT_R8, [=](VARIANT& v) { v.dblVal = d; });
}
Var Date(double d) {
  return make(VT_DATE, [=](VARIANT& v) { v.date = d; });
}
Var Bool(bool b) {
  return make(VT_BOOL, [=](VARIANT& v) { v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; });
}
Var Err(int32_t e) {
  return make(VT_ERROR, [=](VARIANT& v) { v.scode = e; });
}
Var Str(std::u16string s) {
  return make(VT_BSTR, [&](VARIANT& v) { v.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); });
}
Var Empty() { return Var(); }
Var Null() {
  return make(VT_NULL, [](VARIANT&) {});
}

// Equality of values: same type and same value (BSTRs by bytes).
::testing::AssertionResult same(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return ::testing::AssertionFailure() << "vt " << a.vt << " != " << b.vt;
  bool eq;
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL: eq = true; break;
    case VT_I1:
    case VT_UI1: eq = a.bVal == b.bVal; break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: eq = a.uiVal == b.uiVal; break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR: eq = a.ulVal == b.ulVal; break;
    case VT_R4: eq = a.fltVal == b.fltVal; break;
    case VT_R8:
    case VT_DATE: eq = a.dblVal == b.dblVal || std::fabs(a.dblVal - b.dblVal) < 1e-9; break;
    case VT_BSTR:
      eq = a.bstrVal && b.bstrVal && SysStringByteLen(a.bstrVal) == SysStringByteLen(b.bstrVal) &&
           std::memcmp(a.bstrVal, b.bstrVal, SysStringByteLen(a.bstrVal)) == 0;
      if (!eq) {
        std::u16string ta = a.bstrVal ? text_of(a.bstrVal) : u"(null)";
        std::string na(ta.begin(), ta.end());
        std::u16string tb = b.bstrVal ? text_of(b.bstrVal) : u"(null)";
        std::string nb(tb.begin(), tb.end());
        return ::testing::AssertionFailure() << "\"" << na << "\" != \"" << nb << "\"";
      }
      break;
    default: eq = a.ullVal == b.ullVal;
  }
  if (eq) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "values differ (vt " << a.vt << "): " << a.llVal << " vs " << b.llVal << " / "
                                       << a.dblVal << " vs " << b.dblVal;
}

struct Case {
  const char* what;
  Var src;
  VARTYPE to;
  HRESULT hr;
  Var expect;  // when hr is S_OK
  LCID lcid = 1033;
  USHORT flags = 0;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Var out;
    HRESULT hr = VariantChangeTypeEx(&out.v, &c.src.v, c.lcid, c.flags, c.to);
    EXPECT_EQ(hr, c.hr);
    if (SUCCEEDED(c.hr) && SUCCEEDED(hr)) {
      EXPECT_TRUE(same(out.v, c.expect.v));
    } else {
      EXPECT_EQ(out.v.vt, VT_EMPTY);  // untouched on failure
    }
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(VariantChangeType, IntegerRangesAndBankersRounding) {
  run_cases({
      {"2.5 -> 2", R8(2.5), VT_I4, S_OK, I4(2)},
      {"3.5 -> 4", R8(3.5), VT_I4, S_OK, I4(4)},
      {"-2.5 -> -2", R8(-2.5), VT_I4, S_OK, I4(-2)},
      {"-0.5 -> 0", R8(-0.5), VT_I2, S_OK, I2(0)},
      {"2.500001 -> 3", R8(2.500001), VT_I4, S_OK, I4(3)},
      {"R4 0.5 -> 0", R4(0.5f), VT_UI1, S_OK, UI1(0)},
      {"R4 1.5 -> 2", R4(1.5f), VT_I8, S_OK, I8(2)},
      {"32766.5 -> I2", R8(32766.5), VT_I2, S_OK, I2(32766)},
      {"32767.5 rounds past I2", R8(32767.5), VT_I2, DISP_E_OVERFLOW, {}},
      {"2147483647.5 rounds past I4", R8(2147483647.5), VT_I4, DISP_E_OVERFLOW, {}},
      {"-2147483648.5 -> I4 min", R8(-2147483648.5), VT_I4, S_OK, I4(INT32_MIN)},
      {"NaN", R8(std::nan("")), VT_I4, DISP_E_OVERFLOW, {}},
      {"inf", R8(kInf), VT_I8, DISP_E_OVERFLOW, {}},
      {"2^63 past I8", R8(9223372036854775808.0), VT_I8, DISP_E_OVERFLOW, {}},
      {"-0.4 -> UI4 0", R8(-0.4), VT_UI4, S_OK, UI4(0)},
      {"-1 -> UI4", R8(-1), VT_UI4, DISP_E_OVERFLOW, {}},
      {"I4 127 -> I1", I4(127), VT_I1, S_OK, I1(127)},
      {"I4 128 -> I1", I4(128), VT_I1, DISP_E_OVERFLOW, {}},
      {"I4 -129 -> I1", I4(-129), VT_I1, DISP_E_OVERFLOW, {}},
      {"I4 255 -> UI1", I4(255), VT_UI1, S_OK, UI1(255)},
      {"I4 256 -> UI1", I4(256), VT_UI1, DISP_E_OVERFLOW, {}},
      {"I1 -1 -> UI1", I1(-1), VT_UI1, DISP_E_OVERFLOW, {}},
      {"UI2 65535 -> I2", UI2(65535), VT_I2, DISP_E_OVERFLOW, {}},
      {"I4 -1 -> UI2", I4(-1), VT_UI2, DISP_E_OVERFLOW, {}},
      {"UI4 max -> I4", UI4(UINT32_MAX), VT_I4, DISP_E_OVERFLOW, {}},
      {"UI4 max -> INT", UI4(UINT32_MAX), VT_INT, DISP_E_OVERFLOW, {}},
      {"I8 min -> I4", I8(INT64_MIN), VT_I4, DISP_E_OVERFLOW, {}},
      {"I8 -1 -> UI8", I8(-1), VT_UI8, DISP_E_OVERFLOW, {}},
      {"UI8 max -> I8", UI8(UINT64_MAX), VT_I8, DISP_E_OVERFLOW, {}},
      {"I8 max -> UI8", I8(INT64_MAX), VT_UI8, S_OK, UI8(INT64_MAX)},
      {"INT -> I2", INT_(-300), VT_I2, S_OK, I2(-300)},
      {"date 45000.5 -> 45000", Date(45000.5), VT_I4, S_OK, I4(45000)},
      {"date 45001.5 -> 45002", Date(45001.5), VT_I4, S_OK, I4(45002)},
      {"R8 1e300 -> R4", R8(1e300), VT_R4, DISP_E_OVERFLOW, {}},
      {"R8 -1e39 -> R4", R8(-1e39), VT_R4, DISP_E_OVERFLOW, {}},
      {"R8 FLT_MAX -> R4", R8(3.4028234663852886e38), VT_R4, S_OK, R4(std::numeric_limits<float>::max())},
      {"I8 -> R8", I8(1LL << 53), VT_R8, S_OK, R8(9007199254740992.0)},
      {"R4 -> R8", R4(0.5f), VT_R8, S_OK, R8(0.5)},
      {"R8 -> date", R8(45000.25), VT_DATE, S_OK, Date(45000.25)},
      {"R8 past the last date", R8(2958466.0), VT_DATE, DISP_E_OVERFLOW, {}},
      {"R8 before the first date", R8(-657435.0), VT_DATE, DISP_E_OVERFLOW, {}},
      {"R8 first date at noon", R8(-657434.5), VT_DATE, S_OK, Date(-657434.5)},
  });
}

TEST(VariantChangeType, NumberTexts) {
  run_cases({
      {"12", Str(u"12"), VT_I4, S_OK, I4(12)},
      {"blanks and sign", Str(u"  -7 "), VT_I4, S_OK, I4(-7)},
      {"1.5 -> 2", Str(u"1.5"), VT_I2, S_OK, I2(2)},
      {"2.5 -> 2", Str(u"2.5"), VT_I2, S_OK, I2(2)},
      {"-3.5 -> -4", Str(u"-3.5"), VT_I4, S_OK, I4(-4)},
      {"0.5000001 -> 1", Str(u"0.5000001"), VT_I4, S_OK, I4(1)},
      {"exponent", Str(u"1.5e3"), VT_I4, S_OK, I4(1500)},
      {"tiny", Str(u"0.0004"), VT_I4, S_OK, I4(0)},
      {"I8 max exact", Str(u"9223372036854775807"), VT_I8, S_OK, I8(INT64_MAX)},
      {"I8 max + 1", Str(u"9223372036854775808"), VT_I8, DISP_E_OVERFLOW, {}},
      {"UI8 max exact", Str(u"18446744073709551615"), VT_UI8, S_OK, UI8(UINT64_MAX)},
      {"UI8 max + 1", Str(u"18446744073709551616"), VT_UI8, DISP_E_OVERFLOW, {}},
      {"I4 past", Str(u"2147483648"), VT_I4, DISP_E_OVERFLOW, {}},
      {"I2 past", Str(u"-32769"), VT_I2, DISP_E_OVERFLOW, {}},
      {"UI1 negative", Str(u"-1"), VT_UI1, DISP_E_OVERFLOW, {}},
      {"huge", Str(u"1e400"), VT_I4, DISP_E_OVERFLOW, {}},
      {"not a number", Str(u"abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"empty text", Str(u""), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"blank text", Str(u"  "), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"trailing junk", Str(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"bare exponent", Str(u"1e"), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"comma in 1033", Str(u"1,5"), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"glibc inf", Str(u"inf"), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"hex float", Str(u"0x1p3"), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"embedded zero",
       Str(std::u16string(u"1\0"
                          u"2",
                          3)),
       VT_I4,
       DISP_E_TYPEMISMATCH,
       {}},
      {"0.1", Str(u"0.1"), VT_R8, S_OK, R8(0.1)},
      {".5", Str(u".5"), VT_R8, S_OK, R8(0.5)},
      {"R8 overflow", Str(u"1e400"), VT_R8, DISP_E_OVERFLOW, {}},
      {"R8 underflow is 0", Str(u"1e-400"), VT_R8, S_OK, R8(0)},
      {"R4 overflow", Str(u"1e39"), VT_R4, DISP_E_OVERFLOW, {}},
      {"R4", Str(u"0.1"), VT_R4, S_OK, R4(0.1f)},
  });
}

TEST(VariantChangeType, NumbersToText) {
  run_cases({
      {"0.1", R8(0.1), VT_BSTR, S_OK, Str(u"0.1")},
      {"1e20", R8(1e20), VT_BSTR, S_OK, Str(u"1E+20")},
      {"1e15", R8(1e15), VT_BSTR, S_OK, Str(u"1E+15")},
      {"15 digits", R8(123456789012345.0), VT_BSTR, S_OK, Str(u"123456789012345")},
      {"16 digits", R8(1234567890123456.0), VT_BSTR, S_OK, Str(u"1.23456789012346E+15")},
      {"1/3", R8(1.0 / 3), VT_BSTR, S_OK, Str(u"0.333333333333333")},
      {"0.0001", R8(0.0001), VT_BSTR, S_OK, Str(u"0.0001")},
      {"0.00001", R8(0.00001), VT_BSTR, S_OK, Str(u"1E-05")},
      {"-2.5", R8(-2.5), VT_BSTR, S_OK, Str(u"-2.5")},
      {"100", R8(100), VT_BSTR, S_OK, Str(u"100")},
      {"0", R8(0), VT_BSTR, S_OK, Str(u"0")},
      {"1.5e-300", R8(1.5e-300), VT_BSTR, S_OK, Str(u"1.5E-300")},
      {"R4 0.1", R4(0.1f), VT_BSTR, S_OK, Str(u"0.1")},
      {"R4 1/3", R4(1.0f / 3), VT_BSTR, S_OK, Str(u"0.3333333")},
      {"R4 2^24", R4(16777216.0f), VT_BSTR, S_OK, Str(u"1.677722E+07")},
      {"I8 min", I8(INT64_MIN), VT_BSTR, S_OK, Str(u"-9223372036854775808")},
      {"UI8 max", UI8(UINT64_MAX), VT_BSTR, S_OK, Str(u"18446744073709551615")},
      {"I1", I1(-5), VT_BSTR, S_OK, Str(u"-5")},
      {"text to text", Str(std::u16string(u"a\0b", 3)), VT_BSTR, S_OK, Str(std::u16string(u"a\0b", 3))},
      {"1031 comma", R8(1.5), VT_BSTR, S_OK, Str(u"1,5"), 1031},
      {"3082 comma", R8(-0.25), VT_BSTR, S_OK, Str(u"-0,25"), 3082},
      {"1036 exponent", R8(1.5e20), VT_BSTR, S_OK, Str(u"1,5E+20"), 1036},
      {"2057 point", R8(1.5), VT_BSTR, S_OK, Str(u"1.5"), 2057},
      {"1031 reads comma", Str(u"1,5"), VT_R8, S_OK, R8(1.5), 1031},
      {"1046 reads comma", Str(u"-2,5"), VT_I4, S_OK, I4(-2), 1046},
      {"1040 refuses point", Str(u"1.5"), VT_R8, DISP_E_TYPEMISMATCH, {}, 1040},
  });
  // Every R8 text reads back to the value within 15 digits.
  for (double d : {0.1, 1.0 / 3, 123.456, -9.87654321e-7, 6.02214076e23, 45000.123456}) {
    Var s, back;
    Var src = R8(d);
    ASSERT_EQ(VariantChangeType(&s.v, &src.v, 0, VT_BSTR), S_OK);
    ASSERT_EQ(VariantChangeType(&back.v, &s.v, 0, VT_R8), S_OK);
    EXPECT_NEAR(back.v.dblVal, d, std::fabs(d) * 1e-14);
  }
}

TEST(VariantChangeType, BoolEmptyNullError) {
  run_cases({
      {"true -> I2", Bool(true), VT_I2, S_OK, I2(-1)},
      {"true -> I8", Bool(true), VT_I8, S_OK, I8(-1)},
      {"true -> UI1", Bool(true), VT_UI1, S_OK, UI1(255)},
      {"true -> UI4", Bool(true), VT_UI4, S_OK, UI4(UINT32_MAX)},
      {"true -> R8", Bool(true), VT_R8, S_OK, R8(-1)},
      {"false -> I4", Bool(false), VT_I4, S_OK, I4(0)},
      {"true -> text", Bool(true), VT_BSTR, S_OK, Str(u"-1")},
      {"false -> text", Bool(false), VT_BSTR, S_OK, Str(u"0")},
      {"true -> alpha text", Bool(true), VT_BSTR, S_OK, Str(u"True"), 1033, VARIANT_ALPHABOOL},
      {"false -> alpha text", Bool(false), VT_BSTR, S_OK, Str(u"False"), 1033, VARIANT_ALPHABOOL},
      {"local flag alone", Bool(true), VT_BSTR, S_OK, Str(u"-1"), 1033, VARIANT_LOCALBOOL},
      {"True", Str(u"True"), VT_BOOL, S_OK, Bool(true)},
      {"fAlSe", Str(u" fAlSe "), VT_BOOL, S_OK, Bool(false)},
      {"text 0", Str(u"0"), VT_BOOL, S_OK, Bool(false)},
      {"text 0.0", Str(u"0.0"), VT_BOOL, S_OK, Bool(false)},
      {"text 2.5", Str(u"2.5"), VT_BOOL, S_OK, Bool(true)},
      {"text -1", Str(u"-1"), VT_BOOL, S_OK, Bool(true)},
      {"text yes", Str(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
      {"True is no number", Str(u"True"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"I4 5", I4(5), VT_BOOL, S_OK, Bool(true)},
      {"R8 0", R8(0.0), VT_BOOL, S_OK, Bool(false)},
      {"R8 0.1", R8(0.1), VT_BOOL, S_OK, Bool(true)},
      {"empty -> I4", Empty(), VT_I4, S_OK, I4(0)},
      {"empty -> R8", Empty(), VT_R8, S_OK, R8(0)},
      {"empty -> bool", Empty(), VT_BOOL, S_OK, Bool(false)},
      {"empty -> text", Empty(), VT_BSTR, S_OK, Str(u"")},
      {"empty -> null", Empty(), VT_NULL, S_OK, Null()},
      {"null -> I4", Null(), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"null -> text", Null(), VT_BSTR, DISP_E_TYPEMISMATCH, {}},
      {"I4 -> null", I4(1), VT_NULL, DISP_E_TYPEMISMATCH, {}},
      {"anything -> empty", Str(u"x"), VT_EMPTY, S_OK, Empty()},
      {"error -> I4", Err(E_FAIL), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"error -> text", Err(E_FAIL), VT_BSTR, DISP_E_TYPEMISMATCH, {}},
      {"I4 -> error", I4(E_FAIL), VT_ERROR, S_OK, Err(E_FAIL)},
      {"R8 -> error", R8(1), VT_ERROR, DISP_E_TYPEMISMATCH, {}},
      {"unknown target", I4(1), 0x7F, DISP_E_BADVARTYPE, {}},
      {"byref target", I4(1), VT_BYREF | VT_I4, DISP_E_BADVARTYPE, {}},
  });
  for (VARTYPE bad : {VARTYPE{0x7F}, VARTYPE{0x1000 | VT_I4}, VARTYPE{VT_BYREF | VT_EMPTY}}) {
    VARIANT src;
    VariantInit(&src);
    src.vt = bad;
    Var out;
    EXPECT_EQ(VariantChangeType(&out.v, &src, 0, VT_I4), DISP_E_BADVARTYPE) << bad;
  }
}

TEST(VariantChangeType, DatesAndText) {
  run_cases({
      {"date and time", Date(45000.5), VT_BSTR, S_OK, Str(u"3/15/2023 12:00:00 PM")},
      {"date only", Date(45000), VT_BSTR, S_OK, Str(u"3/15/2023")},
      {"time only", Date(0.25 + 5.0 / 1440), VT_BSTR, S_OK, Str(u"6:05:00 AM")},
      {"midnight of day 0", Date(0), VT_BSTR, S_OK, Str(u"12:00:00 AM")},
      {"negative date", Date(-1.25), VT_BSTR, S_OK, Str(u"12/29/1899 6:00:00 AM")},
      {"seconds rounded", Date(45000.75 + 0.6 / 86400), VT_BSTR, S_OK, Str(u"3/15/2023 6:00:01 PM")},
      {"1031", Date(45000.5), VT_BSTR, S_OK, Str(u"15.03.2023 12:00:00"), 1031},
      {"1036", Date(45000.25), VT_BSTR, S_OK, Str(u"15/03/2023 06:00:00"), 1036},
      {"3082", Date(45000.25), VT_BSTR, S_OK, Str(u"15/03/2023 6:00:00"), 3082},
      {"past the range", Date(3e6), VT_BSTR, DISP_E_OVERFLOW, {}},
      {"text", Str(u"3/15/2023 12:00:00 PM"), VT_DATE, S_OK, Date(45000.5)},
      {"text date only", Str(u"3/15/2023"), VT_DATE, S_OK, Date(45000)},
      {"two-digit year", Str(u"3/15/23"), VT_DATE, S_OK, Date(45000)},
      {"ISO", Str(u"2023-03-15 18:00"), VT_DATE, S_OK, Date(45000.75)},
      {"time only", Str(u"6:00 AM"), VT_DATE, S_OK, Date(0.25)},
      {"12 AM", Str(u"1/1/2000 12:30:00 am"), VT_DATE, S_OK, Date(36526 + 0.5 / 24)},
      {"24h", Str(u"15:30"), VT_DATE, S_OK, Date(15.5 / 24)},
      {"1031 text", Str(u"15.03.2023 12:00:00"), VT_DATE, S_OK, Date(45000.5), 1031},
      {"1036 text day first", Str(u"15/03/2023"), VT_DATE, S_OK, Date(45000), 1036},
      {"day 30 of February", Str(u"2/30/2023"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
      {"month 13", Str(u"13/1/2023"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
      {"13 PM", Str(u"13:00 PM"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
      {"plain number", Str(u"45000"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
      {"junk", Str(u"3/15/2023 noon"), VT_DATE, DISP_E_TYPEMISMATCH, {}},
  });
  // Date -> text -> date round trip at whole seconds.
  for (double d : {45000.0 + 12345.0 / 86400, -700.75, 2958465.0 + 86399.0 / 86400}) {
    Var s, back;
    Var src = Date(d);
    ASSERT_EQ(VariantChangeType(&s.v, &src.v, 0, VT_BSTR), S_OK);
    ASSERT_EQ(VariantChangeType(&back.v, &s.v, 0, VT_DATE), S_OK);
    EXPECT_NEAR(back.v.date, d, 1e-9);
  }
}

// Sets the user locale for one test and puts back what was there.
class UserLocale {
 public:
  explicit UserLocale(const char* lcid) {
    if (const char* old = std::getenv("ZQ_LCID")) {
      saved_ = old;
      had_ = true;
    }
    setenv("ZQ_LCID", lcid, 1);
  }
  ~UserLocale() {
    if (had_)
      setenv("ZQ_LCID", saved_.c_str(), 1);
    else
      unsetenv("ZQ_LCID");
  }
  UserLocale(const UserLocale&) = delete;
  UserLocale& operator=(const UserLocale&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(VariantChangeType, UserLocaleAppliesToTheShortForm) {
  UserLocale german("1031");
  Var src = R8(0.5), out;
  ASSERT_EQ(VariantChangeType(&out.v, &src.v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(text_of(out.v.bstrVal), u"0,5");
  Var out2;
  ASSERT_EQ(VariantChangeTypeEx(&out2.v, &src.v, 1033, 0, VT_BSTR), S_OK);
  EXPECT_EQ(text_of(out2.v.bstrVal), u"0.5");
}

TEST(VariantChangeType, InPlaceByRefAndFailureLeavesDestination) {
  Var v = Str(u"42");
  ASSERT_EQ(VariantChangeType(&v.v, &v.v, 0, VT_I4), S_OK);  // the old BSTR is freed
  EXPECT_TRUE(same(v.v, I4(42).v));
  ASSERT_EQ(VariantChangeType(&v.v, &v.v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(text_of(v.v.bstrVal), u"42");
  ASSERT_EQ(VariantChangeType(&v.v, &v.v, 0, VT_BSTR), S_OK);  // same type in place
  EXPECT_EQ(text_of(v.v.bstrVal), u"42");

  Var bad = Str(u"x");
  EXPECT_EQ(VariantChangeType(&bad.v, &bad.v, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(text_of(bad.v.bstrVal), u"x");  // unchanged
  Var dest = R8(1.5);
  EXPECT_EQ(VariantChangeType(&dest.v, &bad.v, 0, VT_R8), DISP_E_TYPEMISMATCH);
  EXPECT_TRUE(same(dest.v, R8(1.5).v));

  LONG n = 300;
  Var ref = make(VT_BYREF | VT_I4, [&](VARIANT& x) { x.plVal = &n; });
  Var out;
  ASSERT_EQ(VariantChangeType(&out.v, &ref.v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(text_of(out.v.bstrVal), u"300");
  EXPECT_EQ(VariantChangeType(&out.v, &ref.v, 0, VT_UI1), DISP_E_OVERFLOW);
  Var inner = Str(u"2.5");
  Var vref = make(VT_BYREF | VT_VARIANT, [&](VARIANT& x) { x.pvarVal = &inner.v; });
  ASSERT_EQ(VariantChangeType(&out.v, &vref.v, 0, VT_I2), S_OK);
  EXPECT_TRUE(same(out.v, I2(2).v));
  BSTR text = SysAllocString(u"7");
  Var bref = make(VT_BYREF | VT_BSTR, [&](VARIANT& x) { x.pbstrVal = &text; });
  ASSERT_EQ(VariantChangeType(&out.v, &bref.v, 0, VT_I4), S_OK);
  EXPECT_TRUE(same(out.v, I4(7).v));
  SysFreeString(text);  // still owned by the caller
}

TEST(VariantChangeType, InterfacesUseQueryInterfaceAndTheValueProperty) {
  Obj plain;
  Obj disp;
  disp.dispatch = true;
  disp.value.vt = VT_R8;
  disp.value.dblVal = 12.5;
  {
    Var u = make(VT_UNKNOWN, [&](VARIANT& x) {
      x.punkVal = &disp;
      disp.AddRef();
    });
    Var d;
    ASSERT_EQ(VariantChangeType(&d.v, &u.v, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(d.v.pdispVal, &disp);
    EXPECT_EQ(disp.refs, 3u);
    Var n;
    ASSERT_EQ(VariantChangeType(&n.v, &d.v, 0, VT_I4), S_OK);  // 12.5 -> 12
    EXPECT_TRUE(same(n.v, I4(12).v));
    ASSERT_EQ(VariantChangeType(&n.v, &d.v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(text_of(n.v.bstrVal), u"12.5");
    EXPECT_EQ(VariantChangeType(&n.v, &d.v, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
    Var back;
    ASSERT_EQ(VariantChangeType(&back.v, &d.v, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(disp.refs, 4u);

    Var pu = make(VT_UNKNOWN, [&](VARIANT& x) {
      x.punkVal = &plain;
      plain.AddRef();
    });
    EXPECT_EQ(VariantChangeType(&n.v, &pu.v, 0, VT_DISPATCH), E_NOINTERFACE);
    EXPECT_EQ(VariantChangeType(&n.v, &pu.v, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&n.v, &n.v, 0, VT_UNKNOWN), DISP_E_TYPEMISMATCH);
  }
  EXPECT_EQ(disp.refs, 1u);
  EXPECT_EQ(plain.refs, 1u);
}

TEST(Variant, CopyIsDeepAndClearReleases) {
  Obj obj;
  // An odd byte count survives the copy (copied by byte length, not by terminator).
  Var src = make(VT_BSTR, [](VARIANT& x) { x.bstrVal = SysAllocStringByteLen("xyz", 3); });
  Var dst = I4(5);
  ASSERT_EQ(VariantCopy(&dst.v, &src.v), S_OK);
  EXPECT_NE(dst.v.bstrVal, src.v.bstrVal);
  EXPECT_EQ(SysStringByteLen(dst.v.bstrVal), 3u);
  EXPECT_EQ(std::memcmp(dst.v.bstrVal, "xyz", 4), 0);
  EXPECT_EQ(VariantCopy(&dst.v, &dst.v), S_OK);  // onto itself: nothing happens
  EXPECT_EQ(SysStringByteLen(dst.v.bstrVal), 3u);

  Var nullstr = make(VT_BSTR, [](VARIANT& x) { x.bstrVal = nullptr; });
  ASSERT_EQ(VariantCopy(&dst.v, &nullstr.v), S_OK);
  EXPECT_EQ(dst.v.vt, VT_BSTR);
  EXPECT_EQ(dst.v.bstrVal, nullptr);

  {
    Var u = make(VT_UNKNOWN, [&](VARIANT& x) { x.punkVal = &obj; });
    obj.AddRef();
    Var c;
    ASSERT_EQ(VariantCopy(&c.v, &u.v), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    EXPECT_EQ(VariantClear(&c.v), S_OK);
    EXPECT_EQ(obj.refs, 2u);
    EXPECT_EQ(c.v.vt, VT_EMPTY);
  }
  EXPECT_EQ(obj.refs, 1u);

  // Arrays are copied; an array that cannot be copied leaves the destination cleared.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  Var arr = make(VT_ARRAY | VT_VARIANT, [&](VARIANT& x) { x.parray = psa; });
  LONG i = 0;
  Var elem = Str(u"in array");
  ASSERT_EQ(SafeArrayPutElement(psa, &i, &elem.v), S_OK);
  Var ac = Str(u"old");
  ASSERT_EQ(VariantCopy(&ac.v, &arr.v), S_OK);
  EXPECT_NE(ac.v.parray, psa);
  VARIANT* data;
  ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
  data[1].vt = 0x7F;  // an element that no copy accepts
  SafeArrayUnaccessData(psa);
  EXPECT_EQ(VariantCopy(&ac.v, &arr.v), DISP_E_BADVARTYPE);
  EXPECT_EQ(ac.v.vt, VT_EMPTY);
  data[1].vt = VT_EMPTY;

  Var badsrc = make(0x7F, [](VARIANT&) {});
  Var keep = I4(1);
  EXPECT_EQ(VariantCopy(&keep.v, &badsrc.v), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(&badsrc.v), DISP_E_BADVARTYPE);
  badsrc.v.vt = VT_EMPTY;

  // A by-reference VARIANT is copied as the reference; clearing frees nothing.
  BSTR owned = SysAllocString(u"owned");
  Var r = make(VT_BYREF | VT_BSTR, [&](VARIANT& x) { x.pbstrVal = &owned; });
  Var rc;
  ASSERT_EQ(VariantCopy(&rc.v, &r.v), S_OK);
  EXPECT_EQ(rc.v.pbstrVal, &owned);
  EXPECT_EQ(VariantClear(&rc.v), S_OK);
  EXPECT_EQ(text_of(owned), u"owned");
  SysFreeString(owned);
}

TEST(VariantTime, SystemTimeRoundTrips) {
  struct Row {
    WORD y, mo, d, h, mi, s;
    double date;
  } rows[] = {
      {1899, 12, 30, 0, 0, 0, 0.0},
      {1900, 1, 1, 0, 0, 0, 2.0},
      {2023, 3, 15, 12, 0, 0, 45000.5},
      {1899, 12, 29, 6, 0, 0, -1.25},
      {1899, 12, 28, 18, 0, 0, -2.75},
      {1800, 1, 1, 0, 0, 0, -36522.0},
      {100, 1, 1, 0, 0, 0, -657434.0},
      {9999, 12, 31, 23, 59, 59, 2958465.0 + 86399.0 / 86400},
      {2000, 2, 29, 1, 2, 3, 36585.0 + 3723.0 / 86400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.date);
    SYSTEMTIME st{r.y, r.mo, 0, r.d, r.h, r.mi, r.s, 0};
    double d = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &d));
    EXPECT_NEAR(d, r.date, 1e-10);
    SYSTEMTIME back{};
    ASSERT_TRUE(VariantTimeToSystemTime(r.date, &back));
    EXPECT_EQ(back.wYear, r.y);
    EXPECT_EQ(back.wMonth, r.mo);
    EXPECT_EQ(back.wDay, r.d);
    EXPECT_EQ(back.wHour, r.h);
    EXPECT_EQ(back.wMinute, r.mi);
    EXPECT_EQ(back.wSecond, r.s);
    EXPECT_EQ(back.wMilliseconds, 0);
  }
  SYSTEMTIME st{};
  ASSERT_TRUE(VariantTimeToSystemTime(45000.5, &st));
  EXPECT_EQ(st.wDayOfWeek, 3);                       // Wednesday
  ASSERT_TRUE(VariantTimeToSystemTime(-0.25, &st));  // the fraction counts forward: 1899-12-30 06:00
  EXPECT_EQ(st.wDay, 30);
  EXPECT_EQ(st.wHour, 6);
  EXPECT_EQ(st.wDayOfWeek, 6);  // Saturday
}

TEST(VariantTime, MillisecondsRangeAndRounding) {
  SYSTEMTIME st{2023, 3, 0, 15, 12, 0, 0, 999};
  double d;
  ASSERT_TRUE(SystemTimeToVariantTime(&st, &d));
  EXPECT_EQ(d, 45000.5);  // milliseconds ignored
  ASSERT_TRUE(VariantTimeToSystemTime(45000.5 + 0.4 / 86400, &st));
  EXPECT_EQ(st.wSecond, 0);
  ASSERT_TRUE(VariantTimeToSystemTime(45000.5 + 0.6 / 86400, &st));
  EXPECT_EQ(st.wSecond, 1);
  ASSERT_TRUE(VariantTimeToSystemTime(45000.0 + 86399.6 / 86400, &st));  // rounds into the next day
  EXPECT_EQ(st.wDay, 16);
  EXPECT_EQ(st.wHour, 0);
  ASSERT_TRUE(VariantTimeToSystemTime(-1.0 - 86399.6 / 86400, &st));  // day -1, 23:59:59.6 -> day 0
  EXPECT_EQ(st.wDay, 30);
  EXPECT_EQ(st.wHour, 0);

  SYSTEMTIME bad[] = {{99, 1, 0, 1, 0, 0, 0, 0},   {2023, 13, 0, 1, 0, 0, 0, 0}, {2023, 2, 0, 29, 0, 0, 0, 0},
                      {2023, 1, 0, 0, 0, 0, 0, 0}, {2023, 1, 0, 1, 24, 0, 0, 0}, {2023, 1, 0, 1, 0, 60, 0, 0},
                      {10000, 1, 0, 1, 0, 0, 0, 0}};
  for (SYSTEMTIME& b : bad) EXPECT_FALSE(SystemTimeToVariantTime(&b, &d)) << b.wYear << "-" << b.wMonth;
  for (double v : {2958466.0, 2958465.0 + 86399.6 / 86400, -657435.0, std::nan(""), kInf})
    EXPECT_FALSE(VariantTimeToSystemTime(v, &st)) << v;
}

TEST(VariantTime, UnixMilliseconds) {
  EXPECT_EQ(zq::date_from_unix_ms(0), 25569.0);
  EXPECT_EQ(zq::date_from_unix_ms(86400000LL * 3 / 2), 25570.5);
  EXPECT_EQ(zq::unix_ms_from_date(25569.0), 0);
  // 1899-12-29 18:00 UTC is DATE -1.75 under the negative-date rule.
  const int64_t before = -25569LL * 86400000 - 6LL * 3600000;
  EXPECT_DOUBLE_EQ(zq::date_from_unix_ms(before), -1.75);
  // Round trips to the millisecond, before and after 1899-12-30, up to 9999-12-31 23:59:59.999.
  for (int64_t ms : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1678881600123}, before, before + 1, before - 1,
                     int64_t{-59011459200000} /* 0100-01-01 */, int64_t{253402300799999}})
    EXPECT_EQ(zq::unix_ms_from_date(zq::date_from_unix_ms(ms)), ms) << ms;
  EXPECT_EQ(zq::unix_ms_from_date(std::nan("")), INT64_MIN);
}

}  // namespace

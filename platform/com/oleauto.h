// Automation types: BSTR, VARIANT, SAFEARRAY (one and two dimensions), DATE.
//
// A BSTR is a char16_t* with a 4-byte byte-length prefix in front of the
// text, always followed by a zero char16_t; it may hold an odd number of
// bytes and arbitrary binary data. A null BSTR is an empty text for lengths.
#pragma once

#include "platform/com/unknwn.h"
#include "platform/types.h"

// ---------------------------------------------------------------------------
// BSTR
ZQ_API BSTR SysAllocString(const OLECHAR* psz);
ZQ_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);  // ui characters; null strIn = zeroed
ZQ_API BSTR SysAllocStringByteLen(const char* psz, UINT len);  // len bytes; null psz = zeroed
ZQ_API INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
ZQ_API INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
ZQ_API void SysFreeString(BSTR bstrString);
ZQ_API UINT SysStringLen(BSTR pbstr);     // characters (byte length / 2)
ZQ_API UINT SysStringByteLen(BSTR bstr);  // bytes

// ---------------------------------------------------------------------------
// VARIANT
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  // Bounds in the original platform's storage order: rgsabound[0] is the
  // rightmost dimension, rgsabound[cDims - 1] the leftmost (dimension 1).
  // SafeArrayCreate takes its bounds the other way round (its [0] is the
  // leftmost), and rgIndices[0] of the element calls is the leftmost index.
  // Elements lie as on the original platform: the leftmost index varies
  // fastest, so for a 2-D array a(i, j) is at (j - lb2) * n1 + (i - lb1), and
  // SafeArrayRedim, which changes the rightmost dimension only, keeps every
  // element that stays in range at its place.
  SAFEARRAYBOUND rgsabound[2];
  VARTYPE vt;  // element type, kept by our SAFEARRAY functions
};
using LPSAFEARRAY = SAFEARRAY*;

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800
#define FADF_HAVEVARTYPE 0x0080

struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    SHORT iVal;
    USHORT uiVal;
    CHAR cVal;
    BYTE bVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    FLOAT* pfltVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    tagVARIANT* pvarVal;
    void* byref;
  };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

#define V_VT(v) ((v)->vt)
#define V_I2(v) ((v)->iVal)
#define V_I4(v) ((v)->lVal)
#define V_R4(v) ((v)->fltVal)
#define V_R8(v) ((v)->dblVal)
#define V_DATE(v) ((v)->date)
#define V_BSTR(v) ((v)->bstrVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_ARRAY(v) ((v)->parray)
#define V_ERROR(v) ((v)->scode)

// VariantChangeType flags
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10

namespace zq {
// Size in bytes of a value of a fixed-size type (VT_I1 ... VT_DATE, VT_CY,
// VT_ERROR, VT_BOOL); 0 for texts, interfaces, variants and other types.
ZQ_API size_t vartype_fixed_size(VARTYPE vt);
}  // namespace zq

ZQ_API void VariantInit(VARIANT* pvarg);
ZQ_API HRESULT VariantClear(VARIANT* pvarg);
ZQ_API HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc);
// Conversions among VT_EMPTY, VT_NULL, the integer types, VT_R4, VT_R8,
// VT_BOOL, VT_DATE, VT_BSTR, VT_ERROR, VT_UNKNOWN and VT_DISPATCH (see
// variant_convert.cpp for the rules). The destination changes only on
// success and may be the source; VT_BYREF sources are read through their
// pointer.
// VariantChangeType uses the user locale ($ZQ_LCID); the Ex form's LCID picks
// the decimal separator and date form (comma for 1031, 1036, 1040, 1046, 3082).
ZQ_API HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags, VARTYPE vt);
ZQ_API HRESULT VariantChangeTypeEx(VARIANT* pvargDest, const VARIANT* pvarSrc, LCID lcid, USHORT wFlags, VARTYPE vt);

// ---------------------------------------------------------------------------
// SAFEARRAY
ZQ_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
ZQ_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
ZQ_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
ZQ_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
ZQ_API UINT SafeArrayGetDim(SAFEARRAY* psa);
ZQ_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
ZQ_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
ZQ_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
ZQ_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
ZQ_API HRESULT SafeArrayLock(SAFEARRAY* psa);
ZQ_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);
ZQ_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
ZQ_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
ZQ_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
// GetElement copies out (a new BSTR, an AddRef'd interface, a VARIANT copy
// into an uninitialised VARIANT). PutElement copies in; for VT_BSTR,
// VT_UNKNOWN and VT_DISPATCH pv is the BSTR or interface itself, for other
// types a pointer to the value.
ZQ_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
ZQ_API HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
ZQ_API HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);

// ---------------------------------------------------------------------------
// DATE: days since 1899-12-30, fraction = time of day. Negative dates count
// days back while the fraction still counts the time forward (-1.25 is
// 1899-12-29 06:00). Range 0100-01-01 .. 9999-12-31. SystemTimeToVariantTime
// ignores wMilliseconds; VariantTimeToSystemTime rounds to the nearest second
// and gives wMilliseconds = 0, as the original does. Both return FALSE for
// values out of range.
ZQ_API INT SystemTimeToVariantTime(SYSTEMTIME* lpSystemTime, DOUBLE* pvtime);
ZQ_API INT VariantTimeToSystemTime(DOUBLE vtime, SYSTEMTIME* lpSystemTime);

namespace zq {
// UTC milliseconds since 1970-01-01 <-> DATE (no time zone), keeping
// milliseconds. unix_ms_from_date rounds to the nearest millisecond,
// saturates outside the DATE range and gives INT64_MIN for NaN.
ZQ_API DATE date_from_unix_ms(int64_t ms);
ZQ_API int64_t unix_ms_from_date(DATE d);
}  // namespace zq

// ---------------------------------------------------------------------------
// IDispatch call records
struct DISPPARAMS {
  VARIANTARG* rgvarg;  // arguments in reverse order
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)

// VARIANT: init, clear and copy, and the checks of the types a VARIANT may
// hold. Conversion between types (VariantChangeType) is in variant_convert.cpp.
#include <cstdint>
#include <cstring>

#include "platform/com/oleauto.h"
#include "platform/com/variant_internal.h"

namespace {

// ---------------------------------------------------------------------------
// Type checks

bool is_scalar(VARTYPE t) {
  // Types held by value that own nothing; valid_vt accepts BSTR and the interfaces beside these.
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

// Element types allowed under VT_ARRAY. VT_CY and VT_DECIMAL are absent, so VT_ARRAY|VT_CY fails
// valid_vt while plain VT_CY passes.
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

// Copies by byte length, so embedded nulls and odd byte counts survive. A null source gives null
// with ok true; only a failed allocation clears ok.
BSTR copy_bstr(BSTR s, bool& ok) {
  ok = true;
  if (!s) return nullptr;
  BSTR d = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
  ok = d != nullptr;
  return d;
}

}  // namespace

namespace zq::detail::variant {

bool valid_vt(VARTYPE vt) {
  // With VT_ARRAY set, the array branch is taken first, so VT_ARRAY|VT_BYREF is checked on its
  // element type alone.
  if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
  const VARTYPE base = vt & VT_TYPEMASK;
  if (vt & VT_ARRAY) return is_array_elem(base);
  if (vt & VT_BYREF)
    return base != VT_EMPTY && base != VT_NULL &&
           (is_scalar(base) || base == VT_BSTR || base == VT_UNKNOWN || base == VT_DISPATCH || base == VT_VARIANT);
  // VT_VARIANT is rejected by value and allowed only by reference.
  return is_scalar(base) || base == VT_BSTR || base == VT_UNKNOWN || base == VT_DISPATCH;
}

}  // namespace zq::detail::variant

using zq::detail::variant::valid_vt;

void VariantInit(VARIANT* pvarg) {
  // A null pointer is ignored here, while VariantClear and VariantCopy return E_INVALIDARG for it.
  if (!pvarg) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
  pvarg->llVal = 0;
}

HRESULT VariantClear(VARIANT* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  const VARTYPE vt = pvarg->vt;
  // An unknown tag is reported and left untouched, together with whatever it held.
  if (!valid_vt(vt)) return DISP_E_BADVARTYPE;
  // By-reference storage is not owned, so nothing is released for it.
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      // On failure the VARIANT keeps its array and its tag.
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
  // Self-copy returns before the clear below, which would release the source's own BSTR, array or
  // interface.
  if (pvargDest == pvargSrc) return S_OK;
  // If a later copy step fails, the destination is left VT_EMPTY.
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
  // Interfaces copy bitwise plus one AddRef, so each VARIANT releases its own reference in
  // VariantClear.
  if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && pvargDest->punkVal) pvargDest->punkVal->AddRef();
  return S_OK;
}

// Byte size of a by-value scalar. Unlisted types such as BSTR and interfaces give 0, and
// VariantChangeTypeEx then copies a pointer-sized value instead.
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

// SAFEARRAY in one and two dimensions.
//
// Storage order follows the original platform (see the SAFEARRAY declaration
// in oleauto.h): psa->rgsabound[0] is the rightmost dimension, rgIndices[0]
// of the element calls is the leftmost index and the leftmost index varies
// fastest in memory. SafeArrayCreate takes its bounds leftmost first.
//
// Element counts times element size are checked for overflow (null /
// E_OUTOFMEMORY), and an upper bound that does not fit a LONG is refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/com/oleauto.h"

namespace {

constexpr ULONG kMaxLocks = 0xFFFF;

ULONG elem_size(VARTYPE vt) {
  switch (vt) {
    case VT_CY: return 0;  // not an element type of ours
    case VT_BSTR: return sizeof(BSTR);
    case VT_UNKNOWN:
    case VT_DISPATCH: return sizeof(IUnknown*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return static_cast<ULONG>(zq::vartype_fixed_size(vt));
  }
}

USHORT features_of(VARTYPE vt) {
  USHORT f = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) f |= FADF_BSTR;
  if (vt == VT_UNKNOWN) f |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) f |= FADF_DISPATCH;
  if (vt == VT_VARIANT) f |= FADF_VARIANT;
  return f;
}

bool bound_ok(const SAFEARRAYBOUND& b) {
  // The upper bound lLbound + cElements - 1 must be a LONG.
  return static_cast<int64_t>(b.lLbound) + static_cast<int64_t>(b.cElements) - 1 <= INT32_MAX;
}

// Number of elements of the dimensions other than the rightmost.
bool count_elements(const SAFEARRAY* psa, size_t& count) {
  size_t n = 1;
  for (USHORT i = 0; i < psa->cDims; ++i)
    if (__builtin_mul_overflow(n, static_cast<size_t>(psa->rgsabound[i].cElements), &n)) return false;
  count = n;
  return true;
}

size_t inner_elements(const SAFEARRAY* psa) {
  size_t n = 1;
  for (USHORT i = 1; i < psa->cDims; ++i) n *= psa->rgsabound[i].cElements;
  return n;
}

void* elem_at(const SAFEARRAY* psa, size_t i) { return static_cast<char*>(psa->pvData) + i * psa->cbElements; }

// Frees the resources of elements [from, to): BSTRs, VARIANTs, interfaces.
void clear_elements(SAFEARRAY* psa, size_t from, size_t to) {
  if (!psa->pvData) return;
  for (size_t i = from; i < to; ++i) {
    void* p = elem_at(psa, i);
    switch (psa->vt) {
      case VT_BSTR: {
        BSTR* b = static_cast<BSTR*>(p);
        SysFreeString(*b);
        *b = nullptr;
        break;
      }
      case VT_UNKNOWN:
      case VT_DISPATCH: {
        IUnknown** u = static_cast<IUnknown**>(p);
        if (*u) (*u)->Release();
        *u = nullptr;
        break;
      }
      case VT_VARIANT: VariantClear(static_cast<VARIANT*>(p)); break;
      default: return;
    }
  }
}

// Copies one element from `src` into the uninitialised slot `dst`.
HRESULT copy_element(VARTYPE vt, void* dst, const void* src, ULONG size) {
  switch (vt) {
    case VT_BSTR: {
      BSTR s = *static_cast<BSTR const*>(src);
      BSTR d = nullptr;
      if (s && !(d = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s))))
        return E_OUTOFMEMORY;
      *static_cast<BSTR*>(dst) = d;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* u = *static_cast<IUnknown* const*>(src);
      if (u) u->AddRef();
      *static_cast<IUnknown**>(dst) = u;
      return S_OK;
    }
    case VT_VARIANT: {
      VARIANT* d = static_cast<VARIANT*>(dst);
      VariantInit(d);
      return VariantCopy(d, static_cast<const VARIANT*>(src));
    }
    default: std::memcpy(dst, src, size); return S_OK;
  }
}

// Offset (in elements) of rgIndices, or false when an index is out of range.
bool offset_of(const SAFEARRAY* psa, const LONG* rgIndices, size_t& offset) {
  size_t off = 0, mult = 1;
  for (USHORT k = 0; k < psa->cDims; ++k) {
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - k];
    const int64_t i = static_cast<int64_t>(rgIndices[k]) - b.lLbound;
    if (i < 0 || i >= static_cast<int64_t>(b.cElements)) return false;
    off += static_cast<size_t>(i) * mult;
    mult *= b.cElements;
  }
  offset = off;
  return true;
}

SAFEARRAY* create(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* leftmost_first) {
  const ULONG size = elem_size(vt);
  if (!size || cDims < 1 || cDims > 2 || !leftmost_first) return nullptr;
  auto* psa = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (!psa) return nullptr;
  psa->cDims = static_cast<USHORT>(cDims);
  psa->fFeatures = features_of(vt);
  psa->cbElements = size;
  psa->vt = vt;
  for (UINT k = 0; k < cDims; ++k) {
    if (!bound_ok(leftmost_first[k])) {
      std::free(psa);
      return nullptr;
    }
    psa->rgsabound[cDims - 1 - k] = leftmost_first[k];
  }
  size_t count, bytes;
  if (!count_elements(psa, count) || __builtin_mul_overflow(count, static_cast<size_t>(size), &bytes)) {
    std::free(psa);
    return nullptr;
  }
  if (bytes) {
    psa->pvData = std::calloc(1, bytes);
    if (!psa->pvData) {
      std::free(psa);
      return nullptr;
    }
  }
  return psa;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) { return create(vt, cDims, rgsabound); }

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND b{cElements, lLbound};
  return create(vt, 1, &b);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  size_t count = 0;
  count_elements(psa, count);
  clear_elements(psa, 0, count);
  std::free(psa->pvData);
  std::free(psa);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  SAFEARRAYBOUND leftmost_first[2] = {};
  for (USHORT k = 0; k < psa->cDims; ++k) leftmost_first[k] = psa->rgsabound[psa->cDims - 1 - k];
  SAFEARRAY* copy = create(psa->vt, psa->cDims, leftmost_first);
  if (!copy) return E_OUTOFMEMORY;
  size_t count = 0;
  count_elements(psa, count);
  for (size_t i = 0; i < count; ++i) {
    HRESULT hr = copy_element(psa->vt, elem_at(copy, i), elem_at(psa, i), psa->cbElements);
    if (FAILED(hr)) {
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *ppsaOut = copy;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  *pvt = psa->vt;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks >= kMaxLocks) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
  return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
  if (!psa || !rgIndices || !ppvData) return E_INVALIDARG;
  size_t off;
  if (!offset_of(psa, rgIndices, off)) return DISP_E_BADINDEX;
  *ppvData = elem_at(psa, off);
  return S_OK;
}

// pv receives a copy: a new BSTR, an AddRef'd interface, a VARIANT copy (pv
// is treated as an uninitialised VARIANT and is not cleared first).
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices || !pv) return E_INVALIDARG;
  size_t off;
  if (!offset_of(psa, rgIndices, off)) return DISP_E_BADINDEX;
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  hr = copy_element(psa->vt, pv, elem_at(psa, off), psa->cbElements);
  SafeArrayUnlock(psa);
  return hr;
}

// For VT_BSTR, VT_UNKNOWN and VT_DISPATCH pv is the BSTR or interface itself;
// for every other type it points to the value. The old element is released
// only once the copy has succeeded.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices) return E_INVALIDARG;
  size_t off;
  if (!offset_of(psa, rgIndices, off)) return DISP_E_BADINDEX;
  const bool by_value = psa->vt == VT_BSTR || psa->vt == VT_UNKNOWN || psa->vt == VT_DISPATCH;
  if (!pv && !by_value) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  void* slot = elem_at(psa, off);
  if (psa->vt == VT_VARIANT) {
    VARIANT fresh;
    VariantInit(&fresh);
    hr = VariantCopy(&fresh, static_cast<const VARIANT*>(pv));
    if (SUCCEEDED(hr)) hr = VariantClear(static_cast<VARIANT*>(slot));
    if (SUCCEEDED(hr))
      std::memcpy(slot, &fresh, sizeof(VARIANT));
    else
      VariantClear(&fresh);
  } else if (by_value) {
    void* fresh = nullptr;
    hr = copy_element(psa->vt, &fresh, &pv, psa->cbElements);
    if (SUCCEEDED(hr)) {
      clear_elements(psa, off, off + 1);
      std::memcpy(slot, &fresh, sizeof(void*));
    }
  } else {
    std::memcpy(slot, pv, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

// Changes the rightmost dimension (rgsabound[0]). Elements past the new end
// are released, new elements are zero.
HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
  if (!psa || !psaboundNew) return E_INVALIDARG;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  if (!bound_ok(*psaboundNew)) return E_INVALIDARG;
  const size_t inner = inner_elements(psa);
  size_t old_count = 0, new_count, new_bytes;
  count_elements(psa, old_count);
  if (__builtin_mul_overflow(inner, static_cast<size_t>(psaboundNew->cElements), &new_count) ||
      __builtin_mul_overflow(new_count, static_cast<size_t>(psa->cbElements), &new_bytes))
    return E_OUTOFMEMORY;
  if (new_count != old_count) {
    void* data = nullptr;
    if (new_bytes) {
      data = std::calloc(1, new_bytes);
      if (!data) return E_OUTOFMEMORY;
    }
    const size_t keep = new_count < old_count ? new_count : old_count;
    if (keep) std::memcpy(data, psa->pvData, keep * psa->cbElements);
    clear_elements(psa, keep, old_count);
    std::free(psa->pvData);
    psa->pvData = data;
  }
  psa->rgsabound[0] = *psaboundNew;
  return S_OK;
}

// Marshalling of values for cross-process calls: scalars, BSTRs by byte
// length, VARIANTs, SAFEARRAYs and interface references, read back through
// bounds-checked readers.
#include <cstring>

#include "platform/com/variant_internal.h"
#include "platform/remote/remote_wire.h"

namespace zq::remote::wire {

namespace {

// Arrays may hold only fixed-size scalars, BSTRs, VARIANTs, IUnknown or IDispatch. The writer and
// the reader apply the same test.
bool array_element_ok(VARTYPE vt) {
  return zq::vartype_fixed_size(vt) != 0 || vt == VT_BSTR || vt == VT_VARIANT || vt == VT_UNKNOWN || vt == VT_DISPATCH;
}

}  // namespace

// Layout: a presence byte, the element vt, the dimension count, then for each dimension its count
// and lower bound, and finally the elements.
HRESULT write_safearray(Writer& w, SAFEARRAY* psa, ItfCodec& codec) {
  if (!psa) {
    w.u8(0);
    return S_OK;
  }
  VARTYPE vt = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(psa, &vt)) || !array_element_ok(vt)) return DISP_E_BADVARTYPE;
  UINT dims = SafeArrayGetDim(psa);
  if (dims < 1 || dims > 2) return DISP_E_BADVARTYPE;
  w.u8(1);
  w.u16(vt);
  w.u8(static_cast<uint8_t>(dims));
  size_t total = 1;
  for (UINT d = 1; d <= dims; ++d) {  // leftmost first, as SafeArrayCreate takes them
    LONG lb = 0, ub = -1;
    SafeArrayGetLBound(psa, d, &lb);
    SafeArrayGetUBound(psa, d, &ub);
    // The count is computed in 64 bits. Bounds 1..3 give 3, and bounds 0..-1 give an empty
    // dimension.
    uint32_t n = static_cast<uint32_t>(static_cast<int64_t>(ub) - lb + 1);
    w.u32(n);
    w.i32(lb);
    // An empty dimension makes total 0, and then the data is neither accessed nor written.
    total *= n;
  }
  void* data = nullptr;
  if (total && FAILED(SafeArrayAccessData(psa, &data))) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  // Fixed-size elements go out as one block; for example, three VT_I4 elements take 12 bytes.
  if (size_t fs = zq::vartype_fixed_size(vt)) {
    if (total) w.raw(data, total * fs);
  } else {
    // Writing stops at the first element that fails, and that element's HRESULT is returned.
    for (size_t i = 0; i < total && SUCCEEDED(hr); ++i) {
      switch (vt) {
        case VT_BSTR: w.bstr(static_cast<BSTR*>(data)[i]); break;
        case VT_VARIANT: hr = write_variant(w, static_cast<VARIANT*>(data)[i], codec); break;
        case VT_UNKNOWN: hr = codec.write_itf(w, static_cast<IUnknown**>(data)[i], IID_IUnknown); break;
        // Since array_element_ok passed, the only type left here is VT_DISPATCH.
        default: hr = codec.write_itf(w, static_cast<IUnknown**>(data)[i], IID_IDispatch); break;
      }
    }
  }
  if (total) SafeArrayUnaccessData(psa);
  return hr;
}

HRESULT read_safearray(Reader& r, SAFEARRAY** out, ItfCodec& codec) {
  *out = nullptr;
  // Arrays of VARIANTs holding arrays: a bounded nesting, never a stack
  // exhausted by a request built to nest deeply.
  static thread_local int depth = 0;
  // The Nest guard raises the depth for this call and lowers it again on every return path.
  if (depth >= kMaxArrayNesting) return RPC_E_INVALID_DATAPACKET;
  struct Nest {
    Nest() { ++depth; }
    ~Nest() { --depth; }
  } nest;
  uint8_t present = 0;
  if (!r.u8(present) || present > 1) return RPC_E_INVALID_DATAPACKET;
  if (!present) return S_OK;
  uint16_t vt = 0;
  uint8_t dims = 0;
  if (!r.u16(vt) || !r.u8(dims) || dims < 1 || dims > 2 || !array_element_ok(vt)) return RPC_E_INVALID_DATAPACKET;
  SAFEARRAYBOUND b[2] = {};
  uint64_t total = 1;
  for (uint8_t d = 0; d < dims; ++d) {
    if (!r.u32(b[d].cElements) || !r.i32(b[d].lLbound)) return RPC_E_INVALID_DATAPACKET;
    // The product of at most two 32-bit counts fits in 64 bits.
    total *= b[d].cElements;
  }
  // Every element takes at least one byte on the wire: a count larger than
  // what is left is a lie, refused before anything is allocated.
  size_t fs = zq::vartype_fixed_size(vt);
  const uint64_t min_wire = vt == VT_VARIANT ? 2 : 1;  // bytes each element takes at least
  // A VARIANT takes at least its two-byte vt on the wire. So 1000 VT_VARIANT elements need 2000
  // bytes left, and 100 VT_I4 elements need 400 bytes. This is checked before SafeArrayCreate so a
  // forged count cannot force a huge allocation.
  if (total > r.remaining() / min_wire || (fs && total * fs > r.remaining())) return RPC_E_INVALID_DATAPACKET;
  SAFEARRAY* psa = SafeArrayCreate(vt, dims, b);
  if (!psa) return E_OUTOFMEMORY;
  void* data = nullptr;
  if (total && FAILED(SafeArrayAccessData(psa, &data))) {
    SafeArrayDestroy(psa);
    return E_UNEXPECTED;
  }
  HRESULT hr = S_OK;
  if (fs) {
    if (total && !r.raw(data, total * fs)) hr = RPC_E_INVALID_DATAPACKET;
  } else {
    // Elements are decoded straight into the array's storage. On failure, SafeArrayDestroy also
    // frees those already read.
    for (size_t i = 0; i < total && SUCCEEDED(hr); ++i) {
      switch (vt) {
        case VT_BSTR:
          if (!r.bstr(static_cast<BSTR*>(data)[i])) hr = RPC_E_INVALID_DATAPACKET;
          break;
        case VT_VARIANT: hr = read_variant(r, static_cast<VARIANT*>(data)[i], codec); break;
        case VT_UNKNOWN:
          hr = codec.read_itf(r, IID_IUnknown, reinterpret_cast<void**>(&static_cast<IUnknown**>(data)[i]));
          break;
        default:
          hr = codec.read_itf(r, IID_IDispatch, reinterpret_cast<void**>(&static_cast<IUnknown**>(data)[i]));
          break;
      }
    }
  }
  if (total) SafeArrayUnaccessData(psa);
  if (FAILED(hr)) {
    SafeArrayDestroy(psa);
    return hr;
  }
  *out = psa;
  return S_OK;
}

// A value goes out as its u16 vt followed by its payload. By-reference values are refused because
// their pointers lead into this process's memory.
HRESULT write_variant(Writer& w, const VARIANT& v, ItfCodec& codec) {
  VARTYPE vt = v.vt;
  if (vt & VT_BYREF) return DISP_E_BADVARTYPE;
  if (vt & VT_ARRAY) {
    w.u16(vt);
    return write_safearray(w, v.parray, codec);
  }
  // The payload starts at llVal; for example, VT_I4 writes 4 bytes.
  if (size_t fs = zq::vartype_fixed_size(vt)) {
    w.u16(vt);
    w.raw(&v.llVal, fs);
    return S_OK;
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: w.u16(vt); return S_OK;
    case VT_BSTR:
      w.u16(vt);
      w.bstr(v.bstrVal);
      return S_OK;
    case VT_UNKNOWN: w.u16(vt); return codec.write_itf(w, v.punkVal, IID_IUnknown);
    case VT_DISPATCH: w.u16(vt); return codec.write_itf(w, v.pdispVal, IID_IDispatch);
    default: return DISP_E_BADVARTYPE;
  }
}

// out is initialised first, so it is empty after any failure.
HRESULT read_variant(Reader& r, VARIANT& out, ItfCodec& codec) {
  VariantInit(&out);
  uint16_t vt = 0;
  if (!r.u16(vt)) return RPC_E_INVALID_DATAPACKET;
  // Exactly the types VariantClear frees: anything else (VT_VECTOR or
  // VT_RESERVED bits, an array of a type no array holds) would stay owned by
  // nobody once the call is over.
  if ((vt & VT_BYREF) || !zq::detail::variant::valid_vt(vt)) return RPC_E_INVALID_DATAPACKET;
  if (vt & VT_ARRAY) {
    SAFEARRAY* psa = nullptr;
    HRESULT hr = read_safearray(r, &psa, codec);
    if (FAILED(hr)) return hr;
    VARTYPE elem = VT_EMPTY;
    // The decoded array's element type must match the base type in vt; for example, VT_ARRAY|VT_I4
    // carrying BSTRs is refused. A null array is accepted.
    if (psa && (FAILED(SafeArrayGetVartype(psa, &elem)) || elem != (vt & VT_TYPEMASK))) {
      SafeArrayDestroy(psa);
      return RPC_E_INVALID_DATAPACKET;
    }
    out.vt = vt;
    out.parray = psa;
    return S_OK;
  }
  if (size_t fs = zq::vartype_fixed_size(vt)) {
    if (!r.raw(&out.llVal, fs)) return RPC_E_INVALID_DATAPACKET;
    out.vt = vt;
    return S_OK;
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: out.vt = vt; return S_OK;
    case VT_BSTR:
      if (!r.bstr(out.bstrVal)) return RPC_E_INVALID_DATAPACKET;
      out.vt = VT_BSTR;
      return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      void* p = nullptr;
      HRESULT hr = codec.read_itf(r, vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p);
      if (FAILED(hr)) return hr;
      out.vt = vt;
      // byref shares its storage with punkVal and pdispVal.
      out.byref = p;
      return S_OK;
    }
    default: return RPC_E_INVALID_DATAPACKET;
  }
}

// Interface parameters use their described iid; other kinds fall back to IDispatch or IUnknown.
const GUID& param_iid(const disp::ParamDesc& p) {
  switch (p.kind) {
    case disp::Kind::Dispatch: return IID_IDispatch;
    case disp::Kind::Interface: return *p.itf().iid;
    default: return IID_IUnknown;
  }
}

// The widths here match value_size in the client. RawBytes cannot cross processes and is refused.
HRESULT write_value(Writer& w, const disp::ParamDesc& p, const void* value, ItfCodec& codec) {
  using disp::Kind;
  switch (p.kind) {
    case Kind::I4:
    case Kind::UI4:
    case Kind::Int: w.raw(value, 4); return S_OK;
    case Kind::I2:
    case Kind::UI2:
    case Kind::Bool: w.raw(value, 2); return S_OK;
    case Kind::UI1: w.raw(value, 1); return S_OK;
    case Kind::R4: w.raw(value, 4); return S_OK;
    case Kind::R8:
    case Kind::Date: w.raw(value, 8); return S_OK;
    case Kind::Bstr: w.bstr(*static_cast<const BSTR*>(value)); return S_OK;
    case Kind::Variant: return write_variant(w, *static_cast<const VARIANT*>(value), codec);
    case Kind::SafeArray: return write_safearray(w, *static_cast<SAFEARRAY* const*>(value), codec);
    case Kind::Unknown:
    case Kind::Dispatch:
    case Kind::Interface: return codec.write_itf(w, *static_cast<IUnknown* const*>(value), param_iid(p));
    case Kind::RawBytes: return E_NOTIMPL;
  }
  return E_UNEXPECTED;
}

// Kinds that allocate return straight from their own readers; the scalar kinds only report a short
// read.
HRESULT read_value(Reader& r, const disp::ParamDesc& p, void* value, ItfCodec& codec) {
  using disp::Kind;
  bool ok = true;
  switch (p.kind) {
    case Kind::I4:
    case Kind::UI4:
    case Kind::Int:
    case Kind::R4: ok = r.raw(value, 4); break;
    case Kind::I2:
    case Kind::UI2:
    case Kind::Bool: ok = r.raw(value, 2); break;
    case Kind::UI1: ok = r.raw(value, 1); break;
    case Kind::R8:
    case Kind::Date: ok = r.raw(value, 8); break;
    case Kind::Bstr: ok = r.bstr(*static_cast<BSTR*>(value)); break;
    case Kind::Variant: return read_variant(r, *static_cast<VARIANT*>(value), codec);
    case Kind::SafeArray: return read_safearray(r, static_cast<SAFEARRAY**>(value), codec);
    case Kind::Unknown:
    case Kind::Dispatch:
    case Kind::Interface: return codec.read_itf(r, param_iid(p), static_cast<void**>(value));
    case Kind::RawBytes: return E_NOTIMPL;
  }
  return ok ? S_OK : RPC_E_INVALID_DATAPACKET;
}

// Owned resources are freed and their slots nulled. Scalar kinds need nothing.
void clear_value(const disp::ParamDesc& p, void* value) {
  using disp::Kind;
  switch (p.kind) {
    case Kind::Bstr: {
      BSTR& b = *static_cast<BSTR*>(value);
      SysFreeString(b);
      b = nullptr;
      break;
    }
    case Kind::Variant: VariantClear(static_cast<VARIANT*>(value)); break;
    case Kind::SafeArray: {
      SAFEARRAY*& a = *static_cast<SAFEARRAY**>(value);
      if (a) SafeArrayDestroy(a);
      a = nullptr;
      break;
    }
    case Kind::Unknown:
    case Kind::Dispatch:
    case Kind::Interface: {
      IUnknown*& u = *static_cast<IUnknown**>(value);
      if (u) u->Release();
      u = nullptr;
      break;
    }
    default: break;
  }
}

// Layout: a presence byte, then the GUID, source, description, help file and help context. If a
// getter leaves its output untouched, the written value is null, GUID_NULL or 0, and each string
// is freed once it has been written.
void write_error_info(Writer& w, IErrorInfo* info) {
  if (!info) {
    w.u8(0);
    return;
  }
  w.u8(1);
  GUID g = GUID_NULL;
  info->GetGUID(&g);
  w.guid(g);
  BSTR s = nullptr;
  info->GetSource(&s);
  w.bstr(s);
  SysFreeString(s);
  s = nullptr;
  info->GetDescription(&s);
  w.bstr(s);
  SysFreeString(s);
  s = nullptr;
  info->GetHelpFile(&s);
  w.bstr(s);
  SysFreeString(s);
  DWORD ctx = 0;
  info->GetHelpContext(&ctx);
  w.u32(ctx);
}

bool read_and_set_error_info(Reader& r) {
  uint8_t present = 0;
  if (!r.u8(present) || present > 1) return false;
  // An absent error object clears the thread's current one, so a stale error does not survive the
  // call.
  if (!present) {
    SetErrorInfo(0, nullptr);
    return true;
  }
  GUID g{};
  BSTR src = nullptr, desc = nullptr, help = nullptr;
  DWORD ctx = 0;
  bool ok = r.guid(g) && r.bstr(src) && r.bstr(desc) && r.bstr(help) && r.u32(ctx);
  if (ok) {
    ICreateErrorInfo* cei = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&cei)) && cei) {
      // The copies turn null strings into empty ones before they are handed to the setters.
      std::u16string s1(src ? src : u""), s2(desc ? desc : u""), s3(help ? help : u"");
      cei->SetGUID(g);
      cei->SetSource(s1.data());
      cei->SetDescription(s2.data());
      cei->SetHelpFile(s3.data());
      cei->SetHelpContext(ctx);
      IErrorInfo* ei = nullptr;
      if (SUCCEEDED(cei->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&ei))) && ei) {
        SetErrorInfo(0, ei);
        ei->Release();
      }
      cei->Release();
    }
  }
  // The strings are freed on every path, whether the read succeeded or not. On a malformed record
  // the thread's error object is left unchanged.
  SysFreeString(src);
  SysFreeString(desc);
  SysFreeString(help);
  return ok;
}

}  // namespace zq::remote::wire

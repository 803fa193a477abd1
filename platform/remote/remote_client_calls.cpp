// The client side of calls to other processes, its requests: interface
// references as the client writes and reads them, the round trip of a
// request, and the marshalling of calls through proxies (a described
// method's parameters by kind, GetIDsOfNames, Invoke).
#include <cstring>
#include <memory>
#include <vector>

#include "platform/remote/remote.h"
#include "platform/remote/remote_client_internal.h"
#include "platform/remote/remote_wire.h"
#include "platform/text/utf.h"

namespace zq::remote {

using namespace wire;

// ---------------------------------------------------------------------------
// Interface references
HRESULT ClientCodec::write_itf(Writer& w, IUnknown* p, REFIID) {
  // A null pointer goes out as the null tag alone. The only other pointers accepted are proxies
  // belonging to this same connection, which go back as a back reference carrying the server's own
  // object id. Anything else marks the codec as refused and fails with E_NOTIMPL, and refused()
  // later turns that into an explanatory error.
  if (!p) {
    w.u8(kItfNull);
    return S_OK;
  }
  IUnknown* mgr = nullptr;
  // Only proxy managers answer IID_ZqProxyManager, so a success here means p is a proxy made by
  // this client.
  if (SUCCEEDED(p->QueryInterface(IID_ZqProxyManager, reinterpret_cast<void**>(&mgr))) && mgr) {
    auto* m = static_cast<ProxyManager*>(mgr);
    // A proxy of another server's object carries an id that means nothing to this server, so it is
    // refused just like a local object.
    bool same = m->conn.get() == &c_;
    uint64_t id = m->id;
    m->Release();  // the caller's own reference keeps it for the call
    if (same) {
      w.u8(kItfBackRef);
      w.u64(id);
      return S_OK;
    }
  }
  // The flag lets refused() attach the error object only when the failure came from an interface
  // argument; other failures pass through unchanged.
  refused_ = true;
  return E_NOTIMPL;
}

// The server may send only null or its own objects, each a tag, id and GUID. The requested iid
// decides what is returned. manager_for hands back an AddRef'd manager and get_interface AddRefs
// the interface, so releasing the manager leaves the caller holding only the interface.
HRESULT ClientCodec::read_itf(Reader& r, REFIID iid, void** out) {
  *out = nullptr;
  uint8_t tag = 0;
  if (!r.u8(tag)) return RPC_E_INVALID_DATAPACKET;
  if (tag == kItfNull) return S_OK;
  uint64_t id = 0;
  GUID sent{};
  if (tag != kItfServerObject || !r.u64(id) || !r.guid(sent)) return RPC_E_INVALID_DATAPACKET;
  ProxyManager* m = c_.manager_for(id);
  HRESULT hr = m->get_interface(iid, out);
  m->Release();
  return hr;
}

HRESULT ClientCodec::refused(HRESULT hr) {
  if (!refused_) return hr;
  return zq::report_error(E_NOTIMPL, IID_IUnknown, u"remote",
                          u"An interface of this process cannot be passed to another process.");
}

// ---------------------------------------------------------------------------
// Requests
Writer request(Type type) {
  // The body written after this header starts at byte 5: one type byte plus a four-byte call-id
  // slot.
  Writer w;
  w.u8(type);
  w.u32(0);  // call id, set when sent
  return w;
}

// Sends a request; gives the reply's status and sets its error object.
HRESULT round_trip(ClientConn& c, Writer& w, std::vector<uint8_t>& reply, Reader*& r, HRESULT& status) {
  // On a transport failure the thread's error object is cleared, so the caller never sees one left
  // over from an earlier call.
  HRESULT hr = c.call(w, reply);
  if (FAILED(hr)) {
    SetErrorInfo(0, nullptr);
    return hr;
  }
  // The reader has to outlive this function, so it is kept per thread. It points into reply, which
  // the caller owns, and it stays valid only until the next round_trip on the same thread.
  static thread_local Reader holder(nullptr, 0);
  holder = Reader(reply.data(), reply.size());
  r = &holder;
  int32_t st = 0;
  // A reply starts with the remote status and then the error info. The return value only says
  // whether the reply parsed; the remote HRESULT comes back through status.
  if (!r->i32(st) || !read_and_set_error_info(*r)) return RPC_E_INVALID_DATAPACKET;
  status = st;
  return S_OK;
}

namespace {

// Gives the size of the caller's slot for an out value of each kind. The same sizes are used to
// zero out values before the call and to copy results back afterwards; for example, Bool is 2
// bytes.
size_t value_size(disp::Kind k) {
  using disp::Kind;
  switch (k) {
    case Kind::I4:
    case Kind::UI4:
    case Kind::Int:
    case Kind::R4: return 4;
    case Kind::I2:
    case Kind::UI2:
    case Kind::Bool: return 2;
    case Kind::UI1: return 1;
    case Kind::R8:
    case Kind::Date: return 8;
    case Kind::Variant: return sizeof(VARIANT);
    case Kind::Bstr:
    case Kind::SafeArray:
    case Kind::Unknown:
    case Kind::Dispatch:
    case Kind::Interface:
    case Kind::RawBytes: return sizeof(void*);
  }
  return sizeof(void*);
}

// Variant values are read into the whole VARIANT, and every other kind into its llVal member. A
// scalar of 1 to 8 bytes or a pointer fits there and is then copied out using value_size.
void* field_of(const disp::ParamDesc& p, VARIANT& local) {
  return p.kind == disp::Kind::Variant ? static_cast<void*>(&local) : static_cast<void*>(&local.llVal);
}

// Writes a returned value back through a typed by-reference argument.
void store_byref(VARIANT& arg, VARIANT& value) {
  VARTYPE vt = static_cast<VARTYPE>(arg.vt & ~VT_BYREF);
  // The value moves into the target variant and is then reset, so the caller's VariantClear does
  // not free what arg now owns.
  if (vt == VT_VARIANT) {
    VariantClear(arg.pvarVal);
    *arg.pvarVal = value;
    VariantInit(&value);
    return;
  }
  VARIANT conv;
  VariantInit(&conv);
  // Only an array replaces an array; the element types are not compared. Anything else leaves arg
  // unchanged.
  if (vt & VT_ARRAY) {
    if (!(value.vt & VT_ARRAY)) return;
    if (*arg.pparray) SafeArrayDestroy(*arg.pparray);
    *arg.pparray = value.parray;
    VariantInit(&value);
    return;
  }
  // A failed conversion leaves the caller's variable untouched.
  if (FAILED(VariantChangeType(&conv, &value, 0, vt))) return;
  switch (vt) {
    case VT_I2: *arg.piVal = conv.iVal; break;
    case VT_I4: *arg.plVal = conv.lVal; break;
    case VT_R4: *arg.pfltVal = conv.fltVal; break;
    case VT_R8: *arg.pdblVal = conv.dblVal; break;
    case VT_DATE: *arg.pdate = conv.date; break;
    case VT_BOOL: *arg.pboolVal = conv.boolVal; break;
    case VT_UI1: *arg.pbVal = conv.bVal; break;
    case VT_ERROR: *arg.pscode = conv.scode; break;
    case VT_BSTR:
      SysFreeString(*arg.pbstrVal);
      *arg.pbstrVal = conv.bstrVal;
      // Emptying conv hands the string over to arg, so the VariantClear below does not free it.
      conv.vt = VT_EMPTY;
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (*arg.ppunkVal) (*arg.ppunkVal)->Release();
      *arg.ppunkVal = conv.punkVal;
      conv.vt = VT_EMPTY;
      break;
    default: break;
  }
  VariantClear(&conv);
}

}  // namespace

// ---------------------------------------------------------------------------
// What the generated proxies call
HRESULT proxy_call(ProxyManager* m, const disp::InterfaceDesc& owner, DISPID dispid, disp::Member member,
                   void* const* args) {
  const disp::MethodDesc* md = disp::find_method(owner, dispid, member);
  if (!md) return DISP_E_MEMBERNOTFOUND;
  // Methods described as not remotable are refused with an error object before anything is sent.
  if (!disp::is_remotable(*md))
    return zq::report_error(E_NOTIMPL, owner.iid, u"remote",
                            u"This method takes a pointer into the caller's memory and cannot be called in "
                            u"another process.");
  const size_t n = md->param_count;
  // The count is also sent as a single byte, which kMaxParams must keep in range.
  if (n > kMaxParams) return E_INVALIDARG;
  for (size_t i = 0; i < n; ++i) {
    const disp::ParamDesc& p = md->params[i];
    // For out and inout parameters, args[i] holds the address of the caller's pointer; for in
    // parameters it points at the value itself.
    if (p.dir == disp::Dir::in) continue;
    void* target = *static_cast<void* const*>(args[i]);
    if (!target) return E_POINTER;
    if (p.dir != disp::Dir::inout) {  // out values start empty
      if (p.kind == disp::Kind::Variant)
        VariantInit(static_cast<VARIANT*>(target));
      else
        std::memset(target, 0, value_size(p.kind));
    }
  }
  ClientConn& c = *m->conn;
  ClientCodec codec(c);
  // The request carries the object id, iid, dispid, member, parameter count, and then the in and
  // inout values in order. Out parameters send nothing.
  Writer w = request(kCall);
  w.u64(m->id);
  w.guid(owner.iid);
  w.i32(dispid);
  w.u8(static_cast<uint8_t>(member));
  w.u8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const disp::ParamDesc& p = md->params[i];
    HRESULT hr = S_OK;
    if (p.dir == disp::Dir::in)
      hr = write_value(w, p, args[i], codec);
    else if (p.dir == disp::Dir::inout)
      hr = write_value(w, p, *static_cast<void* const*>(args[i]), codec);
    if (FAILED(hr)) return codec.refused(hr);
  }
  std::vector<uint8_t> reply;
  Reader* r = nullptr;
  HRESULT st = S_OK;
  HRESULT hr = round_trip(c, w, reply, r, st);
  // A failed remote status returns before any out value is read, so out parameters stay zeroed and
  // inout parameters keep their old values.
  if (FAILED(hr)) return hr;
  if (FAILED(st)) return st;
  for (size_t i = 0; i < n; ++i) {
    const disp::ParamDesc& p = md->params[i];
    if (p.dir == disp::Dir::in) continue;
    void* target = *static_cast<void* const*>(args[i]);
    VARIANT tmp;
    std::memset(&tmp, 0, sizeof tmp);
    void* field = field_of(p, tmp);
    hr = read_value(*r, p, field, codec);
    // E_NOINTERFACE from read_itf is passed through, and any other read failure is reported as a
    // malformed reply. Values already copied for earlier parameters stay in place.
    if (FAILED(hr)) return hr == E_NOINTERFACE ? hr : RPC_E_INVALID_DATAPACKET;
    // The old inout value is freed only once its replacement has been read. The memcpy then gives
    // ownership of tmp's contents to the target, which is why tmp is never cleared.
    if (p.dir == disp::Dir::inout) clear_value(p, target);
    std::memcpy(target, field, value_size(p.kind));
  }
  return st;
}

HRESULT proxy_ids_of_names(ProxyManager* m, REFIID itf, REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                           DISPID* ids) {
  // IDispatch requires riid to be IID_NULL. With count 0 the call succeeds before the pointers are
  // checked.
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (count == 0) return S_OK;
  if (!names || !ids) return E_POINTER;
  if (count > kMaxNames) return E_INVALIDARG;
  Writer w = request(kIdsOfNames);
  w.u64(m->id);
  w.guid(itf);
  w.u32(count);
  for (UINT i = 0; i < count; ++i) {
    if (!names[i]) return E_POINTER;
    size_t len = zq::u16len(names[i]);
    // Each name is a presence byte and a byte length, then its UTF-16 units. For example, "Name"
    // has 4 units and so takes 8 bytes.
    w.u8(1);
    w.u32(static_cast<uint32_t>(len * 2));
    w.raw(names[i], len * 2);
  }
  w.u32(lcid);
  std::vector<uint8_t> reply;
  Reader* r = nullptr;
  HRESULT st = S_OK;
  HRESULT hr = round_trip(*m->conn, w, reply, r, st);
  if (FAILED(hr)) return hr;
  uint32_t got = 0;
  // When the reply holds no count, a failed status is returned rather than a malformed-reply
  // error, so the server's reason reaches the caller.
  if (!r->u32(got)) return FAILED(st) ? st : RPC_E_INVALID_DATAPACKET;
  if (got != count) return RPC_E_INVALID_DATAPACKET;
  for (UINT i = 0; i < count; ++i)
    if (!r->i32(ids[i])) return RPC_E_INVALID_DATAPACKET;
  // A failing status such as DISP_E_UNKNOWNNAME is still returned after the ids are filled in.
  return st;
}

HRESULT proxy_invoke(ProxyManager* m, REFIID itf, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                     VARIANT* result, EXCEPINFO* excep, UINT* arg_err) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  // A null params pointer is treated as a call with no arguments.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
  if (params->cNamedArgs && !params->rgdispidNamedArgs) return E_INVALIDARG;
  if (params->cArgs > kMaxInvokeArgs || params->cNamedArgs > params->cArgs) return E_INVALIDARG;
  // The result is initialised before the first failure path, so it is empty whatever happens next.
  if (result) VariantInit(result);
  ClientConn& c = *m->conn;
  ClientCodec codec(c);
  Writer w = request(kInvoke);
  w.u64(m->id);
  w.guid(itf);
  w.i32(id);
  w.u32(lcid);
  w.u16(flags);
  w.u32(params->cArgs);
  w.u32(params->cNamedArgs);
  // Named dispids come first, then each argument in rgvarg order.
  for (UINT i = 0; i < params->cNamedArgs; ++i) w.i32(params->rgdispidNamedArgs[i]);
  for (UINT i = 0; i < params->cArgs; ++i) {
    const VARIANT& a = params->rgvarg[i];
    VARIANT v;
    HRESULT hr = disp::deref_argument(a, v);
    if (FAILED(hr)) {
      if (arg_err) *arg_err = i;
      return hr;
    }
    // The flag marks the by-reference arguments, which are sent by their current value; the reply
    // returns one value for each of them, in the same order.
    w.u8((a.vt & VT_BYREF) ? 1 : 0);
    hr = write_variant(w, v, codec);
    if (FAILED(hr)) {
      if (arg_err) *arg_err = i;
      return codec.refused(hr);
    }
  }
  // These bytes tell the server whether the caller wants a result and exception info.
  w.u8(result ? 1 : 0);
  w.u8(excep ? 1 : 0);
  std::vector<uint8_t> reply;
  Reader* r = nullptr;
  HRESULT st = S_OK;
  HRESULT hr = round_trip(c, w, reply, r, st);
  if (FAILED(hr)) return hr;
  // A request refused before the call has no results.
  if (r->remaining() == 0) return st;
  VARIANT res;
  if (FAILED(read_variant(*r, res, codec))) return RPC_E_INVALID_DATAPACKET;
  if (result)
    *result = res;
  else
    VariantClear(&res);
  uint8_t has_ex = 0;
  if (!r->u8(has_ex) || has_ex > 1) return RPC_E_INVALID_DATAPACKET;
  if (has_ex) {
    EXCEPINFO ex;
    std::memset(&ex, 0, sizeof ex);
    bool ok = r->u16(ex.wCode) && r->bstr(ex.bstrSource) && r->bstr(ex.bstrDescription) && r->bstr(ex.bstrHelpFile) &&
              r->u32(ex.dwHelpContext) && r->i32(ex.scode);
    // The strings are freed when the caller passed no EXCEPINFO or when parsing stopped partway.
    if (ok && excep) {
      *excep = ex;
    } else {
      SysFreeString(ex.bstrSource);
      SysFreeString(ex.bstrDescription);
      SysFreeString(ex.bstrHelpFile);
      if (!ok) return RPC_E_INVALID_DATAPACKET;
    }
  }
  uint32_t ae = 0;
  if (!r->u32(ae)) return RPC_E_INVALID_DATAPACKET;
  // arg_err is filled only for the two statuses for which IDispatch defines it.
  if (arg_err && (st == DISP_E_TYPEMISMATCH || st == DISP_E_PARAMNOTFOUND)) *arg_err = ae;
  for (UINT i = 0; i < params->cArgs; ++i) {
    VARIANT& a = params->rgvarg[i];
    if (!(a.vt & VT_BYREF)) continue;
    VARIANT v;
    if (FAILED(read_variant(*r, v, codec))) return RPC_E_INVALID_DATAPACKET;
    // store_byref takes what it can use; VariantClear frees whatever it did not take.
    store_byref(a, v);
    VariantClear(&v);
  }
  return st;
}

}  // namespace zq::remote

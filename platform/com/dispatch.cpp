// The generic IDispatch of described interfaces and the registry of
// descriptions.
#include "platform/com/dispatch.h"

#include <map>
#include <mutex>
#include <vector>

namespace zq::disp {

namespace {

// Compares a UTF-16 name with a narrow one and folds only ASCII A-Z to lower case. Each narrow
// byte is widened as unsigned, so bytes above 127 compare by value and never fold. A match needs
// both strings to reach the terminator at the same step.
bool same_name(const char16_t* a, const char* b) {
  for (;; ++a, ++b) {
    char16_t ca = *a;
    char16_t cb = static_cast<unsigned char>(*b);
    if (ca >= u'A' && ca <= u'Z') ca = static_cast<char16_t>(ca - u'A' + u'a');
    if (cb >= u'A' && cb <= u'Z') cb = static_cast<char16_t>(cb - u'A' + u'a');
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

// Same ASCII-only folding for two narrow names: "Count" matches "COUNT", but "Count" and "Counts"
// differ at the terminator.
bool same_name(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char ca = *a, cb = *b;
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb - 'A' + 'a');
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

// Descriptions in the order they were registered; every read and change of list happens under
// mutex.
struct DescriptionTable {
  std::mutex mutex;
  std::vector<const InterfaceDesc*> list;
};

DescriptionTable& descriptions() {
  // Built on first call under the language's thread-safe static initialisation and never deleted,
  // so no exit-time destructor runs.
  static DescriptionTable* table = new DescriptionTable;  // outlives every module's registration
  return *table;
}

}  // namespace

// param is read only for Kind::Interface, and its itf function is called to learn whether the
// interface is dual. With a null param, or a param without itf, Interface maps to VT_DISPATCH; a
// non-dual reference gives VT_UNKNOWN.
VARTYPE vartype_of(Kind kind, const ParamDesc* param) {
  switch (kind) {
    case Kind::I4:
    case Kind::Int: return VT_I4;
    case Kind::I2: return VT_I2;
    case Kind::UI1: return VT_UI1;
    case Kind::UI2: return VT_UI2;
    case Kind::UI4: return VT_UI4;
    case Kind::Bool: return VT_BOOL;
    case Kind::R8: return VT_R8;
    case Kind::R4: return VT_R4;
    case Kind::Date: return VT_DATE;
    case Kind::Bstr: return VT_BSTR;
    case Kind::Variant: return VT_VARIANT;
    case Kind::SafeArray: return VT_ARRAY;
    case Kind::Unknown: return VT_UNKNOWN;
    case Kind::Dispatch: return VT_DISPATCH;
    case Kind::Interface: return (param && param->itf && !param->itf().dual) ? VT_UNKNOWN : VT_DISPATCH;
    case Kind::RawBytes: return VT_BYREF | VT_UI1;
  }
  // Reached only for a value outside the enumerators.
  return VT_EMPTY;
}

// One RawBytes parameter is enough to make the method unremotable; a method with no parameters is
// remotable.
bool is_remotable(const MethodDesc& method) {
  for (size_t i = 0; i < method.param_count; ++i)
    if (method.params[i].kind == Kind::RawBytes) return false;
  return true;
}

// Searches desc first, then each base through its description function. The first match wins, so a
// derived member hides a base member with the same dispid and member kind. Matching on member as
// well lets a propget and a propput share one dispid.
const MethodDesc* find_method(const InterfaceDesc& desc, DISPID dispid, Member member) {
  for (const InterfaceDesc* d = &desc; d; d = d->base ? &d->base() : nullptr) {
    for (size_t i = 0; i < d->method_count; ++i)
      if (d->methods[i].dispid == dispid && d->methods[i].member == member) return &d->methods[i];
  }
  return nullptr;
}

// Name matching ignores member kind, so for a property with both get and put the one listed first
// is returned. Its dispid is what GetIDsOfNames reports.
const MethodDesc* find_method(const InterfaceDesc& desc, const char16_t* name) {
  if (!name) return nullptr;
  for (const InterfaceDesc* d = &desc; d; d = d->base ? &d->base() : nullptr) {
    for (size_t i = 0; i < d->method_count; ++i)
      if (same_name(name, d->methods[i].name)) return &d->methods[i];
  }
  return nullptr;
}

// Registering the same address twice is a no-op; appending keeps the oldest entry at the front.
void register_description(const InterfaceDesc& desc) {
  DescriptionTable& t = descriptions();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Every module that describes an interface registers its own copy; look-ups
  // answer the oldest one still loaded, so unloading the first module never
  // hides an interface that another loaded module still describes.
  for (const InterfaceDesc* d : t.list)
    if (d == &desc) return;
  t.list.push_back(&desc);
}

// Removes only the entry with this exact address. Other registered copies with the same IID stay,
// and an absent description changes nothing.
void unregister_description(const InterfaceDesc& desc) {
  DescriptionTable& t = descriptions();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (auto it = t.list.begin(); it != t.list.end(); ++it) {
    if (*it == &desc) {
      t.list.erase(it);
      return;
    }
  }
}

// A linear scan from the front, so the earliest registration still present answers.
const InterfaceDesc* find_description(REFIID iid) {
  DescriptionTable& t = descriptions();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (const InterfaceDesc* d : t.list)
    if (d->iid == iid) return d;
  return nullptr;
}

// A null name finds nothing; otherwise matching uses the narrow ASCII-only case folding.
const InterfaceDesc* find_description(const char* name) {
  if (!name) return nullptr;
  DescriptionTable& t = descriptions();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (const InterfaceDesc* d : t.list)
    if (same_name(name, d->name)) return d;
  return nullptr;
}

// names[0] names a member, and every later name is looked up among that member's parameters,
// retval included, giving its zero-based index. For Item(in index, retval value), {"item",
// "INDEX"} gives {Item's dispid, 0}. Unknown names get DISPID_UNKNOWN; every slot is still filled
// and the call returns DISP_E_UNKNOWNNAME.
HRESULT ids_of_names(const InterfaceDesc& desc, REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  // Checked before the pointers, so a zero count accepts null arrays.
  if (count == 0) return S_OK;
  if (!names || !ids) return E_POINTER;
  HRESULT hr = S_OK;
  const MethodDesc* m = find_method(desc, names[0]);
  ids[0] = m ? m->dispid : DISPID_UNKNOWN;
  if (!m) hr = DISP_E_UNKNOWNNAME;
  for (UINT i = 1; i < count; ++i) {
    ids[i] = DISPID_UNKNOWN;
    if (m && names[i]) {
      for (size_t p = 0; p < m->param_count; ++p) {
        if (same_name(names[i], m->params[p].name)) {
          ids[i] = static_cast<DISPID>(p);
          break;
        }
      }
    }
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// ---------------------------------------------------------------------------
// Invoke
namespace {

// Bounds the per-call stack arrays in invoke; a method with more parameters cannot be invoked.
constexpr size_t kMaxParams = 32;

}  // namespace

HRESULT deref_argument(const VARIANT& arg, VARIANT& out) {
  // Zeroed first, so any failure leaves out as VT_EMPTY.
  std::memset(&out, 0, sizeof out);
  if (!(arg.vt & VT_BYREF)) {
    // A plain struct copy: nothing is AddRef'd or duplicated.
    out = arg;
    return S_OK;
  }
  if (!arg.byref) return DISP_E_TYPEMISMATCH;
  VARTYPE vt = static_cast<VARTYPE>(arg.vt & ~VT_BYREF);
  if (vt == VT_VARIANT) {
    // Only one level of reference is followed; a VARIANT reached by reference that is itself by
    // reference is refused.
    if (arg.pvarVal->vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
    out = *arg.pvarVal;
    return S_OK;
  }
  out.vt = vt;
  // Any array type is accepted, and out.vt keeps the element type together with VT_ARRAY.
  if (vt & VT_ARRAY) {
    out.parray = *arg.pparray;
    return S_OK;
  }
  switch (vt) {
    case VT_I2: out.iVal = *arg.piVal; break;
    case VT_I4: out.lVal = *arg.plVal; break;
    case VT_R4: out.fltVal = *arg.pfltVal; break;
    case VT_R8: out.dblVal = *arg.pdblVal; break;
    case VT_DATE: out.date = *arg.pdate; break;
    case VT_BSTR: out.bstrVal = *arg.pbstrVal; break;
    case VT_BOOL: out.boolVal = *arg.pboolVal; break;
    case VT_UI1: out.bVal = *arg.pbVal; break;
    case VT_UI2: out.uiVal = *static_cast<const USHORT*>(arg.byref); break;
    case VT_UI4: out.ulVal = *static_cast<const ULONG*>(arg.byref); break;
    case VT_ERROR: out.scode = *arg.pscode; break;
    case VT_UNKNOWN: out.punkVal = *arg.ppunkVal; break;
    case VT_DISPATCH: out.pdispVal = *arg.ppdispVal; break;
    // Other referenced types, for example VT_I8 or VT_DECIMAL, are refused.
    default: return DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

namespace {

// Converts a value into an owned local of the parameter's kind (scalars,
// BSTR, interfaces). The local's vt says what it owns.
HRESULT coerce(const ParamDesc& p, const VARIANT& v, VARIANT& local) {
  switch (p.kind) {
    case Kind::Unknown:
    case Kind::Dispatch:
    case Kind::Interface: {
      // local stays VT_EMPTY, so the method receives a null pointer.
      if (v.vt == VT_EMPTY || v.vt == VT_NULL) return S_OK;  // a null pointer
      if (v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      if (!v.punkVal) return S_OK;
      const GUID& want = p.kind == Kind::Unknown    ? IID_IUnknown
                         : p.kind == Kind::Dispatch ? IID_IDispatch
                                                    : *p.itf().iid;
      void* q = nullptr;
      // QueryInterface returns an AddRef'd pointer that the local now owns. It is stored as
      // VT_UNKNOWN whatever its real interface, so VariantClear releases it.
      if (FAILED(v.punkVal->QueryInterface(want, &q)) || !q) return DISP_E_TYPEMISMATCH;
      local.vt = VT_UNKNOWN;  // every interface releases through slot 2
      local.byref = q;
      return S_OK;
    }
    case Kind::SafeArray: {
      if (v.vt == VT_EMPTY || v.vt == VT_NULL) return S_OK;
      if (!(v.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
      // VariantCopy duplicates the array, so the local owns its own copy.
      return VariantCopy(&local, &v);
    }
    case Kind::Variant: return VariantCopy(&local, &v);
    case Kind::RawBytes: return DISP_E_TYPEMISMATCH;
    // Scalars and BSTR go through VariantChangeType. A VT_BSTR "12" for Kind::I4 gives VT_I4 12; a
    // BSTR target is newly allocated and owned by the local.
    default: return VariantChangeType(&local, &v, 0, vartype_of(p.kind));
  }
}

// Marks an out local as owning what the method wrote into it.
void adopt(const ParamDesc& p, VARIANT& local) {
  // The method wrote a bare value into the local's data field without touching vt; setting vt here
  // lets VariantClear free it.
  switch (p.kind) {
    case Kind::Variant: break;  // the method wrote a whole VARIANT
    case Kind::SafeArray: {
      VARTYPE vt = VT_EMPTY;
      // The element type comes from the array itself; a null array leaves the local VT_EMPTY.
      if (local.parray && SUCCEEDED(SafeArrayGetVartype(local.parray, &vt)))
        local.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
      else
        local.vt = VT_EMPTY;
      break;
    }
    case Kind::Unknown:
    case Kind::Dispatch:
    case Kind::Interface:
      local.vt = vartype_of(p.kind, &p);  // a null interface is still typed
      break;
    default: local.vt = vartype_of(p.kind);
  }
}

// Every VARIANT value member starts at the same union offset as llVal, so one address serves all
// non-Variant kinds; a Variant parameter takes the whole struct.
void* field_of(const ParamDesc& p, VARIANT& local) {
  return p.kind == Kind::Variant ? static_cast<void*>(&local) : static_cast<void*>(&local.llVal);
}

// Texts stay null when the thread has no error object, since GetErrorInfo then returns S_FALSE.
void fill_excepinfo(EXCEPINFO* ei, HRESULT hr) {
  std::memset(ei, 0, sizeof *ei);
  ei->scode = hr;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    info->GetSource(&ei->bstrSource);
    info->GetDescription(&ei->bstrDescription);
    info->GetHelpFile(&ei->bstrHelpFile);
    info->GetHelpContext(&ei->dwHelpContext);
    info->Release();
  }
}

}  // namespace

HRESULT invoke(const InterfaceDesc& desc, void* self, DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
               VARIANT* result, EXCEPINFO* excep, UINT* arg_err) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // Null params are treated as a call with no arguments.
  if (!params) params = &none;
  if (params->cArgs && !params->rgvarg) return E_INVALIDARG;

  const MethodDesc* m = nullptr;
  // A method is tried before a propget with the same dispid; puts are searched only when neither
  // is found. Scripting hosts often send METHOD|PROPERTYGET together, and that reaches a propget.
  if (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) {
    m = find_method(desc, id, Member::method);
    if (!m) m = find_method(desc, id, Member::propget);
  }
  if (!m && (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF))) m = find_method(desc, id, Member::propput);
  if (!m) return DISP_E_MEMBERNOTFOUND;

  // A put's value is rgvarg[0], so the single named DISPID_PROPERTYPUT needs no remapping.
  if (params->cNamedArgs) {
    bool put_value = m->member == Member::propput && params->cNamedArgs == 1 && params->rgdispidNamedArgs &&
                     params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT;
    if (!put_value) return DISP_E_NONAMEDARGS;
  }

  const size_t n = m->param_count;
  const size_t cargs = params->cArgs;
  if (n > kMaxParams) return DISP_E_BADPARAMCOUNT;
  const bool has_retval = n > 0 && m->params[n - 1].dir == Dir::retval;
  // The caller may leave out a trailing retval, and it then goes to result. For (in a, retval r),
  // one argument gives retval_to_result, and two arguments pass r by reference.
  const bool retval_to_result = has_retval && cargs + 1 == n;
  // Otherwise the count must equal the parameter count exactly.
  if (cargs != n && !retval_to_result) return DISP_E_BADPARAMCOUNT;

  VARIANT local[kMaxParams];
  void* ptr[kMaxParams];
  void* argp[kMaxParams];
  VARIANT* target[kMaxParams];  // by-reference VARIANT that receives an out value
  bool owned[kMaxParams];
  // Only the first n locals are used, so only those are zeroed.
  std::memset(local, 0, sizeof(VARIANT) * n);

  // Clears only owned locals; the others alias the caller's data.
  auto cleanup = [&](size_t upto) {
    for (size_t i = 0; i < upto; ++i)
      if (owned[i]) VariantClear(&local[i]);
  };

  HRESULT hr = S_OK;
  for (size_t i = 0; i < n; ++i) {
    const ParamDesc& p = m->params[i];
    owned[i] = false;
    target[i] = nullptr;
    ptr[i] = nullptr;
    // The method gets a T* into the local's field, which adopt later types.
    if (retval_to_result && i == n - 1) {
      owned[i] = true;
      ptr[i] = field_of(p, local[i]);
      argp[i] = &ptr[i];
      continue;
    }
    // rgvarg is in reverse order: with three arguments, parameter 0 is rgvarg[2].
    const VARIANT& arg = params->rgvarg[cargs - 1 - i];
    if (p.dir == Dir::in) {
      // Only a VT_BYREF|VT_UI1 pointer is passed through; an empty or null argument passes a null
      // pointer.
      if (p.kind == Kind::RawBytes) {
        if (arg.vt == (VT_BYREF | VT_UI1)) {
          local[i].pbVal = arg.pbVal;
        } else if (arg.vt != VT_EMPTY && arg.vt != VT_NULL) {
          hr = DISP_E_TYPEMISMATCH;
        }
        argp[i] = &local[i].pbVal;
      } else {
        VARIANT v;
        hr = deref_argument(arg, v);
        if (SUCCEEDED(hr)) {
          if (p.kind == Kind::Variant) {
            local[i] = v;  // by value, the caller keeps ownership
          } else if (p.kind == Kind::SafeArray) {
            // The caller's array pointer is passed uncopied and unowned.
            if (v.vt & VT_ARRAY)
              local[i].parray = v.parray;
            else if (v.vt != VT_EMPTY && v.vt != VT_NULL)
              hr = DISP_E_TYPEMISMATCH;
          } else {
            // Marked owned before coerce so cleanup clears whatever coerce stored, even on
            // failure.
            owned[i] = true;
            hr = coerce(p, v, local[i]);
          }
        }
        argp[i] = field_of(p, local[i]);
      }
    } else {  // out, inout, retval passed as an argument: by reference only
      const VARTYPE want = vartype_of(p.kind, &p);
      if (p.kind == Kind::RawBytes) {
        hr = DISP_E_TYPEMISMATCH;
      } else if (arg.vt == (VT_BYREF | VT_VARIANT) && arg.pvarVal) {
        if (p.kind == Kind::Variant) {
          if (p.dir != Dir::inout) VariantClear(arg.pvarVal);
          ptr[i] = arg.pvarVal;
        } else {
          owned[i] = true;
          target[i] = arg.pvarVal;
          if (p.dir == Dir::inout) hr = coerce(p, *arg.pvarVal, local[i]);
          ptr[i] = field_of(p, local[i]);  // the method sees the bare value; the local owns it
        }
      } else if ((arg.vt & VT_BYREF) && arg.byref &&
                 (p.kind == Kind::SafeArray ? (arg.vt & VT_ARRAY) != 0 : arg.vt == (VT_BYREF | want))) {
        ptr[i] = arg.byref;  // typed reference: the method writes straight into the caller's variable
      } else {
        hr = DISP_E_TYPEMISMATCH;
      }
      argp[i] = &ptr[i];
    }
    if (FAILED(hr)) {
      // Reported as an rgvarg index, the same reversed position read above.
      if (arg_err) *arg_err = static_cast<UINT>(cargs - 1 - i);
      // i + 1 also frees the failing parameter's local.
      cleanup(i + 1);
      return hr;
    }
  }

  // A stale error object must not be taken for this call's.
  SetErrorInfo(0, nullptr);
  // The thunk dereferences each argp to the exact C++ parameter type.
  HRESULT call_hr = m->call(self, argp);

  // Initialised even without a retval, so the caller always sees at least VT_EMPTY.
  if (result) VariantInit(result);
  for (size_t i = 0; i < n; ++i) {
    const ParamDesc& p = m->params[i];
    const bool is_result = retval_to_result && i == n - 1;
    if (!(target[i] || is_result)) continue;
    // What the method left in the local is ours now (an inout local was
    // already owned and may have been replaced by the method).
    adopt(p, local[i]);
    // On failure the locals are still adopted, so cleanup frees anything the method wrote.
    if (FAILED(call_hr)) continue;  // cleared below
    if (is_result) {
      if (result) {
        *result = local[i];
        // Ownership moves to result; VT_EMPTY keeps cleanup from freeing it.
        local[i].vt = VT_EMPTY;
      }
    } else {
      // Frees the caller's old value before overwriting it; for inout this is the original the
      // local was coerced from.
      VariantClear(target[i]);
      *target[i] = local[i];
      local[i].vt = VT_EMPTY;
    }
  }
  // Frees the coerced in values and any out values not delivered.
  cleanup(n);

  if (FAILED(call_hr)) {
    if (result) VariantInit(result);
    if (!excep) return call_hr;
    fill_excepinfo(excep, call_hr);
    // DISP_E_EXCEPTION is returned only when the caller supplied EXCEPINFO.
    return DISP_E_EXCEPTION;
  }
  // Every other result is the method's own, as a call through the vtable
  // gives it: a positive code (a Win32 error such as 112) is no success.
  return call_hr;
}

}  // namespace zq::disp

// Interface descriptions: each interface is written once, as a list of its
// methods with their dispatch ids and parameters, and from that one list come
//   (a) the abstract C++ class (slots 0-2 IUnknown, 3-6 IDispatch, then the
//       methods in the listed order),
//   (b) the IDispatch implementation (GetIDsOfNames by name without case,
//       Invoke converting VARIANT arguments to the parameter kinds), which
//       every class gets by deriving from the interface class, and
//   (c) the parameter kinds and directions, found at run time by IID or by
//       name, for a generic caller or a cross-process proxy and stub, and
//   (d) the proxy class of the interface (Name::zq_proxy_layer, registered by
//       IID), which stands for an object of another process with the
//       interface's own vtable (platform/remote/remote_proxy.h, platform/remote/remote.h).
//
// How to write an interface and a class: see interfaces/README.h.
#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/com/oleauto.h"
#include "platform/remote/remote_proxy.h"

namespace zq::disp {

// Parameter kinds.
enum class Kind : uint8_t {
  I4,         // LONG
  Int,        // INT
  I2,         // SHORT
  UI1,        // BYTE
  Bool,       // VARIANT_BOOL
  R8,         // DOUBLE
  R4,         // FLOAT
  Date,       // DATE
  Bstr,       // BSTR
  Variant,    // VARIANT
  SafeArray,  // SAFEARRAY*
  Unknown,    // IUnknown*
  Dispatch,   // IDispatch*
  Interface,  // a specific interface X*
  RawBytes,   // BYTE* into the caller's memory: in-process only, never remotable
  UI2,        // USHORT
  UI4,        // ULONG (DWORD)
};

// Directions: in = by value; out, inout and retval = through a pointer.
enum class Dir : uint8_t { in, out, inout, retval };

// Invoke kinds of a member.
enum class Member : uint8_t { method, propget, propput };

// Identity of an interface that a parameter names (Kind::Interface).
struct InterfaceRef {
  const GUID* iid;
  bool dual;  // derives from IDispatch (a VARIANT carries it as VT_DISPATCH)
};

struct ParamDesc {
  const char* name = nullptr;
  Dir dir = Dir::in;
  Kind kind = Kind::I4;
  InterfaceRef (*itf)() = nullptr;  // Kind::Interface only
};

// Calls the method on the interface pointer `self`; args[i] points to the
// value of parameter i exactly as the C++ signature takes it (for an out
// parameter: to the pointer).
using Thunk = HRESULT (*)(void* self, void* const* args);

struct MethodDesc {
  const char* name = nullptr;  // without get_/put_
  DISPID dispid = 0;
  Member member = Member::method;
  const ParamDesc* params = nullptr;
  size_t param_count = 0;
  Thunk call = nullptr;
};

struct InterfaceDesc;
using DescriptionFn = const InterfaceDesc& (*)();

struct InterfaceDesc {
  const char* name;
  GUID iid;
  DescriptionFn base;  // the described base interface, null when the base is IDispatch
  const MethodDesc* methods;
  size_t method_count;
};

// The VARIANT type that carries a kind (VT_ARRAY for SafeArray, VT_DISPATCH
// for a dual Interface, VT_BYREF|VT_UI1 for RawBytes).
ZQ_API VARTYPE vartype_of(Kind kind, const ParamDesc* param = nullptr);
ZQ_API bool is_remotable(const MethodDesc& method);  // no RawBytes parameter

// Member look-up through the interface and its described bases.
ZQ_API const MethodDesc* find_method(const InterfaceDesc& desc, DISPID dispid, Member member);
ZQ_API const MethodDesc* find_method(const InterfaceDesc& desc, const char16_t* name);  // without case

// The process-wide registry of descriptions (every described interface
// registers itself when its module is loaded; several modules may describe
// one interface, and a look-up answers the oldest description still loaded).
ZQ_API void register_description(const InterfaceDesc& desc);
ZQ_API void unregister_description(const InterfaceDesc& desc);
ZQ_API const InterfaceDesc* find_description(REFIID iid);
ZQ_API const InterfaceDesc* find_description(const char* name);  // without case

// The generic IDispatch of described interfaces.
ZQ_API HRESULT ids_of_names(const InterfaceDesc& desc, REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                            DISPID* ids);
// A shallow (not owning) view of the value a VARIANT argument holds, through
// one VT_BYREF level; DISP_E_TYPEMISMATCH for a type it cannot read.
ZQ_API HRESULT deref_argument(const VARIANT& arg, VARIANT& out);

// self is the interface pointer the description belongs to. A failing
// method gives DISP_E_EXCEPTION with EXCEPINFO (scode = its HRESULT, texts
// from the thread's error object) when pExcepInfo is given, else its HRESULT;
// any other result of the method (S_OK, or a positive code such as 112) is
// returned unchanged, with the out values written.
ZQ_API HRESULT invoke(const InterfaceDesc& desc, void* self, DISPID id, REFIID riid, LCID lcid, WORD flags,
                      DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* arg_err);

// Registers a description (and the proxy class of its interface, for calls
// to objects in other processes) while the module that holds it is loaded.
struct Registration {
  const InterfaceDesc* desc;
  remote::ProxyFactory proxy;
  explicit Registration(const InterfaceDesc& d, remote::ProxyFactory f = nullptr) : desc(&d), proxy(f) {
    register_description(d);
    if (proxy) remote::register_proxy_factory(d.iid, proxy);
  }
  ~Registration() {
    if (proxy) remote::unregister_proxy_factory(desc->iid, proxy);
    unregister_description(*desc);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
};

template <class X>
InterfaceRef interface_ref() {
  return {&iid_of<X>(), std::is_base_of_v<IDispatch, X>};
}

template <class B>
constexpr DescriptionFn base_description() {
  if constexpr (std::is_same_v<B, IDispatch>)
    return nullptr;
  else
    return &B::description;
}

template <auto M>
struct ThunkOf;
template <class C, class... P, HRESULT (C::*M)(P...)>
struct ThunkOf<M> {
  static HRESULT call(void* self, void* const* args) { return call_with(self, args, std::index_sequence_for<P...>{}); }
  template <size_t... I>
  static HRESULT call_with([[maybe_unused]] void* self, [[maybe_unused]] void* const* args, std::index_sequence<I...>) {
    return (static_cast<C*>(self)->*M)(*static_cast<std::remove_reference_t<P>*>(args[I])...);
  }
};

}  // namespace zq::disp

// ---------------------------------------------------------------------------
// Preprocessor machinery.
#define ZQ_PP_PARENS ()
#define ZQ_PP_EXPAND(...) ZQ_PP_EXPAND3(ZQ_PP_EXPAND3(ZQ_PP_EXPAND3(ZQ_PP_EXPAND3(__VA_ARGS__))))
#define ZQ_PP_EXPAND3(...) ZQ_PP_EXPAND2(ZQ_PP_EXPAND2(ZQ_PP_EXPAND2(ZQ_PP_EXPAND2(__VA_ARGS__))))
#define ZQ_PP_EXPAND2(...) ZQ_PP_EXPAND1(ZQ_PP_EXPAND1(ZQ_PP_EXPAND1(ZQ_PP_EXPAND1(__VA_ARGS__))))
#define ZQ_PP_EXPAND1(...) __VA_ARGS__
#define ZQ_PP_FOR_EACH(m, ...) __VA_OPT__(ZQ_PP_EXPAND(ZQ_PP_FE_(m, __VA_ARGS__)))
#define ZQ_PP_FE_(m, a, ...) m(a) __VA_OPT__(ZQ_PP_FE_AGAIN ZQ_PP_PARENS(m, __VA_ARGS__))
#define ZQ_PP_FE_AGAIN() ZQ_PP_FE_
#define ZQ_PP_FOR_EACH_COMMA(m, ...) __VA_OPT__(ZQ_PP_EXPAND(ZQ_PP_FEC_(m, __VA_ARGS__)))
#define ZQ_PP_FEC_(m, a, ...) m(a) __VA_OPT__(, ZQ_PP_FEC_AGAIN ZQ_PP_PARENS(m, __VA_ARGS__))
#define ZQ_PP_FEC_AGAIN() ZQ_PP_FEC_

// Kind tokens: C++ type (in form), kind, interface reference.
#define ZQ_KT_LONG LONG
#define ZQ_KK_LONG ::zq::disp::Kind::I4
#define ZQ_KI_LONG nullptr
#define ZQ_KT_INT INT
#define ZQ_KK_INT ::zq::disp::Kind::Int
#define ZQ_KI_INT nullptr
#define ZQ_KT_SHORT SHORT
#define ZQ_KK_SHORT ::zq::disp::Kind::I2
#define ZQ_KI_SHORT nullptr
#define ZQ_KT_BYTE BYTE
#define ZQ_KK_BYTE ::zq::disp::Kind::UI1
#define ZQ_KI_BYTE nullptr
#define ZQ_KT_VARIANT_BOOL VARIANT_BOOL
#define ZQ_KK_VARIANT_BOOL ::zq::disp::Kind::Bool
#define ZQ_KI_VARIANT_BOOL nullptr
#define ZQ_KT_DOUBLE DOUBLE
#define ZQ_KK_DOUBLE ::zq::disp::Kind::R8
#define ZQ_KI_DOUBLE nullptr
#define ZQ_KT_FLOAT FLOAT
#define ZQ_KK_FLOAT ::zq::disp::Kind::R4
#define ZQ_KI_FLOAT nullptr
#define ZQ_KT_DATE DATE
#define ZQ_KK_DATE ::zq::disp::Kind::Date
#define ZQ_KI_DATE nullptr
#define ZQ_KT_BSTR BSTR
#define ZQ_KK_BSTR ::zq::disp::Kind::Bstr
#define ZQ_KI_BSTR nullptr
#define ZQ_KT_VARIANT VARIANT
#define ZQ_KK_VARIANT ::zq::disp::Kind::Variant
#define ZQ_KI_VARIANT nullptr
#define ZQ_KT_SAFEARRAY SAFEARRAY*
#define ZQ_KK_SAFEARRAY ::zq::disp::Kind::SafeArray
#define ZQ_KI_SAFEARRAY nullptr
#define ZQ_KT_IUnknown IUnknown*
#define ZQ_KK_IUnknown ::zq::disp::Kind::Unknown
#define ZQ_KI_IUnknown nullptr
#define ZQ_KT_IDispatch IDispatch*
#define ZQ_KK_IDispatch ::zq::disp::Kind::Dispatch
#define ZQ_KI_IDispatch nullptr
#define ZQ_KT_ITF(X) X*
#define ZQ_KK_ITF(X) ::zq::disp::Kind::Interface
#define ZQ_KI_ITF(X) &::zq::disp::interface_ref<X>
#define ZQ_KT_USHORT USHORT
#define ZQ_KK_USHORT ::zq::disp::Kind::UI2
#define ZQ_KI_USHORT nullptr
#define ZQ_KT_ULONG ULONG
#define ZQ_KK_ULONG ::zq::disp::Kind::UI4
#define ZQ_KI_ULONG nullptr
#define ZQ_KT_BYTEPTR BYTE*
#define ZQ_KK_BYTEPTR ::zq::disp::Kind::RawBytes
#define ZQ_KI_BYTEPTR nullptr

// Directions: C++ type from the in form.
#define ZQ_PT_in(T) T
#define ZQ_PT_out(T) T*
#define ZQ_PT_inout(T) T*
#define ZQ_PT_retval(T) T*

// Members: C++ method name.
#define ZQ_MN_method(n) n
#define ZQ_MN_propget(n) get_##n
#define ZQ_MN_propput(n) put_##n

#define ZQ_DISP_PARAM_DECL(p) ZQ_DISP_PARAM_DECL_I p
#define ZQ_DISP_PARAM_DECL_I(dir, kind, pname) ZQ_PT_##dir(ZQ_KT_##kind) pname
#define ZQ_DISP_DECL(member, name, id, ...) \
  virtual HRESULT ZQ_MN_##member(name)(ZQ_PP_FOR_EACH_COMMA(ZQ_DISP_PARAM_DECL, __VA_ARGS__)) = 0;

#define ZQ_DISP_PARAM_DESC(p) ZQ_DISP_PARAM_DESC_I p
#define ZQ_DISP_PARAM_DESC_I(dir, kind, pname) {#pname, ::zq::disp::Dir::dir, ZQ_KK_##kind, ZQ_KI_##kind},
#define ZQ_DISP_PARAM_ARRAY(member, name, id, ...) \
  static constexpr ::zq::disp::ParamDesc zq_p_##member##_##name[] = {ZQ_PP_FOR_EACH(ZQ_DISP_PARAM_DESC, __VA_ARGS__){}};
#define ZQ_DISP_METHOD_DESC(member, name, id, ...) \
  {#name,                                          \
   id,                                             \
   ::zq::disp::Member::member,                     \
   zq_p_##member##_##name,                         \
   std::size(zq_p_##member##_##name) - 1,          \
   &::zq::disp::ThunkOf<&ZqSelf::ZQ_MN_##member(name)>::call},

// The proxy method of a member: packs the argument addresses and forwards them.
#define ZQ_PROXY_ARG(p) ZQ_PROXY_ARG_I p
#define ZQ_PROXY_ARG_I(dir, kind, pname) const_cast<void*>(static_cast<const void*>(&pname)),
#define ZQ_PROXY_METHOD(member, name, id, ...)                                                                      \
  HRESULT ZQ_MN_##member(name)(ZQ_PP_FOR_EACH_COMMA(ZQ_DISP_PARAM_DECL, __VA_ARGS__)) override {                    \
    void* const zq_args[] = {ZQ_PP_FOR_EACH(ZQ_PROXY_ARG, __VA_ARGS__) nullptr};                                    \
    return ::zq::remote::proxy_call(this->zq_mgr, ZqOwner::description(), id, ::zq::disp::Member::member, zq_args); \
  }

// ZQ_DISP_INTERFACE(Name, "{iid}", LIST): a dual interface deriving from IDispatch.
// ZQ_DISP_INTERFACE_EX(Name, Base, "{iid}", LIST): deriving from another described interface.
#define ZQ_DISP_INTERFACE(Name, iidtext, LIST) ZQ_DISP_INTERFACE_EX(Name, IDispatch, iidtext, LIST)
#define ZQ_DISP_INTERFACE_EX(Name, Base, iidtext, LIST)                                                                \
  struct Name : Base {                                                                                                 \
    static constexpr GUID iid = ::zq::guid(iidtext);                                                                   \
    using base_type = Base;                                                                                            \
    LIST(ZQ_DISP_DECL)                                                                                                 \
    static const ::zq::disp::InterfaceDesc& description() {                                                            \
      using ZqSelf = Name;                                                                                             \
      LIST(ZQ_DISP_PARAM_ARRAY)                                                                                        \
      static constexpr ::zq::disp::MethodDesc methods[] = {LIST(ZQ_DISP_METHOD_DESC){}};                               \
      static constexpr ::zq::disp::InterfaceDesc desc{#Name, iid, ::zq::disp::base_description<Base>(), methods,       \
                                                      std::size(methods) - 1};                                         \
      return desc;                                                                                                     \
    }                                                                                                                  \
    HRESULT GetTypeInfoCount(UINT* pctinfo) override {                                                                 \
      if (!pctinfo) return E_POINTER;                                                                                  \
      *pctinfo = 0;                                                                                                    \
      return S_OK;                                                                                                     \
    }                                                                                                                  \
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {                                                    \
      if (ppTInfo) *ppTInfo = nullptr;                                                                                 \
      return E_NOTIMPL;                                                                                                \
    }                                                                                                                  \
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {                 \
      return ::zq::disp::ids_of_names(description(), riid, names, count, lcid, ids);                                   \
    }                                                                                                                  \
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,                 \
                   EXCEPINFO* excep, UINT* arg_err) override {                                                         \
      return ::zq::disp::invoke(description(), static_cast<Name*>(this), id, riid, lcid, flags, params, result, excep, \
                                arg_err);                                                                              \
    }                                                                                                                  \
    /* The proxy of this interface (for objects of another process). */                                                \
    template <class B>                                                                                                 \
    struct zq_proxy_layer : ::zq::remote::proxy_base_layer_t<Base, B> {                                                \
      using ZqOwner = Name;                                                                                            \
      LIST(ZQ_PROXY_METHOD)                                                                                            \
    };                                                                                                                 \
                                                                                                                       \
   protected:                                                                                                          \
    ~Name() = default;                                                                                                 \
  };                                                                                                                   \
  inline const ::zq::disp::Registration zq_disp_registration_##Name{Name::description(),                               \
                                                                    &::zq::remote::make_proxy<Name>};

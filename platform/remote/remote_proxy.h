// Proxies of interfaces served by another process: the part every described
// interface instantiates (see ZQ_DISP_INTERFACE in platform/com/dispatch.h).
//
// A proxy class per described interface is generated from the interface's
// one description, so its vtable is the interface's: every method packs its
// arguments (args[i] = address of parameter i, as the description's Thunk
// takes them) and hands them to proxy_call, which marshals them by the
// parameter kinds. IUnknown and IDispatch of a proxy go to its manager, the
// client-side stand-in of one remote object (its identity).
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/com/oleauto.h"

namespace zq::disp {
struct InterfaceDesc;
enum class Member : uint8_t;
}  // namespace zq::disp

namespace zq::remote {

class ProxyManager;

// One interface proxy; its manager owns it and deletes it with the object.
struct ProxyHolder {
  virtual ~ProxyHolder() = default;
  virtual void* interface_pointer() = 0;
  ProxyManager* zq_mgr = nullptr;
};
using ProxyFactory = ProxyHolder* (*)();

ZQ_API void register_proxy_factory(REFIID iid, ProxyFactory f);
ZQ_API void unregister_proxy_factory(REFIID iid, ProxyFactory f);

ZQ_API HRESULT proxy_query(ProxyManager* m, REFIID riid, void** ppv);
ZQ_API ULONG proxy_add_ref(ProxyManager* m);
ZQ_API ULONG proxy_release(ProxyManager* m);
ZQ_API HRESULT proxy_call(ProxyManager* m, const disp::InterfaceDesc& owner, DISPID dispid, disp::Member member,
                          void* const* args);
ZQ_API HRESULT proxy_ids_of_names(ProxyManager* m, REFIID itf, REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                  DISPID* ids);
ZQ_API HRESULT proxy_invoke(ProxyManager* m, REFIID itf, DISPID id, REFIID riid, LCID lcid, WORD flags,
                            DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* arg_err);

// The root of an interface proxy: IUnknown and IDispatch of interface I.
template <class I>
struct ProxyRoot : I, ProxyHolder {
  void* interface_pointer() override { return static_cast<I*>(this); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return proxy_query(zq_mgr, riid, ppv); }
  ULONG AddRef() override { return proxy_add_ref(zq_mgr); }
  ULONG Release() override { return proxy_release(zq_mgr); }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    return proxy_ids_of_names(zq_mgr, I::iid, riid, names, count, lcid, ids);
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT* arg_err) override {
    return proxy_invoke(zq_mgr, I::iid, id, riid, lcid, flags, params, result, excep, arg_err);
  }
};

// The proxy layers of I's described bases, down to IDispatch.
template <class Base, class B>
struct proxy_base_layer {
  using type = typename Base::template zq_proxy_layer<B>;
};
template <class B>
struct proxy_base_layer<IDispatch, B> {
  using type = B;
};
template <class Base, class B>
using proxy_base_layer_t = typename proxy_base_layer<Base, B>::type;

template <class I>
struct Proxy final : I::template zq_proxy_layer<ProxyRoot<I>> {};

template <class I>
ProxyHolder* make_proxy() {
  return new Proxy<I>;
}

}  // namespace zq::remote

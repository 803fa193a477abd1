// C++ helpers for writing COM classes.
//
//   class Thing : public zq::Object<Thing, IThing, zq::SupportErrorInfoImpl<IThing>> {
//    public:
//     static constexpr bool aggregatable = true;   // optional, default false
//     HRESULT final_construct() { ... }            // optional, runs after the constructor
//     HRESULT DoIt(LONG a) override { ... }        // IThing's methods
//   };
//   zq::create_instance<Thing>(outer, riid, ppv);  // what its class factory does
//   zq::ClassFactory<Thing>                         // the class factory
//
// `Object` implements IUnknown for every listed interface (QueryInterface by
// IID through each interface's chain of bases, thread-safe reference counts,
// aggregation with an inner unknown when the class is aggregatable) and
// counts live objects in the module's lock count, from which DllCanUnloadNow
// answers. Each listed interface names its IID as `static constexpr GUID iid`
// and its base as `using base_type` (described interfaces get both).
#pragma once

#include <atomic>
#include <new>
#include <utility>

#include "platform/com/com.h"

namespace zq {

// ---------------------------------------------------------------------------
// Interface traits: IID and base of an interface type.
template <class I>
struct interface_traits {
  static constexpr const GUID& iid() { return I::iid; }
  using base = typename I::base_type;
};
template <>
struct interface_traits<IUnknown> {
  static const GUID& iid() { return IID_IUnknown; }
  using base = void;
};
template <>
struct interface_traits<IDispatch> {
  static const GUID& iid() { return IID_IDispatch; }
  using base = IUnknown;
};
template <>
struct interface_traits<IClassFactory> {
  static const GUID& iid() { return IID_IClassFactory; }
  using base = IUnknown;
};
template <class I>
inline const GUID& iid_of() {
  return interface_traits<I>::iid();
}

// ---------------------------------------------------------------------------
// A reference-holding pointer.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  explicit ComPtr(T* p, bool add_ref = true) : p_(p) {
    if (p_ && add_ref) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* detach() { return std::exchange(p_, nullptr); }
  // Address for an out parameter; releases what is held first.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  // QueryInterface into another pointer.
  template <class U>
  HRESULT as(ComPtr<U>& out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid_of<U>(), out.put_void());
  }

 private:
  T* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// The lock count of the module (plug-in, program or libzqplatform) that
// includes this header: live objects plus IClassFactory::LockServer locks.
// Hidden, so each loaded module has its own.
__attribute__((visibility("hidden"))) inline std::atomic<long>& module_lock_count() {
  static std::atomic<long> count{0};
  return count;
}
inline void module_lock() { module_lock_count().fetch_add(1, std::memory_order_relaxed); }
inline void module_unlock() { module_lock_count().fetch_sub(1, std::memory_order_acq_rel); }

namespace detail {
// True when iid names I or one of its bases (IUnknown excluded: identity is
// answered separately).
template <class I>
inline bool chain_has(REFIID iid) {
  if constexpr (std::is_same_v<I, IUnknown> || std::is_void_v<I>) {
    return false;
  } else {
    return iid == iid_of<I>() || chain_has<typename interface_traits<I>::base>(iid);
  }
}
template <class First, class...>
struct first_of {
  using type = First;
};
}  // namespace detail

// ---------------------------------------------------------------------------
template <class Derived, class... Itfs>
class Object : public Itfs... {
  static_assert(sizeof...(Itfs) > 0, "an object implements at least one interface");
  using Primary = typename detail::first_of<Itfs...>::type;

 public:
  static constexpr bool aggregatable = false;
  HRESULT final_construct() { return S_OK; }

  // IUnknown of every interface: delegates to the controlling unknown.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return outer_ ? outer_->QueryInterface(riid, ppv) : inner_query(riid, ppv);
  }
  ULONG AddRef() override { return outer_ ? outer_->AddRef() : inner_add_ref(); }
  ULONG Release() override { return outer_ ? outer_->Release() : inner_release(); }

  // The object's own (non-delegating) unknown: the inner unknown when
  // aggregated, the object's identity otherwise.
  IUnknown* zq_inner_unknown() { return outer_ ? static_cast<IUnknown*>(&inner_) : identity(); }
  void zq_set_outer(IUnknown* outer) { outer_ = outer; }
  // The controlling unknown (the outer one when aggregated).
  IUnknown* controlling_unknown() { return outer_ ? outer_ : identity(); }

 protected:
  Object() { module_lock(); }
  virtual ~Object() { module_unlock(); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

 private:
  IUnknown* identity() { return static_cast<IUnknown*>(static_cast<Primary*>(this)); }

  HRESULT inner_query(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    void* found = nullptr;
    if (riid == IID_IUnknown) {
      IUnknown* unk = zq_inner_unknown();
      unk->AddRef();
      *ppv = unk;
      return S_OK;
    }
    ((found || !detail::chain_has<Itfs>(riid) ? void() : void(found = static_cast<Itfs*>(this))), ...);
    if (!found) return E_NOINTERFACE;
    static_cast<IUnknown*>(static_cast<Primary*>(this))->AddRef();  // through the controlling unknown
    *ppv = found;
    return S_OK;
  }
  ULONG inner_add_ref() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG inner_release() {
    ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }

  struct Inner final : IUnknown {
    Object* self;
    explicit Inner(Object* s) : self(s) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return self->inner_query(riid, ppv); }
    ULONG AddRef() override { return self->inner_add_ref(); }
    ULONG Release() override { return self->inner_release(); }
  };

  Inner inner_{this};
  IUnknown* outer_ = nullptr;
  std::atomic<ULONG> refs_{0};
};

// Creates an object of class T (an Object<T, ...>) and asks it for riid.
// With an outer unknown the class must be aggregatable and riid IID_IUnknown
// (CLASS_E_NOAGGREGATION otherwise).
template <class T, class... A>
HRESULT create_instance(IUnknown* outer, REFIID riid, void** ppv, A&&... args) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer && (!T::aggregatable || riid != IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  T* obj = new (std::nothrow) T(std::forward<A>(args)...);
  if (!obj) return E_OUTOFMEMORY;
  obj->zq_set_outer(outer);
  IUnknown* inner = obj->zq_inner_unknown();
  inner->AddRef();
  HRESULT hr = obj->final_construct();
  if (SUCCEEDED(hr)) hr = inner->QueryInterface(riid, ppv);
  inner->Release();
  return hr;
}

// The class factory of class T. A live factory counts in the module lock
// count like any object, so a module is never unloaded under a factory.
template <class T>
class ClassFactory final : public Object<ClassFactory<T>, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    return create_instance<T>(outer, riid, ppv);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      module_lock();
    else
      module_unlock();
    return S_OK;
  }
};

template <class T>
HRESULT get_class_factory(REFIID riid, void** ppv) {
  return create_instance<ClassFactory<T>>(nullptr, riid, ppv);
}

// ---------------------------------------------------------------------------
// ISupportErrorInfo for the listed interfaces; list it among an Object's interfaces.
template <class... Supported>
struct SupportErrorInfoImpl : ISupportErrorInfo {
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
    return ((riid == iid_of<Supported>()) || ...) ? S_OK : S_FALSE;
  }

 protected:
  ~SupportErrorInfoImpl() = default;  // objects are released, never deleted through this
};

// Sets the thread's error object (guid = the interface that failed) and
// returns hr, so a method can `return zq::report_error(hr, IThing::iid, u"Thing", u"text");`.
ZQ_API HRESULT report_error(HRESULT hr, REFGUID guid, const char16_t* source, const char16_t* description);

// ---------------------------------------------------------------------------
// Connection points for event interfaces that have no methods: the container
// keeps one connection point per event IID, each keeps its sinks by cookie.
// List ConnectionPointContainerImpl among an Object's interfaces and call
// add_connection_point(iid) in the constructor.
class ConnectionPoint;
ZQ_API HRESULT connection_point_create(IConnectionPointContainer* owner, REFIID event_iid, ConnectionPoint** out);
ZQ_API void connection_point_detach(ConnectionPoint* cp);  // owner gone: drop the sinks and the back pointer
ZQ_API IConnectionPoint* connection_point_interface(ConnectionPoint* cp);
ZQ_API bool connection_point_is(ConnectionPoint* cp, REFIID event_iid);
ZQ_API size_t connection_point_sink_count(ConnectionPoint* cp);

class ConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
  }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    for (size_t i = 0; i < count_; ++i) {
      if (connection_point_is(points_[i], riid)) {
        IConnectionPoint* cp = connection_point_interface(points_[i]);
        cp->AddRef();
        *ppCP = cp;
        return S_OK;
      }
    }
    return CONNECT_E_NOCONNECTION;
  }
  // Number of sinks advised on the event interface (0 when there is no such point).
  size_t sink_count(REFIID riid) {
    for (size_t i = 0; i < count_; ++i)
      if (connection_point_is(points_[i], riid)) return connection_point_sink_count(points_[i]);
    return 0;
  }

 protected:
  ConnectionPointContainerImpl() = default;
  ~ConnectionPointContainerImpl() {
    for (size_t i = 0; i < count_; ++i) {
      connection_point_detach(points_[i]);
      connection_point_interface(points_[i])->Release();
    }
  }
  HRESULT add_connection_point(REFIID event_iid) {
    if (count_ == kMaxPoints) return E_OUTOFMEMORY;
    ConnectionPoint* cp = nullptr;
    HRESULT hr = connection_point_create(this, event_iid, &cp);
    if (SUCCEEDED(hr)) points_[count_++] = cp;
    return hr;
  }

 private:
  static constexpr size_t kMaxPoints = 8;
  ConnectionPoint* points_[kMaxPoints] = {};
  size_t count_ = 0;
};

}  // namespace zq

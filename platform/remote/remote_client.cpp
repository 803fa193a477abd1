// The client side of calls to other processes: connections to the servers of
// classes (started on demand from LocalServer32), proxies of remote objects
// and the marshalling of their calls.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/com/comobj.h"
#include "platform/files/paths.h"
#include "platform/remote/remote.h"
#include "platform/remote/remote_internal.h"
#include "platform/remote/remote_wire.h"
#include "platform/sync/clock.h"
#include "platform/system/registry.h"
#include "platform/text/utf.h"

extern char** environ;

namespace zq::remote {

using namespace wire;

namespace {

// Answered only by proxy managers: finds the manager behind an interface.
constexpr GUID IID_ZqProxyManager = zq::guid("{5B0E7C1A-2D3F-4E5A-9B6C-7D8E9F0A1B2C}");

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// ---------------------------------------------------------------------------
// Proxy factories by IID
struct FactoryTable {
  std::mutex m;
  std::multimap<GUID, ProxyFactory, GuidLess> map;
};
FactoryTable& factories() {
  static auto* t = new FactoryTable;
  return *t;
}
ProxyFactory find_factory(REFIID iid) {
  FactoryTable& t = factories();
  std::lock_guard<std::mutex> lock(t.m);
  auto it = t.map.find(iid);
  return it == t.map.end() ? nullptr : it->second;
}

}  // namespace

void register_proxy_factory(REFIID iid, ProxyFactory f) {
  FactoryTable& t = factories();
  std::lock_guard<std::mutex> lock(t.m);
  t.map.emplace(iid, f);
}

void unregister_proxy_factory(REFIID iid, ProxyFactory f) {
  FactoryTable& t = factories();
  std::lock_guard<std::mutex> lock(t.m);
  auto range = t.map.equal_range(iid);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == f) {
      t.map.erase(it);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Connections
class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(int fd, const CLSID& clsid) : fd_(fd), clsid_(clsid) {}
  ~ClientConn() { ::close(fd_); }

  const CLSID& clsid() const { return clsid_; }
  bool dead() {
    std::lock_guard<std::mutex> lock(m_);
    return dead_;
  }

  void start_reader() {
    std::shared_ptr<ClientConn> self = shared_from_this();
    std::thread([self] { self->read_loop(); }).detach();
  }

  // Sends a request and waits for its reply body (after type and call id).
  HRESULT call(Writer& w, std::vector<uint8_t>& reply) {
    Pending p;
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (dead_) return RPC_E_DISCONNECTED;
      id = next_id_++;
      if (next_id_ == 0) next_id_ = 1;
      pending_[id] = &p;
    }
    std::memcpy(w.buf.data() + kFrameHeader + 1, &id, 4);
    bool sent = send_frame(w.frame());
    std::unique_lock<std::mutex> lock(m_);
    if (sent) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
      cv_.wait_until(lock, deadline, [&] { return p.done || dead_; });
    }
    pending_.erase(id);
    if (!sent && !dead_) {
      dead_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      cv_.notify_all();
    }
    if (p.done) {
      reply = std::move(p.reply);
      return S_OK;
    }
    return (dead_ || !sent) ? RPC_E_DISCONNECTED : RPC_E_TIMEOUT;
  }

  void send_one_way(Writer& w) {
    if (!dead()) send_frame(w.frame());
  }

  // The manager of remote object id, AddRef'd, with one more remote reference.
  ProxyManager* manager_for(uint64_t id);
  void manager_gone(ProxyManager* m, uint64_t id);

 private:
  struct Pending {
    bool done = false;
    std::vector<uint8_t> reply;
  };

  bool send_frame(const std::vector<uint8_t>& f) {
    std::lock_guard<std::mutex> lock(write_m_);
    size_t pos = 0;
    while (pos < f.size()) {
      ssize_t n = ::send(fd_, f.data() + pos, f.size() - pos, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      pos += static_cast<size_t>(n);
    }
    return true;
  }

  void read_loop() {
    std::vector<uint8_t> in;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
      size_t pos = 0;
      bool bad = false;
      while (in.size() - pos >= kFrameHeader) {
        uint32_t len = 0;
        std::memcpy(&len, in.data() + pos, 4);
        if (len > kMaxFrame || len < 5) {
          bad = true;
          break;
        }
        if (in.size() - pos - kFrameHeader < len) break;
        const uint8_t* body = in.data() + pos + kFrameHeader;
        uint32_t id = 0;
        std::memcpy(&id, body + 1, 4);
        if (body[0] != kReply) {
          bad = true;
          break;
        }
        {
          std::lock_guard<std::mutex> lock(m_);
          auto it = pending_.find(id);
          if (it != pending_.end()) {
            it->second->reply.assign(body + 5, body + len);
            it->second->done = true;
            cv_.notify_all();
          }
        }
        pos += kFrameHeader + len;
      }
      if (bad) {
        std::fprintf(stderr, "remote: malformed reply from the server; dropping the connection\n");
        break;
      }
      in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(pos));
    }
    ::shutdown(fd_, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(m_);
    dead_ = true;
    cv_.notify_all();
  }

  int fd_;
  CLSID clsid_;
  std::mutex write_m_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<uint32_t, Pending*> pending_;
  uint32_t next_id_ = 1;
  bool dead_ = false;
  std::map<uint64_t, ProxyManager*> managers_;
  friend class ProxyManager;
};

// ---------------------------------------------------------------------------
// Proxy managers: the client-side identity of one remote object.
class ProxyManager final : public IUnknown {
 public:
  ProxyManager(std::shared_ptr<ClientConn> c, uint64_t object_id) : conn(std::move(c)), id(object_id) {}
  ~ProxyManager() {
    for (auto& [iid, h] : itfs_) delete h;
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return proxy_query(this, riid, ppv); }
  ULONG AddRef() override { return refs.fetch_add(1) + 1; }
  ULONG Release() override {
    ULONG n = refs.fetch_sub(1) - 1;
    if (n == 0) {
      conn->manager_gone(this, id);
      delete this;
    }
    return n;
  }

  // An interface this process can represent, AddRef'd; no round trip.
  HRESULT local_interface(REFIID iid, void** out);

  std::shared_ptr<ClientConn> conn;
  const uint64_t id;
  std::atomic<ULONG> refs{1};
  uint32_t remote_refs = 0;  // under conn->m_

 public:
  // An interface the server said the object has (or IUnknown/IDispatch), AddRef'd.
  HRESULT get_interface(REFIID iid, void** out);

  struct SupportErrorInfoProxy final : ISupportErrorInfo {
    ProxyManager* m;
    explicit SupportErrorInfoProxy(ProxyManager* mgr) : m(mgr) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return proxy_query(m, riid, ppv); }
    ULONG AddRef() override { return m->AddRef(); }
    ULONG Release() override { return m->Release(); }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;
  };
  struct DispatchProxy final : IDispatch, ProxyHolder {
    void* interface_pointer() override { return static_cast<IDispatch*>(this); }
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return proxy_query(zq_mgr, riid, ppv); }
    ULONG AddRef() override { return zq_mgr->AddRef(); }
    ULONG Release() override { return zq_mgr->Release(); }
    HRESULT GetTypeInfoCount(UINT* n) override {
      if (!n) return E_POINTER;
      *n = 0;
      return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ti) override {
      if (ti) *ti = nullptr;
      return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
      return proxy_ids_of_names(zq_mgr, IID_IDispatch, riid, names, count, lcid, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                   UINT* arg_err) override {
      return proxy_invoke(zq_mgr, IID_IDispatch, id, riid, lcid, flags, params, result, excep, arg_err);
    }
  };

  std::mutex m_;
  std::map<GUID, ProxyHolder*, GuidLess> itfs_;
  SupportErrorInfoProxy sei_{this};
};

ProxyManager* ClientConn::manager_for(uint64_t id) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = managers_.find(id);
  if (it != managers_.end()) {
    ProxyManager* m = it->second;
    ULONG r = m->refs.load();
    while (r != 0 && !m->refs.compare_exchange_weak(r, r + 1)) {
    }
    if (r != 0) {
      m->remote_refs++;
      return m;
    }
    // That manager is being released: a new one stands for the object.
  }
  auto* m = new ProxyManager(shared_from_this(), id);
  m->remote_refs = 1;
  managers_[id] = m;
  return m;
}

void ClientConn::manager_gone(ProxyManager* m, uint64_t id) {
  uint32_t count;
  {
    std::lock_guard<std::mutex> lock(m_);
    auto it = managers_.find(id);
    if (it != managers_.end() && it->second == m) managers_.erase(it);
    count = m->remote_refs;
    if (dead_) return;
  }
  Writer w;
  w.u8(kRelease);
  w.u32(0);
  w.u64(id);
  w.u32(count);
  send_one_way(w);
}

HRESULT ProxyManager::local_interface(REFIID iid, void** out) {
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_ZqProxyManager) {
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  if (iid == IID_ISupportErrorInfo) {
    AddRef();
    *out = static_cast<ISupportErrorInfo*>(&sei_);
    return S_OK;
  }
  std::lock_guard<std::mutex> lock(m_);
  auto it = itfs_.find(iid);
  if (it != itfs_.end()) {
    AddRef();
    *out = it->second->interface_pointer();
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT ProxyManager::get_interface(REFIID iid, void** out) {
  if (SUCCEEDED(local_interface(iid, out))) return S_OK;
  ProxyHolder* h = nullptr;
  if (ProxyFactory f = find_factory(iid)) {
    h = f();
  } else if (iid == IID_IDispatch) {
    h = new DispatchProxy;
  }
  if (!h) return E_NOINTERFACE;
  h->zq_mgr = this;
  std::lock_guard<std::mutex> lock(m_);
  auto [it, fresh] = itfs_.emplace(iid, h);
  if (!fresh) delete h;
  AddRef();
  *out = it->second->interface_pointer();
  return S_OK;
}

namespace {

class ClientCodec final : public ItfCodec {
 public:
  explicit ClientCodec(ClientConn& c) : c_(c) {}
  HRESULT write_itf(Writer& w, IUnknown* p, REFIID) override {
    if (!p) {
      w.u8(kItfNull);
      return S_OK;
    }
    IUnknown* mgr = nullptr;
    if (SUCCEEDED(p->QueryInterface(IID_ZqProxyManager, reinterpret_cast<void**>(&mgr))) && mgr) {
      auto* m = static_cast<ProxyManager*>(mgr);
      bool same = m->conn.get() == &c_;
      uint64_t id = m->id;
      m->Release();  // the caller's own reference keeps it for the call
      if (same) {
        w.u8(kItfBackRef);
        w.u64(id);
        return S_OK;
      }
    }
    refused_ = true;
    return E_NOTIMPL;
  }
  HRESULT read_itf(Reader& r, REFIID iid, void** out) override {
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
  // Sets the error object for a refused interface argument.
  HRESULT refused(HRESULT hr) {
    if (!refused_) return hr;
    return zq::report_error(E_NOTIMPL, IID_IUnknown, u"remote",
                            u"An interface of this process cannot be passed to another process.");
  }

 private:
  ClientConn& c_;
  bool refused_ = false;
};

Writer request(Type type) {
  Writer w;
  w.u8(type);
  w.u32(0);  // call id, set when sent
  return w;
}

// Sends a request; gives the reply's status and sets its error object.
HRESULT round_trip(ClientConn& c, Writer& w, std::vector<uint8_t>& reply, Reader*& r, HRESULT& status) {
  HRESULT hr = c.call(w, reply);
  if (FAILED(hr)) {
    SetErrorInfo(0, nullptr);
    return hr;
  }
  static thread_local std::unique_ptr<Reader> holder;
  holder = std::make_unique<Reader>(reply.data(), reply.size());
  r = holder.get();
  int32_t st = 0;
  if (!r->i32(st) || !read_and_set_error_info(*r)) return RPC_E_INVALID_DATAPACKET;
  status = st;
  return S_OK;
}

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

void* field_of(const disp::ParamDesc& p, VARIANT& local) {
  return p.kind == disp::Kind::Variant ? static_cast<void*>(&local) : static_cast<void*>(&local.llVal);
}

// Writes a returned value back through a typed by-reference argument.
void store_byref(VARIANT& arg, VARIANT& value) {
  VARTYPE vt = static_cast<VARTYPE>(arg.vt & ~VT_BYREF);
  if (vt == VT_VARIANT) {
    VariantClear(arg.pvarVal);
    *arg.pvarVal = value;
    VariantInit(&value);
    return;
  }
  VARIANT conv;
  VariantInit(&conv);
  if (vt & VT_ARRAY) {
    if (!(value.vt & VT_ARRAY)) return;
    if (*arg.pparray) SafeArrayDestroy(*arg.pparray);
    *arg.pparray = value.parray;
    VariantInit(&value);
    return;
  }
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
HRESULT proxy_query(ProxyManager* m, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (SUCCEEDED(m->local_interface(riid, ppv))) return S_OK;
  Writer w = request(kQuery);
  w.u64(m->id);
  w.guid(riid);
  std::vector<uint8_t> reply;
  Reader* r = nullptr;
  HRESULT st = S_OK;
  HRESULT hr = round_trip(*m->conn, w, reply, r, st);
  if (FAILED(hr)) return hr;
  if (FAILED(st)) return st;
  ClientCodec codec(*m->conn);
  hr = codec.read_itf(*r, riid, ppv);
  if (SUCCEEDED(hr) && !*ppv) hr = E_NOINTERFACE;
  return hr;
}

ULONG proxy_add_ref(ProxyManager* m) { return m->AddRef(); }
ULONG proxy_release(ProxyManager* m) { return m->Release(); }

HRESULT ProxyManager::SupportErrorInfoProxy::InterfaceSupportsErrorInfo(REFIID riid) {
  Writer w = request(kSupportsErrorInfo);
  w.u64(m->id);
  w.guid(riid);
  std::vector<uint8_t> reply;
  Reader* r = nullptr;
  HRESULT st = S_OK;
  HRESULT hr = round_trip(*m->conn, w, reply, r, st);
  return FAILED(hr) ? hr : st;
}

HRESULT proxy_call(ProxyManager* m, const disp::InterfaceDesc& owner, DISPID dispid, disp::Member member,
                   void* const* args) {
  const disp::MethodDesc* md = disp::find_method(owner, dispid, member);
  if (!md) return DISP_E_MEMBERNOTFOUND;
  if (!disp::is_remotable(*md))
    return zq::report_error(E_NOTIMPL, owner.iid, u"remote",
                            u"This method takes a pointer into the caller's memory and cannot be called in "
                            u"another process.");
  const size_t n = md->param_count;
  if (n > kMaxParams) return E_INVALIDARG;
  for (size_t i = 0; i < n; ++i) {
    const disp::ParamDesc& p = md->params[i];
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
    if (FAILED(hr)) return hr == E_NOINTERFACE ? hr : RPC_E_INVALID_DATAPACKET;
    if (p.dir == disp::Dir::inout) clear_value(p, target);
    std::memcpy(target, field, value_size(p.kind));
  }
  return st;
}

HRESULT proxy_ids_of_names(ProxyManager* m, REFIID itf, REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                           DISPID* ids) {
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
  if (!r->u32(got)) return FAILED(st) ? st : RPC_E_INVALID_DATAPACKET;
  if (got != count) return RPC_E_INVALID_DATAPACKET;
  for (UINT i = 0; i < count; ++i)
    if (!r->i32(ids[i])) return RPC_E_INVALID_DATAPACKET;
  return st;
}

HRESULT proxy_invoke(ProxyManager* m, REFIID itf, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                     VARIANT* result, EXCEPINFO* excep, UINT* arg_err) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
  if (params->cNamedArgs && !params->rgdispidNamedArgs) return E_INVALIDARG;
  if (params->cArgs > kMaxInvokeArgs || params->cNamedArgs > params->cArgs) return E_INVALIDARG;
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
  for (UINT i = 0; i < params->cNamedArgs; ++i) w.i32(params->rgdispidNamedArgs[i]);
  for (UINT i = 0; i < params->cArgs; ++i) {
    const VARIANT& a = params->rgvarg[i];
    VARIANT v;
    HRESULT hr = disp::deref_argument(a, v);
    if (FAILED(hr)) {
      if (arg_err) *arg_err = i;
      return hr;
    }
    w.u8((a.vt & VT_BYREF) ? 1 : 0);
    hr = write_variant(w, v, codec);
    if (FAILED(hr)) {
      if (arg_err) *arg_err = i;
      return codec.refused(hr);
    }
  }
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
  if (arg_err && (st == DISP_E_TYPEMISMATCH || st == DISP_E_PARAMNOTFOUND)) *arg_err = ae;
  for (UINT i = 0; i < params->cArgs; ++i) {
    VARIANT& a = params->rgvarg[i];
    if (!(a.vt & VT_BYREF)) continue;
    VARIANT v;
    if (FAILED(read_variant(*r, v, codec))) return RPC_E_INVALID_DATAPACKET;
    store_byref(a, v);
    VariantClear(&v);
  }
  return st;
}

// ---------------------------------------------------------------------------
// Creation through a running (or started) server
namespace {

HRESULT connection_for(REFCLSID clsid, std::shared_ptr<ClientConn>& out);

class RemoteFactory final : public zq::Object<RemoteFactory, IClassFactory> {
 public:
  void init(std::shared_ptr<ClientConn> c) { conn_ = std::move(c); }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    HRESULT hr = create(riid, ppv);
    if (hr == RPC_E_DISCONNECTED) {
      // The server went away (or was just going away as we connected): once
      // more with a new connection, which starts a new server if needed.
      std::shared_ptr<ClientConn> fresh;
      if (SUCCEEDED(connection_for(conn_->clsid(), fresh))) {
        conn_ = std::move(fresh);
        hr = create(riid, ppv);
      }
    }
    return hr;
  }
  HRESULT create(REFIID riid, void** ppv) {
    Writer w = request(kCreate);
    w.guid(conn_->clsid());
    w.guid(riid);
    std::vector<uint8_t> reply;
    Reader* r = nullptr;
    HRESULT st = S_OK;
    HRESULT hr = round_trip(*conn_, w, reply, r, st);
    if (FAILED(hr)) return hr;
    if (FAILED(st)) return st;
    ClientCodec codec(*conn_);
    hr = codec.read_itf(*r, riid, ppv);
    if (SUCCEEDED(hr) && !*ppv) hr = E_NOINTERFACE;
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    Writer w = request(kLock);
    w.i32(lock ? 1 : -1);
    std::vector<uint8_t> reply;
    Reader* r = nullptr;
    HRESULT st = S_OK;
    HRESULT hr = round_trip(*conn_, w, reply, r, st);
    return FAILED(hr) ? hr : st;
  }

 private:
  std::shared_ptr<ClientConn> conn_;
};

int try_connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A command line as the registry holds it: words separated by blanks, a
// word in double quotes may hold blanks.
std::vector<std::string> split_command_line(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    std::string word;
    bool quoted = false;
    for (; i < text.size(); ++i) {
      char ch = text[i];
      if (ch == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (ch == ' ' || ch == '\t')) break;
      word += ch;
    }
    words.push_back(word);
  }
  return words;
}

// A program path in the system's form or a Linux path, through the one path
// mapping (with its case-insensitive fallback); a relative path is relative
// to the folder of the running program, as module paths are.
std::string program_file(const std::string& text) {
  bool drive = text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]));
  if (drive || (!text.empty() && (text[0] == '/' || text[0] == '\\'))) return zq::resolve_path(text);
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("./x");
  std::string rel = text;
  for (char& ch : rel)
    if (ch == '\\') ch = '/';
  return self.substr(0, self.rfind('/')) + "/" + rel;
}

HRESULT start_server(REFCLSID clsid, const std::string& folder, const std::string& path, int& fd) {
  char text[CHARS_IN_GUID];
  zq::guid_to_text(clsid, text);
  std::string command;
  if (!zq::detail::read_classes_text(std::string("CLSID\\") + text + "\\LocalServer32", nullptr, command) ||
      command.empty())
    return REGDB_E_CLASSNOTREG;
  std::vector<std::string> words = split_command_line(command);
  if (words.empty()) return REGDB_E_CLASSNOTREG;
  words[0] = program_file(words[0]);
  words.push_back("-Embedding");

  // One starter at a time for the class, across processes.
  int lock_fd = ::open((folder + "com-" + text + ".start").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock_fd};
  fd = try_connect(path);
  if (fd >= 0) return S_OK;  // another process started it meanwhile

  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "remote: cannot start %s: %s\n", argv[0], std::strerror(errno));
    return CO_E_SERVER_EXEC_FAILURE;
  }
  const uint64_t deadline = zq::clock_tick_ms() + kServerStartTimeoutMs;
  for (;;) {
    fd = try_connect(path);
    if (fd >= 0) {
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return S_OK;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "remote: %s ended before serving the class (status %d)\n", argv[0], status);
      return CO_E_SERVER_EXEC_FAILURE;
    }
    if (zq::clock_tick_ms() >= deadline) {
      std::fprintf(stderr, "remote: %s did not serve the class in time\n", argv[0]);
      ::kill(pid, SIGTERM);
      std::thread([pid] {
        int child_status = 0;
        ::waitpid(pid, &child_status, 0);
      }).detach();
      return CO_E_SERVER_EXEC_FAILURE;
    }
    ::usleep(2000);
  }
}

std::mutex g_conns_m;
std::map<GUID, std::shared_ptr<ClientConn>, GuidLess>& connections() {
  static auto* m = new std::map<GUID, std::shared_ptr<ClientConn>, GuidLess>;
  return *m;
}

HRESULT connection_for(REFCLSID clsid, std::shared_ptr<ClientConn>& out) {
  std::lock_guard<std::mutex> lock(g_conns_m);
  auto& conns = connections();
  auto it = conns.find(clsid);
  if (it != conns.end() && !it->second->dead()) {
    out = it->second;
    return S_OK;
  }
  HRESULT hr = S_OK;
  std::string folder = detail::ipc_folder(&hr);
  if (FAILED(hr)) return hr;
  std::string path = detail::class_socket_path(folder, clsid);
  int fd = try_connect(path);
  if (fd < 0) {
    hr = start_server(clsid, folder, path, fd);
    if (FAILED(hr)) return hr;
  }
  auto c = std::make_shared<ClientConn>(fd, clsid);
  c->start_reader();
  conns[clsid] = c;
  out = c;
  return S_OK;
}

HRESULT local_server_hook(REFCLSID clsid, DWORD, REFIID riid, void** ppv) {
  // A class this process serves itself but did not hand out (suspended,
  // single use taken): never a call into our own socket.
  if (detail::serving_class(clsid)) return REGDB_E_CLASSNOTREG;
  std::shared_ptr<ClientConn> c;
  HRESULT hr = connection_for(clsid, c);
  if (FAILED(hr)) return hr;
  RemoteFactory* f = new RemoteFactory;
  f->init(std::move(c));
  f->AddRef();
  hr = f->QueryInterface(riid, ppv);
  f->Release();
  return hr;
}

[[maybe_unused]] const bool g_hook_installed = (zq::set_local_server_hook(&local_server_hook), true);

}  // namespace

}  // namespace zq::remote

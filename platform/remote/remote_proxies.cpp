// Proxies of objects served by another process: the table of proxy
// factories by IID, and the proxy managers (the client-side identity of one
// remote object, the interface proxies it owns, its remote references).
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/remote/remote.h"
#include "platform/remote/remote_client_internal.h"
#include "platform/remote/remote_wire.h"

namespace zq::remote {

using namespace wire;

namespace {

// ---------------------------------------------------------------------------
// Proxy factories by IID
struct FactoryTable {
  std::mutex m;
  // A multimap, so one IID can hold several factories at once; find_factory returns whichever
  // entry find picks for that key.
  std::multimap<GUID, ProxyFactory, GuidLess> map;
};
FactoryTable& factories() {
  // Allocated and never deleted, so the table is still usable when registrations are undone during
  // static destruction.
  static auto* t = new FactoryTable;
  return *t;
}
ProxyFactory find_factory(REFIID iid) {
  FactoryTable& t = factories();
  std::lock_guard<std::mutex> lock(t.m);
  auto it = t.map.find(iid);
  // The factory pointer is copied out, so the caller runs it after the lock is released.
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
    // Only the first pair matching both IID and factory is erased; a pair registered twice needs
    // two unregister calls.
    if (it->second == f) {
      t.map.erase(it);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Proxy managers, one per remote object of a connection
ProxyManager* ClientConn::manager_for(uint64_t id) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = managers_.find(id);
  if (it != managers_.end()) {
    ProxyManager* m = it->second;
    ULONG r = m->refs.load();
    // Increments only while the count is nonzero: a manager at zero is already being released and
    // must not be revived.
    while (r != 0 && !m->refs.compare_exchange_weak(r, r + 1)) {
    }
    if (r != 0) {
      // Counts each time this object's identity is handed out; manager_gone sends this total in
      // the release message.
      m->remote_refs++;
      return m;
    }
    // That manager is being released: a new one stands for the object.
  }
  auto* m = new ProxyManager(shared_from_this(), id);
  m->remote_refs = 1;
  // Overwrites a dying manager's entry, which is why manager_gone erases only when the entry still
  // points to itself.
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
    // Once the connection is dead, no release message is sent.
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
  // Identity interfaces are answered by the manager itself, with no factory and no round trip.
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
    // Interface proxies forward AddRef and Release to the manager, so the manager's count covers
    // this pointer.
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
  // Only IIDs with a registered factory, or IDispatch, get a proxy here.
  if (!h) return E_NOINTERFACE;
  h->zq_mgr = this;
  std::lock_guard<std::mutex> lock(m_);
  auto [it, fresh] = itfs_.emplace(iid, h);
  // Another thread may have inserted this IID after the lock-free factory call; the loser's holder
  // is deleted and both callers get the same proxy.
  if (!fresh) delete h;
  AddRef();
  *out = it->second->interface_pointer();
  return S_OK;
}

// ---------------------------------------------------------------------------
// What the generated proxies call
HRESULT proxy_query(ProxyManager* m, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Interfaces already present locally avoid asking the server.
  if (SUCCEEDED(m->local_interface(riid, ppv))) return S_OK;
  Writer w = request(kQuery);
  w.u64(m->id);
  w.guid(riid);
  std::vector<uint8_t> reply;
  Reader* r = nullptr;
  HRESULT st = S_OK;
  HRESULT hr = round_trip(*m->conn, w, reply, r, st);
  if (FAILED(hr)) return hr;
  // st is the server's own result, checked only after the transport succeeded.
  if (FAILED(st)) return st;
  ClientCodec codec(*m->conn);
  hr = codec.read_itf(*r, riid, ppv);
  // A successful read that yields no pointer is reported as E_NOINTERFACE.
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
  // A transport failure takes precedence over the server's answer.
  return FAILED(hr) ? hr : st;
}

}  // namespace zq::remote

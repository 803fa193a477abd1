// Internals of the client side of calls to other processes, shared by its
// parts (not for use outside platform/):
//   remote_client.cpp        connections to the servers of classes, starting them
//   remote_proxies.cpp       proxy managers (the identity of one remote object) and their proxies
//   remote_client_calls.cpp  requests and replies: the marshalling of calls through proxies
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/remote/remote_proxy.h"
#include "platform/remote/remote_wire.h"

namespace zq::remote {

// Answered only by proxy managers: finds the manager behind an interface.
inline constexpr GUID IID_ZqProxyManager = zq::guid("{5B0E7C1A-2D3F-4E5A-9B6C-7D8E9F0A1B2C}");

// ---------------------------------------------------------------------------
// One connection to the server of a class: requests go out under a call id;
// a caller waiting for its reply reads the socket itself and hands the
// replies of other callers to them (one caller reads at a time, the others
// wait for their reply or for their turn to read).
class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(int fd, const CLSID& clsid);
  ~ClientConn();

  const CLSID& clsid() const { return clsid_; }
  bool dead() {
    std::lock_guard<std::mutex> lock(m_);
    return dead_;
  }

  // Sends a request and waits for its reply body (after type and call id).
  HRESULT call(wire::Writer& w, std::vector<uint8_t>& reply);

  void send_one_way(wire::Writer& w) {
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

  bool send_frame(const std::vector<uint8_t>& f);
  // With the read role: receives replies until `mine` has its own, the
  // connection ends or the deadline (steady clock) passes.
  void read_replies(Pending& mine, std::chrono::steady_clock::time_point deadline);
  // Hands out the complete replies received; false on a malformed one.
  bool take_replies();
  // Under m_: the connection is unusable from now on.
  void end_locked();

  int fd_;
  CLSID clsid_;
  std::mutex write_m_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<uint32_t, Pending*> pending_;
  uint32_t next_id_ = 1;
  bool dead_ = false;
  bool reading_ = false;  // a caller holds the read role
  // Bytes received and not yet handed out (the read role's only).
  std::unique_ptr<uint8_t[]> in_;
  size_t in_size_ = 0;
  size_t in_used_ = 0;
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
  std::map<GUID, ProxyHolder*, wire::GuidLess> itfs_;
  SupportErrorInfoProxy sei_{this};
};

// ---------------------------------------------------------------------------
// Requests and replies (remote_client_calls.cpp)

// Interface references on the client side: the server's objects become
// proxies; only the server's own objects may be passed back to it.
class ClientCodec final : public wire::ItfCodec {
 public:
  explicit ClientCodec(ClientConn& c) : c_(c) {}
  HRESULT write_itf(wire::Writer& w, IUnknown* p, REFIID) override;
  HRESULT read_itf(wire::Reader& r, REFIID iid, void** out) override;
  // Sets the error object for a refused interface argument.
  HRESULT refused(HRESULT hr);

 private:
  ClientConn& c_;
  bool refused_ = false;
};

// A request of the given type (its call id is set when sent).
wire::Writer request(wire::Type type);

// Sends a request; gives the reply's status and sets its error object.
HRESULT round_trip(ClientConn& c, wire::Writer& w, std::vector<uint8_t>& reply, wire::Reader*& r, HRESULT& status);

}  // namespace zq::remote

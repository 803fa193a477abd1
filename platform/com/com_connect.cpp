// Connection points for event interfaces without methods: Advise/Unadvise
// bookkeeping by cookie.
#include <mutex>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/comobj.h"

namespace zq {

class ConnectionPoint final : public Object<ConnectionPoint, IConnectionPoint> {
 public:
  ConnectionPoint(IConnectionPointContainer* owner, REFIID event_iid) : owner_(owner), iid_(event_iid) {}
  ~ConnectionPoint() { drop_sinks(); }

  HRESULT GetConnectionInterface(IID* pIID) override {
    if (!pIID) return E_POINTER;
    *pIID = iid_;
    return S_OK;
  }
  // Reads owner_ under mutex_ because detach() may clear it from another thread; after detach the
  // out pointer is null and E_UNEXPECTED is returned.
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
    if (!ppCPC) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *ppCPC = owner_;
    if (!owner_) return E_UNEXPECTED;
    owner_->AddRef();
    return S_OK;
  }
  // The sink must answer QueryInterface for the event IID; the reference that call returns is the
  // one kept in sinks_ and later released by Unadvise or drop_sinks.
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    IUnknown* events = nullptr;
    if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&events))) || !events)
      return CONNECT_E_CANNOTCONNECT;
    std::lock_guard<std::mutex> lock(mutex_);
    // After detach() the point accepts no new sinks, so the reference just taken is given back.
    if (!owner_) {
      events->Release();
      return CONNECT_E_CANNOTCONNECT;
    }
    DWORD c = next_cookie_++;
    // Skips zero on wraparound: after cookie 0xFFFFFFFF is handed out the counter wraps to 0 and
    // is reset to 1, so 0 stays the value reported on failure.
    if (next_cookie_ == 0) next_cookie_ = 1;
    sinks_.push_back({events, c});
    *cookie = c;
    return S_OK;
  }
  // Removes the first entry with the given cookie under the lock but releases it only after
  // unlocking, since Release may run code that calls back into this point and mutex_ is not
  // recursive.
  HRESULT Unadvise(DWORD cookie) override {
    IUnknown* sink = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
        if (it->dwCookie == cookie) {
          sink = it->pUnk;
          sinks_.erase(it);
          break;
        }
      }
    }
    if (!sink) return CONNECT_E_NOCONNECTION;
    sink->Release();
    return S_OK;
  }
  HRESULT EnumConnections(IEnumConnections** ppEnum) override {
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
  }

  void detach() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      owner_ = nullptr;
    }
    drop_sinks();
  }
  bool is(REFIID event_iid) const { return event_iid == iid_; }
  size_t sink_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sinks_.size();
  }

 private:
  // Swaps the list out under the lock and releases outside it, for the same reentrancy reason as
  // Unadvise; both the destructor and detach() end here, and a second call finds the list empty.
  void drop_sinks() {
    std::vector<CONNECTDATA> sinks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sinks.swap(sinks_);
    }
    for (CONNECTDATA& c : sinks) c.pUnk->Release();
  }

  std::mutex mutex_;
  IConnectionPointContainer* owner_;  // not held: the owner detaches us when it goes
  IID iid_;
  std::vector<CONNECTDATA> sinks_;
  DWORD next_cookie_ = 1;
};

// The new point starts with one reference, which the caller owns and must Release.
HRESULT connection_point_create(IConnectionPointContainer* owner, REFIID event_iid, ConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ConnectionPoint* cp = new (std::nothrow) ConnectionPoint(owner, event_iid);
  if (!cp) return E_OUTOFMEMORY;
  cp->AddRef();
  *out = cp;
  return S_OK;
}

void connection_point_detach(ConnectionPoint* cp) { cp->detach(); }
IConnectionPoint* connection_point_interface(ConnectionPoint* cp) { return cp; }
bool connection_point_is(ConnectionPoint* cp, REFIID event_iid) { return cp->is(event_iid); }
size_t connection_point_sink_count(ConnectionPoint* cp) { return cp->sink_count(); }

}  // namespace zq

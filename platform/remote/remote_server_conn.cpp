// One client's connection to a class this process serves: its output
// (sent at once from the apartment thread, the rest by the I/O thread), its
// table of exported objects (the references its client holds, released when
// the connection goes), and the requests it runs on the apartment thread.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/remote/remote.h"
#include "platform/remote/remote_internal.h"
#include "platform/remote/remote_server_internal.h"
#include "platform/remote/remote_wire.h"
#include "platform/sync/clock.h"
#include "platform/sync/threads.h"

namespace zq::remote {

using namespace wire;

namespace {

// Count of exported objects over all connections; objects_dropped runs the objects-released
// callback when a drop brings it to zero.
std::atomic<size_t> g_objects{0};
std::mutex g_callback_m;
ObjectsReleasedCallback g_callback = nullptr;
void* g_callback_ctx = nullptr;
ClientGoneCallback g_gone = nullptr;
void* g_gone_ctx = nullptr;

// Serial of the connection whose request this thread is running (set by handle), or 0 when none is
// running.
thread_local uint64_t t_client = 0;

// The connections whose objects may be disconnected, by serial.
std::mutex g_live_m;
// The map is allocated with new and never deleted, so it stays usable during static destruction;
// weak_ptr entries do not keep a connection alive.
std::map<unsigned, std::weak_ptr<ServerConn>>& live() {
  static auto* m = new std::map<unsigned, std::weak_ptr<ServerConn>>;
  return *m;
}

// Unread replies of all connections, their peak, and the bounds.
std::atomic<size_t> g_unread{0};
std::atomic<size_t> g_unread_peak{0};
std::atomic<size_t> g_client_hold{kReplyBounds.client_hold};
std::atomic<size_t> g_client_close{kReplyBounds.client_close};
std::atomic<size_t> g_total_hold{kReplyBounds.total_hold};
std::atomic<size_t> g_total_close{kReplyBounds.total_close};

// A connection just under its hold bound can still queue one full reply frame without passing its
// close bound, and two full frames fit under the close bound of all clients.
static_assert(kReplyBounds.client_hold + kMaxReplyFrame + kFrameHeader <= kReplyBounds.client_close);
static_assert(2 * (kMaxReplyFrame + kFrameHeader) <= kReplyBounds.total_close);
static_assert(kReplyBounds.client_hold <= kReplyBounds.total_hold);

// The peak is raised by compare-and-swap: a failed compare_exchange_weak reloads peak, and the
// loop stops once peak is at least now, whichever thread raised it.
void add_unread(size_t n) {
  const size_t now = g_unread.fetch_add(n) + n;
  size_t peak = g_unread_peak.load();
  while (now > peak && !g_unread_peak.compare_exchange_weak(peak, now)) {
  }
}

// Lines about malformed requests: the current interval and what it left out.
std::mutex g_log_m;
bool g_log_started = false;
uint64_t g_log_since = 0;
uint32_t g_log_written = 0;
uint64_t g_log_left_out = 0;

// Under g_log_m.
void write_left_out_locked() {
  if (g_log_left_out)
    std::fprintf(stderr, "remote: %llu more lines about malformed or refused requests left out\n",
                 static_cast<unsigned long long>(g_log_left_out));
  g_log_left_out = 0;
}

// Only the call whose fetch_sub takes the count from exactly n down to zero runs the callback. The
// callback is copied under the lock and called after the lock is released, so the callback can
// call set_objects_released_callback without blocking on the non-recursive mutex.
void objects_dropped(size_t n) {
  if (n == 0) return;
  if (g_objects.fetch_sub(n) != n) return;
  ObjectsReleasedCallback fn;
  void* ctx;
  {
    std::lock_guard<std::mutex> lock(g_callback_m);
    fn = g_callback;
    ctx = g_callback_ctx;
  }
  if (fn) fn(ctx);
}

}  // namespace

size_t object_count() { return g_objects.load(); }

void set_reply_bounds(const ReplyBounds& b) {
  g_client_hold.store(b.client_hold);
  g_client_close.store(b.client_close);
  g_total_hold.store(b.total_hold);
  g_total_close.store(b.total_close);
}

ReplyBounds reply_bounds() {
  return {g_client_hold.load(), g_client_close.load(), g_total_hold.load(), g_total_close.load()};
}

size_t unread_reply_bytes() { return g_unread.load(); }
size_t unread_reply_peak() { return g_unread_peak.load(); }

void set_objects_released_callback(ObjectsReleasedCallback fn, void* context) {
  std::lock_guard<std::mutex> lock(g_callback_m);
  g_callback = fn;
  g_callback_ctx = context;
}

uint64_t current_client() { return t_client; }

void set_client_gone_callback(ClientGoneCallback fn, void* context) {
  std::lock_guard<std::mutex> lock(g_callback_m);
  g_gone = fn;
  g_gone_ctx = context;
}

// The live connections are collected under g_live_m and then handled with the lock released. A
// connection whose apartment is the calling thread is handled at once; any other gets a posted
// call that holds a shared_ptr, so the connection outlives the wait.
void disconnect_objects_except(REFIID keep_iid) {
  std::vector<std::shared_ptr<ServerConn>> conns;
  {
    std::lock_guard<std::mutex> lock(g_live_m);
    for (auto& [serial, weak] : live())
      if (auto c = weak.lock()) conns.push_back(std::move(c));
  }
  // The GUID is copied by value because the posted lambdas may run after the caller's REFIID has
  // gone.
  const GUID keep = keep_iid;
  for (auto& c : conns) {
    if (detail::queue_thread_id(*c->apartment()) == GetCurrentThreadId())
      c->disconnect_except(keep);
    else
      detail::queue_post_call(c->apartment(), [c, keep] { c->disconnect_except(keep); });
  }
}

void request_log(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_log_m);
  const uint64_t now = zq::clock_tick_ms();
  if (!g_log_started || now - g_log_since >= kRequestLogIntervalMs) {
    write_left_out_locked();
    g_log_started = true;
    g_log_since = now;
    g_log_written = 0;
  }
  if (g_log_written >= kRequestLogBurst) {
    ++g_log_left_out;
    return;
  }
  ++g_log_written;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void request_log_flush() {
  std::lock_guard<std::mutex> lock(g_log_m);
  write_left_out_locked();
}

// ---------------------------------------------------------------------------
// Output

bool ServerConn::want_write() {
  // The I/O thread checks the atomic flag without the lock and takes the lock only to confirm that
  // bytes are waiting.
  if (!out_waiting_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(out_m_);
  return out_.size() > out_pos_;
}

bool ServerConn::close_requested() {
  // This is true only once every queued byte is sent, so replies already queued reach the client
  // before the close.
  if (!out_waiting_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(out_m_);
  return close_requested_ && out_.size() == out_pos_;
}

// With 2, a connection is held for the backlog of all clients only when it has unread replies of
// its own. A connection with nothing waiting keeps being read.
int ServerConn::held(const ReplyBounds& b) const {
  const size_t mine = unread_.load();
  if (mine > b.client_hold) return 1;
  return mine > 0 && g_unread.load() > b.total_hold ? 2 : 0;
}

// Nonblocking sends run until out_ is empty, and each byte sent lowers both this connection's
// count and the count of all clients. EINTR is retried. EAGAIN returns true, so the peer is kept
// and retried later. Any other error returns false.
bool ServerConn::flush() {
  if (!out_waiting_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(out_m_);
  while (out_pos_ < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + out_pos_, out_.size() - out_pos_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    out_pos_ += static_cast<size_t>(n);
    unread_ -= static_cast<size_t>(n);
    g_unread -= static_cast<size_t>(n);
  }
  // After a burst larger than 64 KiB the buffer's memory is freed. A smaller buffer is kept for
  // reuse.
  if (out_.capacity() > 65536)
    std::vector<uint8_t>().swap(out_);
  else
    out_.clear();
  out_pos_ = 0;
  // While a close is requested the flag stays set, so close_requested() keeps being checked by the
  // I/O thread.
  if (!close_requested_) out_waiting_.store(false, std::memory_order_release);
  return true;
}

void ServerConn::mark_closed() {
  std::lock_guard<std::mutex> lock(out_m_);
  closed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The bytes this connection still had waiting leave the count of all clients, so a closed
  // connection no longer weighs on held() or make_reply_room.
  g_unread -= unread_.exchange(0);
  std::vector<uint8_t>().swap(out_);
  out_pos_ = 0;
}

// Once dropped_ is set, send and handle do nothing for this connection. Its output is emptied, so
// close_requested() becomes true as soon as the woken I/O thread looks. The log line is written
// after out_m_ is released.
bool ServerConn::drop(bool all_clients, size_t bound) {
  size_t had = 0;
  {
    std::lock_guard<std::mutex> lock(out_m_);
    if (closed_ || dropped_) return false;
    dropped_ = true;
    had = unread_.exchange(0);
    g_unread -= had;
    std::vector<uint8_t>().swap(out_);
    out_pos_ = 0;
    close_requested_ = true;
    out_waiting_.store(true, std::memory_order_release);
    wake(wake_fd_);
  }
  if (all_clients)
    request_log(
        "remote: connection %u: clients leave more than %zu bytes of replies unread, %zu of them its own; "
        "closing it\n",
        serial_, bound, had);
  else
    request_log("remote: connection %u: its client leaves more than %zu bytes of replies unread; closing it\n", serial_,
                bound);
  return true;
}

// Each pass removes the connection with the most unread bytes, counting this one's pending n,
// until the total plus n fits. Ties go to the higher serial. Example: this connection has 100
// unread and n is 50, so 150; another has 150 and a higher serial, so that one is dropped and the
// loop checks again.
bool ServerConn::make_reply_room(size_t n, size_t bound) {
  while (g_unread.load() + n > bound) {
    // The connection holding the most (this one with its new reply; the
    // newest of equals) goes.
    std::vector<std::shared_ptr<ServerConn>> conns;
    {
      std::lock_guard<std::mutex> lock(g_live_m);
      for (auto& [serial, weak] : live())
        if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
    ServerConn* most = this;
    size_t most_bytes = unread_.load() + n;
    for (auto& c : conns) {
      const size_t bytes = c.get() == this ? unread_.load() + n : c->unread_.load();
      if (bytes > most_bytes || (bytes == most_bytes && bytes > 0 && c->serial_ > most->serial_)) {
        most = c.get();
        most_bytes = bytes;
      }
    }
    if (most == this) {
      drop(true, bound);
      return false;
    }
    // If that connection was closed meanwhile, mark_closed already took its bytes out of the
    // total, so the next pass does not pick it again.
    most->drop(true, bound);  // (or it was closed meanwhile: its bytes are gone too)
  }
  return true;
}

// The bounds are read before out_m_ is taken. Bytes go straight to the socket only when nothing is
// queued, so frames keep their order. Example: a 1000-byte frame of which the socket takes 600
// leaves 400 to queue and adds 400 to unread_ and to the count of all clients.
void ServerConn::send(std::vector<uint8_t>& frame) {
  const ReplyBounds b = reply_bounds();
  std::unique_lock<std::mutex> lock(out_m_);
  if (closed_ || dropped_) return;
  size_t sent = 0;
  if (out_pos_ == out_.size()) {
    // Nothing waiting: straight into the socket without blocking; what
    // does not fit goes to the I/O thread.
    ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A failed send, including EAGAIN, counts as 0 bytes sent, so the whole frame is queued.
    if (n > 0) sent = static_cast<size_t>(n);
    if (sent == frame.size()) return;
  }
  const size_t rest = frame.size() - sent;
  if (unread_.load() + rest > b.client_close) {
    // The lock is released first because drop takes out_m_ itself.
    lock.unlock();
    drop(false, b.client_close);
    return;
  }
  if (g_unread.load() + rest > b.total_close) {
    lock.unlock();
    // make_reply_room can drop this connection or others, and drop takes out_m_. After relocking,
    // the state is checked again because another thread may have dropped or closed this connection
    // in between.
    if (!make_reply_room(rest, b.total_close)) return;
    lock.lock();
    if (closed_ || dropped_) return;
  }
  // What was sent no longer takes room once it is as much as what waits.
  if (out_pos_ > 0 && out_pos_ >= out_.size() - out_pos_) {
    out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(out_pos_));
    out_pos_ = 0;
  }
  out_.insert(out_.end(), frame.begin() + static_cast<ptrdiff_t>(sent), frame.end());
  unread_ += rest;
  add_unread(rest);
  // The flag is set with release ordering before the wake, so the woken I/O thread's acquire load
  // sees it.
  out_waiting_.store(true, std::memory_order_release);
  wake(wake_fd_);
}

void ServerConn::request_close() {
  std::lock_guard<std::mutex> lock(out_m_);
  close_requested_ = true;
  out_waiting_.store(true, std::memory_order_release);
  wake(wake_fd_);
}

bool ServerConn::is_closed() {
  std::lock_guard<std::mutex> lock(out_m_);
  return closed_ || dropped_;
}

// ---------------------------------------------------------------------------
// Exported objects

void ServerConn::enlist() {
  // weak_from_this yields an empty pointer unless the connection is owned by a shared_ptr.
  std::lock_guard<std::mutex> lock(g_live_m);
  live()[serial_] = weak_from_this();
}

// Removing the connection from live first keeps any later disconnect_objects_except from reaching
// it. Each lock the client took is undone with a LockServer(FALSE), whose result is ignored. Every
// exported entry is freed and counted in objects_dropped, and then the client-gone callback gets
// this serial.
void ServerConn::release_all() {
  {
    std::lock_guard<std::mutex> lock(g_live_m);
    live().erase(serial_);
  }
  std::map<uint64_t, Exported> objects;
  objects.swap(objects_);
  by_identity_.clear();
  disconnected_.clear();
  int locks = locks_;
  locks_ = 0;
  for (; locks > 0; --locks) lock_server(false);
  for (auto& [id, e] : objects) free_entry(e);
  objects_dropped(objects.size());
  ClientGoneCallback fn;
  void* ctx;
  {
    std::lock_guard<std::mutex> lock(g_callback_m);
    fn = g_gone;
    ctx = g_gone_ctx;
  }
  if (fn) fn(serial_, ctx);
}

void ServerConn::disconnect_except(REFIID keep_iid) {
  std::vector<Exported> gone;
  for (auto it = objects_.begin(); it != objects_.end();) {
    void* kept = nullptr;
    // An object that answers keep_iid stays. The reference the QueryInterface added is released at
    // once.
    if (SUCCEEDED(it->second.identity->QueryInterface(keep_iid, &kept)) && kept) {
      static_cast<IUnknown*>(kept)->Release();
      ++it;
      continue;
    }
    // The id is remembered so that later requests on it get RPC_E_DISCONNECTED through missing(),
    // and a later release of it is quietly accepted.
    disconnected_.insert(it->first);
    by_identity_.erase(it->second.identity);
    gone.push_back(std::move(it->second));
    it = objects_.erase(it);
  }
  for (Exported& e : gone) free_entry(e);
  objects_dropped(gone.size());
}

HRESULT ServerConn::missing(uint64_t id) const {
  return disconnected_.count(id) ? RPC_E_DISCONNECTED : CO_E_OBJNOTCONNECTED;
}

// Objects are keyed by their IUnknown identity, so different interface pointers of one object
// share an id. The identity reference from QueryInterface is kept only for a new entry. Each call
// adds one to refs, which the client pays back through release counts. Each IID's pointer is
// AddRef'd once, however often it is written.
HRESULT ServerConn::write_itf(Writer& w, IUnknown* p, REFIID iid) {
  if (!p) {
    w.u8(kItfNull);
    return S_OK;
  }
  IUnknown* identity = nullptr;
  if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity) return E_NOINTERFACE;
  uint64_t id;
  auto it = by_identity_.find(identity);
  if (it != by_identity_.end()) {
    id = it->second;
    identity->Release();
  } else {
    // Ids start at 1 and increase, so within a connection no id is handed out twice.
    id = next_id_++;
    Exported& e = objects_[id];
    e.identity = identity;
    by_identity_[identity] = id;
    g_objects.fetch_add(1);
  }
  Exported& e = objects_[id];
  e.refs++;
  if (!e.itfs.count(iid)) {
    p->AddRef();
    e.itfs[iid] = p;
  }
  w.u8(kItfServerObject);
  w.u64(id);
  w.guid(iid);
  return S_OK;
}

// Only null and back-references to objects this connection exported are accepted. On success the
// caller gets the new reference from QueryInterface.
HRESULT ServerConn::read_itf(Reader& r, REFIID iid, void** out) {
  *out = nullptr;
  uint8_t tag = 0;
  if (!r.u8(tag)) return RPC_E_INVALID_DATAPACKET;
  if (tag == kItfNull) return S_OK;
  if (tag != kItfBackRef) return E_NOTIMPL;  // no calls back into the client
  uint64_t id = 0;
  if (!r.u64(id)) return RPC_E_INVALID_DATAPACKET;
  auto it = objects_.find(id);
  if (it == objects_.end()) return missing(id);
  return it->second.identity->QueryInterface(iid, out);
}

void ServerConn::free_entry(Exported& e) {
  for (auto& [iid, p] : e.itfs) p->Release();
  e.itfs.clear();
  if (e.identity) e.identity->Release();
  e.identity = nullptr;
}

Exported* ServerConn::find(uint64_t id) {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : &it->second;
}

// The pointer from QueryInterface stays in itfs with its reference, which free_entry releases, so
// callers borrow it without a Release.
IUnknown* ServerConn::itf_of(Exported& e, REFIID iid) {
  auto it = e.itfs.find(iid);
  if (it != e.itfs.end()) return it->second;
  void* p = nullptr;
  if (FAILED(e.identity->QueryInterface(iid, &p)) || !p) return nullptr;
  e.itfs[iid] = static_cast<IUnknown*>(p);
  return static_cast<IUnknown*>(p);
}

// The class object is looked up on every call; once it is revoked, this returns
// CLASS_E_CLASSNOTAVAILABLE.
HRESULT ServerConn::lock_server(bool lock) {
  IUnknown* unk = detail::find_local_class_object(clsid_);
  if (!unk) return CLASS_E_CLASSNOTAVAILABLE;
  IClassFactory* f = nullptr;
  HRESULT hr = unk->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&f));
  unk->Release();
  if (FAILED(hr) || !f) return E_NOINTERFACE;
  hr = f->LockServer(lock ? TRUE : FALSE);
  f->Release();
  return hr;
}

void ServerConn::release(uint64_t id, uint32_t count) {
  auto it = objects_.find(id);
  if (it == objects_.end()) {
    // The client lets go of an object that was disconnected: nothing is left of it.
    if (disconnected_.erase(id)) return;
    request_log("remote: connection %u released object %llu that it does not hold\n", serial_,
                static_cast<unsigned long long>(id));
    return;
  }
  Exported& e = it->second;
  // The count is clamped, so an excess never wraps refs. Example: refs 3 with count 5 gives 0, and
  // the object is freed.
  e.refs -= std::min<uint64_t>(count, e.refs);
  if (e.refs) return;
  // The entry is moved out before it is erased from the map, so free_entry works on a local copy.
  Exported gone = std::move(e);
  by_identity_.erase(gone.identity);
  objects_.erase(it);
  free_entry(gone);
  objects_dropped(1);
}

// ---------------------------------------------------------------------------
// Requests

HRESULT ServerConn::do_create(Reader& r, Writer& w) {
  GUID clsid{}, iid{};
  if (!r.guid(clsid) || !r.guid(iid) || r.remaining()) return RPC_E_INVALID_DATAPACKET;
  // A connection creates only the class it was opened for, and any trailing bytes make the request
  // malformed.
  if (clsid != clsid_) return CLASS_E_CLASSNOTAVAILABLE;
  IUnknown* unk = detail::find_local_class_object(clsid);
  if (!unk) return CO_E_SERVER_EXEC_FAILURE;  // revoked or suspended
  IClassFactory* f = nullptr;
  HRESULT hr = unk->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&f));
  unk->Release();
  if (FAILED(hr) || !f) return E_NOINTERFACE;
  void* p = nullptr;
  hr = f->CreateInstance(nullptr, iid, &p);
  f->Release();
  if (FAILED(hr)) return hr;
  if (!p) return E_NOINTERFACE;
  hr = write_itf(w, static_cast<IUnknown*>(p), iid);
  // write_itf took its own references, so the reference from CreateInstance is released here.
  static_cast<IUnknown*>(p)->Release();
  return hr;
}

HRESULT ServerConn::do_query(Reader& r, Writer& w) {
  uint64_t id = 0;
  GUID iid{};
  if (!r.u64(id) || !r.guid(iid) || r.remaining()) return RPC_E_INVALID_DATAPACKET;
  Exported* e = find(id);
  if (!e) return missing(id);
  void* p = nullptr;
  HRESULT hr = e->identity->QueryInterface(iid, &p);
  // A QueryInterface that succeeds but yields null is answered with E_NOINTERFACE.
  if (FAILED(hr) || !p) return FAILED(hr) ? hr : E_NOINTERFACE;
  hr = write_itf(w, static_cast<IUnknown*>(p), iid);
  static_cast<IUnknown*>(p)->Release();
  return hr;
}

HRESULT ServerConn::do_supports(Reader& r) {
  uint64_t id = 0;
  GUID iid{};
  if (!r.u64(id) || !r.guid(iid) || r.remaining()) return RPC_E_INVALID_DATAPACKET;
  Exported* e = find(id);
  if (!e) return missing(id);
  IUnknown* p = itf_of(*e, IID_ISupportErrorInfo);
  if (!p) return E_NOINTERFACE;
  // This answers with a status only; handle sends no body for it.
  return static_cast<ISupportErrorInfo*>(p)->InterfaceSupportsErrorInfo(iid);
}

namespace {

void* field_of(const disp::ParamDesc& p, VARIANT& local) {
  // A Variant parameter uses the whole VARIANT. Any other kind uses the VARIANT's value union,
  // reached through llVal.
  return p.kind == disp::Kind::Variant ? static_cast<void*>(&local) : static_cast<void*>(&local.llVal);
}

}  // namespace

// The request holds the object id, the owner interface, the dispid, a member kind from 0 to 2, the
// parameter count, and then the in and inout values. The count must equal the description's count
// and fit kMaxParams. An in parameter is passed as its field's address; out and inout get the
// address of ptr[i], one more level of indirection.
HRESULT ServerConn::do_call(Reader& r, Writer& w) {
  uint64_t id = 0;
  GUID owner{};
  int32_t dispid = 0;
  uint8_t member = 0, n = 0;
  if (!r.u64(id) || !r.guid(owner) || !r.i32(dispid) || !r.u8(member) || !r.u8(n) || member > 2)
    return RPC_E_INVALID_DATAPACKET;
  Exported* e = find(id);
  if (!e) return missing(id);
  const disp::InterfaceDesc* desc = disp::find_description(owner);
  if (!desc) return E_NOINTERFACE;
  const disp::MethodDesc* m = disp::find_method(*desc, dispid, static_cast<disp::Member>(member));
  if (!m) return DISP_E_MEMBERNOTFOUND;
  if (!disp::is_remotable(*m)) return E_NOTIMPL;
  if (n != m->param_count || n > kMaxParams) return RPC_E_INVALID_DATAPACKET;
  IUnknown* self = itf_of(*e, owner);
  if (!self) return E_NOINTERFACE;

  VARIANT local[kMaxParams];
  void* ptr[kMaxParams];
  void* argp[kMaxParams];
  // Every slot starts zeroed, so clear_all, which runs over all n parameters, meets zeroed storage
  // in slots that reading never reached.
  std::memset(local, 0, sizeof local);
  auto clear_all = [&] {
    for (size_t i = 0; i < n; ++i) clear_value(m->params[i], field_of(m->params[i], local[i]));
  };
  HRESULT hr = S_OK;
  for (size_t i = 0; i < n && SUCCEEDED(hr); ++i) {
    const disp::ParamDesc& p = m->params[i];
    void* field = field_of(p, local[i]);
    if (p.dir == disp::Dir::in || p.dir == disp::Dir::inout) hr = read_value(r, p, field, *this);
    ptr[i] = field;
    argp[i] = p.dir == disp::Dir::in ? field : static_cast<void*>(&ptr[i]);
  }
  if (SUCCEEDED(hr) && r.remaining()) hr = RPC_E_INVALID_DATAPACKET;
  if (FAILED(hr)) {
    clear_all();
    return hr;
  }
  // The thread's error object is cleared before the call, so one read afterwards belongs to this
  // call.
  SetErrorInfo(0, nullptr);
  hr = m->call(self, argp);
  // The error object of any result but S_OK travels, as a positive code's
  // text (a Win32 code as the result) is the method's to give.
  IErrorInfo* info = nullptr;
  if (hr != S_OK) GetErrorInfo(0, &info);
  w.i32(hr);
  write_error_info(w, info);
  if (info) info->Release();
  HRESULT mh = S_OK;
  // Out values follow only when the call succeeded. A marshalling failure returns mh, and handle
  // then replaces the whole body with RPC_E_SERVER_CANTMARSHAL_DATA.
  if (SUCCEEDED(hr)) {
    for (size_t i = 0; i < n && SUCCEEDED(mh); ++i) {
      const disp::ParamDesc& p = m->params[i];
      if (p.dir != disp::Dir::in) mh = write_value(w, p, field_of(p, local[i]), *this);
    }
  }
  clear_all();
  return mh;
}

HRESULT ServerConn::do_ids(Reader& r, Writer& w) {
  uint64_t id = 0;
  GUID itf{};
  uint32_t count = 0, lcid = 0;
  if (!r.u64(id) || !r.guid(itf) || !r.u32(count) || count > kMaxNames) return RPC_E_INVALID_DATAPACKET;
  // Each name is read into a BSTR and freed on every path after the call.
  std::vector<BSTR> names(count, nullptr);
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; ++i) ok = r.bstr(names[i]);
  ok = ok && r.u32(lcid) && !r.remaining();
  HRESULT hr = RPC_E_INVALID_DATAPACKET;
  std::vector<DISPID> ids(count, DISPID_UNKNOWN);
  if (ok) {
    Exported* e = find(id);
    IUnknown* p = e ? itf_of(*e, itf) : nullptr;
    if (!e)
      hr = missing(id);
    else if (!p || (itf != IID_IDispatch && !disp::find_description(itf)))
      hr = E_NOINTERFACE;
    else
      hr = static_cast<IDispatch*>(p)->GetIDsOfNames(IID_NULL, names.data(), count, lcid, ids.data());
  }
  for (BSTR b : names) SysFreeString(b);
  // A malformed request, a missing object or a missing interface is returned with no body, so
  // handle writes the status alone. Any other result, including a failed GetIDsOfNames, travels in
  // the body with the ids, and names left unresolved keep DISPID_UNKNOWN.
  if (!ok || hr == CO_E_OBJNOTCONNECTED || hr == RPC_E_DISCONNECTED || hr == E_NOINTERFACE) return hr;
  w.i32(hr);
  write_error_info(w, nullptr);
  w.u32(count);
  for (DISPID d : ids) w.i32(d);
  return S_OK;
}

HRESULT ServerConn::do_invoke(Reader& r, Writer& w) {
  uint64_t id = 0;
  GUID itf{};
  int32_t dispid = 0;
  uint32_t lcid = 0, cargs = 0, cnamed = 0;
  uint16_t flags = 0;
  if (!r.u64(id) || !r.guid(itf) || !r.i32(dispid) || !r.u32(lcid) || !r.u16(flags) || !r.u32(cargs) ||
      !r.u32(cnamed) || cargs > kMaxInvokeArgs || cnamed > cargs)
    return RPC_E_INVALID_DATAPACKET;
  std::vector<DISPID> named(cnamed);
  for (auto& d : named)
    if (!r.i32(d)) return RPC_E_INVALID_DATAPACKET;
  // vals owns the argument data and is cleared once. args holds either shallow copies of vals or
  // VT_BYREF|VT_VARIANT references into vals, so the callee's changes to byref arguments land in
  // vals and are written back after the call.
  std::vector<VARIANT> vals(cargs), args(cargs);
  std::vector<uint8_t> byref(cargs, 0);
  for (auto& v : vals) VariantInit(&v);
  auto clear_vals = [&] {
    for (auto& v : vals) VariantClear(&v);
  };
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < cargs && SUCCEEDED(hr); ++i) {
    if (!r.u8(byref[i]) || byref[i] > 1) {
      hr = RPC_E_INVALID_DATAPACKET;
      break;
    }
    hr = read_variant(r, vals[i], *this);
  }
  uint8_t want_result = 0, want_excep = 0;
  // A client that asks for no result or exception info gets null pointers passed to Invoke. result
  // then stays empty but is still written.
  if (SUCCEEDED(hr) && (!r.u8(want_result) || !r.u8(want_excep) || r.remaining())) hr = RPC_E_INVALID_DATAPACKET;
  Exported* e = SUCCEEDED(hr) ? find(id) : nullptr;
  if (SUCCEEDED(hr) && !e) hr = missing(id);
  IUnknown* p = e ? itf_of(*e, itf) : nullptr;
  if (SUCCEEDED(hr) && (!p || (itf != IID_IDispatch && !disp::find_description(itf)))) hr = E_NOINTERFACE;
  if (FAILED(hr)) {
    clear_vals();
    return hr;
  }
  for (uint32_t i = 0; i < cargs; ++i) {
    if (byref[i]) {
      VariantInit(&args[i]);
      args[i].vt = VT_BYREF | VT_VARIANT;
      args[i].pvarVal = &vals[i];
    } else {
      args[i] = vals[i];
    }
  }
  // The DISPPARAMS fields are in order: arguments, named dispids, argument count, named count.
  DISPPARAMS dp{args.data(), named.data(), cargs, cnamed};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO ex;
  std::memset(&ex, 0, sizeof ex);
  UINT arg_err = 0;
  SetErrorInfo(0, nullptr);
  hr = static_cast<IDispatch*>(p)->Invoke(dispid, IID_NULL, lcid, flags, &dp, want_result ? &result : nullptr,
                                          want_excep ? &ex : nullptr, &arg_err);
  IErrorInfo* info = nullptr;
  if (hr != S_OK) GetErrorInfo(0, &info);
  w.i32(hr);
  write_error_info(w, info);
  if (info) info->Release();
  HRESULT mh = write_variant(w, result, *this);
  // The exception fields follow a flag byte of 1 only for DISP_E_EXCEPTION; any other result
  // writes a 0.
  if (hr == DISP_E_EXCEPTION) {
    w.u8(1);
    w.u16(ex.wCode);
    w.bstr(ex.bstrSource);
    w.bstr(ex.bstrDescription);
    w.bstr(ex.bstrHelpFile);
    w.u32(ex.dwHelpContext);
    w.i32(ex.scode);
  } else {
    w.u8(0);
  }
  w.u32(arg_err);
  for (uint32_t i = 0; i < cargs && SUCCEEDED(mh); ++i)
    if (byref[i]) mh = write_variant(w, vals[i], *this);
  // ex was zeroed, so these strings are null unless Invoke filled them.
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
  VariantClear(&result);
  clear_vals();
  return mh;
}

void ServerConn::handle(const uint8_t* data, size_t size) {
  if (is_closed()) return;
  // The methods this request runs see its client (current_client).
  struct Client {
    // The previous value is saved and restored by the destructor, so a request handled inside
    // another one gives the outer request its client back.
    uint64_t saved = t_client;
    explicit Client(uint64_t c) { t_client = c; }
    ~Client() { t_client = saved; }
  } client(serial_);
  Reader r(data, size);
  uint8_t type = 0;
  uint32_t call_id = 0;
  // A header too short to read is answered by closing the connection. Other malformed requests get
  // an error reply and the connection stays.
  if (!r.u8(type) || !r.u32(call_id)) {
    request_log("remote: connection %u: truncated request header (%zu bytes); closing it\n", serial_, size);
    request_close();
    return;
  }
  // A release gets no reply, even when it is malformed.
  if (type == kRelease) {
    uint64_t id = 0;
    uint32_t count = 0;
    if (!r.u64(id) || !r.u32(count) || r.remaining()) {
      request_log("remote: connection %u: malformed release refused\n", serial_);
      return;
    }
    release(id, count);
    return;
  }
  Writer w;
  w.u8(kReply);
  w.u32(call_id);
  const size_t start = w.buf.size();
  HRESULT hr;
  // Requests whose handler writes its own status: call, ids, invoke.
  bool own_status = type == kCall || type == kIdsOfNames || type == kInvoke;
  Writer body;
  body.buf.clear();
  switch (type) {
    case kCreate: hr = do_create(r, body); break;
    case kQuery: hr = do_query(r, body); break;
    case kCall: hr = do_call(r, body); break;
    case kIdsOfNames: hr = do_ids(r, body); break;
    case kInvoke: hr = do_invoke(r, body); break;
    case kSupportsErrorInfo: hr = do_supports(r); break;
    case kLock: {
      int32_t delta = 0;
      // The delta must be +1 or -1. An unlock with no locks held is refused, so a client cannot
      // undo locks it never took. locks_ counts the locks so that release_all can undo them.
      if (!r.i32(delta) || r.remaining() || (delta != 1 && delta != -1)) {
        hr = RPC_E_INVALID_DATAPACKET;
      } else if (delta < 0 && locks_ == 0) {
        hr = E_UNEXPECTED;
      } else {
        hr = lock_server(delta > 0);
        if (SUCCEEDED(hr)) locks_ += delta;
      }
      break;
    }
    default: hr = RPC_E_INVALID_DATAPACKET; break;
  }
  if (hr == RPC_E_INVALID_DATAPACKET)
    request_log("remote: connection %u: malformed request (type %u, %zu bytes) refused\n", serial_, type, size);
  w.buf.resize(start);
  // There are three layouts. An own-status handler that wrote a body sends that body on success;
  // on failure only its results failed to marshal. An own-status handler without a body, or any
  // failed request, sends just the status. Any other successful request sends the status, a null
  // error object and then its body.
  if (own_status && !body.buf.empty()) {
    // The call ran: its status is in the body, unless its results could not be marshalled.
    if (SUCCEEDED(hr)) {
      w.raw(body.buf.data(), body.buf.size());
    } else {
      w.i32(RPC_E_SERVER_CANTMARSHAL_DATA);
      write_error_info(w, nullptr);
    }
  } else if (own_status || FAILED(hr)) {
    w.i32(hr);
    write_error_info(w, nullptr);
  } else {
    w.i32(hr);
    write_error_info(w, nullptr);
    w.raw(body.buf.data(), body.buf.size());
  }
  send(w.frame());
}

}  // namespace zq::remote

// Serving classes to other processes: the socket of each class registered for
// CLSCTX_LOCAL_SERVER, its I/O thread, the per-connection table of exported
// objects, and the requests, run on the apartment thread that registered the
// class.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ipc/ipc.h"
#include "platform/remote/msgloop_internal.h"
#include "platform/remote/remote.h"
#include "platform/remote/remote_internal.h"
#include "platform/remote/remote_wire.h"

namespace zq::detail {

std::string ipc_folder(HRESULT* hr) {
  *hr = S_OK;
  std::string folder = zq::ipc_prefix();
  if (folder.back() != '/') folder += '/';
  // Create the missing parts (0700), then check the last one.
  for (size_t i = 1; i < folder.size(); ++i) {
    if (folder[i] != '/') continue;
    std::string part = folder.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "remote: cannot create socket folder %s: %s\n", part.c_str(), std::strerror(errno));
      *hr = E_ACCESSDENIED;
      return {};
    }
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    std::fprintf(stderr, "remote: socket folder %s is not a folder of this user\n", folder.c_str());
    *hr = E_ACCESSDENIED;
    return {};
  }
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    *hr = E_ACCESSDENIED;
    return {};
  }
  return folder;
}

std::string class_socket_path(const std::string& folder, REFCLSID clsid) {
  char text[CHARS_IN_GUID];
  zq::guid_to_text(clsid, text);
  return folder + "com-" + text + ".sock";
}

}  // namespace zq::detail

namespace zq::remote {

using namespace wire;

namespace {

std::atomic<size_t> g_objects{0};
std::atomic<size_t> g_connections{0};
std::mutex g_callback_m;
ObjectsReleasedCallback g_callback = nullptr;
void* g_callback_ctx = nullptr;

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

struct Exported {
  IUnknown* identity = nullptr;
  uint64_t refs = 0;
  std::map<GUID, IUnknown*, GuidLess> itfs;  // AddRef'd interface pointers by IID
};

void wake(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

class ServerConn final : public ItfCodec, public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(int fd, int wake_fd, const CLSID& clsid, unsigned serial)
      : fd_(fd), wake_fd_(wake_fd), clsid_(clsid), serial_(serial) {}

  int fd() const { return fd_; }
  unsigned serial() const { return serial_; }

  // ---- I/O thread side
  std::vector<uint8_t> in;
  bool want_write() {
    std::lock_guard<std::mutex> lock(out_m_);
    return out_.size() > out_pos_;
  }
  bool close_requested() {
    std::lock_guard<std::mutex> lock(out_m_);
    return close_requested_ && out_.size() == out_pos_;
  }
  // False when the peer is gone.
  bool flush() {
    std::lock_guard<std::mutex> lock(out_m_);
    while (out_pos_ < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + out_pos_, out_.size() - out_pos_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      out_pos_ += static_cast<size_t>(n);
    }
    out_.clear();
    out_pos_ = 0;
    return true;
  }
  void mark_closed() {
    std::lock_guard<std::mutex> lock(out_m_);
    closed_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // ---- apartment side
  void send(std::vector<uint8_t>& frame) {
    std::lock_guard<std::mutex> lock(out_m_);
    if (closed_) return;
    size_t sent = 0;
    if (out_pos_ == out_.size()) {
      // Nothing waiting: straight into the socket without blocking; what
      // does not fit goes to the I/O thread.
      ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent = static_cast<size_t>(n);
      if (sent == frame.size()) return;
    }
    out_.insert(out_.end(), frame.begin() + static_cast<ptrdiff_t>(sent), frame.end());
    wake(wake_fd_);
  }
  void request_close() {
    std::lock_guard<std::mutex> lock(out_m_);
    close_requested_ = true;
    wake(wake_fd_);
  }
  bool is_closed() {
    std::lock_guard<std::mutex> lock(out_m_);
    return closed_;
  }

  // Releases everything the client held (the connection is gone).
  void release_all() {
    std::map<uint64_t, Exported> objects;
    objects.swap(objects_);
    by_identity_.clear();
    int locks = locks_;
    locks_ = 0;
    for (; locks > 0; --locks) lock_server(false);
    for (auto& [id, e] : objects) free_entry(e);
    objects_dropped(objects.size());
  }

  void handle(const uint8_t* data, size_t size);

  // ItfCodec
  HRESULT write_itf(Writer& w, IUnknown* p, REFIID iid) override {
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
  HRESULT read_itf(Reader& r, REFIID iid, void** out) override {
    *out = nullptr;
    uint8_t tag = 0;
    if (!r.u8(tag)) return RPC_E_INVALID_DATAPACKET;
    if (tag == kItfNull) return S_OK;
    if (tag != kItfBackRef) return E_NOTIMPL;  // no calls back into the client
    uint64_t id = 0;
    if (!r.u64(id)) return RPC_E_INVALID_DATAPACKET;
    auto it = objects_.find(id);
    if (it == objects_.end()) return CO_E_OBJNOTCONNECTED;
    return it->second.identity->QueryInterface(iid, out);
  }

 private:
  static void free_entry(Exported& e) {
    for (auto& [iid, p] : e.itfs) p->Release();
    e.itfs.clear();
    if (e.identity) e.identity->Release();
    e.identity = nullptr;
  }
  Exported* find(uint64_t id) {
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : &it->second;
  }
  // The object's interface pointer for iid (cached, not AddRef'd).
  IUnknown* itf_of(Exported& e, REFIID iid) {
    auto it = e.itfs.find(iid);
    if (it != e.itfs.end()) return it->second;
    void* p = nullptr;
    if (FAILED(e.identity->QueryInterface(iid, &p)) || !p) return nullptr;
    e.itfs[iid] = static_cast<IUnknown*>(p);
    return static_cast<IUnknown*>(p);
  }
  HRESULT lock_server(bool lock) {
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
  void release(uint64_t id, uint32_t count) {
    auto it = objects_.find(id);
    if (it == objects_.end()) {
      std::fprintf(stderr, "remote: connection %u released object %llu that it does not hold\n", serial_,
                   static_cast<unsigned long long>(id));
      return;
    }
    Exported& e = it->second;
    e.refs -= std::min<uint64_t>(count, e.refs);
    if (e.refs) return;
    Exported gone = std::move(e);
    by_identity_.erase(gone.identity);
    objects_.erase(it);
    free_entry(gone);
    objects_dropped(1);
  }

  HRESULT do_create(Reader& r, Writer& w);
  HRESULT do_call(Reader& r, Writer& w);
  HRESULT do_query(Reader& r, Writer& w);
  HRESULT do_ids(Reader& r, Writer& w);
  HRESULT do_invoke(Reader& r, Writer& w);
  HRESULT do_supports(Reader& r);

  int fd_;
  int wake_fd_;
  CLSID clsid_;
  unsigned serial_;
  std::mutex out_m_;
  std::vector<uint8_t> out_;
  size_t out_pos_ = 0;
  bool closed_ = false;
  bool close_requested_ = false;
  // Apartment thread only.
  std::map<uint64_t, Exported> objects_;
  std::map<IUnknown*, uint64_t> by_identity_;
  uint64_t next_id_ = 1;
  int locks_ = 0;
  friend struct Dispatcher;
};

HRESULT ServerConn::do_create(Reader& r, Writer& w) {
  GUID clsid{}, iid{};
  if (!r.guid(clsid) || !r.guid(iid) || r.remaining()) return RPC_E_INVALID_DATAPACKET;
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
  static_cast<IUnknown*>(p)->Release();
  return hr;
}

HRESULT ServerConn::do_query(Reader& r, Writer& w) {
  uint64_t id = 0;
  GUID iid{};
  if (!r.u64(id) || !r.guid(iid) || r.remaining()) return RPC_E_INVALID_DATAPACKET;
  Exported* e = find(id);
  if (!e) return CO_E_OBJNOTCONNECTED;
  void* p = nullptr;
  HRESULT hr = e->identity->QueryInterface(iid, &p);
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
  if (!e) return CO_E_OBJNOTCONNECTED;
  IUnknown* p = itf_of(*e, IID_ISupportErrorInfo);
  if (!p) return E_NOINTERFACE;
  return static_cast<ISupportErrorInfo*>(p)->InterfaceSupportsErrorInfo(iid);
}

void* field_of(const disp::ParamDesc& p, VARIANT& local) {
  return p.kind == disp::Kind::Variant ? static_cast<void*>(&local) : static_cast<void*>(&local.llVal);
}

HRESULT ServerConn::do_call(Reader& r, Writer& w) {
  uint64_t id = 0;
  GUID owner{};
  int32_t dispid = 0;
  uint8_t member = 0, n = 0;
  if (!r.u64(id) || !r.guid(owner) || !r.i32(dispid) || !r.u8(member) || !r.u8(n) || member > 2)
    return RPC_E_INVALID_DATAPACKET;
  Exported* e = find(id);
  if (!e) return CO_E_OBJNOTCONNECTED;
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
  SetErrorInfo(0, nullptr);
  hr = m->call(self, argp);
  IErrorInfo* info = nullptr;
  if (FAILED(hr)) GetErrorInfo(0, &info);
  w.i32(hr);
  write_error_info(w, info);
  if (info) info->Release();
  HRESULT mh = S_OK;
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
      hr = CO_E_OBJNOTCONNECTED;
    else if (!p || (itf != IID_IDispatch && !disp::find_description(itf)))
      hr = E_NOINTERFACE;
    else
      hr = static_cast<IDispatch*>(p)->GetIDsOfNames(IID_NULL, names.data(), count, lcid, ids.data());
  }
  for (BSTR b : names) SysFreeString(b);
  if (!ok || hr == CO_E_OBJNOTCONNECTED || hr == E_NOINTERFACE) return hr;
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
  if (SUCCEEDED(hr) && (!r.u8(want_result) || !r.u8(want_excep) || r.remaining())) hr = RPC_E_INVALID_DATAPACKET;
  Exported* e = SUCCEEDED(hr) ? find(id) : nullptr;
  if (SUCCEEDED(hr) && !e) hr = CO_E_OBJNOTCONNECTED;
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
  if (FAILED(hr)) GetErrorInfo(0, &info);
  w.i32(hr);
  write_error_info(w, info);
  if (info) info->Release();
  HRESULT mh = write_variant(w, result, *this);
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
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
  VariantClear(&result);
  clear_vals();
  return mh;
}

void ServerConn::handle(const uint8_t* data, size_t size) {
  if (is_closed()) return;
  Reader r(data, size);
  uint8_t type = 0;
  uint32_t call_id = 0;
  if (!r.u8(type) || !r.u32(call_id)) {
    std::fprintf(stderr, "remote: connection %u: truncated request header (%zu bytes); closing it\n", serial_, size);
    request_close();
    return;
  }
  if (type == kRelease) {
    uint64_t id = 0;
    uint32_t count = 0;
    if (!r.u64(id) || !r.u32(count) || r.remaining()) {
      std::fprintf(stderr, "remote: connection %u: malformed release refused\n", serial_);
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
    std::fprintf(stderr, "remote: connection %u: malformed request (type %u, %zu bytes) refused\n", serial_, type,
                 size);
  w.buf.resize(start);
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

// ---------------------------------------------------------------------------
// Listeners

struct Listener {
  DWORD cookie = 0;
  CLSID clsid{};
  std::string path;
  int lock_fd = -1;
  int listen_fd = -1;
  int wake_fd = -1;
  std::shared_ptr<detail::MsgQueue> apt;
  std::thread io;
  std::atomic<bool> stop{false};
  std::vector<std::shared_ptr<ServerConn>> conns;  // I/O thread only (until joined)

  void run();
  void close_conn(size_t index);
  bool read_from(ServerConn& c);
};

std::mutex g_listeners_m;
std::map<DWORD, std::unique_ptr<Listener>>& listeners() {
  static auto* m = new std::map<DWORD, std::unique_ptr<Listener>>;
  return *m;
}
std::atomic<unsigned> g_serial{0};

void Listener::close_conn(size_t index) {
  std::shared_ptr<ServerConn> c = conns[index];
  conns.erase(conns.begin() + static_cast<ptrdiff_t>(index));
  c->mark_closed();
  g_connections.fetch_sub(1);
  // The client's objects are released on the apartment thread.
  detail::queue_post_call(apt, [c] { c->release_all(); });
}

// Reads what is there; queues complete requests. False: close the connection.
bool Listener::read_from(ServerConn& c) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) {
      if (!c.in.empty())
        std::fprintf(stderr, "remote: connection %u closed inside a request (%zu bytes kept)\n", c.serial(),
                     c.in.size());
      return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    c.in.insert(c.in.end(), buf, buf + n);
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  size_t pos = 0;
  while (c.in.size() - pos >= kFrameHeader) {
    uint32_t len = 0;
    std::memcpy(&len, c.in.data() + pos, 4);
    if (len > kMaxFrame) {
      std::fprintf(stderr, "remote: connection %u: request of %u bytes refused; closing it\n", c.serial(), len);
      return false;
    }
    if (c.in.size() - pos - kFrameHeader < len) break;
    auto frame =
        std::make_shared<std::vector<uint8_t>>(c.in.begin() + static_cast<ptrdiff_t>(pos + kFrameHeader),
                                               c.in.begin() + static_cast<ptrdiff_t>(pos + kFrameHeader + len));
    pos += kFrameHeader + len;
    std::shared_ptr<ServerConn> self = c.shared_from_this();
    if (!detail::queue_post_call(apt, [self, frame] { self->handle(frame->data(), frame->size()); })) return false;
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(pos));
  return true;
}

void Listener::run() {
  std::vector<pollfd> fds;
  while (!stop.load()) {
    fds.clear();
    fds.push_back({wake_fd, POLLIN, 0});
    fds.push_back({listen_fd, POLLIN, 0});
    for (auto& c : conns) fds.push_back({c->fd(), static_cast<short>(POLLIN | (c->want_write() ? POLLOUT : 0)), 0});
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      std::perror("remote: poll");
      return;
    }
    if (fds[0].revents) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_fd, &v, sizeof v);
    }
    if (stop.load()) break;
    // Existing connections (indexes in fds are i + 2).
    for (size_t i = conns.size(); i-- > 0;) {
      short re = fds[i + 2].revents;
      ServerConn& c = *conns[i];
      bool ok = true;
      if (re & POLLIN) ok = read_from(c);
      if (ok && (re & (POLLERR | POLLHUP | POLLNVAL)) && !(re & POLLIN)) ok = false;
      if (ok) ok = c.flush();
      if (ok && c.close_requested()) ok = false;
      if (!ok) close_conn(i);
    }
    // Replies queued since the poll began.
    for (size_t i = conns.size(); i-- > 0;)
      if (!conns[i]->flush() || conns[i]->close_requested()) close_conn(i);
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
          std::fprintf(stderr, "remote: connection from another user refused\n");
          ::close(fd);
        } else {
          conns.push_back(std::make_shared<ServerConn>(fd, wake_fd, clsid, ++g_serial));
          g_connections.fetch_add(1);
        }
      }
    }
  }
}

}  // namespace

size_t object_count() { return g_objects.load(); }
size_t connection_count() { return g_connections.load(); }

void set_objects_released_callback(ObjectsReleasedCallback fn, void* context) {
  std::lock_guard<std::mutex> lock(g_callback_m);
  g_callback = fn;
  g_callback_ctx = context;
}

}  // namespace zq::remote

namespace zq::detail {

HRESULT remote_class_registered(DWORD cookie, REFCLSID clsid) {
  using zq::remote::Listener;
  HRESULT hr = S_OK;
  std::string folder = ipc_folder(&hr);
  if (FAILED(hr)) return hr;
  auto l = std::make_unique<Listener>();
  l->cookie = cookie;
  l->clsid = clsid;
  l->path = class_socket_path(folder, clsid);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (l->path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "remote: socket path too long: %s\n", l->path.c_str());
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  std::memcpy(addr.sun_path, l->path.c_str(), l->path.size() + 1);
  // A live server of the class holds the lock; a dead one's lock is gone.
  l->lock_fd = ::open((l->path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (l->lock_fd < 0) return E_ACCESSDENIED;
  if (::flock(l->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(l->lock_fd);
    std::fprintf(stderr, "remote: another running program already serves %s\n", l->path.c_str());
    return HRESULT_FROM_WIN32(ERROR_PIPE_BUSY);
  }
  ::unlink(l->path.c_str());  // stale socket of a server that is gone
  l->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  l->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->listen_fd < 0 || l->wake_fd < 0 ||
      ::bind(l->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(l->path.c_str(), 0600) != 0 || ::listen(l->listen_fd, 64) != 0) {
    std::fprintf(stderr, "remote: cannot listen on %s: %s\n", l->path.c_str(), std::strerror(errno));
    if (l->listen_fd >= 0) ::close(l->listen_fd);
    if (l->wake_fd >= 0) ::close(l->wake_fd);
    ::close(l->lock_fd);
    return E_ACCESSDENIED;
  }
  l->apt = current_queue();
  Listener* raw = l.get();
  l->io = std::thread([raw] { raw->run(); });
  std::lock_guard<std::mutex> lock(zq::remote::g_listeners_m);
  zq::remote::listeners()[cookie] = std::move(l);
  return S_OK;
}

bool serving_class(REFCLSID clsid) {
  std::lock_guard<std::mutex> lock(zq::remote::g_listeners_m);
  for (auto& [cookie, l] : zq::remote::listeners())
    if (l->clsid == clsid) return true;
  return false;
}

void remote_class_revoked(DWORD cookie) {
  std::unique_ptr<zq::remote::Listener> l;
  {
    std::lock_guard<std::mutex> lock(zq::remote::g_listeners_m);
    auto& m = zq::remote::listeners();
    auto it = m.find(cookie);
    if (it == m.end()) return;
    l = std::move(it->second);
    m.erase(it);
  }
  l->stop.store(true);
  zq::remote::wake(l->wake_fd);
  l->io.join();
  ::unlink(l->path.c_str());
  ::close(l->listen_fd);
  ::close(l->wake_fd);
  ::close(l->lock_fd);
  const bool on_apartment = current_queue() == l->apt;
  for (auto& c : l->conns) {
    c->flush();  // replies already queued (the call that ended the loop, say)
    c->mark_closed();
    zq::remote::g_connections.fetch_sub(1);
    if (on_apartment)
      c->release_all();
    else
      queue_post_call(l->apt, [c] { c->release_all(); });
  }
}

}  // namespace zq::detail

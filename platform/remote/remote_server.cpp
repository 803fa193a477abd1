// Serving classes to other processes: the socket of each class registered
// for CLSCTX_LOCAL_SERVER, its I/O thread (accepting clients, writing what
// their connections could not send at once), and the requests handed to the
// apartment thread that registered the class. While that thread waits in
// GetMessage it reads its clients' requests itself, so that a request wakes
// one thread, not two; while it waits elsewhere (or not at all), the I/O
// thread reads them and queues them for it. One client's connection is in
// remote_server_conn.cpp.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ipc/ipc.h"
#include "platform/remote/msgloop_internal.h"
#include "platform/remote/remote.h"
#include "platform/remote/remote_internal.h"
#include "platform/remote/remote_server_internal.h"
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

std::atomic<size_t> g_connections{0};
std::atomic<uint64_t> g_io_rounds{0};
std::atomic<uint64_t> g_accept_failures{0};
// Request data held for all clients (kMaxBufferedRequests): frames being
// received and frames waiting for the apartment thread.
std::atomic<size_t> g_request_bytes{0};

// A request on its way to the apartment thread; its bytes count until it has
// run (or was dropped with the queue).
struct QueuedFrame {
  std::vector<uint8_t> bytes;
  std::shared_ptr<ServerConn> conn;
  QueuedFrame(const uint8_t* p, size_t n, std::shared_ptr<ServerConn> c) : bytes(p, p + n), conn(std::move(c)) {
    conn->queued += n;
    g_request_bytes += n;
  }
  ~QueuedFrame() {
    conn->queued -= bytes.size();
    g_request_bytes -= bytes.size();
  }
  QueuedFrame(const QueuedFrame&) = delete;
  QueuedFrame& operator=(const QueuedFrame&) = delete;
};

// ---------------------------------------------------------------------------
// Listeners

struct Listener final : detail::WaitSource {
  DWORD cookie = 0;
  CLSID clsid{};
  std::string path;
  int lock_fd = -1;
  int listen_fd = -1;
  int wake_fd = -1;
  std::shared_ptr<detail::MsgQueue> apt;
  std::thread io;
  std::atomic<bool> stop{false};
  // Held by whichever thread reads requests, closes, accepts or looks at
  // the connections (the I/O thread or the apartment thread); every member
  // below is under it.
  std::mutex io_m;
  std::vector<std::shared_ptr<ServerConn>> conns;
  // Whether the listening socket is polled. Off while no descriptor is left
  // for a client, until retry_at or a connection closes.
  bool accepting = true;
  bool out_of_descriptors = false;  // a line about it was written
  std::chrono::steady_clock::time_point retry_at;
  // The apartment thread reads the requests itself (it waits in GetMessage):
  // the I/O thread does not watch them.
  bool apartment_reads = false;
  std::vector<std::shared_ptr<ServerConn>> apartment_polled;  // the apartment's wait, as add_fds gave it
  std::vector<uint8_t> read_buf = std::vector<uint8_t>(65536);

  void run();
  void accept_one();
  void close_conn(size_t index);
  size_t index_of(const std::shared_ptr<ServerConn>& c) const;
  bool watch(std::vector<pollfd>& fds, std::vector<std::shared_ptr<ServerConn>>& polled, bool io_thread);
  bool read_from(size_t index);
  bool make_room(size_t index, size_t n);
  bool take_frames(ServerConn& c);

  // WaitSource (the apartment thread)
  int add_fds(std::vector<pollfd>& fds, bool claim) override;
  void take(const pollfd* fds, size_t n) override;
  void watch_elsewhere() override;
  void claim() override;
};

std::mutex g_listeners_m;
std::map<DWORD, std::shared_ptr<Listener>>& listeners() {
  static auto* m = new std::map<DWORD, std::shared_ptr<Listener>>;
  return *m;
}
std::atomic<unsigned> g_serial{0};

size_t Listener::index_of(const std::shared_ptr<ServerConn>& c) const {
  auto it = std::find(conns.begin(), conns.end(), c);
  return it == conns.end() ? conns.size() : static_cast<size_t>(it - conns.begin());
}

// Appends the connections to a wait, each with its entry in `polled`: the
// I/O thread watches every one (for a hang-up, and for room for what it has
// to write), and reads those the apartment does not; the apartment thread
// watches those it reads. A client held for its unread replies is not read.
// True when one is held for the replies of all clients (it is looked at
// again after a while: other threads' connections may have made room).
bool Listener::watch(std::vector<pollfd>& fds, std::vector<std::shared_ptr<ServerConn>>& polled, bool io_thread) {
  const ReplyBounds bounds = reply_bounds();
  bool held_for_all = false;
  for (auto& c : conns) {
    const int held = c->held(bounds);
    held_for_all = held_for_all || held == 2;
    const bool read = !held && !(io_thread && apartment_reads);
    const short events = static_cast<short>((read ? POLLIN : 0) | (io_thread && c->want_write() ? POLLOUT : 0));
    if (!events && !io_thread) continue;
    fds.push_back({c->fd(), events, 0});
    polled.push_back(c);
  }
  return held_for_all;
}

void Listener::close_conn(size_t index) {
  std::shared_ptr<ServerConn> c = conns[index];
  conns.erase(conns.begin() + static_cast<ptrdiff_t>(index));
  g_request_bytes -= c->in.size();
  std::vector<uint8_t>().swap(c->in);
  c->mark_closed();
  g_connections.fetch_sub(1);
  accepting = true;  // its descriptor is free
  // The client's objects are released on the apartment thread (which then
  // also leaves a wait on the closed socket).
  detail::queue_post_call(apt, [c] { c->release_all(); });
  // The I/O thread leaves its wait too, so that the socket goes now.
  wake(wake_fd);
}

// Room for n more bytes of request data of connection `index`: while all
// clients' request data would pass the bound, the newest connection after it
// that holds such data is closed. False when the data does not fit even so
// (then it is this connection that goes).
bool Listener::make_room(size_t index, size_t n) {
  while (g_request_bytes.load() + n > kMaxBufferedRequests) {
    size_t newest = conns.size();
    while (newest-- > index + 1 && conns[newest]->in.empty() && conns[newest]->queued.load() == 0) {
    }
    if (newest <= index || newest >= conns.size()) {
      request_log("remote: connection %u: requests of all clients past %zu bytes; closing it\n", conns[index]->serial(),
                  kMaxBufferedRequests);
      return false;
    }
    request_log("remote: connection %u: requests of all clients past %zu bytes; closing it for an older one\n",
                conns[newest]->serial(), kMaxBufferedRequests);
    close_conn(newest);
  }
  return true;
}

// Hands the complete requests received to the apartment thread. False: the
// connection is to be closed (a frame larger than any request).
bool Listener::take_frames(ServerConn& c) {
  size_t pos = 0;
  bool ok = true;
  while (c.in.size() - pos >= kFrameHeader) {
    uint32_t len = 0;
    std::memcpy(&len, c.in.data() + pos, 4);
    if (len > kMaxRequestFrame) {
      request_log("remote: connection %u: request of %u bytes refused; closing it\n", c.serial(), len);
      ok = false;
      break;
    }
    if (c.in.size() - pos - kFrameHeader < len) break;
    auto frame = std::make_shared<QueuedFrame>(c.in.data() + pos + kFrameHeader, len, c.shared_from_this());
    pos += kFrameHeader + len;
    if (!detail::queue_post_call(apt, [frame] { frame->conn->handle(frame->bytes.data(), frame->bytes.size()); })) {
      ok = false;
      break;
    }
  }
  // What was handed on (or refused) no longer counts here.
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(pos));
  g_request_bytes -= pos;
  if (c.in.empty() && c.in.capacity() > 65536) std::vector<uint8_t>().swap(c.in);
  return ok;
}

// Reads what is there; queues complete requests. False: close the connection.
bool Listener::read_from(size_t index) {
  ServerConn& c = *conns[index];
  uint8_t* buf = read_buf.data();
  const size_t size = read_buf.size();
  for (;;) {
    ssize_t n = ::recv(c.fd(), buf, size, MSG_DONTWAIT);
    if (n == 0) {
      if (!c.in.empty())
        request_log("remote: connection %u closed inside a request (%zu bytes kept)\n", c.serial(), c.in.size());
      return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    if (!make_room(index, static_cast<size_t>(n))) return false;
    c.in.insert(c.in.end(), buf, buf + n);
    g_request_bytes += static_cast<size_t>(n);
    if (!take_frames(c)) return false;
    if (static_cast<size_t>(n) < size || c.held(reply_bounds())) break;
  }
  return true;
}

void Listener::accept_one() {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return;  // that client gave up, say
    // The client stays queued; polling the socket would only spin.
    g_accept_failures.fetch_add(1);
    accepting = false;
    retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptRetryMs);
    if (!out_of_descriptors)
      request_log("remote: cannot accept a new client (%s); waiting for a descriptor to be freed\n",
                  std::strerror(err));
    out_of_descriptors = true;
    return;
  }
  if (out_of_descriptors) request_log("remote: accepting new clients again\n");
  out_of_descriptors = false;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    std::fprintf(stderr, "remote: connection from another user refused\n");
    ::close(fd);
    return;
  }
  conns.push_back(std::make_shared<ServerConn>(fd, wake_fd, clsid, ++g_serial, apt));
  conns.back()->enlist();
  g_connections.fetch_add(1);
  // The apartment thread adds the new client to its wait.
  if (apartment_reads) detail::queue_wake(*apt);
}

void Listener::run() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<ServerConn>> polled;  // fds[i + 2] is polled[i]'s
  while (!stop.load()) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(io_m);
      if (!accepting && std::chrono::steady_clock::now() >= retry_at) accepting = true;
      fds.clear();
      polled.clear();
      fds.push_back({wake_fd, POLLIN, 0});
      fds.push_back({accepting ? listen_fd : -1, POLLIN, 0});
      const bool held_for_all = watch(fds, polled, true);
      if (!accepting) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(retry_at - std::chrono::steady_clock::now()).count();
        timeout = static_cast<int>(std::max<int64_t>(1, left));
      }
      if (held_for_all && (timeout < 0 || timeout > static_cast<int>(kAcceptRetryMs)))
        timeout = static_cast<int>(kAcceptRetryMs);
    }
    int rc = ::poll(fds.data(), fds.size(), timeout);
    g_io_rounds.fetch_add(1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      std::perror("remote: poll");
      return;
    }
    if (fds[0].revents) detail::clear_eventfd(wake_fd);
    if (stop.load()) break;
    std::lock_guard<std::mutex> lock(io_m);
    const ReplyBounds bounds = reply_bounds();
    bool flushed = false;
    // The connections polled that are still open (the apartment thread may
    // have closed some meanwhile).
    for (size_t k = polled.size(); k-- > 0;) {
      const short re = fds[k + 2].revents;
      const size_t i = index_of(polled[k]);
      if (i == conns.size()) continue;
      ServerConn& c = *conns[i];
      bool ok = true;
      // A client that closed its end: what it sent before is read first,
      // unless it is held (then nothing more of it is read).
      if (re & POLLIN)
        ok = read_from(i);
      else if (re & (POLLERR | POLLHUP | POLLNVAL))
        ok = !c.held(bounds) && read_from(i);
      flushed = flushed || (re & POLLOUT);
      if (ok) ok = c.flush();
      if (ok && c.close_requested()) ok = false;
      if (!ok) close_conn(i);
    }
    // Replies queued since the poll began.
    for (size_t i = conns.size(); i-- > 0;)
      if (!conns[i]->flush() || conns[i]->close_requested()) close_conn(i);
    if (fds[1].revents & POLLIN) accept_one();
    // Replies taken may have let a held client be read again.
    if (flushed && apartment_reads) detail::queue_wake(*apt);
  }
}

int Listener::add_fds(std::vector<pollfd>& fds, bool claim) {
  std::lock_guard<std::mutex> lock(io_m);
  apartment_polled.clear();
  if (stop.load() || !(claim || apartment_reads)) return -1;
  // The I/O thread stops watching the requests at its next round.
  apartment_reads = true;
  return watch(fds, apartment_polled, false) ? static_cast<int>(kAcceptRetryMs) : -1;
}

void Listener::take(const pollfd* fds, size_t n) {
  std::lock_guard<std::mutex> lock(io_m);
  if (stop.load()) return;
  for (size_t k = 0; k < n && k < apartment_polled.size(); ++k) {
    if (!fds[k].revents) continue;
    const size_t i = index_of(apartment_polled[k]);
    if (i == conns.size()) continue;
    if (!read_from(i)) close_conn(i);
  }
  apartment_polled.clear();
}

void Listener::claim() {
  std::lock_guard<std::mutex> lock(io_m);
  // The I/O thread stops watching the requests at its next round.
  if (!stop.load()) apartment_reads = true;
}

void Listener::watch_elsewhere() {
  std::lock_guard<std::mutex> lock(io_m);
  if (!apartment_reads || stop.load()) return;
  apartment_reads = false;
  wake(wake_fd);
}

}  // namespace

size_t connection_count() { return g_connections.load(); }

ServerCounters server_counters() {
  return {unread_reply_bytes(), unread_reply_peak(), g_io_rounds.load(), g_accept_failures.load()};
}

}  // namespace zq::remote

namespace zq::detail {

HRESULT remote_class_registered(DWORD cookie, REFCLSID clsid) {
  using zq::remote::Listener;
  HRESULT hr = S_OK;
  std::string folder = ipc_folder(&hr);
  if (FAILED(hr)) return hr;
  auto l = std::make_shared<Listener>();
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
  queue_add_source(l->apt, l);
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
  std::shared_ptr<zq::remote::Listener> l;
  {
    std::lock_guard<std::mutex> lock(zq::remote::g_listeners_m);
    auto& m = zq::remote::listeners();
    auto it = m.find(cookie);
    if (it == m.end()) return;
    l = std::move(it->second);
    m.erase(it);
  }
  {
    // Under the lock: the apartment thread no longer reads (or is done).
    std::lock_guard<std::mutex> lock(l->io_m);
    l->stop.store(true);
  }
  queue_remove_source(l->apt, l.get());
  zq::remote::wake(l->wake_fd);
  l->io.join();
  ::unlink(l->path.c_str());
  ::close(l->listen_fd);
  ::close(l->lock_fd);
  const bool on_apartment = current_queue() == l->apt;
  std::vector<std::shared_ptr<zq::remote::ServerConn>> conns;
  {
    std::lock_guard<std::mutex> lock(l->io_m);
    conns.swap(l->conns);
  }
  for (auto& c : conns) {
    c->flush();  // replies already queued (the call that ended the loop, say)
    zq::remote::g_request_bytes -= c->in.size();
    std::vector<uint8_t>().swap(c->in);
    c->mark_closed();
    zq::remote::g_connections.fetch_sub(1);
    if (on_apartment)
      c->release_all();
    else
      queue_post_call(l->apt, [c] { c->release_all(); });
  }
  // Closed once no connection can wake it (another apartment's reply may
  // close one of them until it is marked closed).
  ::close(l->wake_fd);
  zq::remote::request_log_flush();
}

}  // namespace zq::detail

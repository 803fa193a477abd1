#include "platform/ipc/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ipc/ipc.h"
#include "platform/sync/clock.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/system/sysinfo.h"
#include "platform/text/utf.h"

namespace zq {
namespace {

// ---------------------------------------------------------------------------
// Wire conventions.
constexpr char kMessage = 'M';    // header byte of every data message
constexpr char kReqOpen = 'O';    // client -> listener: give me an instance
constexpr char kReqProbe = 'P';   // client -> listener: is an instance free?
constexpr char kAccepted = 'A';   // listener -> client
constexpr char kBusy = 'B';       // listener -> client
constexpr size_t kReplySize = 8;  // status, pipe type, 2 spare bytes, default time-out (LE)
constexpr int kHandshakeSeconds = 10;

// ---------------------------------------------------------------------------
// Names.

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

struct ParsedName {
  std::string host;  // UTF-8
  std::string name;  // UTF-8, after "pipe\"
};

// Splits "\\host\pipe\name"; false when the text is not a pipe name.
bool parse_pipe_name(std::u16string_view text, ParsedName* out) {
  if (!is_pipe_name(text)) return false;
  size_t host_end = 2;
  while (host_end < text.size() && !is_sep(text[host_end])) ++host_end;
  out->host = utf16_to_utf8(text.substr(2, host_end - 2));
  out->name = utf16_to_utf8(text.substr(host_end + 6));
  return !out->name.empty();
}

std::string socket_path_for(const std::string& name) {
  std::string lowered = name;
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  std::string escaped;
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += hex[c >> 4];
      escaped += hex[c & 15];
    }
  }
  std::string base = zq::ipc_prefix() + "pipe-";
  constexpr size_t kMax = sizeof(sockaddr_un::sun_path) - 1;
  if (base.size() + escaped.size() > kMax) {
    char tail[20];
    std::snprintf(tail, sizeof(tail), "~%016llx", static_cast<unsigned long long>(zq::fnv1a64(lowered)));
    size_t room = kMax > base.size() + 17 ? kMax - base.size() - 17 : 0;
    escaped = escaped.substr(0, room) + tail;
  }
  return base + escaped;
}

// Resolves a pipe name to its socket path; empty with the last error set.
std::string resolve(std::u16string_view text, bool server) {
  ParsedName p;
  if (!parse_pipe_name(text, &p)) {
    SetLastError(server ? ERROR_INVALID_NAME : ERROR_FILE_NOT_FOUND);
    return {};
  }
  if (!is_local_host_name(p.host)) {
    SetLastError(server ? ERROR_INVALID_NAME : ERROR_BAD_NETPATH);
    return {};
  }
  std::string path = socket_path_for(p.name);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {  // the prefix alone is too long
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return {};
  }
  return path;
}

bool fill_addr(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// ---------------------------------------------------------------------------
// A connected socket, closed with its last holder (readers keep a copy, so a
// disconnect never closes a descriptor under a blocked call).
struct Socket {
  int fd;
  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  void shut() { ::shutdown(fd, SHUT_RDWR); }
};
using SocketPtr = std::shared_ptr<Socket>;

bool can_read(DWORD access) { return access & (GENERIC_READ | GENERIC_ALL | 0x0001u /*FILE_READ_DATA*/); }
bool can_write(DWORD access) {
  return access & (GENERIC_WRITE | GENERIC_ALL | 0x0002u /*FILE_WRITE_DATA*/ | 0x0004u /*FILE_APPEND_DATA*/);
}

// ---------------------------------------------------------------------------
// One end of a pipe: message I/O over a socket with the remainder of a
// message that did not fit the reader's buffer.
class PipeEnd : public KernelObject {
 public:
  const char* kind() const override { return "pipe"; }

  bool read(void* buffer, DWORD size, DWORD* done) override {
    if (done) *done = 0;
    if (!readable_) return fail(ERROR_ACCESS_DENIED);
    if (!buffer && size) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> rl(read_lock_);
    DWORD n = 0;
    if (rest_off_ < rest_.size()) {
      n = take_rest(buffer, size);
      if (done) *done = n;
      if (rest_off_ < rest_.size() && message_read_) return fail(ERROR_MORE_DATA);
      return true;
    }
    SocketPtr s;
    if (!current_socket(&s, true)) return false;
    ssize_t len = peek_length(s->fd, 0);
    if (len < 0) return false;
    if (static_cast<size_t>(len) <= size) {
      if (!receive(s->fd, buffer, static_cast<size_t>(len))) return false;
      if (done) *done = static_cast<DWORD>(len);
      return true;
    }
    rest_.resize(static_cast<size_t>(len));
    rest_off_ = 0;
    if (!receive(s->fd, rest_.data(), rest_.size())) {
      rest_.clear();
      return false;
    }
    n = take_rest(buffer, size);
    if (done) *done = n;
    if (message_read_) return fail(ERROR_MORE_DATA);
    return true;
  }

  bool write(const void* buffer, DWORD size, DWORD* done) override {
    if (done) *done = 0;
    if (!writable_) return fail(ERROR_ACCESS_DENIED);
    if (!buffer && size) return fail(ERROR_INVALID_PARAMETER);
    SocketPtr s;
    if (!current_socket(&s, false)) return false;
    char header = kMessage;
    iovec iov[2] = {{&header, 1}, {const_cast<void*>(buffer), size}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    bool grown = false;
    for (;;) {
      ssize_t r = ::sendmsg(s->fd, &msg, MSG_NOSIGNAL);
      if (r >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EMSGSIZE && !grown) {  // one message larger than the send buffer
        int want = static_cast<int>(std::min<size_t>(size_t{size} + 4096, 64u << 20));
        ::setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof(want));
        grown = true;
        continue;
      }
      if (errno == EMSGSIZE || errno == ENOBUFS) return fail(ERROR_NOT_ENOUGH_QUOTA);
      return fail_errno(errno);
    }
    if (done) *done = size;
    return true;
  }

  // Waits until the peer has read everything written (as the original does).
  bool flush() override {
    SocketPtr s;
    if (!current_socket(&s, false)) return false;
    for (;;) {
      // A closed peer first: its end drops what it had not read.
      pollfd p{s->fd, 0, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) return fail(ERROR_BROKEN_PIPE);
      int queued = 0;
      if (::ioctl(s->fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  bool peek(void* buffer, DWORD size, DWORD* read, DWORD* total, DWORD* left) {
    if (read) *read = 0;
    if (total) *total = 0;
    if (left) *left = 0;
    std::lock_guard<std::mutex> rl(read_lock_);
    if (rest_off_ < rest_.size()) {
      size_t avail = rest_.size() - rest_off_;
      size_t n = std::min<size_t>(avail, buffer ? size : 0);
      if (n) std::memcpy(buffer, rest_.data() + rest_off_, n);
      if (read) *read = static_cast<DWORD>(n);
      if (total) *total = static_cast<DWORD>(avail);
      if (left) *left = static_cast<DWORD>(avail - n);
      return true;
    }
    SocketPtr s;
    if (!current_socket(&s, true)) return false;
    ssize_t len = peek_length(s->fd, MSG_DONTWAIT);
    if (len < 0) {
      if (GetLastError() == ERROR_NO_DATA) return true;  // nothing waiting
      return false;
    }
    size_t n = std::min<size_t>(static_cast<size_t>(len), buffer ? size : 0);
    if (n) {
      char header = 0;
      iovec iov[2] = {{&header, 1}, {buffer, n}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      if (::recvmsg(s->fd, &msg, MSG_PEEK | MSG_DONTWAIT) < 0) return fail_errno(errno);
    }
    if (read) *read = static_cast<DWORD>(n);
    if (total) *total = static_cast<DWORD>(len);
    if (left) *left = static_cast<DWORD>(static_cast<size_t>(len) - n);
    return true;
  }

  bool has_unread() {
    std::lock_guard<std::mutex> rl(read_lock_);
    if (rest_off_ < rest_.size()) return true;
    SocketPtr s;
    if (!current_socket(&s, true)) return false;
    char h;
    return ::recv(s->fd, &h, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  bool set_read_mode(DWORD mode) {
    if (mode & PIPE_NOWAIT) return fail(ERROR_INVALID_PARAMETER);
    bool message = (mode & PIPE_READMODE_MESSAGE) != 0;
    if (message && !message_type_) return fail(ERROR_INVALID_PARAMETER);
    message_read_ = message;
    return true;
  }

  bool message_read() const { return message_read_; }
  virtual void info(DWORD* flags, DWORD* out_size, DWORD* in_size, DWORD* max_instances) const = 0;

 protected:
  // The connected socket, or false with the state's error set.
  virtual bool current_socket(SocketPtr* out, bool for_read) = 0;

  void clear_rest() {
    std::lock_guard<std::mutex> rl(read_lock_);
    rest_.clear();
    rest_off_ = 0;
  }

  static bool fail(DWORD code) {
    SetLastError(code);
    return false;
  }
  static bool fail_errno(int err) {
    if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return fail(ERROR_BROKEN_PIPE);
    set_last_error_from_errno(err);
    return false;
  }

  bool readable_ = true;
  bool writable_ = true;
  bool message_type_ = true;
  std::atomic<bool> message_read_{false};  // changed by SetNamedPipeHandleState at any time

 private:
  DWORD take_rest(void* buffer, DWORD size) {
    size_t n = std::min<size_t>(size, rest_.size() - rest_off_);
    if (n) std::memcpy(buffer, rest_.data() + rest_off_, n);
    rest_off_ += n;
    if (rest_off_ >= rest_.size()) {
      rest_.clear();
      rest_off_ = 0;
    }
    return static_cast<DWORD>(n);
  }

  // Length of the next message's data (without header). -1 with the last
  // error set: 109 at the end of the stream, ERROR_NO_DATA (232) when
  // MSG_DONTWAIT finds nothing.
  static ssize_t peek_length(int fd, int flags) {
    for (;;) {
      char header = 0;
      ssize_t r = ::recv(fd, &header, 1, MSG_PEEK | MSG_TRUNC | flags);
      if (r > 0) return r - 1;
      if (r == 0) {
        SetLastError(ERROR_BROKEN_PIPE);
        return -1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        SetLastError(ERROR_NO_DATA);
        return -1;
      }
      fail_errno(errno);
      return -1;
    }
  }

  // Takes the next message whole into a buffer known to be large enough.
  static bool receive(int fd, void* buffer, size_t len) {
    for (;;) {
      char header = 0;
      iovec iov[2] = {{&header, 1}, {buffer, len}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      ssize_t r = ::recvmsg(fd, &msg, 0);
      if (r > 0) {
        if (msg.msg_flags & MSG_TRUNC) return fail(ERROR_MORE_DATA);  // cannot happen: sized by peek
        return true;
      }
      if (r == 0) return fail(ERROR_BROKEN_PIPE);
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
  }

  std::mutex read_lock_;  // serialises readers; guards rest_
  std::vector<char> rest_;
  size_t rest_off_ = 0;
};

// ---------------------------------------------------------------------------
// The client end.
class ClientEnd final : public PipeEnd {
 public:
  ClientEnd(int fd, DWORD access, bool message_type) : socket_(std::make_shared<Socket>(fd)) {
    message_type_ = message_type;
    readable_ = can_read(access);
    writable_ = can_write(access);
  }
  void on_last_handle_closed() override { socket_->shut(); }
  void info(DWORD* flags, DWORD* out_size, DWORD* in_size, DWORD* max_instances) const override {
    if (flags) *flags = PIPE_CLIENT_END | (message_type_ ? PIPE_TYPE_MESSAGE : 0);
    if (out_size) *out_size = 0;
    if (in_size) *in_size = 0;
    if (max_instances) *max_instances = 0;
  }

 protected:
  bool current_socket(SocketPtr* out, bool) override {
    *out = socket_;
    return true;
  }

 private:
  SocketPtr socket_;
};

class ServerEnd;

// All instances of one pipe in this process, their listening socket and the
// thread that hands clients to free instances.
struct Listener {
  std::string path, lock_path;
  int listen_fd = -1;
  int lock_fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  DWORD max_instances = 1;
  DWORD default_timeout = 50;
  DWORD open_mode = 0;
  DWORD pipe_mode = 0;
  DWORD out_size = 0, in_size = 0;

  std::mutex m;  // guards the instances and their state
  std::condition_variable cv;
  std::vector<ServerEnd*> instances;

  void run();
  void serve(int fd);
  ServerEnd* free_instance();
};

enum class State { Listening, Connected, Disconnected, Closed };

class ServerEnd final : public PipeEnd {
 public:
  ServerEnd(std::shared_ptr<Listener> l, DWORD open_mode, DWORD pipe_mode) : listener_(std::move(l)) {
    readable_ = (open_mode & PIPE_ACCESS_INBOUND) != 0;
    writable_ = (open_mode & PIPE_ACCESS_OUTBOUND) != 0;
    message_type_ = (pipe_mode & PIPE_TYPE_MESSAGE) != 0;
    message_read_ = (pipe_mode & PIPE_READMODE_MESSAGE) != 0;
  }
  ~ServerEnd() override { unregister(); }

  void on_last_handle_closed() override { unregister(); }

  void info(DWORD* flags, DWORD* out_size, DWORD* in_size, DWORD* max_instances) const override {
    if (flags) *flags = PIPE_SERVER_END | (message_type_ ? PIPE_TYPE_MESSAGE : 0);
    if (out_size) *out_size = listener_->out_size;
    if (in_size) *in_size = listener_->in_size;
    if (max_instances) *max_instances = listener_->max_instances;
  }

  bool connect() {
    Listener& l = *listener_;
    std::unique_lock<std::mutex> g(l.m);
    if (state_ == State::Connected) return fail(ERROR_PIPE_CONNECTED);
    if (state_ == State::Closed) return fail(ERROR_INVALID_HANDLE);
    state_ = State::Listening;
    l.cv.wait(g, [&] { return state_ != State::Listening; });
    if (state_ == State::Connected) return true;
    return fail(ERROR_OPERATION_ABORTED);
  }

  bool disconnect() {
    SocketPtr old;
    {
      std::lock_guard<std::mutex> g(listener_->m);
      if (state_ == State::Closed) return fail(ERROR_INVALID_HANDLE);
      old = std::move(socket_);
      state_ = State::Disconnected;
    }
    if (old) old->shut();
    clear_rest();
    return true;
  }

  // Called by the listener's thread under its lock.
  bool listening() const { return state_ == State::Listening; }
  void attach(SocketPtr s) {
    socket_ = std::move(s);
    state_ = State::Connected;
  }

 protected:
  bool current_socket(SocketPtr* out, bool) override {
    std::lock_guard<std::mutex> g(listener_->m);
    switch (state_) {
      case State::Connected: *out = socket_; return true;
      case State::Listening: return fail(ERROR_PIPE_LISTENING);
      case State::Disconnected: return fail(ERROR_PIPE_NOT_CONNECTED);
      case State::Closed: break;
    }
    return fail(ERROR_INVALID_HANDLE);
  }

 private:
  void unregister();

  std::shared_ptr<Listener> listener_;
  State state_ = State::Listening;  // guarded by listener_->m
  SocketPtr socket_;                // guarded by listener_->m
  bool registered_ = true;          // guarded by listener_->m
};

// The pipes this process serves, by socket path. The lock is held while a
// listener is created or torn down, so that a new creator of the same name
// never meets the old one's file lock.
std::mutex g_registry_lock;
std::map<std::string, std::shared_ptr<Listener>>& registry() {
  static auto* r = new std::map<std::string, std::shared_ptr<Listener>>;
  return *r;
}

void stop_listener(const std::shared_ptr<Listener>& l) {
  // Called with g_registry_lock held and no instance left.
  auto it = registry().find(l->path);
  if (it != registry().end() && it->second == l) registry().erase(it);
  char b = 1;
  ssize_t ignored = ::write(l->wake[1], &b, 1);
  (void)ignored;
  if (l->thread.joinable()) l->thread.join();
  ::close(l->listen_fd);
  ::close(l->wake[0]);
  ::close(l->wake[1]);
  ::unlink(l->path.c_str());
  ::unlink(l->lock_path.c_str());  // while still holding the lock
  ::close(l->lock_fd);
}

void ServerEnd::unregister() {
  std::lock_guard<std::mutex> reg(g_registry_lock);
  SocketPtr old;
  bool last = false;
  {
    std::lock_guard<std::mutex> g(listener_->m);
    if (!registered_) return;
    registered_ = false;
    state_ = State::Closed;
    old = std::move(socket_);
    auto& v = listener_->instances;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    last = v.empty();
    listener_->cv.notify_all();
  }
  if (old) old->shut();
  if (last) stop_listener(listener_);
}

ServerEnd* Listener::free_instance() {
  for (ServerEnd* e : instances)
    if (e->listening()) return e;
  return nullptr;
}

void Listener::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(fd);
    }
  }
}

void Listener::serve(int fd) {
  timeval tv{kHandshakeSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  char req = 0;
  ssize_t r;
  do r = ::recv(fd, &req, 1, 0);
  while (r < 0 && errno == EINTR);
  if (r != 1 || (req != kReqOpen && req != kReqProbe)) {
    ::close(fd);
    return;
  }
  unsigned char reply[kReplySize] = {};
  for (int i = 0; i < 4; ++i) reply[4 + i] = static_cast<unsigned char>(default_timeout >> (8 * i));
  std::lock_guard<std::mutex> g(m);
  ServerEnd* e = free_instance();
  reply[0] = e ? kAccepted : kBusy;
  reply[1] = (pipe_mode & PIPE_TYPE_MESSAGE) ? 1 : 0;
  bool sent = ::send(fd, reply, sizeof(reply), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(reply));
  if (!e || req != kReqOpen || !sent) {
    ::close(fd);
    return;
  }
  tv = timeval{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  e->attach(std::make_shared<Socket>(fd));
  cv.notify_all();
}

// Takes the cross-process lock of a pipe name: 0, or the error (231 when a
// live process holds it).
DWORD take_name_lock(const std::string& lock_path, int* out_fd) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return win32_from_errno(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      return err == EWOULDBLOCK ? static_cast<DWORD>(ERROR_PIPE_BUSY) : win32_from_errno(err);
    }
    // The file may have been unlinked by its last owner between our open and
    // our lock: then the lock guards nothing, try again.
    struct stat a {
    }, b{};
    if (::fstat(fd, &a) == 0 && ::stat(lock_path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
      *out_fd = fd;
      return 0;
    }
    ::close(fd);
  }
  return ERROR_PIPE_BUSY;
}

HANDLE create_pipe(std::u16string_view name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD out_size,
                   DWORD in_size, DWORD timeout) {
  DWORD access = open_mode & PIPE_ACCESS_DUPLEX;
  if (access == 0 || (open_mode & FILE_FLAG_OVERLAPPED) || (pipe_mode & PIPE_NOWAIT) ||
      ((pipe_mode & PIPE_READMODE_MESSAGE) && !(pipe_mode & PIPE_TYPE_MESSAGE)) || max_instances == 0 ||
      max_instances > PIPE_UNLIMITED_INSTANCES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string path = resolve(name, true);
  if (path.empty()) return INVALID_HANDLE_VALUE;

  std::unique_lock<std::mutex> reg(g_registry_lock);
  std::shared_ptr<Listener> l;
  auto it = registry().find(path);
  if (it != registry().end()) {
    l = it->second;
    if (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if ((l->pipe_mode & PIPE_TYPE_MESSAGE) != (pipe_mode & PIPE_TYPE_MESSAGE) ||
        (l->open_mode & PIPE_ACCESS_DUPLEX) != access) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> g(l->m);
    if (l->max_instances != PIPE_UNLIMITED_INSTANCES && l->instances.size() >= l->max_instances) {
      SetLastError(ERROR_PIPE_BUSY);
      return INVALID_HANDLE_VALUE;
    }
  } else {
    l = std::make_shared<Listener>();
    l->path = path;
    l->lock_path = path + ".lock";
    l->max_instances = max_instances;
    l->default_timeout = timeout ? timeout : 50;
    l->open_mode = open_mode;
    l->pipe_mode = pipe_mode;
    l->out_size = out_size;
    l->in_size = in_size;
    zq::ensure_ipc_folder(path);
    DWORD err = take_name_lock(l->lock_path, &l->lock_fd);
    if (err) {
      SetLastError(err);
      return INVALID_HANDLE_VALUE;
    }
    auto undo = [&](int e) {
      if (l->listen_fd >= 0) ::close(l->listen_fd);
      ::unlink(l->lock_path.c_str());
      ::close(l->lock_fd);
      set_last_error_from_errno(e);
      return INVALID_HANDLE_VALUE;
    };
    ::unlink(path.c_str());  // a stale socket of a process that is gone
    l->listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (l->listen_fd < 0) return undo(errno);
    sockaddr_un addr;
    fill_addr(path, &addr);
    if (::bind(l->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(l->listen_fd, 64) != 0)
      return undo(errno);
    if (::pipe2(l->wake, O_CLOEXEC) != 0) return undo(errno);
    Listener* raw = l.get();
    l->thread = std::thread([raw] { raw->run(); });
    registry()[path] = l;
  }
  auto end = std::make_shared<ServerEnd>(l, open_mode, pipe_mode);
  {
    std::lock_guard<std::mutex> g(l->m);
    l->instances.push_back(end.get());
  }
  reg.unlock();
  HANDLE h = handle_insert(end);
  if (!h) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;  // `end` unregisters as it dies
  }
  return h;
}

// Connects to a pipe's listener and sends a request. The reply's status, or
// 0 with the last error set (2 when nothing listens).
char request(const std::string& path, char req, int* out_fd, DWORD* default_timeout, bool* message_type = nullptr) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return 0;
  }
  sockaddr_un addr;
  fill_addr(path, &addr);
  int r;
  do r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    // No socket file, or one whose owner is gone: no such pipe.
    if (err == ENOENT || err == ECONNREFUSED)
      SetLastError(ERROR_FILE_NOT_FOUND);
    else if (err == EAGAIN)
      SetLastError(ERROR_PIPE_BUSY);
    else
      set_last_error_from_errno(err);
    return 0;
  }
  timeval tv{kHandshakeSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  unsigned char reply[kReplySize] = {};
  ssize_t n = -1;
  if (::send(fd, &req, 1, MSG_NOSIGNAL) == 1) {
    do n = ::recv(fd, reply, sizeof(reply), 0);
    while (n < 0 && errno == EINTR);
  }
  if (n != static_cast<ssize_t>(sizeof(reply)) || (reply[0] != kAccepted && reply[0] != kBusy)) {
    ::close(fd);
    SetLastError(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (default_timeout) {
    *default_timeout = 0;
    for (int i = 0; i < 4; ++i) *default_timeout |= static_cast<DWORD>(reply[4 + i]) << (8 * i);
  }
  if (message_type) *message_type = reply[1] != 0;
  if (reply[0] == kAccepted && out_fd) {
    tv = timeval{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    *out_fd = fd;
  } else {
    ::close(fd);
  }
  return static_cast<char>(reply[0]);
}

BOOL wait_pipe(std::u16string_view name, DWORD timeout) {
  std::string path = resolve(name, false);
  if (path.empty()) return FALSE;
  DWORD def = 50;
  char status = request(path, kReqProbe, nullptr, &def);
  if (status == kAccepted) return TRUE;
  if (status == 0) return FALSE;  // no such pipe: at once, as the original
  if (timeout == NMPWAIT_USE_DEFAULT_WAIT) timeout = def;
  // The time-out follows the platform's clock (a test may replace it); the
  // probes themselves are short real polls, since the pipe's owner is
  // another thread or process.
  const uint64_t deadline = zq::clock_tick_ms() + timeout;
  for (;;) {
    if (timeout != NMPWAIT_WAIT_FOREVER && zq::clock_tick_ms() >= deadline) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return FALSE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    status = request(path, kReqProbe, nullptr, nullptr);
    if (status == kAccepted) return TRUE;
    if (status == 0 && GetLastError() == ERROR_FILE_NOT_FOUND) return FALSE;
  }
}

std::shared_ptr<PipeEnd> pipe_of(HANDLE h) {
  auto p = handle_get_as<PipeEnd>(h);
  if (!p) SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

}  // namespace

std::string pipe_socket_path(std::u16string_view name) { return resolve(name, false); }

bool is_pipe_name(std::u16string_view name) {
  if (name.size() < 4 || !(is_sep(name[0]) && is_sep(name[1]))) return false;
  size_t host_end = name.find_first_of(u"\\/", 2);
  if (host_end == std::u16string_view::npos) return false;
  std::u16string_view rest = name.substr(host_end + 1);
  if (rest.size() < 5) return false;
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  return lower(rest[0]) == u'p' && lower(rest[1]) == u'i' && lower(rest[2]) == u'p' && lower(rest[3]) == u'e' &&
         is_sep(rest[4]);
}

HANDLE pipe_client_open(std::u16string_view name, DWORD desired_access) {
  std::string path = resolve(name, false);
  if (path.empty()) return INVALID_HANDLE_VALUE;
  int fd = -1;
  bool message_type = false;
  char status = request(path, kReqOpen, &fd, nullptr, &message_type);
  if (status != kAccepted) {
    if (status == kBusy) SetLastError(ERROR_PIPE_BUSY);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = handle_insert(std::make_shared<ClientEnd>(fd, desired_access, message_type));
  if (!h) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

BOOL pipe_read(HANDLE h, void* buffer, DWORD size, DWORD* done) {
  auto obj = handle_get(h);
  if (!obj) {
    if (done) *done = 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return obj->read(buffer, size, done) ? TRUE : FALSE;
}

BOOL pipe_write(HANDLE h, const void* buffer, DWORD size, DWORD* done) {
  auto obj = handle_get(h);
  if (!obj) {
    if (done) *done = 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return obj->write(buffer, size, done) ? TRUE : FALSE;
}

}  // namespace zq

HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD out_size,
                        DWORD in_size, DWORD timeout, SECURITY_ATTRIBUTES*) {
  return zq::create_pipe(zq::to_utf16(name), open_mode, pipe_mode, max_instances, out_size, in_size, timeout);
}

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD out_size,
                        DWORD in_size, DWORD timeout, SECURITY_ATTRIBUTES*) {
  return zq::create_pipe(zq::u16view(name), open_mode, pipe_mode, max_instances, out_size, in_size, timeout);
}

BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) {
  if (overlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto s = zq::handle_get_as<zq::ServerEnd>(pipe);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return s->connect() ? TRUE : FALSE;
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  auto s = zq::handle_get_as<zq::ServerEnd>(pipe);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return s->disconnect() ? TRUE : FALSE;
}

BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout) { return zq::wait_pipe(zq::to_utf16(name), timeout); }
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout) { return zq::wait_pipe(zq::u16view(name), timeout); }

BOOL TransactNamedPipe(HANDLE pipe, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD read,
                       OVERLAPPED* overlapped) {
  if (read) *read = 0;
  if (overlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto p = zq::pipe_of(pipe);
  if (!p) return FALSE;
  if (!p->message_read()) {
    SetLastError(ERROR_BAD_PIPE);
    return FALSE;
  }
  if (p->has_unread()) {  // a reply must not be mistaken for an older message
    SetLastError(ERROR_PIPE_BUSY);
    return FALSE;
  }
  DWORD written = 0;
  if (!p->write(in, in_size, &written)) return FALSE;
  return p->read(out, out_size, read) ? TRUE : FALSE;
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD total_avail,
                   LPDWORD left_this_message) {
  auto p = zq::pipe_of(pipe);
  if (!p) return FALSE;
  return p->peek(buffer, size, read, total_avail, left_this_message) ? TRUE : FALSE;
}

BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD, LPDWORD) {
  auto p = zq::pipe_of(pipe);
  if (!p) return FALSE;
  if (mode && !p->set_read_mode(*mode)) return FALSE;
  return TRUE;
}

BOOL GetNamedPipeInfo(HANDLE pipe, LPDWORD flags, LPDWORD out_size, LPDWORD in_size, LPDWORD max_instances) {
  auto p = zq::pipe_of(pipe);
  if (!p) return FALSE;
  p->info(flags, out_size, in_size, max_instances);
  return TRUE;
}

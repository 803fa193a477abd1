// Named pipes, the server ends: all instances of a pipe in this process
// share one listening socket, whose thread hands each incoming client to a
// free instance or answers "busy"; the name's lock file keeps a second
// creating process out and tells a stale socket from a live one.
// CreateNamedPipe, ConnectNamedPipe and DisconnectNamedPipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ipc/ipc.h"
#include "platform/ipc/pipes.h"
#include "platform/ipc/pipes_internal.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace zq {
namespace {

using namespace detail::pipes;

class ServerEnd;

// All instances of one pipe in this process, their listening socket and the
// thread that hands clients to free instances.
struct Listener {
  std::string path, lock_path;
  int listen_fd = -1;
  // Stays open until stop_listener has unlinked both files, so the flock covers the socket file's
  // removal.
  int lock_fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  // This and the fields below come from the first creation of the name; later instances must match
  // its type and access, and its limit and time-out apply to all of them.
  DWORD max_instances = 1;
  DWORD default_timeout = 50;
  DWORD open_mode = 0;
  DWORD pipe_mode = 0;
  DWORD out_size = 0, in_size = 0;

  std::mutex m;  // guards the instances and their state
  std::condition_variable cv;
  // These pointers do not own their ends: each ServerEnd removes itself in unregister before it is
  // destroyed, so every pointer here is live while m is held.
  std::vector<ServerEnd*> instances;

  void run();
  void serve(int fd);
  ServerEnd* free_instance();
};

// Closed is final: unregister sets it and no call leaves it, while Disconnected returns to
// Listening only through connect.
enum class State { Listening, Connected, Disconnected, Closed };

class ServerEnd final : public PipeEnd {
 public:
  ServerEnd(std::shared_ptr<Listener> l, DWORD open_mode, DWORD pipe_mode) : listener_(std::move(l)) {
    readable_ = (open_mode & PIPE_ACCESS_INBOUND) != 0;
    writable_ = (open_mode & PIPE_ACCESS_OUTBOUND) != 0;
    message_type_ = (pipe_mode & PIPE_TYPE_MESSAGE) != 0;
    message_read_ = (pipe_mode & PIPE_READMODE_MESSAGE) != 0;
  }
  // The destructor and the last handle's close both call unregister; registered_ makes the second
  // call return at once.
  ~ServerEnd() override { unregister(); }

  void on_last_handle_closed() override { unregister(); }

  void info(DWORD* flags, DWORD* out_size, DWORD* in_size, DWORD* max_instances) const override {
    if (flags) *flags = PIPE_SERVER_END | (message_type_ ? PIPE_TYPE_MESSAGE : 0);
    if (out_size) *out_size = listener_->out_size;
    if (in_size) *in_size = listener_->in_size;
    if (max_instances) *max_instances = listener_->max_instances;
  }

  // A fresh instance starts Listening, so a client may be attached before this call, which then
  // fails with ERROR_PIPE_CONNECTED. Otherwise it marks the instance free and sleeps on cv until a
  // client is attached or unregister closes it.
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

  // The socket is taken under the lock but shut down after it; readers still holding the old
  // SocketPtr then see the shutdown, not a closed descriptor. Dropping the kept remainder keeps
  // the old client's data from the next client.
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
  // The SocketPtr is copied under the lock, so the I/O that follows runs unlocked on a socket that
  // stays open even if disconnect runs meanwhile.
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
// Allocated once and never freed, so it stays usable from destructors running at process exit.
std::map<std::string, std::shared_ptr<Listener>>& registry() {
  static auto* r = new std::map<std::string, std::shared_ptr<Listener>>;
  return *r;
}

// The wake byte ends run, and join waits for it before the descriptors it polls are closed. The
// socket file goes before the lock file, so a creator that next gets the lock finds no socket left
// by this listener.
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

// Takes g_registry_lock before the listener's lock, the order create_pipe uses, and keeps it
// through stop_listener, so a create_pipe of the same name waits until the old listener is fully
// gone.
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
    // A poll failure other than EINTR ends the thread, and no later client is served; a failed
    // accept is dropped and the loop goes on.
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, so once stopping has been asked no pending client is
    // accepted.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(fd);
    }
  }
}

// Runs on the listener thread: it reads the one-byte request within kHandshakeSeconds and replies
// with the status, a type byte, two zero bytes and the default time-out, low byte first. Example:
// 50 fills bytes 4 to 7 with 50, 0, 0, 0. Only an open request that meets a free instance, with
// the reply fully sent, keeps the socket.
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
  // The instance is chosen and attached under one hold of m, so connect and unregister cannot
  // change its state in between.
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
    // LOCK_NB: a lock held elsewhere fails at once as ERROR_PIPE_BUSY instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      return err == EWOULDBLOCK ? static_cast<DWORD>(ERROR_PIPE_BUSY) : win32_from_errno(err);
    }
    // The file may have been unlinked by its last owner between our open and
    // our lock: then the lock guards nothing, try again.
    struct stat a {
    }, b{};
    // The locked file has the same inode and device as the one the path now names, so later
    // creators that open the path meet this lock.
    if (::fstat(fd, &a) == 0 && ::stat(lock_path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
      *out_fd = fd;
      return 0;
    }
    ::close(fd);
  }
  return ERROR_PIPE_BUSY;
}

// The first call for a socket path builds the listener (name lock, stale socket removed, bind,
// wake pipe, thread); later calls only add an instance after checking the type, access and limit
// of the first one. The new end is listed under both locks before the registry lock is released,
// so an unregister of the last old instance cannot stop a listener that is being reused.
HANDLE create_pipe(std::u16string_view name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD out_size,
                   DWORD in_size, DWORD timeout) {
  DWORD access = open_mode & PIPE_ACCESS_DUPLEX;
  // Refused up front: no access direction, overlapped I/O, PIPE_NOWAIT, message read mode on a
  // byte-type pipe, and a max_instances outside 1 to PIPE_UNLIMITED_INSTANCES.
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
    // Removes the lock file and releases the lock on any later setup error; the error is passed in
    // because close and unlink may change errno first.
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
    // A raw pointer suffices: stop_listener joins the thread while the ServerEnd that calls it
    // still holds the listener.
    Listener* raw = l.get();
    l->thread = std::thread([raw] { raw->run(); });
    registry()[path] = l;
  }
  auto end = std::make_shared<ServerEnd>(l, open_mode, pipe_mode);
  {
    std::lock_guard<std::mutex> g(l->m);
    l->instances.push_back(end.get());
  }
  // Released before end can die below, since its unregister takes g_registry_lock again.
  reg.unlock();
  HANDLE h = handle_insert(end);
  if (!h) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;  // `end` unregisters as it dies
  }
  return h;
}

}  // namespace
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

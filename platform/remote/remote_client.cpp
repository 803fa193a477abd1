// The client side of calls to other processes, its connections: one
// connection per class server (its requests, and the replies that the
// waiting callers read and hand out) and the creation of objects through a running server,
// started on demand from LocalServer32. Proxies are in remote_proxies.cpp,
// the marshalling of calls in remote_client_calls.cpp.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/com/comobj.h"
#include "platform/files/paths.h"
#include "platform/remote/remote.h"
#include "platform/remote/remote_client_internal.h"
#include "platform/remote/remote_internal.h"
#include "platform/remote/remote_wire.h"
#include "platform/sync/clock.h"

extern char** environ;

namespace zq::remote {

using namespace wire;

// ---------------------------------------------------------------------------
// Connections
namespace {

// The receive buffer of a connection while no reply is larger.
constexpr size_t kReceiveBuffer = 65536;
// How long one receive blocks before the caller looks at its deadline again.
constexpr int kReceiveSliceMs = 1000;

}  // namespace

ClientConn::ClientConn(int fd, const CLSID& clsid)
    : fd_(fd), clsid_(clsid), in_(new uint8_t[kReceiveBuffer]), in_size_(kReceiveBuffer) {
  timeval slice{kReceiveSliceMs / 1000, (kReceiveSliceMs % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
}

ClientConn::~ClientConn() { ::close(fd_); }

// Sends a request and waits for its reply body (after type and call id).
HRESULT ClientConn::call(Writer& w, std::vector<uint8_t>& reply) {
  // The server would end the connection (and with it every object this
  // process holds there) for a request larger than it takes.
  if (w.buf.size() - kFrameHeader > kMaxRequestFrame) return RPC_E_CLIENT_CANTMARSHAL_DATA;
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
    while (!p.done && !dead_) {
      if (!reading_) {
        reading_ = true;
        lock.unlock();
        read_replies(p, deadline);
        lock.lock();
        reading_ = false;
        cv_.notify_all();              // a caller still waiting reads next
        if (!p.done && !dead_) break;  // no reply in time
      } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        break;
      }
    }
  }
  pending_.erase(id);
  if (!sent && !dead_) end_locked();
  if (p.done) {
    reply = std::move(p.reply);
    return S_OK;
  }
  return (dead_ || !sent) ? RPC_E_DISCONNECTED : RPC_E_TIMEOUT;
}

bool ClientConn::send_frame(const std::vector<uint8_t>& f) {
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

void ClientConn::end_locked() {
  dead_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  cv_.notify_all();
}

void ClientConn::read_replies(Pending& mine, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::recv(fd_, in_.get() + in_used_, in_size_ - in_used_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      continue;
    }
    if (n <= 0) {
      std::lock_guard<std::mutex> lock(m_);
      end_locked();
      return;
    }
    in_used_ += static_cast<size_t>(n);
    if (!take_replies()) {
      std::fprintf(stderr, "remote: malformed reply from the server; dropping the connection\n");
      std::lock_guard<std::mutex> lock(m_);
      end_locked();
      return;
    }
    std::lock_guard<std::mutex> lock(m_);
    if (mine.done || dead_) return;
  }
}

bool ClientConn::take_replies() {
  size_t pos = 0;
  size_t need = 0;  // the size of a reply received in part
  while (in_used_ - pos >= kFrameHeader) {
    uint32_t len = 0;
    std::memcpy(&len, in_.get() + pos, 4);
    if (len > kMaxReplyFrame || len < 5) return false;
    if (in_used_ - pos - kFrameHeader < len) {
      need = kFrameHeader + len;
      break;
    }
    const uint8_t* body = in_.get() + pos + kFrameHeader;
    if (body[0] != kReply) return false;
    uint32_t id = 0;
    std::memcpy(&id, body + 1, 4);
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
  in_used_ -= pos;
  // The rest moves to the front, into a buffer that holds the whole reply
  // (back to the usual size once a large one has been taken).
  const size_t size = std::max(need, kReceiveBuffer);
  if (size != in_size_) {
    std::unique_ptr<uint8_t[]> grown(new uint8_t[size]);
    std::memcpy(grown.get(), in_.get() + pos, in_used_);
    in_ = std::move(grown);
    in_size_ = size;
  } else if (pos && in_used_) {
    std::memmove(in_.get(), in_.get() + pos, in_used_);
  }
  return true;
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

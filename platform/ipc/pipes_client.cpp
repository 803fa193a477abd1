// Named pipes, the client ends: the request to a pipe's listener (an
// instance, or only whether one is free), opening a pipe for CreateFile and
// WaitNamedPipe.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/ipc/pipes.h"
#include "platform/ipc/pipes_internal.h"
#include "platform/sync/clock.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace zq {
namespace {

using namespace detail::pipes;

bool can_read(DWORD access) { return access & (GENERIC_READ | GENERIC_ALL | 0x0001u /*FILE_READ_DATA*/); }
bool can_write(DWORD access) {
  return access & (GENERIC_WRITE | GENERIC_ALL | 0x0002u /*FILE_WRITE_DATA*/ | 0x0004u /*FILE_APPEND_DATA*/);
}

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

}  // namespace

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

}  // namespace zq

BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout) { return zq::wait_pipe(zq::to_utf16(name), timeout); }
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeout) { return zq::wait_pipe(zq::u16view(name), timeout); }

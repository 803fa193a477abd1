// One end of a named pipe: message I/O over its socket (a one-byte header
// per message; the remainder of a message that did not fit the reader's
// buffer is kept for the next reads), and the calls that work on either end:
// TransactNamedPipe, PeekNamedPipe, SetNamedPipeHandleState, GetNamedPipeInfo.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/ipc/pipes.h"
#include "platform/ipc/pipes_internal.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"

namespace zq {

namespace detail::pipes {

// Serves a kept remainder before touching the socket and never joins it to a new message, so one
// call returns bytes of one message. Example: a 10-byte message read with size 4 copies 4 and
// keeps 6; message read mode then fails with ERROR_MORE_DATA while done still says 4, and byte
// mode succeeds.
bool PipeEnd::read(void* buffer, DWORD size, DWORD* done) {
  if (done) *done = 0;
  if (!readable_) return fail(ERROR_ACCESS_DENIED);
  if (!buffer && size) return fail(ERROR_INVALID_PARAMETER);
  // Held from the length peek through the receive, so two readers cannot size one message and one
  // of them then take the next message into a buffer sized for the first.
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
  // A sequenced-packet receive shorter than the message drops its tail, so a larger message is
  // taken whole into rest_ and handed out from there.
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

// Header and data leave as one message in a single sendmsg, so the peer sees the same boundaries;
// a zero-byte write still sends the header.
bool PipeEnd::write(const void* buffer, DWORD size, DWORD* done) {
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
      // Grows the send buffer once to the message size plus 4096, capped at 64 MiB, then retries;
      // a second EMSGSIZE gives ERROR_NOT_ENOUGH_QUOTA. Example: a 1 MiB write asks for 1,052,672
      // bytes.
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

// Sleeps in 1 ms steps until TIOCOUTQ reports nothing queued; a failing ioctl also ends the wait
// with success, and a hung-up or failed socket ends it with ERROR_BROKEN_PIPE.
bool PipeEnd::flush() {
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

// Looks without consuming, at the kept remainder if there is one, else at the next queued message.
// total is that message's unread size and left is what did not fit; a null buffer still reports
// sizes. Example: 6 kept bytes peeked with size 4 give read 4, total 6, left 2.
bool PipeEnd::peek(void* buffer, DWORD size, DWORD* read, DWORD* total, DWORD* left) {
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
  // MSG_DONTWAIT keeps a peek at an empty pipe from blocking; its ERROR_NO_DATA below becomes
  // success with all counts zero.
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

// Counts a queued message even when it holds only its header byte.
bool PipeEnd::has_unread() {
  std::lock_guard<std::mutex> rl(read_lock_);
  if (rest_off_ < rest_.size()) return true;
  SocketPtr s;
  if (!current_socket(&s, true)) return false;
  char h;
  return ::recv(s->fd, &h, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Message read mode is refused unless the pipe was created as message type; bits other than
// PIPE_NOWAIT and PIPE_READMODE_MESSAGE are ignored.
bool PipeEnd::set_read_mode(DWORD mode) {
  if (mode & PIPE_NOWAIT) return fail(ERROR_INVALID_PARAMETER);
  bool message = (mode & PIPE_READMODE_MESSAGE) != 0;
  if (message && !message_type_) return fail(ERROR_INVALID_PARAMETER);
  message_read_ = message;
  return true;
}

void PipeEnd::clear_rest() {
  std::lock_guard<std::mutex> rl(read_lock_);
  rest_.clear();
  rest_off_ = 0;
}

bool PipeEnd::fail(DWORD code) {
  SetLastError(code);
  return false;
}

bool PipeEnd::fail_errno(int err) {
  if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return fail(ERROR_BROKEN_PIPE);
  set_last_error_from_errno(err);
  return false;
}

// Releases a used-up remainder and resets the offset, so rest_off_ < rest_.size() stays the one
// test for a kept remainder.
DWORD PipeEnd::take_rest(void* buffer, DWORD size) {
  size_t n = std::min<size_t>(size, rest_.size() - rest_off_);
  if (n) std::memcpy(buffer, rest_.data() + rest_off_, n);
  rest_off_ += n;
  if (rest_off_ >= rest_.size()) {
    rest_.clear();
    rest_off_ = 0;
  }
  return static_cast<DWORD>(n);
}

// MSG_TRUNC with MSG_PEEK makes recv return the full message length while copying only the header
// byte, so one less is the data length. A zero return means the peer shut the connection.
ssize_t PipeEnd::peek_length(int fd, int flags) {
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

// Header and data arrive in one recvmsg, so the message leaves the socket whole; buffer must hold
// the len that peek_length found.
bool PipeEnd::receive(int fd, void* buffer, size_t len) {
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

}  // namespace detail::pipes

namespace {

std::shared_ptr<detail::pipes::PipeEnd> pipe_of(HANDLE h) {
  auto p = handle_get_as<detail::pipes::PipeEnd>(h);
  if (!p) SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

}  // namespace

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

// One blocking write of in, then one read into out on the same end, and the end must be in message
// read mode. A short out gives ERROR_MORE_DATA, with the rest kept for later reads.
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

// Only the mode is used; the count and time-out arguments are ignored, and a null mode changes
// nothing.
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

// Internals of named pipes shared by their parts (not for use outside platform/):
//   pipes.cpp         pipe names and the socket files they map to
//   pipes_io.cpp      one end of a pipe: message I/O over its socket, and the
//                     calls that work on either end (peek, transact, modes)
//   pipes_server.cpp  server ends: the instances of a pipe, their listening
//                     socket and the thread that hands clients to them
//   pipes_client.cpp  client ends: opening a pipe, waiting for a free instance
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/pipes.h"
#include "platform/sync/handles.h"

namespace zq::detail::pipes {

// ---------------------------------------------------------------------------
// Wire conventions.
inline constexpr char kMessage = 'M';    // header byte of every data message
inline constexpr char kReqOpen = 'O';    // client -> listener: give me an instance
inline constexpr char kReqProbe = 'P';   // client -> listener: is an instance free?
inline constexpr char kAccepted = 'A';   // listener -> client
inline constexpr char kBusy = 'B';       // listener -> client
inline constexpr size_t kReplySize = 8;  // status, pipe type, 2 spare bytes, default time-out (LE)
inline constexpr int kHandshakeSeconds = 10;

// ---------------------------------------------------------------------------
// Names (pipes.cpp).

// Resolves a pipe name to its socket path; empty with the last error set.
std::string resolve(std::u16string_view text, bool server);

// A socket address for a path; false when the path does not fit.
bool fill_addr(const std::string& path, sockaddr_un* addr);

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

// ---------------------------------------------------------------------------
// One end of a pipe: message I/O over a socket with the remainder of a
// message that did not fit the reader's buffer (pipes_io.cpp).
class PipeEnd : public KernelObject {
 public:
  const char* kind() const override { return "pipe"; }

  bool read(void* buffer, DWORD size, DWORD* done) override;
  bool write(const void* buffer, DWORD size, DWORD* done) override;
  // Waits until the peer has read everything written (as the original does).
  bool flush() override;

  bool peek(void* buffer, DWORD size, DWORD* read, DWORD* total, DWORD* left);
  bool has_unread();
  bool set_read_mode(DWORD mode);

  bool message_read() const { return message_read_; }
  virtual void info(DWORD* flags, DWORD* out_size, DWORD* in_size, DWORD* max_instances) const = 0;

 protected:
  // The connected socket, or false with the state's error set.
  virtual bool current_socket(SocketPtr* out, bool for_read) = 0;

  void clear_rest();

  // Set the last error and give false.
  static bool fail(DWORD code);
  static bool fail_errno(int err);

  bool readable_ = true;
  bool writable_ = true;
  bool message_type_ = true;
  std::atomic<bool> message_read_{false};  // changed by SetNamedPipeHandleState at any time

 private:
  DWORD take_rest(void* buffer, DWORD size);

  // Length of the next message's data (without header). -1 with the last
  // error set: 109 at the end of the stream, ERROR_NO_DATA (232) when
  // MSG_DONTWAIT finds nothing.
  static ssize_t peek_length(int fd, int flags);

  // Takes the next message whole into a buffer known to be large enough.
  static bool receive(int fd, void* buffer, size_t len);

  std::mutex read_lock_;  // serialises readers; guards rest_
  std::vector<char> rest_;
  size_t rest_off_ = 0;
};

}  // namespace zq::detail::pipes

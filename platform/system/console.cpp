#include "platform/system/console.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace {

class ConsoleStream final : public zq::KernelObject {
 public:
  explicit ConsoleStream(int fd) : fd_(fd) {}
  const char* kind() const override { return "console"; }
  int fd() const { return fd_; }

  bool read(void* buffer, DWORD size, DWORD* done) override {
    if (done) *done = 0;
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) {  // 0: end of input, a successful read of nothing
        if (done) *done = static_cast<DWORD>(n);
        return true;
      }
      if (errno != EINTR) {
        zq::set_last_error_from_errno(errno);
        return false;
      }
    }
  }

  bool write(const void* buffer, DWORD size, DWORD* done) override {
    if (done) *done = 0;
    // Text the C runtime still buffers for this stream goes first.
    if (fd_ == 1) std::fflush(stdout);
    if (fd_ == 2) std::fflush(stderr);
    const char* p = static_cast<const char*>(buffer);
    DWORD left = size;
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        zq::set_last_error_from_errno(errno);
        return false;
      }
      p += n;
      left -= static_cast<DWORD>(n);
      if (done) *done += static_cast<DWORD>(n);
    }
    return true;
  }

  bool flush() override {
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
      zq::set_last_error_from_errno(errno);
      return false;
    }
    return true;
  }

 private:
  int fd_;
};

struct ConsoleState {
  std::mutex lock;
  HANDLE handles[3] = {nullptr, nullptr, nullptr};
  bool allocated = false;
  std::string title;
};

ConsoleState& state() {
  static ConsoleState* s = new ConsoleState;  // outlives static destructors
  return *s;
}

// The console stream of a handle that is a terminal; null with 6 set.
std::shared_ptr<ConsoleStream> terminal_of(HANDLE h) {
  auto s = zq::handle_get_as<ConsoleStream>(h);
  if (!s || !::isatty(s->fd())) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return s;
}

bool has_terminal() { return ::isatty(0) || ::isatty(1) || ::isatty(2); }

}  // namespace

namespace zq {
std::string console_title() {
  ConsoleState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.title;
}
}  // namespace zq

HANDLE GetStdHandle(DWORD which) {
  int fd;
  switch (which) {
    case STD_INPUT_HANDLE: fd = 0; break;
    case STD_OUTPUT_HANDLE: fd = 1; break;
    case STD_ERROR_HANDLE: fd = 2; break;
    default: SetLastError(ERROR_INVALID_HANDLE); return INVALID_HANDLE_VALUE;
  }
  ConsoleState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  HANDLE& h = s.handles[fd];
  auto existing = zq::handle_get_as<ConsoleStream>(h);
  if (!existing || existing->fd() != fd) {
    h = zq::handle_insert(std::make_shared<ConsoleStream>(fd));
    if (!h) {
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return INVALID_HANDLE_VALUE;
    }
  }
  return h;
}

BOOL WriteConsoleA(HANDLE console, const void* text, DWORD length, LPDWORD written, LPVOID) {
  if (written) *written = 0;
  auto s = terminal_of(console);
  if (!s) return FALSE;
  if (!text && length) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return s->write(text, length, written) ? TRUE : FALSE;
}

BOOL WriteConsoleW(HANDLE console, const void* text, DWORD length, LPDWORD written, LPVOID) {
  if (written) *written = 0;
  auto s = terminal_of(console);
  if (!s) return FALSE;
  if (!text && length) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string utf8 = zq::utf16_to_utf8(std::u16string_view(static_cast<const char16_t*>(text), length));
  DWORD done = 0;
  if (!s->write(utf8.data(), static_cast<DWORD>(utf8.size()), &done)) return FALSE;
  if (written) *written = length;
  return TRUE;
}

BOOL GetConsoleScreenBufferInfo(HANDLE console, CONSOLE_SCREEN_BUFFER_INFO* info) {
  auto s = terminal_of(console);
  if (!s) return FALSE;
  winsize ws{};
  if (::ioctl(s->fd(), TIOCGWINSZ, &ws) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SHORT cols = static_cast<SHORT>(ws.ws_col ? (ws.ws_col > 32767 ? 32767 : ws.ws_col) : 80);
  SHORT rows = static_cast<SHORT>(ws.ws_row ? (ws.ws_row > 32767 ? 32767 : ws.ws_row) : 25);
  *info = CONSOLE_SCREEN_BUFFER_INFO{};
  info->dwSize = COORD{cols, rows};
  info->wAttributes = 0x07;  // light grey on black
  info->srWindow = SMALL_RECT{0, 0, static_cast<SHORT>(cols - 1), static_cast<SHORT>(rows - 1)};
  info->dwMaximumWindowSize = COORD{cols, rows};
  return TRUE;
}

BOOL AllocConsole() {
  ConsoleState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.allocated || has_terminal()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  s.allocated = true;
  return TRUE;
}

BOOL FreeConsole() {
  ConsoleState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.allocated = false;
  return TRUE;
}

BOOL SetConsoleTitleA(LPCSTR title) {
  ConsoleState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.title = std::string(zq::u8view(title));
  return TRUE;
}

BOOL SetConsoleTitleW(LPCWSTR title) {
  ConsoleState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.title = zq::to_utf8(title);
  return TRUE;
}

HWND GetConsoleWindow() { return nullptr; }

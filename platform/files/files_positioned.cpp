// Positioned reads and writes (pread/pwrite on the handle's descriptor) and
// the test seam in front of them.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/files/files.h"
#include "platform/files/files_handle.h"
#include "platform/files/files_internal.h"
#include "platform/files/positioned.h"
#include "platform/system/lasterror.h"

namespace zq {

namespace {

std::mutex g_hook_mutex;
std::shared_ptr<const IoHook> g_hook;  // under g_hook_mutex
// The flag lets each I/O call skip the mutex when no hook is set. The shared_ptr keeps a hook
// alive for a call that copied it, even while set_io_hook replaces it.
std::atomic<bool> g_hook_set{false};

IoVerdict consult(IoCall::Kind kind, const FileObject& f, uint64_t offset, size_t size) {
  if (!g_hook_set.load(std::memory_order_acquire)) return {};
  std::shared_ptr<const IoHook> hook;
  {
    std::lock_guard<std::mutex> g(g_hook_mutex);
    hook = g_hook;
  }
  // The hook is called outside the lock, so it may itself call set_io_hook without deadlock.
  if (!hook || !*hook) return {};
  return (*hook)(IoCall{kind, f.path, offset, size});
}

DWORD done_with(DWORD code) {
  SetLastError(code);
  return code;
}

}  // namespace

void set_io_hook(IoHook hook) {
  std::lock_guard<std::mutex> g(g_hook_mutex);
  // An empty function clears the hook.
  g_hook = hook ? std::make_shared<const IoHook>(std::move(hook)) : nullptr;
  g_hook_set.store(g_hook != nullptr, std::memory_order_release);
}

DWORD read_at(HANDLE file, uint64_t offset, void* out, size_t size) {
  auto f = file_from_handle(file);
  if (!f) return done_with(ERROR_INVALID_HANDLE);
  if (!f->can_read) return done_with(ERROR_ACCESS_DENIED);
  if (!out && size) return done_with(ERROR_INVALID_PARAMETER);
  // Ranges that an off_t cannot hold fail as end of file before any read.
  if (offset > uint64_t(INT64_MAX) || size > uint64_t(INT64_MAX) - offset) return done_with(ERROR_HANDLE_EOF);
  const IoVerdict v = consult(IoCall::kRead, *f, offset, size);
  // The verdict can cap the transfer. For example, size 100 with v.size 40 reads 40 bytes and then
  // reports ERROR_HANDLE_EOF.
  const size_t want = v.size < size ? v.size : size;
  auto* p = static_cast<char*>(out);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(f->fd, p + got, want - got, off_t(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done_with(win32_from_errno(errno));
    }
    // An early end of file fails the call even though bytes already read stay in the buffer.
    if (n == 0) return done_with(ERROR_HANDLE_EOF);
    got += size_t(n);
  }
  if (v.error) return done_with(v.error);
  return done_with(want < size ? ERROR_HANDLE_EOF : ERROR_SUCCESS);
}

DWORD write_at(HANDLE file, uint64_t offset, const void* data, size_t size) {
  auto f = file_from_handle(file);
  if (!f) return done_with(ERROR_INVALID_HANDLE);
  if (!f->can_write) return done_with(ERROR_ACCESS_DENIED);
  if (!data && size) return done_with(ERROR_INVALID_PARAMETER);
  if (offset > uint64_t(INT64_MAX) || size > uint64_t(INT64_MAX) - offset) return done_with(ERROR_DISK_FULL);
  const IoVerdict v = consult(IoCall::kWrite, *f, offset, size);
  const size_t want = v.size < size ? v.size : size;
  struct stat st;
  // The old size is kept only for regular files; -1 disables the rollback below.
  const off_t old_size = ::fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
  const auto* p = static_cast<const char*>(data);
  size_t put = 0;
  DWORD error = 0;
  while (put < want) {
    ssize_t n = ::pwrite(f->fd, p + put, want - put, off_t(offset + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = win32_from_errno(errno);
      break;
    }
    if (n == 0) {
      error = ERROR_DISK_FULL;
      break;
    }
    put += size_t(n);
  }
  if (!error && v.error) error = v.error;
  if (!error && want < size) error = ERROR_DISK_FULL;
  // For example: old size 10, a write of 20 bytes at offset 5 that fails after 8 leaves the end at
  // 13, so the file is cut back to 10.
  if (error && old_size >= 0 && off_t(offset + put) > old_size) {
    // Nothing half-appended: the file goes back to its old size.
    if (::ftruncate(f->fd, old_size) != 0) {
    }
  }
  return done_with(error);
}

DWORD file_size(HANDLE file, uint64_t* size) {
  auto f = file_from_handle(file);
  if (!f) return done_with(ERROR_INVALID_HANDLE);
  struct stat st;
  if (::fstat(f->fd, &st) != 0) return done_with(win32_from_errno(errno));
  if (size) *size = uint64_t(st.st_size);
  return done_with(ERROR_SUCCESS);
}

DWORD set_file_size(HANDLE file, uint64_t size) {
  auto f = file_from_handle(file);
  if (!f) return done_with(ERROR_INVALID_HANDLE);
  if (!f->can_write) return done_with(ERROR_ACCESS_DENIED);
  if (size > uint64_t(INT64_MAX)) return done_with(ERROR_INVALID_PARAMETER);
  // The file cannot be shrunk below what any live mapping needs.
  if (size < detail::open_table_mapped_size(f->dev, f->ino)) return done_with(ERROR_USER_MAPPED_FILE);
  if (::ftruncate(f->fd, off_t(size)) != 0) return done_with(win32_from_errno(errno));
  return done_with(ERROR_SUCCESS);
}

}  // namespace zq

// Positioned I/O on file handles: the one way every reader and writer of
// the system's files reads and writes at an offset. The file pointer is left
// alone, so threads may share a handle. Results are Win32 codes (0 =
// success), also left as the thread's last error:
//   ERROR_HANDLE_EOF (38)   the file ended before all bytes were read
//   ERROR_DISK_FULL (112)   a write stopped short (no room)
//   another code            the failed call's (6 for a handle that is not a
//                           file, 5 for a handle without that access)
// A write that fails after extending the file cuts the file back to its old
// size, so a failed append leaves no half-written tail.
//
// Test seam: set_io_hook installs a function that every read_at and
// write_at consults first. It may let the call through, cut it short (a
// short read, or a write that stops with 112 after some bytes), fail it
// with any code, or act on the side (change the file between two reads of a
// reader). Tests use it to reach the faults a real disk rarely shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/types.h"

namespace zq {

ZQ_API DWORD read_at(HANDLE file, uint64_t offset, void* out, size_t size);
ZQ_API DWORD write_at(HANDLE file, uint64_t offset, const void* data, size_t size);
// The file's size in bytes.
ZQ_API DWORD file_size(HANDLE file, uint64_t* size);
// Ends the file at `size` (shorter or longer; longer reads as zeros). Fails
// with ERROR_USER_MAPPED_FILE (1224) below the size a live mapping needs.
ZQ_API DWORD set_file_size(HANDLE file, uint64_t size);

// ---------------------------------------------------------------------------
// Test seam.
struct IoCall {
  enum Kind { kRead, kWrite } kind = kRead;
  std::string path;  // the file's Linux path at open time
  uint64_t offset = 0;
  size_t size = 0;
};
struct IoVerdict {
  size_t size = SIZE_MAX;  // bytes the call transfers at most (SIZE_MAX: all)
  DWORD error = 0;         // nonzero: the call fails with it after `size` bytes
};
using IoHook = std::function<IoVerdict(const IoCall&)>;
// Installs the hook for every thread of the process; an empty function
// removes it. Calls already inside the hook finish with the old one.
ZQ_API void set_io_hook(IoHook hook);

}  // namespace zq

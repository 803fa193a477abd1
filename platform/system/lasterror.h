// The per-thread last error (GetLastError) and the one table that turns errno
// values into Win32 error codes.
#pragma once

#include "platform/types.h"

ZQ_API DWORD GetLastError();
ZQ_API void SetLastError(DWORD code);

namespace zq {
// Win32 error code for an errno value (ENOENT -> 2, EACCES -> 5, ENOSPC -> 112 ...).
ZQ_API DWORD win32_from_errno(int err);
// Sets the thread's last error from errno and returns it.
ZQ_API DWORD set_last_error_from_errno();
ZQ_API DWORD set_last_error_from_errno(int err);
// The thread's last error, or `fallback` when it is 0 (a failed call that
// set none).
inline DWORD last_error_or(DWORD fallback) {
  const DWORD e = GetLastError();
  return e != 0 ? e : fallback;
}
}  // namespace zq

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
}  // namespace zq

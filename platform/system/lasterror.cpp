#include "platform/system/lasterror.h"

#include <cerrno>

namespace {
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

namespace zq {

DWORD win32_from_errno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE:
    case ECONNRESET: return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ECONNREFUSED: return ERROR_PIPE_BUSY;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    case EMSGSIZE: return ERROR_MORE_DATA;
    case ETIMEDOUT: return WAIT_TIMEOUT;
    case EIO: return ERROR_GEN_FAILURE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ENXIO:
    case ENODEV: return ERROR_BAD_NETPATH;
    default: return ERROR_GEN_FAILURE;
  }
}

DWORD set_last_error_from_errno(int err) {
  DWORD code = win32_from_errno(err);
  SetLastError(code);
  return code;
}

DWORD set_last_error_from_errno() { return set_last_error_from_errno(errno); }

}  // namespace zq

// The C runtime's file calls of the system, through the path mapping.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/files/files.h"
#include "platform/files/files_handle.h"
#include "platform/files/files_internal.h"
#include "platform/files/paths.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace {

// "r", "w", "a" with "+" and "b"; the original's other letters are dropped.
bool clean_mode(std::string_view mode, std::string& out) {
  // Only a mode starting with "r", "w" or "a" is accepted; an empty mode or any other first letter
  // makes open_stream report EINVAL.
  if (mode.empty() || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) return false;
  out.assign(1, mode[0]);
  bool plus = false;
  for (size_t i = 1; i < mode.size(); ++i) {
    char c = mode[i];
    // Scanning stops at the first comma, so a "+" inside a ", ccs=..." suffix is not counted. Only
    // "+" is kept from the letters after the first, so "b" and "t" do not reach fopen. Example:
    // "rb+" gives "r+e" and "wt, ccs=UTF-8" gives "we".
    if (c == ',') break;  // ", ccs=..."
    if (c == '+') plus = true;
  }
  if (plus) out += '+';
  // glibc's fopen reads the letter "e" as opening the descriptor with O_CLOEXEC.
  out += 'e';  // never leak into child processes
  return true;
}

FILE* open_stream(std::string_view path, std::string_view mode) {
  std::string m;
  if (path.empty() || !clean_mode(mode, m)) {
    // An empty path is checked first, so an empty path with a bad mode still reports ENOENT.
    errno = path.empty() ? ENOENT : EINVAL;
    return nullptr;
  }
  return ::fopen(zq::resolve_path(path).c_str(), m.c_str());
}

int remove_path(std::string_view text) {
  if (text.empty()) return errno = ENOENT, -1;
  std::string p = zq::resolve_path(text);
  struct stat st;
  // lstat rather than stat: a symbolic link is judged and removed itself, not its target. A
  // missing name returns -1 with lstat's errno.
  if (::lstat(p.c_str(), &st) != 0) return -1;
  // Folders are refused here with EACCES rather than left to unlink.
  if (S_ISDIR(st.st_mode)) return errno = EACCES, -1;
  int err = 0;
  // unlink runs under the open-file table's lock, so no handle can be opened between the share
  // check and the removal. A refused check leaves err at 0, and that is reported as EACCES.
  bool ok = zq::with_delete_share_check({p}, [&] {
    if (::unlink(p.c_str()) == 0) return true;
    err = errno;
    return false;
  });
  if (!ok) return errno = err ? err : EACCES, -1;
  return 0;
}

int rename_path(std::string_view from_text, std::string_view to_text) {
  if (from_text.empty() || to_text.empty()) return errno = ENOENT, -1;
  std::string from = zq::resolve_path(from_text);
  std::string to = zq::resolve_path(to_text);
  struct stat sst, dst;
  if (::lstat(from.c_str(), &sst) != 0) return -1;
  // A different existing file at the target is refused with EACCES. The same device and inode
  // means the target names the source itself, for example when resolve_path matched it without
  // case.
  if (::lstat(to.c_str(), &dst) == 0) {
    if (dst.st_dev != sst.st_dev || dst.st_ino != sst.st_ino) return errno = EACCES, -1;
    // The target is rebuilt from its resolved folder and the last component that map_path gives
    // for the caller's text, instead of the existing name that resolve_path matched. If that
    // equals the source path exactly, there is nothing to rename.
    to = zq::detail::parent_of(to) + "/" + std::string(zq::detail::last_component(zq::map_path(to_text)));
    if (to == from) return 0;
  }
  int err = 0;
  bool ok = zq::with_delete_share_check({from}, [&] {
    // RENAME_NOREPLACE keeps a target that appears after the lstat above from being overwritten;
    // its EEXIST is reported as EACCES like an existing target.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    err = errno == EEXIST ? EACCES : errno;
    return false;
  });
  if (!ok) return errno = err ? err : EACCES, -1;
  return 0;
}

int access_path(std::string_view text, int mode) {
  if (text.empty()) return errno = ENOENT, -1;
  // Only bit 2 (write) and bit 4 (read) are accepted; 0 asks for existence alone. Example: mode 6
  // becomes F_OK | W_OK | R_OK.
  if (mode & ~6) return errno = EINVAL, -1;
  int m = F_OK;
  if (mode & 2) m |= W_OK;
  if (mode & 4) m |= R_OK;
  return ::access(zq::resolve_path(text).c_str(), m) == 0 ? 0 : -1;
}

template <class S>
int stat_path(std::string_view text, S* out, bool narrow_size) {
  if (!out) return errno = EINVAL, -1;
  if (text.empty()) return errno = ENOENT, -1;
  struct stat st;
  if (::stat(zq::resolve_path(text).c_str(), &st) != 0) return -1;
  // Only _stat asks for the narrow check. A file of 2147483648 bytes or more fails with EOVERFLOW
  // and leaves *out untouched.
  if (narrow_size && st.st_size > INT32_MAX) return errno = EOVERFLOW, -1;
  // Anything that is neither a folder nor a character device is reported as a regular file. The
  // owner's rights are copied to the group and other positions. Example: a writable regular file
  // gets perm 0x0180, plus 0x0030 and 0x0006, so st_mode is 0x81B6.
  uint16_t mode = S_ISDIR(st.st_mode) ? _S_IFDIR : S_ISCHR(st.st_mode) ? _S_IFCHR : _S_IFREG;
  uint16_t perm = _S_IREAD;
  if (st.st_mode & S_IWUSR) perm |= _S_IWRITE;
  if (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR)) perm |= _S_IEXEC;
  mode |= perm | (perm >> 3) | (perm >> 6);
  *out = S{};
  out->st_dev = static_cast<uint32_t>(st.st_dev);
  // st_ino is always 0 and st_nlink always 1, and st_rdev repeats st_dev; uid and gid stay 0 from
  // S{}.
  out->st_ino = 0;
  out->st_mode = mode;
  out->st_nlink = 1;
  out->st_rdev = out->st_dev;
  out->st_size = static_cast<decltype(out->st_size)>(st.st_size);
  out->st_atim.tv_sec = st.st_atim.tv_sec;
  out->st_mtim.tv_sec = st.st_mtim.tv_sec;
  out->st_ctim.tv_sec = st.st_ctim.tv_sec;
  return 0;
}

int mkdir_path(std::string_view text) {
  if (text.empty()) return errno = ENOENT, -1;
  // The 0777 rights are narrowed by the process umask.
  return ::mkdir(zq::resolve_path(text).c_str(), 0777) == 0 ? 0 : -1;
}

}  // namespace

// Narrow arguments are used as UTF-8 views; wide ones are converted to UTF-8 first.
FILE* zq_fopen(const char* path, const char* mode) { return open_stream(zq::u8view(path), zq::u8view(mode)); }
FILE* _wfopen(const char16_t* path, const char16_t* mode) { return open_stream(zq::to_utf8(path), zq::to_utf8(mode)); }
int zq_remove(const char* path) { return remove_path(zq::u8view(path)); }
int _wremove(const char16_t* path) { return remove_path(zq::to_utf8(path)); }
int zq_rename(const char* from, const char* to) { return rename_path(zq::u8view(from), zq::u8view(to)); }
int _wrename(const char16_t* from, const char16_t* to) { return rename_path(zq::to_utf8(from), zq::to_utf8(to)); }
int _access(const char* path, int mode) { return access_path(zq::u8view(path), mode); }
int _waccess(const char16_t* path, int mode) { return access_path(zq::to_utf8(path), mode); }
// Only _stat passes true and gets the EOVERFLOW size check; the 64-bit forms keep the full size.
int _stat(const char* path, struct _stat* out) { return stat_path(zq::u8view(path), out, true); }
int _stat64(const char* path, struct _stat64* out) { return stat_path(zq::u8view(path), out, false); }
int _wstat64(const char16_t* path, struct _stat64* out) { return stat_path(zq::to_utf8(path), out, false); }
int _mkdir(const char* path) { return mkdir_path(zq::u8view(path)); }
int _wmkdir(const char16_t* path) { return mkdir_path(zq::to_utf8(path)); }

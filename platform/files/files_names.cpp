// Calls on names: delete, move, copy, folders, attributes, listings, free
// disk space.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/files_handle.h"
#include "platform/files/files_internal.h"
#include "platform/files/paths.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace zq {

namespace {

bool fail_path(const std::string& p) {
  detail::set_path_error(errno, p);
  return false;
}

// Deletes one file by name; an empty name fails with ERROR_PATH_NOT_FOUND before the name is
// resolved at all.
bool delete_file(std::string_view name) {
  if (name.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::string p = resolve_path(name);
  struct stat st;
  // lstat rather than stat, so a symbolic link is judged, and later unlinked, as itself and not as
  // its target; a folder is refused with ERROR_ACCESS_DENIED because unlink only removes
  // non-folders.
  if (::lstat(p.c_str(), &st) != 0) return fail_path(p);
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // The unlink only runs when no open handle holds the file without FILE_SHARE_DELETE; otherwise
  // the call fails with 32 and the file stays.
  return with_delete_share_check({p}, [&] { return ::unlink(p.c_str()) == 0 || fail_path(p); });
}

// Copies the contents of `in` into `out`; false with errno.
bool copy_contents(int in, int out) {
  // The kernel copy comes first, in chunks of up to 1 GiB; null offsets make both descriptors'
  // positions advance, and a return of 0 means the source is exhausted.
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean the kernel copy cannot serve this pair of files, for example across
    // filesystems. The loop falls through to the buffered copy, which resumes from wherever the
    // source position already stands.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return false;
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked, so the inner loop keeps writing the rest of the
    // chunk; EINTR retries the same remainder.
    for (ssize_t put = 0; put < n;) {
      ssize_t w = ::write(out, buf.data() + put, static_cast<size_t>(n - put));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      put += w;
    }
  }
}

// Together with the process id, this counter gives every temporary copy name its own suffix, so
// parallel copies to one target never meet on O_EXCL.
std::atomic<unsigned> g_copy_serial{0};

// Copies a file into a fresh name beside `to` and renames it into place
// (replacing only when `replace`).
bool copy_file(const std::string& from, const std::string& to, bool replace) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail_path(from);
  struct stat st;
  // A folder source, or one whose fstat fails, is refused with ERROR_ACCESS_DENIED.
  if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(in);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  struct stat dst;
  if (::stat(to.c_str(), &dst) == 0) {
    if (!replace) {
      ::close(in);
      SetLastError(ERROR_FILE_EXISTS);
      return false;
    }
    // Replacing a folder, or the source file itself (same device and inode), is refused.
    if (S_ISDIR(dst.st_mode) || (dst.st_dev == st.st_dev && dst.st_ino == st.st_ino)) {
      ::close(in);
      SetLastError(dst.st_ino == st.st_ino ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED);
      return false;
    }
    // The target is about to be replaced, so the current handles' share modes must allow a
    // write-and-delete open of it.
    if (!share_allows(to, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
      ::close(in);
      SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
  }
  // The temporary is a hidden name in the target's own folder, so the final rename stays on one
  // filesystem. For example, copying to "/d/a.txt" in process 412 with serial 3 gives
  // "/d/.a.txt.zqcopy-412-3".
  std::string tmp = detail::parent_of(to) + "/." + std::string(detail::last_component(to)) + ".zqcopy-" +
                    std::to_string(::getpid()) + "-" + std::to_string(g_copy_serial++);
  // O_EXCL never reuses an existing file, and the mode carries the source's permission bits. A
  // failure here is reported against `to`.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return fail_path(to);
  }
  bool ok = copy_contents(in, out);
  // errno is taken straight after the copy, before futimens and close can change it.
  int err = errno;
  if (ok) {
    // Access and modification times are copied from the source only after a full copy; a futimens
    // failure is ignored.
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
  }
  ::close(in);
  // A failing close counts as a failed copy, but its errno only replaces err when nothing failed
  // before.
  if (::close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) {
    // Without replace, RENAME_NOREPLACE makes the last step fail with EEXIST if a target appeared
    // after the stat check, instead of overwriting it.
    int r = replace ? ::rename(tmp.c_str(), to.c_str())
                    : ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (r != 0) {
      ok = false;
      err = errno;
    }
  }
  // On any failure the temporary is unlinked, so no hidden partial copy remains.
  if (!ok) {
    ::unlink(tmp.c_str());
    if (err == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
    } else {
      detail::set_path_error(err, to);
    }
  }
  return ok;
}

// Renames a file or folder; both names must be non-empty.
bool move_file(std::string_view from_text, std::string_view to_text, DWORD flags) {
  if (from_text.empty() || to_text.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::string from = resolve_path(from_text);
  std::string to = resolve_path(to_text);
  struct stat sst, dst;
  // lstat on both names, so links are moved as themselves.
  if (::lstat(from.c_str(), &sst) != 0) return fail_path(from);
  bool target_exists = ::lstat(to.c_str(), &dst) == 0;
  if (target_exists && dst.st_dev == sst.st_dev && dst.st_ino == sst.st_ino) {
    // The same file under another case of its name: rename to the name as
    // written.
    std::string written(detail::last_component(map_path(to_text)));
    to = detail::parent_of(to) + "/" + written;
    target_exists = false;
    // When the name as written equals the source path, there is nothing to rename and the call
    // succeeds untouched.
    if (to == from) return true;
  }
  const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
  // Unlike a copy, an existing target here gives ERROR_ALREADY_EXISTS.
  if (target_exists && !replace) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  // A folder target is never replaced, even with MOVEFILE_REPLACE_EXISTING.
  if (target_exists && S_ISDIR(dst.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // The source, and the target when it will be overwritten, must both be free of handles that deny
  // delete sharing.
  std::vector<std::string> held{from};
  if (target_exists) held.push_back(to);
  return with_delete_share_check(held, [&] {
    int r = replace ? ::rename(from.c_str(), to.c_str())
                    : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (r == 0) {
      // With MOVEFILE_WRITE_THROUGH the target's folder is fsynced so the new entry is durable.
      // Failures to open or fsync it are ignored, and the move still succeeds.
      if (flags & MOVEFILE_WRITE_THROUGH) {
        int d = ::open(detail::parent_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d >= 0) {
          ::fsync(d);
          ::close(d);
        }
      }
      return true;
    }
    if (errno == EEXIST) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return false;
    }
    // Across filesystems, only a regular file with MOVEFILE_COPY_ALLOWED falls back to
    // copy-then-unlink. A failed unlink of the source is not reported.
    if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(sst.st_mode)) {
      if (!copy_file(from, to, replace)) return false;
      ::unlink(from.c_str());
      return true;
    }
    // ENOENT is judged against the target, so a missing target folder yields 3; other errors are
    // judged against the source.
    if (errno == ENOENT) return fail_path(to);
    return fail_path(from);
  });
}

bool create_directory(std::string_view name) {
  if (name.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::string p = resolve_path(name);
  // mkdir makes only the last component, with 0777 before the umask; EEXIST covers an existing
  // file as well as a folder.
  if (::mkdir(p.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  if (errno == ENOENT) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return fail_path(p);
}

bool remove_directory(std::string_view name) {
  if (name.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::string p = resolve_path(name);
  if (::rmdir(p.c_str()) == 0) return true;
  // ENOTDIR means either the name is a non-folder (stat succeeds, ERROR_DIRECTORY) or some
  // component of the path is missing or not a folder.
  if (errno == ENOTDIR) {
    struct stat st;
    SetLastError(::stat(p.c_str(), &st) == 0 ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
    return false;
  }
  // EEXIST is folded into ENOTEMPTY so both forms of a non-empty folder map to one error.
  if (errno == EEXIST) errno = ENOTEMPTY;
  return fail_path(p);
}

// Only three attributes come out: directory or archive, plus read-only when the owner write bit is
// clear. For example, a regular file with mode 0444 gives ARCHIVE|READONLY. The name is ignored.
DWORD attributes_of(const struct stat& st, std::string_view) {
  DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

bool stat_path(std::string_view name, std::string& p, struct stat& st) {
  if (name.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  p = resolve_path(name);
  // stat reports a link's target; when that fails, as for a dangling link, lstat reports the link
  // itself, and only if both fail is the error set.
  if (::stat(p.c_str(), &st) != 0 && ::lstat(p.c_str(), &st) != 0) return fail_path(p);
  return true;
}

DWORD get_attributes(std::string_view name) {
  std::string p;
  struct stat st;
  if (!stat_path(name, p, st)) return INVALID_FILE_ATTRIBUTES;
  return attributes_of(st, p);
}

bool get_attributes_ex(std::string_view name, GET_FILEEX_INFO_LEVELS level, void* info) {
  if (level != GetFileExInfoStandard || !info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string p;
  struct stat st;
  if (!stat_path(name, p, st)) return false;
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  d->dwFileAttributes = attributes_of(st, p);
  // Creation time is the earlier of modification and status-change time, compared by whole seconds
  // only.
  d->ftCreationTime = filetime_from_timespec(st.st_mtim.tv_sec < st.st_ctim.tv_sec ? st.st_mtim : st.st_ctim);
  d->ftLastAccessTime = filetime_from_timespec(st.st_atim);
  d->ftLastWriteTime = filetime_from_timespec(st.st_mtim);
  // Folders report size 0. The size is split into two 32-bit halves; for example, 0x140000000
  // bytes gives high 1 and low 0x40000000.
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size);
  return true;
}

// ---------------------------------------------------------------------------
// Listings.

struct Found {
  std::string name;
  WIN32_FILE_ATTRIBUTE_DATA data;
};

// Holds a snapshot of every match, taken once by find_first; `next` indexes the entry the
// following FindNextFile returns.
class FindObject : public KernelObject {
 public:
  const char* kind() const override { return "find"; }
  std::vector<Found> entries;
  size_t next = 0;
};

// True for "/" or an entry one character long directly under drives_root(). If that root were
// "/r", then "/r/c" matches but "/r/cd" does not.
bool is_root(const std::string& dir) {
  if (dir == "/") return true;
  std::string root = drives_root();
  return dir.size() == root.size() + 2 && dir.compare(0, root.size(), root) == 0 && dir[root.size()] == '/';
}

// Names that, with a terminator, do not fit in MAX_PATH units return false. The narrow form counts
// UTF-8 bytes and the wide form counts UTF-16 units.
template <class Data, class C>
bool fill(const Found& f, Data* out) {
  out->dwFileAttributes = f.data.dwFileAttributes;
  out->ftCreationTime = f.data.ftCreationTime;
  out->ftLastAccessTime = f.data.ftLastAccessTime;
  out->ftLastWriteTime = f.data.ftLastWriteTime;
  out->nFileSizeHigh = f.data.nFileSizeHigh;
  out->nFileSizeLow = f.data.nFileSizeLow;
  out->dwReserved0 = 0;
  out->dwReserved1 = 0;
  out->cAlternateFileName[0] = 0;
  if constexpr (sizeof(C) == 1) {
    if (f.name.size() >= MAX_PATH) return false;
    std::copy(f.name.begin(), f.name.end(), out->cFileName);
    out->cFileName[f.name.size()] = 0;
  } else {
    std::u16string w = utf8_to_utf16(f.name);
    if (w.size() >= MAX_PATH) return false;
    std::copy(w.begin(), w.end(), out->cFileName);
    out->cFileName[w.size()] = 0;
  }
  return true;
}

template <class Data, class C>
bool find_next(FindObject& fo, Data* data) {
  while (fo.next < fo.entries.size()) {
    // `next` advances before fill, so a name that does not fit is skipped rather than retried
    // forever.
    if (fill<Data, C>(fo.entries[fo.next++], data)) return true;
  }
  SetLastError(ERROR_NO_MORE_FILES);
  return false;
}

template <class Data, class C>
HANDLE find_first(std::string_view text, Data* data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (text.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // The pattern is the text after the last separator, and the folder keeps its trailing separator.
  // "x\*.c" gives folder "x\" and pattern "*.c"; "C:f*" gives "C:\" and "f*"; "*.c" gives ".".
  size_t k = text.find_last_of("/\\");
  std::string pattern(k == std::string_view::npos ? text : text.substr(k + 1));
  std::string dir_text;
  if (k == std::string_view::npos) {
    dir_text = (text.size() >= 2 && text[1] == ':') ? std::string(text.substr(0, 2)) + "\\" : ".";
    if (text.size() >= 2 && text[1] == ':') pattern = std::string(text.substr(2));
  } else {
    dir_text = std::string(text.substr(0, k + 1));
  }
  // Text ending in a separator, such as "dir\", leaves no pattern and fails with
  // ERROR_FILE_NOT_FOUND.
  if (pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string dir = resolve_path(dir_text);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto fo = std::make_shared<FindObject>();
  const bool root = is_root(dir);
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    bool dots = n == "." || n == "..";
    // "." and ".." are listed for every folder except a root.
    if (dots && root) continue;
    if (!wildcard_match_nocase(pattern, n)) continue;
    std::string full = dir + "/" + std::string(n);
    struct stat st;
    // Entries that vanish or cannot be stat'ed between readdir and stat are left out.
    if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0) continue;
    Found f;
    f.name.assign(n);
    f.data.dwFileAttributes = attributes_of(st, n);
    f.data.ftCreationTime = filetime_from_timespec(st.st_mtim.tv_sec < st.st_ctim.tv_sec ? st.st_mtim : st.st_ctim);
    f.data.ftLastAccessTime = filetime_from_timespec(st.st_atim);
    f.data.ftLastWriteTime = filetime_from_timespec(st.st_mtim);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    f.data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    f.data.nFileSizeLow = static_cast<DWORD>(size);
    fo->entries.push_back(std::move(f));
  }
  ::closedir(d);
  // The order is ".", "..", then names with ASCII A–Z folded to lowercase in UTF-16 units. Ties
  // fall back to raw bytes, so "a" comes before "B", and "B" before "b".
  auto rank = [](const std::string& n) { return n == "." ? 0 : n == ".." ? 1 : 2; };
  std::sort(fo->entries.begin(), fo->entries.end(), [&](const Found& a, const Found& b) {
    if (rank(a.name) != rank(b.name)) return rank(a.name) < rank(b.name);
    std::u16string x = utf8_to_utf16(a.name), y = utf8_to_utf16(b.name);
    for (auto* s : {&x, &y})
      for (auto& c : *s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return x != y ? x < y : a.name < b.name;
  });
  // The first match is returned with the handle; if no name fits, the result is
  // ERROR_FILE_NOT_FOUND and no handle is created.
  if (!find_next<Data, C>(*fo, data)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = handle_insert(fo);
  // A refused handle insertion is reported as ERROR_NO_MORE_FILES.
  if (!h) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  // Success explicitly clears the last error left by the search.
  SetLastError(ERROR_SUCCESS);
  return h;
}

bool get_disk_free(const std::string* text, ULARGE_INTEGER* avail, ULARGE_INTEGER* total, ULARGE_INTEGER* total_free) {
  // A null or empty folder text queries the current folder.
  std::string p = text && !text->empty() ? resolve_path(*text) : std::string(".");
  uint64_t a = 0, t = 0, f = 0;
  if (!free_bytes_at(p, &a, &t, &f)) {
    detail::set_path_error(errno, p);
    return false;
  }
  if (avail) avail->QuadPart = a;
  if (total) total->QuadPart = t;
  if (total_free) total_free->QuadPart = f;
  return true;
}

}  // namespace

// When ZQ_FAKE_FREE_MB holds a plain decimal count of MiB, it replaces the free-space figures.
// Counts above UINT64_MAX >> 20 saturate to UINT64_MAX. An empty value, a sign, trailing
// characters or a range error leaves the real figures in place.
bool fake_free_bytes(uint64_t* bytes) {
  const char* v = std::getenv("ZQ_FAKE_FREE_MB");
  if (!v || !*v) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long mb = std::strtoull(v, &end, 10);
  // strtoull accepts and negates a leading minus, so that case is rejected explicitly.
  if (errno != 0 || *end != 0 || v[0] == '-') return false;
  *bytes = mb > (UINT64_MAX >> 20) ? UINT64_MAX : static_cast<uint64_t>(mb) << 20;
  return true;
}

bool free_bytes_at(const std::string& linux_path, uint64_t* available, uint64_t* total, uint64_t* total_free) {
  std::string p = linux_path.empty() ? std::string(".") : linux_path;
  struct statvfs vs;
  // Walks up to the nearest existing ancestor, so a path not yet created still reports its
  // filesystem: missing "/a/b/c" tries "/a/b", then "/a", then "/". A name without a slash goes
  // straight to ".".
  while (::statvfs(p.c_str(), &vs) != 0) {
    if ((errno != ENOENT && errno != ENOTDIR) || p == "/" || p == ".") return false;
    p = p.find('/') == std::string::npos ? std::string(".") : detail::parent_of(p);
  }
  // Block counts are in f_frsize units, or f_bsize when that is zero. Available space uses
  // f_bavail and total free uses f_bfree.
  uint64_t unit = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
  uint64_t a = static_cast<uint64_t>(vs.f_bavail) * unit;
  uint64_t f = static_cast<uint64_t>(vs.f_bfree) * unit;
  uint64_t fake;
  // The fake value replaces both free figures; the total stays real.
  if (fake_free_bytes(&fake)) a = f = fake;
  if (available) *available = a;
  if (total) *total = static_cast<uint64_t>(vs.f_blocks) * unit;
  if (total_free) *total_free = f;
  return true;
}

}  // namespace zq

// ---------------------------------------------------------------------------

BOOL DeleteFileA(const char* name) { return zq::delete_file(zq::u8view(name)) ? TRUE : FALSE; }
// The wide forms convert to UTF-8 and share the narrow forms' code.
BOOL DeleteFileW(const char16_t* name) { return zq::delete_file(zq::to_utf8(name)) ? TRUE : FALSE; }

BOOL MoveFileA(const char* from, const char* to) {
  return zq::move_file(zq::u8view(from), zq::u8view(to), 0) ? TRUE : FALSE;
}
BOOL MoveFileW(const char16_t* from, const char16_t* to) {
  return zq::move_file(zq::to_utf8(from), zq::to_utf8(to), 0) ? TRUE : FALSE;
}
BOOL MoveFileExA(const char* from, const char* to, DWORD flags) {
  return zq::move_file(zq::u8view(from), zq::u8view(to), flags) ? TRUE : FALSE;
}
BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags) {
  return zq::move_file(zq::to_utf8(from), zq::to_utf8(to), flags) ? TRUE : FALSE;
}

static BOOL copy_file_text(std::string_view from, std::string_view to, BOOL fail_if_exists) {
  if (from.empty() || to.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string src = zq::resolve_path(from);
  // The source must be openable for reading under the current share modes; fail_if_exists becomes
  // the inverse replace flag.
  if (!zq::share_allows(src, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return zq::copy_file(src, zq::resolve_path(to), !fail_if_exists) ? TRUE : FALSE;
}

BOOL CopyFileA(const char* from, const char* to, BOOL fail_if_exists) {
  return copy_file_text(zq::u8view(from), zq::u8view(to), fail_if_exists);
}
BOOL CopyFileW(const char16_t* from, const char16_t* to, BOOL fail_if_exists) {
  return copy_file_text(zq::to_utf8(from), zq::to_utf8(to), fail_if_exists);
}

BOOL CreateDirectoryA(const char* name, SECURITY_ATTRIBUTES*) {
  return zq::create_directory(zq::u8view(name)) ? TRUE : FALSE;
}
BOOL CreateDirectoryW(const char16_t* name, SECURITY_ATTRIBUTES*) {
  return zq::create_directory(zq::to_utf8(name)) ? TRUE : FALSE;
}
BOOL RemoveDirectoryA(const char* name) { return zq::remove_directory(zq::u8view(name)) ? TRUE : FALSE; }
BOOL RemoveDirectoryW(const char16_t* name) { return zq::remove_directory(zq::to_utf8(name)) ? TRUE : FALSE; }

DWORD GetFileAttributesA(const char* name) { return zq::get_attributes(zq::u8view(name)); }
DWORD GetFileAttributesW(const char16_t* name) { return zq::get_attributes(zq::to_utf8(name)); }
BOOL GetFileAttributesExA(const char* name, GET_FILEEX_INFO_LEVELS level, void* info) {
  return zq::get_attributes_ex(zq::u8view(name), level, info) ? TRUE : FALSE;
}
BOOL GetFileAttributesExW(const char16_t* name, GET_FILEEX_INFO_LEVELS level, void* info) {
  return zq::get_attributes_ex(zq::to_utf8(name), level, info) ? TRUE : FALSE;
}

HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  return zq::find_first<WIN32_FIND_DATAA, char>(zq::u8view(pattern), data);
}
HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data) {
  return zq::find_first<WIN32_FIND_DATAW, char16_t>(zq::to_utf8(pattern), data);
}
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
  auto fo = zq::handle_get_as<zq::FindObject>(find);
  if (!fo || !data) {
    // A handle of another kind gives ERROR_INVALID_HANDLE; a find handle with null data gives
    // ERROR_INVALID_PARAMETER.
    SetLastError(fo ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return zq::find_next<WIN32_FIND_DATAA, char>(*fo, data) ? TRUE : FALSE;
}
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  auto fo = zq::handle_get_as<zq::FindObject>(find);
  if (!fo || !data) {
    SetLastError(fo ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return zq::find_next<WIN32_FIND_DATAW, char16_t>(*fo, data) ? TRUE : FALSE;
}
BOOL FindClose(HANDLE find) {
  // Only find handles are closed here; any other handle fails without being closed.
  if (!zq::handle_get_as<zq::FindObject>(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(find);
}

BOOL GetDiskFreeSpaceExA(const char* directory, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* total_free) {
  std::string d = directory ? directory : "";
  // The pointer, not the text, decides this: a null directory passes null, so the current folder
  // is queried.
  return zq::get_disk_free(directory ? &d : nullptr, free_to_caller, total, total_free) ? TRUE : FALSE;
}
BOOL GetDiskFreeSpaceExW(const char16_t* directory, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* total_free) {
  std::string d = zq::to_utf8(directory);
  return zq::get_disk_free(directory ? &d : nullptr, free_to_caller, total, total_free) ? TRUE : FALSE;
}

// CreateFile, the open-file table and the calls on file handles.
#include "platform/files/files_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/files_internal.h"
#include "platform/files/paths.h"
#include "platform/ipc/pipes.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace zq {

namespace {

// One record per open file. opens lists the FileObjects that create_file registered; they are not
// owned, and each removes itself in its destructor. mapped holds the size of each live mapping,
// duplicates included. The record is erased once both are empty.
struct Entry {
  std::vector<const FileObject*> opens;
  std::multiset<uint64_t> mapped;
};

// Keyed by device and inode, so every name that leads to one file, such as a hard link or a case
// variant, lands on the same record. Every access takes lock.
struct OpenTable {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, Entry> files;
};

OpenTable& open_table() {
  // Never deleted, so a handle closed during static destruction still finds the table.
  static OpenTable* t = new OpenTable;  // outlives static destructors
  return *t;
}

// MAXIMUM_ALLOWED counts as both reading and writing, so such an open is share-checked both ways
// and opened O_RDWR.
bool access_reads(DWORD a) { return a & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | MAXIMUM_ALLOWED); }
bool access_writes(DWORD a) {
  return a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA | MAXIMUM_ALLOWED);
}
bool access_deletes(DWORD a) { return a & (DELETE | GENERIC_ALL); }

// Whether an open with `access`/`share` conflicts with the handles already
// open on the file (caller holds the table lock).
// As on the original, an open for attributes only (no data and no delete
// access) is neither checked nor recorded for sharing.
bool share_conflict(const Entry& e, DWORD access, DWORD share) {
  if (!access_reads(access) && !access_writes(access) && !access_deletes(access)) return false;
  // The check runs both ways. The new access must be allowed by each existing handle's share mode,
  // and each existing handle's access must be allowed by the new share mode. Example: a handle
  // opened for reading with FILE_SHARE_READ refuses a new open for writing, and the new open's
  // share must include FILE_SHARE_READ.
  for (const FileObject* o : e.opens) {
    // Existing handles opened for attributes only are skipped, mirroring the rule for the new open
    // above.
    if (!o->can_read && !o->can_write && !o->can_delete) continue;
    if ((access_reads(access) && !(o->share & FILE_SHARE_READ)) ||
        (access_writes(access) && !(o->share & FILE_SHARE_WRITE)) ||
        (access_deletes(access) && !(o->share & FILE_SHARE_DELETE)) || (o->can_read && !(share & FILE_SHARE_READ)) ||
        (o->can_write && !(share & FILE_SHARE_WRITE)) || (o->can_delete && !(share & FILE_SHARE_DELETE)))
      return true;
  }
  return false;
}

constexpr int64_t kEpochDiff = 11644473600LL;  // seconds from 1601 to 1970

}  // namespace

FILETIME filetime_from_timespec(const timespec& ts) {
  // Counts 100-ns ticks since 1601, dropping anything finer than 100 ns. Example: the Unix epoch
  // {0, 0} gives 116444736000000000.
  uint64_t v = static_cast<uint64_t>((ts.tv_sec + kEpochDiff) * 10000000LL + ts.tv_nsec / 100);
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

timespec timespec_from_filetime(const FILETIME& ft) {
  uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  timespec ts;
  // Inverse of the above. The ticks left over past a whole second go to tv_nsec in 100-ns steps,
  // so tv_nsec stays below 10^9.
  ts.tv_sec = static_cast<time_t>(v / 10000000ULL) - kEpochDiff;
  ts.tv_nsec = static_cast<long>((v % 10000000ULL) * 100);
  return ts;
}

FileObject::~FileObject() {
  {
    OpenTable& t = open_table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.files.find({dev, ino});
    if (it != t.files.end()) {
      auto& v = it->second.opens;
      // Removal and the delete-on-close unlink happen under the table lock. That way they cannot
      // interleave with create_file's share check or with with_delete_share_check.
      v.erase(std::remove(v.begin(), v.end(), this), v.end());
      if (v.empty() && it->second.mapped.empty()) t.files.erase(it);
    }
    if (delete_on_close) ::unlink(path.c_str());
  }
  // lock_fd_ is closed only when it is a second description; closing it drops the locks held
  // through it.
  if (lock_fd_ >= 0 && lock_fd_ != fd) ::close(lock_fd_);
  if (fd >= 0) ::close(fd);
}

bool FileObject::read(void* buffer, DWORD size, DWORD* done) {
  if (done) *done = 0;
  if (!can_read) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  size_t got = 0;
  auto* p = static_cast<char*>(buffer);
  // Loops until the buffer is full or a read returns 0 at end of file, retrying on EINTR. Reaching
  // the end early still succeeds with done below size; at the end itself done is 0.
  while (got < size) {
    ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On an error, done reports the bytes read before it.
      if (done) *done = static_cast<DWORD>(got);
      set_last_error_from_errno();
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (done) *done = static_cast<DWORD>(got);
  return true;
}

bool FileObject::write(const void* buffer, DWORD size, DWORD* done) {
  if (done) *done = 0;
  if (!can_write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // The starting pointer and size are taken before writing so that a failed write can be undone.
  // old_size stays -1 for anything but a regular file, and then nothing is undone.
  off_t start = ::lseek(fd, 0, SEEK_CUR);
  struct stat st;
  off_t old_size = -1;
  if (start >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) old_size = st.st_size;
  size_t put = 0;
  const auto* p = static_cast<const char*>(buffer);
  while (put < size) {
    ssize_t n = ::write(fd, p + put, size - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Example: with a 100-byte file and the pointer at 90, a 50-byte write fails after 30 bytes.
      // Since 120 > 100, the file goes back to 100 bytes, the pointer to 90, and done reports 0.
      // errno was saved in err because ftruncate and lseek may overwrite it.
      if (put > 0 && old_size >= 0) {
        // Nothing half-written: cut off what this write appended, and put
        // the file pointer back where it was.
        if (static_cast<off_t>(start + put) > old_size) {
          if (::ftruncate(fd, std::max(old_size, start)) != 0) {
          }
        }
        ::lseek(fd, start, SEEK_SET);
        put = 0;
      }
      if (done) *done = static_cast<DWORD>(put);
      set_last_error_from_errno(err);
      return false;
    }
    put += static_cast<size_t>(n);
  }
  if (done) *done = static_cast<DWORD>(put);
  return true;
}

bool FileObject::flush() {
  if (!can_write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // fsync reports EINVAL or EROFS for a descriptor that does not support syncing; those count as
  // success.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    set_last_error_from_errno();
    return false;
  }
  return true;
}

int FileObject::lock_fd() {
  std::lock_guard<std::mutex> g(lock_mutex_);
  // Chosen once per handle and kept until the destructor; lock_mutex_ stops two threads from each
  // opening a description.
  if (lock_fd_ < 0) {
    // Exclusive locks need a descriptor open for writing and shared ones
    // one open for reading: lock through a second description of the file
    // opened for both when the handle has only one kind of access.
    if (can_read && can_write) {
      lock_fd_ = fd;
    } else {
      std::string self = "/proc/self/fd/" + std::to_string(fd);
      // Reopening through /proc/self/fd gives a new open file description of the same file. If
      // that fails, for example without write permission, locks use the handle's own descriptor.
      lock_fd_ = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
      if (lock_fd_ < 0) lock_fd_ = fd;
    }
  }
  return lock_fd_;
}

namespace detail {

void open_table_add_mapped(dev_t dev, ino_t ino, uint64_t size) {
  OpenTable& t = open_table();
  std::lock_guard<std::mutex> g(t.lock);
  // operator[] creates the record when no handle is open, so a mapping alone keeps it alive.
  t.files[{dev, ino}].mapped.insert(size);
}

uint64_t open_table_mapped_size(dev_t dev, ino_t ino) {
  OpenTable& t = open_table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.files.find({dev, ino});
  // Returns the largest live mapping size, or 0 when there is none. SetEndOfFile refuses to cut
  // below this value.
  return it == t.files.end() || it->second.mapped.empty() ? 0 : *it->second.mapped.rbegin();
}

void open_table_remove_mapped(dev_t dev, ino_t ino, uint64_t size) {
  OpenTable& t = open_table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.files.find({dev, ino});
  if (it == t.files.end()) return;
  // Erases one copy of size only: with two 4096-byte mappings, removing one leaves the other
  // counted.
  auto m = it->second.mapped.find(size);
  if (m != it->second.mapped.end()) it->second.mapped.erase(m);
  if (it->second.opens.empty() && it->second.mapped.empty()) t.files.erase(it);
}

}  // namespace detail

// Runs `op` under the open-file table's lock after checking that no handle
// holds the file at `linux_path` without FILE_SHARE_DELETE. Returns false
// with 32 when one does (op is not run).
bool with_delete_share_check(const std::vector<std::string>& linux_paths, const std::function<bool()>& op) {
  OpenTable& t = open_table();
  std::lock_guard<std::mutex> g(t.lock);
  for (const auto& p : linux_paths) {
    struct stat st;
    // Names that do not exist are skipped. lstat checks a symbolic link itself, not its target.
    if (::lstat(p.c_str(), &st) != 0) continue;
    auto it = t.files.find({st.st_dev, st.st_ino});
    if (it == t.files.end()) continue;
    for (const FileObject* o : it->second.opens) {
      if ((o->can_read || o->can_write || o->can_delete) && !(o->share & FILE_SHARE_DELETE)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
      }
    }
  }
  // op runs while the table lock is still held, so no open can register between the check and op.
  // op must not take the table lock itself, since std::mutex is not recursive.
  return op();
}

bool share_allows(const std::string& linux_path, DWORD access, DWORD share) {
  struct stat st;
  // A name that cannot be stat'ed has no handles to conflict with and is allowed. stat follows
  // symbolic links here.
  if (::stat(linux_path.c_str(), &st) != 0) return true;
  OpenTable& t = open_table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.files.find({st.st_dev, st.st_ino});
  return it == t.files.end() || !share_conflict(it->second, access, share);
}

HANDLE create_file(std::string_view name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  if (name.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Only dispositions 1 to 5 are accepted. TRUNCATE_EXISTING without write access is refused with
  // the same error below.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const bool rd = access_reads(access), wr = access_writes(access);
  if (disposition == TRUNCATE_EXISTING && !wr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string path = resolve_path(name);
  int oflags = O_CLOEXEC | (rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY);
  // FILE_FLAG_WRITE_THROUGH becomes O_DSYNC; the other flag bits do not change the open.
  if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
  // These rights apply only to a file created here and are narrowed by umask.
  // FILE_ATTRIBUTE_READONLY gives 0444.
  mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  bool existed = false;
  int fd = -1;
  if (disposition == CREATE_NEW) {
    fd = ::open(path.c_str(), oflags | O_CREAT | O_EXCL, mode);
    if (fd < 0 && errno == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
  } else if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) {
    // An exclusive create tells a new file from an existing one. On EEXIST the existing file is
    // opened, and if it vanished in between (ENOENT) the pair is retried, up to 100 times. No
    // O_TRUNC is used, so truncation can wait for the share check.
    for (int tries = 0; tries < 100; ++tries) {
      fd = ::open(path.c_str(), oflags | O_CREAT | O_EXCL, mode);
      if (fd >= 0 || errno != EEXIST) break;
      fd = ::open(path.c_str(), oflags);
      if (fd >= 0) {
        existed = true;
        break;
      }
      if (errno != ENOENT) break;  // removed in between: try again
    }
  } else {
    fd = ::open(path.c_str(), oflags);
    existed = fd >= 0;
  }
  if (fd < 0) {
    // A folder opened with write access fails here with EISDIR and reports 5, like a folder opened
    // without FILE_FLAG_BACKUP_SEMANTICS below.
    if (errno == EISDIR) {
      SetLastError(ERROR_ACCESS_DENIED);
    } else {
      detail::set_path_error(errno, path);
    }
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  // fstat on the descriptor gives the device and inode of what was actually opened, whatever name
  // led there.
  if (::fstat(fd, &st) != 0) {
    set_last_error_from_errno();
    ::close(fd);
    return INVALID_HANDLE_VALUE;
  }
  if (S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<FileObject>();
  obj->fd = fd;
  obj->dev = st.st_dev;
  obj->ino = st.st_ino;
  obj->path = path;
  obj->share = share;
  obj->can_read = rd;
  obj->can_write = wr;
  obj->can_delete = access_deletes(access);
  // FILE_APPEND_DATA without any other write right makes WriteFile seek to the end before each
  // write.
  obj->append_only = (access & FILE_APPEND_DATA) && !(access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL));
  {
    OpenTable& t = open_table();
    std::lock_guard<std::mutex> g(t.lock);
    // operator[] may create an empty record here; a refused open erases it again when nothing else
    // uses it.
    Entry& e = t.files[{st.st_dev, st.st_ino}];
    if (share_conflict(e, access, share)) {
      if (e.opens.empty() && e.mapped.empty()) t.files.erase({st.st_dev, st.st_ino});
      obj->dev = 0;
      obj->ino = 0;  // never registered
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;  // obj closes the descriptor
    }
    e.opens.push_back(obj.get());
  }
  // Set only after registration, so a refused open, whose object is destroyed on return, does not
  // unlink the file.
  obj->delete_on_close = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  // Truncation comes only after the share check has passed. Only regular files are cut, and
  // OPEN_ALWAYS never truncates.
  if (S_ISREG(st.st_mode) && ((disposition == CREATE_ALWAYS && existed) || disposition == TRUNCATE_EXISTING)) {
    if (::ftruncate(fd, 0) != 0) {
      set_last_error_from_errno();
      return INVALID_HANDLE_VALUE;
    }
  }
  HANDLE h = handle_insert(obj);
  if (!h) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;
  }
  // 183 is set only for CREATE_ALWAYS and OPEN_ALWAYS on an existing file. Every other success
  // clears the last error, OPEN_EXISTING included.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                       : ERROR_SUCCESS);
  return h;
}

std::shared_ptr<FileObject> file_from_handle(HANDLE h) {
  auto f = handle_get_as<FileObject>(h);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

}  // namespace zq

using zq::file_from_handle;
using zq::FileObject;

HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES*, DWORD disposition, DWORD flags,
                   HANDLE) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string wide = zq::utf8_to_utf16(name);
  // The name is widened only to test for a pipe name; a file is opened through its original narrow
  // text. The security attributes and the template handle are not used.
  if (zq::is_pipe_name(wide)) return zq::pipe_client_open(wide, access);
  return zq::create_file(name, access, share, disposition, flags);
}

HANDLE CreateFileW(const char16_t* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES*, DWORD disposition,
                   DWORD flags, HANDLE) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (zq::is_pipe_name(zq::u16view(name))) return zq::pipe_client_open(zq::u16view(name), access);
  return zq::create_file(zq::to_utf8(name), access, share, disposition, flags);
}

static bool seek_to_overlapped(HANDLE h, OVERLAPPED* ov) {
  if (!ov) return true;
  auto f = zq::handle_get_as<FileObject>(h);
  // Moves the descriptor's own pointer, so after the call the file pointer stands just past the
  // bytes moved at the OVERLAPPED offset.
  if (!f) return true;  // other kinds ignore the offset
  off_t off = static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
  if (::lseek(f->fd, off, SEEK_SET) < 0) {
    zq::set_last_error_from_errno();
    return false;
  }
  return true;
}

BOOL ReadFile(HANDLE h, void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  auto obj = zq::handle_get(h);
  // done is cleared before any check, so it reads 0 after every early failure.
  if (done) *done = 0;
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A null buffer is accepted only with a size of 0.
  if (!buffer && size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!seek_to_overlapped(h, ov)) return FALSE;
  DWORD n = 0;
  bool ok = obj->read(buffer, size, &n);
  if (done) *done = n;
  if (ov) ov->InternalHigh = n;
  return ok ? TRUE : FALSE;
}

BOOL WriteFile(HANDLE h, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  auto obj = zq::handle_get(h);
  if (done) *done = 0;
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!buffer && size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!seek_to_overlapped(h, ov)) return FALSE;
  // This seek comes after the OVERLAPPED seek, so an append-only handle writes at the end whatever
  // offset it was given.
  if (auto f = std::dynamic_pointer_cast<FileObject>(obj); f && f->append_only) ::lseek(f->fd, 0, SEEK_END);
  DWORD n = 0;
  bool ok = obj->write(buffer, size, &n);
  if (done) *done = n;
  if (ov) ov->InternalHigh = n;
  return ok ? TRUE : FALSE;
}

BOOL FlushFileBuffers(HANDLE h) {
  auto obj = zq::handle_get(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return obj->flush() ? TRUE : FALSE;
}

// The new position for a move; false with the last error set.
static bool compute_position(const FileObject& f, int64_t distance, DWORD method, int64_t* out) {
  int64_t base = 0;
  if (method == FILE_CURRENT) {
    off_t cur = ::lseek(f.fd, 0, SEEK_CUR);
    if (cur < 0) return zq::set_last_error_from_errno(), false;
    base = cur;
  } else if (method == FILE_END) {
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return zq::set_last_error_from_errno(), false;
    base = st.st_size;
  } else if (method != FILE_BEGIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int64_t pos;
  // Example: FILE_CURRENT at 10 with distance -20 gives -10 and ERROR_NEGATIVE_SEEK. A sum beyond
  // the int64_t range gives ERROR_INVALID_PARAMETER.
  if (__builtin_add_overflow(base, distance, &pos)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (pos < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  *out = pos;
  return true;
}

DWORD SetFilePointer(HANDLE h, LONG distance, LONG* distance_high, DWORD method) {
  auto f = file_from_handle(h);
  if (!f) return INVALID_SET_FILE_POINTER;
  // With distance_high, the two parts form one signed 64-bit distance, with the low part taken
  // unsigned: high -1 and low 0xFFFFFFF0 give -16. Without it, distance alone is sign-extended.
  int64_t dist = distance_high
                     ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                                            static_cast<uint32_t>(distance))
                     : static_cast<int64_t>(distance);
  int64_t pos;
  if (!compute_position(*f, dist, method, &pos)) return INVALID_SET_FILE_POINTER;
  // Without a high part the result must fit in 32 bits. The check runs before lseek, so a refused
  // move leaves the pointer where it was.
  if (!distance_high && pos > 0xFFFFFFFFLL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (::lseek(f->fd, pos, SEEK_SET) < 0) {
    zq::set_last_error_from_errno();
    return INVALID_SET_FILE_POINTER;
  }
  if (distance_high) *distance_high = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
  SetLastError(ERROR_SUCCESS);  // tells a position of 0xFFFFFFFF from a failure
  return static_cast<DWORD>(pos);
}

BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method) {
  auto f = file_from_handle(h);
  if (!f) return FALSE;
  int64_t pos;
  if (!compute_position(*f, distance.QuadPart, method, &pos)) return FALSE;
  if (::lseek(f->fd, pos, SEEK_SET) < 0) {
    zq::set_last_error_from_errno();
    return FALSE;
  }
  if (new_position) new_position->QuadPart = pos;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE h) {
  auto f = file_from_handle(h);
  if (!f) return FALSE;
  if (!f->can_write) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
  if (pos < 0) return zq::set_last_error_from_errno(), FALSE;
  {
    zq::OpenTable& t = zq::open_table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.files.find({f->dev, f->ino});
    // The check and the truncation share the table lock, so open_table_add_mapped cannot register
    // a mapping between them. Example: with an 8192-byte mapping live and the pointer at 4096 the
    // call fails with 1224. At 8192 or beyond, ftruncate sets the size to the pointer.
    if (it != t.files.end() && !it->second.mapped.empty() && static_cast<uint64_t>(pos) < *it->second.mapped.rbegin()) {
      SetLastError(ERROR_USER_MAPPED_FILE);
      return FALSE;
    }
    if (::ftruncate(f->fd, pos) != 0) return zq::set_last_error_from_errno(), FALSE;
  }
  return TRUE;
}

DWORD GetFileSize(HANDLE h, DWORD* size_high) {
  auto f = file_from_handle(h);
  if (!f) return INVALID_FILE_SIZE;
  struct stat st;
  if (::fstat(f->fd, &st) != 0) return zq::set_last_error_from_errno(), INVALID_FILE_SIZE;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size_high) *size_high = static_cast<DWORD>(size >> 32);
  // Clears the last error so that a low part of 0xFFFFFFFF can be told from INVALID_FILE_SIZE.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL GetFileSizeEx(HANDLE h, LARGE_INTEGER* size) {
  auto f = file_from_handle(h);
  if (!f) return FALSE;
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (::fstat(f->fd, &st) != 0) return zq::set_last_error_from_errno(), FALSE;
  size->QuadPart = st.st_size;
  return TRUE;
}

BOOL GetFileTime(HANDLE h, FILETIME* creation, FILETIME* last_access, FILETIME* last_write) {
  auto f = file_from_handle(h);
  if (!f) return FALSE;
  struct statx sx;
  // statx with an empty path and AT_EMPTY_PATH queries the descriptor itself.
  if (::statx(f->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return zq::set_last_error_from_errno(), FALSE;
  auto ts = [](const statx_timestamp& t) { return timespec{t.tv_sec, static_cast<long>(t.tv_nsec)}; };
  // Where the filesystem reports no birth time, the creation time falls back to the last write
  // time.
  if (creation) *creation = zq::filetime_from_timespec(ts((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime));
  if (last_access) *last_access = zq::filetime_from_timespec(ts(sx.stx_atime));
  if (last_write) *last_write = zq::filetime_from_timespec(ts(sx.stx_mtime));
  return TRUE;
}

BOOL SetFileTime(HANDLE h, const FILETIME*, const FILETIME* last_access, const FILETIME* last_write) {
  auto f = file_from_handle(h);
  if (!f) return FALSE;
  timespec times[2];
  // The creation argument is not used. A null time becomes UTIME_OMIT, which leaves that time
  // unchanged.
  times[0] = last_access ? zq::timespec_from_filetime(*last_access) : timespec{0, UTIME_OMIT};
  times[1] = last_write ? zq::timespec_from_filetime(*last_write) : timespec{0, UTIME_OMIT};
  if (::futimens(f->fd, times) != 0) return zq::set_last_error_from_errno(), FALSE;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Locks.

static BOOL lock_range(HANDLE h, uint64_t offset, uint64_t length, bool exclusive, bool wait, bool unlock) {
  auto f = file_from_handle(h);
  if (!f) return FALSE;
  // A length of 0, or a start beyond INT64_MAX that off_t cannot hold, is refused with
  // ERROR_INVALID_PARAMETER.
  if (length == 0 || offset > static_cast<uint64_t>(INT64_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct flock fl {};
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  // An l_len of 0 locks from l_start to the end of the file, however far it grows. It is used when
  // offset plus length would pass INT64_MAX, for example offset 0 with length
  // 0xFFFFFFFF:0xFFFFFFFF.
  fl.l_len = (length > static_cast<uint64_t>(INT64_MAX) - offset) ? 0 : static_cast<off_t>(length);
  fl.l_type = unlock ? F_UNLCK : exclusive ? F_WRLCK : F_RDLCK;
  // Open-file-description locks belong to the description, so two handles of this process conflict
  // just as two processes do.
  int fd = f->lock_fd();
  for (;;) {
    // F_OFD_SETLKW blocks until the range is free; EINTR restarts the call.
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return TRUE;
    if (errno == EINTR) continue;
    // A held range or a detected deadlock becomes ERROR_LOCK_VIOLATION; other errors map from
    // errno.
    if (errno == EAGAIN || errno == EACCES || errno == EDEADLK) {
      SetLastError(ERROR_LOCK_VIOLATION);
    } else {
      zq::set_last_error_from_errno();
    }
    return FALSE;
  }
}

static uint64_t ov_offset(const OVERLAPPED* ov) { return (static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset; }
static uint64_t make64(DWORD lo, DWORD hi) { return (static_cast<uint64_t>(hi) << 32) | lo; }

BOOL LockFileEx(HANDLE h, DWORD flags, DWORD, DWORD length_low, DWORD length_high, OVERLAPPED* ov) {
  if (!ov) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The OVERLAPPED supplies only the start offset. The lock is exclusive with
  // LOCKFILE_EXCLUSIVE_LOCK and waits unless LOCKFILE_FAIL_IMMEDIATELY is set.
  return lock_range(h, ov_offset(ov), make64(length_low, length_high), flags & LOCKFILE_EXCLUSIVE_LOCK,
                    !(flags & LOCKFILE_FAIL_IMMEDIATELY), false);
}

BOOL UnlockFileEx(HANDLE h, DWORD, DWORD length_low, DWORD length_high, OVERLAPPED* ov) {
  if (!ov) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // For an unlock the exclusive and wait arguments do not matter: F_UNLCK is applied through
  // F_OFD_SETLK.
  return lock_range(h, ov_offset(ov), make64(length_low, length_high), false, false, true);
}

BOOL LockFile(HANDLE h, DWORD offset_low, DWORD offset_high, DWORD length_low, DWORD length_high) {
  // LockFile always takes an exclusive lock and never waits.
  return lock_range(h, make64(offset_low, offset_high), make64(length_low, length_high), true, false, false);
}

BOOL UnlockFile(HANDLE h, DWORD offset_low, DWORD offset_high, DWORD length_low, DWORD length_high) {
  return lock_range(h, make64(offset_low, offset_high), make64(length_low, length_high), false, false, true);
}

/*
 * Implements Win32-style file mappings on Linux. CreateFileMapping builds a MappingObject backed
 * by one of three things: a regular file, an unnamed memfd, or a POSIX shared-memory object when
 * the mapping is named and page-file backed. The object is then registered in the handle table.
 * One process-wide Tables instance, guarded by a recursive mutex, maps names to weak pointers of
 * mappings and maps view base addresses to the mapping each view keeps alive. Shared-memory
 * objects are created, opened and unlinked under ShmGuard, and each holder keeps a shared OFD lock
 * on byte 0 so that later callers can tell a live object from one left behind. MapViewOfFile mmaps
 * through map_fd() and records the view; UnmapViewOfFile drops that record, which may run the
 * mapping's destructor.
 */
#include "platform/files/mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/files_handle.h"
#include "platform/files/files_internal.h"
#include "platform/ipc/ipc.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace zq {

namespace {

// map_view rejects view offsets that are not multiples of this with ERROR_MAPPED_ALIGNMENT.
constexpr uint64_t kGranularity = 65536;

// Builds the shm_open name in three parts: a leading slash, two 16-digit hex hashes (of the IPC
// prefix and of the whole name), then the name itself. In the name, each character outside
// [A-Za-z0-9._-] becomes '_', and appending stops once the result reaches 200 characters. Because
// the hash covers the full name, names that differ only in replaced or truncated characters still
// get distinct objects unless their hashes collide.
std::string shm_name_for(const std::string& name) {
  char head[64];
  std::snprintf(head, sizeof head, "/zq-%016llx-%016llx-",
                static_cast<unsigned long long>(zq::fnv1a64(zq::ipc_prefix())),
                static_cast<unsigned long long>(zq::fnv1a64(name)));
  std::string out = head;
  for (char c : name) {
    if (out.size() >= 200) break;
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  return out;
}

// Serialises create, open and release of shared objects between processes
// (an open-file-description lock on a file under the IPC prefix, so threads
// of one process exclude each other too).
class ShmGuard {
 public:
  // Creates the lock file's directory and the file as needed, then blocks for an exclusive OFD
  // lock over the whole file (l_len 0 from the zeroed flock), retrying only on EINTR. When open
  // fails, fd_ stays -1 and the guard holds no lock.
  ShmGuard() {
    std::string path = zq::ipc_prefix() + "zq-shm.lock";
    detail::make_dirs(detail::parent_of(path));
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0 && errno == EINTR) {
    }
  }
  // Closing the descriptor is what releases the OFD lock.
  ~ShmGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  ShmGuard(const ShmGuard&) = delete;
  ShmGuard& operator=(const ShmGuard&) = delete;

 private:
  int fd_ = -1;
};

// The one byte at offset 0 that every holder of a shared object locks. take_holder_lock asks for
// it shared; holder_alive probes it as if for an exclusive lock.
struct flock holder_range(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fl;
}

// Whether any description holds the holder lock (our `fd` holds none).
bool holder_alive(int fd) {
  struct flock fl = holder_range(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: never treat as stale
  // F_OFD_GETLK turns l_type into F_UNLCK only when an exclusive lock could be placed, that is,
  // when no other open description holds its read lock.
  return fl.l_type != F_UNLCK;
}

// A non-blocking shared lock, so several holders coexist. It lasts as long as this open
// description does.
bool take_holder_lock(int fd) {
  struct flock fl = holder_range(F_RDLCK);
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Real blocks for [0, size): fallocate, else written zeros.
bool reserve_blocks(int fd, uint64_t old_size, uint64_t size) {
  // Allocates from offset 0, so blocks that already exist are kept and a larger size extends the
  // file as well.
  int r = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (r == 0) return true;
  // Filesystems without fallocate support fall back to writing zeros, which also puts the size
  // back itself on failure.
  if (r == EOPNOTSUPP || r == ENOSYS || r == EINVAL) return fill_file_blocks(fd, size);
  // Any other error may leave the file partly grown, so it is cut back to its old size when it was
  // being extended.
  if (size > old_size) {
    if (::ftruncate(fd, static_cast<off_t>(old_size)) != 0) {
    }
  }
  // ftruncate may have changed errno, so the fallocate result is restored for the caller's
  // set_last_error_from_errno.
  errno = r;
  return false;
}

// The kernel object behind a mapping handle. Its owners are the handle table and each recorded
// view; the name table holds it only weakly.
class MappingObject : public KernelObject {
 public:
  ~MappingObject() override;
  const char* kind() const override { return "mapping"; }

  bool page_file = false;
  bool writable = false;
  bool copy_on_write = false;
  uint64_t size = 0;
  int fd = -1;  // the shm object's or memfd's own descriptor
  std::shared_ptr<FileObject> file;
  std::string name;
  std::string shm_name;
  // Set once the size has been added to the open-file table, so the destructor removes only what
  // was added.
  bool registered_size = false;

  // File-backed mappings map through the FileObject's descriptor; page-file ones map through their
  // own fd.
  int map_fd() const { return file ? file->fd : fd; }
};

// Keeps its mapping alive for as long as the view exists; length is what munmap and msync need.
struct View {
  std::shared_ptr<MappingObject> mapping;
  size_t length;
};

struct Tables {
  std::recursive_mutex lock;
  // Weak pointers, so a name lives only while some handle or view holds the mapping. Expired
  // entries are erased by the destructor or overwritten by the next create.
  std::map<std::string, std::weak_ptr<MappingObject>> names;
  // Ordered by base address so that FlushViewOfFile can find the view containing an inner address.
  std::map<uintptr_t, View> views;
};

Tables& tables() {
  static Tables* t = new Tables;  // outlives static destructors
  return *t;
}

// Runs when the last handle and the last view are gone.
MappingObject::~MappingObject() {
  if (file && registered_size) detail::open_table_remove_mapped(file->dev, file->ino, size);
  if (!name.empty()) {
    Tables& t = tables();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    auto it = t.names.find(name);
    // Erases the entry only when it is expired, since a newer mapping may already hold the same
    // name.
    if (it != t.names.end() && it->second.expired()) t.names.erase(it);
  }
  if (!shm_name.empty()) {
    // Holding the guard makes closing our description, probing and unlinking one step against
    // other guarded creates and opens.
    ShmGuard guard;
    if (fd >= 0) ::close(fd);  // drops our holder lock
    fd = -1;
    int probe = ::shm_open(shm_name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (probe >= 0) {
      // The probe's own description holds no lock, so holder_alive sees only other holders. With
      // none left, this was the last holder and the name is unlinked.
      if (!holder_alive(probe)) ::shm_unlink(shm_name.c_str());
      ::close(probe);
    }
  }
  // Reached for memfd mappings, which have no shm_name and still hold their fd.
  if (fd >= 0) ::close(fd);
}

enum class Protect { Read, ReadWrite, Copy, Bad };

// Only the low byte counts, so flags such as SEC_COMMIT are ignored. Execute variants act like
// their plain forms; for example, 0x08000040 gives ReadWrite. PAGE_NOACCESS and mixed bits give
// Bad.
Protect protection(DWORD protect) {
  switch (protect & 0xFFu) {
    case PAGE_READONLY:
    case PAGE_EXECUTE_READ: return Protect::Read;
    case PAGE_READWRITE:
    case PAGE_EXECUTE_READWRITE: return Protect::ReadWrite;
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_WRITECOPY: return Protect::Copy;
    default: return Protect::Bad;
  }
}

// Adds another handle to the mapping. On success the last error becomes last_error, which is how
// ERROR_ALREADY_EXISTS reaches a caller whose create succeeded.
HANDLE insert_mapping(const std::shared_ptr<MappingObject>& m, DWORD last_error) {
  HANDLE h = handle_insert(m);
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(last_error);
  return h;
}

// Creates or opens the cross-process object of a named page-file mapping.
std::shared_ptr<MappingObject> shm_create(const std::string& name, uint64_t size, bool* existed) {
  auto m = std::make_shared<MappingObject>();
  m->page_file = true;
  std::string sname = shm_name_for(name);
  ShmGuard guard;
  // An existing object is joined only if three things hold: another holder still locks it, its
  // size is non-zero, and our shared lock is granted. Its stored size then replaces the requested
  // one.
  int fd = ::shm_open(sname.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd >= 0) {
    struct stat st;
    if (holder_alive(fd) && ::fstat(fd, &st) == 0 && st.st_size > 0 && take_holder_lock(fd)) {
      m->fd = fd;
      m->size = static_cast<uint64_t>(st.st_size);
      m->shm_name = sname;
      *existed = true;
      return m;
    }
    ::close(fd);
    ::shm_unlink(sname.c_str());  // left behind by a holder that is gone
  }
  // Reached when no object existed under the name or a stale one has just been unlinked.
  fd = ::shm_open(sname.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    set_last_error_from_errno();
    return nullptr;
  }
  // fallocate sets the size and backs it with real pages. On failure the new object is unlinked so
  // no one can join it. posix_fallocate returns its error instead of setting errno, hence r or
  // errno.
  int r = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (r != 0 || !take_holder_lock(fd)) {
    ::close(fd);
    ::shm_unlink(sname.c_str());
    set_last_error_from_errno(r ? r : errno);
    return nullptr;
  }
  m->fd = fd;
  m->size = size;
  m->shm_name = sname;
  *existed = false;
  return m;
}

// OpenFileMapping's path for a name this process does not know.
std::shared_ptr<MappingObject> shm_open_existing(const std::string& name) {
  std::string sname = shm_name_for(name);
  ShmGuard guard;
  int fd = ::shm_open(sname.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  struct stat st;
  // An object with no live holder, or with size 0, is stale: it is unlinked and reported exactly
  // like an absent name.
  if (!holder_alive(fd) || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    ::shm_unlink(sname.c_str());
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (!take_holder_lock(fd)) {
    ::close(fd);
    set_last_error_from_errno();
    return nullptr;
  }
  auto m = std::make_shared<MappingObject>();
  m->page_file = true;
  // A joined object is writable whatever protection its creator asked for.
  m->writable = true;
  m->fd = fd;
  m->size = static_cast<uint64_t>(st.st_size);
  m->shm_name = sname;
  return m;
}

// Validates protection and file access first. Then, under the table lock, it either hands out the
// mapping already under the name or builds and registers a new one, so two threads creating one
// name get one object.
HANDLE create_mapping(HANDLE file, DWORD protect, uint64_t requested, const std::string* name) {
  Protect prot = protection(protect);
  if (prot == Protect::Bad) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // INVALID_HANDLE_VALUE selects page-file backing. Any other handle must be a regular file opened
  // for reading, and also for writing when ReadWrite is asked.
  const bool page_file = file == INVALID_HANDLE_VALUE;
  std::shared_ptr<FileObject> f;
  struct stat st {};
  uint64_t want = requested;
  if (!page_file) {
    f = file_from_handle(file);
    if (!f) return nullptr;
    if (!f->can_read || (prot == Protect::ReadWrite && !f->can_write)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    if (::fstat(f->fd, &st) != 0) {
      set_last_error_from_errno();
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // A requested size of 0 means the file's current size, so an empty file leaves nothing to map.
    if (want == 0) want = static_cast<uint64_t>(st.st_size);
    if (want == 0) {
      SetLastError(ERROR_FILE_INVALID);
      return nullptr;
    }
  } else if (want == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }

  Tables& t = tables();
  std::unique_lock<std::recursive_mutex> g(t.lock);
  std::shared_ptr<MappingObject> existing;
  if (name) {
    auto it = t.names.find(*name);
    if (it != t.names.end()) existing = it->second.lock();
  }
  if (existing) {
    // Requires the same kind of mapping. For files it also requires the same device and inode and
    // a size at least the one asked: a 4096-byte mapping asked for again with 8192 fails. A
    // page-file mapping under the name is returned whatever size is requested now.
    bool same = page_file ? existing->page_file
                          : (!existing->page_file && existing->file && existing->file->dev == st.st_dev &&
                             existing->file->ino == st.st_ino && existing->size >= want);
    if (!same) {
      // If this was the last reference, the destructor then runs outside the table lock.
      g.unlock();
      existing.reset();
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    HANDLE h = insert_mapping(existing, ERROR_ALREADY_EXISTS);
    g.unlock();
    return h;
  }

  std::shared_ptr<MappingObject> m;
  DWORD result = ERROR_SUCCESS;
  if (page_file) {
    if (name) {
      bool existed = false;
      // Another process may already hold the object. Its size is then used and the result becomes
      // ERROR_ALREADY_EXISTS.
      m = shm_create(*name, want, &existed);
      if (!m) return nullptr;
      if (existed) result = ERROR_ALREADY_EXISTS;
    } else {
      // An unnamed page-file mapping is a private memfd, sized and backed by fallocate.
      int fd = ::memfd_create("zq-mapping", MFD_CLOEXEC);
      if (fd < 0) {
        set_last_error_from_errno();
        return nullptr;
      }
      int r = ::posix_fallocate(fd, 0, static_cast<off_t>(want));
      if (r != 0) {
        ::close(fd);
        set_last_error_from_errno(r);
        return nullptr;
      }
      m = std::make_shared<MappingObject>();
      m->page_file = true;
      m->fd = fd;
      m->size = want;
    }
    // Page-file mappings accept write views even when created with PAGE_READONLY.
    m->writable = true;
  } else {
    const uint64_t old_size = static_cast<uint64_t>(st.st_size);
    // Growing the file needs write access. When fake_free_bytes reports a limit, an extension
    // larger than it fails with ERROR_DISK_FULL before the file is touched.
    if (want > old_size) {
      if (!f->can_write) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      }
      uint64_t fake;
      if (fake_free_bytes(&fake) && want - old_size > fake) {
        SetLastError(ERROR_DISK_FULL);
        return nullptr;
      }
    }
    // Blocks are reserved for writable mappings and for every extension, so accesses through a
    // view find real blocks. A read-only mapping within the file's size is left alone.
    if (f->can_write && (prot == Protect::ReadWrite || want > old_size)) {
      if (!reserve_blocks(f->fd, old_size, want)) {
        set_last_error_from_errno();
        return nullptr;
      }
    }
    m = std::make_shared<MappingObject>();
    m->file = f;
    m->size = want;
    m->writable = prot == Protect::ReadWrite;
    // Registers the mapped size against the file's device and inode in the open-file table; the
    // destructor removes it.
    detail::open_table_add_mapped(f->dev, f->ino, want);
    m->registered_size = true;
  }
  m->copy_on_write = prot == Protect::Copy;
  if (name) {
    m->name = *name;
    // Replaces any expired entry left under the name.
    t.names[*name] = m;
  }
  HANDLE h = insert_mapping(m, result);
  g.unlock();
  return h;
}

// Looks in this process's table first, so named file mappings are found only there. Otherwise only
// a page-file object in shared memory can be joined.
HANDLE open_mapping(const std::string& name) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Tables& t = tables();
  std::unique_lock<std::recursive_mutex> g(t.lock);
  auto it = t.names.find(name);
  std::shared_ptr<MappingObject> m = it != t.names.end() ? it->second.lock() : nullptr;
  if (!m) {
    m = shm_open_existing(name);
    if (!m) return nullptr;
    m->name = name;
    t.names[name] = m;
  }
  HANDLE h = insert_mapping(m, ERROR_SUCCESS);
  g.unlock();
  return h;
}

void* map_view(HANDLE mapping, DWORD access, uint64_t offset, SIZE_T size, void* base) {
  auto m = handle_get_as<MappingObject>(mapping);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (offset % kGranularity != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  // COPY alone maps privately, while COPY together with WRITE counts as a plain write. Access
  // containing every bit of 0xF001F (FILE_MAP_ALL_ACCESS) also counts as write.
  const bool copy = (access & FILE_MAP_COPY) && !(access & FILE_MAP_WRITE);
  const bool write = (access & FILE_MAP_WRITE) || (access & 0xF001Fu) == 0xF001Fu;
  // Denied when a shared write is asked of a read-only mapping, or when none of READ, WRITE and
  // COPY is set. A COPY view of a read-only mapping passes because its writes stay private.
  if ((write && !copy && !m->writable) || (!(access & (FILE_MAP_READ | FILE_MAP_WRITE | FILE_MAP_COPY)))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // The offset must lie inside the mapping and the view must end by its size; the subtraction
  // comes after the offset check, so it cannot wrap. For example, size 0x30000 at offset 0x20000
  // allows up to 0x10000 bytes, and size 0 maps exactly that.
  if (offset >= m->size || (size != 0 && size > m->size - offset)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  size_t length = size ? size : static_cast<size_t>(m->size - offset);
  int prot = PROT_READ | ((write || copy) ? PROT_WRITE : 0);
  // A given base uses MAP_FIXED_NOREPLACE, so an occupied range fails with EEXIST, reported as
  // ERROR_INVALID_ADDRESS, rather than replacing what is there.
  int flags = (copy ? MAP_PRIVATE : MAP_SHARED) | (base ? MAP_FIXED_NOREPLACE : 0);
  void* p = ::mmap(base, length, prot, flags, m->map_fd(), static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    SetLastError(errno == EEXIST ? ERROR_INVALID_ADDRESS : win32_from_errno(errno));
    return nullptr;
  }
  // Where MAP_FIXED_NOREPLACE is taken only as a hint, a view placed elsewhere is undone.
  if (base && p != base) {
    ::munmap(p, length);
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  Tables& t = tables();
  std::lock_guard<std::recursive_mutex> g(t.lock);
  // The view takes over this reference, keeping the mapping alive after CloseHandle until
  // UnmapViewOfFile.
  t.views[reinterpret_cast<uintptr_t>(p)] = View{std::move(m), length};
  return p;
}

}  // namespace

uint64_t mapping_size(HANDLE mapping) {
  auto m = handle_get_as<MappingObject>(mapping);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return m->size;
}

// Walks the file with SEEK_HOLE and SEEK_DATA and writes zeros only into holes and past the old
// end, so existing data is never rewritten.
bool fill_file_blocks(int fd, uint64_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  const uint64_t old_size = static_cast<uint64_t>(st.st_size);
  // At most 64 KiB is written per pwrite; the zero buffer is shared by all calls.
  static const std::vector<char> zeros(1 << 16, 0);
  auto write_zeros = [&](uint64_t from, uint64_t to) {
    while (from < to) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, zeros.size()));
      ssize_t w = ::pwrite(fd, zeros.data(), n, static_cast<off_t>(from));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // A short write advances by what was written and the loop continues.
      from += static_cast<uint64_t>(w);
    }
    return true;
  };
  uint64_t pos = 0;
  bool ok = true;
  while (ok && pos < size) {
    uint64_t hole;
    // Past the old end, everything up to size lacks blocks.
    if (pos >= old_size) {
      hole = pos;
    } else {
      off_t h = ::lseek(fd, static_cast<off_t>(pos), SEEK_HOLE);
      hole = h < 0 ? old_size : static_cast<uint64_t>(h);  // no hole support: the file is whole
    }
    if (hole >= size) break;
    uint64_t data = size;
    // Inside the old file, zeros run from the hole to the next data. A hole reaching the old end
    // is filled all the way to size. For example, old size 10000 with data only in 0–4096 and size
    // 20000: SEEK_DATA finds nothing after 4096, so zeros cover 4096–20000.
    if (hole < old_size) {
      off_t d = ::lseek(fd, static_cast<off_t>(hole), SEEK_DATA);
      data = d < 0 ? std::min(old_size, size) : std::min<uint64_t>(static_cast<uint64_t>(d), size);
      if (data >= old_size) data = size;
    }
    ok = write_zeros(hole, data);
    pos = data;
  }
  // On failure the file goes back to its old size when it was growing, and errno keeps the write's
  // error.
  if (!ok) {
    int err = errno;
    if (size > old_size && ::ftruncate(fd, static_cast<off_t>(old_size)) != 0) {
    }
    errno = err;
  }
  return ok;
}

}  // namespace zq

// An empty name counts as no name, and the two DWORDs form the 64-bit size.
HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES*, DWORD protect, DWORD size_high, DWORD size_low,
                          const char* name) {
  std::string n = name ? name : "";
  uint64_t size = (static_cast<uint64_t>(size_high) << 32) | size_low;
  return zq::create_mapping(file, protect, size, (name && *name) ? &n : nullptr);
}

HANDLE CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES*, DWORD protect, DWORD size_high, DWORD size_low,
                          const char16_t* name) {
  std::string n = zq::to_utf8(name);
  uint64_t size = (static_cast<uint64_t>(size_high) << 32) | size_low;
  return zq::create_mapping(file, protect, size, (name && *name) ? &n : nullptr);
}

// Access and inherit are ignored; any holder of the name gets the mapping as it is.
HANDLE OpenFileMappingA(DWORD, BOOL, const char* name) { return zq::open_mapping(name ? name : ""); }
HANDLE OpenFileMappingW(DWORD, BOOL, const char16_t* name) { return zq::open_mapping(zq::to_utf8(name)); }

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T size) {
  return zq::map_view(mapping, access, (static_cast<uint64_t>(offset_high) << 32) | offset_low, size, nullptr);
}

void* MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T size, void* base) {
  return zq::map_view(mapping, access, (static_cast<uint64_t>(offset_high) << 32) | offset_low, size, base);
}

// Only an exact base address returned by a view is accepted; an address inside a view fails.
BOOL UnmapViewOfFile(const void* base) {
  zq::Tables& t = zq::tables();
  std::shared_ptr<zq::MappingObject> keep;  // released after the lock
  {
    std::lock_guard<std::recursive_mutex> g(t.lock);
    auto it = t.views.find(reinterpret_cast<uintptr_t>(base));
    if (it == t.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    ::munmap(const_cast<void*>(base), it->second.length);
    keep = std::move(it->second.mapping);
    t.views.erase(it);
  }
  return TRUE;
}

BOOL FlushViewOfFile(const void* address, SIZE_T size) {
  zq::Tables& t = zq::tables();
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  std::lock_guard<std::recursive_mutex> g(t.lock);
  // upper_bound followed by one step back finds the view with the greatest base not above the
  // address. The address must then lie before that view's end.
  auto it = t.views.upper_bound(a);
  if (it == t.views.begin()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  --it;
  uintptr_t end = it->first + it->second.length;
  if (a >= end) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  // msync needs a page-aligned start, so the address is rounded down. The end is the view's end
  // when size is 0 or runs past it. With 4096-byte pages, base+5000 and size 100 syncs base+4096
  // to base+5100.
  uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t from = a & ~(page - 1);
  uintptr_t to = size == 0 || size > end - a ? end : a + size;
  if (::msync(reinterpret_cast<void*>(from), to - from, MS_SYNC) != 0) {
    zq::set_last_error_from_errno();
    return FALSE;
  }
  return TRUE;
}

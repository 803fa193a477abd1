// Named events shared between processes.
//
// Each name becomes a POSIX shared-memory object "/zqev-<prefix>-<hash>",
// <prefix> the hash of $ZQ_IPC_PREFIX and <hash> that of the prefix and the
// name, so tests running in parallel (each with its own prefix) never meet,
// and whoever owns a prefix finds every name made under it. The object holds the event state under a
// robust process-shared mutex (a holder that dies inside it leaves it usable)
// and a futex word that every change bumps, which waiters sleep on.
//
// Liveness: every process that holds the event keeps an open-file-description
// read lock on byte 0 of the object. Whoever can take the write lock is alone:
//  - the creator holds the write lock while it initialises the object, then
//    turns it into a read lock (atomically);
//  - a creator or opener that finds the name but can take the write lock
//    finds a name left behind by processes that are gone: CreateEvent
//    re-initialises it and reports a new event (never ERROR_ALREADY_EXISTS),
//    OpenEvent removes it and fails with ERROR_FILE_NOT_FOUND;
//  - the last holder to close it removes the name.
// After taking any lock, the name is checked to still lead to the same object
// (a closer may have removed it meanwhile); if not, the open starts over.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ipc/ipc.h"
#include "platform/sync/sync_internal.h"
#include "platform/system/lasterror.h"

namespace zq::detail {

void futex_wait(uint32_t* word, uint32_t expected, uint64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void futex_wake_all(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

namespace {

constexpr uint32_t kMagic = 0x5A514556;  // "ZQEV"
constexpr uint32_t kVersion = 1;
constexpr size_t kKeyMax = 512;

struct SharedBlock {
  uint32_t magic;
  uint32_t version;
  uint32_t seq;  // futex word
  uint32_t manual_reset;
  uint32_t signalled;
  uint32_t pulse_tokens;  // auto-reset pulse: threads it may still release
  uint64_t pulse_count;
  pthread_mutex_t mutex;
  uint32_t key_len;
  char key[kKeyMax];
};

constexpr size_t kMapSize = (sizeof(SharedBlock) + 4095) & ~static_cast<size_t>(4095);

bool ofd_lock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Does the name still lead to the object open on fd?
bool same_object(int fd, const std::string& shm_name) {
  int probe = shm_open(shm_name.c_str(), O_RDONLY, 0);
  if (probe < 0) return false;
  struct stat a {
  }, b{};
  bool same = fstat(fd, &a) == 0 && fstat(probe, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
  close(probe);
  return same;
}

class SharedEvent final : public EventBase {
 public:
  SharedEvent(int fd, SharedBlock* block, std::string shm_name, uint64_t key)
      : fd_(fd), b_(block), shm_name_(std::move(shm_name)), key_(key) {}
  ~SharedEvent() override {
    // The last holder anywhere removes the name.
    if (ofd_lock(fd_, F_WRLCK, false) && same_object(fd_, shm_name_)) shm_unlink(shm_name_.c_str());
    munmap(b_, kMapSize);
    close(fd_);
  }

  bool is_shared() const override { return true; }
  uint64_t shared_key() const override { return key_; }
  void lock_shared() override {
    if (pthread_mutex_lock(&b_->mutex) == EOWNERDEAD) pthread_mutex_consistent(&b_->mutex);
  }
  void unlock_shared() override { pthread_mutex_unlock(&b_->mutex); }
  uint32_t* futex_word() override { return &b_->seq; }
  uint64_t pulse_count() override { return __atomic_load_n(&b_->pulse_count, __ATOMIC_ACQUIRE); }

  bool signalled_for(const ThreadState*, uint64_t snap) override {
    if (b_->signalled) return true;
    return b_->pulse_count != snap && (b_->manual_reset || b_->pulse_tokens > 0);
  }
  bool acquire(ThreadState*, uint64_t) override {
    if (b_->manual_reset) return false;
    if (b_->signalled) {
      b_->signalled = 0;
    } else if (b_->pulse_tokens > 0) {
      --b_->pulse_tokens;
    }
    return false;
  }

  void set() override {
    lock_shared();
    b_->signalled = 1;
    __atomic_add_fetch(&b_->seq, 1, __ATOMIC_RELEASE);
    unlock_shared();
    futex_wake_all(&b_->seq);
  }
  void reset() override {
    lock_shared();
    b_->signalled = 0;
    unlock_shared();
  }
  void pulse() override {
    lock_shared();
    b_->signalled = 0;
    b_->pulse_tokens = b_->manual_reset ? 0 : 1;
    __atomic_add_fetch(&b_->pulse_count, 1, __ATOMIC_RELEASE);
    __atomic_add_fetch(&b_->seq, 1, __ATOMIC_RELEASE);
    unlock_shared();
    futex_wake_all(&b_->seq);
  }

 private:
  int fd_;
  SharedBlock* b_;
  std::string shm_name_;
  uint64_t key_;
};

SharedBlock* map_block(int fd) {
  void* p = mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<SharedBlock*>(p);
}

// With the write lock held: (re)initialises the object.
SharedBlock* init_block(int fd, const std::string& key, bool manual, bool initial) {
  if (ftruncate(fd, kMapSize) != 0) return nullptr;
  SharedBlock* b = map_block(fd);
  if (!b) return nullptr;
  std::memset(static_cast<void*>(b), 0, sizeof(SharedBlock));
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&b->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  b->version = kVersion;
  b->manual_reset = manual ? 1 : 0;
  b->signalled = initial ? 1 : 0;
  b->key_len = static_cast<uint32_t>(key.size());
  std::memcpy(b->key, key.data(), key.size());
  __atomic_store_n(&b->magic, kMagic, __ATOMIC_RELEASE);
  return b;
}

}  // namespace

std::shared_ptr<EventBase> shared_event_open(const std::string& name, bool create, bool manual_reset,
                                             bool initial_state, bool* existed) {
  *existed = false;
  std::string key = zq::ipc_prefix() +
                    "\x1f"
                    "event\x1f" +
                    name;
  if (key.size() > kKeyMax || name.size() > 260) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  const uint64_t hash = zq::fnv1a64(key);
  char buf[64];
  std::snprintf(buf, sizeof buf, "/zqev-%016llx-%016llx",
                static_cast<unsigned long long>(zq::fnv1a64(zq::ipc_prefix())), static_cast<unsigned long long>(hash));
  const std::string shm_name = buf;

  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = -1;
    if (create) {
      fd = shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) {
        zq::set_last_error_from_errno();
        return nullptr;
      }
    }
    if (fd < 0) {
      fd = shm_open(shm_name.c_str(), O_RDWR | O_CLOEXEC, 0);
      if (fd < 0) {
        if (errno == ENOENT && create) continue;  // removed meanwhile: create it
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : zq::win32_from_errno(errno));
        return nullptr;
      }
    }
    if (ofd_lock(fd, F_WRLCK, false)) {
      // Alone with it: a new object, or a name whose holders are all gone.
      if (!same_object(fd, shm_name)) {
        close(fd);
        continue;
      }
      if (!create) {
        shm_unlink(shm_name.c_str());
        close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
      }
      SharedBlock* b = init_block(fd, key, manual_reset, initial_state);
      if (!b || !ofd_lock(fd, F_RDLCK, false)) {
        DWORD err = zq::win32_from_errno(errno);
        if (b) munmap(b, kMapSize);
        shm_unlink(shm_name.c_str());
        close(fd);
        SetLastError(err);
        return nullptr;
      }
      return std::make_shared<SharedEvent>(fd, b, shm_name, hash);
    }
    // Someone holds it: wait while a creator initialises it, then join.
    if (!ofd_lock(fd, F_RDLCK, true) || !same_object(fd, shm_name)) {
      close(fd);
      continue;
    }
    struct stat st {};
    SharedBlock* b = fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= kMapSize ? map_block(fd) : nullptr;
    if (!b || __atomic_load_n(&b->magic, __ATOMIC_ACQUIRE) != kMagic || b->version != kVersion ||
        b->key_len != key.size() || std::memcmp(b->key, key.data(), key.size()) != 0) {
      if (b) munmap(b, kMapSize);
      close(fd);
      SetLastError(ERROR_INVALID_HANDLE);  // another kind of object, or a hash collision
      return nullptr;
    }
    *existed = true;
    return std::make_shared<SharedEvent>(fd, b, shm_name, hash);
  }
  SetLastError(ERROR_BUSY);
  return nullptr;
}

}  // namespace zq::detail

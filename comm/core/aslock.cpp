#include "comm/core/aslock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "comm/core/asformat.h"
#include "comm/core/aslog.h"
#include "comm/core/packetlog.h"
#include "platform/sync/spin.h"

namespace {

constexpr uint32_t kLockWaitMs = 40000;
std::atomic<uint32_t> g_wait_ms{kLockWaitMs};

// A recursive lock with owner tracking. The owner is taken with one atomic
// exchange; a thread that finds it held spins a little (holders keep it for
// a few instructions: counters, a flag) and only then sleeps on the
// condition variable, so that a busy process does not pay a sleep and a
// wake-up for every brief overlap. Waits run on the steady (real) clock.
struct QxLock {
  const char* tag;  // "AS" or "LF"
  std::atomic<uint32_t> owner{0};  // kernel thread id, 0 = free
  uint32_t depth = 0;              // the owner's entries
  std::atomic<uint32_t> sleepers{0};
  std::mutex m;  // guards the sleep, so that a leave cannot miss a sleeper
  std::condition_variable cv;
  std::atomic<bool> created{false};
  std::atomic<uint32_t> current_thread{0};
  std::atomic<uint32_t> previous_thread{0};
  std::atomic<uint32_t> enter_count{0};
  std::atomic<uint32_t> leave_count{0};
  std::atomic<int32_t> level{0};
};

QxLock g_as{"AS"};
QxLock g_lf{"LF"};

void trace(QxLock& l, const char* verb, uint32_t count) {
  if (!zc::log_callback_installed()) return;
  std::string line =
      zc::format("\r\n%s %s CS - Cnt 0x%08x Lvl 0x%02x Curr ThrID 0x%08x Prev ThID 0x%08x", verb, l.tag, count,
                 static_cast<unsigned>(l.level.load()), l.current_thread.load(), l.previous_thread.load());
  as_WriteLockTrace(line.c_str());
}

bool try_take(QxLock& l, uint32_t me) {
  uint32_t free = 0;
  return l.owner.compare_exchange_strong(free, me, std::memory_order_seq_cst);
}

// Takes the lock held by another thread: a short spin, then sleeps. A
// sleeper counts itself before its last look at the owner, and a leave
// frees the owner before it looks at the sleepers, so one of them sees the
// other; the leave then takes the mutex, which the sleeper holds until it
// waits, so the notification cannot come before the wait.
void take_contended(QxLock& l, uint32_t me) {
  constexpr int kSpins = 128;
  for (int i = 0; i < kSpins; ++i) {
    zq::cpu_pause();
    if (l.owner.load(std::memory_order_relaxed) == 0 && try_take(l, me)) return;
  }
  std::unique_lock lk(l.m);
  l.sleepers.fetch_add(1, std::memory_order_seq_cst);
  auto round_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_wait_ms.load());
  // Never go on without the lock: a round that times out writes its
  // checkpoint and the thread waits again.
  for (;;) {
    if (try_take(l, me)) break;
    if (l.cv.wait_until(lk, round_end) != std::cv_status::timeout) continue;
    // A round ran out; the lock may have come free just as it did.
    if (try_take(l, me)) break;
    lk.unlock();
    as_DebugCheckpoint("STEP; SHOW CALLS");
    lk.lock();
    round_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_wait_ms.load());
  }
  l.sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// Frees the owner and wakes one sleeper, if any.
void release(QxLock& l) {
  l.owner.store(0, std::memory_order_seq_cst);
  if (l.sleepers.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard lk(l.m);
  l.cv.notify_one();
}

void enter(QxLock& l) {
  if (!l.created.load()) return;
  const uint32_t me = zc::current_thread_id();
  if (l.owner.load(std::memory_order_relaxed) == me) {
    ++l.depth;
  } else {
    if (!try_take(l, me)) take_contended(l, me);
    l.depth = 1;
  }
  uint32_t count = l.enter_count.fetch_add(1) + 1;
  l.level.fetch_add(1);
  l.previous_thread.store(l.current_thread.load());
  l.current_thread.store(me);
  trace(l, "Enter", count);
}

void leave(QxLock& l) {
  if (!l.created.load()) return;
  const uint32_t me = zc::current_thread_id();
  if (l.owner.load(std::memory_order_relaxed) != me || l.depth == 0) {
    // A leave without an entry by this thread: the owner's counts and the
    // lock stay as they are.
    as_DebugCheckpoint("STEP; SHOW CALLS");
    return;
  }
  uint32_t count = l.leave_count.fetch_add(1) + 1;
  int32_t lvl = l.level.fetch_sub(1) - 1;
  l.previous_thread.store(l.current_thread.load());
  l.current_thread.store(me);
  trace(l, "Leave", count);
  if (lvl < 0) as_DebugCheckpoint("STEP; SHOW CALLS");
  if (--l.depth == 0) release(l);
}

uint16_t create(QxLock& l) {
  std::lock_guard lk(l.m);
  l.depth = 0;
  l.owner.store(0);
  l.created.store(true);
  return 0;
}

void close(QxLock& l) {
  bool was = l.created.exchange(false);
  if (!was) as_DebugCheckpoint("STEP; SHOW CALLS");
  {
    std::lock_guard lk(l.m);
    l.depth = 0;
    l.owner.store(0);
  }
  l.cv.notify_all();
  if (l.enter_count.load() != l.leave_count.load()) as_DebugCheckpoint("STEP; SHOW CALLS");
  if (l.level.load() != 0) as_DebugCheckpoint("STEP; SHOW CALLS");
  l.enter_count.store(0);
  l.leave_count.store(0);
}

}  // namespace

extern "C" {
void as_EnterASLibCS() { enter(g_as); }
void as_LeaveASLibCS() { leave(g_as); }
void as_EnterLogFileCS() { enter(g_lf); }
void as_LeaveLogFileCS() { leave(g_lf); }
void abm_as_EnterLogFileCS() { enter(g_lf); }
void abm_as_LeaveLogFileCS() { leave(g_lf); }
uint16_t as_CreateASLibCS() { return create(g_as); }
uint16_t as_CreateLogFileCS() { return create(g_lf); }
void as_CloseASLibCS() { close(g_as); }
void as_CloseLogFileCS() { close(g_lf); }
}

CommLogFileCriticalSection::CommLogFileCriticalSection() {
  as_EnterLogFileCS();
  held_ = 1;
}

CommLogFileCriticalSection::~CommLogFileCriticalSection() {
  if (held_) {
    as_LeaveLogFileCS();
    held_ = 0;
  }
}

namespace zc {

LockInfo lock_info(bool log_file_lock) {
  QxLock& l = log_file_lock ? g_lf : g_as;
  return LockInfo{l.created.load(),     l.current_thread.load(), l.previous_thread.load(),
                  l.enter_count.load(), l.leave_count.load(),    l.level.load()};
}

bool lock_owned(bool log_file_lock) {
  QxLock& l = log_file_lock ? g_lf : g_as;
  const uint32_t owner = l.owner.load();
  return owner != 0 && owner == current_thread_id();
}

void set_lock_wait_ms_for_test(uint32_t ms) { g_wait_ms.store(ms == 0 ? 1 : ms); }

void reset_locks_for_test() {
  for (QxLock* l : {&g_as, &g_lf}) {
    {
      std::lock_guard lk(l->m);
      l->created.store(false);
      l->depth = 0;
      l->owner.store(0);
    }
    l->cv.notify_all();
    l->current_thread.store(0);
    l->previous_thread.store(0);
    l->enter_count.store(0);
    l->leave_count.store(0);
    l->level.store(0);
  }
  g_wait_ms.store(kLockWaitMs);
}

uint32_t current_thread_id() {
  thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace zc

// Internals shared by the synchronisation, thread and clock sources of
// libzqplatform (not for use outside platform/).
//
// Every local waitable object (events, mutexes, semaphores, threads) keeps its
// state under ONE process-wide lock, sync_lock(). That makes "wait all"
// atomic without lock ordering, and lets a signal hand an object straight to
// a waiting thread (an auto-reset event wakes exactly one waiter; PulseEvent
// releases the threads waiting at that moment). Cross-process events keep
// their state in shared memory under a robust process-shared mutex that is
// taken inside sync_lock() (order: sync_lock, then shared mutexes sorted by
// key).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync/handles.h"

namespace zq::detail {

std::mutex& sync_lock();

struct ThreadState;
class Waitable;

// One per thread (inside ThreadState). Guarded by sync_lock().
struct Waiter {
  std::condition_variable cv;
  ThreadState* thread = nullptr;
  const std::vector<std::shared_ptr<Waitable>>* objects = nullptr;
  std::vector<uint64_t> pulse_snap;  // per object: pulse count when the wait began
  bool all = false;
  bool done = false;
  DWORD result = 0;
};

class Waitable : public KernelObject {
 public:
  // All under sync_lock() (and, for shared objects, their own lock).
  // Could `t` take the object now?
  virtual bool signalled_for(const ThreadState* t, uint64_t pulse_snap) = 0;
  // Takes the object for `t` (consumes an auto-reset event, counts a
  // semaphore down, owns a mutex). Returns true when the mutex was abandoned.
  virtual bool acquire(ThreadState* t, uint64_t pulse_snap) = 0;
  // Cross-process objects: their own lock and futex word.
  virtual bool is_shared() const { return false; }
  virtual uint64_t shared_key() const { return 0; }
  virtual void lock_shared() {}
  virtual void unlock_shared() {}
  virtual uint32_t* futex_word() { return nullptr; }
  virtual uint64_t pulse_count() { return 0; }

  std::vector<Waiter*> waiters;  // local waiters, in arrival order
};

// Satisfies the waiting threads that can take `obj` now, in arrival order.
// Call under sync_lock() after the object became signalled.
void wake_waiters(Waitable* obj);

class MutexObject;
class ThreadObject;

struct ThreadState {
  ThreadState();
  ~ThreadState();
  DWORD tid = 0;
  Waiter waiter;
  std::vector<std::shared_ptr<MutexObject>> owned;  // under sync_lock()
  std::shared_ptr<ThreadObject> self;               // created on first need
  DWORD exit_code = 0;
  std::vector<std::pair<void (*)(void*), void*>> exit_callbacks;
  static constexpr size_t kTlsSlots = 128;
  void* tls[kTlsSlots] = {};
  uint32_t tls_gen[kTlsSlots] = {};
  void* fls[kTlsSlots] = {};
  uint32_t fls_gen[kTlsSlots] = {};
  bool exiting = false;
};
ThreadState& thread_state();

// Under no lock: abandons the mutexes the thread still owns.
void abandon_mutexes(ThreadState& t);

// Abandons every mutex the thread still owns and signals the thread object.
void thread_finished(ThreadState& t);

// The thread object of the calling thread (created on first use).
std::shared_ptr<ThreadObject> current_thread_object();

// Clock change: wakes timed waiters so they re-check their deadlines.
void sync_clock_changed();
uint32_t clock_auto_grace_ms();

}  // namespace zq::detail

namespace zq::detail {

// Events, local or cross-process.
class EventBase : public Waitable {
 public:
  const char* kind() const override { return "event"; }
  virtual void set() = 0;
  virtual void reset() = 0;
  virtual void pulse() = 0;
};

// Cross-process named events (sync_shared.cpp). `name` is the UTF-8 name as
// given. create: CreateEvent semantics (*existed tells whether a live one was
// opened); !create: OpenEvent semantics. Null with the last error set on
// failure.
std::shared_ptr<EventBase> shared_event_open(const std::string& name, bool create, bool manual_reset,
                                             bool initial_state, bool* existed);

}  // namespace zq::detail

namespace zq::detail {
// Waits (at most ms real milliseconds) while *word == expected; shared futex.
void futex_wait(uint32_t* word, uint32_t expected, uint64_t ms);
void futex_wake_all(uint32_t* word);
}  // namespace zq::detail

namespace zq::detail {
class ThreadObject final : public Waitable {
 public:
  const char* kind() const override { return "thread"; }
  bool signalled_for(const ThreadState*, uint64_t) override { return finished; }
  bool acquire(ThreadState*, uint64_t) override { return false; }

  // All under sync_lock().
  DWORD tid = 0;
  bool finished = false;
  DWORD exit_code = 259u;
  DWORD suspend = 0;
  std::condition_variable start_cv;
  HANDLE auto_close = nullptr;  // _beginthread: the handle closes itself
  int priority = 0;
  DWORD_PTR affinity = 0;
};

}  // namespace zq::detail

// Internals shared by the synchronisation, thread and clock sources of
// libzqplatform (not for use outside platform/).
//
// Locking of local waitable objects (events, mutexes, semaphores, threads):
//  - each object keeps its state and its list of waiting threads under its
//    own `state_lock`; a set, reset, release or wait on one object takes only
//    that lock;
//  - a thread that holds the locks of several objects at once (a wait on
//    several objects, or a signal that satisfies such a waiter) first takes
//    the process-wide sync_lock(). Threads without it hold at most one
//    object lock and never wait for another lock while holding it. Object
//    locks are waited for in address order only; a signaller holding its
//    object's lock takes the lower ones of a waiter by trying. A signal
//    takes sync_lock() only when the object has a waiter of several objects
//    (`multi_waiters`).
//  - a waiter sleeps on a futex word of its own. The thread that satisfies
//    it takes the objects for it under their locks (so "wait all" takes all
//    or nothing, and an auto-reset event goes to exactly one waiter), marks
//    it satisfied and wakes it after releasing the locks; the woken thread
//    takes no lock on its way out.
// Cross-process events keep their state in shared memory under a robust
// process-shared mutex, taken after every local lock (shared mutexes sorted
// by key).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/sync/handles.h"

namespace zq::detail {

std::mutex& sync_lock();

struct ThreadState;
class Waitable;
using WaitObjects = std::span<const std::shared_ptr<Waitable>>;

// One per thread (inside ThreadState). While it is registered with objects,
// its fields belong to whoever holds the locks of all its objects.
struct Waiter {
  // Futex word: bit 0 set when a signalling thread satisfied the wait (then
  // `result` holds the outcome); +2 at every clock change.
  std::atomic<uint32_t> word{0};
  ThreadState* thread = nullptr;
  WaitObjects objects;               // empty when not waiting
  std::vector<uint64_t> pulse_snap;  // per object: pulse count when the wait began
  bool all = false;
  bool timed = false;  // a wait with a deadline: counted among the timed waiters until it ends or is satisfied
  DWORD result = 0;
};

class Waitable : public KernelObject {
 public:
  // Local objects: under state_lock; shared objects: under their own lock.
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

  std::mutex state_lock;
  std::vector<Waiter*> waiters;  // local waiters, in arrival order (under state_lock)
  // Registered waiters of several objects; changed under state_lock and
  // sync_lock(), read without them to choose the locks to take.
  std::atomic<uint32_t> multi_waiters{0};
};

// A change of an object that may let waiting threads take it: takes the
// object's lock (and sync_lock() first when the object has a waiter of
// several objects, unless the caller holds it: `global_held`). wake()
// satisfies, in arrival order, the waiters that can take the object now; the
// destructor releases the locks, then wakes the satisfied threads.
class Signaller {
 public:
  explicit Signaller(Waitable* obj, bool global_held = false);
  ~Signaller();
  Signaller(const Signaller&) = delete;
  Signaller& operator=(const Signaller&) = delete;
  void wake();

 private:
  Waitable* obj_;
  std::unique_lock<std::mutex> global_;
  std::unique_lock<std::mutex> own_;
  static constexpr size_t kInline = 8;
  Waiter* woken_[kInline];
  size_t nwoken_ = 0;
  std::vector<Waiter*> more_;
};

class MutexObject;
class ThreadObject;

struct ThreadState {
  ThreadState();
  ~ThreadState();
  DWORD tid = 0;
  Waiter waiter;
  std::mutex owned_lock;                            // taken after a mutex's state_lock
  std::vector<std::shared_ptr<MutexObject>> owned;  // under owned_lock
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

  // Written under sync_lock() and state_lock, read under either.
  bool finished = false;
  DWORD exit_code = 259u;
  // The rest under sync_lock().
  DWORD tid = 0;
  DWORD suspend = 0;
  std::condition_variable start_cv;
  HANDLE auto_close = nullptr;  // _beginthread: the handle closes itself
  int priority = 0;
  DWORD_PTR affinity = 0;
};

}  // namespace zq::detail

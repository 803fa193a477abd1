/*
 * Implements a Windows-style thread, priority, affinity and TLS/FLS API on top of pthreads. Each
 * thread start routine is packed into a heap Start record and run on a detached pthread. The
 * creator blocks until the new thread has published its kernel tid. Every thread lazily gets a
 * heap ThreadState that a thread_local Reaper deletes at exit; the deletion runs FLS callbacks,
 * then exit callbacks, then thread_finished, which marks the ThreadObject finished. Thread objects
 * are shared through the handle table, and their fields are read and written under sync_lock().
 * TLS and FLS slots share one table design in which a per-slot generation counter makes stale
 * per-thread values read as null.
 */
#include "platform/sync/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/sync/sync_internal.h"
#include "platform/system/lasterror.h"

namespace zq::detail {

namespace {

// Builds a mask with one bit per online CPU, e.g. 4 CPUs gives (1<<4)-1 = 0xF. A failed or
// non-positive sysconf counts as one CPU, and 64 or more sets every bit.
DWORD_PTR system_affinity() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) n = 1;
  if (n >= 64) return ~static_cast<DWORD_PTR>(0);
  return (static_cast<DWORD_PTR>(1) << n) - 1;
}

// Slot tables of TLS and FLS: a slot's generation changes when it is freed,
// which forgets every thread's value at once.
struct SlotTable {
  std::mutex lock;
  // Atomic so that slot_valid and value lookups can check a slot without taking lock.
  std::atomic<bool> used[ThreadState::kTlsSlots] = {};
  std::atomic<uint32_t> gen[ThreadState::kTlsSlots] = {};
  PFLS_CALLBACK_FUNCTION callback[ThreadState::kTlsSlots] = {};
};
SlotTable& tls_slots() {
  // Never deleted, so the table stays usable from thread-exit code that may run after static
  // destructors.
  static SlotTable* t = new SlotTable;
  return *t;
}
SlotTable& fls_slots() {
  static SlotTable* t = new SlotTable;
  return *t;
}

// A value is cleared before its callback runs, so a callback that stores a new value gets it
// handled on the next pass. Passes stop after 4, or as soon as a pass calls nothing.
void run_fls_callbacks(ThreadState& ts) {
  SlotTable& t = fls_slots();
  for (int pass = 0; pass < 4; ++pass) {  // callbacks may set values again
    bool any = false;
    for (size_t i = 0; i < ThreadState::kTlsSlots; ++i) {
      // Skips empty values, freed slots and values stored under an older generation of the slot.
      if (!ts.fls[i] || !t.used[i].load() || ts.fls_gen[i] != t.gen[i].load()) continue;
      PFLS_CALLBACK_FUNCTION cb;
      {
        std::lock_guard<std::mutex> g(t.lock);
        // Copied under the lock, but called outside it so the callback may itself call FlsAlloc or
        // FlsFree.
        cb = t.callback[i];
      }
      void* v = ts.fls[i];
      ts.fls[i] = nullptr;
      if (cb) {
        cb(v);
        any = true;
      }
    }
    if (!any) break;
  }
}

}  // namespace

// Uses the kernel thread id from gettid, not the pthread_t.
ThreadState::ThreadState() : tid(static_cast<DWORD>(syscall(SYS_gettid))) {}

// The order matters: FLS callbacks first, then exit callbacks, and the thread is reported finished
// only after all clean-up has run.
ThreadState::~ThreadState() {
  exiting = true;
  run_fls_callbacks(*this);
  while (!exit_callbacks.empty()) {
    // Popped before the call, so callbacks run last-registered first, and one registered during
    // clean-up still runs.
    auto cb = exit_callbacks.back();
    exit_callbacks.pop_back();
    cb.first(cb.second);
  }
  thread_finished(*this);
}

namespace {
// The state lives on the heap and is destroyed by a thread_local reaper, so a
// clean-up hook that calls back into the layer still finds it alive.
thread_local ThreadState* t_state = nullptr;
// armed is written only to touch t_reaper, which makes the thread_local object, and with it its
// destructor, exist for this thread.
struct Reaper {
  bool armed = false;
  ~Reaper() {
    if (t_state) {
      delete t_state;  // runs the clean-up while t_state still names it
      t_state = nullptr;
    }
  }
};
thread_local Reaper t_reaper;
}  // namespace

// Also serves threads not created here, such as the main thread or a raw pthread.
ThreadState& thread_state() {
  if (!t_state) {
    t_state = new ThreadState;
    t_reaper.armed = true;
  }
  return *t_state;
}

std::shared_ptr<ThreadObject> current_thread_object() {
  ThreadState& ts = thread_state();
  // A thread not started by start_thread gets its object on first demand, with its own tid and the
  // full CPU mask.
  if (!ts.self) {
    auto obj = std::make_shared<ThreadObject>();
    obj->tid = ts.tid;
    obj->affinity = system_affinity();
    std::lock_guard<std::mutex> g(sync_lock());
    ts.self = std::move(obj);
  }
  return ts.self;
}

void thread_finished(ThreadState& t) {
  // Owned mutexes are abandoned even for threads that never had an object.
  abandon_mutexes(t);
  if (!t.self) return;
  HANDLE auto_close = nullptr;
  {
    std::lock_guard<std::mutex> g(sync_lock());
    // Finished state and exit code are published, and waiters woken, all while sync_lock() is
    // held.
    Signaller s(t.self.get(), true);
    t.self->finished = true;
    t.self->exit_code = t.exit_code;
    auto_close = t.self->auto_close;
    s.wake();
  }
  // _beginthread's handle, unless the caller closed it (and the id now names
  // something else).
  if (auto_close && handle_get(auto_close) == t.self) handle_remove(auto_close);
  // Drops this thread's own reference; handles may still keep the object alive.
  t.self.reset();
}

namespace {

// kind selects which of the three function pointers thread_main calls. obj keeps the new thread's
// object alive until thread_main has stored it in its ThreadState.
struct Start {
  enum Kind { win32, crt, crtex } kind;
  DWORD (*fn_win32)(void*) = nullptr;
  void (*fn_crt)(void*) = nullptr;
  unsigned (*fn_crtex)(void*) = nullptr;
  void* arg = nullptr;
  std::shared_ptr<ThreadObject> obj;
};

void* thread_main(void* p) {
  // Moves the record out of the heap copy that start_thread allocated, then frees that copy.
  Start s = std::move(*static_cast<Start*>(p));
  delete static_cast<Start*>(p);
  ThreadState& ts = thread_state();
  ts.self = s.obj;
  {
    std::unique_lock<std::mutex> lk(sync_lock());
    s.obj->tid = ts.tid;
    s.obj->start_cv.notify_all();
    // Publishes the tid to the creator, then waits on the same condition variable until
    // ResumeThread drops the suspend count to zero.
    s.obj->start_cv.wait(lk, [&] { return s.obj->suspend == 0; });
  }
  s.obj.reset();
  switch (s.kind) {
    // When ExitThread ends the thread early, the assignment here is skipped, and ExitThread has
    // already stored the code.
    case Start::win32: ts.exit_code = s.fn_win32(s.arg); break;
    case Start::crt:
      s.fn_crt(s.arg);
      ts.exit_code = 0;
      break;
    case Start::crtex: ts.exit_code = s.fn_crtex(s.arg); break;
  }
  return nullptr;
}

HANDLE start_thread(Start start, size_t stack_size, bool suspended, bool auto_close, DWORD* tid_out) {
  auto obj = std::make_shared<ThreadObject>();
  obj->suspend = suspended ? 1 : 0;
  obj->affinity = system_affinity();
  // The handle exists before the thread runs, so thread_main and the caller can refer to the same
  // object.
  HANDLE h = handle_insert(obj);
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (auto_close) obj->auto_close = h;
  start.obj = obj;
  auto* heap = new Start(std::move(start));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  size_t def = 0;
  pthread_attr_getstacksize(&attr, &def);
  // Only larger-than-default requests apply, rounded up to 64 KiB, e.g. 100000 becomes
  // (100000+65535)&~65535 = 131072.
  if (stack_size > def) pthread_attr_setstacksize(&attr, (stack_size + 0xFFFF) & ~static_cast<size_t>(0xFFFF));
  pthread_t pt;
  int rc = pthread_create(&pt, &attr, thread_main, heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // On failure, both the Start record and the handle are removed again.
    delete heap;
    handle_remove(h);
    zq::set_last_error_from_errno(rc);
    return nullptr;
  }
  std::unique_lock<std::mutex> lk(sync_lock());
  // Waits until thread_main sets the tid, so the id is valid as soon as this returns.
  obj->start_cv.wait(lk, [&] { return obj->tid != 0; });
  if (tid_out) *tid_out = obj->tid;
  return h;
}

std::shared_ptr<ThreadObject> thread_object(HANDLE h) {
  // The -2 pseudo handle maps to the caller's own object.
  if (h == GetCurrentThread()) return current_thread_object();
  auto t = handle_get_as<ThreadObject>(h);
  if (!t) SetLastError(ERROR_INVALID_HANDLE);
  return t;
}

// The priority class is only stored and returned by GetPriorityClass.
std::atomic<DWORD> g_priority_class{NORMAL_PRIORITY_CLASS};

}  // namespace
}  // namespace zq::detail

using namespace zq::detail;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID arg, DWORD flags,
                    LPDWORD thread_id) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Security attributes are ignored, and only the CREATE_SUSPENDED flag is read.
  Start s{Start::win32};
  s.fn_win32 = start;
  s.arg = arg;
  return start_thread(std::move(s), stack_size, (flags & CREATE_SUSPENDED) != 0, false, thread_id);
}

DWORD ResumeThread(HANDLE thread) {
  auto t = thread_object(thread);
  if (!t) return static_cast<DWORD>(-1);
  std::lock_guard<std::mutex> g(sync_lock());
  DWORD prev = t->suspend;
  // Returns the previous count. At zero nothing changes, and reaching zero releases the waiting
  // start routine.
  if (t->suspend > 0 && --t->suspend == 0) t->start_cv.notify_all();
  return prev;
}

void ExitThread(DWORD exit_code) {
  thread_state().exit_code = exit_code;
  // Thread-local destructors, including the Reaper, still run, so the ThreadState destructor
  // reports this exit code.
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  auto t = thread_object(thread);
  if (!t) return FALSE;
  if (!exit_code) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(sync_lock());
  *exit_code = t->finished ? t->exit_code : STILL_ACTIVE;
  return TRUE;
}

DWORD GetCurrentThreadId() { return thread_state().tid; }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }
DWORD GetThreadId(HANDLE thread) {
  auto t = thread_object(thread);
  if (!t) return 0;
  std::lock_guard<std::mutex> g(sync_lock());
  return t->tid;
}
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

// Returns -1 on failure. The handle is removed automatically when the thread finishes.
uintptr_t _beginthread(void (*start)(void*), unsigned stack_size, void* arg) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<uintptr_t>(-1);
  }
  Start s{Start::crt};
  s.fn_crt = start;
  s.arg = arg;
  HANDLE h = start_thread(std::move(s), stack_size, false, true, nullptr);
  return h ? reinterpret_cast<uintptr_t>(h) : static_cast<uintptr_t>(-1);
}

// Unlike _beginthread, this returns 0 on failure and the handle is not auto-closed.
uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned (*start)(void*), void* arg, unsigned flags,
                         unsigned* thread_id) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Start s{Start::crtex};
  s.fn_crtex = start;
  s.arg = arg;
  DWORD tid = 0;
  HANDLE h = start_thread(std::move(s), stack_size, (flags & CREATE_SUSPENDED) != 0, false, &tid);
  if (h && thread_id) *thread_id = tid;
  return reinterpret_cast<uintptr_t>(h);
}

void _endthread() { ExitThread(0); }
void _endthreadex(unsigned exit_code) { ExitThread(exit_code); }

BOOL SetThreadPriority(HANDLE thread, int priority) {
  auto t = thread_object(thread);
  if (!t) return FALSE;
  // Accepts IDLE, TIME_CRITICAL, or any value from LOWEST to HIGHEST. The value is only recorded
  // in the object.
  if (!(priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL ||
        (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(sync_lock());
  t->priority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  auto t = thread_object(thread);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard<std::mutex> g(sync_lock());
  return t->priority;
}

BOOL SetPriorityClass(HANDLE process, DWORD priority_class) {
  // Only the -1 pseudo handle of the current process is accepted.
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  switch (priority_class) {
    case IDLE_PRIORITY_CLASS:
    case BELOW_NORMAL_PRIORITY_CLASS:
    case NORMAL_PRIORITY_CLASS:
    case ABOVE_NORMAL_PRIORITY_CLASS:
    case HIGH_PRIORITY_CLASS:
    case REALTIME_PRIORITY_CLASS: g_priority_class.store(priority_class); return TRUE;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
}

DWORD GetPriorityClass(HANDLE process) {
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return g_priority_class.load();
}

DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
  auto t = thread_object(thread);
  if (!t) return 0;
  // The mask must be a non-empty subset of the system mask. With 4 CPUs (0xF), 0x10 is rejected,
  // while 0x3 is stored and the old mask (initially 0xF) is returned.
  if ((mask & system_affinity()) == 0 || (mask & ~system_affinity()) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> g(sync_lock());
  DWORD_PTR old = t->affinity;
  t->affinity = mask;
  return old;
}

// ---------------------------------------------------------------------------
// TLS and FLS

namespace {

DWORD slot_alloc(SlotTable& t, PFLS_CALLBACK_FUNCTION cb) {
  std::lock_guard<std::mutex> g(t.lock);
  for (size_t i = 0; i < ThreadState::kTlsSlots; ++i) {
    if (!t.used[i].load()) {
      // Bumping the generation on allocation too makes values stored under an earlier use of the
      // index read as null.
      t.gen[i].fetch_add(1);
      t.callback[i] = cb;
      t.used[i].store(true);
      return static_cast<DWORD>(i);
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

bool slot_valid(SlotTable& t, DWORD index) {
  // Checked without the lock, since used is atomic.
  if (index >= ThreadState::kTlsSlots || !t.used[index].load()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

bool slot_free(SlotTable& t, DWORD index) {
  std::lock_guard<std::mutex> g(t.lock);
  // Revalidated under the lock, so of two concurrent frees only one succeeds.
  if (!slot_valid(t, index)) return false;
  t.used[index].store(false);
  // Invalidates every thread's value at once, without visiting the threads.
  t.gen[index].fetch_add(1);
  t.callback[index] = nullptr;
  return true;
}

}  // namespace

DWORD TlsAlloc() { return slot_alloc(tls_slots(), nullptr); }
BOOL TlsFree(DWORD index) { return slot_free(tls_slots(), index) ? TRUE : FALSE; }

BOOL TlsSetValue(DWORD index, LPVOID value) {
  SlotTable& t = tls_slots();
  if (!slot_valid(t, index)) return FALSE;
  ThreadState& ts = thread_state();
  ts.tls[index] = value;
  // The value is tagged with the slot's current generation, which the getters compare against.
  ts.tls_gen[index] = t.gen[index].load();
  return TRUE;
}

LPVOID TlsGetValue(DWORD index) {
  SlotTable& t = tls_slots();
  if (!slot_valid(t, index)) return nullptr;
  ThreadState& ts = thread_state();
  // Cleared so a stored null can be told apart from an invalid index.
  SetLastError(0);
  return ts.tls_gen[index] == t.gen[index].load() ? ts.tls[index] : nullptr;
}

DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION callback) { return slot_alloc(fls_slots(), callback); }

BOOL FlsFree(DWORD index) {
  SlotTable& t = fls_slots();
  if (!slot_valid(t, index)) return FALSE;
  PFLS_CALLBACK_FUNCTION cb;
  {
    std::lock_guard<std::mutex> g(t.lock);
    cb = t.callback[index];
  }
  ThreadState& ts = thread_state();
  // Only the calling thread's value gets its callback. Other threads' values are dropped by the
  // generation bump without callbacks.
  void* v = ts.fls_gen[index] == t.gen[index].load() ? ts.fls[index] : nullptr;
  ts.fls[index] = nullptr;
  if (!slot_free(t, index)) return FALSE;
  // Runs after the slot is released and outside the table lock.
  if (v && cb) cb(v);
  return TRUE;
}

BOOL FlsSetValue(DWORD index, PVOID value) {
  SlotTable& t = fls_slots();
  if (!slot_valid(t, index)) return FALSE;
  ThreadState& ts = thread_state();
  ts.fls[index] = value;
  ts.fls_gen[index] = t.gen[index].load();
  return TRUE;
}

PVOID FlsGetValue(DWORD index) {
  SlotTable& t = fls_slots();
  if (!slot_valid(t, index)) return nullptr;
  ThreadState& ts = thread_state();
  SetLastError(0);
  return ts.fls_gen[index] == t.gen[index].load() ? ts.fls[index] : nullptr;
}

void zq::on_thread_exit(void (*fn)(void*), void* arg) {
  // A null function is ignored. Callbacks run after FLS callbacks, in reverse order of
  // registration.
  if (fn) thread_state().exit_callbacks.emplace_back(fn, arg);
}

// The wait engine, local events, mutexes, semaphores, Sleep and critical
// sections.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_internal.h"
#include "platform/sync/threads.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace zq::detail {

std::mutex& sync_lock() {
  static std::mutex* m = new std::mutex;  // outlives static and thread_local destructors
  return *m;
}

namespace {

// A waiter's own futex word (private to the process).
void word_sleep(std::atomic<uint32_t>& word, uint32_t seen, const timespec* rel) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, rel, nullptr, 0);
}

// The word may belong to a thread that has already seen its wait satisfied
// and gone on (even ended): a wake then finds no sleeper or, at worst, ends
// an unrelated futex sleep early, which every futex sleeper tolerates.
void word_wake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The threads in a timed wait or sleep, listed in shards by their waiter, so
// that threads waiting and signalling at once do not all take one lock.
struct alignas(64) TimedShard {
  std::mutex lock;
  std::vector<Waiter*> list;
};

struct TimedWaiters {
  static constexpr size_t kShards = 16;
  TimedShard shards[kShards];
  std::atomic<size_t> count{0};        // listed over all shards (changed under a shard's lock)
  std::atomic<uint32_t> watchers{0};   // threads in clock_wait_for_timed_waiters
  std::mutex watch_lock;
  std::condition_variable changed;  // notified (under watch_lock) when one arrives while watched
  TimedShard& shard(const Waiter& w) {
    const auto a = reinterpret_cast<uintptr_t>(&w);
    return shards[(a * 0x9E3779B97F4A7C15ull) >> 60];
  }
};
static_assert(TimedWaiters::kShards == 16, "the shard index takes the top four bits");

TimedWaiters& timed() {
  static TimedWaiters* t = new TimedWaiters;
  return *t;
}

// Takes the waiter off its shard's list (under that shard's lock).
void unlist(TimedWaiters& t, TimedShard& s, Waiter& w) {
  auto it = std::find(s.list.begin(), s.list.end(), &w);
  if (it == s.list.end()) return;
  s.list.erase(it);
  t.count.fetch_sub(1);
}

// A satisfied waiter waits no more: it leaves the timed waiters at once, not
// when its thread next runs, so that a test that counts them before it moves
// the clock never counts a thread that is about to begin a new wait (with a
// deadline from the moved clock). Under the timed waiters' lock, so that a
// waiter that lists itself later sees the bit and stays out.
void satisfied(Waiter& w) {
  if (!w.timed) {
    w.word.fetch_or(1, std::memory_order_release);
    return;
  }
  TimedWaiters& t = timed();
  TimedShard& s = t.shard(w);
  std::lock_guard<std::mutex> g(s.lock);
  unlist(t, s, w);
  w.word.fetch_or(1, std::memory_order_release);
}

// With the locks of all its objects held.
void register_waiter(Waiter& w) {
  const bool multi = w.objects.size() > 1;
  for (const auto& o : w.objects) {
    o->waiters.push_back(&w);
    if (multi) o->multi_waiters.fetch_add(1, std::memory_order_relaxed);
  }
}

void unregister(Waiter& w) {
  const bool multi = w.objects.size() > 1;
  for (const auto& o : w.objects) {
    auto& v = o->waiters;
    auto it = std::find(v.begin(), v.end(), &w);
    if (it != v.end()) {
      v.erase(it);
      if (multi) o->multi_waiters.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

// With the locks of all the waiter's local objects held: takes the objects
// for the waiter when it can have them.
bool try_satisfy(Waiter& w) {
  const WaitObjects objs = w.objects;
  const size_t n = objs.size();
  if (n == 0) return false;
  Waitable* shared[MAXIMUM_WAIT_OBJECTS];
  size_t nshared = 0;
  for (const auto& o : objs) {
    if (o->is_shared()) shared[nshared++] = o.get();
  }
  if (nshared > 1) {
    std::sort(shared, shared + nshared, [](Waitable* a, Waitable* b) { return a->shared_key() < b->shared_key(); });
  }
  for (size_t i = 0; i < nshared; ++i) shared[i]->lock_shared();
  bool ok = false;
  if (!w.all) {
    for (size_t i = 0; i < n; ++i) {
      if (objs[i]->signalled_for(w.thread, w.pulse_snap[i])) {
        bool abandoned = objs[i]->acquire(w.thread, w.pulse_snap[i]);
        w.result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
        ok = true;
        break;
      }
    }
  } else {
    ok = true;
    for (size_t i = 0; i < n && ok; ++i) ok = objs[i]->signalled_for(w.thread, w.pulse_snap[i]);
    if (ok) {
      w.result = WAIT_OBJECT_0;
      for (size_t i = 0; i < n; ++i) {
        if (objs[i]->acquire(w.thread, w.pulse_snap[i]) && w.result == WAIT_OBJECT_0) {
          w.result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
        }
      }
    }
  }
  for (size_t i = nshared; i > 0; --i) shared[i - 1]->unlock_shared();
  return ok;
}

// The locks of a set of local objects: sync_lock() first when there are
// several, then each object's lock once, in address order (`held`, already
// locked by the caller who holds sync_lock(), is skipped).
class ObjectLocks {
 public:
  explicit ObjectLocks(WaitObjects objs, Waitable* held = nullptr) {
    for (const auto& o : objs) {
      if (!o->is_shared() && o.get() != held) locked_[n_++] = o.get();
    }
    std::sort(locked_, locked_ + n_);
    n_ = static_cast<size_t>(std::unique(locked_, locked_ + n_) - locked_);
    if (!held && objs.size() > 1) global_ = std::unique_lock<std::mutex>(sync_lock());
    for (size_t i = 0; i < n_; ++i) {
      if (held && locked_[i] < held) {
        // Below the held lock in address order: taken by trying, so that
        // locks are only ever waited for in address order. Its holder (a
        // thread without sync_lock()) waits for nothing while holding it.
        while (!locked_[i]->state_lock.try_lock()) std::this_thread::yield();
      } else {
        locked_[i]->state_lock.lock();
      }
    }
  }
  ~ObjectLocks() {
    for (size_t i = n_; i > 0; --i) locked_[i - 1]->state_lock.unlock();
  }
  ObjectLocks(const ObjectLocks&) = delete;
  ObjectLocks& operator=(const ObjectLocks&) = delete;

 private:
  std::unique_lock<std::mutex> global_;
  Waitable* locked_[MAXIMUM_WAIT_OBJECTS];
  size_t n_ = 0;
};

}  // namespace

Signaller::Signaller(Waitable* obj, bool global_held) : obj_(obj) {
  for (;;) {
    if (!global_held && obj->multi_waiters.load(std::memory_order_relaxed) > 0) {
      global_ = std::unique_lock<std::mutex>(sync_lock());
    }
    own_ = std::unique_lock<std::mutex>(obj->state_lock);
    // The count only grows under this lock and sync_lock(): checked again.
    if (global_held || global_.owns_lock() || obj->multi_waiters.load(std::memory_order_relaxed) == 0) return;
    own_.unlock();
  }
}

void Signaller::wake() {
  auto& v = obj_->waiters;
  size_t i = 0;
  while (i < v.size()) {
    Waiter* w = v[i];
    bool ok;
    if (w->objects.size() > 1) {
      ObjectLocks others(w->objects, obj_);  // sync_lock() is held
      ok = try_satisfy(*w);
      if (ok) unregister(*w);
    } else {
      ok = try_satisfy(*w);
      if (ok) unregister(*w);
    }
    if (!ok) {
      ++i;
      continue;
    }
    // Its entries are gone from the list: the next waiter is now at i. The
    // waiter may return as soon as it sees the bit: nothing of it is touched
    // after, but its futex word.
    satisfied(*w);
    if (nwoken_ < kInline) {
      woken_[nwoken_++] = w;
    } else {
      more_.push_back(w);
    }
  }
}

Signaller::~Signaller() {
  own_.unlock();
  if (global_.owns_lock()) global_.unlock();
  for (size_t i = 0; i < nwoken_; ++i) word_wake(woken_[i]->word);
  for (Waiter* w : more_) word_wake(w->word);
}

void sync_clock_changed() {
  TimedWaiters& t = timed();
  for (TimedShard& s : t.shards) {
    std::lock_guard<std::mutex> g(s.lock);
    for (Waiter* w : s.list) {
      w->word.fetch_add(2, std::memory_order_release);
      word_wake(w->word);
    }
  }
}

namespace {

timespec real_ms(uint64_t ms) {
  return timespec{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
}

// The one wait loop of the layer. objs may be empty (a sleep).
DWORD wait_engine(WaitObjects objs, bool all, DWORD timeout) {
  using namespace std::chrono;
  ThreadState& ts = thread_state();
  Waiter& w = ts.waiter;
  const size_t n = objs.size();
  Waitable* watched = nullptr;  // the first cross-process object: its futex word wakes us
  for (const auto& o : objs) {
    if (o->is_shared()) {
      watched = o.get();
      break;
    }
  }
  const bool timed_wait = timeout != INFINITE;
  const uint64_t deadline = timed_wait ? clock_tick_ms() + timeout : UINT64_MAX;
  const auto real_start = steady_clock::now();

  w.thread = &ts;
  w.objects = objs;
  w.all = all;
  w.timed = timed_wait;
  w.word.store(0, std::memory_order_relaxed);
  w.pulse_snap.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (objs[i]->is_shared()) w.pulse_snap[i] = objs[i]->pulse_count();
  }
  uint32_t seq = watched ? __atomic_load_n(watched->futex_word(), __ATOMIC_ACQUIRE) : 0;
  {
    ObjectLocks locks(objs);
    if (try_satisfy(w)) {
      w.objects = {};
      return w.result;
    }
    if (timeout == 0) {
      w.objects = {};
      return WAIT_TIMEOUT;
    }
    if (!watched) register_waiter(w);
  }
  if (timed_wait) {
    TimedWaiters& t = timed();
    bool listed = false;
    {
      TimedShard& s = t.shard(w);
      std::lock_guard<std::mutex> g(s.lock);
      if (!(w.word.load(std::memory_order_acquire) & 1)) {  // not satisfied meanwhile
        s.list.push_back(&w);
        t.count.fetch_add(1);
        listed = true;
      }
    }
    // A thread waiting for timed waiters counts itself a watcher before it
    // looks at the count: either it sees this one counted, or this sees it.
    if (listed && t.watchers.load() > 0) {
      std::lock_guard<std::mutex> g(t.watch_lock);
      t.changed.notify_all();
    }
  }

  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    const uint32_t word = w.word.load(std::memory_order_acquire);
    if (word & 1) {  // satisfied by a signalling thread, and unregistered
      result = w.result;
      break;
    }
    const ClockMode mode = clock_mode();
    const uint64_t now = clock_tick_ms();
    if (timed_wait && now >= deadline) {
      ObjectLocks locks(objs);
      if (w.word.load(std::memory_order_acquire) & 1) {
        result = w.result;  // satisfied meanwhile: the objects are ours
      } else if (!watched) {
        unregister(w);
      }
      break;
    }
    const auto grace = milliseconds(clock_auto_grace_ms());
    const auto real_elapsed = steady_clock::now() - real_start;
    if (timed_wait && mode == ClockMode::auto_advance && real_elapsed >= grace) {
      // Nobody signalled within the grace period: time moves to our deadline.
      clock_advance_to_tick(deadline);
      continue;  // times out at the top, unless signalled or the clock was replaced meanwhile
    }
    if (watched) {
      // Cross-process objects: sleep on the first one's futex word; poll in
      // short slices when other objects or a replaced clock may end the wait.
      uint64_t slice = timed_wait ? deadline - now : 1000;
      if (mode != ClockMode::real || n > 1) slice = std::min<uint64_t>(slice, 2);
      futex_wait(watched->futex_word(), seq, std::max<uint64_t>(slice, 1));
      seq = __atomic_load_n(watched->futex_word(), __ATOMIC_ACQUIRE);
      ObjectLocks locks(objs);
      if (try_satisfy(w)) {
        result = w.result;
        break;
      }
      continue;
    }
    if (!timed_wait || mode == ClockMode::manual) {
      word_sleep(w.word, word, nullptr);
    } else if (mode == ClockMode::real) {
      const timespec rel = real_ms(deadline - now);
      word_sleep(w.word, word, &rel);
    } else {
      const auto left = duration_cast<milliseconds>(grace - real_elapsed) + milliseconds(1);
      const timespec rel = real_ms(static_cast<uint64_t>(left.count()));
      word_sleep(w.word, word, &rel);
    }
  }
  if (timed_wait) {
    TimedWaiters& t = timed();
    TimedShard& s = t.shard(w);
    std::lock_guard<std::mutex> g(s.lock);
    unlist(t, s, w);
  }
  w.objects = {};
  return result;
}

std::shared_ptr<Waitable> resolve_waitable(HANDLE h) {
  if (h == GetCurrentThread()) return current_thread_object();
  return handle_get_as<Waitable>(h);
}

DWORD wait_handles(DWORD count, const HANDLE* handles, bool all, DWORD timeout) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::shared_ptr<Waitable> few[4];  // no allocation for the usual waits
  std::vector<std::shared_ptr<Waitable>> many;
  std::shared_ptr<Waitable>* objs = few;
  if (count > std::size(few)) {
    many.resize(count);
    objs = many.data();
  }
  for (DWORD i = 0; i < count; ++i) {
    objs[i] = resolve_waitable(handles[i]);
    if (!objs[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  if (all) {
    for (DWORD i = 0; i < count; ++i) {
      for (DWORD j = i + 1; j < count; ++j) {
        if (objs[i] == objs[j]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
  }
  return wait_engine(WaitObjects(objs, count), all, timeout);
}

// ---------------------------------------------------------------------------
// Objects

class LocalEvent final : public EventBase {
 public:
  LocalEvent(bool manual, bool initial) : manual_(manual), signalled_(initial) {}
  bool signalled_for(const ThreadState*, uint64_t) override { return signalled_; }
  bool acquire(ThreadState*, uint64_t) override {
    if (!manual_) signalled_ = false;
    return false;
  }
  void set() override {
    Signaller s(this);
    signalled_ = true;
    s.wake();
  }
  void reset() override {
    // Taking nothing, it can satisfy nobody.
    std::lock_guard<std::mutex> g(state_lock);
    signalled_ = false;
  }
  void pulse() override {
    Signaller s(this);
    signalled_ = true;
    s.wake();
    signalled_ = false;
  }

 private:
  const bool manual_;
  bool signalled_;
};

}  // namespace

class MutexObject final : public Waitable {
 public:
  const char* kind() const override { return "mutex"; }
  bool signalled_for(const ThreadState* t, uint64_t) override { return owner_ == nullptr || owner_ == t; }
  bool acquire(ThreadState* t, uint64_t) override {
    if (owner_ == t) {
      ++recursion_;
      return false;
    }
    owner_ = t;
    recursion_ = 1;
    {
      std::lock_guard<std::mutex> g(t->owned_lock);
      t->owned.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
    }
    bool was_abandoned = abandoned_;
    abandoned_ = false;
    return was_abandoned;
  }
  // The caller holds a reference to the mutex.
  bool release(ThreadState* t) {
    Signaller s(this);
    if (owner_ != t || recursion_ <= 0) return false;
    if (--recursion_ == 0) drop(s, false);
    return true;
  }
  // The owner thread ends still owning it.
  void abandon(ThreadState* t) {
    Signaller s(this);
    if (owner_ == t) {
      drop(s, true);
    } else {
      forget(t);
    }
  }

 private:
  void drop(Signaller& s, bool abandoned) {
    ThreadState* t = owner_;
    owner_ = nullptr;
    recursion_ = 0;
    abandoned_ = abandoned;
    forget(t);
    s.wake();
  }
  void forget(ThreadState* t) {
    std::lock_guard<std::mutex> g(t->owned_lock);
    auto& v = t->owned;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->get() == this) {
        v.erase(it);
        return;
      }
    }
  }

  ThreadState* owner_ = nullptr;
  LONG recursion_ = 0;
  bool abandoned_ = false;
};

namespace {

class SemaphoreObject final : public Waitable {
 public:
  SemaphoreObject(LONG initial, LONG maximum) : count_(initial), max_(maximum) {}
  const char* kind() const override { return "semaphore"; }
  bool signalled_for(const ThreadState*, uint64_t) override { return count_ > 0; }
  bool acquire(ThreadState*, uint64_t) override {
    --count_;
    return false;
  }
  DWORD release(LONG n, LONG* previous) {
    Signaller s(this);
    if (n <= 0) return ERROR_INVALID_PARAMETER;
    if (n > max_ - count_) return ERROR_TOO_MANY_POSTS;
    if (previous) *previous = count_;
    count_ += n;
    s.wake();
    return 0;
  }

 private:
  LONG count_;
  const LONG max_;
};

// Process-local names of mutexes and semaphores (under sync_lock()).
std::map<std::string, std::weak_ptr<Waitable>>& local_names() {
  static auto* m = new std::map<std::string, std::weak_ptr<Waitable>>;
  return *m;
}

std::string normal_name(std::string name) {
  for (const char* prefix : {"Global\\", "Local\\"}) {
    if (name.rfind(prefix, 0) == 0) return name.substr(std::char_traits<char>::length(prefix));
  }
  return name;
}

HANDLE insert_or_fail(std::shared_ptr<KernelObject> obj) {
  HANDLE h = handle_insert(std::move(obj));
  if (!h) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

// Creates or opens a process-local named object of type T.
template <class T, class Make>
HANDLE create_local_named(const char* name, bool open_only, Make make, std::shared_ptr<T>* created = nullptr) {
  std::shared_ptr<T> obj;
  bool existed = false;
  {
    std::lock_guard<std::mutex> g(sync_lock());
    if (name && *name) {
      std::string key = normal_name(name);
      auto& names = local_names();
      auto it = names.find(key);
      std::shared_ptr<Waitable> old = it == names.end() ? nullptr : it->second.lock();
      if (old) {
        obj = std::dynamic_pointer_cast<T>(old);
        if (!obj) {
          SetLastError(ERROR_INVALID_HANDLE);  // the name belongs to another kind of object
          return nullptr;
        }
        existed = true;
      } else if (open_only) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
      } else {
        obj = make();
        names[key] = obj;
      }
      // Drop names of objects that are gone.
      for (auto i = names.begin(); i != names.end();) i = i->second.expired() ? names.erase(i) : std::next(i);
    } else if (open_only) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    } else {
      obj = make();
    }
  }
  if (created && !existed) *created = obj;
  HANDLE h = insert_or_fail(obj);
  if (h) SetLastError(existed && !open_only ? ERROR_ALREADY_EXISTS : 0);
  return h;
}

template <class T>
std::shared_ptr<T> get_or_fail(HANDLE h) {
  auto o = handle_get_as<T>(h);
  if (!o) SetLastError(ERROR_INVALID_HANDLE);
  return o;
}

}  // namespace
}  // namespace zq::detail

using namespace zq::detail;

// ---------------------------------------------------------------------------
// Waits and sleep

DWORD WaitForSingleObject(HANDLE h, DWORD timeout_ms) { return wait_handles(1, &h, false, timeout_ms); }
DWORD WaitForSingleObjectEx(HANDLE h, DWORD timeout_ms, BOOL) { return wait_handles(1, &h, false, timeout_ms); }
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms) {
  return wait_handles(count, handles, wait_all != FALSE, timeout_ms);
}
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms, BOOL) {
  return wait_handles(count, handles, wait_all != FALSE, timeout_ms);
}

void Sleep(DWORD ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  switch (zq::clock_mode()) {
    case zq::ClockMode::real:
      if (ms != INFINITE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
      }
      break;
    case zq::ClockMode::auto_advance:
      if (ms != INFINITE) {
        zq::clock_advance(ms);
        std::this_thread::yield();
        return;
      }
      break;
    case zq::ClockMode::manual: break;
  }
  wait_engine({}, false, ms);
}

DWORD SleepEx(DWORD ms, BOOL) {
  Sleep(ms);
  return 0;
}

size_t zq::clock_timed_waiters() { return timed().count.load(); }

bool zq::clock_wait_for_timed_waiters(size_t n, uint32_t real_timeout_ms) {
  TimedWaiters& t = timed();
  t.watchers.fetch_add(1);
  bool reached = false;
  {
    std::unique_lock<std::mutex> lk(t.watch_lock);
    reached = t.changed.wait_for(lk, std::chrono::milliseconds(real_timeout_ms), [&t, n] { return t.count.load() >= n; });
  }
  t.watchers.fetch_sub(1);
  return reached;
}

// ---------------------------------------------------------------------------
// Events

namespace {

HANDLE create_event(bool manual, bool initial, const char* name, bool open_only) {
  if (name && *name) {
    bool existed = false;
    auto ev = shared_event_open(normal_name(name), !open_only, manual, initial, &existed);
    if (!ev) return nullptr;  // last error set
    HANDLE h = insert_or_fail(ev);
    if (h) SetLastError(existed && !open_only ? ERROR_ALREADY_EXISTS : 0);
    return h;
  }
  if (open_only) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE h = insert_or_fail(std::make_shared<LocalEvent>(manual, initial));
  if (h) SetLastError(0);
  return h;
}

std::string narrow(LPCWSTR name) { return name ? zq::to_utf8(name) : std::string(); }

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  return create_event(manual_reset != FALSE, initial_state != FALSE, name, false);
}
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  std::string n = narrow(name);
  return create_event(manual_reset != FALSE, initial_state != FALSE, name ? n.c_str() : nullptr, false);
}
HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) { return create_event(false, false, name, true); }
HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
  std::string n = narrow(name);
  return create_event(false, false, name ? n.c_str() : nullptr, true);
}

BOOL SetEvent(HANDLE h) {
  auto e = get_or_fail<EventBase>(h);
  if (!e) return FALSE;
  e->set();
  return TRUE;
}
BOOL ResetEvent(HANDLE h) {
  auto e = get_or_fail<EventBase>(h);
  if (!e) return FALSE;
  e->reset();
  return TRUE;
}
BOOL PulseEvent(HANDLE h) {
  auto e = get_or_fail<EventBase>(h);
  if (!e) return FALSE;
  e->pulse();
  return TRUE;
}

// ---------------------------------------------------------------------------
// Mutexes

namespace {
HANDLE create_mutex(bool initial_owner, const char* name, bool open_only) {
  std::shared_ptr<MutexObject> created;
  HANDLE h = create_local_named<MutexObject>(
      name, open_only, [] { return std::make_shared<MutexObject>(); }, &created);
  if (h && created && initial_owner) {
    DWORD err = GetLastError();
    std::lock_guard<std::mutex> g(created->state_lock);
    created->acquire(&thread_state(), 0);
    SetLastError(err);
  }
  return h;
}
}  // namespace

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCSTR name) {
  return create_mutex(initial_owner != FALSE, name, false);
}
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCWSTR name) {
  std::string n = narrow(name);
  return create_mutex(initial_owner != FALSE, name ? n.c_str() : nullptr, false);
}
HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) { return create_mutex(false, name, true); }
HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  std::string n = narrow(name);
  return create_mutex(false, name ? n.c_str() : nullptr, true);
}

BOOL ReleaseMutex(HANDLE h) {
  auto m = get_or_fail<MutexObject>(h);
  if (!m) return FALSE;
  ThreadState& ts = thread_state();
  if (!m->release(&ts)) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

namespace zq::detail {
void abandon_mutexes(ThreadState& t) {
  for (;;) {
    std::shared_ptr<MutexObject> m;
    {
      std::lock_guard<std::mutex> g(t.owned_lock);
      if (t.owned.empty()) return;
      m = t.owned.back();
    }
    m->abandon(&t);  // removes it from t.owned
  }
}
}  // namespace zq::detail

// ---------------------------------------------------------------------------
// Semaphores

namespace {
HANDLE create_semaphore(LONG initial, LONG maximum, const char* name, bool open_only) {
  if (!open_only && (maximum <= 0 || initial < 0 || initial > maximum)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return create_local_named<SemaphoreObject>(name, open_only,
                                             [=] { return std::make_shared<SemaphoreObject>(initial, maximum); });
}
}  // namespace

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCSTR name) {
  return create_semaphore(initial, maximum, name, false);
}
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCWSTR name) {
  std::string n = narrow(name);
  return create_semaphore(initial, maximum, name ? n.c_str() : nullptr, false);
}
HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR name) { return create_semaphore(0, 1, name, true); }
HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) {
  std::string n = narrow(name);
  return create_semaphore(0, 1, name ? n.c_str() : nullptr, true);
}

BOOL ReleaseSemaphore(HANDLE h, LONG count, LONG* previous) {
  auto s = get_or_fail<SemaphoreObject>(h);
  if (!s) return FALSE;
  DWORD err = s->release(count, previous);
  if (err) {
    SetLastError(err);
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Critical sections

namespace {
constexpr DWORD kCsMagic = 0x43534543;  // "CSEC"
}

void InitializeCriticalSection(CRITICAL_SECTION* cs) { InitializeCriticalSectionAndSpinCount(cs, 0); }

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD spin_count) {
  if (!cs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->Mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  cs->OwningThread = 0;
  cs->RecursionCount = 0;
  cs->SpinCount = spin_count;
  cs->Initialized = kCsMagic;
  return TRUE;
}

DWORD SetCriticalSectionSpinCount(CRITICAL_SECTION* cs, DWORD spin_count) {
  DWORD old = cs->SpinCount;
  cs->SpinCount = spin_count;
  return old;
}

void EnterCriticalSection(CRITICAL_SECTION* cs) {
  pthread_mutex_lock(&cs->Mutex);
  __atomic_store_n(&cs->OwningThread, GetCurrentThreadId(), __ATOMIC_RELAXED);
  ++cs->RecursionCount;
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
  if (pthread_mutex_trylock(&cs->Mutex) != 0) return FALSE;
  __atomic_store_n(&cs->OwningThread, GetCurrentThreadId(), __ATOMIC_RELAXED);
  ++cs->RecursionCount;
  return TRUE;
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) {
  // Leaving a section the thread does not own would release another thread's
  // lock: refused (ignored), where the original platform corrupts the section.
  if (__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) != GetCurrentThreadId() || cs->RecursionCount <= 0) return;
  if (--cs->RecursionCount == 0) __atomic_store_n(&cs->OwningThread, 0u, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&cs->Mutex);
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
  if (!cs || cs->Initialized != kCsMagic) return;
  pthread_mutex_destroy(&cs->Mutex);
  cs->Initialized = 0;
}

// ---------------------------------------------------------------------------

#if !defined(__x86_64__)
#error "interlocked_exchange_unaligned relies on x86-64 locked instructions at any address"
#endif

__attribute__((no_sanitize("alignment"))) LONG zq::interlocked_exchange_unaligned(void* word, LONG value) {
  return __atomic_exchange_n(static_cast<LONG*>(word), value, __ATOMIC_SEQ_CST);
}

#include "comm/messaging/completion.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/core/ioipath.h"
#include "comm/messages/postproc.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "platform/sync/threads.h"
#include "platform/system/lasterror.h"

namespace zc {

std::mutex& recycled_events_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<HANDLE>& recycled_events() {
  static auto* v = new std::vector<HANDLE>;
  return *v;
}

struct NotifyNode {
  QxNotifyFunc function;
  uintptr_t context;
  NotifyNode* next;
};

// Replacement events of entries gone, reset, for the next entries.
HANDLE take_event() {
  {
    std::lock_guard g(recycled_events_lock());
    auto& kept = recycled_events();
    if (!kept.empty()) {
      HANDLE h = kept.back();
      kept.pop_back();
      return h;
    }
  }
  return CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

void give_event(HANDLE h) {
  constexpr size_t kKept = 64;
  if (ResetEvent(h)) {
    std::lock_guard g(recycled_events_lock());
    auto& kept = recycled_events();
    if (kept.size() < kKept) {
      try {
        kept.push_back(h);
        return;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  CloseHandle(h);
}

// The nodes of a chain live in the entry while they fit: a request's chain
// (the library's routine and the transport's) allocates nothing.
constexpr unsigned kInlineNodes = 3;

struct NotifyEntry {
  QxASYNC* pAsync = nullptr;
  HANDLE savedEvent = nullptr;
  HANDLE replacement = nullptr;  // closed when the last holder lets go
  NotifyNode* callbacks = nullptr;
  std::recursive_mutex lock;  // a queue holds it while its message goes out
  std::atomic<bool> finished{false};
  // The calling thread's own completion object with no channel thread to
  // serve it: the sender's synchronous wait serves the entry itself (runs
  // its chain) instead of a wait thread started for each request.
  bool waiterServes = false;
  // Run once the chain has run (a sender that took the entry over from a
  // channel's reply thread lets the channel go on).
  void (*after)(uintptr_t) = nullptr;
  uintptr_t afterContext = 0;
  std::shared_ptr<void> afterHold;

  NotifyEntry() = default;
  NotifyEntry(const NotifyEntry&) = delete;
  NotifyEntry& operator=(const NotifyEntry&) = delete;
  NotifyNode inlineNodes[kInlineNodes] = {};
  unsigned inlineUsed = 0;

  ~NotifyEntry() {
    while (NotifyNode* n = callbacks) {
      callbacks = n->next;
      free_node(n);
    }
    if (replacement) give_event(replacement);
  }
  NotifyNode* new_node() {
    if (inlineUsed < kInlineNodes) return &inlineNodes[inlineUsed++];
    return new (std::nothrow) NotifyNode{};
  }
  void free_node(NotifyNode* n) {
    if (n < inlineNodes || n >= inlineNodes + kInlineNodes) delete n;
  }
};

// The memory of entries gone (with their shared count), for the next
// entries.
class EntryMemory {
 public:
  void* take(size_t size) {
    {
      std::lock_guard g(m_lock);
      if (size == m_size && !m_free.empty()) {
        void* p = m_free.back();
        m_free.pop_back();
        return p;
      }
    }
    return ::operator new(size);
  }
  void give(void* p, size_t size) {
    constexpr size_t kKept = 64;
    {
      std::lock_guard g(m_lock);
      if (m_size == 0) m_size = size;
      if (size == m_size && m_free.size() < kKept) {
        try {
          m_free.push_back(p);
          return;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    ::operator delete(p);
  }

 private:
  std::mutex m_lock;
  size_t m_size = 0;
  std::vector<void*> m_free;
};

EntryMemory& entry_memory() {
  static auto* m = new EntryMemory;
  return *m;
}

template <class T>
struct EntryAllocator {
  using value_type = T;
  EntryAllocator() = default;
  template <class U>
  EntryAllocator(const EntryAllocator<U>& /*other*/) {}
  T* allocate(size_t n) { return static_cast<T*>(entry_memory().take(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { entry_memory().give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const EntryAllocator<U>& /*other*/) const {
    return true;
  }
};

}  // namespace zc

namespace {

using zc::NotifyEntry;
using zc::NotifyEntryRef;
using zc::NotifyNode;

constexpr DWORD kNoSlot = TLS_OUT_OF_INDEXES;
DWORD g_slot = kNoSlot;
std::atomic<uint32_t> g_threads{0};

// The notification list and its lock (never held while an entry's lock is
// taken: a queue holds an entry's lock while its send looks entries up).
std::mutex& list_lock() {
  static std::mutex m;
  return m;
}
// Each entry beside its completion object, so that a look-up compares the
// list's own memory and touches no other thread's entry.
struct Listed {
  const QxASYNC* async;
  NotifyEntryRef entry;
};
std::vector<Listed>& entry_list() {
  static std::vector<Listed> list;
  return list;
}

thread_local bool t_abandoned_chain = false;
// The calling thread's completion object of its last synchronous request,
// kept for the next one (its event reset) instead of a new object and event
// for each request; freed with the thread's slot.
thread_local QxASYNC* t_spare = nullptr;
thread_local bool t_exit_hook = false;

// Library load and unload: the completion slot.
__attribute__((constructor)) void on_load() {
  if (g_slot == kNoSlot) {
    g_slot = TlsAlloc();
    if (g_slot != kNoSlot) TlsSetValue(g_slot, nullptr);
  }
}
__attribute__((destructor)) void on_unload() {
  if (g_slot != kNoSlot) TlsFree(g_slot);
  g_slot = kNoSlot;
}

void on_thread_end(void*) { zc::destroy_thread_completion_object(); }

void unlink(const NotifyEntryRef& e) {
  std::lock_guard g(list_lock());
  auto& list = entry_list();
  std::erase_if(list, [&](const Listed& l) { return l.entry == e; });
}

// Any entry of the object still in the list (also one whose chain runs now).
NotifyEntryRef find_any(const QxASYNC* async) {
  std::lock_guard g(list_lock());
  for (const Listed& l : entry_list())
    if (l.async == async) return l.entry;
  return nullptr;
}

// Runs the chain newest first; after a nonzero result the older callbacks
// are not called, but their nodes are freed all the same.
void run_chain(NotifyEntry& e) {
  int result = 0;
  while (NotifyNode* n = e.callbacks) {
    e.callbacks = n->next;
    if (n->function && result == 0) result = n->function(e.pAsync, n->context);
    e.free_node(n);
  }
}

// Finishes an entry once: runs the chain (for an abandoned entry with the
// given status first), gives the object its own event back and sets it. The
// entry leaves the list after its chain has run, so whoever abandons an
// object waits for a chain that runs now. False when it was finished already.
bool finish(const NotifyEntryRef& e, bool abandoned, uint32_t status) {
  {
    std::lock_guard g(e->lock);
    if (e->finished.exchange(true)) return false;
    QxASYNC* a = e->pAsync;
    if (abandoned) a->status = status;
    t_abandoned_chain = abandoned;
    run_chain(*e);
    t_abandoned_chain = false;
    if (e->after) e->after(e->afterContext);
    e->afterHold.reset();
    a->event = e->savedEvent;
    SetEvent(e->savedEvent);  // the object may be destroyed from here on
  }
  unlink(e);
  return true;
}

DWORD notify_wait_thread(LPVOID arg) {
  NotifyEntryRef e = std::move(*static_cast<NotifyEntryRef*>(arg));
  delete static_cast<NotifyEntryRef*>(arg);
  HANDLE event = nullptr;
  {
    std::lock_guard g(e->lock);  // registration of the first callback ends first
    event = e->replacement;
  }
  if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
    finish(e, false, 0);
  } else if (!e->finished.exchange(true)) {
    // The wait failed: nothing runs; the object gets its own event back.
    std::lock_guard g(e->lock);
    e->pAsync->event = e->savedEvent;
    unlink(e);
  }
  e.reset();
  zc::count_thread_end();
  return 0;
}

// The object's unfinished entry, made when there is none, with its lock held.
HRESULT get_notify_data(QxASYNC* async, int channelServes, NotifyEntryRef* out,
                        std::unique_lock<std::recursive_mutex>* held) {
  if (NotifyEntryRef found = zc::find_notify_entry(async)) {
    *held = std::unique_lock(found->lock);
    if (!found->finished.load()) {
      *out = std::move(found);
      return S_OK;
    }
    held->unlock();
  }
  auto e = std::allocate_shared<NotifyEntry>(zc::EntryAllocator<NotifyEntry>());
  e->replacement = zc::take_event();
  if (!e->replacement) return E_FAIL;
  const bool threadServes = channelServes && zc::thread_optimization();
  e->waiterServes = !threadServes && async == zc::thread_completion_object();
  // The entry's lock before the list's, as a queue that holds an entry while
  // its message goes out takes them.
  *held = std::unique_lock(e->lock);
  std::unique_lock lg(list_lock());
  e->pAsync = async;
  e->savedEvent = async->event;
  async->event = e->replacement;
  entry_list().push_back(Listed{async, e});
  lg.unlock();
  if (!threadServes && !e->waiterServes) {
    auto* arg = new NotifyEntryRef(e);
    zc::count_thread_start();
    HANDLE t = CreateThread(nullptr, 0, notify_wait_thread, arg, 0, nullptr);
    if (!t) {
      zc::count_thread_end();
      delete arg;
      async->event = e->savedEvent;
      e->finished = true;
      held->unlock();
      unlink(e);
      return E_FAIL;
    }
    if (zc::realtime_class()) SetThreadPriority(t, THREAD_PRIORITY_IDLE);
    CloseHandle(t);
  }
  *out = std::move(e);
  return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// CommTimeOut

CommTimeOut::CommTimeOut(CommTimeOut* outer, uint32_t ms) : link(outer) { AddTime(3 * ms); }

CommTimeOut::CommTimeOut(CommTimeOut* outer) : CommTimeOut(outer, QxGetDefaultTimeOut()) {}

uint32_t CommTimeOut::AddTime(uint32_t ms) {
  const uint32_t left = __atomic_add_fetch(&remaining, ms, __ATOMIC_SEQ_CST);
  for (CommTimeOut* o = link; o; o = o->link) __atomic_add_fetch(&o->remaining, ms, __ATOMIC_SEQ_CST);
  return left;
}

DWORD CommTimeOut::Wait(HANDLE handle) {
  if (__atomic_load_n(&remaining, __ATOMIC_SEQ_CST) == 0) return WAIT_FAILED;
  const uint64_t start = zq::clock_tick_ms();
  uint64_t waited = 0;
  for (;;) {
    const uint64_t budget = __atomic_load_n(&remaining, __ATOMIC_SEQ_CST);
    const DWORD r = WaitForSingleObject(handle, static_cast<DWORD>(budget - std::min(budget, waited)));
    if (r == WAIT_OBJECT_0) return r;
    if (r != WAIT_TIMEOUT) {
      error = GetLastError();
      return WAIT_FAILED;
    }
    waited = zq::clock_tick_ms() - start;
    // Time added by a nested operation during the wait: wait for the rest.
    if (__atomic_load_n(&remaining, __ATOMIC_SEQ_CST) > waited) continue;
    return WAIT_TIMEOUT;
  }
}

// ---------------------------------------------------------------------------
// Completion objects

HRESULT QxCreateASYNC(QxASYNC** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  auto* a = new (std::nothrow) QxASYNC{};
  if (!a) return E_OUTOFMEMORY;
  a->event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!a->event) {
    delete a;
    return E_FAIL;
  }
  *out = a;
  return S_OK;
}

HRESULT QxDestroyASYNC(QxASYNC* async) {
  if (!async) return E_INVALIDARG;
  // An entry still serving the object is abandoned first: nothing may reach
  // the object once it is gone.
  zc::abandon_notify(async, kAbandonedUnsent);
  if (async->event) CloseHandle(async->event);
  delete async;
  return S_OK;
}

QxASYNC* QxHandleSync(QxASYNC* async) {
  if (async) return async;
  if (g_slot == kNoSlot) return nullptr;
  if (auto* mine = static_cast<QxASYNC*>(TlsGetValue(g_slot))) return mine;
  QxASYNC* made = std::exchange(t_spare, nullptr);
  if (!made && QxCreateASYNC(&made) != S_OK) return nullptr;
  TlsSetValue(g_slot, made);
  if (!t_exit_hook) {
    t_exit_hook = true;
    zq::on_thread_exit(on_thread_end, nullptr);
  }
  return made;
}

HRESULT QxWaitIfSync(QxASYNC* async, HANDLE event, uint16_t* packetId) {
  if (!async || async != zc::thread_completion_object()) return kQxSAsyncPending;
  // An entry this wait serves: its completion is awaited here and its chain
  // runs on this thread, before the object's own event would be set. An
  // entry finished already (abandoned, or never served here) has set that
  // event: the wait on it returns at once.
  NotifyEntryRef served = zc::find_notify_entry(async);
  if (served && !served->waiterServes) served.reset();
  const HANDLE awaited = served ? served->replacement : event;
  DWORD w = WAIT_FAILED;
  if (async->pTimeOut) {
    w = async->pTimeOut->Wait(awaited);
  } else {
    CommTimeOut budget(nullptr);
    w = budget.Wait(awaited);
  }
  // A chain run meanwhile by whoever abandoned the entry has ended once
  // finish returns (it waits for the entry's lock).
  if (served && w == WAIT_OBJECT_0) finish(served, false, 0);
  HRESULT hr = w == WAIT_OBJECT_0 ? S_OK : w == WAIT_TIMEOUT ? kQxECommTimeOut : E_FAIL;
  if (hr != S_OK) zc::abandon_notify(async, kAbandonedTimeOut);
  if (packetId) *packetId = async->packetId;
  TlsSetValue(g_slot, nullptr);
  // Nothing reaches the object once its entry is done (abandoned here when
  // still live): it is kept, as new, for the thread's next request.
  zc::abandon_notify(async, kAbandonedUnsent);
  if (!t_spare && async->event && ResetEvent(async->event)) {
    async->packetId = 0;
    async->status = 0;
    async->pTimeOut = nullptr;
    t_spare = async;
  } else {
    QxDestroyASYNC(async);
  }
  return hr;
}

HRESULT QxNotifyWhenDone(QxASYNC* async, QxNotifyFunc function, uintptr_t context, int channelServes) {
  if (!async) return E_INVALIDARG;
  NotifyEntryRef e;
  std::unique_lock<std::recursive_mutex> held;
  if (get_notify_data(async, channelServes, &e, &held) != S_OK) return E_FAIL;
  NotifyNode* node = e->new_node();  // a new entry's first node is always there
  if (!node) return E_OUTOFMEMORY;
  node->function = function;
  node->context = context;
  node->next = e->callbacks;
  e->callbacks = node;
  return S_OK;
}

int RecvGenericCallback(QxASYNC* /*async*/, uintptr_t context) {
  auto* block = reinterpret_cast<uintptr_t*>(context);
  if (!block) return 0;
  zc::recv_generic_reply(reinterpret_cast<QxMsgHandle*>(block[0]), reinterpret_cast<uint32_t*>(block[1]));
  delete[] block;
  return 0;
}

void zc::recv_generic_reply(QxMsgHandle* handle, uint32_t* pending) {
  QxMSGHANDLE* r = handle ? handle->record() : nullptr;
  if (r) {
    r->status = r->ReplyBuf && r->ReplySize > 2 ? r->ReplyBuf[2] : kNoGeneralStatus;
    if (r->SendBuf && r->SendSize > 0 && r->SendBuf[0] != 0x0A) {
      uint16_t cls = 0, instance = 0, attribute = 0;
      const uint16_t length = static_cast<uint16_t>(std::min<uint32_t>(r->SendSize, 0xFFFF));
      as_GetTargetFromASA(r->SendBuf, length, &cls, &instance, &attribute);
      uint32_t value = 0;
      if (cls == 0x31A && r->SendBuf[0] == 0x5C && r->tmpBuf && r->tmpBufSize == 4) {
        std::memcpy(&value, r->tmpBuf, sizeof value);
      }
      if (r->decodeReply && r->ReplyBuf) {
        AiProcessRequestReply32(cls, instance, attribute, value, r->ReplyBuf, r->ReplySize, r->SendBuf, r->SendSize);
      }
    }
    ReleaseMsgHandle(handle);
  }
  if (pending) *pending = 0;
}

uint32_t GetMessageTimeOut(QxASYNC* async, CLAParams* params) {
  if (async && async->pTimeOut) return async->pTimeOut->GetTimeLeft() / 3;
  return as_GetMsgTimeOut(params);
}

// ---------------------------------------------------------------------------

namespace zc {

NotifyEntryRef find_notify_entry(const QxASYNC* async) {
  std::lock_guard g(list_lock());
  for (const Listed& l : entry_list())
    if (l.async == async && !l.entry->finished.load()) return l.entry;
  return nullptr;
}

void signal_notify_entry(const NotifyEntryRef& entry) {
  if (entry) SetEvent(entry->replacement);
}

bool abandon_notify(QxASYNC* async, uint32_t status) {
  NotifyEntryRef e = find_any(async);
  if (!e) return false;
  const bool ran = finish(e, true, status);
  SetEvent(e->replacement);  // releases the serving thread
  return ran;
}

void abandon_notify_entry(const NotifyEntryRef& entry, uint32_t status) {
  if (!entry) return;
  finish(entry, true, status);
  SetEvent(entry->replacement);
}

bool pin_notify_entry(const NotifyEntryRef& entry) {
  entry->lock.lock();
  if (!entry->finished.load()) return true;
  entry->lock.unlock();
  return false;
}

void unpin_notify_entry(const NotifyEntryRef& entry) { entry->lock.unlock(); }

void serve_notify_entry(const NotifyEntryRef& entry, uint32_t ms) {
  if (!entry) return;
  if (WaitForSingleObject(entry->replacement, ms) == WAIT_OBJECT_0) {
    finish(entry, false, 0);
  } else {
    finish(entry, true, kAbandonedTimeOut);
  }
}

bool claim_notify_entry_for_waiter(const NotifyEntryRef& entry, void (*after)(uintptr_t), uintptr_t context,
                                   std::shared_ptr<void> hold) {
  if (!entry) return false;
  std::lock_guard g(entry->lock);
  if (entry->finished.load() || entry->pAsync != thread_completion_object() || entry->after) return false;
  entry->waiterServes = true;
  entry->after = after;
  entry->afterContext = context;
  entry->afterHold = std::move(hold);
  return true;
}

bool chain_abandoned() { return t_abandoned_chain; }

uint32_t messaging_thread_count() { return g_threads.load(); }
void count_thread_start() { ++g_threads; }
void count_thread_end() { --g_threads; }

size_t notify_entry_count() {
  std::lock_guard g(list_lock());
  return entry_list().size();
}

QxASYNC* thread_completion_object() { return g_slot == kNoSlot ? nullptr : static_cast<QxASYNC*>(TlsGetValue(g_slot)); }

void clear_thread_completion_slot() {
  if (g_slot != kNoSlot) TlsSetValue(g_slot, nullptr);
}

void destroy_thread_completion_object() {
  if (QxASYNC* spare = std::exchange(t_spare, nullptr)) QxDestroyASYNC(spare);
  QxASYNC* mine = thread_completion_object();
  if (!mine) return;
  TlsSetValue(g_slot, nullptr);
  QxDestroyASYNC(mine);
}

}  // namespace zc

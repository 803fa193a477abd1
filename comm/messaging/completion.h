// Completion of requests: the completion object (QxASYNC), the time budget of
// a wait (CommTimeOut), the completion-notification entries with their
// callback chains, the wait threads that run those chains, the calling
// thread's own completion object and the synchronous wait.
//
// Lifetimes. A completion-notification entry is shared (reference counted)
// between the notification list, the thread that serves it and the
// transport's per-message context, so a completion that the communication
// server delivers late signals an entry that still exists, never a freed
// object. An entry is finished exactly once: either its chain runs after the
// completion, or it is abandoned (the waiter timed out, the message was never
// sent, the serving thread gave up), in which case its chain runs at once
// with a failure status and the transports cut their per-message context
// loose, so nothing is written into the sender's buffers afterwards. Either
// way the thread serving the entry is released.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/types.h"

struct CLAParams;
class QxMsgHandle;

// The time budget of a wait. Budgets nest: time added to an inner budget is
// added to every outer one along the link.
struct CommTimeOut {
  uint32_t error = 0;           // GetLastError of a failed wait
  uint32_t remaining = 0;       // milliseconds
  CommTimeOut* link = nullptr;  // enclosing operation's budget

  // A budget of 3 x ms (the default time-out when none is given).
  CommTimeOut(CommTimeOut* outer, uint32_t ms);
  explicit CommTimeOut(CommTimeOut* outer);
  uint32_t AddTime(uint32_t ms);
  uint32_t GetTimeLeft() const { return remaining; }
  // WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_FAILED (error set); a budget of 0
  // returns WAIT_FAILED at once without waiting. Time added during the wait
  // extends it by exactly that time.
  DWORD Wait(HANDLE handle);
};

// The completion object.
struct QxASYNC {
  HANDLE event;           // auto-reset; while an entry serves the object, the entry's replacement event
  uint16_t packetId;      // packet-log slot of the request
  uint32_t status;        // 0 = completed normally, else the server's code
  CommTimeOut* pTimeOut;  // the waiter's budget, or null
};

using QxNotifyFunc = int (*)(QxASYNC* async, uintptr_t context);

// Result codes.
constexpr HRESULT kQxSAsyncPending = 0x00042501;  // the request completes asynchronously
constexpr HRESULT kQxECommTimeOut = static_cast<HRESULT>(0x8004250D);

// Completion status of a request whose entry was abandoned before the server
// completed it (waiter timed out, serving thread gave up), and of a message
// that was never sent (deleted from a queue, or refused by the transport).
constexpr uint32_t kAbandonedTimeOut = 18;
constexpr uint32_t kAbandonedUnsent = 63;

HRESULT QxCreateASYNC(QxASYNC** out);
HRESULT QxDestroyASYNC(QxASYNC* async);
// The argument when not null; else the calling thread's completion object,
// made and kept in its slot (null when it cannot be made).
QxASYNC* QxHandleSync(QxASYNC* async);
// Waits for a request of the calling thread's own completion object (else
// kQxSAsyncPending at once): S_OK, kQxECommTimeOut, E_FAIL. An entry that
// no channel thread serves is served by this wait: its chain runs on the
// calling thread once the completion comes. On time-out or failure the
// request's entry is abandoned first. The slot is then cleared; the object
// is kept, as new, for the thread's next request (freed with the thread).
HRESULT QxWaitIfSync(QxASYNC* async, HANDLE event, uint16_t* packetId);
// Pushes a callback onto the object's chain (newest runs first), making the
// object's entry on the first call, and its wait thread unless a channel's
// reply thread or the calling thread's own synchronous wait (the object is
// the thread's completion object) serves it.
HRESULT QxNotifyWhenDone(QxASYNC* async, QxNotifyFunc function, uintptr_t context, int channelServes);
// The generic send's callback; context: a two-word block {handle, pointer to
// the sender's pending word}, allocated with new uintptr_t[2].
int RecvGenericCallback(QxASYNC* async, uintptr_t context);
namespace zc {
// The generic send's callback's work for one handle, without the block:
// takes the reply's general status into the record, decodes the reply into
// the packet log when the record asks for it, gives back the handle
// reference the send took and sets *pending to 0 (when not null).
void recv_generic_reply(QxMsgHandle* handle, uint32_t* pending);
}  // namespace zc
// The time-out a transport hands to the communication server.
uint32_t GetMessageTimeOut(QxASYNC* async, CLAParams* params);

namespace zc {

// Objects of one kind given back after a request, kept for the next request
// so the steady road allocates none. take() gives a kept object or a new one
// (null when none can be made); give() calls the object's reset() and keeps
// it, up to a bound, else deletes it.
template <class T>
class Recycler {
 public:
  T* take() {
    {
      std::lock_guard g(m_lock);
      if (!m_free.empty()) {
        T* c = m_free.back();
        m_free.pop_back();
        return c;
      }
    }
    return new (std::nothrow) T;
  }
  void give(T* c) {
    c->reset();
    {
      std::lock_guard g(m_lock);
      if (m_free.size() < kKept) {
        try {
          m_free.push_back(c);
          return;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    delete c;
  }

 private:
  static constexpr size_t kKept = 64;
  std::mutex m_lock;
  std::vector<T*> m_free;
};

// The process's recycler of a kind, kept for the life of the process (a late
// completion may give an object back while the process ends).
template <class T>
Recycler<T>& recycler() {
  static auto* r = new Recycler<T>;
  return *r;
}

struct NotifyEntry;
using NotifyEntryRef = std::shared_ptr<NotifyEntry>;

// The object's live entry (found by the object's address), or null.
NotifyEntryRef find_notify_entry(const QxASYNC* async);
// Completes an entry: wakes its serving thread, which runs the chain.
// Harmless on a finished entry.
void signal_notify_entry(const NotifyEntryRef& entry);
// Abandons the object's live entry: unlinks it, sets the object's status,
// runs its chain on this thread, gives the object its own event back and
// sets that event, and releases the serving thread. False when the object
// has no live entry (or it finished meanwhile).
bool abandon_notify(QxASYNC* async, uint32_t status);
// The same for an entry a queue holds (the object may be gone already when
// the entry has finished; nothing is touched then).
void abandon_notify_entry(const NotifyEntryRef& entry, uint32_t status);
// Holds an entry against finishing while its queued message goes out, so
// the waiter's abandon waits until the send has returned. False (nothing
// held) when the entry has finished: the message must not go out.
bool pin_notify_entry(const NotifyEntryRef& entry);
void unpin_notify_entry(const NotifyEntryRef& entry);
// Serving an entry from a channel's reply thread: waits up to ms for its
// completion; runs its chain, or abandons it with kAbandonedTimeOut.
void serve_notify_entry(const NotifyEntryRef& entry, uint32_t ms);
// The calling thread's synchronous wait takes over an entry of its own
// completion object that a channel's reply thread would serve: called by a
// sender on its own thread before its wait, for a message it sends itself.
// after(context) runs once the entry's chain has run, whether completed or
// abandoned (as the reply thread lets its channel go on after the chain);
// the entry holds `hold` until then (what context points to). False
// (nothing changed) when the entry is finished or is another thread's.
bool claim_notify_entry_for_waiter(const NotifyEntryRef& entry, void (*after)(uintptr_t), uintptr_t context,
                                   std::shared_ptr<void> hold);
// Whether the chain now running on this thread runs for an abandoned entry.
bool chain_abandoned();

// The library's threads alive now (wait, queue and reply threads).
uint32_t messaging_thread_count();
void count_thread_start();
void count_thread_end();
// Entries linked in the notification list.
size_t notify_entry_count();

// The calling thread's completion object (null when none) and the start's
// and stop's work on it.
QxASYNC* thread_completion_object();
void clear_thread_completion_slot();
void destroy_thread_completion_object();

}  // namespace zc

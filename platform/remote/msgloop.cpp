// Thread message queues: posted thread messages, WM_QUIT, and the calls from
// other processes that run on an apartment thread while it waits for messages.
#include "platform/remote/msgloop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/remote/msgloop_internal.h"
#include "platform/sync/clock.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync.h"
#include "platform/sync/threads.h"
#include "platform/system/lasterror.h"

namespace zq::detail {

struct MsgQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<MSG> msgs;
  std::deque<std::function<void()>> calls;
  bool quit = false;  // PostQuitMessage
  int quit_code = 0;
  bool in_call = false;  // a queued call is running on the owner thread
  bool closed = false;   // the owner thread ended
  // Manual reset: set while there is input to take. Made by the first
  // MsgWaitForMultipleObjects of the owner thread (no other wait uses it).
  HANDLE event = nullptr;
  bool event_set = false;
  DWORD tid = 0;
  // Input the owner thread watches itself while it waits in GetMessage, and
  // the eventfd that wakes it from that wait (made with the first source).
  std::vector<std::shared_ptr<WaitSource>> sources;
  int wake_fd = -1;
  bool polling = false;  // the owner waits on its sources and wake_fd
  // Owner thread only: the sources and descriptors of that wait.
  std::vector<std::shared_ptr<WaitSource>> wait_sources;
  std::vector<pollfd> poll_fds;
  std::vector<size_t> poll_counts;

  ~MsgQueue() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  // Outside m: wakes the owner from its wait on its sources.
  void wake_owner() { detail::poke_eventfd(wake_fd); }

  bool has_input_locked() const { return !msgs.empty() || quit || (!calls.empty() && !in_call); }
  void update_locked() {
    if (!event) return;
    const bool input = has_input_locked();
    if (input == event_set) return;
    event_set = input;
    if (input)
      SetEvent(event);
    else
      ResetEvent(event);
  }
  // Under m: the event, made on first use.
  HANDLE event_locked() {
    if (!event) {
      event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      event_set = false;
      update_locked();
    }
    return event;
  }
};

namespace {

struct QueueTable {
  std::mutex m;
  std::map<DWORD, std::shared_ptr<MsgQueue>> by_tid;
};
QueueTable& queues() {
  static QueueTable* t = new QueueTable;
  return *t;
}

struct QueueHolder {
  std::shared_ptr<MsgQueue> q;
  ~QueueHolder() {
    if (!q) return;
    {
      std::lock_guard<std::mutex> lock(queues().m);
      queues().by_tid.erase(q->tid);
    }
    std::deque<std::function<void()>> dropped;
    std::vector<std::shared_ptr<WaitSource>> sources;
    HANDLE ev = nullptr;
    {
      std::lock_guard<std::mutex> lock(q->m);
      q->closed = true;
      dropped.swap(q->calls);
      sources.swap(q->sources);
      ev = q->event;
      q->event = nullptr;
    }
    for (auto& s : sources) s->watch_elsewhere();
    dropped.clear();  // outside the lock: their captures may release objects
    if (ev) CloseHandle(ev);
  }
};
thread_local QueueHolder t_queue;

}  // namespace

std::shared_ptr<MsgQueue> current_queue() {
  if (!t_queue.q) {
    auto q = std::make_shared<MsgQueue>();
    q->tid = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(queues().m);
    queues().by_tid[q->tid] = q;
    t_queue.q = q;
  }
  return t_queue.q;
}

bool queue_post_call(const std::shared_ptr<MsgQueue>& q, std::function<void()> call) {
  bool polling = false;
  {
    std::lock_guard<std::mutex> lock(q->m);
    if (q->closed) return false;
    q->calls.push_back(std::move(call));
    q->update_locked();
    polling = q->polling;
  }
  // Outside the lock: the woken thread takes it at once.
  q->cv.notify_all();
  if (polling) q->wake_owner();
  return true;
}

DWORD queue_thread_id(const MsgQueue& q) { return q.tid; }

void poke_eventfd(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void clear_eventfd(int fd) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
}

void queue_add_source(const std::shared_ptr<MsgQueue>& q, std::shared_ptr<WaitSource> source) {
  std::lock_guard<std::mutex> lock(q->m);
  if (q->wake_fd < 0) q->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (q->wake_fd < 0) return;  // then others watch it, as while the thread waits elsewhere
  q->sources.push_back(std::move(source));
}

void queue_remove_source(const std::shared_ptr<MsgQueue>& q, const WaitSource* source) {
  std::shared_ptr<WaitSource> removed;  // released outside the lock
  bool polling = false;
  {
    std::lock_guard<std::mutex> lock(q->m);
    for (auto it = q->sources.begin(); it != q->sources.end(); ++it) {
      if (it->get() != source) continue;
      removed = std::move(*it);
      q->sources.erase(it);
      break;
    }
    polling = q->polling;
  }
  if (polling) q->wake_owner();
}

void queue_wake(MsgQueue& q) {
  bool polling = false;
  {
    std::lock_guard<std::mutex> lock(q.m);
    polling = q.polling;
  }
  if (polling) q.wake_owner();
}

namespace {

// Runs the queued calls on the owner thread, unless a call is already running.
void run_calls(MsgQueue& q) {
  std::unique_lock<std::mutex> lock(q.m);
  if (q.in_call) return;
  while (!q.calls.empty()) {
    std::function<void()> call = std::move(q.calls.front());
    q.calls.pop_front();
    q.in_call = true;
    q.update_locked();
    lock.unlock();
    call();
    call = nullptr;
    lock.lock();
    q.in_call = false;
  }
  q.update_locked();
}

// Waits on the sources and the queue's wake_fd, then lets each source take
// what is ready. With `polling`, the thread waits for input (q.polling was
// set under the lock when the queue had none; it is cleared here); without,
// it only looks (timeout_ms 0) at what it watches already.
void wait_on_sources(MsgQueue& q, const std::vector<std::shared_ptr<WaitSource>>& sources, int timeout_ms,
                     bool polling) {
  q.poll_fds.clear();
  q.poll_counts.clear();
  q.poll_fds.push_back({q.wake_fd, POLLIN, 0});
  for (auto& s : sources) {
    const size_t before = q.poll_fds.size();
    const int t = s->add_fds(q.poll_fds, polling);
    if (t >= 0 && (timeout_ms < 0 || t < timeout_ms)) timeout_ms = t;
    q.poll_counts.push_back(q.poll_fds.size() - before);
  }
  if (!polling && q.poll_fds.size() == 1) return;  // nothing of its own to look at
  const int rc = ::poll(q.poll_fds.data(), q.poll_fds.size(), timeout_ms);
  if (polling) {
    std::lock_guard<std::mutex> lock(q.m);
    q.polling = false;
  }
  if (rc <= 0) return;  // a timeout, or a signal: the caller looks again
  if (q.poll_fds[0].revents) clear_eventfd(q.wake_fd);
  size_t pos = 1;
  for (size_t i = 0; i < sources.size(); ++i) {
    sources[i]->take(q.poll_fds.data() + pos, q.poll_counts[i]);
    pos += q.poll_counts[i];
  }
}

bool matches(UINT message, UINT min, UINT max) {
  if (message == WM_QUIT || (min == 0 && max == 0)) return true;
  return message >= min && message <= max;
}

// Under q.m: takes (or copies) the first matching message.
bool take_locked(MsgQueue& q, MSG* out, UINT min, UINT max, bool remove) {
  for (auto it = q.msgs.begin(); it != q.msgs.end(); ++it) {
    if (!matches(it->message, min, max)) continue;
    *out = *it;
    if (remove) q.msgs.erase(it);
    q.update_locked();
    return true;
  }
  if (q.quit) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0, GetTickCount(), {0, 0}};
    if (remove) q.quit = false;
    q.update_locked();
    return true;
  }
  return false;
}

BOOL peek(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT remove) {
  if (!msg || hwnd) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto q = current_queue();
  {
    std::lock_guard<std::mutex> lock(q->m);
    q->wait_sources = q->sources;
  }
  if (!q->wait_sources.empty()) wait_on_sources(*q, q->wait_sources, 0, false);
  run_calls(*q);
  std::lock_guard<std::mutex> lock(q->m);
  return take_locked(*q, msg, min, max, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL get(LPMSG msg, HWND hwnd, UINT min, UINT max) {
  if (!msg || hwnd) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto q = current_queue();
  // This thread reads its clients itself from now on: were the calls to come
  // back to back, it would run them without ever waiting, and they would
  // all be read by another thread, which each one would wake.
  {
    std::lock_guard<std::mutex> lock(q->m);
    q->wait_sources = q->sources;
  }
  for (auto& s : q->wait_sources) s->claim();
  for (;;) {
    run_calls(*q);
    std::unique_lock<std::mutex> lock(q->m);
    if (take_locked(*q, msg, min, max, true)) return msg->message == WM_QUIT ? 0 : 1;
    auto input = [&] {
      if (!q->calls.empty() && !q->in_call) return true;
      if (q->quit) return true;
      for (const MSG& m : q->msgs)
        if (matches(m.message, min, max)) return true;
      return false;
    };
    if (q->sources.empty()) {
      q->cv.wait(lock, input);
      continue;
    }
    if (input()) continue;
    q->wait_sources = q->sources;
    q->polling = true;
    lock.unlock();
    wait_on_sources(*q, q->wait_sources, -1, true);
  }
}

BOOL post(DWORD tid, UINT message, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<MsgQueue> q;
  {
    std::lock_guard<std::mutex> lock(queues().m);
    auto it = queues().by_tid.find(tid);
    if (it != queues().by_tid.end()) q = it->second;
  }
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  bool polling = false;
  {
    std::lock_guard<std::mutex> lock(q->m);
    if (q->closed) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      return FALSE;
    }
    q->msgs.push_back(MSG{nullptr, message, wparam, lparam, GetTickCount(), {0, 0}});
    q->update_locked();
    q->cv.notify_all();
    polling = q->polling;
  }
  if (polling) q->wake_owner();
  return TRUE;
}

}  // namespace
}  // namespace zq::detail

using namespace zq::detail;

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max) { return get(msg, hwnd, min, max); }
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max) { return get(msg, hwnd, min, max); }
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT remove) { return peek(msg, hwnd, min, max, remove); }
BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT remove) { return peek(msg, hwnd, min, max, remove); }
BOOL PostThreadMessageW(DWORD tid, UINT message, WPARAM w, LPARAM l) { return post(tid, message, w, l); }
BOOL PostThreadMessageA(DWORD tid, UINT message, WPARAM w, LPARAM l) { return post(tid, message, w, l); }

void PostQuitMessage(int exit_code) {
  auto q = current_queue();
  std::lock_guard<std::mutex> lock(q->m);
  q->quit = true;
  q->quit_code = exit_code;
  q->update_locked();
  q->cv.notify_all();
}

BOOL TranslateMessage(const MSG*) { return FALSE; }
LRESULT DispatchMessageW(const MSG*) { return 0; }
LRESULT DispatchMessageA(const MSG*) { return 0; }

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD timeout_ms, DWORD, DWORD flags) {
  if (count >= MAXIMUM_WAIT_OBJECTS || (count && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  auto q = current_queue();
  HANDLE all[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) all[i] = handles[i];
  std::vector<std::shared_ptr<WaitSource>> sources;
  {
    std::lock_guard<std::mutex> lock(q->m);
    all[count] = q->event_locked();
    sources = q->sources;
  }
  // Calls from other processes reach this wait through the queue's event.
  for (auto& s : sources) s->watch_elsewhere();
  if (flags & MWMO_WAITALL) return WaitForMultipleObjects(count + 1, all, TRUE, timeout_ms);
  const uint64_t start = zq::clock_tick_ms();
  for (;;) {
    run_calls(*q);
    {
      std::lock_guard<std::mutex> lock(q->m);
      if (!q->msgs.empty() || q->quit) return WAIT_OBJECT_0 + count;
    }
    DWORD left = timeout_ms;
    if (timeout_ms != INFINITE) {
      uint64_t spent = zq::clock_tick_ms() - start;
      left = spent >= timeout_ms ? 0 : static_cast<DWORD>(timeout_ms - spent);
    }
    DWORD r = WaitForMultipleObjects(count + 1, all, FALSE, left);
    if (r != WAIT_OBJECT_0 + count) return r;
    // Input: messages are returned, calls are run and the wait goes on.
  }
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms, DWORD mask) {
  return MsgWaitForMultipleObjectsEx(count, handles, timeout_ms, mask, wait_all ? MWMO_WAITALL : 0);
}

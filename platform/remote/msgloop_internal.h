// Internals of the thread message queues shared with the cross-process call
// layer (not for use outside platform/).
#pragma once

#include <poll.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/types.h"

namespace zq::detail {

struct MsgQueue;

// The calling thread's queue (created on first use).
std::shared_ptr<MsgQueue> current_queue();
// Queues a call to run on the queue's thread inside its message calls, in
// order. False when that thread has ended (the call is not run).
bool queue_post_call(const std::shared_ptr<MsgQueue>& q, std::function<void()> call);
DWORD queue_thread_id(const MsgQueue& q);

// Input that the queue's thread takes itself while it waits in GetMessage
// (the sockets of a served class's clients), so that a request does not
// need another thread to wake it. A source is watched by someone else while
// the thread waits where it cannot watch descriptors.
class WaitSource {
 public:
  virtual ~WaitSource() = default;
  // Appends the descriptors to watch; the longest wait in ms, or -1. With
  // `claim` the thread watches them from now on (it is about to wait);
  // without, only if it does already (it only looks).
  virtual int add_fds(std::vector<pollfd>& fds, bool claim) = 0;
  // After the wait: the entries add_fds appended, with their revents.
  virtual void take(const pollfd* fds, size_t n) = 0;
  // The thread waits where it cannot watch the descriptors (or has ended).
  virtual void watch_elsewhere() = 0;
  // The thread is in a message call that waits on its sources once its
  // queued calls are done: it watches them from now on, also while calls
  // that come back to back keep it from waiting.
  virtual void claim() = 0;
};
// A thread waiting in poll on the eventfd `fd` is woken by poke_eventfd and
// clears it with clear_eventfd once awake.
void poke_eventfd(int fd);
void clear_eventfd(int fd);

// Sources are added and removed by any thread; the thread looks again at
// its sources when it waits on them.
void queue_add_source(const std::shared_ptr<MsgQueue>& q, std::shared_ptr<WaitSource> source);
void queue_remove_source(const std::shared_ptr<MsgQueue>& q, const WaitSource* source);
// Wakes the queue's thread from a wait on its sources, to look at them again.
void queue_wake(MsgQueue& q);

}  // namespace zq::detail

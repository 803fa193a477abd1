// Internals of the thread message queues shared with the cross-process call
// layer (not for use outside platform/).
#pragma once

#include <functional>
#include <memory>

#include "platform/types.h"

namespace zq::detail {

struct MsgQueue;

// The calling thread's queue (created on first use).
std::shared_ptr<MsgQueue> current_queue();
// Queues a call to run on the queue's thread inside its message calls, in
// order. False when that thread has ended (the call is not run).
bool queue_post_call(const std::shared_ptr<MsgQueue>& q, std::function<void()> call);
DWORD queue_thread_id(const MsgQueue& q);

}  // namespace zq::detail

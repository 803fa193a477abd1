// One message through a channel the way the request road sends it: a
// synchronous handle holding the request and a reply buffer, a completion
// entry that releases the handle, then the send (queued when the channel is
// connected) and the wait with its time budget.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/messaging/channel.h"
#include "comm/messaging/completion.h"
#include "comm/messaging/msghandle.h"

namespace msgtest {

class ChannelSend {
 public:
  QxMsgHandle* handle = nullptr;
  HRESULT sent = E_FAIL;
  HRESULT waited = E_FAIL;
  uint32_t status = 0xFFFFFFFF;  // the completion's status, once released
  bool released = false;

  ChannelSend() = default;
  ChannelSend(const ChannelSend&) = delete;
  ChannelSend& operator=(const ChannelSend&) = delete;
  virtual ~ChannelSend() {
    if (handle) handle->Release();
  }

  // capacity: the reply room the channel is given; the buffer holds at least
  // the largest reply unless exact_room asks for exactly the capacity.
  void run(Channel* channel, const std::vector<uint8_t>& request, uint32_t timeout_ms,
           uint32_t capacity = kMaxReplySize, bool exact_room = false) {
    ASSERT_EQ(QxCreateSyncMsgHandle(&handle), S_OK);
    QxMSGHANDLE* r = handle->record();
    r->SendBuf = new uint8_t[request.size()];
    std::memcpy(r->SendBuf, request.data(), request.size());
    r->SendSize = uint32_t(request.size());
    r->ReplyBuf = new uint8_t[exact_room ? capacity : std::max<uint32_t>(capacity, kMaxReplySize)]();
    r->ReplySize = capacity;
    QxASYNC* async = QxHandleSync(r->pAsync);
    const HANDLE event = async->event;
    CommTimeOut budget(nullptr, timeout_ms);
    async->pTimeOut = &budget;
    AddrefMsgHandle(handle);
    const int connected = channel->GetValidId();
    ASSERT_EQ(QxNotifyWhenDone(async, release, reinterpret_cast<uintptr_t>(this), connected), S_OK);
    sent = connected ? channel->QueueMessage(r->SendBuf, r->SendSize, r->ReplyBuf, &r->ReplySize, async)
                     : channel->SendReceive(r->SendBuf, r->SendSize, r->ReplyBuf, &r->ReplySize, async);
    if (sent != S_OK) zc::abandon_notify(async, kAbandonedUnsent);
    waited = QxWaitIfSync(async, event, &r->PacketID);
  }
  std::vector<uint8_t> reply() const {
    const QxMSGHANDLE* r = handle->record();
    return std::vector<uint8_t>(r->ReplyBuf, r->ReplyBuf + r->ReplySize);
  }

 protected:
  // Runs on the thread that completes the message, before the handle goes.
  virtual void on_release(QxASYNC*) {}

 private:
  static int release(QxASYNC* async, uintptr_t context) {
    auto* s = reinterpret_cast<ChannelSend*>(context);
    s->handle->record()->VaroStatus = async->status;
    s->status = async->status;
    s->released = true;
    s->on_release(async);
    ReleaseMsgHandle(s->handle);
    return async->status ? 1 : 0;
  }
};

}  // namespace msgtest

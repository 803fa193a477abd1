// A plain message for the resuming builders and accumulators: the fields a
// message handle keeps, and the CmMsgContext that points at them.
#pragma once
#include <cstdint>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/messages/cmstatus.h"

namespace msgtest {

using Bytes = std::vector<uint8_t>;

struct Message {
  uint16_t status = 0;
  std::vector<uint8_t> request = std::vector<uint8_t>(512);
  std::vector<uint8_t> reply;
  uint8_t* accumulated = nullptr;
  uint32_t requestLength = 0;
  uint32_t replyLength = 0;
  uint32_t accumulatedLength = 0;
  uint32_t accumulatedOwned = 0;

  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() {
    if (accumulated && accumulatedOwned) as_free(accumulated, accumulatedLength);
  }

  // The context for a builder: capacity = the send buffer's size.
  CmMsgContext context() {
    requestLength = uint32_t(request.size());
    replyLength = uint32_t(reply.size());
    return {&status,        request.data(), reply.data(),       &accumulated,
            &requestLength, &replyLength,   &accumulatedLength, &accumulatedOwned};
  }
  // Receives a packet: it becomes the reply of the context.
  CmMsgContext receive(const Bytes& packet) {
    reply = packet;
    return context();
  }
  Bytes merged() const { return accumulated ? Bytes(accumulated, accumulated + accumulatedLength) : Bytes{}; }
  Bytes sent() const { return Bytes(request.begin(), request.begin() + requestLength); }
};

}  // namespace msgtest

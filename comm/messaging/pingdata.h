// The ping record: what a topology channel keeps for its cancellable message
// road (cancelmsg.h). Its owner creates it (ZoltraCommCreatePingData) and
// hands it to a packet server, which only marks it in use while it holds it;
// the channel counts the packets sent, received, timed out and canceled in
// it, and the owner cancels a message by setting the cancel event.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/types.h"

class ZoltraCommPingData {
 public:
  ZoltraCommPingData() = default;
  ZoltraCommPingData(const ZoltraCommPingData& other);
  ZoltraCommPingData& operator=(const ZoltraCommPingData& other);
  virtual ~ZoltraCommPingData() = default;

  uint32_t packetsSent = 0;
  uint32_t packetsReceived = 0;
  uint32_t packetsTimedOut = 0;
  uint32_t packetsCanceled = 0;
  uint32_t slotIndex = 0;
  uint32_t cancelPressed = 0;
  uint32_t terminateCancelThread = 0;
  HANDLE cancelEvent = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
  HANDLE cancelThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
  void* messageSlot = nullptr;
  std::atomic<uint32_t> inUse{0};
};

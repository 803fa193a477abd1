/*
 * Copies a ping record field by field; the copy constructor delegates to this assignment, which
 * returns early on self-assignment.
 */
#include "comm/messaging/pingdata.h"

ZoltraCommPingData::ZoltraCommPingData(const ZoltraCommPingData& other) { *this = other; }

ZoltraCommPingData& ZoltraCommPingData::operator=(const ZoltraCommPingData& other) {
  if (this == &other) return *this;
  packetsSent = other.packetsSent;
  packetsReceived = other.packetsReceived;
  packetsTimedOut = other.packetsTimedOut;
  packetsCanceled = other.packetsCanceled;
  slotIndex = other.slotIndex;
  cancelPressed = other.cancelPressed;
  terminateCancelThread = other.terminateCancelThread;
  cancelEvent = other.cancelEvent;
  cancelThread = other.cancelThread;
  messageSlot = other.messageSlot;
  // std::atomic cannot be copied, so the in-use flag is loaded and stored as a plain value.
  inUse = other.inUse.load();
  return *this;
}

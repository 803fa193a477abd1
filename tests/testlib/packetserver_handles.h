// Owners of what the tests of the packet servers make: a packet server,
// deleted through the base class as the library's users hold it, and a
// synchronous message handle.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "comm/messaging/msghandle.h"
#include "comm/packetserver/packetserver.h"

namespace zqtest {

struct ServerDeleter {
  void operator()(QxASAPacketServer* s) const { delete s; }
};
using ServerPtr = std::unique_ptr<QxASAAcPacketServer, ServerDeleter>;

// A new synchronous message handle (null, and a failed check, when the
// library refuses one).
inline MsgHandlePtr sync_handle() {
  QxMsgHandle* h = nullptr;
  EXPECT_EQ(QxCreateSyncMsgHandle(&h), S_OK);
  return MsgHandlePtr(h);
}

}  // namespace zqtest

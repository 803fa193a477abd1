// A soft controller that answers a shared-memory request with a reply length
// of 0: the client hands back an empty reply, logs it and counts a debug
// checkpoint. The test serves the block itself (marked as served, with the
// two named events), because a soft controller built on the library never
// sends an empty reply.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/messaging/softctl.h"
#include "formats/bytes.h"
#include "platform/files/mapping.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync.h"
#include "tests/comm/core/commlog.h"

namespace {

namespace sb = zq::softctl::block;

class SoftEmptyReply : public commlog::Fixture {};

TEST_F(SoftEmptyReply, SharedMemoryReplyOfLengthZeroIsEmptyAndLogged) {
  as_SetPushWheel(nullptr, "0");
  as_SetProtocol(nullptr, "PCCC");
  HANDLE tx = CreateEventA(nullptr, TRUE, FALSE, kSoftTxEventName);
  HANDLE rx = CreateEventA(nullptr, TRUE, FALSE, kSoftRxEventName);
  HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sb::kSize, kSoftMapName);
  ASSERT_TRUE(tx && rx && map);
  auto* view = static_cast<uint8_t*>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, sb::kSize));
  ASSERT_NE(view, nullptr);
  std::span<uint8_t> block(view, sb::kSize);
  zq::bytes::store<uint16_t>(block, sb::kOffServed, sb::kServedMark);

  // The served side: take the request, answer with nothing.
  std::thread server([&] {
    if (WaitForSingleObject(tx, 30000) != WAIT_OBJECT_0) return;
    ResetEvent(tx);
    zq::bytes::store<uint16_t>(block, sb::kOffRxLength, 0);
    SetEvent(rx);
  });

  ASSERT_EQ(IntrfSimInit(), kSoftAlreadyExists);
  checkpoints();
  clear_log();
  const std::vector<uint8_t> frame{0, 0, 0, 0, 0x0F, 0, 0x34, 0x12, 0x01, 0x02};
  uint8_t reply[64] = {0xEE};
  uint32_t length = sizeof reply;
  uint32_t io = 0xFFFF;
  EXPECT_EQ(IntrfPacketOutServer(frame.data(), uint16_t(frame.size()), reply, &length, &io, 30000), 0u);
  server.join();
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(commlog::count("IntrfPacketOutServer() - 0 receive length!"), 1) << log();
  EXPECT_EQ(checkpoints(), 1);
  IntrfSimExit();

  UnmapViewOfFile(view);
  CloseHandle(map);
  CloseHandle(rx);
  CloseHandle(tx);
}

}  // namespace

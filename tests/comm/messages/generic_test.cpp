// The Message Router request and the Multiple Service Packet: exact bytes,
// the capacity edge, data blocks, partial packets and failures.
#include "comm/messages/generic.h"

#include <gtest/gtest.h>

#include <vector>

#include "comm/core/ioi.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/pathfixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

using GenericRequests = msgtest::PathFixture;

TEST_F(GenericRequests, ServicePathAndDataAtTheCapacityEdge) {
  const uint8_t block[] = {3, 0, 0xAA, 0xBB, 0xCC};
  const Bytes expected = {0x10, 0x02, 0x20, 0x6B, 0x24, 0x05, 0xAA, 0xBB, 0xCC};
  Bytes out(expected.size(), 0xEE);
  uint32_t len = uint32_t(out.size());
  ASSERT_EQ(cm_GenericServiceCall(0x10, path(0x6B, 5), block, out.data(), &len), CM_SUCCESS);
  EXPECT_EQ(len, expected.size());
  EXPECT_EQ(out, expected);

  // One byte short: 548, the length needed, the destination untouched.
  Bytes small(expected.size() - 1, 0xEE);
  len = uint32_t(small.size());
  EXPECT_EQ(cm_GenericServiceCall(0x10, path(0x6B, 5), block, small.data(), &len), CM_REQUEST_TOO_LARGE);
  EXPECT_EQ(len, expected.size());
  EXPECT_EQ(small, Bytes(small.size(), 0xEE));

  // A block of count 0 and no block at all both give service plus path.
  const uint8_t empty[] = {0, 0};
  for (const uint8_t* b : {static_cast<const uint8_t*>(empty), static_cast<const uint8_t*>(nullptr)}) {
    len = uint32_t(out.size());
    ASSERT_EQ(cm_GenericServiceCall(0x0E, path(1, 1), b, out.data(), &len), CM_SUCCESS);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), (Bytes{0x0E, 0x02, 0x20, 0x01, 0x24, 0x01}));
  }
  len = 100;
  EXPECT_EQ(cm_GenericServiceCall(0x0E, nullptr, nullptr, out.data(), &len), CM_NO_MEMORY);
  EXPECT_EQ(len, 100u);
}

TEST_F(GenericRequests, ClassInstanceServiceFreesItsPath) {
  Bytes out(16);
  uint32_t len = uint32_t(out.size());
  ASSERT_EQ(cm_ClassInstanceService(0x01, 0x05, 1, out.data(), &len), CM_SUCCESS);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), (Bytes{0x05, 0x02, 0x20, 0x01, 0x24, 0x01}));
}

TEST_F(GenericRequests, MultipleServicePacketOfTwoReads) {
  const uint8_t services[] = {0x0E, 0x0E};
  QxIOI* iois[] = {path(1, 1), path(0x6B, 5)};
  uint16_t count = 2;
  Bytes out(64);
  uint32_t len = uint32_t(out.size());
  ASSERT_EQ(cm_MultipleGenericServiceCalls(services, iois, nullptr, &count, out.data(), &len), CM_SUCCESS);
  EXPECT_EQ(count, 2);
  const Bytes expected = {0x0A, 0x02, 0x20, 0x02, 0x24, 0x01, 0x02, 0x00, 0x06, 0x00, 0x0C, 0x00,
                          0x0E, 0x02, 0x20, 0x01, 0x24, 0x01, 0x0E, 0x02, 0x20, 0x6B, 0x24, 0x05};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), expected);
}

TEST_F(GenericRequests, MultipleServicePacketKeepsWhatFits) {
  const uint8_t services[] = {0x0E, 0x0E};
  QxIOI* iois[] = {path(1, 1), path(0x6B, 5)};
  // Room for the header, one offset and the first request only.
  uint16_t count = 2;
  Bytes out(8 + 2 + 6 + 4);
  uint32_t len = uint32_t(out.size());
  ASSERT_EQ(cm_MultipleGenericServiceCalls(services, iois, nullptr, &count, out.data(), &len), CM_PACKET_FULL);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 10), (Bytes{0x01, 0x00, 0x04, 0x00}));

  // Not even the first fits: 548 with the length needed, never an empty packet to resend for ever.
  count = 2;
  len = 12;
  EXPECT_EQ(cm_MultipleGenericServiceCalls(services, iois, nullptr, &count, out.data(), &len), CM_REQUEST_TOO_LARGE);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(len, 16u);

  // A failing embedded request fails the whole packet.
  QxIOI* bad[] = {path(1, 1), nullptr};
  count = 2;
  len = uint32_t(out.size());
  EXPECT_EQ(cm_MultipleGenericServiceCalls(services, bad, nullptr, &count, out.data(), &len), CM_NO_MEMORY);
  EXPECT_EQ(count, 0);
}

}  // namespace

// Which requests a Multiple Service Packet takes: each one only with room
// for its own bytes and its offset word, so that the packet never outgrows
// the send buffer, at every capacity around the edge.
#include <gtest/gtest.h>

#include <vector>

#include "comm/messages/generic.h"
#include "tests/comm/messages/pathfixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using MultiplePacketFit = msgtest::PathFixture;

TEST_F(MultiplePacketFit, EachRequestNeedsRoomForItsOffsetWord) {
  const uint8_t services[] = {0x0E, 0x0E};
  // Header 6, count 2, then per request an offset word and 6 bytes.
  struct Case {
    uint32_t capacity;
    CmStatus status;
    uint16_t count;
    uint32_t length;
  };
  const Case cases[] = {
      {24, CM_SUCCESS, 2, 24},     {23, CM_PACKET_FULL, 1, 16},       {22, CM_PACKET_FULL, 1, 16},
      {16, CM_PACKET_FULL, 1, 16}, {15, CM_REQUEST_TOO_LARGE, 0, 16}, {14, CM_REQUEST_TOO_LARGE, 0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    QxIOI* iois[] = {path(1, 1), path(0x6B, 5)};
    uint16_t count = 2;
    Bytes out(c.capacity, 0xEE);
    uint32_t len = c.capacity;
    EXPECT_EQ(cm_MultipleGenericServiceCalls(services, iois, nullptr, &count, out.data(), &len), c.status);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(len, c.length);
    if (c.count == 0) continue;
    // The offsets point past the offset words at each request.
    EXPECT_EQ(out[6], c.count);
    EXPECT_EQ(out[8], 2 + 2 * c.count);
    EXPECT_EQ(out[8 + 2 * c.count], 0x0E);
  }
}

}  // namespace

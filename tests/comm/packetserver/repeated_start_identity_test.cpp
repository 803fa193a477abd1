// Starting a packet server that already communicates is refused, and the
// caller still gets the device identity read by the first start.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/comm/packetserver/simdevice_testlib.h"

namespace {

using namespace pstest;

class RepeatedStart : public SimulatedDevice {};

TEST_F(RepeatedStart, SecondStartHandsBackTheIdentity) {
  ASSERT_NO_FATAL_FAILURE(use_device(zq::sim::EnipDeviceConfig{}));
  QxASAAcPacketServer* s = new_server();
  uint8_t first[kDeviceInfoSize];
  std::memset(first, 0xEE, sizeof first);
  ASSERT_EQ(s->StartCommunicating(first), S_OK);
  uint8_t second[kDeviceInfoSize];
  std::memset(second, 0, sizeof second);
  EXPECT_EQ(s->StartCommunicating(second), kPsAlreadyCommunicating);
  EXPECT_EQ(std::memcmp(first, second, sizeof first), 0);
  EXPECT_NE(second[0] | second[1] << 8, 0) << "the identity holds the vendor";
  // No buffer: refused the same way.
  EXPECT_EQ(s->StartCommunicating(nullptr), kPsAlreadyCommunicating);
  EXPECT_TRUE(s->IsCommunicating());
}

}  // namespace

// Every row of the CmStatus to result code table, its range edges and the
// modes of the item-check range; no failure status ever reads as a success.
#include "comm/packetserver/cmstatus_hresult.h"

#include <gtest/gtest.h>

namespace {

TEST(CmStatusResult, EveryRowOfTheTable) {
  struct Case {
    uint16_t status;
    uint8_t mode;
    uint32_t expected;
  };
  const Case cases[] = {
      {0, 0, 0x00000000},
      {2, 0, 0x8007000E},
      {12, 0, 0x80042986},
      {34, 0, 0x80042522},
      {513, 0, 0x80042518},
      {514, 0, 0x80042518},
      {515, 0, 0x80042502},
      {516, 0, 0x80042527},
      {523, 1, 0x80042527},
      {528, 0, 0x80042521},
      {547, 0, 0x80042521},
      {528, 1, 0x80042527},
      {547, 1, 0x80042527},
      // Attribute services and accumulators: a failure code, never the
      // status itself (a positive value reads as a success).
      {530, 2, 0x80042521},
      {547, 3, 0x80042521},
      {528, 4, 0x80042521},
      {548, 0, 0x80042528},
      {549, 2, 0x80042528},
      {550, 0, 0x8004252C},
      {551, 0, 0x8007000E},
      {552, 1, 0x80042528},
      {769, 3, 0x8007000E},
      {4100, 1, 0x80042522},
      // Everything else, the edges of the ranges included.
      {1, 0, 0x80004005},
      {10, 2, 0x80004005},
      {512, 0, 0x80004005},
      {524, 0, 0x80004005},
      {527, 1, 0x80004005},
      {534, 0, 0x80042521},
      {553, 0, 0x80004005},
      {768, 0, 0x80004005},
      {65535, 3, 0x80004005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " mode " << int(c.mode));
    EXPECT_EQ(static_cast<uint32_t>(GetHRESULTforCmStatus(c.status, c.mode)), c.expected);
  }
  // The result does not depend on the mode outside the item-check range.
  for (uint8_t mode = 0; mode < 5; ++mode)
    EXPECT_EQ(GetHRESULTforCmStatus(548, mode), GetHRESULTforCmStatus(552, mode));
}

// Every status but 0, in every mode a caller may pass, is a failure code.
TEST(CmStatusResult, EveryFailureStatusIsAFailureCode) {
  EXPECT_EQ(GetHRESULTforCmStatus(0, kCmModeAccumulators), S_OK);
  for (uint32_t mode = 0; mode <= 0xFF; ++mode) {
    for (uint32_t status = 1; status <= 0xFFFF; ++status) {
      const HRESULT hr = GetHRESULTforCmStatus(uint16_t(status), uint8_t(mode));
      if (!FAILED(hr)) {
        ADD_FAILURE() << "status " << status << " mode " << mode << " gives " << hr;
        return;
      }
    }
  }
}

// The command, edit and direct-command methods: a refused build is a
// failure code; 548 (larger than the connection allows) is E_FAIL.
TEST(CmStatusResult, BuilderRefusalsAreFailures) {
  struct Case {
    CmStatus status;
    uint32_t expected;
  };
  const Case cases[] = {
      {CM_REQUEST_TOO_LARGE, 0x80004005},       {CM_MISSING_ITEM, 0x80042518},
      {CM_CLASS_NOT_SERVED, 0x80042502},        {CM_NO_MEMORY, 0x8007000E},
      {CM_INSTANCE_DATA_TOO_LARGE, 0x80042521}, {CM_PACKET_FULL, 0x80042528},
      {CM_ATTRIBUTE_NOT_PACKED, 0x80004005},    {kCmUnreadableReply, 0x80004005},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cast<uint32_t>(BuilderRefusalResult(c.status)), c.expected) << c.status;
  for (uint32_t status = 1; status <= 0xFFFF; ++status) {
    if (!FAILED(BuilderRefusalResult(CmStatus(status)))) {
      ADD_FAILURE() << "status " << status;
      break;
    }
  }
}

}  // namespace

// Every row of the CmStatus to result code table, its range edges and the
// modes of the item-check range.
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
      {530, 2, 530},
      {547, 3, 547},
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

}  // namespace

// The override tables hold exactly their capacity: 80 array-size rows and
// 256 format rows; the row after the last is refused and the table keeps what
// it holds. Run in a process of its own (the tables live as long as it).
#include <gtest/gtest.h>

#include "comm/messages/attroverride.h"

namespace {

TEST(OverrideCapacity, TablesHoldTheirLastRowAndRefuseTheNext) {
  for (uint16_t i = 0; i < kArraySizeOverrideRows; ++i) {
    ASSERT_EQ(oa_AddSpecialArraySizeEntry(0x900, 1, static_cast<uint16_t>(i + 1), 0, static_cast<uint16_t>(i + 2)), 1)
        << "array-size row " << i + 1;
  }
  EXPECT_EQ(oa_AddSpecialArraySizeEntry(0x900, 1, 500, 0, 3), 0);
  uint16_t count = 0;
  EXPECT_EQ(oa_GetSpecialArraySize(0x900, 1, kArraySizeOverrideRows, 0, &count), 1);
  EXPECT_EQ(count, kArraySizeOverrideRows + 1);
  EXPECT_EQ(oa_GetSpecialArraySize(0x900, 1, 500, 0, &count), 0);

  for (uint16_t i = 0; i < kFormatOverrideRows; ++i) {
    ASSERT_EQ(oa_AddSpecialFormatEntry(0x901, 1, static_cast<uint16_t>(i + 1), 0x43), 1) << "format row " << i + 1;
  }
  EXPECT_EQ(oa_AddSpecialFormatEntry(0x901, 1, 1000, 0x43), 0);
  uint16_t format = 0;
  EXPECT_EQ(oa_GetSpecialFormat(0x901, 1, kFormatOverrideRows, &format), 1);
  EXPECT_EQ(format, 0x43);
  EXPECT_EQ(oa_GetSpecialFormat(0x901, 1, 1000, &format), 0);
}

}  // namespace

// The item mask table and the item check.
#include "comm/messages/itemmask.h"

#include <gtest/gtest.h>

namespace {

TEST(ItemMasks, LookUpTheFirstMatchingRow) {
  struct Case {
    uint16_t classId, service, required, optional;
  };
  const Case cases[] = {
      {0x6A, 0x08, 0x0061, 0x0080},   // create of a tag: type, data use, dimensions; password optional
      {0x6A, 0x52, 0, 0},             // no row: both masks 0
      {0xAC, 0x4C, 0x1000, 0x0080},   // the two read rows of class 0xAC agree
      {0xAC, 0x4B, 0x1000, 0x0080},   //
      {0x6D, 0x4D, 0x0542, 0x0000},   // requires items no setter makes
      {0x332, 0x61, 0x0140, 0x0080},  // the last row is reached
      {0x338, 0x08, 0x0030, 0x0800},  // the first row
      {0x72, 0x09, 0x0102, 0},        // same class, another service
      {0xFFFF, 0xFFFF, 0, 0},         // nothing beyond the table is read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.classId << "/" << c.service);
    EXPECT_EQ(cm_RequiredMask(c.classId, c.service), c.required);
    EXPECT_EQ(cm_OptionalMask(c.classId, c.service), c.optional);
    EXPECT_EQ(abm_cm_RequiredMask(c.classId, c.service), c.required);
    EXPECT_EQ(abm_cm_OptionalMask(c.classId, c.service), c.optional);
  }
}

TEST(ItemMasks, MissingItemsWinOverItemsTooMany) {
  struct Case {
    uint16_t kind, required, given;
    CmStatus expected;
  };
  const Case cases[] = {
      {kCmCreateDeleteStore, 0x0030, 0x0030, CM_SUCCESS},
      {kCmCreateDeleteStore, 0x0030, 0x0010, CM_MISSING_ITEM},
      {kCmCreateDeleteStore, 0x0030, 0x0070, CM_UNEXPECTED_ITEM},
      {kCmCreateDeleteStore, 0x0030, 0x0021, CM_MISSING_ITEM},  // one missing, one too many
      {kCmReadWriteStore, 0x8000, 0x0000, CM_MISSING_ITEM},     // the top bit counts
      {kCmReadWriteStore, 0x0000, 0x8000, CM_UNEXPECTED_ITEM},
      {kCmReadWriteStore, 0x0640, 0x0040, CM_MISSING_ITEM},  // items 512 and 1024 are never held
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.required << " vs " << c.given);
    EXPECT_EQ(cm_CheckItemMasks(c.kind, c.required, c.given), c.expected);
  }
}

}  // namespace

// Item stores: which mask each item lands in, the pseudo-items, taking
// items, copies, text fields cut at their size and getters that never read
// past them, the 16-bit views, and the item check.
#include "comm/messages/itemstore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/comm/core/commlog.h"

namespace {

class ItemStores : public commlog::Fixture {};

TEST_F(ItemStores, ItemsLandInTheirMaskAndGettersTakeThem) {
  CDIItemStore* c = cm_AllocateCDI();
  ASSERT_NE(c, nullptr);
  uint16_t mask = 0xFFFF;
  // The first mask is readable, with 1, also when nothing is set.
  EXPECT_EQ(cm_ReadAnyCDIItem(c, ITEM_FIRST_MASK, &mask), 1);
  EXPECT_EQ(mask, 0);

  struct Case {
    uint16_t item;
    bool second;
  };
  const Case cases[] = {{CDI_TYPE, false},       {CDI_DATA_USE, false},      {CDI_PASSWORD_BITS, true},
                        {CDI_PAD_FLAG, true},    {CDI_MEMORY_SECTION, true}, {CDI_ALLOCATION_SIZE, false},
                        {CDI_MODULE_TYPE, false}};
  cm_SetType(c, 0xC3);
  cm_SetDataUse(c, 7);
  cm_SetPasswordBits(c, 1);
  cm_SetPadFlag(c, 1);
  cm_SetMemorySection(c, 6);
  cm_SetAllocationSize(c, 1000);
  cm_SetModuleType(c, 2);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.item);
    EXPECT_EQ(cm_IsItemSet(c, k.item), 1);
    EXPECT_EQ((c->secondMask & k.item) != 0, k.second);
    EXPECT_EQ((c->firstMask & k.item) != 0, !k.second);
  }
  cm_GetItemMask(c, &mask);
  EXPECT_EQ(mask, CDI_TYPE | CDI_DATA_USE | CDI_ALLOCATION_SIZE | CDI_MODULE_TYPE);

  // A copy is a store of its own.
  CDIItemStore* d = cm_CopyCDI(c);
  ASSERT_NE(d, nullptr);
  uint32_t size = 0;
  EXPECT_EQ(cm_GetAllocationSize(c, &size), 1);
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(cm_CheckAllocationSize(c), 0);
  EXPECT_EQ(cm_GetAllocationSize(c, &size), 0);
  EXPECT_EQ(cm_CheckAllocationSize(d), 1);

  // The set list keeps the caller's pointers; clearing drops all three.
  const uint16_t list[] = {1, 4};
  const uint8_t values[4] = {};
  cm_SetCreateAttributeSetList(d, 0xF5, list, values);
  uint16_t cls = 0;
  const uint16_t* l = nullptr;
  const uint8_t* v = nullptr;
  EXPECT_EQ(cm_CheckCreateAttributeSetList(d, &cls, &l, &v), 1);
  EXPECT_EQ(cls, 0xF5);
  EXPECT_EQ(l, list);
  cm_ClearCreateAttributeSetList(d);
  EXPECT_EQ(cm_CheckCreateAttributeSetList(d, &cls, &l, &v), 0);
  EXPECT_EQ(l, nullptr);

  // An unknown bit stores nothing and calls the checkpoint.
  const uint32_t any = 5;
  const uint16_t before = d->firstMask;
  checkpoints();
  cm_WriteAnyCDIItem(d, ITEM_FIRST_MASK, &any);  // a pseudo-item is never stored
  cm_WriteAnyCDIItem(d, CDI_CREATE_ATTRIBUTE_SET_LIST, &any);
  EXPECT_EQ(checkpoints(), 2);
  EXPECT_EQ(d->firstMask, before);

  cm_FreeCDI(c);
  cm_FreeCDI(d);
  cm_FreeCDI(nullptr);
  EXPECT_EQ(cm_CopyCDI(nullptr), nullptr);
  EXPECT_EQ(cm_ReadAnyCDIItem(nullptr, CDI_TYPE, nullptr), 0);
}

TEST_F(ItemStores, TextsAreCutAtTheirFieldAndGettersStayInside) {
  CDIItemStore* c = cm_AllocateCDI();
  RWDItemStore* r = cm_AllocateRWD();
  const std::string longText(400, 'x');
  cm_SetDescription(c, longText.c_str());
  cm_SetSymbolOperand(r, longText.c_str());
  EXPECT_EQ(strnlen(c->description, kItemStoreTextField), 255u);
  EXPECT_EQ(c->description[255], 0);

  // A short text after a long one leaves the rest of the field zero.
  cm_SetDescription(c, "abc");
  for (size_t i = 3; i < kItemStoreTextField; ++i) ASSERT_EQ(c->description[i], 0) << i;

  // A field without a terminator (a store filled by hand) is read to its end only.
  std::memset(c->description, 'y', kItemStoreTextField);
  char out[300];
  std::memset(out, 'z', sizeof out);
  EXPECT_EQ(cm_GetDescription(c, out, sizeof out), 1);
  EXPECT_EQ(std::string(out), std::string(255, 'y'));
  // The getter clamps to the caller's buffer.
  cm_SetDescription(c, "abcdef");
  char small[4];
  EXPECT_EQ(cm_GetDescription(c, small, sizeof small), 1);
  EXPECT_EQ(std::string(small), "abc");

  const char* symbol = cm_GetSymbolOperand(r);
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(std::string(symbol), std::string(255, 'x'));
  EXPECT_EQ(cm_GetSymbolOperand(r), nullptr);  // taken
  cm_FreeCDI(c);
  cm_FreeRWD(r);
}

TEST_F(ItemStores, SixteenBitViewsRefuseLargeValues) {
  RWDItemStore* r = cm_AllocateRWD();
  cm_SetLength32(r, 65536);
  uint16_t v = 99;
  EXPECT_EQ(cm_GetLength(r, &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(commlog::count("WARNING: 16 bit Length value (65536) too large in cm_GetLength()!"), 1);
  cm_SetLength32(r, 65535);
  EXPECT_EQ(cm_GetLength(r, &v), 1);
  EXPECT_EQ(v, 65535);

  cm_SetOffset16(r, 0x12345);
  uint32_t o = 0;
  EXPECT_EQ(cm_GetOffset32(r, &o), 1);
  EXPECT_EQ(o, 0x2345u);
  cm_SetBytesPerElement32(r, 70000);
  EXPECT_EQ(cm_GetBytesPerElement(r, &v), 0);
  EXPECT_EQ(commlog::count("too large in cm_GetBytesPerElement()!"), 1);
  // Offset, BytesPerElement and ContinuationWord sit in the second mask.
  cm_SetOffset32(r, 1);
  cm_SetBytesPerElement16(r, 2);
  cm_SetContinuationWord(r, 3);
  EXPECT_EQ(r->firstMask, 0);
  EXPECT_EQ(r->secondMask, RWD_OFFSET | RWD_BYTES_PER_ELEMENT | RWD_CONTINUATION_WORD);
  cm_FreeRWD(r);
}

}  // namespace

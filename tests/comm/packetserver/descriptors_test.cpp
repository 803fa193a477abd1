// The instance and data descriptors: what the request builders will read
// from their item stores, the symbol operand's cut, the OA list and buffer,
// and copies that must not share their OA memory with the original.
#include "comm/packetserver/descriptors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Worked cut: the 300-character symbol keeps its first 126 characters, then "...", then its last
// 125 (from index 175), 254 in all. A symbol of exactly 254 stays whole, and a null pointer stores
// an empty string.
TEST(ReadWriteData, SymbolOperandKeepsHeadAndTailOfLongSymbols) {
  std::string long_symbol;
  // Letters cycle from a to z, so the kept head and tail differ and a wrong cut point shows.
  for (int i = 0; i < 300; ++i) long_symbol += char('a' + i % 26);
  const std::string exact(254, 'x');
  struct Case {
    const char* text;
    std::string stored;
  } cases[] = {
      {long_symbol.c_str(), long_symbol.substr(0, 126) + "..." + long_symbol.substr(175)},
      {exact.c_str(), exact},
      {"Program:Main.Tag", "Program:Main.Tag"},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    QxASAReadWriteData* d = nullptr;
    ASSERT_EQ(QxCreateRWD(&d), S_OK);
    // The unique_ptr takes ownership, so each case deletes its descriptor even when an ASSERT
    // returns early.
    std::unique_ptr<QxASAReadWriteData> owner(d);
    ASSERT_EQ(d->SetSymbolOperand(c.text), S_OK);
    EXPECT_EQ(d->GetSymbolOperand(), c.stored);
    EXPECT_LE(d->GetSymbolOperand().size(), kSymbolOperandField);
  }
}

TEST(ReadWriteData, ItemsReachTheStoreAndCopiesAreDeep) {
  QxASAReadWriteData* d = nullptr;
  ASSERT_EQ(QxCreateRWD(&d), S_OK);
  std::unique_ptr<QxASAReadWriteData> owner(d);
  // A fresh descriptor reports its length as unset until SetLength runs.
  EXPECT_FALSE(d->CheckLength());
  const uint32_t masks[3] = {1, 2, 3};
  d->SetOrMasks(masks);
  // 70000 is past the uint16_t range, so reading it back shows that the length keeps 32 bits.
  d->SetLength(uint32_t{70000});
  d->SetOffset(uint16_t{12});
  d->SetTypeRaw(0xC4);
  EXPECT_TRUE(d->CheckOrMasks() && d->CheckLength() && d->CheckOffset() && d->CheckType());
  EXPECT_EQ(d->GetLength(), 70000u);
  EXPECT_EQ(d->GetOffset(), 12u);
  EXPECT_EQ(d->GetTypeRaw(), 0xC4);
  // Built from the pointer; the later SetLength(5) on the original must leave the copy at 70000
  // with its own masks.
  QxASAReadWriteData copy(d);
  d->SetLength(uint32_t{5});
  uint32_t got[3] = {};
  copy.GetOrMasks(got);
  EXPECT_EQ(got[2], 3u);
  EXPECT_EQ(copy.GetLength(), 70000u);
  ASSERT_EQ(d->ResetRWD(), S_OK);
  EXPECT_FALSE(d->CheckLength());
}

TEST(CreateDeleteInstance, OAListHoldsTwentyIdsAndTheBufferKeepsItsSize) {
  QxASACreateDeleteInstance* d = nullptr;
  ASSERT_EQ(QxCreateCDI(&d), S_OK);
  std::unique_ptr<QxASACreateDeleteInstance> owner(d);
  EXPECT_EQ(d->SetOAAttributeListNumber(0), 0);
  // Twenty-one ids are offered but the list takes twenty: element 0 holds the count and ids 1 to
  // 20 fill elements 1 to 20, so the 21st is dropped.
  for (uint16_t id = 1; id <= 21; ++id) d->SetOAAttributeListNumber(id);
  EXPECT_EQ(d->GetOAAttributeList()[0], kOAAttributeListIds);
  EXPECT_EQ(d->GetOAAttributeList()[20], 20);
  // The first call with size 16 hands out a buffer. Asking again for 16 returns the same one, a
  // smaller size gets null, and the recorded size stays 16.
  uint8_t* data = d->GetOAAttributeData(16);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(d->GetOAAttributeData(16), data);
  EXPECT_EQ(d->GetOAAttributeData(8), nullptr);
  EXPECT_EQ(d->GetOAStructureSize(), 16u);
}

// A copy's create attribute set list points at the copy's own list and
// data: deleting the original leaves the copy readable.
TEST(CreateDeleteInstance, CopyOwnsItsSetListMemory) {
  auto original = std::make_unique<QxASACreateDeleteInstance>();
  original->SetOAAttributeListNumber(3);
  uint8_t* data = original->GetOAAttributeData(4);
  data[0] = 0x5A;
  ASSERT_EQ(original->SetCreateAttributeSetList(0xB2, nullptr, nullptr), S_OK);
  original->SetAllocationSize(1000);
  QxASACreateDeleteInstance copy(original.get());
  const uint16_t* ids = nullptr;
  const uint8_t* values = nullptr;
  uint16_t cls = 0;
  ASSERT_TRUE(copy.CheckCreateAttributeSetList(&cls, &ids, &values));
  EXPECT_NE(ids, original->GetOAAttributeList());
  EXPECT_NE(values, data);
  // The original is destroyed before the copy's pointers are read, so any memory the two shared
  // would be read after it was freed.
  original.reset();
  EXPECT_EQ(cls, 0xB2);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 3);
  EXPECT_EQ(values[0], 0x5A);
  EXPECT_TRUE(copy.CheckAllocationSize());
}

TEST(CreateDeleteInstance, CheckersReturnValues) {
  QxASACreateDeleteInstance d;
  uint16_t use = 0;
  EXPECT_FALSE(d.CheckDataUse(&use));
  d.SetDataUse(7);
  d.SetOutputCamExecutionTargets(0x11);
  EXPECT_TRUE(d.CheckDataUse(&use));
  EXPECT_EQ(use, 7);
  uint32_t targets = 0;
  EXPECT_TRUE(d.CheckOutputCamExecutionTargets(&targets));
  EXPECT_EQ(targets, 0x11u);
  ASSERT_EQ(d.ResetCDI(), S_OK);
  EXPECT_FALSE(d.CheckDataUse(nullptr));
}

}  // namespace

// Request path levels: placement of segments into levels, sequence numbers,
// the read, take and selector families, copies and the counted allocator.
#include "comm/core/ioi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/claparams.h"
#include "tests/comm/core/commlog.h"

namespace {

using IoiLevels = commlog::Fixture;

// Walks the next links from the level passed in, so index 0 is that level and the vector ends at
// the tail; the tests use the positions to reach each level.
std::vector<QxIOI*> levels_of(QxIOI* head) {
  std::vector<QxIOI*> v;
  for (QxIOI* l = head; l; l = l->next) v.push_back(l);
  return v;
}

// Class 0x6B, instance 5, class 0x68.
QxIOI* class_chain() {
  QxIOI* head = as_CreateIOIWithValue(0x6B, IOI_CLASS);
  as_SetIOIValue(head, 5, IOI_INSTANCE);
  // The head already holds a class, so this second class cannot share it and opens a second level,
  // which the test below relies on.
  as_SetIOIValue(head, 0x68, IOI_CLASS);
  return head;
}

TEST_F(IoiLevels, SecondSegmentOfAKindOpensTheNextLevel) {
  QxIOI* head = class_chain();
  auto lv = levels_of(head);
  ASSERT_EQ(lv.size(), 2u);
  // kinds is a bitmask of what a level holds; sequence numbers count up across the whole chain in
  // the order segments were set: 1 and 2 in the head, 3 in the next level.
  EXPECT_EQ(lv[0]->kinds, IOI_CLASS | IOI_INSTANCE);
  EXPECT_EQ(lv[0]->classId, 0x6B);
  EXPECT_EQ(as_HasIOISegment(lv[0], IOI_CLASS), 1);
  EXPECT_EQ(as_HasIOISegment(lv[0], IOI_INSTANCE), 2);
  EXPECT_EQ(lv[1]->kinds, IOI_CLASS);
  EXPECT_EQ(lv[1]->classId, 0x68);
  EXPECT_EQ(as_HasIOISegment(lv[1], IOI_CLASS), 3);
  EXPECT_EQ(lv[1]->prev, lv[0]);
  // seqCount is the chain-wide total, and every level carries the same value.
  for (QxIOI* l : lv) EXPECT_EQ(l->seqCount, 3);

  uint16_t index = 0;
  EXPECT_EQ(as_GethIOIseqIndex(lv[1], 2, &index), lv[0]);  // searched from the head
  EXPECT_EQ(index, IOI_INDEX_INSTANCE);
  // Numbers past the total (4 here) and the number 0 find no level, and the index output is reset
  // to 0 rather than left at IOI_INDEX_INSTANCE.
  EXPECT_EQ(as_GethIOIseqIndex(head, 4, &index), nullptr);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(as_GethIOIseqIndex(head, 0, &index), nullptr);
  // lv[1] holds no instance and the one in lv[0] lies before it, so the search from lv[1] finds
  // nothing.
  EXPECT_EQ(as_FindIOISegment(lv[1], IOI_INSTANCE), nullptr);
  EXPECT_EQ(as_FindIOISegment(head, IOI_CLASS), lv[0]);

  // Taking the class: the first one goes and the later numbers close the gap.
  EXPECT_EQ(as_TakeIOIValue(head, IOI_CLASS), 0x6B);
  // Taking returns the removed value and drops its bit; the instance moves from number 2 to 1 and
  // the second class from 3 to 2, so the numbers stay dense from 1.
  EXPECT_EQ(lv[0]->kinds, IOI_INSTANCE);
  EXPECT_EQ(as_HasIOISegment(lv[0], IOI_CLASS), 0);
  EXPECT_EQ(as_HasIOISegment(lv[0], IOI_INSTANCE), 1);
  EXPECT_EQ(as_HasIOISegment(lv[1], IOI_CLASS), 2);
  for (QxIOI* l : lv) EXPECT_EQ(l->seqCount, 2);
  // A class added now fills the room in the first level, with a number of its own.
  EXPECT_EQ(as_SetIOIValue(head, 0x6C, IOI_CLASS), lv[0]);
  // The new class gets 3, the total plus one, so within lv[0] the numbers (1 for the instance, 3
  // for the class) need not be consecutive.
  EXPECT_EQ(as_HasIOISegment(lv[0], IOI_CLASS), 3);
  EXPECT_EQ(checkpoints(), 0);
  as_FreeIOI(head);
}

TEST_F(IoiLevels, SymbolsAndElementsPairUpByLevel) {
  QxIOI* head = as_CreateIOIWithSymbol("A");
  // Element 1 joins the symbol's level; symbol B cannot share it and opens level two, where the
  // 32-bit element then lands because lv[0] already holds an element.
  as_SetIOIValue(head, 1, IOI_ELEMENT);
  as_SetIOISymbol(head, "B");
  as_SetIOIValueLong(head, 0x12345678, IOI_ELEMENT);
  auto lv = levels_of(head);
  ASSERT_EQ(lv.size(), 2u);
  char text[kIoiSymbolBufferSize];
  // The read returns the symbol's length in bytes, 1 for "A".
  EXPECT_EQ(as_ReadIOISymbol(lv[0], text), 1);
  EXPECT_STREQ(text, "A");
  EXPECT_EQ(as_HasIOISegment(lv[0], IOI_SYMBOL), 1);
  EXPECT_EQ(as_HasIOISegment(lv[0], IOI_ELEMENT), 2);
  EXPECT_EQ(as_ReadIOISymbol(lv[1], text), 1);
  EXPECT_STREQ(text, "B");
  EXPECT_EQ(as_HasIOISegment(lv[1], IOI_SYMBOL), 3);
  EXPECT_EQ(as_HasIOISegment(lv[1], IOI_ELEMENT), 4);
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  // The 16-bit read of a 32-bit element gives its low half: 0x12345678 reads as 0x5678.
  EXPECT_EQ(as_ReadIOIValue(lv[1], &v16, IOI_ELEMENT), 1);
  EXPECT_EQ(v16, 0x5678);
  EXPECT_EQ(as_ReadIOIValueLong(lv[1], &v32, IOI_ELEMENT), 1);
  EXPECT_EQ(v32, 0x12345678u);
  // A read of a kind the level lacks returns 0 and must leave the output at this 77.
  v16 = 77;
  EXPECT_EQ(as_ReadIOIValue(lv[1], &v16, IOI_CLASS), 0);
  EXPECT_EQ(v16, 77);
  as_FreeIOI(head);
}

TEST_F(IoiLevels, SelectorsReadAndWriteFirstLastAndTail) {
  QxIOI* head = class_chain();
  // FIRST reads the head; LAST and TAIL both read 0x68 from the second level here.
  EXPECT_EQ(as_ReadClassFromFLT(head, IOI_SELECT_FIRST), 0x6B);
  EXPECT_EQ(as_ReadClassFromFLT(head, IOI_SELECT_LAST), 0x68);
  EXPECT_EQ(as_ReadClassFromFLT(head, IOI_SELECT_TAIL), 0x68);
  EXPECT_EQ(as_ReadClassFromFLT(head, 2), 0);
  EXPECT_EQ(as_ReadInstanceFromFLT(head, IOI_SELECT_TAIL), 0);  // the tail holds no instance

  // Selector 7 adds an instance to a tail that lacks one.
  QxIOI* tail = as_GetLastIOI(head);
  // The tail had no instance, so a segment is added with number 4, one past the three already set.
  EXPECT_EQ(as_WriteInstanceToFLT(head, 9, IOI_SELECT_TAIL), tail);
  EXPECT_EQ(tail->instance, 9);
  EXPECT_EQ(as_HasIOISegment(tail, IOI_INSTANCE), 4);
  // Now it holds one: overwritten in place, no new segment.
  EXPECT_EQ(as_WriteInstanceToFLT(head, 10, IOI_SELECT_TAIL), tail);
  EXPECT_EQ(tail->instance, 10);
  // The overwrite in place kept the total at 4.
  EXPECT_EQ(head->seqCount, 4);
  EXPECT_EQ(as_WriteInstanceToFLT(head, 11, IOI_SELECT_FIRST), head);
  EXPECT_EQ(head->instance, 11);
  // For a class the tail selector gives null here even though the tail holds one, while the last
  // selector overwrites the tail's 0x68 with 0x70.
  EXPECT_EQ(as_WriteClassToFLT(head, 0x70, IOI_SELECT_TAIL), nullptr);
  EXPECT_EQ(as_WriteClassToFLT(head, 0x70, IOI_SELECT_LAST), tail);
  EXPECT_EQ(tail->classId, 0x70);
  EXPECT_EQ(as_WriteElementLongToFLT(head, 70000, IOI_SELECT_TAIL), tail);
  EXPECT_EQ(as_ReadElementLongFromFLT(head, IOI_SELECT_TAIL), 70000u);
  // The 16-bit read truncates: 70000 = 0x11170 reads as 0x1170, that is 4464.
  EXPECT_EQ(as_ReadElementFromFLT(head, IOI_SELECT_TAIL), static_cast<uint16_t>(70000));
  EXPECT_EQ(as_WriteAttributeToFLT(head, 3, IOI_SELECT_FIRST), nullptr);  // no level holds one

  uint16_t c = 0, i = 0;
  // Both values come from the tail, class 0x70 and instance 10, not the head's instance 11.
  as_GetClassInstanceFromIOI(head, &c, &i);
  EXPECT_EQ(c, 0x70);
  EXPECT_EQ(i, 10);
  as_FreeIOI(head);
}

TEST_F(IoiLevels, CountingLevelsWarnsBeyondTen) {
  QxIOI* head = nullptr;
  for (int n = 0; n < 12; ++n) {
    // The first call, with a null head, creates the chain and returns it; each later class opens a
    // new level, since every level already holds one.
    QxIOI* l = as_SetIOIValue(head, static_cast<uint16_t>(n + 1), IOI_CLASS);
    if (!head) head = l;
  }
  QxIOI* last = nullptr;
  EXPECT_EQ(as_NumberofIOIs(head, &last), 12);
  EXPECT_EQ(last, as_GetLastIOI(head));
  EXPECT_EQ(last->classId, 12);
  // Two warnings for twelve levels: one for each level past the tenth.
  EXPECT_EQ(commlog::count("\r\nIOI ERROR: Maximum Number Exceeded"), 2);
  // Started from a level that has a prev link, the count covers only that level onward (11) and
  // logs an info line about the earlier level.
  EXPECT_EQ(as_NumberofIOIs(head->next, nullptr), 11);
  EXPECT_EQ(commlog::count("INFO: previous IOI found in as_NumberofIOIs()!"), 1);
  as_FreeIOI(head);
}

TEST_F(IoiLevels, PortDataKeyAndConnectionSegments) {
  QxIOI* head = as_CreateIOIWithPort(1, nullptr, 5);
  uint8_t port = 0, size = 0;
  // 0xEE marks the link, so the 0 read back shows the link was written.
  uint8_t link[kIoiLinkSize] = {0xEE};
  // A null link reads back as a one-byte link of 0; the size 5 passed with it is not used.
  EXPECT_EQ(as_ReadIOIPort(head, &port, link, &size), 1);
  EXPECT_EQ(port, 1);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(link[0], 0);

  const uint8_t address[6] = {10, 0, 0, 7, 0, 1};
  // The head already has a port, so this one goes into a second level.
  as_SetIOIPort(head, 2, address, 6);
  const uint8_t data[] = {0x02, 0x11, 0x22, 0x33, 0x44};
  QxIOI* l = as_SetIOIData(head, data);
  ASSERT_EQ(l, head);
  // The first data byte counts 16-bit words: 2 words give 1 + 2*2 = 5 bytes.
  EXPECT_EQ(l->dataLength, 5);
  EXPECT_EQ(l->dataBufferSize, kIoiMinDataBuffer);
  EXPECT_EQ(std::memcmp(l->data, data, 5), 0);
  as_SetIOIElectronicKey(head, 1, 14, 0x36, 20, 11);
  as_SetIOIConnectionID(head, 1, 2, 3, 4);

  uint8_t got[512] = {};
  // Each take removes a segment from the first level holding its kind, so the two ports come out
  // head first.
  EXPECT_EQ(as_TakeIOIData(head, got), 5);
  EXPECT_EQ(std::memcmp(got, data, 5), 0);
  EXPECT_EQ(as_TakeIOIPort(head, &port, link, &size), 3);
  EXPECT_EQ(port, 1);  // the first level's port comes first
  EXPECT_EQ(as_TakeIOIPort(head, &port, link, &size), 3);
  EXPECT_EQ(port, 2);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(std::memcmp(link, address, 6), 0);
  uint16_t vendor = 0, type = 0, code = 0, group = 0, node = 0, id = 0;
  uint8_t major = 0, minor = 0;
  EXPECT_EQ(as_TakeIOIElectronicKey(head, &vendor, &type, &code, &major, &minor), 5);
  EXPECT_EQ(vendor, 1);
  EXPECT_EQ(code, 0x36);
  EXPECT_EQ(minor, 11);
  EXPECT_EQ(as_TakeIOIConnectionID(head, &type, &group, &node, &id), 4);
  EXPECT_EQ(id, 4);
  // Five segments were set and five taken, so the total falls to 0.
  EXPECT_EQ(head->seqCount, 0);
  as_FreeIOI(head);
}

TEST_F(IoiLevels, TakingAnAbsentKindChangesNothing) {
  QxIOI* head = class_chain();
  // Takes of kinds the chain lacks must return 0 without writing these values; null is passed for
  // outputs that are not checked.
  char text[kIoiSymbolBufferSize] = "keep";
  uint8_t port = 42;
  uint16_t vendor = 42;
  EXPECT_EQ(as_TakeIOIValue(head, IOI_ATTRIBUTE), 0);
  EXPECT_EQ(as_TakeIOISymbol(head, text), 0);
  EXPECT_EQ(as_TakeIOIPort(head, &port, nullptr, nullptr), 0);
  EXPECT_EQ(as_TakeIOIElectronicKey(head, &vendor, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(text, "keep");
  EXPECT_EQ(port, 42);
  EXPECT_EQ(vendor, 42);
  for (QxIOI* l = head; l; l = l->next) EXPECT_EQ(l->seqCount, 3);
  EXPECT_EQ(head->kinds, IOI_CLASS | IOI_INSTANCE);
  as_FreeIOI(head);
}

TEST_F(IoiLevels, RefusesWhatALevelHasNoRoomFor) {
  QxIOI* head = as_CreateIOIWithValue(1, IOI_CLASS);
  const uint64_t before = zc::alloc_counters().allocations;

  std::string longest(kIoiSymbolMaxBytes, 'x');
  std::string too_long(kIoiSymbolMaxBytes + 1, 'x');
  // Each refusal below takes no block (the allocation count is unchanged) and adds no segment (the
  // total stays 1).
  EXPECT_EQ(as_SetIOISymbol(head, too_long.c_str()), nullptr);
  uint8_t link[kIoiLinkSize + 1] = {};
  EXPECT_EQ(as_SetIOIPort(head, 1, link, kIoiLinkSize + 1), nullptr);
  EXPECT_EQ(as_SetIOIValue(head, 1, IOI_SYMBOL), nullptr);  // not a value kind
  EXPECT_EQ(zc::alloc_counters().allocations, before);
  EXPECT_EQ(head->seqCount, 1);
  // At least one checkpoint for each of the three refusals.
  EXPECT_GE(checkpoints(), 3);

  QxIOI* l = as_SetIOISymbol(head, longest.c_str());
  ASSERT_NE(l, nullptr);
  char text[kIoiSymbolBufferSize];
  // A symbol of exactly kIoiSymbolMaxBytes fits and reads back whole; likewise a link of exactly
  // kIoiLinkSize below.
  EXPECT_EQ(as_ReadIOISymbol(l, text), kIoiSymbolMaxBytes);
  EXPECT_EQ(std::string(text), longest);
  EXPECT_NE(as_SetIOIPort(head, 1, link, kIoiLinkSize), nullptr);

  // 255 segments in all; the 256th is refused without a new level.
  while (head->seqCount < kIoiMaxSegments) ASSERT_NE(as_SetIOIValue(head, 7, IOI_INSTANCE), nullptr);
  // The level count at the limit is kept, so the refused 256th segment can be shown to add no
  // level.
  uint16_t levels = as_NumberofIOIs(head, nullptr);
  EXPECT_EQ(as_SetIOIValue(head, 7, IOI_INSTANCE), nullptr);
  EXPECT_EQ(as_NumberofIOIs(head, nullptr), levels);
  EXPECT_EQ(head->seqCount, kIoiMaxSegments);
  as_FreeIOI(head);
}

TEST_F(IoiLevels, NewChainsFollowTheSequentialBitAndLevelsInheritIt) {
  QxIOI* sequential = as_CreateIOI(nullptr);  // the default parameters set the bit
  // The call returns the flag value itself, not 1.
  EXPECT_EQ(as_IsSequentialIOI(sequential), kIoiSequentialFlag);
  // Verbose 4000 leaves bit 0x2000 clear, so chains created from here on are structural;
  // sequential keeps the flag it was created with.
  as_SetVerbose(nullptr, "4000");
  QxIOI* structural = as_CreateIOI(nullptr);
  EXPECT_EQ(as_IsSequentialIOI(structural), 0);
  as_SetIOIValue(sequential, 1, IOI_CLASS);
  as_SetIOIValue(sequential, 2, IOI_CLASS);
  // The level opened by the second class takes the head's flag.
  EXPECT_EQ(as_IsSequentialIOI(sequential->next), kIoiSequentialFlag);
  as_FreeIOI(structural);
  as_FreeIOI(sequential);
}

TEST_F(IoiLevels, CopyOwnsItsBuffersAndKeepsTheNumbers) {
  QxIOI* src = as_CreateIOIWithSymbol("Recipe");
  uint8_t big[1 + 2 * 200];
  big[0] = 200;  // 401 bytes of data: more than any fixed staging area
  for (size_t i = 1; i < sizeof big; ++i) big[i] = static_cast<uint8_t>(i);
  as_SetIOIData(src, big);
  as_SetIOIValue(src, 3, IOI_ELEMENT);
  as_SetIOISymbol(src, "Temp");
  as_TakeIOIValue(src, IOI_ELEMENT);  // leaves a gap in the numbers

  QxIOI* copy = as_CopyIOI(src);
  ASSERT_NE(copy, nullptr);
  auto s = levels_of(src);
  auto c = levels_of(copy);
  ASSERT_EQ(c.size(), s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(c[i]->kinds, s[i]->kinds);
    EXPECT_EQ(c[i]->seqCount, s[i]->seqCount);
    // The copy keeps the gap: its per-slot numbers match the source byte for byte rather than
    // being renumbered.
    EXPECT_EQ(std::memcmp(c[i]->seqNumbers, s[i]->seqNumbers, sizeof s[i]->seqNumbers), 0);
    if (s[i]->symbol) {
      // Different pointers: each symbol buffer of the copy is a block of its own.
      EXPECT_NE(c[i]->symbol, s[i]->symbol);
    }
  }
  // The back links are rebuilt to point into the copy, not into the source.
  EXPECT_EQ(c[0]->prev, nullptr);
  EXPECT_EQ(c[1]->prev, c[0]);
  ASSERT_NE(c[0]->data, s[0]->data);
  ASSERT_EQ(c[0]->dataLength, sizeof big);

  // The source is freed before the copy's data and symbols are read, so these reads show the copy
  // rests on no block of the source.
  as_FreeIOI(src);
  EXPECT_EQ(std::memcmp(c[0]->data, big, sizeof big), 0);
  char text[kIoiSymbolBufferSize];
  EXPECT_EQ(as_ReadIOISymbol(c[0], text), 6);
  EXPECT_STREQ(text, "Recipe");
  EXPECT_EQ(as_ReadIOISymbol(c[1], text), 4);
  EXPECT_STREQ(text, "Temp");
  as_FreeIOI(copy);
}

TEST_F(IoiLevels, AllocatorCountsEveryBlockBackToZero) {
  const zc::AllocCounters start = zc::alloc_counters();
  QxIOI* head = as_CreateIOIWithSymbol("Tag");
  as_SetIOIValue(head, 4, IOI_ELEMENT);
  as_SetIOISymbol(head, "Other");
  const zc::AllocCounters mid = zc::alloc_counters();
  EXPECT_EQ(mid.allocations - start.allocations, 4u);  // two levels, two symbol buffers
  EXPECT_EQ(mid.amount - start.amount, 2 * sizeof(QxIOI) + 2 * kIoiSymbolBufferSize);
  // maximum is a high-water mark, so it is never below the current amount.
  EXPECT_GE(mid.maximum, mid.amount);
  QxIOI* copy = as_CopyIOI(head);
  as_FreeIOI(head);
  as_FreeIOI(copy);
  const zc::AllocCounters end = zc::alloc_counters();
  EXPECT_EQ(end.amount, start.amount);
  // Every block taken in between, the copy's included, was released.
  EXPECT_EQ(end.releases - start.releases, end.allocations - start.allocations);

  EXPECT_EQ(as_alloc(0), nullptr);
  EXPECT_EQ(commlog::count("\r\nWARNING: Allocating 0 bytes!"), 1);
  void* block = as_alloc(16);
  EXPECT_EQ(as_free(block, 0), 0);  // warned and kept: still counted as allocated
  EXPECT_EQ(commlog::count("\r\nWARNING: Freeing 0 bytes!"), 1);
  // The block passed with size 0 is still counted at its 16 bytes.
  EXPECT_EQ(zc::alloc_counters().amount, start.amount + 16);
  as_free(block, 16);
  EXPECT_EQ(zc::alloc_counters().amount, start.amount);
}

TEST_F(IoiLevels, NoMemoryLeavesTheChainAsItWas) {
  QxIOI* head = as_CreateIOIWithValue(1, IOI_CLASS);
  // Only the next single allocation fails.
  zc::fail_next_allocations_for_test(1);
  EXPECT_EQ(as_SetIOISymbol(head, "Tag"), nullptr);  // the buffer cannot be had
  // The failed set leaves total and kinds as before: no segment is half-added.
  EXPECT_EQ(head->seqCount, 1);
  EXPECT_EQ(head->kinds, IOI_CLASS);
  zc::fail_next_allocations_for_test(1);
  EXPECT_EQ(as_SetIOIValue(head, 2, IOI_CLASS), nullptr);  // the new level cannot be had
  EXPECT_EQ(head->next, nullptr);
  // One checkpoint for each failed allocation.
  EXPECT_EQ(checkpoints(), 2);
  zc::fail_next_allocations_for_test(1);
  // The copy fails at its first block and returns null.
  EXPECT_EQ(as_CopyIOI(head), nullptr);
  as_FreeIOI(head);
  // Once the head is freed the amount is 0, so the failed copy kept nothing.
  EXPECT_EQ(zc::alloc_counters().amount, 0u);
}

}  // namespace

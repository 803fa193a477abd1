// The per-service builders: exact bytes of each family, the internal service
// number, and data that cannot fit the send buffer.
#include "comm/messages/requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "comm/core/ioi.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/pathfixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Build = std::function<CmStatus(uint8_t*, uint32_t*)>;

using Requests = msgtest::PathFixture;

// Routine path of program 2, routine 3.
#define ROUTINE 0x04, 0x20, 0x68, 0x24, 0x02, 0x20, 0x6D, 0x24, 0x03

// Each case pairs a builder, bound to its arguments, with the exact bytes it must write: the
// service code, the path length in 16-bit words, the path segments, then the data. "clear memory",
// for example, is service 0x05, a path of 2 words, class segment 0x20 0x72 and instance segment
// 0x24 0x01.
TEST_F(Requests, EachFamilyWritesItsServicePathAndData) {
  const uint32_t pairsA[] = {5, 7};
  const uint32_t pairsB[] = {6, 8};
  const uint32_t five[] = {1, 2, 3, 4, 5};
  const uint32_t list[] = {0xAABBCCDD};
  const uint8_t command[] = {0x11, 0x22};
  // Every case that takes this path expects the segments 0x20 0x6B 0x24 0x04 in its bytes.
  QxIOI* axis = path(0x6B, 4);
  struct Case {
    const char* name;
    Build build;
    Bytes expected;
  };
  // Multi-byte data values come out little-endian: 0x01020304 in "io map reconfigure" is written
  // 04 03 02 01. "clear fault log" writes only 0x34 of 0x1234.
  const Case cases[] = {
      {"clear memory", cm_ClearMemory, {0x05, 0x02, 0x20, 0x72, 0x24, 0x01}},
      {"clear device", cm_ClearDevice, {0x05, 0x02, 0x20, 0x01, 0x24, 0x01}},
      {"clear fault log keeps the low byte",
       [](uint8_t* d, uint32_t* l) { return cm_ClearFaultLog(0x1234, d, l); },
       {0x05, 0x02, 0x20, 0x73, 0x24, 0x01, 0x34}},
      {"modify fault log bits",
       [](uint8_t* d, uint32_t* l) { return cm_ModifyFaultLogBits(1, 0x02000000, d, l); },
       {0x4B, 0x02, 0x20, 0x73, 0x24, 0x01, 1, 0, 0, 0, 0, 0, 0, 2}},
      {"start controller", cm_StartController, {0x06, 0x02, 0x20, 0x8E, 0x24, 0x01}},
      {"stop controller", cm_StopController, {0x07, 0x02, 0x20, 0x8E, 0x24, 0x01}},
      {"enable forces", cm_EnableAllForces, {0x4D, 0x02, 0x20, 0x69, 0x24, 0x00}},
      {"disable forces", cm_DisableAllForces, {0x4E, 0x02, 0x20, 0x69, 0x24, 0x00}},
      {"remove forces", cm_RemoveAllForces, {0x4C, 0x02, 0x20, 0x69, 0x24, 0x00}},
      {"auto scan",
       [&](uint8_t* d, uint32_t* l) { return cm_AutoScan(axis, d, l); },
       {0x4B, 0x02, 0x20, 0x6B, 0x24, 0x04}},
      {"direct command execute",
       [&](uint8_t* d, uint32_t* l) { return cm_DirectCommandExecute(axis, command, sizeof command, d, l); },
       {0x4C, 0x02, 0x20, 0x6B, 0x24, 0x04, 0x11, 0x22}},
      {"direct command poll",
       [&](uint8_t* d, uint32_t* l) { return cm_DirectCommandPoll(axis, command, sizeof command, d, l); },
       {0x4D, 0x02, 0x20, 0x6B, 0x24, 0x04, 0x11, 0x22}},
      {"io map reconfigure",
       [](uint8_t* d, uint32_t* l) { return cm_IOMapReconfigure(3, 0x01020304, 9, d, l); },
       {0x4F, 0x02, 0x20, 0x69, 0x24, 0x03, 0x04, 0x03, 0x02, 0x01, 0x09}},
      {"start program",
       [](uint8_t* d, uint32_t* l) { return cm_StartProgram(2, d, l); },
       {0x04, 0x02, 0x20, 0x68, 0x24, 0x02, 0x01, 0x00, 0x13, 0x00, 0x00}},
      {"stop program",
       [](uint8_t* d, uint32_t* l) { return cm_StopProgram(2, d, l); },
       {0x04, 0x02, 0x20, 0x68, 0x24, 0x02, 0x01, 0x00, 0x13, 0x00, 0x01}},
      {"test edits",
       [](uint8_t* d, uint32_t* l) { return cm_TestEdits(2, d, l); },
       {0x04, 0x02, 0x20, 0x68, 0x24, 0x02, 0x01, 0x00, 0x0B, 0x00, 0x01, 0x00}},
      {"untest edits",
       [](uint8_t* d, uint32_t* l) { return cm_UnTestEdits(2, d, l); },
       {0x04, 0x02, 0x20, 0x68, 0x24, 0x02, 0x01, 0x00, 0x0B, 0x00, 0x00, 0x00}},
      {"accept edits",
       [](uint8_t* d, uint32_t* l) { return cm_AcceptCancelEdits(2, 3, 1, 7, d, l); },
       {0x4F, ROUTINE, 0x02, 0, 0, 0, 0x01, 0, 0x07, 0, 0, 0}},
      {"delete regions",
       [](uint8_t* d, uint32_t* l) { return cm_DeleteRegions(0x68, 2, 3, 0x10, 0x20, 0x30, 0x40, d, l); },
       {0x4E, ROUTINE, 0x02, 0, 0, 0, 0x10, 0, 0x20, 0, 0x30, 0, 0, 0, 0x40}},
      {"insert region",
       [&](uint8_t* d, uint32_t* l) {
         // The count goes out as a 16-bit word (0x02, 0), then the arrays interleaved pair by pair
         // as 32-bit words: pairsA[0], pairsB[0], pairsA[1], pairsB[1], that is 5, 6, 7, 8.
         return cm_InsertRegion(0x68, 2, 3, 0x10, 0x20, 0x30, 0x40, 2, pairsA, pairsB, d, l);
       },
       {0x4D, ROUTINE, 0x02, 0, 0, 0, 0x20, 0, 0, 0, 0x10, 0, 0x30, 0, 0, 0, 0x40, 0x02,
        0,    5,       0,    0, 0, 6, 0,    0, 0, 7, 0,    0, 0,    8, 0, 0, 0}},
      {"modify region",
       [&](uint8_t* d, uint32_t* l) {
         // With a count of 1 only the first pair (5, 6) is packed.
         return cm_ModifyRegion(0x68, 2, 3, 0x10, 0x20, 0x30, 0x40, 1, pairsA, pairsB, d, l);
       },
       {0x51, ROUTINE, 0x02, 0, 0, 0, 0x20, 0, 0, 0, 0x10, 0, 0x30, 0, 0, 0, 0x40, 0x01, 0, 5, 0, 0, 0, 6, 0, 0, 0}},
      {"insert region dual image",
       [&](uint8_t* d, uint32_t* l) {
         // The dual-image form packs all five values as 32-bit words, then the list's count as a
         // 16-bit word, then the list entries (0xAABBCCDD as DD CC BB AA).
         return cm_InsertRegionDualImage(0x68, 2, 3, 0x10, 0x20, 0x30, 0x40, five, 1, list, d, l);
       },
       {0x56, ROUTINE, 0x02, 0, 0, 0, 0x20, 0, 0, 0, 0x10, 0, 0x30, 0, 0, 0, 0x40, 1,    0,    0,    0,   2,
        0,    0,       0,    3, 0, 0, 0,    4, 0, 0, 0,    5, 0,    0, 0, 1, 0,    0xDD, 0xCC, 0xBB, 0xAA}},
      {"modify region dual image",
       [&](uint8_t* d, uint32_t* l) {
         // With a count of 0 the null list is not read, and the data ends with the two zero count
         // bytes.
         return cm_ModifyRegionDualImage(0x68, 2, 3, 0x10, 0x20, 0x30, 0x40, five, 0, nullptr, d, l);
       },
       {0x57, ROUTINE, 0x02, 0, 0, 0, 0x20, 0, 0, 0, 0x10, 0, 0x30, 0, 0, 0, 0x40, 1, 0, 0,
        0,    2,       0,    0, 0, 3, 0,    0, 0, 4, 0,    0, 0,    5, 0, 0, 0,    0, 0}},
      {"search regions",
       [](uint8_t* d, uint32_t* l) { return cm_SearchRegions(0x68, 2, 3, 1, 2, 3, 4, d, l); },
       {0x50, ROUTINE, 1, 0, 2, 0, 3, 0, 0, 0, 4, 0, 0, 0}},
      {"write neutral text",
       [](uint8_t* d, uint32_t* l) { return cm_WriteNeutralTextByID(0x68, 2, 3, 1, 2, d, l); },
       {0x58, ROUTINE, 1, 0, 0, 0, 2, 0, 0, 0}},
      {"rung info",
       [](uint8_t* d, uint32_t* l) { return cm_GetRungInfo(0x68, 2, 3, 9, d, l); },
       {0x53, ROUTINE, 9, 0, 0, 0}},
      {"single-service wrapper without data",
       [&](uint8_t* d, uint32_t* l) { return cm_GetAttributeSingleService(axis, d, l); },
       {0x0E, 0x02, 0x20, 0x6B, 0x24, 0x04}},
      {"class-specific wrapper with data",
       [&](uint8_t* d, uint32_t* l) {
         // After the path, the output carries only 0x5A and not the block's first two bytes.
         const uint8_t block[] = {1, 0, 0x5A};
         return cm_Service61(axis, block, d, l);
       },
       {0x61, 0x02, 0x20, 0x6B, 0x24, 0x04, 0x5A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // len goes in as the room in the buffer and comes back as the number of bytes written. The
    // 0xEE filler beyond len is not compared.
    Bytes out(128, 0xEE);
    uint32_t len = uint32_t(out.size());
    ASSERT_EQ(c.build(out.data(), &len), CM_SUCCESS);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), c.expected);
    // One byte less than the request: 548 with the length needed, nothing written.
    Bytes small(c.expected.size() - 1, 0xEE);
    len = uint32_t(small.size());
    EXPECT_EQ(c.build(small.data(), &len), CM_REQUEST_TOO_LARGE);
    EXPECT_EQ(len, c.expected.size());
    // The buffer still holds only filler, so a refused request leaves no partial bytes.
    EXPECT_EQ(small, Bytes(small.size(), 0xEE));
  }
}

// Refusals report the needed length and raise one checkpoint without touching the output buffer.
TEST_F(Requests, DataLongerThanTheSendBufferIsRefusedUnpacked) {
  // A direct command above 255 bytes never goes out, whatever the room.
  Bytes command(256, 0x33);
  Bytes out(4096, 0xEE);
  uint32_t len = uint32_t(out.size());
  EXPECT_EQ(cm_DirectCommandExecute(path(0x6B, 4), command.data(), uint32_t(command.size()), out.data(), &len),
            CM_REQUEST_TOO_LARGE);
  // 1 service byte, 5 path bytes (the length word count plus 0x20 0x6B 0x24 0x04), then the 256
  // command bytes: 262.
  EXPECT_EQ(len, 1u + 5 + 256);
  // Only the refused 256-byte command has raised a checkpoint by this point.
  EXPECT_EQ(checkpoints(), 1);
  EXPECT_EQ(out, Bytes(out.size(), 0xEE));
  len = uint32_t(out.size());
  // At 255 bytes the same shape of request is built, 261 bytes long.
  EXPECT_EQ(cm_DirectCommandPoll(path(0x6B, 4), command.data(), 255, out.data(), &len), CM_SUCCESS);
  EXPECT_EQ(len, 1u + 5 + 255);

  // The largest pair list: its length is told, nothing is packed past the buffer.
  std::vector<uint32_t> a(65535, 1), b(65535, 2);
  len = 512;
  Bytes buf(512, 0xEE);
  EXPECT_EQ(cm_InsertRegion(0x68, 2, 3, 0, 0, 0, 0, 65535, a.data(), b.data(), buf.data(), &len), CM_REQUEST_TOO_LARGE);
  // 1 service byte, 9 routine path bytes, 15 fixed bytes, a 2-byte count and 8 bytes per pair:
  // 524307. That is far past 16 bits, and it is reported whole in the 32-bit len.
  EXPECT_EQ(len, 1u + 9 + 15 + 2 + 8u * 65535);
  EXPECT_EQ(buf, Bytes(buf.size(), 0xEE));
  len = 512;
  // The first five entries of a serve as the five values, and all 65535 entries of a serve as the
  // list.
  EXPECT_EQ(cm_ModifyRegionDualImage(0x68, 2, 3, 0, 0, 0, 0, a.data(), 65535, a.data(), buf.data(), &len),
            CM_REQUEST_TOO_LARGE);
  // The 20 bytes are the five 32-bit values, and each list entry takes 4 bytes: 262187 in all.
  EXPECT_EQ(len, 1u + 9 + 15 + 20 + 2 + 4u * 65535);
  EXPECT_EQ(buf, Bytes(buf.size(), 0xEE));
}

TEST_F(Requests, RoutinePathDropsAnEmptyContainerOnlyWhenAsked) {
  Bytes out(32);
  for (uint16_t without : {0, 1}) {
    // Program 0 gives an empty container. With without set to 0 its segments 0x20 0x68 0x24 0x00
    // stay in the path (4 words). With 1 only routine 3 remains (2 words).
    QxIOI* p = cm_RoutineIOI(0x68, 0, 3, without);
    ASSERT_NE(p, nullptr);
    uint32_t len = uint32_t(out.size());
    ASSERT_EQ(cm_GetAttributesAllService(p, out.data(), &len), CM_SUCCESS);
    // Freeing the path before the comparison is harmless, because the comparison reads only the
    // bytes already written into out.
    as_FreeIOI(p);
    const Bytes expected = without ? Bytes{0x01, 0x02, 0x20, 0x6D, 0x24, 0x03}
                                   : Bytes{0x01, 0x04, 0x20, 0x68, 0x24, 0x00, 0x20, 0x6D, 0x24, 0x03};
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), expected);
  }
}

TEST_F(Requests, InternalServiceOfAPacket) {
  const uint8_t getAllReply[] = {0x81, 0, 0, 0};
  // The reply bit in 0x81 is ignored: Get Attributes All maps to internal service 1 for class 0x6B
  // and for class 0x01 alike.
  EXPECT_EQ(cm_GetInternalService(getAllReply, 0x6B), 1);
  EXPECT_EQ(cm_GetInternalService(getAllReply, 0x01), 1);
  const uint8_t unknown[] = {0x7E};
  EXPECT_EQ(cm_GetInternalService(unknown, 0x6B), 0);
  // An unknown code and a null packet both give 0 instead of failing.
  EXPECT_EQ(cm_GetInternalService(nullptr, 0x6B), 0);
}

}  // namespace

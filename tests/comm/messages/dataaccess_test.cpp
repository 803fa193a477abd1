// Data reads and writes: the packet of two reads byte for byte, a split write
// and its continuations, the two kinds of "does not fit", partial replies of
// a data-table read merged into the whole reply, the read-multiple merge with
// a continued point and with an offset overflow, a long read of many parts
// merged in a few blocks, and positions taken from merged replies that cannot
// belong to the caller's list.
#include "comm/messages/dataaccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/classrev.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/generic.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"
#include "tests/comm/messages/pathfixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// One message: its send buffer, the reply just received and the merged reply.
struct Message {
  explicit Message(uint32_t capacity) : request(capacity), capacity_(capacity) { requestLength = capacity; }
  ~Message() {
    if (merged && owned) as_free(merged, mergedLength ? mergedLength : 1);
  }
  CmMsgContext* ctx() {
    c_ = {&status, request.data(), reply.data(), &merged, &requestLength, &replyLength, &mergedLength, &owned};
    return &c_;
  }
  void receive(const Bytes& r) {
    reply = r;
    replyLength = uint32_t(r.size());
  }
  void reset_capacity() { requestLength = capacity_; }
  Bytes sent() const { return Bytes(request.begin(), request.begin() + requestLength); }
  Bytes whole() const { return merged ? Bytes(merged, merged + mergedLength) : Bytes{}; }

  uint16_t status = 0;
  Bytes request, reply;
  uint8_t* merged = nullptr;
  uint32_t requestLength = 0, replyLength = 0, mergedLength = 0, owned = 0;

 private:
  uint32_t capacity_;
  CmMsgContext c_{};
};

class DataAccess : public msgtest::PathFixture {
 protected:
  void SetUp() override {
    msgtest::PathFixture::SetUp();
    adftest::use_shipped();
  }
  void TearDown() override {
    for (RWDItemStore* s : stores_) cm_FreeRWD(s);
    as_ResetRegisteredClasses();
    msgtest::PathFixture::TearDown();
  }
  RWDItemStore* store() {
    stores_.push_back(cm_AllocateRWD());
    return stores_.back();
  }

 private:
  std::vector<RWDItemStore*> stores_;
};

TEST_F(DataAccess, ReadMultipleOfTwoReadsEqualsBytesByHand) {
  RWDItemStore* a = store();
  cm_SetLength16(a, 10);
  cm_SetOffset32(a, 4);
  RWDItemStore* b = store();
  cm_SetLength16(b, 3);
  const QxDataPoint points[] = {{path(0x6C, 1), a, nullptr, kPointReadData},
                                {path(0x6E, 2), b, nullptr, kPointReadData}};
  Message m(200);
  ASSERT_EQ(cm_ReadMultipleDataPoints16(points, 2, m.ctx()), CM_SUCCESS);
  const Bytes first = {0x4C, 0x02, 0x20, 0x6C, 0x24, 0x01, 0x04, 0x00, 0x00, 0x00, 0x0A, 0x00};
  const Bytes second = {0x4C, 0x02, 0x20, 0x6E, 0x24, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00};
  EXPECT_EQ(m.sent(), cat({{0x0A, 0x02, 0x20, 0x02, 0x24, 0x01}, le16(2), le16(6), le16(18), first, second}));

  // A packet that holds only the first ends with 549; one that holds none
  // answers 548 with the length it would need.
  Message tight(8 + 4 + 12 + 6);
  EXPECT_EQ(cm_ReadMultipleDataPoints16(points, 2, tight.ctx()), CM_PACKET_FULL);
  EXPECT_EQ(tight.sent(), cat({{0x0A, 0x02, 0x20, 0x02, 0x24, 0x01}, le16(1), le16(4), first}));
  Message none(16);
  EXPECT_EQ(cm_ReadMultipleDataPoints16(points, 2, none.ctx()), CM_REQUEST_TOO_LARGE);
  // A write among reads is refused.
  const QxDataPoint mixed[] = {{path(0x6C, 1), a, nullptr, kPointWriteData}};
  EXPECT_EQ(cm_ReadMultipleDataPoints16(mixed, 1, m.ctx()), CM_CLASS_NOT_SERVED);
}

TEST_F(DataAccess, ThousandByteWriteSplitsAndContinuationsAdvanceTheStore) {
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  RWDItemStore* s = store();
  cm_SetLength16(s, 1000);
  cm_SetOffset32(s, 0);
  cm_SetDataAddress(s, data.data());
  QxIOI* p = path(0x6C, 1);
  // Path of 5 bytes: a capacity of 519 leaves a room of 506, 500 data bytes.
  Message m(519);
  ASSERT_EQ(cm_WriteData16(p, s, m.ctx()), CM_REQUEST_TOO_LARGE);
  const Bytes head = {0x4D, 0x02, 0x20, 0x6C, 0x24, 0x01, 0, 0, 0, 0, 0xF4, 0x01};
  ASSERT_EQ(m.requestLength, 12u + 500u);
  EXPECT_EQ(Bytes(m.request.begin(), m.request.begin() + 12), head);
  EXPECT_EQ(Bytes(m.request.begin() + 12, m.request.begin() + 512), Bytes(data.begin(), data.begin() + 500));
  // The caller's store is untouched by the builder.
  EXPECT_EQ(s->length, 1000u);

  // A failed reply leaves the store as it is.
  m.receive({0xCD, 0x00, 0x05, 0x00});
  EXPECT_EQ(cm_WriteData16Continue(p, s, m.ctx()), CM_SPLIT_CANNOT_CONTINUE);
  EXPECT_EQ(s->length, 1000u);
  m.receive({0xCD, 0x00, 0x00, 0x00});
  ASSERT_EQ(cm_WriteData16Continue(p, s, m.ctx()), CM_SUCCESS);
  EXPECT_EQ(s->offset, 500u);
  EXPECT_EQ(s->length, 500u);
  EXPECT_EQ(s->dataAddress, data.data() + 500);

  // The rest fits: sent whole, result 0.
  m.reset_capacity();
  ASSERT_EQ(cm_WriteData16(p, s, m.ctx()), CM_SUCCESS);
  EXPECT_EQ(m.request[6], 0xF4);
  EXPECT_EQ(m.request[7], 0x01);
  EXPECT_EQ(m.request[12], uint8_t(500));
}

TEST_F(DataAccess, WriteThatCannotStartIsToldFromAFirstPart) {
  Bytes data(80000, 0x5A);
  struct Case {
    const char* name;
    uint16_t cls;
    uint16_t length;
    uint32_t capacity;
  };
  const Case cases[] = {
      // No room for a single byte beside the path.
      {"tiny send buffer", 0x6C, 100, 10},
      // 20000 words of 4 bytes fit the capacity but not a 16-bit data count:
      // the count must not wrap into a short request reported as built.
      {"data beyond a 16-bit count", 0x6E, 20000, 400000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RWDItemStore* s = store();
    cm_SetLength16(s, k.length);
    cm_SetDataAddress(s, data.data());
    Message m(k.capacity);
    EXPECT_EQ(cm_WriteData16(path(k.cls, 1), s, m.ctx()), CM_FIRST_PART_NOT_BUILT);
  }
}

TEST_F(DataAccess, ReadsCheckTheirItems) {
  RWDItemStore* big = store();
  cm_SetLength32(big, 65536);
  Message m(100);
  EXPECT_EQ(cm_ReadData16(path(0x6C, 1), big, m.ctx()), CM_MISSING_ITEM);
  EXPECT_EQ(commlog::count("WARNING: 16 bit Length value (65536) too large in cm_GetLength()!"), 1);

  RWDItemStore* extra = store();
  cm_SetLength16(extra, 4);
  cm_SetGeneration(extra, 1);
  EXPECT_EQ(cm_ReadData16(path(0x6C, 1), extra, m.ctx()), CM_UNEXPECTED_ITEM);

  RWDItemStore* file = store();
  cm_SetLength16(file, 4);
  EXPECT_EQ(cm_OffsetReadData16(path(0x6B, 1), file, m.ctx()), CM_UNEXPECTED_ITEM);
}

TEST_F(DataAccess, WordReadResumesPastWhatArrived) {
  RWDItemStore* s = store();
  cm_SetLength16(s, 100);
  cm_SetOffset32(s, 8);
  QxIOI* p = path(0x6E, 1);
  Message m(100);
  ASSERT_EQ(cm_ReadData16(p, s, m.ctx()), CM_SUCCESS);
  m.receive(cat({{0xCC, 0x00, 0x06, 0x00}, Bytes(40, 0x11)}));
  ASSERT_EQ(cm_AccumulateReadDataReply(m.ctx()), CM_SUCCESS);
  EXPECT_EQ(m.status, 6);
  m.reset_capacity();
  ASSERT_EQ(cm_ReadData16(p, s, m.ctx()), CM_SUCCESS);
  EXPECT_EQ(Bytes(m.request.begin() + 6, m.request.begin() + 12), cat({le32(18), le16(90)}));

  // A merged reply claiming more words than were asked for is refused.
  m.receive(cat({{0xCC, 0x00, 0x06, 0x00}, Bytes(400, 0x11)}));
  ASSERT_EQ(cm_AccumulateReadDataReply(m.ctx()), CM_SUCCESS);
  m.reset_capacity();
  EXPECT_EQ(cm_ReadData16(p, s, m.ctx()), kCmUnreadableReply);
}

TEST_F(DataAccess, PartialDataTableRepliesMergeIntoTheWholeReply) {
  RWDItemStore* s = store();
  cm_SetLength16(s, 6);
  QxIOI* p = path(0x6A, 3);
  as_SetIOIValueLong(p, 0, IOI_ELEMENT);
  const Bytes typeHeader = {0xC3, 0x00, 0xC3, 0x00};
  uint16_t type = 0;
  const uint16_t headerSize = cm_GetDataTypeHeader(typeHeader.data(), 4, &type);
  ASSERT_EQ(type, 0xC3);
  const Bytes values = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
  Bytes header(typeHeader.begin(), typeHeader.begin() + headerSize);

  // The whole reply, and the same data in three packets of two elements.
  const Bytes whole = cat({{0xCC, 0x00, 0x00, 0x00}, header, values});
  Message m(100);
  ASSERT_EQ(cm_ReadData16(p, s, m.ctx()), CM_SUCCESS);
  const uint8_t statuses[] = {6, 6, 0};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    m.receive(
        cat({{0xCC, 0x00, statuses[i], 0x00}, header, Bytes(values.begin() + 4 * i, values.begin() + 4 * i + 4)}));
    ASSERT_EQ(cm_AccumulateReadDataReply(m.ctx()), CM_SUCCESS);
    if (i < 2) {
      m.reset_capacity();
      ASSERT_EQ(cm_ReadData16(p, s, m.ctx()), CM_SUCCESS);
      // The tail element advances by the elements received, the count shrinks.
      const uint16_t asked = uint16_t(m.request[m.requestLength - 2] | m.request[m.requestLength - 1] << 8);
      EXPECT_EQ(asked, 6 - 2 * (i + 1));
    }
  }
  EXPECT_EQ(m.whole(), whole);
  EXPECT_EQ(m.status, 0);
}

// A long read of many parts: the merged reply holds every part's data in
// order, grows in a few steps rather than one block per part, and counts
// exactly the bytes the caller frees with it. A first merged reply that the
// caller owns is copied, never changed or freed.
TEST_F(DataAccess, ALongReadOfManyPartsMergesWholeInAFewBlocks) {
  // A byte read of class 0x6C, as the packet server sends it.
  const Bytes request = {0x4C, 0x02, 0x20, 0x6C, 0x24, 0x01, 0, 0, 0, 0, 0xF4, 0x01};
  constexpr int kParts = 3000;
  constexpr size_t kPart = 500;
  for (const bool callers : {false, true}) {
    SCOPED_TRACE(callers ? "the caller's first reply" : "the library's first reply");
    Message m(uint32_t(request.size()));
    std::copy(request.begin(), request.end(), m.request.begin());
    Bytes first = cat({{0xCC, 0x00, 0x06, 0x00}, Bytes(kPart, 0xEE)});
    const Bytes caller_copy = first;
    const zc::AllocCounters before = zc::alloc_counters();
    Bytes want = {0xCC, 0x00, 0x00, 0x00};
    int moves = 0;
    for (int i = 0; i < kParts; ++i) {
      const uint8_t* was = m.merged;
      Bytes data(kPart);
      for (size_t k = 0; k < kPart; ++k) data[k] = uint8_t(i * 7 + k);
      if (i == 0 && callers) {
        data.assign(first.begin() + 4, first.end());
        m.merged = first.data();
        m.mergedLength = uint32_t(first.size());
        m.owned = 0;
      } else {
        m.receive(cat({{0xCC, 0x00, uint8_t(i + 1 < kParts ? 6 : 0), 0x00}, data}));
        ASSERT_EQ(cm_AccumulateReadDataReply(m.ctx()), CM_SUCCESS) << i;
        moves += m.merged != was;
      }
      want.insert(want.end(), data.begin(), data.end());
    }
    EXPECT_EQ(m.status, 0);
    ASSERT_EQ(m.whole(), want);
    EXPECT_EQ(m.owned, 1u);
    EXPECT_EQ(first, caller_copy);
    EXPECT_LT(moves, 40);
    EXPECT_EQ(zc::alloc_counters().amount - before.amount, m.mergedLength);
    as_free(m.merged, m.mergedLength);
    m.merged = nullptr;
    EXPECT_EQ(zc::alloc_counters().amount, before.amount);
  }
}

// Parts of a class 0xAC read each end in the four bytes to continue from:
// the merge keeps only the last part's, in place or moved alike.
TEST_F(DataAccess, ContinuationTailsOfEarlierPartsAreDropped) {
  const Bytes request = {0x4C, 0x02, 0x20, 0xAC, 0x24, 0x01};
  for (const size_t part : {size_t(8), size_t(3000)}) {
    SCOPED_TRACE(part);
    Message m(uint32_t(request.size()));
    std::copy(request.begin(), request.end(), m.request.begin());
    Bytes want = {0xCC, 0x00, 0x00, 0x00};
    for (int i = 0; i < 4; ++i) {
      const Bytes data(part, uint8_t(0x10 + i)), tail = {uint8_t(i), 0, 9, 0};
      m.receive(cat({{0xCC, 0x00, uint8_t(i < 3 ? 6 : 0), 0x00}, data, tail}));
      ASSERT_EQ(cm_AccumulateReadDataReply(m.ctx()), CM_SUCCESS) << i;
      want.insert(want.end(), data.begin(), data.end());
      if (i == 3) want.insert(want.end(), tail.begin(), tail.end());
    }
    EXPECT_EQ(m.whole(), want);
  }
}

TEST_F(DataAccess, MergedReplyHeadersAreChecked) {
  Message m(100);
  m.request = {0x4C, 0x02, 0x20, 0x6C, 0x24, 0x01, 0, 0, 0, 0, 4, 0};
  m.requestLength = 12;
  // Three extended status words announced in a four-byte reply.
  m.receive({0xCC, 0x00, 0x06, 0x03});
  EXPECT_EQ(cm_AccumulateReadDataReply(m.ctx()), kCmUnreadableReply);
  EXPECT_EQ(m.merged, nullptr);
  uint32_t answered = 0;
  uint16_t last = 0;
  m.receive({0x8A, 0x00, 0x00, 0x00, 0x05, 0x00});  // five replies announced, no offsets
  EXPECT_EQ(cm_AccumulateReadMultipleDataPointsReply(m.ctx(), &answered, &last), kCmUnreadableReply);
}

// A Multiple Service reply of the given embedded replies.
Bytes multiple_reply(uint8_t status, const std::vector<Bytes>& replies) {
  Bytes out = {0x8A, 0x00, status, 0x00};
  out.insert(out.end(), {uint8_t(replies.size()), 0});
  uint32_t at = 2 + 2 * uint32_t(replies.size());
  for (const Bytes& r : replies) {
    const Bytes o = le16(uint16_t(at));
    out.insert(out.end(), o.begin(), o.end());
    at += uint32_t(r.size());
  }
  for (const Bytes& r : replies) out.insert(out.end(), r.begin(), r.end());
  return out;
}

TEST_F(DataAccess, ReadMultipleResumesThePartialPointAndMergesIt) {
  RWDItemStore* a = store();
  cm_SetLength16(a, 4);
  RWDItemStore* b = store();
  cm_SetLength16(b, 8);
  const QxDataPoint points[] = {{path(0x6C, 1), a, nullptr, kPointReadData},
                                {path(0x6C, 2), b, nullptr, kPointReadData}};
  Message m(200);
  ASSERT_EQ(cm_ReadMultipleDataPoints16(points, 2, m.ctx()), CM_SUCCESS);

  const Bytes r0 = {0xCC, 0x00, 0x00, 0x00, 1, 2, 3, 4};
  m.receive(multiple_reply(0x1E, {r0, {0xCC, 0x00, 0x06, 0x00, 5, 6, 7}}));
  uint32_t answered = 0;
  uint16_t last = 0;
  ASSERT_EQ(cm_AccumulateReadMultipleDataPointsReply(m.ctx(), &answered, &last), CM_SUCCESS);
  EXPECT_EQ(answered, 2u);
  EXPECT_EQ(last, 6);
  EXPECT_EQ(m.status, 0x1E);

  // The next packet starts with the second point, asking for the rest of it.
  m.reset_capacity();
  ASSERT_EQ(cm_ReadMultipleDataPoints16(points, 2, m.ctx()), CM_SUCCESS);
  EXPECT_EQ(m.sent(), cat({{0x0A, 0x02, 0x20, 0x02, 0x24, 0x01},
                           le16(1),
                           le16(4),
                           {0x4C, 0x02, 0x20, 0x6C, 0x24, 0x02},
                           le32(3),
                           le16(5)}));
  m.receive(multiple_reply(0x00, {{0xCC, 0x00, 0x00, 0x00, 8, 9, 10, 11, 12}}));
  ASSERT_EQ(cm_AccumulateReadMultipleDataPointsReply(m.ctx(), &answered, &last), CM_SUCCESS);
  EXPECT_EQ(answered, 2u);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(m.whole(), multiple_reply(0x00, {r0, {0xCC, 0x00, 0x00, 0x00, 5, 6, 7, 8, 9, 10, 11, 12}}));

  // A merged reply holding more points than the caller's list names no point of it.
  Message other(200);
  other.receive(multiple_reply(0x1E, {r0, r0, {0xCC, 0x00, 0x06, 0x00, 1}}));
  ASSERT_EQ(cm_AccumulateReadMultipleDataPointsReply(other.ctx(), &answered, &last), CM_SUCCESS);
  other.reset_capacity();
  EXPECT_EQ(cm_ReadMultipleDataPoints16(points, 2, other.ctx()), kCmUnreadableReply);
}

TEST_F(DataAccess, ReadMultipleMergeStopsWhereOffsetsReach65535) {
  Message m(100);
  uint32_t answered = 0;
  uint16_t last = 0;
  const Bytes big = cat({{0xCC, 0x00, 0x00, 0x00}, Bytes(65528, 0x33)});
  m.receive(multiple_reply(0x00, {big}));
  ASSERT_EQ(cm_AccumulateReadMultipleDataPointsReply(m.ctx(), &answered, &last), CM_SUCCESS);
  m.receive(multiple_reply(0x00, {{0xCC, 0x00, 0x00, 0x00, 1, 2}}));
  EXPECT_EQ(cm_AccumulateReadMultipleDataPointsReply(m.ctx(), &answered, &last), CM_PACKET_FULL);
  EXPECT_EQ(m.status, kCmOffsetOverflowStatus);
  EXPECT_EQ(commlog::count("ERROR - 16 bit offset (65538) too large! Data Length = "), 1);
  EXPECT_EQ(commlog::count("Use Lower RMDP Offset Threshold value"), 1);
  // The offset that cannot be carried is written as 0.
  const Bytes merged = m.whole();
  ASSERT_GT(merged.size(), 10u);
  EXPECT_EQ(merged[8], 0);
  EXPECT_EQ(merged[9], 0);
}

TEST_F(DataAccess, AttributeListPointsAreBuiltByTheAttributeServices) {
  // Class 0xF5 instance 1: attributes 1, 2 and 3 pack 4 bytes each.
  const Bytes tcp = {0x02, 0x20, 0xF5, 0x24, 0x01};
  uint16_t getList[] = {2, 1, 2};
  RWDItemStore* r = store();
  cm_SetLength16(r, 4);
  const QxDataPoint reads[] = {{path(0xF5, 1), getList, nullptr, kPointGetAttributeList},
                               {path(0x6C, 1), r, nullptr, kPointReadData}};
  Message m(200);
  ASSERT_EQ(cm_ReadMultipleDataPoints16(reads, 2, m.ctx()), CM_SUCCESS);
  const Bytes get = cat({{0x03}, tcp, {2, 0, 1, 0, 2, 0}});
  const Bytes sent = m.sent();
  EXPECT_EQ(sent[6], 2);
  EXPECT_NE(std::search(sent.begin(), sent.end(), get.begin(), get.end()), sent.end());

  // A point without its list is not built.
  const QxDataPoint noList[] = {{path(0xF5, 1), nullptr, nullptr, kPointGetAttributeList}};
  m.reset_capacity();
  EXPECT_EQ(cm_ReadMultipleDataPoints16(noList, 1, m.ctx()), CM_MISSING_ITEM);
}

TEST_F(DataAccess, WriteListEndsWithASetListPointThatDidNotFitWhole) {
  // The value image is exactly the instance structure, so a read past it is caught.
  const uint32_t structure = oa_TableSize(0xF5, 1);
  ASSERT_GT(structure, 12u);
  Bytes image(structure, 0x11);
  Bytes data(4, 0x77);
  RWDItemStore* w = store();
  cm_SetLength16(w, 4);
  cm_SetDataAddress(w, data.data());
  const uint16_t list[] = {3, 1, 2, 3};
  const QxDataPoint points[] = {{path(0xF5, 1), const_cast<uint16_t*>(list), image.data(), kPointSetAttributeList},
                                {path(0x6C, 1), w, nullptr, kPointWriteData}};
  // A capacity of 34 leaves the set list room for two of its three attributes.
  Message m(34);
  uint16_t resume = 0;
  ASSERT_EQ(cm_WriteMultipleDataPoints(points, 2, m.ctx(), &resume), CM_SUCCESS);
  EXPECT_EQ(resume, 2);
  EXPECT_EQ(m.request[6], 1);  // the set list alone; the write waits
  const Bytes two = {2, 0, 1, 0, 0x11, 0x11, 0x11, 0x11, 2, 0, 0x11, 0x11, 0x11, 0x11};
  EXPECT_EQ(Bytes(m.request.begin() + m.requestLength - two.size(), m.request.begin() + m.requestLength), two);

  // Resumed at 2 (the running total): attribute 3 goes and the packet ends there.
  m.reset_capacity();
  ASSERT_EQ(cm_WriteMultipleDataPoints(points, 2, m.ctx(), &resume), CM_SUCCESS);
  EXPECT_EQ(resume, 0);
  EXPECT_EQ(m.request[6], 1);
  const Bytes tail = {1, 0, 3, 0, 0x11, 0x11, 0x11, 0x11};
  EXPECT_EQ(Bytes(m.request.begin() + m.requestLength - tail.size(), m.request.begin() + m.requestLength), tail);

  // A resume index beyond the list cannot come from it.
  uint16_t wrong = 3;
  m.reset_capacity();
  EXPECT_EQ(cm_WriteMultipleDataPoints(points, 2, m.ctx(), &wrong), kCmUnreadableReply);
}

TEST_F(DataAccess, ReadDataInfoLine) {
  cm_DisplayReadDataInfo(0xC3, 4, 2);
  EXPECT_EQ(commlog::count("INFO: cm_AifReadData Table: FormalType 00c3 - BytesPerElement 4 - bpeValue "
                           "(DTType_decode) 2"),
            1);
}

}  // namespace

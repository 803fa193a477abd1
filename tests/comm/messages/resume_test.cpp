// Services answered in parts: scripted partial replies merge into the bytes
// of the whole reply, each continuation starts where the merged reply says,
// and replies that cannot be read are refused without being read past.
#include "comm/messages/resume.h"

#include <gtest/gtest.h>

#include "comm/core/asalloc.h"
#include "comm/core/ioi.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/msgcontext.h"

namespace {

using msgtest::Bytes;
using msgtest::Message;

class Resume : public commlog::Fixture {
 protected:
  void TearDown() override {
    if (path_) as_FreeIOI(path_);
    commlog::Fixture::TearDown();
  }
  QxIOI* path(uint16_t cls, uint16_t inst) {
    if (path_) as_FreeIOI(path_);
    path_ = as_CreateIOI(nullptr);
    as_SetIOIValue(path_, cls, IOI_CLASS);
    as_SetIOIValue(path_, inst, IOI_INSTANCE);
    return path_;
  }
  // Merges one packet with the accumulator and returns its result.
  template <class Merge>
  static CmStatus feed(Message& m, const Bytes& packet, Merge merge) {
    CmMsgContext ctx = m.receive(packet);
    return merge(&ctx);
  }

 private:
  QxIOI* path_ = nullptr;
};

TEST_F(Resume, InstanceListPartsMergeIntoTheWholeReply) {
  const Bytes whole = {0xCB, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0, 12, 0, 0, 0};
  Message m;
  CmMsgContext ctx = m.context();
  ASSERT_EQ(cm_GetInstancesList(path(0x6B, 0), &ctx), CM_SUCCESS);
  EXPECT_EQ(m.sent(), (Bytes{0x4B, 0x02, 0x20, 0x6B, 0x24, 0x00}));

  ASSERT_EQ(feed(m, {0xCB, 0, 6, 0, 1, 0, 0, 0, 5, 0, 0, 0}, cm_AccumulateInstancesListReply), CM_SUCCESS);
  EXPECT_EQ(m.status, 6);
  EXPECT_EQ(m.accumulatedOwned, 1u);
  // The continuation asks from the last instance held.
  ctx = m.context();
  ASSERT_EQ(cm_GetInstancesList(path(0x6B, 0), &ctx), CM_SUCCESS);
  EXPECT_EQ(m.sent(), (Bytes{0x4B, 0x02, 0x20, 0x6B, 0x24, 0x05}));
  // The repeated instance is dropped.
  ASSERT_EQ(feed(m, {0xCB, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0, 12, 0, 0, 0}, cm_AccumulateInstancesListReply), CM_SUCCESS);
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.merged(), whole);
}

TEST_F(Resume, AnErrorReplyReplacesWhatWasMerged) {
  Message m;
  ASSERT_EQ(feed(m, {0xCB, 0, 6, 0, 1, 0, 0, 0}, cm_AccumulateInstancesListReply), CM_SUCCESS);
  const Bytes failure = {0xCB, 0, 0x1E, 1, 0x34, 0x12};
  ASSERT_EQ(feed(m, failure, cm_AccumulateInstancesListReply), CM_SUCCESS);
  EXPECT_EQ(m.merged(), failure);
  EXPECT_EQ(m.status, 0x1E);
}

TEST_F(Resume, ExtendedWordsOfAPartialReplyAreNotMergedAsData) {
  Message m;
  ASSERT_EQ(feed(m, {0xD8, 0, 6, 1, 0xAA, 0xBB, 1, 'a', 'b'}, cm_AccumulateTagMappingListReply), CM_SUCCESS);
  ASSERT_EQ(feed(m, {0xD8, 0, 0, 0, 1, 'c', 'd'}, cm_AccumulateTagMappingListReply), CM_SUCCESS);
  EXPECT_EQ(m.merged(), (Bytes{0xD8, 0, 0, 0, 1, 'a', 'b', 1, 'c', 'd'}));
}

TEST_F(Resume, PacketsShorterThanTheirStatusBlockAreRefused) {
  const Bytes shortPackets[] = {{}, {0xCB, 0, 6}, {0xCB, 0, 6, 2, 0, 0, 0}};
  for (const Bytes& bad : shortPackets) {
    SCOPED_TRACE(bad.size());
    Message m;
    ASSERT_EQ(feed(m, {0xCB, 0, 6, 0, 1, 0, 0, 0}, cm_AccumulateInstancesListReply), CM_SUCCESS);
    const Bytes before = m.merged();
    EXPECT_EQ(feed(m, bad, cm_AccumulateInstancesListReply), kCmUnreadableReply);
    EXPECT_EQ(feed(m, bad, cm_AccumulateTagMappingListReply), kCmUnreadableReply);
    EXPECT_EQ(feed(m, bad, [](const CmMsgContext* c) { return cm_AccumulateReadRegionsReply(c, 0, nullptr); }),
              kCmUnreadableReply);
    EXPECT_EQ(m.merged(), before);
    EXPECT_NE(m.status, kCmPartialTransfer);  // no continuation follows
  }
}

TEST_F(Resume, MergeWithoutMemoryDropsTheMergedReply) {
  Message m;
  ASSERT_EQ(feed(m, {0xCB, 0, 6, 0, 1, 0, 0, 0}, cm_AccumulateInstancesListReply), CM_SUCCESS);
  zc::fail_next_allocations_for_test(1);
  EXPECT_EQ(feed(m, {0xCB, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, cm_AccumulateInstancesListReply), CM_NO_MEMORY);
  EXPECT_EQ(m.status, CM_MERGE_NO_MEMORY);
  EXPECT_EQ(m.accumulated, nullptr);

  Message r;
  zc::fail_next_allocations_for_test(1);
  EXPECT_EQ(feed(r, {0xCC, 0, 0, 0, 1, 2, 3, 4, 5},
                 [](const CmMsgContext* c) { return cm_AccumulateReadRegionsReply(c, 0, nullptr); }),
            CM_MERGE_NO_MEMORY);
  EXPECT_EQ(r.status, CM_MERGE_NO_MEMORY);
  EXPECT_EQ(r.accumulatedLength, 0u);
}

TEST_F(Resume, ContinuationsNeedAMergedReplyThatHoldsTheirPosition) {
  struct Case {
    const char* name;
    Bytes merged;
  };
  const Case cases[] = {
      {"nothing merged", {}},
      {"shorter than its status block", {0xCB, 0, 6, 3, 0, 0}},
      {"no data to resume from", {0xCB, 0, 6, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    if (!c.merged.empty()) {
      m.accumulated = static_cast<uint8_t*>(as_alloc(uint32_t(c.merged.size())));
      std::copy(c.merged.begin(), c.merged.end(), m.accumulated);
      m.accumulatedLength = uint32_t(c.merged.size());
      m.accumulatedOwned = 1;
    }
    m.status = kCmPartialTransfer;
    CmMsgContext ctx = m.context();
    const Bytes untouched = m.request;
    EXPECT_EQ(cm_GetInstancesList(path(0x6B, 0), &ctx), kCmUnreadableReply);
    EXPECT_EQ(cm_ReadRegionByIDInternal(0x68, 2, 3, 1, 2, &ctx), kCmUnreadableReply);
    EXPECT_EQ(cm_ReadNeutralTextByIDInternal(0x68, 2, 3, 1, 2, 3, &ctx), kCmUnreadableReply);
    EXPECT_EQ(m.request, untouched);
  }
}

TEST_F(Resume, ByIdReadsResumeFromTheDataHeld) {
  Message m;
  // Merged: header, then an address word and 12 more data bytes.
  ASSERT_EQ(feed(m, {0xD2, 0, 6, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}, cm_AccumulateTagMappingListReply),
            CM_SUCCESS);
  CmMsgContext ctx = m.context();
  ASSERT_EQ(cm_ReadRegionByIDInternal(0x68, 2, 3, 0x11, 0x22, &ctx), CM_SUCCESS);
  EXPECT_EQ(m.sent(),
            (Bytes{0x52, 0x04, 0x20, 0x68, 0x24, 0x02, 0x20, 0x6D, 0x24, 0x03, 0x11, 0, 0, 0, 3, 0, 0x22, 0, 0, 0}));
  ctx = m.context();
  ASSERT_EQ(cm_ReadNeutralTextByIDInternal(0x68, 2, 3, 0x11, 0x22, 0x33, &ctx), CM_SUCCESS);
  EXPECT_EQ(m.sent(), (Bytes{0x58, 0x04, 0x20, 0x68, 0x24, 0x02, 0x20, 0x6D, 0x24, 0x03, 0x11,
                             0,    0,    0,    12,   0,    0x22, 0,    0,    0,    0x33, 0}));
}

TEST_F(Resume, ReadRegionsRestartsInTheLastRegionBegun) {
  // Header word, region 1 (mark and two words), region 2 (mark and one word).
  const Bytes merged = {0xCC, 0, 6, 0, 0, 0, 0, 0x78, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x7F, 3, 0, 0, 0};
  struct Case {
    uint16_t first, count;
    CmStatus result;
    Bytes data;  // first region, count, resume word
  };
  const Case cases[] = {
      {10, 5, CM_SUCCESS, {11, 0, 4, 0, 2, 0}},
      {10, 0, CM_SUCCESS, {11, 0, 0, 0, 2, 0}},  // count 0: read on to the end
      {10, 1, kCmUnreadableReply, {}},           // more regions begun than were asked for
      {0xFFFF, 5, kCmUnreadableReply, {}},       // the first region would wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
    Message m;
    m.accumulated = static_cast<uint8_t*>(as_alloc(uint32_t(merged.size())));
    std::copy(merged.begin(), merged.end(), m.accumulated);
    m.accumulatedLength = uint32_t(merged.size());
    m.accumulatedOwned = 1;
    m.status = kCmPartialTransfer;
    CmMsgContext ctx = m.context();
    ASSERT_EQ(cm_ReadRegionsInternal(0x68, 2, 3, c.first, c.count, &ctx), c.result);
    if (c.result != CM_SUCCESS) continue;
    Bytes expected = {0x4C, 0x04, 0x20, 0x68, 0x24, 0x02, 0x20, 0x6D, 0x24, 0x03};
    expected.insert(expected.end(), c.data.begin(), c.data.end());
    EXPECT_EQ(m.sent(), expected);
  }
  // A first request, without a container: the caller's values and resume word 0.
  Message first;
  CmMsgContext ctx = first.context();
  ASSERT_EQ(cm_ReadRegionsInternal(0x68, 0, 3, 7, 2, &ctx), CM_SUCCESS);
  EXPECT_EQ(first.sent(), (Bytes{0x4C, 0x02, 0x20, 0x6D, 0x24, 0x03, 7, 0, 2, 0, 0, 0}));
}

TEST_F(Resume, RegionPartsLoseTheirAddressWords) {
  Message m;
  uint32_t address = 0;
  auto merge = [&](uint16_t skip) {
    return [&address, skip](const CmMsgContext* c) { return cm_AccumulateReadRegionsReply(c, skip, &address); };
  };
  ASSERT_EQ(feed(m, {0xCC, 0, 6, 0, 0x44, 0x33, 0x22, 0x11, 'a', 'b', 'c', 'd'}, merge(0)), CM_SUCCESS);
  EXPECT_EQ(address, 0x11223344u);
  EXPECT_EQ(m.merged(), (Bytes{0xCC, 0, 6, 0, 'a', 'b', 'c', 'd'}));
  ASSERT_EQ(feed(m, {0xCC, 0, 0, 0, 9, 9, 9, 9, 8, 8, 8, 8, 'e', 'f'}, merge(1)), CM_SUCCESS);
  EXPECT_EQ(m.merged(), (Bytes{0xCC, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f'}));

  // A short first packet is kept whole and gives address 0.
  Message s;
  address = 7;
  ASSERT_EQ(feed(s, {0xCC, 0, 0, 0, 1, 2, 3, 4}, merge(0)), CM_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(s.merged(), (Bytes{0xCC, 0, 0, 0, 1, 2, 3, 4}));

  // A failing later packet leaves its header and status block, zero-filled.
  ASSERT_EQ(feed(m, {0xCC, 0, 0x05, 0, 1, 2, 3, 4, 5, 6}, merge(0)), CM_SUCCESS);
  EXPECT_EQ(m.merged(), (Bytes{0xCC, 0, 0x05, 0, 0, 0}));
  EXPECT_EQ(m.status, 5);
}

TEST_F(Resume, TagMappingStartsAfterTheEntriesHeld) {
  Message m;
  CmMsgContext ctx = m.context();
  ASSERT_EQ(cm_GetTagMappingList(4, 10, &ctx), CM_SUCCESS);
  EXPECT_EQ(m.sent(), (Bytes{0x58, 0x02, 0x20, 0x70, 0x24, 0x04, 10, 0}));

  // Four entries held: the start grows by two.
  ASSERT_EQ(feed(m, {0xD8, 0, 6, 0, 1, 'a', 'b', 0, 2, 1, 2, 3, 4, 0}, cm_AccumulateTagMappingListReply), CM_SUCCESS);
  ctx = m.context();
  ASSERT_EQ(cm_GetTagMappingList(4, 10, &ctx), CM_SUCCESS);
  EXPECT_EQ(m.sent(), (Bytes{0x58, 0x02, 0x20, 0x70, 0x24, 0x04, 12, 0}));
  EXPECT_EQ(checkpoints(), 0);

  struct Case {
    const char* name;
    Bytes packet;
  };
  const Case refused[] = {
      {"entry length with the top bit", {0xD8, 0, 6, 0, 0x80, 0, 0}},
      {"entry running past the data", {0xD8, 0, 6, 0, 1, 'a', 2, 'b'}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Message bad;
    ASSERT_EQ(feed(bad, c.packet, cm_AccumulateTagMappingListReply), CM_SUCCESS);
    ctx = bad.context();
    const Bytes untouched = bad.request;
    EXPECT_EQ(cm_GetTagMappingList(4, 10, &ctx), kCmUnreadableReply);
    EXPECT_EQ(bad.request, untouched);
  }
  // An odd number of entries: the checkpoint, and the start grows by half.
  Message odd;
  ASSERT_EQ(feed(odd, {0xD8, 0, 6, 0, 0, 0, 0}, cm_AccumulateTagMappingListReply), CM_SUCCESS);
  ctx = odd.context();
  ASSERT_EQ(cm_GetTagMappingList(4, 10, &ctx), CM_SUCCESS);
  EXPECT_EQ(odd.sent().back(), 0);
  EXPECT_EQ(odd.sent()[6], 11);
  EXPECT_EQ(checkpoints(), 1);
}

}  // namespace

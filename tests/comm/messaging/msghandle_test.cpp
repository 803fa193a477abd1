// Message handles: reference counts, the reply accessors (always within the
// reply's recorded length), the dump and the builders' view of the record.
#include "comm/messaging/msghandle.h"

#include <gtest/gtest.h>

#include <vector>

#include "comm/core/asalloc.h"
#include "comm/messaging/completion.h"
#include "comm/messaging/globals.h"
#include "comm/packetserver/metavalue.h"
#include "tests/comm/messaging/messaging_testlib.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Handle {
  QxMsgHandle* h = nullptr;
  Handle() { EXPECT_EQ(QxCreateSyncMsgHandle(&h), S_OK); }
  ~Handle() {
    if (h) h->Release();
  }
  void reply(const Bytes& r) { ASSERT_EQ(h->InitHandleForTesting(nullptr, 0, r.data(), uint32_t(r.size())), S_OK); }
};

TEST(MsgHandle, FreshHandle) {
  Handle m;
  const QxMSGHANDLE* r = m.h->record();
  EXPECT_EQ(r->PacketID, kNoPacketId);
  EXPECT_EQ(r->attribReplyType, 3u);
  EXPECT_EQ(r->decodeReply, 1u);
  EXPECT_EQ(r->pAsync, nullptr);
  EXPECT_EQ(m.h->ref_count(), 1u);
  EXPECT_EQ(m.h->GetGeneralStatus(), kNoGeneralStatus);
  uint32_t size = 8;
  uint8_t out[8];
  EXPECT_EQ(m.h->GetMsgDataRaw(out, &size, nullptr), kQxENoReply);
  EXPECT_EQ(m.h->GetReplyRaw(out, &size), kQxENoReply);
  EXPECT_EQ(m.h->GetExtendedStatus(out, &size), kQxENoReply);
}

TEST(MsgHandle, AsyncHandleOwnsItsCompletionObject) {
  QxMsgHandle* h = nullptr;
  HANDLE event = nullptr;
  ASSERT_EQ(QxCreateAsyncMsgHandle(&h, &event), S_OK);
  ASSERT_NE(h->record()->pAsync, nullptr);
  EXPECT_EQ(event, h->record()->pAsync->event);
  EXPECT_EQ(h->Release(), 0u);
}

// Reply data by general status and extended words; every case also with the
// reply cut short of what its header claims.
TEST(MsgHandle, MsgDataRaw) {
  struct Case {
    const char* name;
    Bytes reply;
    HRESULT result;
    Bytes data;
  };
  const Case cases[] = {
      {"plain", {0xCC, 0, 0, 0, 1, 2, 3, 4, 5, 6}, S_OK, {1, 2, 3, 4, 5, 6}},
      {"status 0x1E, one word", {0xCC, 0, 0x1E, 1, 0xAA, 0xBB, 7, 8}, S_OK, {7, 8}},
      {"status 0x0A", {0xCC, 0, 0x0A, 0, 9}, S_OK, {9}},
      {"status 0x05", {0xCC, 0, 0x05, 0, 9}, kQxECipStatus, {}},
      {"header only", {0xCC, 0, 0, 0}, S_OK, {}},
      {"words beyond the reply", {0xCC, 0, 0, 3, 1, 2}, kQxENoReply, {}},
      {"shorter than a header", {0xCC, 0, 0}, kQxENoReply, {}},
      {"service byte 0", {0, 0, 0, 0, 1}, kQxENoReply, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle m;
    m.reply(c.reply);
    uint8_t out[16] = {};
    uint32_t size = sizeof out;
    EXPECT_EQ(m.h->GetMsgDataRaw(out, &size, nullptr), c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(Bytes(out, out + size), c.data);
    }
  }
}

TEST(MsgHandle, ShortBuffersGetTheNeededSize) {
  Handle m;
  m.reply({0xCC, 0, 0x1E, 2, 1, 2, 3, 4, 10, 11, 12, 13, 14, 15});
  uint8_t out[8] = {};
  uint32_t size = 4;
  EXPECT_EQ(m.h->GetMsgDataRaw(out, &size, nullptr), kQxEBufferTooSmall);
  EXPECT_EQ(size, 6u);
  size = 3;
  EXPECT_EQ(m.h->GetExtendedStatus(out, &size), kQxEBufferTooSmall);
  EXPECT_EQ(size, 4u);
  size = 4;
  ASSERT_EQ(m.h->GetExtendedStatus(out, &size), S_OK);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));
  size = 13;
  EXPECT_EQ(m.h->GetReplyRaw(nullptr, &size), kQxEBufferTooSmall);
  EXPECT_EQ(size, 14u);
}

// Multiple Service Packet replies: counts, offsets and embedded headers are
// all checked against the reply's length.
TEST(MsgHandle, EmbeddedReplies) {
  // count 2, offsets 6 and 10 from the data; embedded replies 0x81 00 00 00
  // and 0x81 00 05 01 EE EE.
  const Bytes two{0x8A, 0, 0, 0, 2, 0, 6, 0, 10, 0, 0x81, 0, 0, 0, 0x81, 0, 5, 1, 0xEE, 0xEE};
  const Bytes wide{0x8A, 0, 0, 0, 0xFF, 0xFF, 1, 0, 0, 0, 10, 0, 0, 0, 0x81, 0, 7, 0};
  struct Case {
    const char* name;
    Bytes reply;
    uint32_t index;
    uint16_t status;
    HRESULT extended;
  };
  const Case cases[] = {
      {"first", two, 0, 0, S_OK},
      {"second", two, 1, 5, S_OK},
      {"beyond the count", two, 2, kNoGeneralStatus, kQxEIndexOutOfRange},
      {"32-bit form", wide, 0, 7, S_OK},
      {"not a multiple reply", {0xCC, 0, 0, 0, 2, 0}, 0, kNoGeneralStatus, kQxENoReply},
      {"count cut off", {0x8A, 0, 0, 0, 2}, 0, kNoGeneralStatus, kQxEIndexOutOfRange},
      {"offset table cut off", {0x8A, 0, 0, 0, 2, 0, 6, 0}, 1, kNoGeneralStatus, kQxEIndexOutOfRange},
      {"offset past the end", {0x8A, 0, 0, 0, 1, 0, 0xF0, 0, 0x81, 0, 0, 0}, 0, kNoGeneralStatus, kQxEIndexOutOfRange},
      {"embedded words past the end", {0x8A, 0, 0, 0, 1, 0, 4, 0, 0x81, 0, 5, 4}, 0, 5, kQxEIndexOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle m;
    m.reply(c.reply);
    EXPECT_EQ(m.h->GetGeneralStatus(c.index), c.status);
    uint8_t out[8];
    uint32_t size = sizeof out;
    EXPECT_EQ(m.h->GetExtendedStatus(out, &size, c.index), c.extended);
  }
  Handle m;
  m.reply(two);
  uint8_t out[4];
  uint32_t size = sizeof out;
  ASSERT_EQ(m.h->GetExtendedStatus(out, &size, 1), S_OK);
  EXPECT_EQ(Bytes(out, out + size), (Bytes{0xEE, 0xEE}));
}

TEST(MsgHandle, ReferenceCounts) {
  msgtest::LogCapture log;
  Handle m;
  AddrefMsgHandle(m.h);
  EXPECT_EQ(m.h->ref_count(), 2u);
  EXPECT_EQ(m.h->app_ref_count(), 1u);
  // A send still holds the handle: the caller may not reset it.
  QxMsgHandle* held = m.h;
  EXPECT_EQ(QxResetSyncMsgHandle(&m.h), kQxEHandleInUse);
  EXPECT_EQ(m.h, held);
  ReleaseMsgHandle(m.h);
  EXPECT_EQ(m.h->ref_count(), 1u);
  // No application reference left: refused, and the handle stays alive.
  ReleaseMsgHandle(m.h);
  EXPECT_TRUE(log.has("ZOLTRACOMM ATTEMPTED TO DELETE THE MESSAGE HANDLE!"));
  EXPECT_EQ(m.h->ref_count(), 1u);
  EXPECT_EQ(QxResetSyncMsgHandle(&m.h), S_OK);
  EXPECT_NE(m.h, nullptr);
  EXPECT_EQ(m.h->ref_count(), 1u);
}

TEST(MsgHandle, DumpPrintsAddressesAtFullWidth) {
  msgtest::Started started;
  msgtest::LogCapture log;
  Handle m;
  ASSERT_EQ(m.h->Dump(), S_OK);
  EXPECT_TRUE(log.has("Dump of MsgHandle Structure:"));
  EXPECT_TRUE(log.has("PacketID              = 0x0bad      (0-256 are valid)"));
  EXPECT_TRUE(log.has("attribReplyType       = 0x03"));
  char full[64];
  std::snprintf(full, sizeof full, "pHandle               = 0x%016llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(m.h->record())));
  EXPECT_TRUE(log.has(full)) << log.text();
}

TEST(MsgHandle, ContextPointsIntoTheRecord) {
  Handle m;
  QxMSGHANDLE* r = m.h->record();
  const CmMsgContext c = zc::msg_context(m.h);
  EXPECT_EQ(c.status, &r->status);
  EXPECT_EQ(c.requestLength, &r->SendSize);
  EXPECT_EQ(c.replyLength, &r->tmpBufSize);
  EXPECT_EQ(c.accumulated, &r->ReplyBuf);
  EXPECT_EQ(c.accumulatedLength, &r->ReplySize);
  EXPECT_EQ(c.accumulatedOwned, &r->allocatedByCM);
  // A merged reply the library allocated is freed with the handle.
  *c.accumulated = static_cast<uint8_t*>(as_alloc(16));
  *c.accumulatedLength = 16;
  *c.accumulatedOwned = 1;
}

// The objects a caller attaches are owned by the handle: replacing one frees
// the one before, attaching the same one again keeps it, and the handle frees
// what it holds when it goes (the sanitizer build reports a leak or a double
// free otherwise).
TEST(MsgHandle, AttachedObjectsBelongToTheHandle) {
  msgtest::Started started;
  const uint16_t target[6] = {1, 0x6B, 2, 7, 0, 0};
  auto values = [&] {
    QxASAAcMetadataValues* v = nullptr;
    EXPECT_EQ(QxCreateASAAcMetadataValues(&v, target, "Line"), S_OK);
    return v;
  };
  Handle m;
  EXPECT_EQ(m.h->GetMetadataValues(), nullptr);
  EXPECT_EQ(m.h->GetDataLogTagTrigger(), nullptr);

  QxASAAcMetadataValues* first = values();
  ASSERT_NE(first, nullptr);
  m.h->SetMetadataValues(first);
  EXPECT_EQ(m.h->GetMetadataValues(), first);
  m.h->SetMetadataValues(first);
  ASSERT_EQ(m.h->GetMetadataValues(), first);
  EXPECT_EQ(first->GetQualifier(), "Line") << "still alive";
  QxASAAcMetadataValues* second = values();
  m.h->SetMetadataValues(second);
  EXPECT_EQ(m.h->GetMetadataValues(), second);

  auto* trigger = new QxDataLogTagTrigger{{1, 2}, {3}, {"Tag_1", "Tag_2"}};
  m.h->SetDataLogTagTrigger(trigger);
  m.h->SetDataLogTagTrigger(trigger);
  ASSERT_EQ(m.h->GetDataLogTagTrigger(), trigger);
  EXPECT_EQ(trigger->texts.size(), 2u) << "still alive";
  auto* next = new QxDataLogTagTrigger{{}, {4, 5, 6}, {"Tag_3"}};
  m.h->SetDataLogTagTrigger(next);
  EXPECT_EQ(m.h->GetDataLogTagTrigger(), next);

  // A reset handle starts with nothing attached.
  ASSERT_EQ(QxResetSyncMsgHandle(&m.h), S_OK);
  EXPECT_EQ(m.h->GetMetadataValues(), nullptr);
  EXPECT_EQ(m.h->GetDataLogTagTrigger(), nullptr);
  m.h->SetDataLogTagTrigger(new QxDataLogTagTrigger{{7}, {8}, {}});
  m.h->SetMetadataValues(values());
}

}  // namespace

// Attribute service requests: exact bytes, the Get Attribute List
// continuation and merge, and the room rules of the Set requests.
#include "comm/messages/attrlist.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "comm/core/classrev.h"
#include "comm/core/ioi.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/resume.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"
#include "tests/comm/messages/msgcontext.h"
#include "tests/comm/messages/pathfixture.h"

namespace {

using msgtest::Bytes;
using msgtest::Message;

// Each test runs on top of PathFixture with the shipped attribute definitions selected. TearDown
// resets the registered classes before the base teardown, which is the reverse of the order in
// SetUp.
class AttrList : public msgtest::PathFixture {
 protected:
  void SetUp() override {
    msgtest::PathFixture::SetUp();
    adftest::use_shipped();
  }
  void TearDown() override {
    as_ResetRegisteredClasses();
    msgtest::PathFixture::TearDown();
  }
};

// A Get Attribute List entry: attribute, status 0, no extended words, a u16 value.
Bytes entry(uint16_t attribute) {
  // Layout of the six bytes: the attribute as a little-endian u16, two zero bytes (status and
  // extended word count), then attribute * 3 as the value. Only the low byte of that product is
  // kept, so attribute 5 gives {5, 0, 0, 0, 15, 0}.
  return {uint8_t(attribute), uint8_t(attribute >> 8), 0, 0, uint8_t(attribute * 3), 0};
}
// Builds a whole list reply from a six-byte header and one entry per attribute, for attributes
// first through first + count - 1. For example, listReply(6, 1, 4) is 6 + 4 x 6 = 30 bytes long.
Bytes listReply(uint8_t status, uint16_t first, uint16_t count) {
  // The header is 0x83, 0, the status, 0, then the count as a u16. Only the low byte is written,
  // so count must stay below 256.
  Bytes r = {0x83, 0, status, 0, uint8_t(count), 0};
  // first + count is computed as int, so the bound cannot wrap at 65535.
  for (uint16_t a = first; a < first + count; ++a) {
    const Bytes e = entry(a);
    r.insert(r.end(), e.begin(), e.end());
  }
  return r;
}

TEST_F(AttrList, GetAttributeListOfTwoAttributes) {
  // list[0] is the count, here 2, and attributes 1 and 2 follow it.
  uint16_t list[] = {2, 1, 2};
  Message m;
  CmMsgContext ctx = m.context();
  ASSERT_EQ(cm_GetAttributesList(path(0x6B, 5), list, &ctx), CM_SUCCESS);
  // After the six request and path bytes come the count word 2 and the attribute words 1 and 2,
  // all little-endian.
  EXPECT_EQ(m.sent(), (Bytes{0x03, 0x02, 0x20, 0x6B, 0x24, 0x05, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00}));
}

TEST_F(AttrList, PartialRepliesMergeIntoTheWholeReplyAndTheRestIsAskedFor) {
  // list[0] = 10 is the count; the loop fills attributes 1..10 into list[1..10].
  uint16_t list[11] = {10};
  for (uint16_t i = 1; i <= 10; ++i) list[i] = i;
  Message m;
  CmMsgContext ctx = m.receive(listReply(6, 1, 4));
  ASSERT_EQ(cm_AccumulateAttributesListReply(&ctx), CM_SUCCESS);
  // The partial status 6 of the first reply is kept in the message. This is what makes the next
  // request a continuation.
  EXPECT_EQ(m.status, 6);
  // A fresh context from the same message still carries the four merged entries and status 6.
  ctx = m.context();
  ASSERT_EQ(cm_GetAttributesList(path(0x6B, 5), list, &ctx), CM_SUCCESS);
  // Only the rest is asked for: count 10 - 4 = 6, then attributes 5..10.
  EXPECT_EQ(m.sent(), (Bytes{0x03, 0x02, 0x20, 0x6B, 0x24, 0x05, 6, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 10, 0}));
  ctx = m.receive(listReply(0, 5, 6));
  ASSERT_EQ(cm_AccumulateAttributesListReply(&ctx), CM_SUCCESS);
  EXPECT_EQ(m.status, 0);
  // The two pieces merge into one reply with count 10 and the final status 0, exactly as if a
  // single reply had held all ten entries.
  EXPECT_EQ(m.merged(), listReply(0, 1, 10));

  // A failing continuation keeps the entries and marks the reply.
  Message f;
  ctx = f.receive(listReply(6, 1, 4));
  ASSERT_EQ(cm_AccumulateAttributesListReply(&ctx), CM_SUCCESS);
  ctx = f.receive(listReply(0x0A, 5, 1));
  ASSERT_EQ(cm_AccumulateAttributesListReply(&ctx), CM_SUCCESS);
  Bytes expected = listReply(0x0A, 1, 5);
  // Four entries plus one gives count 5. The header takes the failing status 0x0A.
  EXPECT_EQ(f.merged(), expected);
}

TEST_F(AttrList, AContinuationMustStayInsideTheCallersList) {
  struct Case {
    const char* name;
    Bytes merged;
  };
  // Each staged buffer is one that no continuation can be built from. In the first two, the
  // received entries leave nothing to ask for or exceed the list; in the last two, the header
  // itself is truncated.
  const Case cases[] = {
      {"holds as many as the list", listReply(6, 1, 3)},
      {"holds more than the list", listReply(6, 1, 4)},
      {"no count", {0x83, 0, 6, 0, 3}},
      {"shorter than its status block", {0x83, 0, 6, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t list[] = {3, 1, 2, 3};
    Message m;
    // The merged buffer and the partial status are staged directly, in the state the Accumulate
    // calls would leave them in.
    m.accumulated = static_cast<uint8_t*>(as_alloc(uint32_t(c.merged.size())));
    std::copy(c.merged.begin(), c.merged.end(), m.accumulated);
    m.accumulatedLength = uint32_t(c.merged.size());
    m.accumulatedOwned = 1;
    m.status = kCmPartialTransfer;
    CmMsgContext ctx = m.context();
    // The request is refused before anything is sent.
    EXPECT_EQ(cm_GetAttributesList(path(0x6B, 5), list, &ctx), kCmUnreadableReply);
    EXPECT_EQ(list[3], 3);  // the caller's list is not written
  }
  // A packet shorter than its header is not merged.
  Message m;
  // Three bytes is fewer than the six-byte header that listReply writes.
  CmMsgContext ctx = m.receive({0x83, 0, 6});
  EXPECT_EQ(cm_AccumulateAttributesListReply(&ctx), kCmUnreadableReply);
  EXPECT_EQ(m.accumulated, nullptr);
}

// The request is 6 path bytes + 2 count bytes + 6 bytes for each attribute, so all three come to
// 26. Two attributes come to 20, and the first alone needs 14. When nothing fits, len reports
// those 14 bytes and sent is 0.
TEST_F(AttrList, SetAttributeListFillsTheRoomAndSaysHowManyWent) {
  // Class 0xF5 instance 1: attributes 1, 2, 3 pack 4 bytes each; the whole list packs 2 + 3 x 6 = 20.
  const uint16_t list[] = {3, 1, 2, 3};
  const Bytes image(512, 0x11);
  const Bytes path5 = {0x04, 0x02, 0x20, 0xF5, 0x24, 0x01};
  struct Case {
    uint32_t capacity;
    CmStatus result;
    uint16_t sent;
    uint32_t length;
  };
  const Case cases[] = {
      {36, CM_SUCCESS, 3, 26},            // below the room: as packed
      {35, CM_SUCCESS, 3, 26},            // equal to the room: one by one, all go
      {30, CM_SUCCESS, 2, 20},            // past the room: the leading two
      {20, CM_REQUEST_TOO_LARGE, 0, 14},  // not even the first one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    Bytes out(c.capacity, 0xEE);
    uint32_t len = c.capacity;
    // sent starts at 99 so that every case, including the failing one, shows it was written.
    uint16_t sent = 99;
    ASSERT_EQ(cm_SetAttributesList(path(0xF5, 1), list, image.data(), uint32_t(image.size()), &sent, out.data(), &len),
              c.result);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(len, c.length);
    if (c.result != CM_SUCCESS) continue;
    EXPECT_TRUE(std::equal(path5.begin(), path5.end(), out.begin()));
    // The low byte of the count word comes right after the six path bytes.
    EXPECT_EQ(out[6], c.sent);  // the count word
  }
}

TEST_F(AttrList, SetAttributesAllLeavesTheReserveFree) {
  adftest::use_own();
  adftest::write("CIP102r03v01.ADF",
                 ".NAME = \"Pad\"\n.PREFIX = \"P\"\n.BASEPREFIX = \"OA\"\n"
                 "\"A\" BITS32 1 END 1 SV 0x1\n"
                 "\"B\" BITS16 1 END 2 SV 0x2\n"
                 "\"C\" BITS8 1 END 3 SV 0x4\n"
                 "\"D\" BITS32 1 END 4 NS 0x8\n"
                 ".ENDIA\n.ENDCA\n");
  // The image holds A in 1..4, B in 5 and 6, C in 7 and D in 8..11. The request takes 1..7 plus
  // one pad byte and leaves out D, which is marked NS.
  const Bytes image = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // The settable values pack to 8 bytes (padded to even).
  Bytes out(32, 0xEE);
  // The request is 6 + 8 = 14 bytes. It is accepted with a capacity of 24 but not 23, so the
  // capacity must exceed the request by 10.
  uint32_t len = 24;
  ASSERT_EQ(cm_SetAttributesAll(path(0x66, 1), image.data(), uint32_t(image.size()), out.data(), &len), CM_SUCCESS);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), (Bytes{0x02, 0x02, 0x20, 0x66, 0x24, 0x01, 1, 2, 3, 4, 5, 6, 7, 0}));
  len = 23;
  EXPECT_EQ(cm_SetAttributesAll(path(0x66, 1), image.data(), uint32_t(image.size()), out.data(), &len),
            CM_INSTANCE_DATA_TOO_LARGE);
  len = 10;  // a capacity below the reserve never wraps into a large room
  EXPECT_EQ(cm_SetAttributesAll(path(0x66, 1), image.data(), uint32_t(image.size()), out.data(), &len),
            CM_INSTANCE_DATA_TOO_LARGE);
  // An image too small for its values: nothing is built.
  len = 64;
  // Two bytes cannot hold the settable values. The call fails, records one checkpoint and leaves
  // len at 64.
  EXPECT_EQ(cm_SetAttributesAll(path(0x66, 1), image.data(), 2, out.data(), &len), CM_ATTRIBUTE_NOT_PACKED);
  EXPECT_EQ(checkpoints(), 1);
  EXPECT_EQ(len, 64u);
}

TEST_F(AttrList, SingleAttributeServicesNameTheAttributeInThePath) {
  const Bytes image(512, 0x22);
  Bytes out(64);
  uint32_t len = uint32_t(out.size());
  ASSERT_EQ(cm_GetAttributeSingle(path(0xF5, 1), 3, out.data(), &len), CM_SUCCESS);
  // Naming the attribute adds one path segment, 0x30 0x03, and raises the path word count from 2
  // to 3.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), (Bytes{0x0E, 0x03, 0x20, 0xF5, 0x24, 0x01, 0x30, 0x03}));
  len = uint32_t(out.size());
  ASSERT_EQ(cm_SetAttributeSingle(path(0xF5, 1), 3, image.data(), uint32_t(image.size()), out.data(), &len),
            CM_SUCCESS);
  // Set Attribute Single appends the four value bytes of attribute 3 from the 0x22 image.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len),
            (Bytes{0x10, 0x03, 0x20, 0xF5, 0x24, 0x01, 0x30, 0x03, 0x22, 0x22, 0x22, 0x22}));
  len = uint32_t(out.size());
  ASSERT_EQ(cm_GetAttributesAll(path(0xF5, 1), out.data(), &len), CM_SUCCESS);
  // Get Attributes All carries the path only.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), (Bytes{0x01, 0x02, 0x20, 0xF5, 0x24, 0x01}));
  len = uint32_t(out.size());
  ASSERT_EQ(cm_ApplyAttributes(path(0xF5, 1), out.data(), &len), CM_SUCCESS);
  EXPECT_EQ(out[0], 0x0D);
}

TEST_F(AttrList, CreateAttrListOfTheIdentityAndOfATable) {
  uint16_t list[16] = {};
  // The arguments are class, instance, list, capacity in words, and a final flag. Class 1 instance
  // 0 gives the one-entry list {1, 1}.
  cm_CreateAttrList(1, 0, list, 16, 0);
  EXPECT_EQ(std::vector<uint16_t>(list, list + 2), (std::vector<uint16_t>{1, 1}));
  cm_CreateAttrList(1, 1, list, 16, 0);
  EXPECT_EQ(std::vector<uint16_t>(list, list + 8), (std::vector<uint16_t>{7, 1, 2, 3, 4, 5, 6, 7}));
  cm_CreateAttrList(1, 1, list, 16, 1);
  EXPECT_EQ(list[0], 0);
  // With a capacity of 4 words, the count word leaves room for three attributes, so the count is
  // 3.
  cm_CreateAttrList(1, 1, list, 4, 0);  // cut at the capacity
  EXPECT_EQ(std::vector<uint16_t>(list, list + 4), (std::vector<uint16_t>{3, 1, 2, 3}));
  // With the flag set, class 0xF5 instance 1 gives attributes 3, 5 and 6, while class 1 instance 1
  // gave an empty list.
  cm_CreateAttrList(0xF5, 1, list, 16, 1);
  EXPECT_EQ(std::vector<uint16_t>(list, list + 4), (std::vector<uint16_t>{3, 3, 5, 6}));
}

// Class 0xF5 instance 1: attributes 1, 2 and 3 are u32 values at 0, 4 and 8
// of the structure.
const Bytes kListReply = {3, 0,                                 // three entries
                          1, 0, 0, 0, 0x11, 0x22, 0x33, 0x44,   // attribute 1, status 0, its value
                          2, 0, 8, 1, 0x05, 0x00,               // attribute 2, status 8 with one word
                          3, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4};  // attribute 3
// The table-sized structure is filled with 0xEE so that any byte the parse leaves alone stays
// visible.
Bytes structure() { return Bytes(oa_TableSize(0xF5, 1), 0xEE); }

TEST_F(AttrList, ListReplyFillsTheAttributesWithStatusZero) {
  Bytes s = structure();
  ASSERT_GE(s.size(), 12u);
  ASSERT_EQ(cm_ParseAttributesListReply(0xF5, 1, s.data(), uint32_t(s.size()), kListReply.data(),
                                        uint32_t(kListReply.size())),
            CM_SUCCESS);
  // Attribute 2 failed with status 8 and carries one extended word (0x0005) but no value. Its
  // bytes 4..7 therefore keep 0xEE, while attributes 1 and 3 land at offsets 0 and 8.
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 12),
            (Bytes{0x11, 0x22, 0x33, 0x44, 0xEE, 0xEE, 0xEE, 0xEE, 0xA1, 0xA2, 0xA3, 0xA4}));
  // Without a structure the reply is only checked.
  EXPECT_EQ(cm_ParseAttributesListReply(0xF5, 1, nullptr, 0, kListReply.data(), uint32_t(kListReply.size())),
            CM_SUCCESS);
  // Entries that all failed hold no attribute data.
  const Bytes failed = {1, 0, 2, 0, 8, 0};
  EXPECT_EQ(cm_ParseAttributesListReply(0xF5, 1, s.data(), uint32_t(s.size()), failed.data(), uint32_t(failed.size())),
            CM_NO_ATTRIBUTE_DATA);
}

TEST_F(AttrList, EveryCutReplyIsRefusedWithoutReadingPastIt) {
  // Every proper prefix of kListReply, including the empty one, is refused. Each prefix sits in a
  // buffer of exactly its own length, allocating 1 byte when n is 0. The structure is left
  // untouched even when whole entries precede the cut.
  for (size_t n = 0; n < kListReply.size(); ++n) {
    SCOPED_TRACE(n);
    const std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
    std::copy(kListReply.begin(), kListReply.begin() + n, cut.get());
    Bytes s = structure();
    EXPECT_EQ(cm_ParseAttributesListReply(0xF5, 1, s.data(), uint32_t(s.size()), cut.get(), uint32_t(n)),
              CM_NO_ATTRIBUTE_DATA);
    EXPECT_EQ(s, structure());
  }
  // A single value cut short is not unpacked.
  const Bytes value = {0xA1, 0xA2, 0xA3, 0xA4};
  // Cuts of 1 to 3 bytes of the 4-byte attribute 3 fail. A length of 0 is accepted instead, as
  // SingleReplyUnpacksOneValue shows.
  for (size_t n = 1; n < value.size(); ++n) {
    SCOPED_TRACE(n);
    const std::unique_ptr<uint8_t[]> cut(new uint8_t[n]);
    std::copy(value.begin(), value.begin() + n, cut.get());
    Bytes s = structure();
    EXPECT_EQ(cm_ParseAttributeSingleReply(0xF5, 1, 3, s.data(), uint32_t(s.size()), cut.get(), uint32_t(n)),
              kCmValueNotParsed);
  }
}

TEST_F(AttrList, ListReplyBeyondTheStagingLimitsIsRefusedAfterTheWarnings) {
  struct Limit {
    const char* name;
    uint16_t withValues, withoutValues;
    CmStatus result;
    int dataWarnings, statusWarnings;
  };
  // Each entry with a value is 8 bytes and each status-only entry is 4 bytes. The two status cases
  // differ by two entries, or 8 bytes, and fall on either side of the limit. Past any limit, the
  // whole reply is refused.
  const Limit limits[] = {
      {"values of 8192 bytes", 2048, 0, CM_NO_ATTRIBUTE_DATA, 1, 1},
      {"status data of 8004 bytes", 1, 1999, CM_NO_ATTRIBUTE_DATA, 0, 1},
      {"status data of 7996 bytes", 1, 1997, CM_SUCCESS, 0, 0},
  };
  for (const Limit& c : limits) {
    SCOPED_TRACE(c.name);
    clear_log();
    // The entry count needs both bytes here; for example, 2048 entries is 0x00, 0x08.
    Bytes reply = {uint8_t(c.withValues + c.withoutValues), uint8_t((c.withValues + c.withoutValues) >> 8)};
    for (uint16_t i = 0; i < c.withValues; ++i) reply.insert(reply.end(), {1, 0, 0, 0, 1, 2, 3, 4});
    for (uint16_t i = 0; i < c.withoutValues; ++i) reply.insert(reply.end(), {2, 0, 8, 0});
    Bytes s = structure();
    checkpoints();
    EXPECT_EQ(cm_ParseAttributesListReply(0xF5, 1, s.data(), uint32_t(s.size()), reply.data(), uint32_t(reply.size())),
              c.result);
    EXPECT_EQ(commlog::count("WARNING: Internal Attribute DATA Buffer Overflow!"), c.dataWarnings);
    EXPECT_EQ(commlog::count("WARNING: Internal Attribute STATUS DATA Buffer Overflow!"), c.statusWarnings);
    // Each warning comes with exactly one checkpoint.
    EXPECT_EQ(checkpoints(), c.dataWarnings + c.statusWarnings);
  }
}

TEST_F(AttrList, GetAllReplyOfAnotherLengthIsParsedWithAWarning) {
  adftest::use_own();
  adftest::write("CIP102r03v01.ADF",
                 ".NAME = \"Pad\"\n.PREFIX = \"P\"\n.BASEPREFIX = \"OA\"\n"
                 "\"A\" BITS32 1 END 1 SV 0x1\n"
                 "\"B\" BITS16 1 END 2 SV 0x2\n"
                 ".ENDIA\n.ENDCA\n");
  // A is 4 bytes and B is 2, so the structure and an exact reply are both 6 bytes.
  const Bytes whole = {1, 2, 3, 4, 5, 6};
  struct Case {
    Bytes reply;
    uint16_t failures;
    int warnings;
  };
  // A seventh byte still leaves both values parsed and counts no failure, but it logs one
  // size-mismatch warning.
  const Case cases[] = {
      {whole, 0, 0}, {{1, 2, 3, 4, 5, 6, 7}, 0, 1},  // one byte longer than the values
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.size());
    clear_log();
    Bytes s(oa_TableSize(0x66, 1), 0xEE);
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(
        cm_ParseAttributesAllReply(0x66, 1, s.data(), uint32_t(s.size()), c.reply.data(), uint32_t(c.reply.size())),
        c.failures);
    EXPECT_EQ(s, whole);
    EXPECT_EQ(commlog::count("WARNING:  Get Attributes All data size mismatch!"), c.warnings);
  }
  // Every cut of the reply, in a buffer of exactly its size: a value that does
  // not fit is counted, never read past.
  for (size_t n = 1; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    const std::unique_ptr<uint8_t[]> cut(new uint8_t[n]);
    std::copy(whole.begin(), whole.begin() + n, cut.get());
    Bytes s(6, 0xEE);
    // A cut anywhere from 1 to 5 bytes leaves at least one value without its bytes.
    EXPECT_GE(cm_ParseAttributesAllReply(0x66, 1, s.data(), uint32_t(s.size()), cut.get(), uint32_t(n)), 1);
  }
  // A missing structure or length parses nothing.
  Bytes s(6, 0xEE);
  EXPECT_EQ(cm_ParseAttributesAllReply(0x66, 1, nullptr, 6, whole.data(), 6), 0);
  EXPECT_EQ(cm_ParseAttributesAllReply(0x66, 1, s.data(), 6, whole.data(), 0), 0);
  EXPECT_EQ(s, Bytes(6, 0xEE));
}

TEST_F(AttrList, SingleReplyUnpacksOneValue) {
  const Bytes value = {0xA1, 0xA2, 0xA3, 0xA4};
  Bytes s = structure();
  ASSERT_EQ(cm_ParseAttributeSingleReply(0xF5, 1, 3, s.data(), uint32_t(s.size()), value.data(), 4), CM_SUCCESS);
  // Attribute 3 sits at offset 8 of the structure.
  EXPECT_EQ(Bytes(s.begin() + 8, s.begin() + 12), value);
  // Attribute 99 is not in the class, so nothing is parsed.
  EXPECT_EQ(cm_ParseAttributeSingleReply(0xF5, 1, 99, s.data(), uint32_t(s.size()), value.data(), 4),
            kCmValueNotParsed);
  // A null structure and an empty value are both accepted.
  EXPECT_EQ(cm_ParseAttributeSingleReply(0xF5, 1, 3, nullptr, 0, value.data(), 4), CM_SUCCESS);
  EXPECT_EQ(cm_ParseAttributeSingleReply(0xF5, 1, 3, s.data(), uint32_t(s.size()), value.data(), 0), CM_SUCCESS);
}

}  // namespace

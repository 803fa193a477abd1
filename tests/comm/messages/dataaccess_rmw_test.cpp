// The read-modify-write requests of the offset object (class 0x6A): the
// word form of Write Data (service 0x4E: u16 byte count, the OR words, the
// AND words) and the byte form of Offset Write (service 0x51: u32 offset,
// change flag, u16 length, the OR bytes, the AND bytes), built byte for byte,
// and the lengths the three-word masks cannot carry refused before a byte is
// read from them.
#include <gtest/gtest.h>

#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/classrev.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/dataaccess.h"
#include "comm/messages/itemstore.h"
#include "tests/comm/messages/adftest.h"
#include "tests/comm/messages/msgcontext.h"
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

constexpr uint32_t kOr[kCmMaskWords] = {0x11223344, 0x55667788, 0x99AABBCC};
constexpr uint32_t kAnd[kCmMaskWords] = {0xF0F0F0F0, 0x0F0F0F0F, 0xFF00FF00};

// The first n bytes of three little-endian words.
Bytes mask_bytes(const uint32_t (&words)[kCmMaskWords], size_t n) {
  Bytes all;
  for (uint32_t w : words) {
    const Bytes b = le32(w);
    all.insert(all.end(), b.begin(), b.end());
  }
  return Bytes(all.begin(), all.begin() + n);
}

class ReadModifyWrite : public msgtest::PathFixture {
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
  RWDItemStore* masked(uint16_t length) {
    stores_.push_back(cm_AllocateRWD());
    RWDItemStore* s = stores_.back();
    cm_SetLength16(s, length);
    cm_SetOrMasks(s, kOr);
    cm_SetAndMasks(s, kAnd);
    return s;
  }

 private:
  std::vector<RWDItemStore*> stores_;
};

TEST_F(ReadModifyWrite, WordFormCarriesAtMostThreeWords) {
  struct Case {
    uint16_t words;
    CmStatus status;
  };
  const Case cases[] = {{1, CM_SUCCESS}, {3, CM_SUCCESS}, {4, CM_MISSING_ITEM}, {200, CM_MISSING_ITEM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    RWDItemStore* s = masked(c.words);
    msgtest::Message m;
    CmMsgContext ctx = m.context();
    ASSERT_EQ(cm_WriteData16(path(0x6A, 1), s, &ctx), c.status);
    if (c.status != CM_SUCCESS) continue;
    const size_t n = 4u * c.words;
    EXPECT_EQ(m.sent(),
              cat({{0x4E, 0x02, 0x20, 0x6A, 0x24, 0x01}, le16(uint16_t(n)), mask_bytes(kOr, n), mask_bytes(kAnd, n)}));
  }
}

TEST_F(ReadModifyWrite, OffsetFormCarriesAtMostTwelveBytes) {
  struct Case {
    uint16_t bytes;
    CmStatus status;
  };
  const Case cases[] = {{1, CM_SUCCESS}, {12, CM_SUCCESS}, {13, CM_MISSING_ITEM}, {400, CM_MISSING_ITEM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    RWDItemStore* s = masked(c.bytes);
    cm_SetOffset32(s, 0x01020304);
    cm_SetLogChangeValue(s, 1);
    msgtest::Message m;
    CmMsgContext ctx = m.context();
    ASSERT_EQ(cm_OffsetWriteData16(path(0x6A, 1), s, &ctx), c.status);
    if (c.status != CM_SUCCESS) continue;
    EXPECT_EQ(m.sent(), cat({{0x51, 0x02, 0x20, 0x6A, 0x24, 0x01},
                             le32(0x01020304),
                             {1},
                             le16(c.bytes),
                             mask_bytes(kOr, c.bytes),
                             mask_bytes(kAnd, c.bytes)}));
  }
}

}  // namespace

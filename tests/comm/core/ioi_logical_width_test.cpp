// Logical segments take the smallest of their three wire forms: one byte up
// to 0xFF, a padded 16-bit word up to 0xFFFF, a padded 32-bit word beyond.
#include <gtest/gtest.h>

#include <vector>

#include "comm/core/claparams.h"
#include "comm/core/ioipath.h"
#include "tests/comm/core/commlog.h"

namespace {

using Bytes = std::vector<uint8_t>;

class IoiLogicalWidth : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    as_SetVerbose(nullptr, "0");
  }
};

TEST_F(IoiLogicalWidth, EachValueTakesTheSmallestFormThatHoldsIt) {
  struct Case {
    uint32_t element;
    Bytes expected;  // byte-size form: size in words, class 0x6B, the element
  };
  const Case cases[] = {
      {0xFF, {0x02, 0x20, 0x6B, 0x28, 0xFF}},
      {0x100, {0x03, 0x20, 0x6B, 0x29, 0x00, 0x00, 0x01}},
      {0xFFFF, {0x03, 0x20, 0x6B, 0x29, 0x00, 0xFF, 0xFF}},
      {0x10000, {0x04, 0x20, 0x6B, 0x2A, 0x00, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    QxIOI* head = as_CreateIOIWithValue(0x6B, IOI_CLASS);
    as_SetIOIValueLong(head, c.element, IOI_ELEMENT);
    Bytes out(as_EncodeIOILength(head, kIoiByteSizeForm), 0);
    out.resize(as_EncodeIOI(out.data(), head, kIoiByteSizeForm));
    EXPECT_EQ(out, c.expected);
    as_FreeIOI(head);
  }
}

}  // namespace

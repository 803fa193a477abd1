// The per-attribute override tables: which table selector a lookup takes a
// row from, and that a row added for the class attributes or for a selector
// above 1 reaches the value codec of the instance attributes.
#include "comm/messages/attroverride.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "comm/core/classrev.h"
#include "comm/messages/attrcodec.h"
#include "comm/messages/attrtable.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"

namespace {

// Rows are never removed: every case keys its rows on a class of its own.
TEST(OverrideTables, LookupSelectorRules) {
  struct Case {
    const char* what;
    uint16_t classId;
    uint16_t addedWith;
    uint16_t lookedUpWith;
    bool found;
  };
  const Case cases[] = {
      {"instance lookup, class attribute row", 0x7A01, 0, 1, true},
      {"instance lookup, row of a higher selector", 0x7A02, 3, 1, true},
      {"higher selector lookup, instance row", 0x7A03, 1, 7, true},
      {"same selector", 0x7A04, 1, 1, true},
      {"class lookup, class row", 0x7A05, 0, 0, true},
      {"class lookup, instance row", 0x7A06, 1, 0, false},
      {"class lookup, row of a higher selector", 0x7A07, 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(QxAddSpecialFormatEntry(c.classId, c.addedWith, 4, 0x1234), 0);
    ASSERT_NE(QxAddSpecialArraySizeEntry(c.classId, c.addedWith, 4, 2, 9), 0);
    uint16_t format = 0xBEEF;
    EXPECT_EQ(oa_GetSpecialFormat(c.classId, c.lookedUpWith, 4, &format), c.found ? 1 : 0);
    EXPECT_EQ(format, c.found ? 0x1234 : 0xBEEF);
    uint16_t count = 0xBEEF;
    EXPECT_EQ(oa_GetSpecialArraySize(c.classId, c.lookedUpWith, 4, 2, &count), c.found ? 1 : 0);
    EXPECT_EQ(count, c.found ? 9 : 0xBEEF);
    // The key still needs the same class, attribute and member.
    EXPECT_EQ(oa_GetSpecialFormat(c.classId, c.lookedUpWith, 5, &format), 0);
    EXPECT_EQ(oa_GetSpecialArraySize(c.classId, c.lookedUpWith, 4, 3, &count), 0);
    EXPECT_EQ(oa_GetSpecialFormat(c.classId + 0x100, c.lookedUpWith, 4, &format), 0);
  }
}

TEST(OverrideTables, FirstMatchingRowInTableOrderAnswers) {
  constexpr uint16_t kClass = 0x7B01;
  ASSERT_NE(QxAddSpecialFormatEntry(kClass, 2, 6, 0x0002), 0);
  ASSERT_NE(QxAddSpecialFormatEntry(kClass, 1, 6, 0x0001), 0);
  ASSERT_NE(QxAddSpecialFormatEntry(kClass, 0, 6, 0x0100), 0);
  // Adding compares the selector exactly: all three rows are distinct keys.
  EXPECT_EQ(QxAddSpecialFormatEntry(kClass, 1, 6, 0x0003), 0);
  uint16_t format = 0;
  EXPECT_EQ(oa_GetSpecialFormat(kClass, 1, 6, &format), 1);
  EXPECT_EQ(format, 0x0002);
  EXPECT_EQ(oa_GetSpecialFormat(kClass, 0, 6, &format), 1);
  EXPECT_EQ(format, 0x0100);

  ASSERT_NE(QxAddSpecialArraySizeEntry(kClass, 5, 6, 1, 4), 0);
  ASSERT_NE(QxAddSpecialArraySizeEntry(kClass, 1, 6, 1, 8), 0);
  EXPECT_EQ(QxAddSpecialArraySizeEntry(kClass, 5, 6, 1, 12), 0);
  uint16_t count = 0;
  EXPECT_EQ(oa_GetSpecialArraySize(kClass, 1, 6, 1, &count), 1);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(oa_GetSpecialArraySize(kClass, 0, 6, 1, &count), 0);
}

constexpr uint16_t kClass = 915;

// Attributes 1 and 2 alike: a count, an array of that many bytes, a second
// count and a second array of bytes (both arrays counted, room 128).
const char* const kFile =
    ".NAME = \"T\"\n.PREFIX = \"T\"\n.BASEPREFIX = \"OA\"\n"
    "\"\" BITS16|DEC 1 NEXT 1 NS 0x1\n"
    "\"First\" ARRAY|BITS8|HEX 0 NEXT\n"
    "\"\" BITS16|DEC 1 NEXT\n"
    "\"Second\" ARRAY|BITS8|HEX 0 ENDSTRUCT\n"
    "\"\" BITS16|DEC 1 NEXT 2 NS 0x2\n"
    "\"First\" ARRAY|BITS8|HEX 0 NEXT\n"
    "\"\" BITS16|DEC 1 NEXT\n"
    "\"Second\" ARRAY|BITS8|HEX 0 ENDSTRUCT\n"
    ".ENDIA\n"
    "\"Rev\" BITS16 1 END 1 NS 0\n"
    ".ENDCA\n";

class OverrideRowsInTheCodec : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    adftest::use_own();
    adftest::write("CIP915r01v01.ADF", kFile);
    ASSERT_EQ(ap_LoadClassRevision(kClass, 0), 0) << log();
  }
  void TearDown() override {
    as_ResetRegisteredClasses();
    commlog::Fixture::TearDown();
  }
  // Source bytes an instance-attribute copy takes.
  static size_t copied(uint16_t attribute, const std::vector<uint8_t>& source) {
    std::unique_ptr<uint8_t[]> src(new uint8_t[source.size()]);
    std::copy(source.begin(), source.end(), src.get());
    const zc::TransferResult r =
        zc::transfer_value(kClass, 1, attribute, {src.get(), source.size()}, {}, kTransferCopy);
    EXPECT_TRUE(r.ok);
    return r.source_used;
  }
};

TEST_F(OverrideRowsInTheCodec, RowsOfOtherSelectorsApplyToInstanceAttributes) {
  // Counts 2 and 5, then seven bytes: each array its own count takes all 11,
  // the first count for both takes 8.
  const std::vector<uint8_t> twoThenFive = {2, 0, 0xA1, 0xA2, 5, 0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
  EXPECT_EQ(copied(1, twoThenFive), 11u);
  EXPECT_EQ(copied(2, twoThenFive), 11u);
  ASSERT_NE(QxAddSpecialFormatEntry(kClass, 0, 1, kSpecialFirstCountRules), 0);
  ASSERT_NE(QxAddSpecialFormatEntry(kClass, 4, 2, kSpecialFirstCountRules), 0);
  EXPECT_EQ(copied(1, twoThenFive), 8u) << "a row added for the class attributes";
  EXPECT_EQ(copied(2, twoThenFive), 8u) << "a row added with selector 4";
}

}  // namespace

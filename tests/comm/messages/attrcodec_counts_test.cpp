// Counted arrays of one attribute under the special format bits: with 0x0020
// the first counted array fixes the count of every counted array after it;
// with 0x0040 as well, a first count of 65535 means none.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "comm/core/classrev.h"
#include "comm/messages/attrcodec.h"
#include "comm/messages/attroverride.h"
#include "comm/messages/attrtable.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"

namespace {

constexpr uint16_t kClass = 913;

// Attributes 1, 2 and 3 alike: a count, an array of that many bytes, a
// second count and a second array of bytes (both arrays of count 0:
// counted, room 128). Attribute 2 has special format 0x0020, attribute 3
// 0x0020 and 0x0040.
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
    "\"\" BITS16|DEC 1 NEXT 3 NS 0x4\n"
    "\"First\" ARRAY|BITS8|HEX 0 NEXT\n"
    "\"\" BITS16|DEC 1 NEXT\n"
    "\"Second\" ARRAY|BITS8|HEX 0 ENDSTRUCT\n"
    ".ENDIA\n"
    "\"Rev\" BITS16 1 END 1 NS 0\n"
    ".ENDCA\n";

using Bytes = std::vector<uint8_t>;

class CountedArrays : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    adftest::use_own();
    adftest::write("CIP913r01v01.ADF", kFile);
    ASSERT_EQ(ap_LoadClassRevision(kClass, 0), 0) << log();
    oa_AddSpecialFormatEntry(kClass, 1, 2, kSpecialFirstCountRules);
    oa_AddSpecialFormatEntry(kClass, 1, 3, kSpecialFirstCountRules | kSpecialMaxMeansZero);
  }
  void TearDown() override {
    as_ResetRegisteredClasses();
    commlog::Fixture::TearDown();
  }
};

TEST_F(CountedArrays, FirstCountRulesOfTheSpecialFormat) {
  struct Case {
    const char* what;
    uint16_t attribute;
    Bytes source;
    bool ok;
    size_t used;  // source bytes the copy takes
  };
  // Counts 2 and 5, then seven bytes: enough for either reading.
  const Bytes twoThenFive = {2, 0, 0xA1, 0xA2, 5, 0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
  // A first count of 65535 and a second of 1.
  const Bytes maxThenOne = {0xFF, 0xFF, 1, 0, 0xC1};
  const Case cases[] = {
      {"each array its own count", 1, twoThenFive, true, 11},
      {"the first count for both", 2, twoThenFive, true, 8},
      {"the first count for both, 65535 aside", 3, twoThenFive, true, 8},
      {"65535 means none", 3, maxThenOne, true, 4},
      {"65535 without that rule is a count", 2, maxThenOne, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<uint8_t[]> src(new uint8_t[c.source.size()]);
    std::copy(c.source.begin(), c.source.end(), src.get());
    const zc::TransferResult r =
        zc::transfer_value(kClass, 1, c.attribute, {src.get(), c.source.size()}, {}, kTransferCopy);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.source_used, c.used);
    }
  }
}

}  // namespace

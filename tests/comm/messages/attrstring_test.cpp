// String attribute values in instance data: the length field (one byte for
// an odd attribute size, two otherwise), the capacity and its bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/core/classrev.h"
#include "comm/messages/attrtable.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"

namespace {

constexpr uint16_t kClass = 916;

// Attribute 1: a 16-bit length and 8 characters (10 bytes); attribute 2: an
// 8-bit length and 8 characters (9 bytes).
const char* const kFile =
    ".NAME = \"T\"\n.PREFIX = \"T\"\n.BASEPREFIX = \"OA\"\n"
    "\"\" BITS16 1 NEXT 1 NS 0x1\n"
    "\"Name\" STRING 8 ENDSTRUCT\n"
    "\"\" BITS8 1 NEXT 2 NS 0x2\n"
    "\"Tag\" STRING 8 ENDSTRUCT\n"
    ".ENDIA\n"
    "\"Rev\" BITS16 1 END 1 NS 0\n"
    ".ENDCA\n";

using Bytes = std::vector<uint8_t>;

class StringValues : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    adftest::use_own();
    adftest::write("CIP916r01v01.ADF", kFile);
    ASSERT_EQ(ap_LoadClassRevision(kClass, 0), 0) << log();
    // The cases below rely on these sizes: a 2-byte length plus 8 characters gives 10, and a
    // 1-byte length plus 8 gives 9.
    ASSERT_EQ(oa_GetAttributeSize(kClass, 1, 1), 10u);
    ASSERT_EQ(oa_GetAttributeSize(kClass, 1, 2), 9u);
    checkpoints();
  }
  void TearDown() override {
    as_ResetRegisteredClasses();
    commlog::Fixture::TearDown();
  }
  // The text buffer is prefilled with 'x' and is at least one char, so data() is always valid.
  // Comparing the returned count with strlen requires the call to write a terminator within
  // textSize.
  static std::string get(uint16_t attribute, const Bytes& value, uint16_t textSize = 64) {
    std::vector<char> text(textSize ? textSize : 1, 'x');
    const uint16_t n = oa_GetStringAttributeValue(kClass, 1, attribute, value.data(), text.data(), textSize);
    const std::string s = textSize ? std::string(text.data()) : std::string();
    EXPECT_EQ(n, s.size());
    return s;
  }
};

TEST_F(StringValues, SetLaysOutTheLengthFieldByTheAttributeSize) {
  struct Case {
    const char* what;
    uint16_t attribute;
    const char* text;
    uint16_t result;
    Bytes image;  // the whole place after the call, from 0xEE throughout
  };
  // After a successful set, the bytes past the text are zeroed. A text that exactly fills the
  // capacity gets no terminator. A refused set leaves every 0xEE byte in place.
  const Case cases[] = {
      {"even size: two length bytes", 1, "abc", 1, {3, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0}},
      {"odd size: one length byte", 2, "abc", 1, {3, 'a', 'b', 'c', 0, 0, 0, 0, 0}},
      {"exactly the capacity", 2, "12345678", 1, {8, '1', '2', '3', '4', '5', '6', '7', '8'}},
      {"empty", 1, "", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"one past the capacity", 1, "123456789", 0, Bytes(10, 0xEE)},
      {"one past the capacity, odd size", 2, "123456789", 0, Bytes(9, 0xEE)},
      {"not an attribute of the class", 3, "a", 0, Bytes(9, 0xEE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes place(c.image.size(), 0xEE);
    EXPECT_EQ(oa_SetStringAttributeValue(kClass, 1, c.attribute, place.data(), c.text), c.result);
    EXPECT_EQ(place, c.image);
  }
}

TEST_F(StringValues, GetReadsNoFurtherThanTheCapacity) {
  EXPECT_EQ(get(1, {3, 0, 'a', 'b', 'c', 'z', 'z', 'z', 'z', 'z'}), "abc");
  EXPECT_EQ(get(2, {3, 'a', 'b', 'c', 'z', 'z', 'z', 'z', 'z'}), "abc");
  EXPECT_EQ(get(1, {8, 0, '1', '2', '3', '4', '5', '6', '7', '8'}), "12345678");
  EXPECT_EQ(checkpoints(), 0);
  // A length above the capacity (here 0x0109 and 200) is read as the capacity.
  EXPECT_EQ(get(1, {9, 1, '1', '2', '3', '4', '5', '6', '7', '8'}), "12345678");
  EXPECT_EQ(get(2, {200, '1', '2', '3', '4', '5', '6', '7', '8'}), "12345678");
  EXPECT_EQ(checkpoints(), 2);
  // The caller's buffer bounds the copy too.
  EXPECT_EQ(get(2, {5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}, 4), "abc");
  EXPECT_EQ(get(2, {5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}, 0), "");
  // Attribute 3 does not exist in this class, so the result is an empty string.
  EXPECT_EQ(get(3, {5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}), "");
}

TEST_F(StringValues, SetThenGetGivesTheTextBack) {
  for (uint16_t attribute : {1, 2}) {
    // Ten bytes are enough for either attribute, which are 10 and 9 bytes long.
    Bytes place(10, 0);
    ASSERT_EQ(oa_SetStringAttributeValue(kClass, 1, attribute, place.data(), "Line 4"), 1);
    EXPECT_EQ(get(attribute, place), "Line 4") << attribute;
  }
}

}  // namespace

// Attribute tables: rows, sizes, members, lists, notify masks, operation
// flags and their checks, name searches and the failed attributes of an
// attribute-list reply.
#include "comm/messages/attrtable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/core/classrev.h"
#include "comm/messages/adf.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"

namespace {

constexpr uint16_t kClass = 910;

// Attribute 1: three words; 2: 128 bytes (count 0); 3: a structure of two
// words repeated twice; 4: a nested structure; 5: a sized string; 6: an
// EPATH; then a row numbered 0x7FFE that ends the table.
const char* const kFile =
    ".NAME = \"T\"\n.PREFIX = \"T\"\n.BASEPREFIX = \"OA\"\n"
    "\"Words\" BITS16|DEC 3 END 3 NS 0x1\n"
    "\"Bytes\" BITS8 0 END 1 GA|G1 0x2\n"
    "\"Pairs\" STRUCTURE 2 NEXT 2 UN 0x4\n"
    "\"Lo\" BITS16 1 NEXT\n"
    "\"Hi\" BITS16 1 ENDSTRUCT\n"
    "\"Nested\" STRUCTURE 2 NEXT 0 CS|G5 0x8\n"
    "\"a\" BITS8 1 NEXT\n"
    "\"N\" STRUCTURE 3 NEXT\n"
    "\"b\" BITS16 1 ENDSTRUCT\n"
    "\"\" BITS16 1 NEXT 4 PS 0x10\n"
    "\"Text\" STRING 32 ENDSTRUCT\n"
    "\"Path\" EPATH 1 END 0 PA 0x8000000000000000\n"
    ".NUMBER = 0x7FFE\n"
    "\"Hidden\" BITS8 1 END 5 NS 0x20\n"
    "\"Hidden2\" BITS8 1 END 6 NS 0x40\n"
    ".ENDIA\n"
    "\"Rev\" BITS16 1 END 1 NS 0\n"
    ".ENDCA\n";

class AttrTable : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    adftest::use_own();
    adftest::write("CIP910r01v01.ADF", kFile);
    ASSERT_EQ(ap_LoadClassRevision(kClass, 0), 0) << log();
    clear_log();
    checkpoints();
  }
  void TearDown() override {
    as_ResetRegisteredClasses();
    commlog::Fixture::TearDown();
  }
};

TEST_F(AttrTable, RowsUpToTheEndMarker) {
  EXPECT_EQ(oa_NumberofAttributes(kClass, 1), 6);
  EXPECT_EQ(oa_NumberofAttributes(kClass, 0), 1);
  EXPECT_EQ(oa_NumberofGetAllAttributes(kClass, 1), 4);
  EXPECT_EQ(oa_GetAttributeID(kClass, 1, 5), 6);
  EXPECT_EQ(oa_GetAttributeID(kClass, 1, 6), kAttrNotFound) << "index equal to the row count";
  EXPECT_EQ(oa_GetAttributeIndex(kClass, 1, 4), 3);
  EXPECT_EQ(oa_GetAttributeIndex(kClass, 1, 0x7FFE), kAttrNotFound);
  EXPECT_EQ(ap_GetOperationsTableMask(kClass, 0, 1, 0x7FFE), 0u) << "rows behind the end marker are invisible";
  const ap_CIA* rows = ap_GetAttributeTable(kClass, 0, 1);
  EXPECT_EQ(oa_GetAttributeAtIndex(rows, 6), 6);
  EXPECT_EQ(oa_GetAttributeAtIndex(rows, 7), kAttrNotFound);
  EXPECT_EQ(oa_GetAttributeAtGetAllPosition(rows, 2), 3);
  EXPECT_EQ(oa_GetAttributeAtGetAllPosition(rows, 9), kAttrNotFound);
  EXPECT_EQ(checkpoints(), 0);
  EXPECT_EQ(oa_GetAttributeAtIndex(rows, 0), kAttrNotFound);
  EXPECT_EQ(oa_GetAttributeAtGetAllPosition(rows, 0), kAttrNotFound);
  EXPECT_EQ(checkpoints(), 2);
}

TEST_F(AttrTable, SizesNamesAndMembers) {
  struct Case {
    uint16_t attribute;
    uint32_t size;
    const char* name;
    uint16_t members;
  } cases[] = {
      {1, 6, "Words", 0}, {2, 128, "Bytes", 0},
      {3, 8, "Pairs", 2}, {4, 7, "Nested", 3},  // 1 + 3 x 2: the second structure repeats the rest
      {5, 34, "Text", 2}, {6, 1, "Path", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oa_GetAttributeSize(kClass, 1, c.attribute), c.size) << c.attribute;
    EXPECT_STREQ(oa_GetAttributeName(kClass, 1, c.attribute), c.name) << c.attribute;
    uint16_t n = 99;
    oa_GetAttributeMemberName(kClass, 1, c.attribute, 0, &n);
    EXPECT_EQ(n, c.members) << c.attribute;
  }
  EXPECT_EQ(checkpoints(), 0);
  EXPECT_EQ(oa_GetAttributeSize(kClass, 1, 77), 0u);
  EXPECT_EQ(checkpoints(), 1) << "an absent attribute has no size";
  EXPECT_EQ(oa_GetAttributeName(kClass, 1, 77), nullptr);
  EXPECT_EQ(oa_TableSize(kClass, 1), 6u + 128 + 8 + 7 + 34 + 1);
  EXPECT_EQ(oa_TableSize(kClass, 0), 2u);

  struct Member {
    uint16_t attribute, member;
    const char* name;
    uint32_t size;
  } members[] = {
      {3, 1, "Lo", 2},     {3, 2, "Hi", 2},    {3, 0, "Pairs", 8}, {5, 0, "{STRING}", 34},
      {5, 1, "{SIZE}", 2}, {5, 2, "Text", 32}, {4, 2, "N", 3},  // a structure member reports its repeat count
  };
  for (const auto& m : members) {
    uint16_t n = 0;
    EXPECT_STREQ(oa_GetAttributeMemberName(kClass, 1, m.attribute, m.member, &n), m.name);
    EXPECT_EQ(oa_GetAttributeMemberSize(kClass, 1, m.attribute, m.member, &n), m.size)
        << m.attribute << "/" << m.member;
  }
  uint16_t n = 0;
  EXPECT_EQ(oa_GetAttributeMemberName(kClass, 1, 3, 3, &n), nullptr);
  EXPECT_EQ(checkpoints(), 1) << "a member beyond the count";
  EXPECT_TRUE(oa_IsAttributeEPath(kClass, 1, 6));
  EXPECT_FALSE(oa_IsAttributeEPath(kClass, 1, 1));
}

TEST_F(AttrTable, SizedAttributes) {
  const char* name = nullptr;
  uint32_t size = 0;
  uint16_t format = 0;
  EXPECT_TRUE(oa_IsAttributeSizedString(kClass, 1, 5, &name, &size, &format));
  EXPECT_STREQ(name, "Text");
  EXPECT_EQ(size, 34u);
  EXPECT_EQ(format, kFmtString);
  EXPECT_FALSE(oa_IsAttributeSizedArray(kClass, 1, 5, &name, &size, &format));
  EXPECT_FALSE(oa_IsAttributeFormalType(kClass, 1, 5, &name, &size, &format));
  EXPECT_FALSE(oa_IsAttributeSizedString(kClass, 1, 1, &name, &size, &format));
  EXPECT_EQ(oa_GetSizedDataType(kClass, 1, 5), kFmtString);
  EXPECT_FALSE(oa_IsAttributeSizedTypedefArray(kClass, 1, 5, &name, &size, &format)) << "no special format row";
}

TEST_F(AttrTable, Lists) {
  std::vector<uint16_t> list(kMaxListedAttributes + 1, 0);
  EXPECT_EQ(oa_GetAllList(kClass, 1, list.data()), 4);
  EXPECT_EQ(std::vector<uint16_t>(list.begin(), list.begin() + 4), (std::vector<uint16_t>{2, 3, 1, 5}));
  EXPECT_EQ(oa_GetAllListSkipUnused(kClass, 1, list.data()), 3);
  EXPECT_EQ(std::vector<uint16_t>(list.begin(), list.begin() + 3), (std::vector<uint16_t>{2, 1, 5}));
  EXPECT_EQ(oa_GetAttributeList(kClass, 1, list.data()), 6);
  EXPECT_EQ(std::vector<uint16_t>(list.begin(), list.begin() + 7),
            (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, kAttrListEnd}));
  EXPECT_EQ(oa_GetAttributeListSkipUnused(kClass, 1, list.data()), 5);
  EXPECT_EQ(std::vector<uint16_t>(list.begin(), list.begin() + 6),
            (std::vector<uint16_t>{1, 2, 4, 5, 6, kAttrListEnd}));
  EXPECT_EQ(checkpoints(), 0);
}

TEST_F(AttrTable, NotifyMasks) {
  const uint16_t ids[] = {3, 2, 1, 3};
  EXPECT_EQ(oa_GetBitMaskFromAttributeIdList(kClass, 1, ids), 0x7u);
  const uint16_t absent[] = {2, 70, 71};
  EXPECT_EQ(oa_GetBitMaskFromAttributeIdList(kClass, 1, absent), 0u);
  EXPECT_EQ(oa_GetBitMaskFromAttributeIdList(kClass, 1, nullptr), 0u);
  EXPECT_EQ(ap_GetNotifyMask(kClass, 0, 1, 6), 0x8000000000000000ull);
  uint16_t list[3] = {2, 0xEEEE, 0xEEEE};
  EXPECT_EQ(oa_GetAttributeIdListFromBitMask(kClass, 1, list, 0x1F), 5);
  EXPECT_EQ(list[0], 5) << "the number found, beyond the capacity";
  EXPECT_EQ(list[1], 1);
  EXPECT_EQ(list[2], 2);
}

TEST_F(AttrTable, OperationFlags) {
  struct Case {
    uint32_t mask;
    uint16_t attribute;
    bool answer;
  } checks[] = {
      {kOpsGA, 1, true},  // GA clear: in Get Attributes All
      {kOpsGA, 2, false},     {kOpsNS, 1, false}, {kOpsNS, 2, true}, {kOpsUN, 3, true},
      {kOpsCS, 4, true},      {kOpsPS, 5, true},  {kOpsPA, 6, true}, {0x3, 1, false},  // two flags
      {kOpsDY, 1, false},                                                              // not change-logged
      {0x05000000, 4, true},                                                           // group 5
      {0x01000000, 4, false},
  };
  for (const auto& c : checks)
    EXPECT_EQ(oa_CheckOperationsTable(c.mask, kClass, 1, c.attribute), c.answer)
        << std::hex << c.mask << " " << c.attribute;
  EXPECT_FALSE(oa_CheckOperationsTable(kOpsPA, kClass, 0, 6)) << "PA on the class table";

  // A group mask of group 5 against an attribute of group 1: the one-attribute
  // test misses, the list test counts the shared bit.
  EXPECT_EQ(oa_TestOperationsTableFlag(kClass, 1, 2, 0x05000000), 0u);
  const uint16_t one[] = {1, 2};
  EXPECT_EQ(oa_TestOperationsTableFlagList(kClass, 1, one, 0x05000000), 0x01000000u);
  const uint16_t both[] = {2, 1, 2};
  EXPECT_TRUE(oa_CheckOperationsTableList(kOpsNS, kClass, 1, one)) << "no listed attribute has NS";
  EXPECT_FALSE(oa_CheckOperationsTableList(kOpsGA, kClass, 1, one));
  const uint16_t first[] = {1, 1};
  EXPECT_TRUE(oa_CheckOperationsTableList(kOpsGA, kClass, 1, first));
  EXPECT_FALSE(oa_CheckOperationsTableList(kOpsNS, kClass, 1, both));
  EXPECT_EQ(oa_TestOperationsTableFlag(2, 1, 1, kOpsDY), 0u) << "class 2 is not change-logged";

  uint16_t pa = 0;
  EXPECT_TRUE(oa_GetPhysicalAddressAttribute(kClass, &pa));
  EXPECT_EQ(pa, 6);
  EXPECT_TRUE(oa_isChangeLoggedObject(0x36A));
  EXPECT_FALSE(oa_isChangeLoggedObject(2));
}

TEST_F(AttrTable, NameSearches) {
  struct Case {
    const char* text;
    std::vector<uint16_t> pairs;
  } cases[] = {
      {"Words", {1, 0}},
      {"Hi", {3, 2}},
      {"Text", {5, 2}},
      {"None", {}},
  };
  const ap_CIA* rows = ap_GetAttributeTable(kClass, 0, 1);
  for (const auto& c : cases) {
    uint16_t pairs[8] = {};
    const uint16_t n = oa_FindAttributesByName(rows, c.text, pairs, 4);
    EXPECT_EQ(std::vector<uint16_t>(pairs, pairs + 2 * n), c.pairs) << c.text;
  }
  uint16_t table = 9, pairs[4];
  EXPECT_EQ(oa_FindAttributesByNameInClass(kClass, "Rev", pairs, 2, &table), 1);
  EXPECT_EQ(table, 0);
  EXPECT_EQ(oa_FindAttributeByName(kClass, 1, "Nested"), 4);
  EXPECT_EQ(oa_FindAttributeByName(kClass, 1, "Path"), kAttrNotFound) << "stops at the unnamed row";
}

TEST_F(AttrTable, MissingClassAnswersEmpty) {
  std::vector<uint16_t> list(kMaxListedAttributes + 1, 0);
  EXPECT_EQ(oa_NumberofAttributes(911, 1), 0);
  EXPECT_EQ(oa_GetAllList(911, 1, list.data()), 0);
  EXPECT_EQ(checkpoints(), 1) << "an empty get-all set";
  EXPECT_EQ(oa_GetAllListSkipUnused(911, 1, list.data()), 0);
  EXPECT_EQ(checkpoints(), 0);
  EXPECT_EQ(oa_GetAttributeList(911, 1, list.data()), 0);
  EXPECT_EQ(list[0], kAttrListEnd);
  EXPECT_EQ(ap_GetNotifyMask(911, 0, 1, 1), 0u);
  EXPECT_EQ(oa_TableSize(911, 1), 0u);
  EXPECT_FALSE(oa_IsAttributeSettable(911, 1, 1));
}

TEST_F(AttrTable, FailedAttributesOfAReply) {
  struct Case {
    std::vector<uint8_t> reply;
    uint16_t capacity;
    std::vector<uint16_t> failed;
  } cases[] = {
      {{3, 0, 1, 0, 0, 0, 2, 0, 5, 0, 3, 0, 0x1F, 1, 3, 2}, 8, {2, 3}},
      {{3, 0, 1, 0, 0, 0, 2, 0, 5, 0, 3, 0, 0x1F, 1, 3, 2}, 2, {2}},  // the list holds one
      {{3, 0, 1, 0, 0, 0, 2, 0, 5, 0, 3, 0, 0x1F, 2, 3, 2}, 8, {2}},  // words beyond the reply
      {{2, 0, 7, 0, 8, 0, 9}, 8, {7}},                                // an entry cut short
      {{0xFF, 0xFF}, 8, {}},
      {{1}, 8, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint16_t> list(c.capacity, 0xEEEE);
    const uint16_t n =
        oa_GetFailedAttributes(c.reply.data(), static_cast<uint32_t>(c.reply.size()), list.data(), c.capacity);
    EXPECT_EQ(n, c.failed.size());
    EXPECT_EQ(list[0], c.failed.size());
    EXPECT_EQ(std::vector<uint16_t>(list.begin() + 1, list.begin() + 1 + n), c.failed);
    for (size_t i = 1 + n; i < list.size(); ++i) EXPECT_EQ(list[i], 0xEEEE) << "nothing written past the entries";
  }
}

TEST_F(AttrTable, ElementSizesAndStringCounts) {
  struct Case {
    uint16_t format;
    uint16_t element;
  } sizes[] = {{0x1, 1}, {0x7, 1}, {0x8, 1}, {0x2, 2},  {0x9, 2},  {0x3, 4},
               {0xA, 4}, {0x4, 8}, {0xE, 8}, {0xB, 12}, {0xD, 12}, {0x151, 1}};
  for (const auto& c : sizes) EXPECT_EQ(oa_ElementSize(c.format), c.element) << c.format;
  EXPECT_EQ(checkpoints(), 0);
  EXPECT_EQ(oa_ElementSize(0x5), 0);
  EXPECT_EQ(checkpoints(), 1);
  EXPECT_EQ(oa_ItemSize(0x2, 0), 256u);
  EXPECT_EQ(oa_GetStringElementCount("abc", 0x2), 2);
  EXPECT_EQ(oa_GetStringElementCount("abc", 0x1), 4);
  EXPECT_EQ(oa_GetStringElementCount("abc", 0x4), 0);
}

}  // namespace

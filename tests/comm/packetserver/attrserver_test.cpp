// The attribute server over an attribute table the test writes: lookups by
// index and id, unknown attributes, class names, member sizes, properties
// and the id lists with too little room.
#include "comm/packetserver/attrserver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "comm/core/classrev.h"
#include "comm/messages/adf.h"
#include "comm/messages/attrtable.h"
#include "comm/packetserver/packetserver.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"
#include "tests/comm/messaging/messaging_testlib.h"

namespace {

constexpr uint16_t kClass = 910;
constexpr auto kInst = QxASAAttributeTable::InstanceAttributes;
constexpr auto kCls = QxASAAttributeTable::ClassAttributes;

// Instance attributes 1 to 6 (1 not settable, 3 unused, 4 needs the
// controller semaphore, 5 the program semaphore, 6 the physical address);
// one class attribute.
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
    ".ENDIA\n"
    "\"Rev\" BITS16 1 END 1 NS 0\n"
    ".ENDCA\n";

struct Deleter {
  void operator()(QxASAAttributeServer* s) const { delete s; }
};

class AttributeServer : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    started_ = std::make_unique<msgtest::Started>();
    adftest::use_own();
    adftest::write("CIP910r01v01.ADF", kFile);
    ASSERT_EQ(ap_LoadClassRevision(kClass, 0), 0) << log();
    QxASAAttributeServer* s = nullptr;
    ASSERT_EQ(QxCreateAttributeServer(&s), S_OK);
    server_.reset(s);
  }
  void TearDown() override {
    server_.reset();
    as_ResetRegisteredClasses();
    started_.reset();
    commlog::Fixture::TearDown();
  }
  std::unique_ptr<msgtest::Started> started_;
  std::unique_ptr<QxASAAttributeServer, Deleter> server_;
};

TEST(AttributeServerFactory, RefusedBeforeTheLibraryStarts) {
  QxASAAttributeServer* s = reinterpret_cast<QxASAAttributeServer*>(1);
  EXPECT_EQ(QxCreateAttributeServer(&s), kPsNotStarted);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(QxCreateAttributeServer(nullptr), E_INVALIDARG);
}

TEST_F(AttributeServer, IndexesAndIdsOfKnownAndUnknownAttributes) {
  uint16_t v = 0;
  ASSERT_EQ(server_->GetAttributeCount(kClass, kInst, &v), S_OK);
  EXPECT_EQ(v, 6);
  EXPECT_EQ(server_->GetAttributeCount(kClass, kCls, &v), S_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(server_->GetAttributeCount(911, kInst, &v), kPsInvalidParameter) << "a class without attributes";
  EXPECT_EQ(server_->GetAttributeID(kClass, kInst, 5, &v), S_OK);
  EXPECT_EQ(v, 6);
  EXPECT_EQ(server_->GetAttributeID(kClass, kInst, 6, &v), kPsInvalidParameter) << "index past the rows";
  EXPECT_EQ(server_->GetAttributeIndex(kClass, kInst, 4, &v), S_OK);
  EXPECT_EQ(v, 3);

  // Behind the end marker and beyond the table: unknown for every id query.
  for (uint16_t id : {uint16_t(0x7FFE), uint16_t(7), uint16_t(0xFFFF)}) {
    SCOPED_TRACE(id);
    uint32_t size = 99;
    const char* name = nullptr;
    uint16_t count = 0;
    EXPECT_EQ(server_->GetAttributeIndex(kClass, kInst, id, &v), kPsInvalidParameter);
    EXPECT_EQ(server_->GetAttributeSize(kClass, kInst, id, &size), kPsInvalidParameter);
    EXPECT_EQ(server_->GetAttributeName(kClass, kInst, id, &name), kPsInvalidParameter);
    EXPECT_EQ(server_->GetAttributeMemberName(kClass, kInst, id, 1, &count, &name), kPsInvalidParameter);
    EXPECT_EQ(server_->GetAttributeMemberSize(kClass, kInst, id, 1, &count, &size), kPsInvalidParameter);
  }
  EXPECT_EQ(server_->GetAttributeCount(kClass, kInst, nullptr), E_INVALIDARG);
  EXPECT_EQ(server_->GetAttributeSize(kClass, kInst, 1, nullptr), E_INVALIDARG);
}

TEST_F(AttributeServer, SizesNamesAndMembers) {
  uint32_t size = 0;
  const char* name = nullptr;
  ASSERT_EQ(server_->GetAttributeSize(kClass, kInst, 1, &size), S_OK);
  EXPECT_EQ(size, oa_GetAttributeSize(kClass, 1, 1));
  EXPECT_EQ(size, 6u);
  ASSERT_EQ(server_->GetAttributeName(kClass, kInst, 3, &name), S_OK);
  EXPECT_STREQ(name, "Pairs");

  uint16_t count = 0;
  ASSERT_EQ(server_->GetAttributeMemberName(kClass, kInst, 3, 2, &count, &name), S_OK);
  EXPECT_STREQ(name, oa_GetAttributeMemberName(kClass, 1, 3, 2, nullptr));
  EXPECT_EQ(count, 2);
  ASSERT_EQ(server_->GetAttributeMemberSize(kClass, kInst, 3, 2, &count, &size), S_OK);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(count, 2);
  size = 77;
  EXPECT_EQ(server_->GetAttributeMemberSize(kClass, kInst, 3, 3, &count, &size), kPsInvalidParameter)
      << "member above the member count";
  EXPECT_EQ(size, 0u);
}

TEST_F(AttributeServer, ClassNames) {
  struct Case {
    uint16_t classId;
    uint16_t size;
    uint16_t flag;
    std::string want;
  };
  const std::string known = as_LookupClassName(1) ? as_LookupClassName(1) : "";
  ASSERT_FALSE(known.empty());
  const Case cases[] = {
      {0x1234, 32, 0, "Class(4660)"},        {0x1234, 32, 1, ""}, {0x1234, 6, 0, "Class"}, {1, 64, 1, known},
      {1, 2, 0, known.substr(0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    char out[64];
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(server_->GetASAClassName(out, c.size, c.classId, c.flag), S_OK);
    EXPECT_EQ(std::string(out), c.want);
  }
  char out[4];
  EXPECT_EQ(server_->GetASAClassName(nullptr, 4, 1, 0), kPsInvalidParameter);
  EXPECT_EQ(server_->GetASAClassName(out, 0, 1, 0), kPsInvalidParameter);
  EXPECT_EQ(server_->GetClassID(known.c_str()), 1);
  EXPECT_EQ(server_->GetClassID("No such class"), 0xFFFF);
}

TEST_F(AttributeServer, PropertiesAndTheClassTable) {
  EXPECT_FALSE(server_->IsAttributeSettable(kClass, kInst, 1));
  EXPECT_TRUE(server_->IsAttributeSettable(kClass, kInst, 2));
  EXPECT_TRUE(server_->IsControllerSemaphoreNeededToSetAttribute(kClass, kInst, 4));
  EXPECT_TRUE(server_->IsProgramSemaphoreNeededToSetAttribute(kClass, kInst, 5));
  EXPECT_TRUE(server_->IsAttributeEPath(kClass, kInst, 6));
  EXPECT_TRUE(server_->IsAttributePhysicalAddress(kClass, kInst, 6));
  EXPECT_FALSE(server_->IsAttributePhysicalAddress(kClass, kCls, 6)) << "the class table has none";
  uint16_t id = 99;
  ASSERT_EQ(server_->GetPhysicalAddressAttribute(kClass, kInst, &id), S_OK);
  EXPECT_EQ(id, 6);
  ASSERT_EQ(server_->GetPhysicalAddressAttribute(kClass, kCls, &id), S_OK);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(server_->GetPhysicalAddressAttribute(kClass, kInst, nullptr), E_INVALIDARG);
  const uint16_t both[] = {2, 4, 5};
  EXPECT_TRUE(server_->CheckOperationsTable(kOpsNS, kClass, kInst, both));
  const uint16_t withOne[] = {2, 1, 2};
  EXPECT_FALSE(server_->CheckOperationsTable(kOpsNS, kClass, kInst, withOne));
  EXPECT_FALSE(server_->CheckOperationsTable(kOpsNS, kClass, kInst, uint16_t(1)));
}

TEST_F(AttributeServer, OperationListNeedsRoomForEveryMatch) {
  // Five attributes are settable (all but 1).
  uint16_t small[4] = {3, 0xAAAA, 0xBBBB, 0xCCCC};
  EXPECT_EQ(server_->GetOperationsTableAttributeIdList(kClass, kInst, small, kOpsNS), kAsListTooSmall);
  EXPECT_EQ(small[0], 3);
  EXPECT_EQ(small[1], 0xAAAA) << "the list is left unchanged";
  EXPECT_EQ(small[3], 0xCCCC);

  uint16_t exact[6] = {5};
  ASSERT_EQ(server_->GetOperationsTableAttributeIdList(kClass, kInst, exact, kOpsNS), S_OK);
  const uint16_t want[6] = {5, 2, 3, 4, 5, 6};
  EXPECT_EQ(0, std::memcmp(exact, want, sizeof want));
}

TEST_F(AttributeServer, BitMasksAndIdLists) {
  uint64_t mask = 0;
  const uint16_t ids[] = {2, 2, 4};
  ASSERT_EQ(server_->GetBitMaskFromAttributeIdList(kClass, kInst, ids, &mask), S_OK);
  EXPECT_EQ(mask, 0xAu);

  uint16_t list[4] = {3};
  ASSERT_EQ(server_->GetAttributeIdListFromBitMask(kClass, kInst, list, 0x8000000000000003ull), S_OK);
  EXPECT_EQ(list[0], 3);
  EXPECT_EQ(list[1], 1);
  EXPECT_EQ(list[2], 2);
  EXPECT_EQ(list[3], 6);
  uint16_t tight[3] = {2};
  EXPECT_EQ(server_->GetAttributeIdListFromBitMask(kClass, kInst, tight, 0x8000000000000003ull), kAsListTooSmall);
  EXPECT_EQ(server_->GetAttributeIdListFromBitMask(kClass, kInst, nullptr, 1), E_INVALIDARG);
}

TEST_F(AttributeServer, RevisionsOfAClass) {
  EXPECT_EQ(QxGetCIPClassRevision(107), as_GetCIPClassRevision(107, 1));
  EXPECT_EQ(QxGetSoftwareCIPRevision(142), 11);
  EXPECT_EQ(QxGetSoftwareCIPRevision(0x31A), 5);
}

}  // namespace

// Create and Delete requests: exact bytes of the trend-object create and of
// a create from a set list, the item checks, the packet of several creates
// with its 12-byte reservation, the delete forms and the create reply.
#include "comm/messages/createinst.h"

#include <gtest/gtest.h>

#include <vector>

#include "comm/core/classrev.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/instance.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"
#include "tests/comm/messages/pathfixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CreateRequests : public msgtest::PathFixture {
 protected:
  void SetUp() override {
    msgtest::PathFixture::SetUp();
    adftest::use_shipped();
  }
  void TearDown() override {
    for (CDIItemStore* s : stores_) cm_FreeCDI(s);
    as_ResetRegisteredClasses();
    msgtest::PathFixture::TearDown();
  }
  CDIItemStore* store() {
    stores_.push_back(cm_AllocateCDI());
    return stores_.back();
  }
  // Builds with a roomy buffer; the request bytes, or empty on failure.
  Bytes create(QxIOI* p, const CDIItemStore* s, CmStatus* result) {
    Bytes out(512);
    uint32_t len = uint32_t(out.size());
    *result = cm_CreateInstance(p, s, out.data(), &len);
    if (*result != CM_SUCCESS) return {};
    out.resize(len);
    return out;
  }

 private:
  std::vector<CDIItemStore*> stores_;
};

TEST_F(CreateRequests, TrendObjectCreateEqualsBytesByHand) {
  CDIItemStore* s = store();
  cm_SetAllocationSize(s, 1000);
  cm_SetType(s, 1);
  CmStatus r = 0;
  // Create to class 0xB2 instance 0: count 2, attribute 8 = 1000 (u32),
  // attribute 3 = 1 (u8).
  const Bytes expected = {0x08, 0x02, 0x20, 0xB2, 0x24, 0x00, 0x02, 0x00, 0x08,
                          0x00, 0xE8, 0x03, 0x00, 0x00, 0x03, 0x00, 0x01};
  EXPECT_EQ(create(path(0xB2, 0), s, &r), expected);
  EXPECT_EQ(r, CM_SUCCESS);
  // The caller's store is left as it was.
  EXPECT_EQ(cm_CheckAllocationSize(s), 1);

  // Values of 0 are not sent; the trend object takes any subset of its two items.
  CDIItemStore* zero = store();
  cm_SetAllocationSize(zero, 0);
  const Bytes bare = {0x08, 0x02, 0x20, 0xB2, 0x24, 0x00, 0x00, 0x00};
  EXPECT_EQ(create(path(0xB2, 0), zero, &r), bare);
}

TEST_F(CreateRequests, ItemChecksOfTheClassForms) {
  struct Case {
    const char* name;
    uint16_t cls;
    void (*fill)(CDIItemStore*);
    CmStatus expected;
  };
  const Case cases[] = {
      {"0x6C with a description too", 0x6C,
       [](CDIItemStore* s) {
         cm_SetAllocationSize(s, 1000);
         cm_SetDescription(s, "x");
       },
       CM_UNEXPECTED_ITEM},
      {"0x6C without its size", 0x6C, [](CDIItemStore*) {}, CM_MISSING_ITEM},
      {"second-mask items are never too many", 0x6C,
       [](CDIItemStore* s) {
         cm_SetAllocationSize(s, 10);
         cm_SetPadFlag(s, 1);
         cm_SetPasswordBits(s, 1);
         cm_SetMemorySection(s, 6);
       },
       CM_SUCCESS},
      {"0x69 without its module type", 0x69, [](CDIItemStore* s) { cm_SetType(s, 1); }, CM_MISSING_ITEM},
      {"0x72 memory with its size", 0x72, [](CDIItemStore* s) { cm_SetAllocationSize(s, 64); }, CM_SUCCESS},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CDIItemStore* s = store();
    k.fill(s);
    CmStatus r = 0;
    create(path(k.cls, 0), s, &r);
    EXPECT_EQ(r, k.expected);
  }
}

// The class forms pack their items with the shipped class tables: each
// value goes under its attribute number at the width the table gives.
TEST_F(CreateRequests, ClassFormsPackTheirItemsWithTheShippedTables) {
  struct Case {
    const char* name;
    uint16_t cls;
    void (*fill)(CDIItemStore*);
    Bytes data;  // the request after its path: count, then number and value per attribute
  };
  const Case cases[] = {
      {"I/O map: module type", 0x69, [](CDIItemStore* s) { cm_SetModuleType(s, 0x1234); }, {1, 0, 1, 0, 0x34, 0x12}},
      {"template: allocation size",
       0x6C,
       [](CDIItemStore* s) { cm_SetAllocationSize(s, 1000); },
       {1, 0, 4, 0, 0xE8, 0x03, 0, 0}},
      {"user memory: default section",
       0x72,
       [](CDIItemStore* s) { cm_SetAllocationSize(s, 64); },
       {1, 0, 5, 0, 64, 0, 0, 0}},
      {"user memory: section 12",
       0x72,
       [](CDIItemStore* s) {
         cm_SetAllocationSize(s, 0x10000);
         cm_SetMemorySection(s, 12);
       },
       {1, 0, 12, 0, 0, 0, 1, 0}},
      {"axis: data use, type and targets",
       0xB1,
       [](CDIItemStore* s) {
         cm_SetType(s, 3);
         cm_SetDataUse(s, 2);
         cm_SetOutputCamExecutionTargets(s, 0x10);
       },
       {3, 0, 9, 0, 2, 0, 11, 0, 3, 0, 14, 0, 0x10, 0, 0, 0}},
      {"class 811: size and two dimensions",
       0x32B,
       [](CDIItemStore* s) {
         cm_SetAllocationSize(s, 100);
         const uint32_t dims[3] = {4, 7, 0};
         cm_SetArrayDimensions(s, dims);
       },
       {3, 0, 5, 0, 100, 0, 0, 0, 3, 0, 4, 0, 0, 0, 10, 0, 7, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CDIItemStore* s = store();
    k.fill(s);
    CmStatus r = 0;
    const Bytes request = create(path(k.cls, 0), s, &r);
    ASSERT_EQ(r, CM_SUCCESS);
    ASSERT_GE(request.size(), 2u + 2u * request[1]);
    EXPECT_EQ(Bytes(request.begin() + 2 + 2 * request[1], request.end()), k.data);
  }
}

TEST_F(CreateRequests, SetListAloneCreatesAnUnlistedClassWithExactlyItsAttributes) {
  const uint32_t size = oa_TableSize(0xF5, 1);
  ASSERT_GT(size, 0u);
  Bytes image(size);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 3 + 1);
  const uint16_t list[] = {2, 1, 2};
  CDIItemStore* s = store();
  cm_SetCreateAttributeSetList(s, 0xF5, list, image.data());

  Bytes packed(256, 0);
  uint16_t n = oa_Pack_CreateList(0xF5, 1, 1, image.data(), size, packed.data(), uint32_t(packed.size()));
  n = oa_Pack_CreateList(0xF5, 1, 2, image.data(), size, packed.data(), uint32_t(packed.size()));
  ASSERT_GT(n, 2);
  Bytes expected = {0x08, 0x02, 0x20, 0xF5, 0x24, 0x01};
  expected.insert(expected.end(), packed.begin(), packed.begin() + n);
  CmStatus r = 0;
  EXPECT_EQ(create(path(0xF5, 1), s, &r), expected);
  EXPECT_EQ(r, CM_SUCCESS);
}

TEST_F(CreateRequests, MultipleCreatesReserveTwelveBytesEach) {
  // Creates of class 0xB0 to instance 0x100 are 10 bytes each.
  std::vector<QxIOI*> paths;
  std::vector<const CDIItemStore*> stores;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(path(0xB0, 0x100));
    stores.push_back(store());
  }
  uint32_t results[3] = {7, 7, 7};
  uint32_t* resultPtrs[3] = {&results[0], &results[1], &results[2]};
  struct Case {
    uint32_t capacity;
    uint16_t packed;
    CmStatus expected;
  };
  // Each further create needs 22 + 14 x (creates before it) bytes of capacity.
  for (const Case& k : {Case{50, 3, CM_SUCCESS}, Case{49, 2, CM_PACKET_FULL}}) {
    SCOPED_TRACE(k.capacity);
    Bytes out(k.capacity);
    uint32_t len = k.capacity;
    uint16_t count = 3;
    EXPECT_EQ(cm_CreateMultiInstance(paths.data(), stores.data(), &count, out.data(), &len, resultPtrs), k.expected);
    EXPECT_EQ(count, k.packed);
    EXPECT_EQ(len, 8u + 2u * k.packed + 10u * k.packed);
    const Bytes one = {0x08, 0x03, 0x20, 0xB0, 0x25, 0x00, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(Bytes(out.begin() + 8 + 2 * k.packed, out.begin() + 8 + 2 * k.packed + 10), one);
    EXPECT_EQ(out[8], 2 + 2 * k.packed);  // first offset, counted from the count word
  }
  EXPECT_EQ(results[0], 0u);
}

TEST_F(CreateRequests, DeleteForms) {
  CDIItemStore* mem = store();
  cm_SetMemoryAddress(mem, 0x11223344);
  cm_SetAllocationSize(mem, 0x40);
  Bytes out(64);
  uint32_t len = uint32_t(out.size());
  ASSERT_EQ(cm_DeleteInstance(path(0x72, 1), mem, out.data(), &len), CM_SUCCESS);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len),
            (Bytes{0x4D, 0x02, 0x20, 0x72, 0x24, 0x01, 0x44, 0x33, 0x22, 0x11, 0x40, 0, 0, 0}));

  CDIItemStore* partial = store();
  cm_SetMemoryAddress(partial, 1);
  len = uint32_t(out.size());
  EXPECT_EQ(cm_DeleteInstance(path(0x72, 1), partial, out.data(), &len), CM_MISSING_ITEM);

  len = uint32_t(out.size());
  ASSERT_EQ(cm_DeleteInstance(path(0x6B, 9), store(), out.data(), &len), CM_SUCCESS);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), (Bytes{0x09, 0x02, 0x20, 0x6B, 0x24, 0x09}));
}

TEST_F(CreateRequests, CreateReplyGivesTheInstanceAndItsValues) {
  struct Case {
    Bytes data;
    uint32_t instance, first, second;
  };
  const uint32_t keep = 0xAAAAAAAA;
  const Case cases[] = {
      {{0x05, 0x00, 0x07, 0x00}, 0xAAAA0005, keep, 0},
      {{0x05, 0x00, 0x00, 0x00, 0x10, 0, 0, 0}, 0xAAAA0005, 0x10, keep},
      {{0x05, 0x00, 0x00, 0x00, 0x10, 0, 0, 0, 0x20, 0, 0, 0}, 0xAAAA0005, 0x10, 0x20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.data.size());
    Bytes reply = {0x88, 0x00, 0x00, 0x00};
    reply.insert(reply.end(), k.data.begin(), k.data.end());
    uint32_t inst = keep, first = keep, second = keep;
    EXPECT_EQ(cm_ParseCreateInstanceReply(reply.data(), uint32_t(reply.size()), &inst, &first, &second),
              kCmCreateReplyParsed);
    EXPECT_EQ(inst, k.instance);
    EXPECT_EQ(first, k.first);
    EXPECT_EQ(second, k.second);
  }
  // No instance, or an extended status that runs past the reply.
  const Bytes shortReply = {0x88, 0x00, 0x00, 0x00, 0x05, 0x00};
  const Bytes badStatus = {0x88, 0x00, 0x00, 0x03, 0x05, 0x00, 0x00, 0x00};
  uint32_t inst = 0;
  EXPECT_EQ(cm_ParseCreateInstanceReply(shortReply.data(), 6, &inst, nullptr, nullptr), kCmCreateReplyRefused);
  EXPECT_EQ(cm_ParseCreateInstanceReply(badStatus.data(), 8, &inst, nullptr, nullptr), kCmCreateReplyRefused);
}

}  // namespace

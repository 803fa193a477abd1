// Instance structures and reply parsers: the get-all and attribute-list
// forms pack and parse back; every prefix of each sample reply, given in a
// heap buffer of exactly its size, parses without reading past it and never
// passes for the whole reply; the answers of the reply parsers.
#include "comm/messages/instance.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/classrev.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/structattr.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"

namespace {

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 5 + 1);
  return v;
}

// Runs parse on every prefix of sample shorter than the whole, each in a
// heap buffer of exactly its size.
void for_each_prefix(const std::vector<uint8_t>& sample, const std::function<void(const uint8_t*, uint32_t)>& parse) {
  for (size_t n = 0; n < sample.size(); ++n) {
    SCOPED_TRACE("prefix " + std::to_string(n));
    std::unique_ptr<uint8_t[]> p(new uint8_t[n]);
    std::copy(sample.begin(), sample.begin() + n, p.get());
    parse(p.get(), static_cast<uint32_t>(n));
  }
}

// A Get Attribute List reply of the TCP/IP class: attribute 1 (u32), 3 with
// general status 8 and one extended word, 6 the host name of odd length.
std::vector<uint8_t> tcpListReply() {
  return cat({le16(3),
              le16(1),
              {0, 0},
              le32(0x11223344),
              le16(3),
              {8, 1},
              le16(0x0102),
              le16(6),
              {0, 0},
              le16(5),
              {'c', 'e', 'l', 'l', '1', 0}});
}

class Instance : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    adftest::use_shipped();
  }
  void TearDown() override {
    as_ResetRegisteredClasses();
    commlog::Fixture::TearDown();
  }
};

TEST_F(Instance, GetAllDataPacksAndParsesBackAndEveryPrefixFails) {
  for (uint16_t classId : {1, 2, 6, 0x43, 0x6A, 0x6B, 0xB2, 0xF5}) {
    SCOPED_TRACE("class " + std::to_string(classId));
    const uint32_t size = oa_TableSize(classId, 1);
    ASSERT_GT(size, 0u);
    const std::vector<uint8_t> image = pattern(size);
    std::vector<uint8_t> wire(65535), again(65535), parsed(size);
    uint16_t failures = 9;
    const uint16_t n = oa_PackGetAllData(classId, 1, image.data(), size, wire.data(), wire.size(), &failures);
    ASSERT_GT(n, 0);
    EXPECT_EQ(failures, 0);
    wire.resize(n);
    ASSERT_GT(oa_ParseGetAllReply(classId, 1, wire.data(), n, parsed.data(), size, &failures), 0);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(oa_PackGetAllData(classId, 1, parsed.data(), size, again.data(), again.size(), &failures), n);
    EXPECT_TRUE(std::equal(wire.begin(), wire.end(), again.begin()));
    for_each_prefix(wire, [&](const uint8_t* p, uint32_t len) {
      std::vector<uint8_t> out(size);
      EXPECT_EQ(oa_ParseGetAllReply(classId, 1, p, len, out.data(), size, &failures), 0);
    });
  }
}

TEST_F(Instance, IdentityRecordWithoutADefinitionFileClampsTheName) {
  adftest::use_own();
  struct Case {
    const char* what;
    uint8_t nameLength;
    uint8_t kept;
  };
  for (const Case& c : {Case{"short name", 5, 5}, Case{"name beyond the record", 100, 75}}) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> reply = cat({pattern(14), {c.nameLength}, std::vector<uint8_t>(c.nameLength, 'N')});
    std::vector<uint8_t> record(kIdentityRecordSize + 4, 0xEE);
    uint16_t failures = 0;
    EXPECT_EQ(oa_ParseGetAllReply(1, 1, reply.data(), reply.size(), record.data(), kIdentityRecordSize, &failures),
              15 + c.nameLength);
    EXPECT_EQ(record[14], c.kept);
    EXPECT_TRUE(std::equal(reply.begin(), reply.begin() + 14, record.begin()));
    EXPECT_EQ(record[kIdentityRecordSize], 0xEE) << "wrote past the record";
    for_each_prefix(reply, [&](const uint8_t* p, uint32_t len) {
      std::vector<uint8_t> out(kIdentityRecordSize);
      EXPECT_EQ(oa_ParseGetAllReply(1, 1, p, len, out.data(), kIdentityRecordSize, &failures), 0);
    });
  }
  std::vector<uint8_t> small(kIdentityRecordSize - 1);
  const std::vector<uint8_t> reply = cat({pattern(14), {1}, {'x'}});
  EXPECT_EQ(oa_ParseGetAllReply(1, 1, reply.data(), reply.size(), small.data(), small.size(), nullptr), 0);
}

TEST_F(Instance, GetListReplyFillsValuesStatusesAndListAndEveryPrefixEmptiesThem) {
  const std::vector<uint8_t> reply = tcpListReply();
  std::vector<uint8_t> values(256), status(256);
  std::vector<uint16_t> list(8);
  const uint16_t n = oa_ParseGetListReply(0xF5, 1, reply.data(), reply.size(), values.data(), values.size(),
                                          status.data(), status.size(), list.data(), list.size());
  ASSERT_EQ(n, 4 + 8);
  EXPECT_EQ(std::vector<uint8_t>(values.begin(), values.begin() + n),
            cat({le32(0x11223344), le16(5), {'c', 'e', 'l', 'l', '1', 0}}));
  EXPECT_EQ(list[0], 2);
  EXPECT_EQ(list[1], 1);
  EXPECT_EQ(list[2], 6);
  const std::vector<uint8_t> expectedStatus =
      cat({le16(2 + 4 + 6 + 4), le16(3), le16(1), {0, 0}, le16(3), {8, 1}, le16(0x0102), le16(6), {0, 0}});
  EXPECT_EQ(std::vector<uint8_t>(status.begin(), status.begin() + expectedStatus.size()), expectedStatus);
  for_each_prefix(reply, [&](const uint8_t* p, uint32_t len) {
    std::vector<uint16_t> l(8, 7);
    std::vector<uint8_t> s(256, 7);
    EXPECT_EQ(
        oa_ParseGetListReply(0xF5, 1, p, len, values.data(), values.size(), s.data(), s.size(), l.data(), l.size()), 0);
    EXPECT_EQ(l[0], 0);
    EXPECT_EQ(s[0] | s[1] | s[2] | s[3], 0);
  });
  // Outputs too small for the reply fail too.
  EXPECT_EQ(oa_ParseGetListReply(0xF5, 1, reply.data(), reply.size(), values.data(), 11, status.data(), status.size(),
                                 list.data(), list.size()),
            0);
  EXPECT_EQ(oa_ParseGetListReply(0xF5, 1, reply.data(), reply.size(), values.data(), values.size(), status.data(), 12,
                                 list.data(), list.size()),
            0);
  EXPECT_EQ(oa_ParseGetListReply(0xF5, 1, reply.data(), reply.size(), values.data(), values.size(), status.data(),
                                 status.size(), list.data(), 2),
            0);
}

TEST_F(Instance, GetListReplyWithAttributeZeroGivesNothing) {
  const std::vector<uint8_t> reply = cat({le16(2), le16(1), {0, 0}, le32(7), le16(0), {0, 0}, le32(8)});
  std::vector<uint8_t> values(64), status(64);
  std::vector<uint16_t> list(8, 9);
  EXPECT_EQ(oa_ParseGetListReply(0xF5, 1, reply.data(), reply.size(), values.data(), values.size(), status.data(),
                                 status.size(), list.data(), list.size()),
            0);
  EXPECT_EQ(list[0], 0);
  EXPECT_EQ(status[2] | status[3], 0);
  EXPECT_NE(log().find("Attribute Number =     0"), std::string::npos) << log();
}

TEST_F(Instance, AttributeListReplyParsesIntoTheInstanceAndEveryPrefixFails) {
  const std::vector<uint8_t> reply = tcpListReply();
  const uint32_t size = oa_TableSize(0xF5, 1);
  std::vector<uint8_t> image(size);
  const uint16_t asked[] = {3, 1, 3, 6};
  uint16_t failures = 9;
  EXPECT_EQ(oa_ParseAttributeListReply(0xF5, 1, asked, reply.data(), reply.size(), image.data(), size, &failures),
            reply.size());
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(image[0], 0x44);
  uint8_t* host = oa_GetMemberAddress(image.data(), size, 0xF5, 1, 6, 0);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host[0], 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(host + 2), 5), "cell1");
  // An entry that was not asked for is stepped over and counted.
  const uint16_t onlyOne[] = {1, 1};
  EXPECT_EQ(oa_ParseAttributeListReply(0xF5, 1, onlyOne, reply.data(), reply.size(), image.data(), size, &failures),
            reply.size());
  EXPECT_EQ(failures, 1);
  for_each_prefix(reply, [&](const uint8_t* p, uint32_t len) {
    EXPECT_EQ(oa_ParseAttributeListReply(0xF5, 1, asked, p, len, image.data(), size, &failures), 0);
  });
}

TEST_F(Instance, AdditionalErrorInformation) {
  const std::vector<uint8_t> reply = cat({{0x83, 0}, {10, 0}, tcpListReply()});
  uint16_t attribute = 0, extended = 0;
  uint8_t status = 0;
  struct Case {
    const char* what;
    uint8_t expected;
    uint16_t index;
    uint16_t answer, attribute, extended;
    uint8_t status;
  };
  const std::vector<Case> cases = {
      {"first failed entry", 10, 0, 0, 3, 0x0102, 8},
      {"entry by index", 10, 3, 0, 6, 0, 0},
      {"index beyond the entries", 10, 4, kErrorInfoInconsistent, 0, 0, 0},
      {"another status than expected", 8, 0, kErrorInfoOtherStatus, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(oa_ParseAdditionalErrorInfo(0xF5, 1, reply.data(), reply.size(), c.expected, &attribute, &status,
                                          &extended, c.index),
              c.answer);
    EXPECT_EQ(attribute, c.attribute);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(extended, c.extended);
  }
  EXPECT_EQ(oa_ParseAdditionalErrorInfo(0xF5, 1, reply.data(), reply.size(), 10, nullptr, &status, &extended, 0),
            kErrorInfoOutputMissing);
  const std::vector<uint8_t> other = {0x83, 0, 5, 0};
  EXPECT_EQ(oa_ParseAdditionalErrorInfo(0xF5, 1, other.data(), other.size(), 5, &attribute, &status, &extended, 0), 0);
  for_each_prefix(reply, [&](const uint8_t* p, uint32_t len) {
    EXPECT_EQ(oa_ParseAdditionalErrorInfo(0xF5, 1, p, len, 10, &attribute, &status, &extended, 0),
              kErrorInfoInconsistent);
  });
}

TEST_F(Instance, AttributeListRequestLeavesOutAttributesThatPackNothing) {
  const uint32_t size = oa_TableSize(0xF5, 1);
  const std::vector<uint8_t> image = pattern(size);
  std::vector<uint8_t> wire(1024);
  const uint16_t two[] = {2, 1, 2};
  const uint16_t three[] = {3, 1, 77, 2};
  const uint16_t n2 = oa_PackAttributeList(0xF5, 1, two, image.data(), size, wire.data(), wire.size());
  ASSERT_EQ(n2, 2 + 6 + 6);
  const uint16_t n3 = oa_PackAttributeList(0xF5, 1, three, image.data(), size, wire.data(), wire.size());
  EXPECT_EQ(n3, n2);
  EXPECT_EQ(wire[0], 2);
  EXPECT_EQ(oa_PackAttributeList(0xF5, 1, two, image.data(), size, wire.data(), 9), 2 + 6);
}

TEST_F(Instance, CreateListAppendsOnlyValuesThatPack) {
  const uint32_t size = oa_TableSize(0xF5, 1);
  const std::vector<uint8_t> image = pattern(size);
  std::vector<uint8_t> list(64, 0);
  EXPECT_EQ(oa_GetCreateListSize(0xF5, 1, list.data(), list.size()), 2);
  EXPECT_EQ(oa_Pack_CreateList(0xF5, 1, 1, image.data(), size, list.data(), list.size()), 2 + 6);
  EXPECT_EQ(oa_Pack_CreateList(0xF5, 1, 77, image.data(), size, list.data(), list.size()), 2 + 6);
  EXPECT_EQ(list[0], 1);
  EXPECT_EQ(oa_Pack_CreateList(0xF5, 1, 2, image.data(), size, list.data(), list.size()), 2 + 12);
  EXPECT_EQ(list[0], 2);
  EXPECT_EQ(oa_GetCreateListSize(0xF5, 1, list.data(), list.size()), 14);
  // A value that does not fit the list's room is not appended.
  EXPECT_EQ(oa_Pack_CreateList(0xF5, 1, 3, image.data(), size, list.data(), 18), 14);
  EXPECT_EQ(list[0], 2);
  // A list whose entries run past its size measures as nothing.
  EXPECT_EQ(oa_GetCreateListSize(0xF5, 1, list.data(), 13), 0);
}

TEST_F(Instance, SetAllOfClass66IsPaddedToEven) {
  adftest::use_own();
  adftest::write("CIP102r03v01.ADF",
                 ".NAME = \"Pad\"\n.PREFIX = \"P\"\n.BASEPREFIX = \"OA\"\n"
                 "\"A\" BITS32 1 END 1 SV 0x1\n"
                 "\"B\" BITS16 1 END 2 SV 0x2\n"
                 "\"C\" BITS8 1 END 3 SV 0x4\n"
                 "\"D\" BITS32 1 END 4 NS 0x8\n"
                 ".ENDIA\n.ENDCA\n");
  const std::vector<uint8_t> image = pattern(11);
  std::vector<uint8_t> wire(32, 0xEE);
  uint16_t failures = 0;
  EXPECT_EQ(oa_PackSetAllData(0x66, 1, image.data(), image.size(), wire.data(), wire.size(), &failures), 8);
  EXPECT_EQ(wire[7], 0);
  EXPECT_EQ(oa_PackGetAllData(0x66, 1, image.data(), image.size(), wire.data(), wire.size(), &failures), 12);
}

TEST_F(Instance, MemberAddressesStayInsideTheStructure) {
  const uint32_t size = oa_TableSize(0xF5, 1);
  std::vector<uint8_t> image(size);
  uint16_t count = 0;
  EXPECT_EQ(oa_GetMemberCount(0xF5, 1, 5, &count), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(oa_GetMemberCount(0xF5, 1, 99, &count), 0);
  EXPECT_EQ(oa_GetMemberAddress(image.data(), size, 0xF5, 1, 2, 0), image.data() + 4);
  EXPECT_EQ(oa_GetMemberAddress(image.data(), size, 0xF5, 1, 2, 1), nullptr);
  EXPECT_EQ(oa_GetMemberAddress(image.data(), 4, 0xF5, 1, 2, 0), nullptr);
  // A structure shorter than the table fails instead of writing past it.
  const std::vector<uint8_t> value = le32(5);
  uint16_t read = 0;
  EXPECT_EQ(oa_Parse_AnySingle(0xF5, 1, 3, value.data(), value.size(), image.data(), 11, &read), 0);
  EXPECT_EQ(oa_Parse_AnySingle(0xF5, 1, 3, value.data(), value.size(), image.data(), 12, &read), 4);
  uint16_t failed = 0;
  EXPECT_EQ(oa_ParseSingleAttribute(0xF5, 1, 3, value.data(), 3, image.data(), size, &failed), 0);
  EXPECT_EQ(failed, 1);
}

TEST(FileManager, InformationReplyAnswersWhereTheDataEnded) {
  std::vector<uint8_t> reply = cat({le32(1), le32(2), le32(3), le32(4), le16(5), le32(6), le32(7), le32(8), le32(9),
                                    le16(10), le16(3), le16(11), le16(12), le16(13)});
  struct Case {
    uint32_t length;
    uint16_t answer;
  };
  const std::vector<Case> cases = {{0, 1},  {7, 1},  {8, 2},  {11, 2}, {12, 3}, {16, 4}, {17, 4},
                                   {20, 5}, {26, 6}, {34, 7}, {36, 8}, {43, 9}, {44, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    std::unique_ptr<uint8_t[]> p(new uint8_t[c.length]);
    std::copy(reply.begin(), reply.begin() + c.length, p.get());
    uint32_t a = 0, b = 0, f8 = 0, f12 = 0, f18 = 0, f22 = 0, f26 = 0, f30 = 0;
    uint16_t f16 = 0, f34 = 0, count = 2, words[2] = {0, 0};
    EXPECT_EQ(oa_ParseFileManagerInfoData(p.get(), c.length, &a, &b, &f8, &f12, &f16, &f18, &f22, &f26, &f30, &f34,
                                          &count, words),
              c.answer);
    if (c.length == 20) {
      EXPECT_EQ(f16, 5);
      EXPECT_EQ(f18, 0u);
    }
    if (c.answer == 0) {
      EXPECT_EQ(count, 3);
      EXPECT_EQ(words[0], 11);
      EXPECT_EQ(words[1], 12);
    }
    if (c.answer == 9) {
      EXPECT_EQ(count, 0);
    }
  }
}

TEST(FileManager, SafetyInformationReply) {
  struct Case {
    std::vector<uint8_t> reply;
    uint16_t capacity;
    uint16_t answer, dataLength;
    std::vector<uint8_t> data;
  };
  const std::vector<Case> cases = {
      {{}, 4, 1, 4, {}},
      {{1}, 4, 2, 4, {}},
      {{1, 2, 0, 0, 9}, 4, 0, 0, {0, 0}},
      {{1, 2, 5, 6, 7}, 4, 0, 3, {5, 6, 7}},
      {{1, 2, 5, 6, 7, 8, 9}, 2, 0, 5, {5, 6}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<uint8_t[]> p(new uint8_t[c.reply.size()]);
    std::copy(c.reply.begin(), c.reply.end(), p.get());
    uint8_t f1 = 0, f2 = 0;
    uint16_t length = c.capacity;
    std::vector<uint8_t> data(c.capacity, 0xEE);
    EXPECT_EQ(oa_ParseFileManagerSafetyInfoData(p.get(), c.reply.size(), &f1, &f2, &length, data.data()), c.answer);
    EXPECT_EQ(length, c.dataLength);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + c.data.size()), c.data);
  }
}

}  // namespace

// UDT templates: packing, parsing, the template handle and the listing.
#include "comm/messages/udt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/comm/core/commlog.h"

namespace {

using Templates = commlog::Fixture;

// CRC-16/ARC computed bit by bit (reflected polynomial 0xA001), independent
// of the library's table.
uint16_t crc_bitwise(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

struct Member {
  uint16_t info, type;
  uint32_t offset;
  uint16_t sixth, seventh;
  const char* name;
};

// Packs a template into a 256-byte buffer; the packed bytes (with the 0xFF rest).
std::vector<uint8_t> pack(const char* name, const std::vector<Member>& members) {
  std::vector<uint8_t> buf(256);
  uint16_t size = uint16_t(buf.size());
  const uint16_t n = uint16_t(members.size());
  EXPECT_EQ(oa_PackTemplateName(buf.data(), &size, name, n), 0);
  for (uint16_t i = 0; i < n; ++i) {
    const Member& m = members[i];
    size = uint16_t(buf.size());
    EXPECT_EQ(oa_PackTemplateMember(buf.data(), &size, m.info, m.type, m.offset, m.sixth, m.seventh, m.name, i, n), 0);
  }
  return buf;
}

TEST_F(Templates, PackName) {
  std::vector<uint8_t> buf(64, 0);
  uint16_t size = 64;
  ASSERT_EQ(oa_PackTemplateName(buf.data(), &size, "T", 2), 0);
  EXPECT_EQ(size, 18);
  EXPECT_EQ(buf[16], 'T');
  EXPECT_EQ(buf[17], 0);
  for (size_t i = 0; i < 64; ++i) {
    if (i != 16 && i != 17) {
      EXPECT_EQ(buf[i], 0xFF) << i;
    }
  }
  size = 17;
  EXPECT_EQ(oa_PackTemplateName(buf.data(), &size, "T", 2), kTemplateFail);
  EXPECT_EQ(size, 18) << "the size needed";
  size = 64;
  EXPECT_EQ(oa_PackTemplateName(buf.data(), &size, "T", 0), kTemplateFail);
}

TEST_F(Templates, PackMembers) {
  std::vector<uint8_t> buf(64);
  uint16_t size = 64;
  ASSERT_EQ(oa_PackTemplateName(buf.data(), &size, "T", 2), 0);
  size = 64;
  ASSERT_EQ(oa_PackTemplateMember(buf.data(), &size, 0, 0xC4, 0, 0, 0, "A", 0, 2), 0);
  EXPECT_EQ(size, 20);
  EXPECT_EQ(commlog::count("                                         - Reading Template   Name at Offset    16 - 2"), 1)
      << log();
  EXPECT_EQ(commlog::count("A                                        - Packing Member   0 Name at Offset    18 - 2"), 1)
      << log();
  size = 64;
  ASSERT_EQ(oa_PackTemplateMember(buf.data(), &size, 5, 0x20C4, 0x1234567, 2, 7, "BC", 1, 2), 0);
  EXPECT_EQ(size, 24);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&buf[16]), 7), std::string("T\0A\0BC\0", 7));
  EXPECT_EQ(buf[23], 0) << "padded with zero";
  EXPECT_EQ(buf[24], 0xFF);

  struct Bad {
    uint16_t size, index, count;
  } bad[] = {{64, 2, 2}, {64, 0, 0}, {22, 1, 2}};
  for (const auto& b : bad) {
    uint16_t s = b.size;
    EXPECT_EQ(oa_PackTemplateMember(buf.data(), &s, 0, 0xC4, 0, 0, 0, "BC", b.index, b.count), kTemplateFail)
        << b.size << " " << b.index << " " << b.count;
  }
  uint16_t s = 22;
  oa_PackTemplateMember(buf.data(), &s, 0, 0xC4, 0, 0, 0, "BC", 1, 2);
  EXPECT_EQ(s, 23) << "the size needed";
  // A member whose earlier names are not in place (no terminator in the buffer).
  std::vector<uint8_t> junk(24, 'x');
  s = 24;
  EXPECT_EQ(oa_PackTemplateMember(junk.data(), &s, 0, 0xC4, 0, 0, 0, "B", 1, 2), kTemplateFail);
}

TEST_F(Templates, ParseRoundTrip) {
  const std::vector<Member> members = {{0, 0xC4, 0, 0, 0, "Count"},
                                       {10, 0x20C3, 4, 3, 2, "Values"},
                                       {3, 0xC1, 0xFFFFFFFF, 1, 3, "Flag"},
                                       {0, 0x8F12, 24, 0, 0, ""}};
  const auto buf = pack("MyType", members);
  const char* name = nullptr;
  uint16_t count = 0;
  ASSERT_EQ(oa_ParseTemplateName(buf.data(), uint32_t(buf.size()), &name, &count), 0);
  EXPECT_STREQ(name, "MyType");
  ASSERT_EQ(count, members.size());
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t info, type, sixth, seventh;
    uint32_t offset;
    const char* mn = nullptr;
    ASSERT_EQ(oa_ParseTemplateMember(buf.data(), uint32_t(buf.size()), &info, &type, &offset, &sixth, &seventh, &mn, i,
                                     count),
              0);
    EXPECT_EQ(info, members[i].info);
    EXPECT_EQ(type, members[i].type);
    EXPECT_EQ(offset, members[i].offset & kTemplateOffsetMask);
    EXPECT_EQ(sixth, members[i].sixth);
    EXPECT_EQ(seventh, members[i].seventh);
    EXPECT_STREQ(mn, members[i].name);
  }
  EXPECT_EQ(commlog::count("Values                                   - Parsing Member   1 Name at Offset    45 - 7"), 1)
      << log();
  EXPECT_EQ(oa_ParseTemplateMember(buf.data(), uint32_t(buf.size()), nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, count, count),
            kTemplateFail);
  std::vector<uint8_t> none(16, 0xFF);
  EXPECT_EQ(oa_ParseTemplateName(none.data(), 16, &name, &count), kTemplateFail);
  EXPECT_EQ(count, 0);
}

TEST_F(Templates, HandleIsCrcOfTypesAndArrayCounts) {
  struct Case {
    std::vector<Member> members;
    std::vector<uint8_t> fed;
  } cases[] = {
      {{{0, 0x00C4, 0, 0, 0, "A"}}, {0xC4, 0x00, 0x00, 0x00}},
      {{{5, 0x20C4, 0, 0, 0, "A"}}, {0xC4, 0x20, 0x05, 0x00}},
      {{{7, 0x00C1, 0, 0, 0, "B"}}, {0xC1, 0x00, 0x00, 0x00}},  // info of a non-array is not fed
      {{{0, 0x00C4, 0, 0, 0, "A"}, {300, 0x20C2, 4, 0, 0, "S"}, {0, 0x8F12, 304, 0, 0, "U"}},
       {0xC4, 0x00, 0x00, 0x00, 0xC2, 0x20, 0x2C, 0x01, 0x12, 0x8F, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    // The name area holds at least one 8-byte slot, so the member count is found.
    auto buf = pack("HandleTemplate", c.members);
    uint16_t h = 0;
    ASSERT_EQ(oa_CalculateTemplateHandle(buf.data(), uint32_t(buf.size()), &h), 0);
    EXPECT_EQ(h, crc_bitwise(c.fed));
    uint32_t wide = 0xFFFFFFFF;
    EXPECT_EQ(QxCalculateTemplateHandle(buf.data(), uint32_t(buf.size()), &wide), 0);
    EXPECT_EQ(wide, h);
  }
  // A template size of 30 (after the trailing 0xFF) is a checkpoint and handle 0.
  auto buf = pack("T", {{0, 0xC4, 0, 0, 0, "AB"}, {0, 0xC4, 0, 0, 0, "CDEFGHIJ"}});
  buf.resize(32, 0xFF);
  buf[30] = 0xFF;
  buf[31] = 0xFF;
  buf[29] = 1;
  checkpoints();
  uint16_t h = 1;
  ASSERT_EQ(oa_CalculateTemplateHandle(buf.data(), 32, &h), 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(checkpoints(), 1);
  uint32_t wide = 0;
  EXPECT_EQ(QxCalculateTemplateHandle(nullptr, 4, &wide), int32_t(0x80042518));
  EXPECT_EQ(QxCalculateTemplateHandle(buf.data(), 0, &wide), int32_t(0x80042518));
  EXPECT_EQ(QxCalculateTemplateHandle(buf.data(), 32, nullptr), int32_t(0x80042518));
}

TEST_F(Templates, EveryPrefixStaysInside) {
  const auto full = pack("Prefixes", {{0, 0xC4, 0, 0, 0, "Count"}, {4, 0x20CA, 4, 0, 0, "Reals"}});
  for (size_t n = 0; n <= 64; ++n) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n ? n : 1]);
    std::memcpy(buf.get(), full.data(), n);
    const char* name = nullptr;
    uint16_t count = 0;
    if (oa_ParseTemplateName(buf.get(), uint32_t(n), &name, &count) == 0) {
      EXPECT_LE(std::strlen(name), n);
      for (uint16_t i = 0; i < count; ++i) {
        const char* mn = nullptr;
        oa_ParseTemplateMember(buf.get(), uint32_t(n), nullptr, nullptr, nullptr, nullptr, nullptr, &mn, i, count);
      }
    }
    uint16_t h = 0;
    oa_CalculateTemplateHandle(buf.get(), uint32_t(n), &h);
    oa_DisplayTemplate(buf.get(), uint32_t(n), 0);
    oa_IsStringTemplate(buf.get(), uint32_t(n));
  }
  // A member name that runs past the end reads as an empty text.
  const uint32_t cut = 16 + 9 + 6 + 3;  // inside "Reals"
  const char* mn = "unset";
  ASSERT_EQ(oa_ParseTemplateMember(full.data(), cut, nullptr, nullptr, nullptr, nullptr, nullptr, &mn, 1, 2), 0);
  EXPECT_STREQ(mn, "");
}

TEST_F(Templates, Listing) {
  const auto buf = pack("Motor", {{0, 0xC4, 0, 0, 0, "Speed"},
                                  {3, 0x20CA, 4, 0, 0, "Gains"},
                                  {0, 0x8F12, 16, 0, 0, "Sub"},
                                  {0, 0x8F83, 20, 0, 0, "Delay"}});
  clear_log();
  oa_DisplayTemplate(buf.data(), uint32_t(buf.size()), 0);
  const std::string expected =
      "\r\n"
      "\r\nMotor"
      "\r\n                                            Info  Type   Offset"
      "\r\n  Speed     32 BIT INTEGER                  0000  00c4  00000000"
      "\r\n  Gains[3]  32 BIT FLOAT                    0003  20ca  00000004"
      "\r\n  Sub       <UDT 8f12h/0f12h (36626/3858)>  0000  8f12  00000010"
      "\r\n  Delay     TIMER                           0000  8f83  00000014";
  EXPECT_EQ(log(), expected);
  checkpoints();
  oa_DisplayTemplate(buf.data(), uint32_t(buf.size()), 3);
  EXPECT_EQ(checkpoints(), 1) << "a count that differs from the buffer's";
}

TEST_F(Templates, StringTemplate) {
  EXPECT_TRUE(oa_IsStringTemplate(pack("S", {{0, 0xC4, 0, 0, 0, "LEN"}, {82, 0x20C2, 4, 0, 0, "DATA"}}).data(), 256));
  EXPECT_FALSE(oa_IsStringTemplate(pack("S", {{0, 0xC4, 0, 0, 0, "LEN"}, {0, 0x20C2, 4, 0, 0, "DATA"}}).data(), 256));
  EXPECT_FALSE(oa_IsStringTemplate(pack("S", {{0, 0xC4, 0, 0, 0, "LEN"}}).data(), 256));
}

}  // namespace

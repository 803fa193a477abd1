// The log value formatter: the identity table, attribute values driven by the
// shipped definition files, formal type texts and the online device display.
#include "comm/messages/logvalue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/messages/attrtable.h"
#include "comm/messages/objdata.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"

namespace {

using LogValues = commlog::Fixture;

// Identity reply: vendor 1, type 0x0E, code 3, revision 20.11, status 0x3060,
// serial 0x00C0FFEE, name "Zq Controller".
std::vector<uint8_t> identity_reply() {
  std::vector<uint8_t> v = {0x01, 0x00, 0x0E, 0x00, 0x03, 0x00, 20, 11, 0x60, 0x30, 0xEE, 0xFF, 0xC0, 0x00, 13};
  const char* name = "Zq Controller";
  v.insert(v.end(), name, name + 13);
  return v;
}

const char* const kIdentityText =
    "\r\nVendor                      1"
    "\r\nProduct Type               14"
    "\r\nProduct Code                3"
    "\r\nMajor Revision             20"
    "\r\nMinor Revision             11"
    "\r\nStatus                   3060h"
    "\r\nSerial Number        00c0ffeeh"
    "\r\nProduct Name         Zq Controller";

TEST_F(LogValues, IdentityGetAllReply) {
  const auto reply = identity_reply();
  EXPECT_EQ(oa_Format_GetAll(1, 1, reply.data(), uint16_t(reply.size())), reply.size());
  EXPECT_EQ(log(), kIdentityText);
  // Every prefix: the fields wholly present, in heap buffers of exactly that size.
  const size_t ends[] = {2, 4, 6, 7, 8, 10, 14};
  for (size_t n = 1; n < reply.size(); ++n) {
    clear_log();
    std::unique_ptr<uint8_t[]> data(new uint8_t[n]);
    std::memcpy(data.get(), reply.data(), n);
    oa_Format_Identity(data.get(), uint16_t(n));
    int fields = 0;
    for (size_t e : ends) fields += e <= n;
    EXPECT_EQ(commlog::count("\r\n"), fields) << n;
  }
}

TEST_F(LogValues, OnlineDeviceInfo) {
  std::vector<uint8_t> dev(kDeviceInfoSize, 0);
  const auto reply = identity_reply();
  std::memcpy(dev.data(), reply.data(), reply.size());
  oa_DisplayOnlineDeviceInfo(dev.data());
  EXPECT_EQ(log(), std::string("\r\n\r\nOnline Device Object Info") + kIdentityText);
  clear_log();
  dev[14] = 33;
  oa_DisplayOnlineDeviceInfo(dev.data());
  EXPECT_EQ(commlog::count("ERROR: Online Device Product Name string is too large!"), 1) << log();
  EXPECT_EQ(commlog::count("\r\nProduct Name "), 1) << "the whole record is shown";
  clear_log();
  oa_DisplayOnlineDeviceInfo(nullptr);
  EXPECT_EQ(log(), "");
}

TEST_F(LogValues, FormalTypeTexts) {
  struct Case {
    std::vector<uint8_t> descriptor;
    const char* text;
  } cases[] = {
      {{0xC4}, "32 BIT INTEGER"},
      {{0xCA}, "32 BIT FLOAT"},
      {{0x70}, "TASK"},
      {{0xE7}, "<??? e7h (231)>"},
      {{0xA0, 0x02, 0x83, 0x0F}, "Abbrev. Array of TIMER"},
      {{0xA0, 0x02, 0x12, 0x34}, "Abbrev. Array of <UDT>"},
      {{0xA1, 0x01, 0xC3}, "16 BIT INTEGER"},
      {{0xA3, 0x07, 0x80, 0x01, 0x00, 0x81, 0x01, 0x09, 0xC4}, "Array[10] of 32 BIT INTEGER"},
      {{0xA3, 0x0D, 0x80, 0x01, 0x00, 0x81, 0x01, 0x01, 0x80, 0x01, 0x00, 0x81, 0x01, 0x02, 0xCA},
       "Array[2]:[3] of 32 BIT FLOAT"},
      {{0xA2, 0x03, 0xC4, 0xC4, 0xC4}, "CONTROL"},
      {{0xA2, 0x02, 0xC1, 0xCB}, "UDT of:;BOOLEAN;64 BIT FLOAT"},
  };
  for (const auto& c : cases) {
    char buf[256] = {};
    const uint32_t walked = oa_FormalTypeText(buf, sizeof buf, c.descriptor.data(), uint32_t(c.descriptor.size()), 0);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(walked, c.descriptor.size()) << c.text;
  }
  EXPECT_EQ(checkpoints(), 0);
  // Every prefix of a nested descriptor stays inside it.
  const std::vector<uint8_t> nested = {0xA2, 0x0B, 0xC1, 0xA3, 0x07, 0x80, 0x01, 0x00, 0x81, 0x01, 0x09, 0xC4, 0xCA};
  for (size_t n = 1; n < nested.size(); ++n) {
    std::unique_ptr<uint8_t[]> d(new uint8_t[n]);
    std::memcpy(d.get(), nested.data(), n);
    char buf[64] = {};
    oa_FormalTypeText(buf, sizeof buf, d.get(), uint32_t(n), 0);
    EXPECT_LT(std::strlen(buf), sizeof buf);
  }
  // A buffer that leaves no room besides the 21 kept free takes nothing more.
  char tight[30] = "x";
  const uint8_t dint = 0xC4;
  oa_FormalTypeText(tight, sizeof tight, &dint, 1, 0);
  EXPECT_STREQ(tight, "x");
  clear_log();
  oa_FormalTypeText(nullptr, 0, &dint, 1, 0);
  EXPECT_EQ(log(), "\r\nWARNING: OAFORMAT - internal address not set!");
}

TEST_F(LogValues, TypeWordTexts) {
  struct Case {
    uint16_t type;
    const char* text;
  } cases[] = {
      {0x00C4, "32 BIT INTEGER"},  {0x20C2, "8 BIT INTEGER"}, {0x8000, "STRUCTURE"},
      {0x8F83, "TIMER"},           {0x8FFD, "MOGROUP"},       {0x8F12, "<UDT 8f12h/0f12h (36626/3858)>"},
      {0x00E7, "<??? e7h (231)>"},
  };
  for (const auto& c : cases) EXPECT_EQ(zc::type_word_text(c.type), c.text) << std::hex << c.type;
}

TEST_F(LogValues, AttributesFromDefinitionFiles) {
  adftest::use_shipped();
  oa_IAType(1, 1, 4);  // loads the definition file (its lines are not checked here)
  clear_log();
  // Identity attribute 4, a structure of two bytes.
  const uint8_t revision[] = {20, 11};
  EXPECT_EQ(oa_Format_Attribute(1, 1, 4, revision, 2), 2);
  EXPECT_EQ(log(),
            "\r\nRevision Structure:"
            "\r\n  Major                                 20"
            "\r\n  Minor                                 11");
  // Attribute 7: a hidden count, then the text; an empty text is "<null>".
  clear_log();
  const uint8_t name[] = {3, 'A', 'B', 'C'};
  EXPECT_EQ(oa_Format_Attribute(1, 1, 7, name, 4), 4);
  EXPECT_EQ(log(), "\r\nProduct Name                            ABC");
  clear_log();
  const uint8_t empty[] = {0};
  EXPECT_EQ(oa_Format_Attribute(1, 1, 7, empty, 1), 1);
  EXPECT_EQ(log(), "\r\nProduct Name                            <null>");
  // A count past the data stops with a checkpoint and reads nothing beyond.
  clear_log();
  checkpoints();
  std::unique_ptr<uint8_t[]> cut(new uint8_t[3]{9, 'A', 'B'});
  oa_Format_Attribute(1, 1, 7, cut.get(), 3);
  EXPECT_EQ(checkpoints(), 1);
  EXPECT_EQ(oa_Format_Attribute(1, 1, 0x7FFF, name, 4), 0);
  EXPECT_EQ(oa_Format_Attribute(1, 1, 4, name, 0), 0);
  EXPECT_EQ(oa_Format_Attribute(1, 1, 999, name, 4), 0);
}

}  // namespace

// File manager codecs and displays: round trips, the first missing field of
// every parser and packer, the thousands separators, the directory listing's
// room, and the displays' missing-field lines over exact-size buffers.
#include "comm/messages/filemgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/messages/testdata.h"
#include "tests/comm/core/commlog.h"

namespace {

using FileManager = commlog::Fixture;

std::unique_ptr<uint8_t[]> exact(const uint8_t* data, size_t n) {
  std::unique_ptr<uint8_t[]> p(n ? new uint8_t[n] : nullptr);
  if (n) std::memcpy(p.get(), data, n);
  return p;
}

TEST_F(FileManager, FindDataRoundTripAndFirstMissingField) {
  const OaFindData in{0x21, 1, 2, 3, 1234567, 5, 0xDEADBEEF};
  uint8_t buf[kFindDataSize];
  uint32_t written = 0;
  ASSERT_EQ(oa_PackFindData(buf, sizeof buf, &in, &written), 0);
  EXPECT_EQ(written, kFindDataSize);
  for (uint32_t n = 0; n <= kFindDataSize; ++n) {
    SCOPED_TRACE(n);
    uint8_t small[kFindDataSize];
    uint16_t expected = 0;
    for (int f = 0; f < 7; ++f)
      if (n < kFindDataEnds[f]) {
        expected = uint16_t(f + 1);
        break;
      }
    EXPECT_EQ(oa_PackFindData(small, n, &in, &written), expected);
    auto p = exact(buf, n);
    uint32_t attributes = 0, crc = 0;
    uint64_t size = 0;
    EXPECT_EQ(oa_ParseFindData(p.get(), n, &attributes, nullptr, nullptr, nullptr, &size, nullptr, &crc), expected);
    if (expected == 0) {
      EXPECT_EQ(attributes, 0x21u);
      EXPECT_EQ(size, 1234567u);
      EXPECT_EQ(crc, 0xDEADBEEFu);
    }
  }
}

TEST_F(FileManager, CreateSeekAndSaveProgramCodecsReportTheFirstMissingField) {
  const OaCreateRequest c{0xC0000000u, 1, 0, 2, 0x80, 0};
  uint8_t buf[128];
  uint32_t written = 0;
  ASSERT_EQ(oa_PackCreateRequest(buf, sizeof buf, "a.txt", &c, &written), 0);
  EXPECT_EQ(written, 12u + 24u);
  for (uint32_t n = 0; n <= written; ++n) {
    auto p = exact(buf, n);
    char16_t name[16];
    OaCreateRequest out{};
    const uint16_t r = oa_ParseCreateRequest(p.get(), n, name, sizeof name, &out);
    EXPECT_EQ(r, n < 12 ? 1 : n == written ? 0 : uint16_t(2 + (n - 12) / 4)) << n;
    if (!r) {
      EXPECT_EQ(out.desiredAccess, 0xC0000000u);
      EXPECT_EQ(std::u16string(name), u"a.txt");
    }
  }
  ASSERT_EQ(oa_PackSeekRequest(buf, sizeof buf, 7, 0x100000000ull, 2, &written), 0);
  for (uint32_t n = 0; n <= 16; ++n) {
    auto p = exact(buf, n);
    uint32_t handle = 0, method = 0;
    uint64_t distance = 0;
    EXPECT_EQ(oa_ParseSeekRequest(p.get(), n, &handle, &distance, &method), n < 4 ? 1 : n < 12 ? 2 : n < 16 ? 3 : 0);
  }
  EXPECT_EQ(oa_PackSeekRequest(buf, 13, 7, 1, 2, &written), 3);
  ASSERT_EQ(oa_PackSaveProgramRequest(buf, sizeof buf, 0xFFF8, "Tue Mar 01 14:16:19.000 2005", "Prog", &written), 0);
  EXPECT_EQ(written, 2u + 8u + 2u + 8u);
  EXPECT_EQ(oa_PackSaveProgramRequest(buf, 15, 0xFFF8, nullptr, "Prog", &written), 4);
  uint16_t option = 0;
  uint64_t stamp = 0;
  char16_t name[8];
  auto p = exact(buf, 20);
  EXPECT_EQ(oa_ParseSaveProgramRequest(p.get(), 20, &option, &stamp, name, sizeof name), 0);
  EXPECT_EQ(option, 0xFFF8);
  EXPECT_EQ(oa_ParseSaveProgramRequest(p.get(), 19, &option, &stamp, name, sizeof name), 4);
  uint32_t handle = 0;
  EXPECT_EQ(oa_ParseHandle(p.get(), 3, &handle), 1);
  EXPECT_EQ(handle, 0xFFFFFFFFu);
}

TEST_F(FileManager, WideNamesAreCutToTheirRoom) {
  uint8_t buf[10];
  EXPECT_EQ(oa_PackWideName("abcdef", buf, sizeof buf), 10);  // cut to 4 characters
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(oa_PackWideName("", buf, sizeof buf), 2);
  EXPECT_EQ(oa_PackWideName("x", buf, 1), 0);
  EXPECT_EQ(oa_PackWideName(nullptr, buf, sizeof buf), 0);
  const uint8_t name[] = {3, 0, 'a', 0, 'b', 0, 'c', 0};
  char16_t out[3];
  uint32_t cap = sizeof out;  // room for 2 characters and the terminator
  EXPECT_EQ(oa_ParseWideName(name, sizeof name, out, &cap), 3);
  EXPECT_EQ(std::u16string(out), u"ab");
  EXPECT_EQ(cap, 8u);
  cap = sizeof out;
  EXPECT_EQ(oa_ParseWideName(name, 5, out, &cap), 1);  // short name
  cap = 0;
  EXPECT_EQ(oa_ParseWideName(name, sizeof name, out, &cap), 0);
}

TEST_F(FileManager, UInt64TextHasThousandsSeparators) {
  struct Case {
    uint64_t v;
    const char* text;
  };
  for (const Case& c : {Case{1234567, "1,234,567"}, Case{999, "999"}, Case{1000, "1,000"}, Case{0, "0"},
                        Case{18446744073709551615ull, "18,446,744,073,709,551,615"}}) {
    char t[kUInt64TextCapacity];
    uint32_t cap = sizeof t;
    ASSERT_EQ(oa_FormatUInt64(c.v, t, &cap, 1), 0);
    EXPECT_STREQ(t, c.text);
    EXPECT_EQ(cap, std::strlen(c.text) + 1);
  }
  char t[5];
  uint32_t cap = sizeof t;
  EXPECT_EQ(oa_FormatUInt64(1234, t, &cap, 1), 65535);  // "1,234" and its terminator: 6 bytes
}

TEST_F(FileManager, FindDataDisplayStopsAtTheFirstMissingField) {
  uint8_t reply[kFindTestBuffer];
  uint32_t length = sizeof reply;
  ASSERT_EQ(oa_BuildFindTestReply(reply, 0, &length), 0);
  auto p = exact(reply, 20);
  oa_DisplayFindData(p.get(), 20);
  EXPECT_NE(log().find("Last Access Time"), std::string::npos);
  EXPECT_NE(log().find("No data for Last Write Time!"), std::string::npos) << log();
  EXPECT_EQ(log().find("File Size"), std::string::npos);
}

TEST_F(FileManager, FindRepliesShowTheirSampleFields) {
  oa_TestFindFirstLengths();
  EXPECT_NE(log().find("Pot Holder            0x2badbeef"), std::string::npos) << log();
  EXPECT_NE(log().find("Normal"), std::string::npos);
  EXPECT_NE(log().find("Tue Mar 01 14:16:19.000 2005"), std::string::npos) << log();
  EXPECT_NE(log().find("281,474,976,710,655"), std::string::npos) << log();
  EXPECT_NE(log().find("\r\nFile Name [24] -- Find_First_File_Name.Txt"), std::string::npos) << log();
  clear_log();
  oa_TestFindNextLengths();
  EXPECT_NE(log().find("Find_Next_File_Name.Txt"), std::string::npos);
  EXPECT_EQ(log().find("Pot Holder"), std::string::npos);
  uint32_t length = 55;
  uint8_t small[55];
  EXPECT_EQ(oa_BuildFindTestReply(small, 1, &length), 3);
  length = 3;
  EXPECT_EQ(oa_BuildFindTestReply(small, 1, &length), 1);
  length = 40;
  EXPECT_EQ(oa_BuildFindTestReply(small, 0, &length), 2);
}

TEST_F(FileManager, HandleLinesSayClosedOnlyOnSuccess) {
  const uint8_t handle[] = {0x78, 0x56, 0x34, 0x12};
  oa_DisplayFileClose(handle, 4, 0);
  EXPECT_NE(log().find("File Handle  0x12345678  Closed"), std::string::npos);
  clear_log();
  oa_DisplayFileClose(handle, 4, 0x0C);
  EXPECT_NE(log().find("File Handle  0x12345678"), std::string::npos);
  EXPECT_EQ(log().find("Closed"), std::string::npos);
  clear_log();
  oa_DisplayUnMount(handle, 3, 0);
  EXPECT_EQ(log(), "");
}

TEST_F(FileManager, EmptyWideNameShowsNull) {
  const uint8_t name[] = {0, 0};
  oa_DisplayFileDelete(name, 2);
  EXPECT_EQ(log(), "\r\nFile Name [0] -- <null>");
}

TEST_F(FileManager, CreateRequestDisplayNamesItsFieldsAndItsGaps) {
  const OaCreateRequest c{0x80000000u, 0, 0, 3, 0x81, 1};
  uint8_t buf[64];
  uint32_t written = 0;
  ASSERT_EQ(oa_PackCreateRequest(buf, sizeof buf, "f", &c, &written), 0);
  auto p = exact(buf, written);
  oa_DisplayFileCreate(nullptr, 0, p.get(), written);
  EXPECT_NE(log().find("Read Only | Normal"), std::string::npos) << log();
  EXPECT_NE(log().find("Opening Existing"), std::string::npos);
  EXPECT_NE(log().find("compress"), std::string::npos);
  clear_log();
  oa_DisplayFileCreate(nullptr, 0, p.get(), written - 1);
  EXPECT_NE(log().find("No data for Compression!"), std::string::npos);
}

TEST_F(FileManager, DirectoryListingStopsWhenItsRoomIsUsedUp) {
  char text[512];
  const uint32_t n = oa_BuildDirectoryListing("\\Logix\\Proj\\Sub", text, sizeof text, 0);
  EXPECT_STREQ(text,
               "<Directory>\n    <Folder> Logix\n        <Folder> \\Proj\n            <Folder> \\Sub\n"
               "            </Folder>\n        </Folder>\n    </Folder>\n</Directory>\n");
  EXPECT_EQ(n, std::strlen(text));
  // Every smaller room: nothing written past it, always terminated, and no
  // line after one that did not fit.
  for (uint32_t room = 1; room < n + 1; ++room) {
    std::unique_ptr<char[]> small(new char[room]);
    const uint32_t used = oa_BuildDirectoryListing("\\Logix\\Proj\\Sub", small.get(), room, 0);
    ASSERT_LT(used, room);
    EXPECT_EQ(std::string(text).substr(0, used), std::string(small.get(), used)) << room;
  }
  char names[64];
  EXPECT_EQ(oa_ParseDirectoryListing(reinterpret_cast<const uint8_t*>(text), n, names, sizeof names), 3);
  EXPECT_STREQ(names, "Logix");
  const uint32_t w = oa_BuildDirectoryListing("\\A\\B", text, sizeof text, 1);
  EXPECT_EQ(text[1], 0);
  EXPECT_EQ(oa_ParseDirectoryListing(reinterpret_cast<const uint8_t*>(text), w, names, sizeof names), 2);
  EXPECT_STREQ(names + 2, "\\B");
}

TEST_F(FileManager, SafetyAndInformationRepliesStayInsideTheirData) {
  std::vector<uint8_t> safety = {1, 0, 40, 0};
  const char* sig = "1A2B3C4D  2024-01-02  12:34:56.789000";
  safety.insert(safety.end(), sig, sig + std::strlen(sig));
  for (size_t n = 0; n <= safety.size(); ++n) {
    auto p = exact(safety.data(), n);
    oa_DisplaySafetyInfo(p.get(), uint32_t(n));
  }
  EXPECT_NE(log().find("Safety Signature [40]    1A2B3C4D, 2024-01-02, 12:34:56.789000"), std::string::npos) << log();
  std::vector<uint8_t> info(kInfoFixedSize + 4, 0);
  info[8] = 200, info[12] = 20, info[13] = 11, info[38] = 1, info[40] = 'P';
  clear_log();
  for (size_t n = 0; n <= info.size(); ++n) {
    auto p = exact(info.data(), n);
    oa_DisplayFileManagerInfo(p.get(), uint32_t(n));
  }
  EXPECT_NE(log().find("<unknown>"), std::string::npos);
  EXPECT_NE(log().find("R20.11"), std::string::npos);
}

}  // namespace

// Built-in test templates (each row packed into its block, listed, parsed
// back and compared; the large generated template) and the class 0x43 sample
// instance.
#include "comm/messages/testudt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/messages/attroverride.h"
#include "comm/messages/udt.h"
#include "formats/bytes.h"
#include "tests/comm/core/commlog.h"

namespace {

namespace zb = zq::bytes;

using TestUdt = commlog::Fixture;

struct RowCase {
  uint16_t row;
  uint16_t templateSize;
  uint32_t structureSize;
  uint16_t members;
  const char* name;  // after renumbering
  bool nulTail;      // the names end before the row's block does
};

const RowCase kRows[] = {
    {1, 308, 128, 6, "MY_UDT8001", true},  {2, 308, 152, 3, "MY_UDT8002", true}, {3, 308, 252, 2, "MY_UDT8F7F", true},
    {4, 616, 228, 21, "MY_UDT0001", true}, {5, 116, 0, 4, "MY_UDT0002", true},   {6, 36, 86, 2, "STRING", true},
    {7, 32, 84, 2, "STRING", false},       {8, 44, 12, 3, "CONTROL", true},      {9, 44, 12, 3, "COUNTER", true},
    {10, 44, 12, 3, "TIMER", true},        {11, 308, 100, 15, "PID", true},      {12, 512, 180, 27, "PID", true},
};

// Bytes a member takes in its structure: atomic types by size, the test
// structures by the rows' sizes.
uint32_t member_bytes(uint16_t info, uint16_t type) {
  uint32_t one = 0;
  switch (type & ~kTemplateTypeArray) {
    case 0xC1:
    case 0xC2: one = 1; break;
    case 0xC3: one = 2; break;
    case 0xC4:
    case 0xCA:
    case 0xD3: one = 4; break;
    case 0xC5:
    case 0xCB: one = 8; break;
    case 0x8001: one = 128; break;
    case 0x8002: one = 152; break;
    case 0x8F84: one = 100; break;
    case 0x8F82:
    case 0x8F83: one = 12; break;
    default: ADD_FAILURE() << std::hex << "type " << type;
  }
  return (type & kTemplateTypeArray) ? one * info : one;
}

TEST_F(TestUdt, EveryRowPacksToItsSizesAndParsesBackEqual) {
  for (const RowCase& c : kRows) {
    SCOPED_TRACE(c.row);
    clear_log();
    std::vector<uint8_t> buf(1024, 0xAA);
    uint16_t count = 0, handle = 0;
    uint32_t structure = 0;
    ASSERT_EQ(PackUDT_Data(buf.data(), uint32_t(buf.size()), &count, &structure, &handle, c.row), c.templateSize)
        << log();
    EXPECT_EQ(count, c.members);
    EXPECT_EQ(structure, c.structureSize);
    EXPECT_EQ(checkpoints(), 0);
    // The block measures at the row's size; the rest of the buffer is unused.
    EXPECT_EQ(oa_GetTemplateSize(buf.data(), uint32_t(buf.size())), c.templateSize);
    uint16_t h = 0;
    oa_CalculateTemplateHandle(buf.data(), uint32_t(buf.size()), &h);
    EXPECT_EQ(handle, h);
    for (const std::string& line :
         {"Template Size is " + std::to_string(c.templateSize) + " bytes.",
          "Structure Size is " + std::to_string(c.structureSize) + " bytes.", "\r\n" + std::string(c.name) + "\r\n"})
      EXPECT_NE(log().find(line), std::string::npos) << line << "\n" << log();
    EXPECT_EQ(log().find("match"), std::string::npos) << log();
    EXPECT_EQ(log().find("Template Size Truncated Due to NUL Names.") != std::string::npos, c.nulTail);
    // Parsed independently: the name, the count, and every member inside
    // the structure, offsets rising.
    const char* name = nullptr;
    uint16_t n = 0;
    ASSERT_EQ(oa_ParseTemplateName(buf.data(), c.templateSize, &name, &n), 0);
    EXPECT_STREQ(name, c.name);
    ASSERT_EQ(n, c.members);
    uint32_t previous = 0;
    for (uint16_t i = 0; i < n; ++i) {
      uint16_t info = 0, type = 0, sixth = 9, seventh = 9;
      uint32_t offset = 0;
      const char* mname = nullptr;
      ASSERT_EQ(
          oa_ParseTemplateMember(buf.data(), c.templateSize, &info, &type, &offset, &sixth, &seventh, &mname, i, n), 0);
      EXPECT_GE(offset, previous) << i;
      EXPECT_LE(offset + member_bytes(info, type), c.structureSize) << i << " " << mname;
      EXPECT_EQ(sixth + seventh, 0);
      previous = offset;
    }
  }
}

TEST_F(TestUdt, RowsReferToEachOtherByTheirNewNumbers) {
  struct Ref {
    uint16_t row, member;
    const char* name;
    uint16_t type;
  };
  for (const Ref& r : {Ref{2, 0, "UDT8001", 0x8001}, Ref{2, 1, "Counter", 0x8F82}, Ref{2, 2, "Timer", 0x8F83},
                       Ref{3, 0, "UDT8002", 0x8002}, Ref{3, 1, "Pid", 0x8F84}, Ref{1, 5, "Float 32", 0x20CA}}) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> buf(512);
    ASSERT_GT(PackUDT_Data(buf.data(), uint32_t(buf.size()), nullptr, nullptr, nullptr, r.row), 0);
    uint16_t n = oa_GetTemplateMemberCount(buf.data(), uint32_t(buf.size()));
    uint16_t type = 0;
    const char* name = nullptr;
    ASSERT_EQ(oa_ParseTemplateMember(buf.data(), uint32_t(buf.size()), nullptr, &type, nullptr, nullptr, nullptr, &name,
                                     r.member, n),
              0);
    EXPECT_STREQ(name, r.name);
    EXPECT_EQ(type, r.type);
  }
}

TEST_F(TestUdt, StringRowsAreStringTemplates) {
  for (uint16_t row : {6, 7, 8}) {
    clear_log();
    std::vector<uint8_t> buf(64);
    ASSERT_GT(PackUDT_Data(buf.data(), uint32_t(buf.size()), nullptr, nullptr, nullptr, row), 0);
    EXPECT_NE(log().find(row == 8 ? "Family Type is 0000h." : "Family Type is 0001h."), std::string::npos) << row;
    // The listing shows the string's characters as an array.
    if (row == 6) {
      EXPECT_NE(log().find("  DATA[82]"), std::string::npos) << log();
    }
  }
}

TEST_F(TestUdt, RowsAndBuffersRefused) {
  std::vector<uint8_t> buf(1024, 0xAA);
  for (uint16_t row : {0, 13})
    EXPECT_EQ(PackUDT_Data(buf.data(), uint32_t(buf.size()), nullptr, nullptr, nullptr, row), 0);
  EXPECT_EQ(log(), "");
  EXPECT_EQ(checkpoints(), 0);
  // One byte short of row 6's block; nothing written.
  EXPECT_EQ(PackUDT_Data(buf.data(), 35, nullptr, nullptr, nullptr, 6), 0);
  EXPECT_NE(log().find("ERROR: TemplateData buffer too small!"), std::string::npos);
  EXPECT_EQ(checkpoints(), 1);
  EXPECT_EQ(buf[0], 0xAA);
  EXPECT_EQ(PackUDT_Data(nullptr, 1024, nullptr, nullptr, nullptr, 6), 0);
  // Exactly the block: nothing beyond it is touched.
  EXPECT_EQ(PackUDT_Data(buf.data(), 36, nullptr, nullptr, nullptr, 6), 36);
  EXPECT_EQ(buf[36], 0xAA);
}

TEST_F(TestUdt, LargeTemplatePacksWithinItsBuffer) {
  struct LargeCase {
    uint16_t count;
    uint16_t type;
    uint32_t memberSize;
    uint32_t need;  // slots, names and the zero bytes to a multiple of 4
  };
  for (const LargeCase& c : {LargeCase{1, 0xC4, 4, 36}, LargeCase{10, 0xC4, 4, 208}, LargeCase{3, 0xCB, 8, 76},
                             LargeCase{256, 0x20C2, 82, 4880}}) {
    SCOPED_TRACE(c.count);
    clear_log();
    std::vector<uint8_t> buf(c.need + 8, 0xAA);
    uint32_t structure = 0;
    uint16_t handle = 0;
    // One byte short.
    EXPECT_EQ(PackLargeUDT_Data(buf.data(), c.need - 1, c.count, &structure, &handle, c.type, c.memberSize), 0);
    EXPECT_NE(log().find("ERROR: TemplateData buffer too small!"), std::string::npos);
    EXPECT_EQ(buf[0], 0xAA);
    checkpoints();
    ASSERT_EQ(PackLargeUDT_Data(buf.data(), c.need, c.count, &structure, &handle, c.type, c.memberSize), c.need)
        << log();
    EXPECT_EQ(checkpoints(), 0);
    EXPECT_EQ(structure, c.count * c.memberSize);
    EXPECT_EQ(buf[c.need], 0xAA);  // nothing past the buffer given
    EXPECT_EQ(oa_GetTemplateSize(buf.data(), c.need), c.need);
    uint16_t h = 0;
    oa_CalculateTemplateHandle(buf.data(), c.need, &h);
    EXPECT_EQ(handle, h);
    const char* name = nullptr;
    uint16_t n = 0;
    ASSERT_EQ(oa_ParseTemplateName(buf.data(), c.need, &name, &n), 0);
    EXPECT_STREQ(name, "TestingLargeUDT");
    ASSERT_EQ(n, c.count);
    uint16_t type = 0;
    uint32_t offset = 0;
    const char* last = nullptr;
    ASSERT_EQ(oa_ParseTemplateMember(buf.data(), c.need, nullptr, &type, &offset, nullptr, nullptr, &last, n - 1, n),
              0);
    char want[16];
    std::snprintf(want, sizeof want, "Member_%03u", unsigned(c.count));
    EXPECT_STREQ(last, want);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(offset, (c.count - 1u) * c.memberSize);
    EXPECT_EQ(log().find("Family Type"), std::string::npos);
  }
}

TEST_F(TestUdt, LargeTemplateOverParseLimitOrEmpty) {
  std::vector<uint8_t> buf(8192);
  EXPECT_EQ(PackLargeUDT_Data(buf.data(), uint32_t(buf.size()), 257, nullptr, nullptr, 0xC4, 4), 0);
  EXPECT_NE(log().find("ERROR:  Too Many UDT Members to Parse!"), std::string::npos);
  EXPECT_GT(checkpoints(), 0);
  EXPECT_EQ(PackLargeUDT_Data(buf.data(), uint32_t(buf.size()), 0, nullptr, nullptr, 0xC4, 4), 0);
}

// Days from 1 January 1970 (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

std::string text_at(const std::vector<uint8_t>& img, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(img.data() + at), n);
}

TEST_F(TestUdt, SampleDeviceInstance) {
  std::vector<uint8_t> img(kSampleInstanceSize, 0xEE);  // exactly the image: the sanitizers see any overrun
  oa_BuildSampleDeviceInstance(nullptr, img.data());
  EXPECT_EQ(zb::get<uint16_t>(img, kSampleMarkAt), 0x0101);
  const uint64_t ms = uint64_t(days_from_civil(2006, 10, 26)) * 86400000 + ((15 * 60 + 53) * 60 + 6) * 1000 + 765;
  EXPECT_EQ(zb::get<uint64_t>(img, kSampleTimeAt), ms * 1000);
  EXPECT_EQ(zb::get<uint64_t>(img, kSampleTimeMsAt), ms);
  struct Entry {
    uint16_t list, entry;
    const char* text;
  };
  for (const Entry& e : {Entry{0, 0, "ABCDEFGH01"}, Entry{0, 9, "JKLMNOPQ10"}, Entry{1, 0, "QRSTUVWX01"},
                         Entry{1, 3, "TUVWXYZA04"}, Entry{1, 9, "ZABCDEFG10"}}) {
    const size_t at = kSampleNameListAt + (size_t(e.list) * kSampleNameEntries + e.entry) * kSampleNameField;
    EXPECT_EQ(text_at(img, at, kSampleNameField), std::string(e.text) + std::string(kSampleNameField - 10, '\0'));
  }
  for (uint16_t k = 0; k < 2; ++k) {
    EXPECT_EQ(zb::get<int32_t>(img, kSampleTimesAt + 8u * k), -8178000);
    EXPECT_EQ(zb::get<int32_t>(img, kSampleTimesAt + 8u * k + 4), -1);
  }
  struct Str {
    uint16_t attribute;
    size_t lengthAt, textAt;
    const char* text;
  };
  for (const Str& s :
       {Str{21, 281, 285, "Sample Product Description - 64 max"}, Str{22, 349, 353, "Sample Revision Data - 32 max"},
        Str{23, 385, 389, "Sample User Description - 128 max"}}) {
    uint8_t* length = nullptr;
    uint8_t* text = nullptr;
    oa_SampleDeviceStringAttribute(s.attribute, img.data(), &length, &text, nullptr, nullptr);
    ASSERT_EQ(length, img.data() + s.lengthAt);
    ASSERT_EQ(text, img.data() + s.textAt);
    EXPECT_EQ(zb::get<uint32_t>(img, s.lengthAt), std::strlen(s.text));
    EXPECT_EQ(text_at(img, s.textAt, std::strlen(s.text) + 1), std::string(s.text) + '\0');
  }
  EXPECT_EQ(img[kSampleUserNameAt], std::strlen("Sample User Description Name"));
  EXPECT_EQ(text_at(img, kSampleUserNameAt + 1, 28), "Sample User Description Name");
  EXPECT_EQ(img[kSampleUserLocationAt], std::strlen("Sample User Description Location"));
  EXPECT_EQ(text_at(img, kSampleUserLocationAt + 1, 32), "Sample User Description Location");
  EXPECT_EQ(img.back(), 0);

  // Blanked user data.
  EXPECT_EQ(oa_SetSampleUserDataBlank(1), 0);
  oa_BuildSampleDeviceInstance(nullptr, img.data());
  EXPECT_EQ(oa_SetSampleUserDataBlank(0), 1);
  EXPECT_EQ(img[kSampleUserNameAt], 0);
  EXPECT_EQ(img[kSampleUserNameAt + 1], 0);
  EXPECT_EQ(img[kSampleUserLocationAt], 0);

  // An LTIME from 1972 for the class's attribute 3 counts two years (730
  // days) less.
  ASSERT_EQ(oa_AddSpecialFormatEntry(kSampleDeviceClass, 1, 3, 0x0080), 1);
  oa_BuildSampleDeviceInstance(nullptr, img.data());
  EXPECT_EQ(zb::get<uint64_t>(img, kSampleTimeAt), (ms - 730ull * 86400000) * 1000);
}

TEST_F(TestUdt, SampleStringLocatorList) {
  const uint16_t* list = nullptr;
  uint16_t bytes = 0;
  uint8_t dummy = 0;
  uint8_t* length = &dummy;
  oa_SampleDeviceStringAttribute(0, nullptr, &length, nullptr, &list, &bytes);
  ASSERT_EQ(bytes, 6);
  EXPECT_EQ(list[0], 21);
  EXPECT_EQ(list[2], 23);
  EXPECT_EQ(length, nullptr);
  std::vector<uint8_t> img(kSampleInstanceSize);
  oa_SampleDeviceStringAttribute(24, img.data(), &length, nullptr, nullptr, nullptr);
  EXPECT_EQ(length, nullptr);
}

}  // namespace

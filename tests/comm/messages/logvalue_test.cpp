// The log value formatter: the identity table, attribute values driven by the
// shipped definition files, formal type texts and the online device display.
#include "comm/messages/logvalue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/classrev.h"
#include "comm/messages/attroverride.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classobj.h"
#include "comm/messages/objdata.h"
#include "comm/messages/structattr.h"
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

// A trend object's Get Attributes All reply: period 250000 us, type 1, two
// drivers, trigger mode 0, status 0x0001 (running), allocation 65536 bytes,
// started 2026-03-14 15:09:26.535897 UTC; the reserved attributes zero.
const uint8_t kTrendStart[] = {0xD9, 0x82, 0x1E, 0x5F, 0xFD, 0x4C, 0x06, 0x00};  // 1773500966535897 us
std::vector<uint8_t> trend_reply() {
  std::vector<uint8_t> v = {0x90, 0xD0, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0x01, 0x00, 0, 0x00, 0x00, 0x01, 0x00};
  v.insert(v.end(), std::begin(kTrendStart), std::end(kTrendStart));
  v.push_back(0);
  return v;
}

const char* const kTrendStartText = "Start Time                              1773500966535897 14-Mar-2026 15:09:26.535";

TEST_F(LogValues, TrendObjectReplies) {
  adftest::use_shipped();
  ASSERT_EQ(oa_CallClassRegistration(0xB2), 0u) << log();  // its start time counts from 1970
  oa_IAType(0xB2, 1, 1);                                   // loads the definition file
  clear_log();
  const auto reply = trend_reply();
  ASSERT_EQ(reply.size(), 29u);
  EXPECT_EQ(oa_Format_GetAll(0xB2, 1, reply.data(), uint16_t(reply.size())), reply.size());
  EXPECT_EQ(log(), std::string("\r\nSample Period                           250000"
                               "\r\nReserved 2[6]:"
                               "\r\n  Data[0]                               00h"
                               "\r\n  Data[1]                               00h"
                               "\r\n  Data[2]                               00h"
                               "\r\n  Data[3]                               00h"
                               "\r\n  Data[4]                               00h"
                               "\r\n  Data[5]                               00h"
                               "\r\nType                                    1"
                               "\r\nNumber of Drivers                       2"
                               "\r\nTrigger Mode                            0"
                               "\r\nStatus                                  0001h"
                               "\r\nReserved 7                              00h"
                               "\r\nAllocation Size                         65536"
                               "\r\n") +
                       kTrendStartText + "\r\nReserved 10                             00h");
  // Every prefix: nothing read past it, never more taken than given.
  for (size_t n = 1; n < reply.size(); ++n) {
    std::unique_ptr<uint8_t[]> data(new uint8_t[n]);
    std::memcpy(data.get(), reply.data(), n);
    EXPECT_LE(oa_Format_GetAll(0xB2, 1, data.get(), uint16_t(n)), n);
  }
  // A Get Attribute List reply of the period, the status and the start time.
  std::vector<uint8_t> list = {3, 0, 1, 0, 0, 0, 0x90, 0xD0, 0x03, 0x00, 6, 0, 0, 0, 0x01, 0x00, 9, 0, 0, 0};
  list.insert(list.end(), std::begin(kTrendStart), std::end(kTrendStart));
  clear_log();
  EXPECT_EQ(oa_Format_GetList(0xB2, 1, list.data(), uint16_t(list.size())), 14);
  EXPECT_EQ(log(), std::string("\r\nSample Period                           250000"
                               "\r\nStatus                                  0001h\r\n") +
                       kTrendStartText);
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

// A class of the test's own: 1 a type word and its descriptor; 2 and 3
// plain values; 4 a structure holding a typed value between plain members;
// 5 to 8 a count and an array of two-member structures (a, then two b), the
// same chain under the type flags the tests give each; 9 an array list of a
// u16 count and two u32 elements; 10 a hidden count and two arrays sized by
// array-size rows; 11 a count in bits and a byte array; 12 and 13 texts of
// 16- and 32-bit characters after their counts; 14 a count and two pairs of
// (a, n, then n inner elements of x and two y), a structure inside a
// structure inside an array.
constexpr uint16_t kClass = 912;
const char* const kFile =
    ".NAME = \"T\"\n.PREFIX = \"T\"\n.BASEPREFIX = \"OA\"\n"
    "\"\" BITS16|DEC 1 NEXT 1 NS 0x1\n"
    "\"Type\" ASFORMAL 256 ENDSTRUCT\n"
    "\"Count\" BITS16|DEC 1 END 2 NS 0x2\n"
    "\"Mask\" BITS32|DEC 1 END 3 NS 0x4\n"
    "\"Head\" STRUCTURE 1 NEXT 4 NS 0x8\n"
    "\"Kind\" BITS8|DEC 1 NEXT\n"
    "\"\" BITS16|DEC 1 NEXT\n"
    "\"Member Type\" ASFORMAL 256 NEXT\n"
    "\"Tail\" BITS8|DEC 1 ENDSTRUCT\n"
    "\"Set\" STRUCTURE 1 NEXT 5 NS 0x10\n"
    "\"Count\" BITS8|DEC 1 NEXT\n"
    "\"Pair\" STRUCTURE 2 NEXT\n"
    "\"a\" BITS8|DEC 1 NEXT\n"
    "\"b\" ARRAY|BITS16|DEC 2 ENDSTRUCT\n"
    "\"Set\" STRUCTURE 1 NEXT 6 NS 0x20\n"
    "\"Count\" BITS8|DEC 1 NEXT\n"
    "\"Pair\" STRUCTURE 2 NEXT\n"
    "\"a\" BITS8|DEC 1 NEXT\n"
    "\"b\" ARRAY|BITS16|DEC 2 ENDSTRUCT\n"
    "\"Set\" STRUCTURE 1 NEXT 7 NS 0x40\n"
    "\"Count\" BITS8|DEC 1 NEXT\n"
    "\"Pair\" STRUCTURE 2 NEXT\n"
    "\"a\" BITS8|DEC 1 NEXT\n"
    "\"b\" ARRAY|BITS16|DEC 2 ENDSTRUCT\n"
    "\"Set\" STRUCTURE 1 NEXT 8 NS 0x80\n"
    "\"Count\" BITS8|DEC 1 NEXT\n"
    "\"Pair\" STRUCTURE 2 NEXT\n"
    "\"a\" BITS8|DEC 1 NEXT\n"
    "\"b\" ARRAY|BITS16|DEC 2 ENDSTRUCT\n"
    "\"List\" STRUCTURE 1 NEXT 9 NS 0x100\n"
    "\"Count\" BITS16|DEC 1 NEXT\n"
    "\"e1\" BITS32|DEC 1 NEXT\n"
    "\"e2\" BITS32|DEC 1 ENDSTRUCT\n"
    "\"\" BITS16|DEC 1 NEXT 10 NS 0x200\n"
    "\"Words\" ARRAY|BITS16|DEC 2 NEXT\n"
    "\"More\" ARRAY|BITS16|DEC 2 ENDSTRUCT\n"
    "\"\" BITS16|DEC 1 NEXT 11 NS 0x400\n"
    "\"Bits\" ARRAY|BITS8|DEC 4 ENDSTRUCT\n"
    "\"\" BITS16|DEC 1 NEXT 12 NS 0x800\n"
    "\"Wide\" ARRAY|BITS16|ASCII 0 ENDSTRUCT\n"
    "\"\" BITS8|DEC 1 NEXT 13 NS 0x1000\n"
    "\"Wider\" ARRAY|BITS32|ASCII 0 ENDSTRUCT\n"
    "\"Set\" STRUCTURE 1 NEXT 14 NS 0x2000\n"
    "\"Count\" BITS8|DEC 1 NEXT\n"
    "\"Pair\" STRUCTURE 2 NEXT\n"
    "\"a\" BITS8|DEC 1 NEXT\n"
    "\"n\" BITS8|DEC 1 NEXT\n"
    "\"Inner\" STRUCTURE 2 NEXT\n"
    "\"x\" BITS8|DEC 1 NEXT\n"
    "\"y\" ARRAY|BITS16|DEC 2 ENDSTRUCT\n"
    ".ENDIA\n"
    "\"Rev\" BITS16 1 END 1 NS 0\n"
    ".ENDCA\n";

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A copy on the heap of exactly the bytes given, so a read past them is seen.
std::unique_ptr<uint8_t[]> exact(const std::vector<uint8_t>& v, size_t n) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(p.get(), v.data(), n);
  return p;
}

class LogValueClass : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    adftest::use_own();
    adftest::write("CIP912r01v01.ADF", kFile);
    ASSERT_LE(ap_LoadClassRevision(kClass, 0), 1) << log();  // 1: an earlier test loaded it
    oa_AddSpecialFormatEntry(kClass, 1, 6, 0x10);            // count from the data
    oa_AddSpecialFormatEntry(kClass, 1, 7, 0x12);            // count from the data, plus one
    oa_AddSpecialFormatEntry(kClass, 1, 8, 0x4);             // a counted array
    oa_AddSpecialFormatEntry(kClass, 1, 9, 0x200);           // an array list
    oa_AddSpecialFormatEntry(kClass, 1, 10, 0x60);           // the first count rules; 0xFFFF is 0
    oa_AddSpecialArraySizeEntry(kClass, 1, 10, 1, 2);
    oa_AddSpecialArraySizeEntry(kClass, 1, 10, 2, 2);
    oa_AddSpecialFormatEntry(kClass, 1, 11, 0x8);  // the count is in bits
    clear_log();
    checkpoints();
  }
};

std::string row(const std::string& name, const std::string& value, size_t indent = 0) {
  std::string l(indent, ' ');
  l += name;
  l.append(40 - indent > name.size() ? 40 - indent - name.size() : 1, ' ');
  return "\r\n" + l + value;
}

TEST_F(LogValueClass, TypedValueIsWrittenAsItsTypeText) {
  struct Case {
    std::vector<uint8_t> data;
    std::string text;
  } cases[] = {
      {{0xC4, 0x00}, row("Type", "32 BIT INTEGER")},
      {{0xA0, 0x02, 0x83, 0x0F}, row("Type", "Abbrev. Array of TIMER")},
      {{0xA3, 0x07, 0x80, 0x01, 0x00, 0x81, 0x01, 0x09, 0xC4}, row("Type", "Array[10] of 32 BIT INTEGER")},
      {{0xA2, 0x02, 0xC1, 0xCB}, row("Type", "UDT of:") + row("", "BOOLEAN") + row("", "64 BIT FLOAT")},
  };
  for (const auto& c : cases) {
    clear_log();
    auto d = exact(c.data, c.data.size());
    EXPECT_EQ(oa_Format_Attribute(kClass, 1, 1, d.get(), uint16_t(c.data.size())), c.data.size()) << c.text;
    EXPECT_EQ(log(), c.text);
    EXPECT_EQ(checkpoints(), 0) << c.text;
  }
  // A descriptor cut short: nothing read past the data, a checkpoint, no line.
  const std::vector<uint8_t> array = cases[2].data;
  for (size_t n = 1; n < array.size(); ++n) {
    clear_log();
    auto d = exact(array, n);
    EXPECT_EQ(oa_Format_Attribute(kClass, 1, 1, d.get(), uint16_t(n)), 0) << n;
    EXPECT_EQ(checkpoints(), 1) << n;
    EXPECT_EQ(log(), "") << n;
  }
}

TEST_F(LogValueClass, TypedValueInsideAStructure) {
  const std::vector<uint8_t> data = {7, 0xA2, 0x02, 0xC1, 0xC3, 9};
  auto d = exact(data, data.size());
  EXPECT_EQ(oa_Format_Attribute(kClass, 1, 4, d.get(), uint16_t(data.size())), data.size());
  EXPECT_EQ(log(), "\r\nHead Structure:" + row("Kind", "7", 2) + row("Member Type", "UDT of:", 2) +
                       row("", "BOOLEAN", 2) + row("", "16 BIT INTEGER", 2) + row("Tail", "9", 2));
  EXPECT_EQ(checkpoints(), 0);
}

TEST_F(LogValueClass, ArraysOfStructures) {
  // Count 1, then three elements of (a, b[0], b[1]): whichever count the flags
  // pick, the data holds it.
  const std::vector<uint8_t> data = {1, 10, 11, 0, 12, 0, 20, 21, 0, 22, 0, 30, 31, 0, 32, 0};
  auto element = [](unsigned i, unsigned a, unsigned b0, unsigned b1) {
    const std::string n = "  Pair ";
    const std::string at = "[" + std::to_string(i) + "]";
    return row(n + "a" + at, std::to_string(a), 2) + row(n + "b" + at + "[0]", std::to_string(b0), 2) +
           row(n + "b" + at + "[1]", std::to_string(b1), 2);
  };
  const std::string head = "\r\nSet Structure:" + row("Count", "1", 2);
  struct Case {
    uint16_t attribute;
    const char* flags;
    size_t size;
    std::string text;
  } cases[] = {
      {5, "none: the record's count", 11, head + element(0, 10, 11, 12) + element(1, 20, 21, 22)},
      {6, "0x10: the count in the data", 6, head + element(0, 10, 11, 12)},
      {7, "0x12: one more than the data says", 11, head + element(0, 10, 11, 12) + element(1, 20, 21, 22)},
      {8, "0x4: a counted array", 6, head + element(0, 10, 11, 12)},
  };
  for (const auto& c : cases) {
    clear_log();
    auto d = exact(data, data.size());
    EXPECT_EQ(oa_Format_Attribute(kClass, 1, c.attribute, d.get(), uint16_t(data.size())), c.size) << c.flags;
    EXPECT_EQ(log(), c.text) << c.flags;
    EXPECT_EQ(checkpoints(), 0) << c.flags;
  }
  // A count past the data: the elements that fit are written, then a
  // checkpoint; nothing is read beyond.
  std::vector<uint8_t> many = data;
  many[0] = 200;
  auto d = exact(many, many.size());
  clear_log();
  oa_Format_Attribute(kClass, 1, 6, d.get(), uint16_t(many.size()));
  EXPECT_EQ(checkpoints(), 1);
  EXPECT_EQ(commlog::count("Pair a[2]"), 1) << log();
  EXPECT_EQ(commlog::count("Pair a[3]"), 0) << log();
}

TEST_F(LogValueClass, StructuresInsideStructuresOfAnArray) {
  // Count 1; pair 0 with one inner element, pair 1 with two.
  const std::vector<uint8_t> data = {1, 10, 1, 11, 12, 0, 13, 0, 20, 2, 21, 22, 0, 23, 0, 31, 32, 0, 33, 0};
  auto pair = [](unsigned i, unsigned a, unsigned n) {
    const std::string at = "[" + std::to_string(i) + "]";
    return row("  Pair a" + at, std::to_string(a), 2) + row("  Pair n" + at, std::to_string(n), 2);
  };
  auto inner = [](unsigned i, unsigned k, unsigned x, unsigned y0, unsigned y1) {
    const std::string n = "  Pair[" + std::to_string(i) + "] Inner ";
    const std::string at = "[" + std::to_string(k) + "]";
    return row(n + "x" + at, std::to_string(x), 2) + row(n + "y" + at + "[0]", std::to_string(y0), 2) +
           row(n + "y" + at + "[1]", std::to_string(y1), 2);
  };
  auto d = exact(data, data.size());
  EXPECT_EQ(oa_Format_Attribute(kClass, 1, 14, d.get(), uint16_t(data.size())), data.size());
  EXPECT_EQ(log(), "\r\nSet Structure:" + row("Count", "1", 2) + pair(0, 10, 1) + inner(0, 0, 11, 12, 13) +
                       pair(1, 20, 2) + inner(1, 0, 21, 22, 23) + inner(1, 1, 31, 32, 33));
  EXPECT_EQ(checkpoints(), 0);
  // Cut anywhere: a checkpoint, and nothing read past the data.
  for (size_t n = 1; n < data.size(); ++n) {
    clear_log();
    auto cut = exact(data, n);
    EXPECT_LE(oa_Format_Attribute(kClass, 1, 14, cut.get(), uint16_t(n)), n) << n;
    EXPECT_EQ(checkpoints(), 1) << n;
  }
  // An inner count past the data stops inside the first pair.
  std::vector<uint8_t> many = data;
  many[2] = 200;
  auto m = exact(many, many.size());
  clear_log();
  oa_Format_Attribute(kClass, 1, 14, m.get(), uint16_t(many.size()));
  EXPECT_EQ(checkpoints(), 1);
  EXPECT_EQ(commlog::count("Pair a[1]"), 0) << log();
}

TEST_F(LogValueClass, ArrayList) {
  const std::string head = "\r\nList Array List:";
  const std::string tooMany = "\r\n    Too many Too many data items! Check array definition!";
  struct Case {
    uint16_t count;
    size_t size;
    std::string text;
  } cases[] = {
      {0, 2, head + "\r\n  Count[0]:"},
      {1, 6, head + "\r\n  Count[1]:" + row("  e1", "100", 2)},
      {2, 10, head + "\r\n  Count[2]:" + row("  e1", "100", 2) + row("  e2", "200", 2)},
      {4, 18, head + "\r\n  Count[4]:" + row("  e1", "100", 2) + row("  e2", "200", 2) + tooMany},
  };
  for (const auto& c : cases) {
    clear_log();
    const auto data = cat({le16(c.count), le32(100), le32(200), le32(300), le32(400)});
    auto d = exact(data, c.size);
    EXPECT_EQ(oa_Format_Attribute(kClass, 1, 9, d.get(), uint16_t(c.size)), c.size) << c.count;
    EXPECT_EQ(log(), c.text) << c.count;
    EXPECT_EQ(checkpoints(), 0) << c.count;
  }
  // Elements past the data, shown or not: a checkpoint and nothing read beyond.
  for (size_t n : {size_t(8), size_t(12)}) {
    const auto data = cat({le16(4), le32(100), le32(200), le32(300)});
    auto d = exact(data, n);
    oa_Format_Attribute(kClass, 1, 9, d.get(), uint16_t(n));
    EXPECT_EQ(checkpoints(), 1) << n;
  }
}

TEST_F(LogValueClass, ArraysSizedByStoredCounts) {
  auto data_rows = [](const char* name, std::vector<unsigned> values) {
    std::string t = "\r\n" + std::string(name) + "[" + std::to_string(values.size()) + "]:";
    for (size_t i = 0; i < values.size(); ++i)
      t += row("Data[" + std::to_string(i) + "]", std::to_string(values[i]), 2);
    return t;
  };
  struct Case {
    const char* what;
    uint16_t attribute;
    std::vector<uint8_t> data;
    size_t size;
    std::string text;
  } cases[] = {
      // Both arrays take the first array's count, not their records' 2.
      {"one element", 10, cat({le16(1), le16(7), le16(8)}), 6, data_rows("Words", {7}) + data_rows("More", {8})},
      {"two elements", 10, cat({le16(2), le16(7), le16(8), le16(9), le16(10)}), 10,
       data_rows("Words", {7, 8}) + data_rows("More", {9, 10})},
      {"0xFFFF means none", 10, cat({le16(0xFFFF), le16(7)}), 2, data_rows("Words", {}) + data_rows("More", {})},
      // 9 bits take two bytes, 16 bits two, 17 bits three.
      {"9 bits", 11, {9, 0, 1, 2, 3}, 4, data_rows("Bits", {1, 2})},
      {"16 bits", 11, {16, 0, 1, 2, 3}, 4, data_rows("Bits", {1, 2})},
      {"17 bits", 11, {17, 0, 1, 2, 3}, 5, data_rows("Bits", {1, 2, 3})},
  };
  for (const auto& c : cases) {
    clear_log();
    auto d = exact(c.data, c.data.size());
    EXPECT_EQ(oa_Format_Attribute(kClass, 1, c.attribute, d.get(), uint16_t(c.data.size())), c.size) << c.what;
    EXPECT_EQ(log(), c.text) << c.what;
    EXPECT_EQ(checkpoints(), 0) << c.what;
  }
  // The first count is the attribute's own: the next attribute counts afresh.
  clear_log();
  const auto two = cat({le16(2), le16(7), le16(8), le16(9), le16(10)});
  auto d = exact(two, two.size());
  oa_Format_Attribute(kClass, 1, 10, d.get(), uint16_t(two.size()));
  clear_log();
  const auto one = cat({le16(1), le16(7), le16(8)});
  auto e = exact(one, one.size());
  EXPECT_EQ(oa_Format_Attribute(kClass, 1, 10, e.get(), uint16_t(one.size())), 6);
  // A count past the data: a checkpoint, nothing read beyond.
  const std::vector<uint8_t> cut = {40, 0, 1, 2};
  auto f = exact(cut, cut.size());
  oa_Format_Attribute(kClass, 1, 11, f.get(), uint16_t(cut.size()));
  EXPECT_EQ(checkpoints(), 1);
}

TEST_F(LogValueClass, ClockStructuresUseTheirOwnDisplay) {
  // A time synchronization class file of the test's own that defines the
  // port identity (102) as the definition files do: eight bytes and a port.
  adftest::write("CIP067r02v01.ADF", std::string(".NAME = \"T\"\n.PREFIX = \"T\"\n.BASEPREFIX = \"OA\"\n") +
                                         ".NUMBER = 102\n"
                                         "\"Port Identity\" STRUCTURE 1 NEXT 102 NS 0x1\n"
                                         "\"Clock Identity\" ARRAY|BITS8|HEX 8 NEXT\n"
                                         "\"Port Number\" BITS16|DEC 1 ENDSTRUCT\n"
                                         ".ENDIA\n\"Rev\" BITS16 1 END 1 NS 0\n.ENDCA\n");
  ASSERT_LE(ap_LoadClassRevision(kTimeSyncClass, 0), 1) << log();
  ASSERT_NE(oa_IAType(kTimeSyncClass, 1, 102), nullptr);
  const std::vector<uint8_t> port = {1, 2, 3, 4, 5, 6, 7, 8, 0x34, 0x12};
  auto d = exact(port, port.size());
  clear_log();
  EXPECT_EQ(oa_DisplayTimeSyncAttribute(102, d.get(), uint16_t(port.size())), port.size());
  const std::string own = log();
  ASSERT_NE(own.find("4660"), std::string::npos) << own;
  clear_log();
  EXPECT_EQ(oa_Format_Attribute(kTimeSyncClass, 1, 102, d.get(), uint16_t(port.size())), port.size());
  EXPECT_EQ(log(), own);
  EXPECT_EQ(checkpoints(), 0);
  // Cut short: nothing read past the data, size 0 and a checkpoint.
  auto cut = exact(port, 9);
  EXPECT_EQ(oa_Format_Attribute(kTimeSyncClass, 1, 102, cut.get(), 9), 0);
  EXPECT_GE(checkpoints(), 1);
}

TEST_F(LogValueClass, WideCharacterTexts) {
  struct Case {
    const char* what;
    uint16_t attribute;
    std::vector<uint8_t> data;
    std::string text;
  } cases[] = {
      {"16-bit", 12, cat({le16(3), le16('A'), le16('b'), le16(0x263A)}),
       row("Wide", "<3 - 16 Bit Words>") + row("Data[0]", "65", 2) + row("Data[1]", "98", 2) +
           row("Data[2]", "9786", 2) + row("", "Ab?")},
      {"32-bit, ended by a NUL", 13, cat({{3}, le32('O'), le32(0), le32('K')}),
       row("Wider", "<3 - 32 Bit Words>") + row("Data[0]", "79", 2) + row("Data[1]", "0", 2) + row("Data[2]", "75", 2) +
           row("", "O")},
      {"empty", 12, le16(0), row("Wide", "<0 - 16 Bit Words>") + row("", "<null>")},
  };
  for (const auto& c : cases) {
    clear_log();
    auto d = exact(c.data, c.data.size());
    EXPECT_EQ(oa_Format_Attribute(kClass, 1, c.attribute, d.get(), uint16_t(c.data.size())), c.data.size()) << c.what;
    EXPECT_EQ(log(), c.text) << c.what;
    EXPECT_EQ(checkpoints(), 0) << c.what;
  }
  // A count past the data (the last character cut in half): a checkpoint,
  // no character lines, nothing read beyond.
  const auto cut = cat({le16(2), le16('A'), {'B'}});
  auto d = exact(cut, cut.size());
  clear_log();
  oa_Format_Attribute(kClass, 1, 12, d.get(), uint16_t(cut.size()));
  EXPECT_EQ(checkpoints(), 1);
  EXPECT_EQ(commlog::count("Data["), 0) << log();
}

// Get Attribute List reply: 2 with value 5, 3 refused with status 0x14, 3
// again with a value.
std::vector<uint8_t> list_reply() {
  return cat({le16(3), le16(2), {0, 0}, le16(5), le16(3), {0x14, 0}, le16(3), {0, 0}, le32(1234567)});
}

TEST_F(LogValueClass, GetListReply) {
  const auto reply = list_reply();
  auto d = exact(reply, reply.size());
  EXPECT_EQ(oa_Format_GetList(kClass, 1, d.get(), uint16_t(reply.size())), 6);
  EXPECT_EQ(commlog::count("\r\nAttribute 3: Status 0x14 "), 1) << log();
  EXPECT_NE(log().find(row("Count", "5") + row("Mask", "1234567")), std::string::npos) << log();
  EXPECT_LT(log().find("Status 0x14"), log().find(row("Count", "5"))) << "statuses come first";
  EXPECT_EQ(checkpoints(), 0);
  clear_log();
  EXPECT_EQ(oa_Format_GetList(kClass, 1, d.get(), 0), 0);
  EXPECT_EQ(log(), "");
  // Every prefix stays inside its data; one that does not parse is a checkpoint.
  for (size_t n = 1; n < reply.size(); ++n) {
    auto p = exact(reply, n);
    EXPECT_EQ(oa_Format_GetList(kClass, 1, p.get(), uint16_t(n)), 0) << n;
    EXPECT_EQ(checkpoints(), 1) << n;
  }
}

TEST_F(LogValueClass, GetListStatusListLimit) {
  // Entries of four bytes after the u16 count: 799 fit 0xC7F bytes, 800 do not.
  struct Case {
    uint16_t entries;
    int errors;
  } cases[] = {{799, 0}, {800, 1}};
  for (const auto& c : cases) {
    clear_log();
    std::vector<uint8_t> reply = le16(c.entries);
    for (uint16_t i = 0; i < c.entries; ++i) {
      const auto e = cat({le16(uint16_t(i + 1)), {0x14, 0}});
      reply.insert(reply.end(), e.begin(), e.end());
    }
    auto d = exact(reply, reply.size());
    EXPECT_EQ(oa_Format_GetList(kClass, 1, d.get(), uint16_t(reply.size())), 0);
    EXPECT_EQ(commlog::count("ERROR: oa_Format_GetList() buffer too small!"), c.errors) << c.entries;
    EXPECT_EQ(checkpoints(), c.errors) << c.entries;
    EXPECT_EQ(commlog::count(": Status 0x14 "), c.errors ? 0 : c.entries) << c.entries;
  }
}

TEST_F(LogValueClass, InstanceAttributeLists) {
  const uint16_t list[] = {2, 2, 3};
  const auto data = cat({le32(7), le16(5), le32(1), le32(70000), le16(6), le32(2)});
  auto d = exact(data, data.size());
  EXPECT_EQ(oa_Format_InstanceAttributeLists(kClass, 1, list, d.get(), uint16_t(data.size())), data.size());
  const std::string one = "\r\n\r\nGet Attribute List for Instance Number  ";
  EXPECT_EQ(log(),
            one + "7" + row("Count", "5") + row("Mask", "1") + one + "70000" + row("Count", "6") + row("Mask", "2"));
  EXPECT_EQ(checkpoints(), 0);
  // A cut after the first instance's values leaves the rest unread.
  for (size_t n = 11; n < data.size(); ++n) {
    clear_log();
    auto p = exact(data, n);
    const uint16_t used = oa_Format_InstanceAttributeLists(kClass, 1, list, p.get(), uint16_t(n));
    EXPECT_LE(used, n);
    EXPECT_EQ(commlog::count("Instance Number  7\r\n"), 1) << n;
  }
}

}  // namespace

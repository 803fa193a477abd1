// Single-value masks, the message router's list, counted word lists and
// the CIP data type helpers.
#include "comm/messages/objdata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "comm/core/classrev.h"
#include "comm/messages/attroverride.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classobj.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"

namespace {

using ObjectData = commlog::Fixture;

TEST_F(ObjectData, SingleValueChecks) {
  struct Case {
    bool get;
    uint16_t classId, instance, attribute, flag;
    bool allowed;
  } cases[] = {
      {true, 0x69, 0, 9, 0, true},    {true, 0x68, 0, 1, 0, false},   {true, 0x01, 1, 7, 0, true},
      {true, 0x01, 1, 8, 0, false},   {true, 0x8B, 1, 5, 1, true},    {true, 0x8B, 1, 5, 0, false},
      {true, 0xB1, 1, 40, 0, false},  {true, 0xB1, 1, 48, 0, true},   {true, 0xB1, 1, 97, 1, true},
      {true, 0xB1, 1, 97, 0, false},  {true, 0xB1, 1, 256, 1, false}, {true, 0xA2, 1, 101, 0, false},
      {false, 0xA2, 1, 101, 0, true}, {false, 0xA2, 1, 1, 0, false},  {false, 0x70, 1, 2, 1, false},
      {false, 0x70, 1, 2, 0, true},   {false, 0x68, 0, 1, 0, false},  {false, 0x01, 1, 1, 0, false},
      {false, 0xB1, 1, 59, 0, true},  {true, 0x300, 1, 1, 0, false},
  };
  for (const auto& c : cases) {
    uint16_t a = c.attribute;
    const uint16_t r =
        c.get ? oa_isACgsv(c.classId, c.instance, &a, c.flag) : oa_isACssv(c.classId, c.instance, &a, c.flag);
    EXPECT_EQ(r, c.allowed) << (c.get ? "get " : "set ") << c.classId << " " << c.attribute;
  }
  EXPECT_TRUE(log().empty()) << log();
  uint16_t a = 300;
  EXPECT_FALSE(oa_isACgsv(0xB1, 1, &a, 1));
  EXPECT_EQ(commlog::count("ERROR in oa_GetACgsvMask() - Attribute(300) > 256; Class == 177"), 1) << log();
  a = 0;
  EXPECT_FALSE(oa_isACssv(0x70, 1, &a, 0));
  EXPECT_EQ(commlog::count("ERROR in oa_GetACssvMask() - Attribute == 0; Class == 112"), 1);
}

TEST_F(ObjectData, RouterList) {
  const uint16_t* list = oa_GetRouterObjectList();
  ASSERT_EQ(list[0], kRouterObjectCount);
  EXPECT_EQ(list[1], 0x01);
  EXPECT_EQ(list[kRouterObjectCount], 0x4FE);
  const uint16_t small[] = {3, 0x01, 0xA1, 0x300};
  oa_MessageRouter(small);
  EXPECT_EQ(commlog::count("AC Class Objects                        3    "), 1) << log();
  EXPECT_EQ(commlog::count("Device                                  1    "), 1);
  EXPECT_EQ(commlog::count("Non-Volatile Storage - No ADF Template  161  "), 1);
  EXPECT_EQ(commlog::count("Class(768) - No ADF Template            768  "), 1);
}

TEST_F(ObjectData, CountedWords) {
  const uint16_t words[] = {2, 0x1234, 0xABCD};
  uint8_t out[8] = {};
  EXPECT_EQ(oa_PackCountedWords(words, out, sizeof out), 7u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 7), (std::vector<uint8_t>{6, 2, 0, 0x34, 0x12, 0xCD, 0xAB}));
  EXPECT_EQ(oa_PackCountedWords16(words, out, sizeof out), 8u);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(oa_PackCountedWords(words, out, 6), 0u) << "does not fit";
}

TEST_F(ObjectData, DataTypes) {
  EXPECT_EQ(oa_GetDataTypeSize(0x20C4), 4);
  EXPECT_EQ(checkpoints(), 0);
  EXPECT_EQ(oa_GetDataTypeSize(0xC6), 2);
  EXPECT_EQ(checkpoints(), 1);
  uint16_t e = 0, d = 0, s = 0;
  EXPECT_EQ(DTType_decode(0xC6, &e, &d, &s), 2);
  EXPECT_EQ(checkpoints(), 0);
  EXPECT_EQ(DTType_decode(0xC000 | 0xCB, &e, &d, &s), 8);
  EXPECT_EQ(e, 0xCB);
  EXPECT_EQ(d, 0x4000);
  EXPECT_EQ(s, 0x8000);
  const uint32_t dims[3] = {3, 4, 5};
  uint16_t parts = 0;
  EXPECT_EQ(oa_GetDataTypeBytes(0x40C3, dims, &parts), 24u);
  EXPECT_EQ(parts, 2);
  struct Case {
    uint16_t format, dimensions, type;
  } cases[] = {{0x43, 1, 0x20C4}, {0x100, 1, 0},   {0x400, 0, 0x8000}, {0x51, 0, 0xF80},
               {0x64, 2, 0x40CB}, {0x63, 0, 0xCA}, {0x47, 3, 0x60C1}};
  for (const auto& c : cases) EXPECT_EQ(oa_DataTypeFromFormat(c.format, c.dimensions), c.type) << c.format;
  EXPECT_EQ(oa_ItemType(0x20C4), 0x143);
  EXPECT_EQ(oa_ItemType(0x80C4), 0x443);
  EXPECT_EQ(oa_ItemType(0xC6), 0);
}

TEST_F(ObjectData, DeviceRevisionThresholds) {
  struct Case {
    uint8_t major, minor;
    bool readById;
    uint16_t udtHeader;
  } cases[] = {{5, 0, false, 16}, {5, 1, true, 16}, {6, 0, true, 16}, {6, 1, true, 20}, {7, 0, true, 20}};
  for (const auto& c : cases) {
    std::vector<uint8_t> device(kDeviceInfoSize);
    device[kDeviceInfoMajorAt] = c.major;
    device[kDeviceInfoMinorAt] = c.minor;
    EXPECT_EQ(oa_IsReadByIdPhysicalAddress(device.data(), kDeviceInfoSize), c.readById);
    EXPECT_EQ(oa_GetUDTHeaderSize(device.data(), kDeviceInfoSize), c.udtHeader);
  }
  EXPECT_TRUE(oa_IsReadByIdPhysicalAddress(nullptr, 0));
  EXPECT_EQ(oa_GetUDTHeaderSize(nullptr, 0), 20);
  EXPECT_EQ(oa_GetUDTHeaderSize(std::vector<uint8_t>(4).data(), 4), 16) << "a short record reads as revision 0";
}

// The trend object's sample start time follows the epoch of its format: 0x80
// in the format's low byte counts from 1972. The entry is added before the
// class registers its own (0x0400), which then stays out.
TEST_F(ObjectData, TrendSampleStartFollowsTheEpochOfItsFormat) {
  adftest::use_shipped();
  ASSERT_EQ(oa_AddSpecialFormatEntry(0xB2, 1, 9, 0x0480), 1) << "the trend object registered before";
  oa_CallClassRegistration(0xB2);
  ASSERT_EQ(oa_GetTrendTimeFirstYear(9), 1972);
  std::vector<uint8_t> image(29);
  ASSERT_EQ(oa_BuildDefaultInstance(0xB2, 1, nullptr, image.data()), 0);
  uint64_t start = 0;
  std::memcpy(&start, image.data() + 20, sizeof start);
  EXPECT_EQ(start, (946684800ull - 63072000ull) * 1000000);  // 1 January 2000 less the two years 1970 and 1971
  EXPECT_EQ(image[19], 20) << "the bytes before keep the sample pattern";
  oa_ClearClassObjectRegistry();
}

// Trend driver descriptors are shown item by item until their bytes, their
// count or a bad request path ends them; nothing is read past the bytes.
TEST_F(ObjectData, TrendDriverDescriptors) {
  // A symbol path "Tag1": size 3 words, then 0x91, 4, the characters.
  const std::vector<uint8_t> tag = {3, 0x91, 4, 'T', 'a', 'g', '1'};
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::string ioi = "\r\nAddress IOI         Tag1";
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    std::string shown;
  } cases[] = {
      {"type 1", cat({{1, 0, 1, 2}, tag, {0x78, 0x56, 0x34, 0x12}, tag, {0xFF, 0, 0, 0}}),
       "\r\nDriver Type ID      1\r\nCompare Flag        1\r\nCount               2" + ioi +
           "\r\nMask                12345678" + ioi + "\r\nMask                000000ff"},
      {"type 2, count 3, two items there", cat({{2, 0, 0, 1, 3}, {4, 0}, tag, {8, 0}, tag}),
       "\r\nDriver Type ID      2\r\nCompare Flag        0\r\nTime Stamp Flag     1\r\nCount               3"
       "\r\nData Length         4  bytes" +
           ioi + "\r\nData Length         8  bytes" + ioi},
      {"a path longer than the descriptor", cat({{1, 0, 0, 1}, {4, 0x91, 4, 'T', 'a', 'g', '1'}}),
       "\r\nDriver Type ID      1\r\nCompare Flag        0\r\nCount               1"
       "\r\nAddress IOI         <Bad IOI Format!>"},
      {"a mask cut short", cat({{1, 0, 0, 1}, tag, {1, 2}}),
       "\r\nDriver Type ID      1\r\nCompare Flag        0\r\nCount               1" + ioi},
      {"unsupported type", {7, 0, 1, 1}, "\r\nUn-Supported Driver Type ID - 7"},
      {"the type id only", {2, 0}, "\r\nDriver Type ID      2"},
      {"less than a type id", {2}, ""},
  };
  for (const auto& c : cases) {
    clear_log();
    // An exact-size copy: reading past it shows under the address sanitizer.
    std::vector<uint8_t> exact(c.data);
    oa_DisplayTrendDriver(exact.data(), static_cast<uint32_t>(exact.size()));
    EXPECT_EQ(log(), c.shown) << c.what;
  }
}

// Row look-up in a given attribute table (the connection manager's
// shipped table: attributes 1 to 9, then 11 to 13 after a skipped number).
TEST_F(ObjectData, AttributeRowOfATable) {
  adftest::use_shipped();
  const ap_CIA* rows = ap_GetAttributeTable(6, 0, 1);
  ASSERT_NE(rows, nullptr);
  struct Case {
    const ap_CIA* table;
    uint16_t attribute, row;
  } cases[] = {
      {rows, 1, 0},      {rows, 9, 8},     {rows, 10, 65535},   {rows, 13, 11},
      {rows, 14, 65535}, {rows, 0, 65535}, {nullptr, 1, 65535},
  };
  for (const auto& c : cases) EXPECT_EQ(oa_FindAttributeRowOf(c.table, c.attribute), c.row) << c.attribute;
}

// The 0xF0 check compares with a fresh default instance of the registered
// size, whatever that size is.
uint16_t g_obj240Size = 0;
void fill_obj240(uint8_t*, uint8_t* instance, uint16_t) {
  for (uint16_t i = 0; i < g_obj240Size; ++i) instance[i] = static_cast<uint8_t>(i * 7);
}

TEST_F(ObjectData, Obj240CheckUsesTheRegisteredSize) {
  for (uint16_t size : {uint16_t{kObj240Size + 82}, uint16_t{40}}) {
    oa_ClearClassObjectRegistry();
    g_obj240Size = size;
    ASSERT_EQ(oa_RegisterClass(0xF0, size, 6, fill_obj240), 0);
    std::vector<uint8_t> data(size);
    fill_obj240(nullptr, data.data(), 0);
    EXPECT_EQ(oa_Obj240VerifyData(data.data(), size), 0) << size;
    data[size - 1] ^= 1;
    EXPECT_EQ(oa_Obj240VerifyData(data.data(), size), 128 + (size - 1) / kObj240Group) << size;
  }
  oa_ClearClassObjectRegistry();
}

// Test objects: the default instance is the pattern the checks compare data
// read back from a controller with; each part that differs is named by its
// number. The words that stand for the image's own address hold 32-bit ids.
TEST_F(ObjectData, TestObjectPatterns) {
  ASSERT_EQ(oa_CallClassRegistration(0x85), 0u);
  ASSERT_EQ(oa_CallClassRegistration(0xA4), 0u);
  struct Case {
    uint16_t classId;
    uint32_t size;
    int32_t (*check)(const uint8_t*, uint32_t);
    size_t offset;  // a byte changed
    int32_t part;
  } cases[] = {
      {0x85, kObj133Size, oa_Obj133VerifyData, 0, 2},
      {0x85, kObj133Size, oa_Obj133VerifyData, 4, 2},
      {0x85, kObj133Size, oa_Obj133VerifyData, 8, 3},
      {0x85, kObj133Size, oa_Obj133VerifyData, 12, 4},
      {0x85, kObj133Size, oa_Obj133VerifyData, 16, 5},
      {0x85, kObj133Size, oa_Obj133VerifyData, 20, 5},
      {0x85, kObj133Size, oa_Obj133VerifyData, kObj133Head, 6},
      {0x85, kObj133Size, oa_Obj133VerifyData, kObj133Head + 5 * kObj133Block + 20, 11},  // block 5 holds one value
      {0x85, kObj133Size, oa_Obj133VerifyData, kObj133Head + 17 * kObj133Block + 16, 23},
      {0xA4, kObj164Size, oa_Obj164VerifyData, 0, 1},
      {0xA4, kObj164Size, oa_Obj164VerifyData, 2, 2},
      {0xA4, kObj164Size, oa_Obj164VerifyData, 5, 3},
      {0xA4, kObj164Size, oa_Obj164VerifyData, 11, 4},
      {0xA4, kObj164Size, oa_Obj164VerifyData, kObj164Head, 5},
      {0xA4, kObj164Size, oa_Obj164VerifyData, kObj164Size - 1, 4 + kObj164Records},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> image(c.size);
    ASSERT_EQ(oa_BuildDefaultInstance(c.classId, 0, nullptr, image.data()), 0);
    EXPECT_EQ(c.check(image.data(), c.size), 0) << c.classId;
    image[c.offset] ^= 0x5A;
    EXPECT_EQ(c.check(image.data(), c.size), c.part) << c.classId << " @" << c.offset;
  }
  // The own id is only known by its relation to the id of word 1: a changed
  // id shows at word 1, a missing one (0) at word 0.
  std::vector<uint8_t> image(kObj133Size);
  oa_BuildDefaultInstance(0x85, 0, nullptr, image.data());
  std::fill(image.begin(), image.begin() + 4, 0);
  EXPECT_EQ(oa_Obj133VerifyData(image.data(), kObj133Size), 1);
  // Two images get two ids; each is consistent with itself.
  std::vector<uint8_t> a(kObj133Size), b(kObj133Size);
  oa_BuildDefaultInstance(0x85, 0, nullptr, a.data());
  oa_BuildDefaultInstance(0x85, 0, nullptr, b.data());
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 4), std::vector<uint8_t>(b.begin(), b.begin() + 4));
  EXPECT_EQ(oa_Obj133VerifyData(b.data(), kObj133Size), 0);
  EXPECT_EQ(oa_Obj133VerifyData(a.data(), kObj133Head + 10), 6) << "a short reply";

  EXPECT_EQ(oa_Obj240VerifyData(nullptr, 0), -1) << "not registered";
  ASSERT_EQ(oa_CallClassRegistration(0xF0), 0u);
  std::vector<uint8_t> f(kObj240Size);
  oa_BuildDefaultInstance(0xF0, 0, nullptr, f.data());
  EXPECT_EQ(oa_Obj240VerifyData(f.data(), kObj240Size), 0);
  f[700] ^= 1;
  EXPECT_EQ(oa_Obj240VerifyData(f.data(), kObj240Size), 128 + 700 / 16);
  oa_ClearClassObjectRegistry();
}

// Test object 0x8D: its pattern follows the class revision; each of the 42
// fields is named by its number, the last two may also read back as zero.
TEST_F(ObjectData, Obj141PatternByRevision) {
  struct Case {
    size_t offset;  // a byte changed
    uint8_t value;  // written there (0: xor 0x5A)
    int32_t field;
  } cases[] = {
      {0, 0, 1},
      {3, 0, 2},
      {9, 0, 4},  // word 1's id no longer follows the own id
      {kObj141CountAt, 0, 5},
      {kObj141CountAt + 2, 0, 6},
      {kObj141CountAt + 2 + 127, 0, 6},
      {kObj141SecondCountAt + 1, 0, 7},
      {kObj141SecondCountAt + 2 + 127, 0, 8},
      {kObj141ValuesAt, 0, 9},
      {kObj141ValuesAt + 7, 0, 10},
      {kObj141ValuesAt + 8, 0, 11},
      {kObj141ValuesAt + 10, 0, 12},
      {kObj141ValuesAt + 12, 0, 13},
      {kObj141ValuesAt + 15, 0, 14},
      {kObj141CountersAt, 0, 15},
      {kObj141CountersAt + 25, 0, 40},
      {kObj141OptionalAt, 0, 41},
      {kObj141OptionalAt + 2, 0, 42},
  };
  struct Revision {
    uint16_t revision;
    uint32_t size;
  } revisions[] = {{2, kObj141Size}, {3, kObj141SizeRev3}};
  for (const auto& r : revisions) {
    oa_ClearClassObjectRegistry();
    as_SetClassRevision(0x8D, r.revision);
    ASSERT_EQ(oa_CallClassRegistration(0x8D), 0u);
    std::vector<uint8_t> image(r.size);
    ASSERT_EQ(oa_BuildDefaultInstance(0x8D, 0, nullptr, image.data()), 0);
    EXPECT_EQ(oa_Obj141VerifyData(image.data(), r.size), 0) << r.revision;
    for (const auto& c : cases) {
      std::vector<uint8_t> changed = image;
      changed[c.offset] = c.value ? c.value : changed[c.offset] ^ 0x5A;
      EXPECT_EQ(oa_Obj141VerifyData(changed.data(), r.size), c.field) << r.revision << " @" << c.offset;
    }
    // The own id: any id that word 1 follows; none (0) is field 3.
    std::vector<uint8_t> other(r.size);
    oa_BuildDefaultInstance(0x8D, 0, nullptr, other.data());
    EXPECT_NE(std::vector<uint8_t>(other.begin() + 4, other.begin() + 8),
              std::vector<uint8_t>(image.begin() + 4, image.begin() + 8));
    EXPECT_EQ(oa_Obj141VerifyData(other.data(), r.size), 0);
    std::fill(other.begin() + 4, other.begin() + 12, 0);
    EXPECT_EQ(oa_Obj141VerifyData(other.data(), r.size), 3);
    // The two optional fields may read back as zero.
    std::vector<uint8_t> zero = image;
    std::fill(zero.begin() + kObj141OptionalAt, zero.end(), 0);
    EXPECT_EQ(oa_Obj141VerifyData(zero.data(), r.size), 0) << r.revision;
    // A short reply: the first field that does not fit.
    EXPECT_EQ(oa_Obj141VerifyData(image.data(), kObj141CountAt + 2 + 100), 6);
    EXPECT_EQ(oa_Obj141VerifyData(image.data(), r.size - 1), 42);
    EXPECT_EQ(oa_Obj141VerifyData(nullptr, 0), 1);
  }
  // A revision 2 image read back while the class speaks revision 3 is short.
  as_SetClassRevision(0x8D, 2);
  std::vector<uint8_t> old(kObj141Size);
  oa_ClearClassObjectRegistry();
  oa_CallClassRegistration(0x8D);
  oa_BuildDefaultInstance(0x8D, 0, nullptr, old.data());
  as_SetClassRevision(0x8D, 3);
  EXPECT_EQ(oa_Obj141VerifyData(old.data(), kObj141Size), 42);
  oa_ClearClassObjectRegistry();
}

}  // namespace

// The attribute value codec: every attribute of every shipped definition file
// packs, parses and packs again to the same bytes; values longer than their
// slot are clamped with their length word; data that ends inside a value
// fails; the copy form measures what the parse reads.
#include "comm/messages/attrcodec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "comm/core/classrev.h"
#include "comm/messages/attroverride.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/ctime.h"
#include "comm/messages/instance.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"

namespace {

constexpr uint16_t kClass = 911;

// 1: u16 length + STRING 82; 2: count + array of count 0 (128 words);
// 3: count in bits + bytes (special 0x0008); 4: formal type word + descriptor;
// 5: EPATH of 8 bytes; 6: count + nested structure of two bytes (room 2);
// 7: scalar with three elements; 8: a counted list of up to three u32
// (special 0x0200); 9: the time zone of the date-time record, a u32 length
// word and 82 characters; 10: a count, then two elements of (a, n, then n
// of two inner elements (x, y)) - a structure inside a structure inside an
// array.
const char* const kFile =
    ".NAME = \"T\"\n.PREFIX = \"T\"\n.BASEPREFIX = \"OA\"\n"
    "\"\" BITS16|DEC 1 NEXT 1 NS 0x1\n"
    "\"Text\" STRING 82 ENDSTRUCT\n"
    "\"\" BITS16|DEC 1 NEXT 2 NS 0x2\n"
    "\"Words\" ARRAY|BITS16|HEX 0 ENDSTRUCT\n"
    "\"\" BITS16|DEC 1 NEXT 3 NS 0x4\n"
    "\"Bits\" ARRAY|BITS8|HEX 4 ENDSTRUCT\n"
    "\"\" BITS16|HEX 1 NEXT 4 NS 0x8\n"
    "\"Type\" ASFORMAL 256 ENDSTRUCT\n"
    "\"Path\" EPATH 8 END 5 NS 0x10\n"
    "\"Head\" STRUCTURE 1 NEXT 6 NS 0x20\n"
    "\"Count\" BITS8|DEC 1 NEXT\n"
    "\"Pair\" STRUCTURE 2 NEXT\n"
    "\"a\" BITS8 1 NEXT\n"
    "\"b\" BITS8 1 ENDSTRUCT\n"
    "\"Triple\" BITS32|DEC 3 END 7 NS 0x40\n"
    "\"List\" STRUCTURE 1 NEXT 8 NS 0x80\n"
    "\"Count\" BITS16|DEC 1 NEXT\n"
    "\"e1\" BITS32 1 NEXT\n"
    "\"e2\" BITS32 1 NEXT\n"
    "\"e3\" BITS32 1 ENDSTRUCT\n"
    "\"\" BITS32|DEC 1 NEXT 9 NS 0x100\n"
    "\"Time Zone\" STRING 82 ENDSTRUCT\n"
    "\"Head\" STRUCTURE 1 NEXT 10 NS 0x200\n"
    "\"Count\" BITS8|DEC 1 NEXT\n"
    "\"Outer\" STRUCTURE 2 NEXT\n"
    "\"a\" BITS8 1 NEXT\n"
    "\"n\" BITS8 1 NEXT\n"
    "\"Inner\" STRUCTURE 2 NEXT\n"
    "\"x\" BITS8 1 NEXT\n"
    "\"y\" BITS16 1 ENDSTRUCT\n"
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
std::vector<uint8_t> run(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
  return v;
}

class AttrCodec : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    adftest::use_own();
    adftest::write("CIP911r01v01.ADF", kFile);
    ASSERT_EQ(ap_LoadClassRevision(kClass, 0), 0) << log();
    oa_AddSpecialFormatEntry(kClass, 1, 3, kSpecialCountInBits);
    uint16_t format = 0;
    ASSERT_EQ(oa_GetSpecialFormat(kClass, 1, 3, &format), 1);
    ASSERT_EQ(format, kSpecialCountInBits);
    oa_AddSpecialFormatEntry(kClass, 1, 8, kSpecialCountedList);
  }
  void TearDown() override {
    as_ResetRegisteredClasses();
    commlog::Fixture::TearDown();
  }
  // The value in a heap buffer of exactly its size, so a read past it is seen.
  static zc::TransferResult transfer(uint16_t attribute, const std::vector<uint8_t>& source, size_t destSize,
                                     uint16_t type, std::vector<uint8_t>* out) {
    std::unique_ptr<uint8_t[]> src(new uint8_t[source.size()]);
    std::copy(source.begin(), source.end(), src.get());
    std::unique_ptr<uint8_t[]> dst(new uint8_t[destSize]());
    auto r = zc::transfer_value(kClass, 1, attribute, {src.get(), source.size()}, {dst.get(), destSize}, type);
    out->assign(dst.get(), dst.get() + r.destination_used);
    return r;
  }
};

// Attribute 10 on the wire: two outer elements with one and two inner ones;
// in the structure every element keeps room for two inner ones.
const std::vector<uint8_t> kNested = {2, 1, 1, 10, 11, 0, 2, 2, 20, 21, 0, 30, 31, 0};
const std::vector<uint8_t> kNestedImage = {2, 1, 1, 10, 11, 0, 0, 0, 0, 2, 2, 20, 21, 0, 30, 31, 0};

// Values that fit the data but not their slot: the slot's part is kept, the
// length or count word says so, and the excess is skipped in the stream.
TEST_F(AttrCodec, LongValuesAreClampedToTheirSlot) {
  struct Case {
    const char* what;
    uint16_t attribute;
    uint16_t type;
    std::vector<uint8_t> source;
    size_t sourceUsed;
    std::vector<uint8_t> expected;  // destination bytes
  };
  const std::vector<uint8_t> text200 = run(200, 'A');
  const std::vector<uint8_t> text82(text200.begin(), text200.begin() + 82);
  const std::vector<Case> cases = {
      {"string parse", 1, kTransferParse, cat({le16(200), text200}), 202, cat({le16(82), text82})},
      {"string pack", 1, kTransferPack, cat({le16(200), text82}), 84, cat({le16(82), text82})},
      {"string copy keeps the wire", 1, kTransferCopy, cat({le16(200), text200}), 202, cat({le16(200), text200})},
      {"short string parse fills the slot", 1, kTransferParse, cat({le16(3), {'a', 'b', 'c'}}), 5,
       cat({le16(3), {'a', 'b', 'c'}, std::vector<uint8_t>(79, 0)})},
      {"array of count 0 takes the count member", 2, kTransferCopy, cat({le16(3), le16(1), le16(2), le16(3)}), 8,
       cat({le16(3), le16(1), le16(2), le16(3)})},
      {"count in bits: 17 bits move three bytes", 3, kTransferCopy, cat({le16(17), {1, 2, 3}}), 5,
       cat({le16(17), {1, 2, 3}})},
      {"count in bits beyond the slot: parse", 3, kTransferParse, cat({le16(48), run(6, 1)}), 8,
       cat({le16(32), run(4, 1)})},
      {"count in bits beyond the slot: pack", 3, kTransferPack, cat({le16(48), run(4, 1)}), 6,
       cat({le16(32), run(4, 1)})},
      {"formal word without descriptor moves the word", 4, kTransferPack,
       cat({le16(0x00C4), std::vector<uint8_t>(256, 0)}), 258, le16(0x00C4)},
      {"formal descriptor of three bytes", 4, kTransferCopy, cat({le16(0x03A2), {9, 8, 7}}), 5,
       cat({le16(0x03A2), {9, 8, 7}})},
      {"path longer than its slot: parse",
       5,
       kTransferParse,
       {5, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       12,
       {3, 0, 1, 2, 3, 4, 5, 6}},
      {"nested repetitions beyond the slot: parse", 6, kTransferParse, {3, 1, 2, 3, 4, 5, 6}, 7, {2, 1, 2, 3, 4}},
      {"nested repetitions beyond the slot: pack", 6, kTransferPack, {3, 1, 2, 3, 4}, 5, {2, 1, 2, 3, 4}},
      {"nested repetitions of 0", 6, kTransferParse, {0}, 1, {0, 0, 0, 0, 0}},
      {"scalar of three elements", 7, kTransferCopy, run(12, 1), 12, run(12, 1)},
      {"counted list of two in room for three", 8, kTransferParse, cat({le16(2), run(8, 1)}), 10,
       cat({le16(2), run(8, 1), std::vector<uint8_t>(4, 0)})},
      {"counted list of five: parse keeps three", 8, kTransferParse, cat({le16(5), run(20, 1)}), 22,
       cat({le16(3), run(12, 1)})},
      {"counted list of five: pack writes three", 8, kTransferPack, cat({le16(5), run(12, 1)}), 14,
       cat({le16(3), run(12, 1)})},
      {"counted list copy carries its count", 8, kTransferCopy, cat({le16(1), run(4, 1), run(8, 9)}), 6,
       cat({le16(1), run(4, 1)})},
      {"time zone longer than its field: parse", 9, kTransferParse, cat({le32(200), text200}), 204,
       cat({le32(82), text82})},
      {"time zone length above its field: pack", 9, kTransferPack, cat({le32(0x10000 + 82), text82}), 86,
       cat({le32(82), text82})},
      {"nested three deep: parse", 10, kTransferParse, kNested, kNested.size(), kNestedImage},
      {"nested three deep: pack", 10, kTransferPack, kNestedImage, kNestedImage.size(), kNested},
      {"nested three deep: copy", 10, kTransferCopy, kNested, kNested.size(), kNested},
      {"inner repetitions beyond their slot: parse",
       10,
       kTransferParse,
       {1, 5, 3, 1, 1, 0, 2, 2, 0, 3, 3, 0},
       12,
       {1, 5, 2, 1, 1, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"inner repetitions beyond their slot: pack",
       10,
       kTransferPack,
       {1, 5, 3, 1, 1, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       17,
       {1, 5, 2, 1, 1, 0, 2, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    const zc::TransferResult r = transfer(c.attribute, c.source, 1024, c.type, &out);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.source_used, c.sourceUsed);
    EXPECT_EQ(out, c.expected);
  }
}

// The time zone of the date-time record, parsed into the record itself: the
// length word and the text stay inside their field, the fields after it keep
// their bytes, and packing the record back writes the clamped length.
TEST_F(AttrCodec, TimeZoneStaysInsideTheDateTimeRecord) {
  constexpr size_t kField = kDtZoneTextAt + kDtZoneTextBytes - kDtZoneLengthAt;
  std::vector<uint8_t> record(kDateTimeSize, 0xEE);
  const std::vector<uint8_t> wire = cat({le32(120), run(120, 'A')});
  const zc::TransferResult parsed =
      zc::transfer_value(kClass, 1, 9, wire, {record.data() + kDtZoneLengthAt, kField}, kTransferParse);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.source_used, wire.size());
  EXPECT_EQ(parsed.destination_used, kField);
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + kDtZoneLengthAt, record.begin() + kDtZoneTextAt), le32(82));
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + kDtZoneTextAt, record.begin() + kDtZoneTextAt + kDtZoneTextBytes),
            run(82, 'A'));
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + kDtZoneTextAt + kDtZoneTextBytes, record.end()),
            std::vector<uint8_t>(kDateTimeSize - kDtZoneTextAt - kDtZoneTextBytes, 0xEE));
  // A stored length above the field packs the field.
  record[kDtZoneLengthAt + 1] = 1;
  std::vector<uint8_t> out(256);
  const zc::TransferResult packed =
      zc::transfer_value(kClass, 1, 9, {record.data() + kDtZoneLengthAt, kField}, out, kTransferPack);
  ASSERT_TRUE(packed.ok);
  EXPECT_EQ(packed.source_used, kField);
  out.resize(packed.destination_used);
  EXPECT_EQ(out, cat({le32(82), run(82, 'A')}));
}

// A count or length that runs past the data fails; so does a destination
// too small for the value or the slot.
TEST_F(AttrCodec, DataThatEndsInsideAValueFails) {
  struct Case {
    const char* what;
    uint16_t attribute;
    uint16_t type;
    std::vector<uint8_t> source;
    size_t destSize;
  };
  const std::vector<Case> cases = {
      {"string length past the data", 1, kTransferParse, cat({le16(10), run(9, 'a')}), 1024},
      {"string length past the data in a copy", 1, kTransferCopy, cat({le16(10), run(9, 'a')}), 1024},
      {"excess past the data", 1, kTransferParse, cat({le16(90), run(85, 'a')}), 1024},
      {"array count past the data", 2, kTransferParse, cat({le16(4), le16(1)}), 1024},
      {"no count word", 2, kTransferParse, {7}, 1024},
      {"formal descriptor past the data", 4, kTransferCopy, cat({le16(0x05A2), {1, 2}}), 1024},
      {"path past the data", 5, kTransferCopy, {3, 1, 2}, 1024},
      {"nested repetition past the data", 6, kTransferParse, {2, 1, 2, 3}, 1024},
      {"structure slot too small", 1, kTransferParse, cat({le16(1), {'a'}}), 40},
      {"stream too small for the pack", 7, kTransferPack, run(12, 1), 11},
      {"empty source", 7, kTransferCopy, {}, 64},
      {"counted list past the data", 8, kTransferParse, cat({le16(5), run(16, 1)}), 64},
      {"time zone length past the data", 9, kTransferParse, cat({le32(83), run(82, 'a')}), 1024},
      {"inner count past the data", 10, kTransferCopy, {1, 5, 200, 1, 1, 0}, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    EXPECT_FALSE(transfer(c.attribute, c.source, c.destSize, c.type, &out).ok);
  }
  // Every prefix of a value nested three deep ends inside it.
  for (uint16_t type : {kTransferParse, kTransferCopy}) {
    for (size_t n = 0; n < kNested.size(); ++n) {
      SCOPED_TRACE("prefix " + std::to_string(n) + " type " + std::to_string(type));
      std::vector<uint8_t> out;
      EXPECT_FALSE(transfer(10, {kNested.begin(), kNested.begin() + n}, 1024, type, &out).ok);
    }
  }
}

TEST_F(AttrCodec, CExportMeasuresWithoutADestinationAndRefusesUnknownAttributes) {
  const std::vector<uint8_t> v = cat({le16(3), {'x', 'y', 'z'}});
  uint16_t used = 0;
  EXPECT_EQ(oa_TransferAttributeValue(kClass, 1, 1, v.data(), v.size(), nullptr, 0, &used, kTransferCopy), 5);
  EXPECT_EQ(used, 5);
  EXPECT_EQ(oa_TransferAttributeValue(kClass, 1, 99, v.data(), v.size(), nullptr, 0, &used, kTransferCopy), 0);
  EXPECT_EQ(used, 0);
  uint8_t out[128];
  EXPECT_EQ(oa_TransferAttributeValue(kClass, 1, 1, v.data(), v.size(), out, sizeof out, &used, 3), 0);
}

TEST(FormalType, DescriptorBytesFollowConstructedTypesOnly) {
  EXPECT_EQ(zc::formal_descriptor_bytes(0x00C4), 0);
  EXPECT_EQ(zc::formal_descriptor_bytes(0x07C4), 0);
  EXPECT_EQ(zc::formal_descriptor_bytes(0x06A0), 6);
  EXPECT_EQ(zc::formal_descriptor_bytes(0x10A3), 16);
}

// Every attribute of every shipped definition file: a structure filled with
// a pattern packs, parses into a fresh structure and packs again to the same
// bytes, and the parse reads exactly what the pack wrote.
class ShippedFiles : public commlog::Fixture {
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

TEST_F(ShippedFiles, EveryAttributePacksParsesAndPacksAgainIdentically) {
  int classes = 0;
  for (const auto& e : std::filesystem::directory_iterator(adftest::shipped_dir())) {
    unsigned classId = 0;
    if (std::sscanf(e.path().filename().c_str(), "CIP%3ur", &classId) != 1) continue;  // class-only files
    SCOPED_TRACE("class " + std::to_string(classId));
    ++classes;
    for (uint16_t table = 0; table < 2; ++table) {
      const uint16_t rows = oa_NumberofAttributes(classId, table);
      if (table == 1) {
        ASSERT_GT(rows, 0) << "no instance attributes loaded";
      }
      const uint32_t size = oa_TableSize(classId, table);
      std::vector<uint8_t> image(size);
      for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
      for (uint16_t i = 0; i < rows; ++i) {
        const uint16_t a = oa_GetAttributeID(classId, table, i);
        SCOPED_TRACE("table " + std::to_string(table) + " attribute " + std::to_string(a));
        std::vector<uint8_t> wire1(65535), wire2(65535);
        const uint16_t n1 = oa_PackAttribute(classId, table, a, image.data(), size, wire1.data(), wire1.size());
        ASSERT_GT(n1, 0);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[n1]);
        std::copy(wire1.begin(), wire1.begin() + n1, exact.get());
        std::vector<uint8_t> fresh(size);
        uint16_t read = 0;
        ASSERT_GT(oa_Parse_AnySingle(classId, table, a, exact.get(), n1, fresh.data(), size, &read), 0);
        EXPECT_EQ(read, n1);
        const uint16_t n2 = oa_PackAttribute(classId, table, a, fresh.data(), size, wire2.data(), wire2.size());
        ASSERT_EQ(n2, n1);
        EXPECT_TRUE(std::equal(wire1.begin(), wire1.begin() + n1, wire2.begin()));
        uint16_t measured = 0;
        EXPECT_EQ(oa_TransferAttributeValue(classId, table, a, exact.get(), n1, nullptr, 0, &measured, kTransferCopy),
                  n1);
        EXPECT_EQ(measured, n1);
      }
    }
  }
  EXPECT_GE(classes, 9);
}

}  // namespace

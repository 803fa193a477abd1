// Structured attributes of the time synchronization and TCP/IP interface
// classes: pack, parse and pack again are identical for all seven; strings
// and paths longer than their slot are clamped; data that ends inside a
// field fails; the display writes one line per field.
#include "comm/messages/structattr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "comm/messages/attrcodec.h"
#include "tests/comm/core/commlog.h"

namespace {

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
std::vector<uint8_t> run(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
  return v;
}
std::vector<uint8_t> shortString(const std::string& s) {
  std::vector<uint8_t> v{uint8_t(s.size())};
  v.insert(v.end(), s.begin(), s.end());
  return v;
}

// Sample wire data of the seven attributes.
struct Sample {
  uint16_t classId, attribute;
  std::vector<uint8_t> wire;
};
std::vector<Sample> samples() {
  return {
      {kTimeSyncClass, 102, cat({run(8, 1), le16(3)})},
      {kTimeSyncClass, 103,
       cat({run(8, 1), le16(2), run(4, 20), shortString("Maker"), shortString("Model 9"), shortString("SN1"),
            shortString("A"), shortString("2.1"), shortString(""), run(6, 40)})},
      {kTimeSyncClass, 104,
       cat({run(8, 1), le16(1), shortString("IEEE 802.3"), le16(6), run(6, 50), le16(1), le16(4), run(4, 60)})},
      {kTimeSyncClass, 105, cat({run(8, 1), shortString("Line 4 clock"), shortString("Hall B")})},
      {kTcpIpClass, 4, cat({le16(2), {0x20, 0xF6, 0x24, 0x01}})},
      {kTcpIpClass, 5, cat({run(20, 1), le16(7), {'p', 'l', 'a', 'n', 't', '.', 'x', 0}})},
      {kTcpIpClass, 6, cat({le16(4), {'h', 'o', 's', 't'}})},
  };
}

using StructAttr = commlog::Fixture;

TEST_F(StructAttr, SamplesParsePackAndParseAgainIdentically) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE("attribute " + std::to_string(s.attribute));
    const uint16_t size = zc::structured_attribute_size(s.classId, s.attribute);
    std::vector<uint8_t> structure(size), again(size), wire(4096);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[s.wire.size()]);
    std::copy(s.wire.begin(), s.wire.end(), exact.get());
    const zc::TransferResult p =
        zc::transfer_value(s.classId, 1, s.attribute, {exact.get(), s.wire.size()}, structure, kTransferParse);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.source_used, s.wire.size());
    EXPECT_EQ(p.destination_used, size);
    const zc::TransferResult k = zc::transfer_value(s.classId, 1, s.attribute, structure, wire, kTransferPack);
    ASSERT_TRUE(k.ok);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + k.destination_used), s.wire);
    ASSERT_TRUE(zc::transfer_value(s.classId, 1, s.attribute, s.wire, again, kTransferParse).ok);
    EXPECT_EQ(again, structure);
    // The check form parses and packs again into the destination.
    std::vector<uint8_t> copy(s.wire.size());
    const zc::TransferResult c = zc::transfer_value(s.classId, 1, s.attribute, s.wire, copy, kTransferCopy);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(copy, s.wire);
    EXPECT_EQ(checkpoints(), 0);
  }
}

// Every prefix shorter than the whole fails, and is read in a buffer of
// exactly its size.
TEST_F(StructAttr, EveryShorterPrefixFails) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE("attribute " + std::to_string(s.attribute));
    std::vector<uint8_t> structure(zc::structured_attribute_size(s.classId, s.attribute));
    for (size_t n = 0; n < s.wire.size(); ++n) {
      std::unique_ptr<uint8_t[]> prefix(new uint8_t[n]);
      std::copy(s.wire.begin(), s.wire.begin() + n, prefix.get());
      const uint16_t r =
          s.classId == kTimeSyncClass
              ? oa_ParseTimeSyncAttribute(s.attribute, structure.data(), structure.size(), prefix.get(), n, nullptr)
              : oa_ParseTcpIpAttribute(s.attribute, structure.data(), structure.size(), prefix.get(), n, nullptr);
      EXPECT_EQ(r, 0) << "prefix " << n;
    }
  }
}

TEST_F(StructAttr, LengthsBeyondTheSlotAreClampedAndTheExcessSkipped) {
  struct Case {
    const char* what;
    uint16_t classId, attribute;
    uint16_t type;
    std::vector<uint8_t> source;
    size_t structureSize;  // of the parse destination or pack source
    size_t sourceUsed;
    // Checked bytes of the destination: (offset, bytes).
    size_t at;
    std::vector<uint8_t> expected;
  };
  const std::vector<uint8_t> name70 = run(70, 'a');
  std::vector<uint8_t> hostStruct = cat({le16(200), run(64, 'h')});
  std::vector<uint8_t> pathStruct = cat({le16(100), run(128, 1)});
  const std::vector<Case> cases = {
      {"manufacture name of 70 keeps 64 and reads 71", kTimeSyncClass, 103, kTransferParse,
       cat({run(14, 1), {70}, name70, {0, 0, 0, 0, 0}, run(6, 9)}), kClockDescriptionSize, 14 + 71 + 5 + 6,
       kProductManufactureAt, cat({{64}, run(64, 'a')})},
      {"physical address of size 0 packs the size word alone", kTimeSyncClass, 104, kTransferPack,
       std::vector<uint8_t>(kPortDataSize, 0), kPortDataSize, kPortDataSize, 10, cat({{0}, le16(0), le16(0)})},
      {"odd host name is followed by a pad byte", kTcpIpClass, 6, kTransferCopy, cat({le16(3), {'a', 'b', 'c', 0}}),
       kHostNameSize, 6, 0, cat({le16(3), {'a', 'b', 'c', 0}})},
      {"stored host name length 200 packs 64", kTcpIpClass, 6, kTransferPack, hostStruct, kHostNameSize, kHostNameSize,
       0, cat({le16(64), run(64, 'h')})},
      {"link path of 100 words keeps 64", kTcpIpClass, 4, kTransferParse, cat({le16(100), run(200, 1)}), kLinkPathSize,
       202, 0, cat({le16(64), run(128, 1)})},
      {"stored link path of 100 words packs 64", kTcpIpClass, 4, kTransferPack, pathStruct, kLinkPathSize,
       kLinkPathSize, 0, cat({le16(64), run(128, 1)})},
      {"link path in a 14-byte slot keeps 6 words", kTcpIpClass, 4, kTransferParse, cat({le16(8), run(16, 1)}), 14, 18,
       0, cat({le16(6), run(12, 1)})},
      {"user name of 200 in 128", kTimeSyncClass, 105, kTransferParse, cat({run(8, 1), {200}, run(200, 1), {0}}),
       kUserDataSize, 8 + 201 + 1, kUserNameAt, cat({{128}, run(128, 1)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> dst(c.type == kTransferParse ? c.structureSize : 1024);
    std::unique_ptr<uint8_t[]> src(new uint8_t[c.source.size()]);
    std::copy(c.source.begin(), c.source.end(), src.get());
    const zc::TransferResult r =
        zc::transfer_value(c.classId, 1, c.attribute, {src.get(), c.source.size()}, dst, c.type);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.source_used, c.sourceUsed);
    ASSERT_LE(c.at + c.expected.size(), dst.size());
    EXPECT_EQ(std::vector<uint8_t>(dst.begin() + c.at, dst.begin() + c.at + c.expected.size()), c.expected);
  }
}

TEST_F(StructAttr, SmallBuffersFail) {
  std::vector<uint8_t> structure(kClockDescriptionSize - 1), wire(8);
  const std::vector<uint8_t> data = samples()[1].wire;
  EXPECT_EQ(oa_ParseTimeSyncAttribute(103, structure.data(), structure.size(), data.data(), data.size(), nullptr), 0);
  std::vector<uint8_t> full(kClockDescriptionSize);
  EXPECT_EQ(oa_PackTimeSyncAttribute(103, wire.data(), wire.size(), full.data(), full.size(), nullptr), 0);
  EXPECT_EQ(oa_PackTimeSyncAttribute(99, wire.data(), wire.size(), full.data(), full.size(), nullptr), 0);
  EXPECT_GT(checkpoints(), 0);
}

TEST_F(StructAttr, DisplayWritesOneLinePerFieldAndByte) {
  const std::vector<uint8_t> data = samples()[2].wire;  // port data
  EXPECT_EQ(oa_DisplayTimeSyncAttribute(104, data.data(), data.size()), data.size());
  const std::string expected = "Clock Description Port Data Structure:";
  EXPECT_NE(log().find(expected), std::string::npos) << log();
  EXPECT_NE(log().find("  Clock Identity[8]:"), std::string::npos);
  EXPECT_NE(log().find("    Data[7]:                            08h"), std::string::npos) << log();
  EXPECT_NE(log().find("Clock Port                              1"), std::string::npos);
  EXPECT_NE(log().find("  Physical Layer Protocol               IEEE 802.3"), std::string::npos);
  EXPECT_NE(log().find("  Physical Address[6]:"), std::string::npos);
  EXPECT_NE(log().find("  Protocol Address[4]:"), std::string::npos);
  clear_log();
  const std::vector<uint8_t> user = cat({run(8, 1), shortString(""), shortString("x")});
  oa_DisplayTimeSyncAttribute(105, user.data(), user.size());
  EXPECT_NE(log().find("  User Description Name                 <null>"), std::string::npos) << log();
  clear_log();
  oa_DisplayPortIdentity(data.data(), 9);
  EXPECT_TRUE(log().empty());
}

}  // namespace

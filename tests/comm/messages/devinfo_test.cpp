// The online device block: copy-out, store and the identity comparison.
#include "comm/messages/devinfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <vector>

#include "formats/bytes.h"
#include "tests/comm/core/commlog.h"

namespace {

namespace bytes = zq::bytes;

class OnlineDevice : public commlog::Fixture {
 protected:
  void TearDown() override {
    zc::reset_online_device();
    commlog::Fixture::TearDown();
  }
  static std::vector<uint8_t> block() {
    std::vector<uint8_t> out(kDeviceInfoSize, 0xEE);
    EXPECT_EQ(oa_GetOnlineDeviceInfo(out.data(), kDeviceInfoSize), 0);
    return out;
  }
};

TEST_F(OnlineDevice, StartsAsTheLibrarysOwnIdentity) {
  std::vector<uint8_t> expected(kDeviceInfoSize, 0);
  expected[kDeviceInfoVendorAt] = 1;
  expected[kDeviceInfoTypeAt] = 0x0E;
  expected[kDeviceInfoProductCodeAt] = 3;
  expected[kDeviceInfoMinorAt] = 7;
  bytes::store<uint32_t>(expected, kDeviceInfoSerialAt, 0xBAD);
  EXPECT_EQ(block(), expected) << "every byte written, the name empty";
  EXPECT_EQ(oa_GetLocalMajorRevision(), 0);
  EXPECT_EQ(oa_GetLocalMinorRevision(), 7);
  oa_SetLocalMajorRevision(21);
  EXPECT_EQ(block()[kDeviceInfoMajorAt], 21) << "the revision bytes are the block's";
}

TEST_F(OnlineDevice, ShortOrMissingRecordsAreRefused) {
  std::vector<uint8_t> small(kDeviceInfoSize - 1, 0x55);
  EXPECT_EQ(oa_GetOnlineDeviceInfo(small.data(), static_cast<uint32_t>(small.size())), 1);
  EXPECT_EQ(small, std::vector<uint8_t>(kDeviceInfoSize - 1, 0x55)) << "nothing written into a short record";
  EXPECT_EQ(oa_GetOnlineDeviceInfo(nullptr, kDeviceInfoSize), 1);
  const std::vector<uint8_t> before = block();
  std::vector<uint8_t> other(kDeviceInfoSize, 0x42);
  EXPECT_EQ(oa_SetOnlineDeviceInfo(other.data(), kDeviceInfoSize - 1), kOnlineDeviceRefused);
  EXPECT_EQ(oa_SetOnlineDeviceInfo(nullptr, kDeviceInfoSize), kOnlineDeviceRefused);
  EXPECT_EQ(block(), before);
  EXPECT_EQ(oa_isOnlineDeviceInfo(before.data(), kDeviceInfoSize - 1), 0);
  EXPECT_EQ(oa_isOnlineDeviceInfo(nullptr, kDeviceInfoSize), 0);
  // A longer record is read to its 90 bytes.
  std::vector<uint8_t> longer = before;
  longer.resize(kDeviceInfoSize + 10, 0x77);
  EXPECT_EQ(oa_isOnlineDeviceInfo(longer.data(), static_cast<uint32_t>(longer.size())), 1);
}

// Each identity field on its own makes a record another device's: the
// store replaces the whole block and clears its status; the comparison
// says they differ.
TEST_F(OnlineDevice, AnyIdentityFieldReplacesTheBlock) {
  struct Case {
    const char* field;
    size_t at;
    size_t width;
  } cases[] = {
      {"vendor", kDeviceInfoVendorAt, 2},          {"vendor high byte", kDeviceInfoVendorAt + 1, 1},
      {"device type", kDeviceInfoTypeAt, 2},       {"product code", kDeviceInfoProductCodeAt, 2},
      {"major revision", kDeviceInfoMajorAt, 1},   {"minor revision", kDeviceInfoMinorAt, 1},
      {"serial number", kDeviceInfoSerialAt, 4},   {"serial number high byte", kDeviceInfoSerialAt + 3, 1},
      {"name length", kDeviceInfoNameLengthAt, 1},
  };
  for (const auto& c : cases) {
    zc::reset_online_device();
    std::vector<uint8_t> record = block();
    record[c.at] ^= 0x01;
    bytes::store<uint16_t>(record, kDeviceInfoStatusAt, 0x3060);
    record[kDeviceInfoNameAt] = 'Q';
    record[kDeviceInfoSize - 1] = 0x99;
    EXPECT_EQ(oa_isOnlineDeviceInfo(record.data(), kDeviceInfoSize), 0) << c.field;
    EXPECT_EQ(oa_SetOnlineDeviceInfo(record.data(), kDeviceInfoSize), kOnlineDeviceStored) << c.field;
    std::vector<uint8_t> expected = record;
    bytes::store<uint16_t>(expected, kDeviceInfoStatusAt, 0);
    EXPECT_EQ(block(), expected) << c.field << ": all 90 bytes copied, status cleared";
    EXPECT_EQ(oa_isOnlineDeviceInfo(record.data(), kDeviceInfoSize), 1) << c.field << ": status is not compared";
  }
}

// Status, name text and the further identity bytes do not tell devices
// apart: a record that differs only there leaves the block as it is.
TEST_F(OnlineDevice, SameIdentityKeepsTheBlock) {
  std::vector<uint8_t> first = block();
  first[kDeviceInfoNameLengthAt] = 3;
  std::memcpy(first.data() + kDeviceInfoNameAt, "Abc", 3);
  ASSERT_EQ(oa_SetOnlineDeviceInfo(first.data(), kDeviceInfoSize), kOnlineDeviceStored);
  const std::vector<uint8_t> stored = block();
  std::vector<uint8_t> again = stored;
  bytes::store<uint16_t>(again, kDeviceInfoStatusAt, 0x0034);
  std::memcpy(again.data() + kDeviceInfoNameAt, "Xyz", 3);
  again[kDeviceInfoSize - 1] = 0x11;
  EXPECT_EQ(oa_isOnlineDeviceInfo(again.data(), kDeviceInfoSize), 1);
  EXPECT_EQ(oa_SetOnlineDeviceInfo(again.data(), kDeviceInfoSize), kOnlineDeviceKept);
  EXPECT_EQ(block(), stored);
}

}  // namespace

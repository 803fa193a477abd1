// The communication-server utility exports against the stand-in server:
// driver name lists with too little room, the fixed driver list of the PCCC
// soft-controller set-up, the version texts, network-type texts, and the
// reading of driver-list entries.
#include "comm/messaging/commutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/core/kblclient.h"
#include "comm/core/paramload.h"
#include "comm/messaging/globals.h"
#include "formats/bytes.h"
#include "tests/comm/messaging/messaging_testlib.h"

namespace {

using msgtest::LogCapture;
using msgtest::StandIn;
using msgtest::Started;

// Each test starts from what a test before it left: a failed start of the
// server's interface keeps the client's reference (and with it the stand-in,
// its entries and driver set-up) loaded, and the parameter block lives as
// long as the process.
class CommUtil : public ::testing::Test {
 protected:
  CommUtil() {
    while (zc::kbl::reference_count() > 0) zc::kbl::Term();
    // Settings made through the process-wide block, such as the PCCC protocol and push wheel set
    // with a null block below, would otherwise reach the next test.
    zc::forget_loaded_parameters_for_test();
  }
};

// No Started object here, so the library is not running. Each export answers kQxENotInitialized,
// except the network-type export, which returns a text and gives "ERROR" instead.
TEST_F(CommUtil, EveryExportNeedsAStartedLibrary) {
  char text[64];
  uint32_t words[4];
  uint16_t count = 4, longest = 0;
  EXPECT_EQ(QxASA_KBL_INIT_OZT(1, 0, 0), kQxENotInitialized);
  EXPECT_EQ(QxGetTelvaroVersion(text, sizeof text, words), kQxENotInitialized);
  EXPECT_EQ(QxGetTelvaroStaticLibraryVersion(text, sizeof text, words), kQxENotInitialized);
  EXPECT_EQ(QxGetListofDriverNames(nullptr, &count, &longest, 16, 0), kQxENotInitialized);
  // The list starts non-empty to show that even the failing export leaves it empty.
  zc::StringList list{"left over"};
  EXPECT_EQ(QxGetDriverNameList(&list), kQxENotInitialized);
  EXPECT_TRUE(list.empty());
  uint8_t block[256] = {};
  EXPECT_EQ(QxDisplayNavlinDtsaType(block), kQxENotInitialized);
  EXPECT_EQ(QxDisplayNavlinTarget(block, 0), kQxENotInitialized);
  EXPECT_STREQ(QxReturnNavlinNetworkType(block, nullptr, nullptr), "ERROR");
}

// Three drivers with network type and driver id: 16/22, 64/225 and 2/23. Every name is 8
// characters.
class ThreeDrivers : public CommUtil {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.loaded());
    msgtest::put_driver("Jw_ETH-1", 16, 22);
    msgtest::put_driver("Jw_NQC-1", 64, 225);
    msgtest::put_driver("Jw_DHP-1", 2, 23);
  }
  StandIn standin_;
};

// With one slot, the export fills only that slot and still returns the full count of 3. The
// longest name is 9: 8 characters plus the terminator.
TEST_F(ThreeDrivers, NameListWithTooFewSlotsCountsEveryDriver) {
  Started lib;
  char a[16] = "", b[16] = "untouched";
  char* names[] = {a, b};
  uint16_t count = 1, longest = 0;
  EXPECT_EQ(QxGetListofDriverNames(names, &count, &longest, 16, 0), kQxEBufferTooSmall);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(longest, 9);
  EXPECT_STRNE(a, "");
  EXPECT_STREQ(b, "untouched");

  // Names longer than their slot leave an empty text there.
  char s1[5] = "x", s2[5] = "x", s3[5] = "x";
  // Each name needs 9 bytes and each slot has 5, so no name fits and its slot is cleared to an
  // empty text.
  char* small[] = {s1, s2, s3};
  count = 3;
  EXPECT_EQ(QxGetListofDriverNames(small, &count, &longest, 5, 0), kQxEBufferTooSmall);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(s1, "");
  EXPECT_STREQ(s3, "");

  // Driver id 23 skipped.
  count = 3;
  // The last argument drops driver id 23, leaving 2 of the 3 drivers. With no name slots, only the
  // count is asked for.
  EXPECT_EQ(QxGetListofDriverNames(nullptr, &count, nullptr, 16, 1), S_OK);
  EXPECT_EQ(count, 2);

  zc::StringList list{"left over"};
  // The left-over entry is replaced by the three names from the server.
  ASSERT_EQ(QxGetDriverNameList(&list), S_OK);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(std::count(list.begin(), list.end(), "Jw_NQC-1"), 1);
}

TEST_F(ThreeDrivers, NetworkTypesOfDrivers) {
  Started lib;
  struct Case {
    const char* name;
    const char* text;
    uint16_t type;
    uint16_t id;
  };
  // A name prefixed with the server name and "!" finds the same driver as the bare name. An
  // unknown name gives "ERROR" and sets type and id to 0, from 99.
  const Case cases[] = {
      {"Jw_ETH-1", "ENET", 16, 22}, {"Jw_NQC-1", "CNET", 64, 225},
      {"Jw_DHP-1", "DHP", 2, 23},   {"Telvaro API!Jw_NQC-1", "CNET", 64, 225},
      {"Nobody", "ERROR", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t type = 99, id = 99;
    EXPECT_STREQ(QxReturnNetworkType(c.name, &type, &id), c.text);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(id, c.id);
  }
}

// PCCC with push wheel 9 turns on the fixed list. The names come from it, never from the server's
// driver-list call.
TEST_F(ThreeDrivers, PcccSoftControllerUsesTheFixedList) {
  Started lib;
  as_SetProtocol(nullptr, "PCCC");
  as_SetPushWheel(nullptr, "9");
  ASSERT_TRUE(zc::fixed_driver_list());
  char a[16] = "", b[16] = "";
  char* names[] = {a, b};
  uint16_t count = 2, longest = 0;
  EXPECT_EQ(QxGetListofDriverNames(names, &count, &longest, 16, 0), S_OK);
  EXPECT_STREQ(a, "Jw_DF1-1");
  EXPECT_STREQ(b, "Jw_NQC-1");
  EXPECT_EQ(standin_.calls("KBL_DRIVER_LIST_EX"), 0u);
  uint16_t type = 0, id = 0;
  uint32_t handle = 7;
  // Under the fixed list the handle is set to 0, from 7. Jw_ETH-1 reads as DF1 here, although the
  // server holds it as type 16.
  EXPECT_STREQ(QxReturnNetworkType("Jw_NQC-1", &type, &id, &handle), "CNET");
  EXPECT_EQ(handle, 0u);
  EXPECT_STREQ(QxReturnNetworkType("Jw_ETH-1", &type, &id), "DF1");
  // The name list still asks the server.
  zc::StringList list;
  EXPECT_EQ(QxGetDriverNameList(&list), S_OK);
  EXPECT_EQ(list.size(), 3u);
}

// Starting the server's interface: 0 and 39 (already initialised) both start
// it and log no error; every other answer fails and is logged with its text.
TEST_F(CommUtil, InterfaceStartLogsOnlyRealErrors) {
  struct Case {
    int32_t server;
    HRESULT hr;
    bool error_logged;
  };
  const Case cases[] = {
      {0, S_OK, false},
      {39, S_OK, false},
      {185, kQxETelvaroInitRefused, true},
      {18, kQxETelvaroInitFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    StandIn standin;
    ASSERT_TRUE(standin.loaded());
    LogCapture log;
    Started lib;
    // The injected value is what the next interface start receives as the server's answer.
    standin.inject("KBL_INIT_OZT_EX", c.server);
    EXPECT_EQ(QxASA_KBL_INIT_OZT(1, 1, 0), c.hr);
    // The library counts as initialised only when the start returned S_OK.
    EXPECT_EQ(QxIsTelvaroInited() != 0, c.hr == S_OK);
    EXPECT_EQ(log.has("ERROR: Telvaro KBL_INIT_OZT_EX()"), c.error_logged) << LogCapture::text();
    if (c.error_logged) {
      EXPECT_TRUE(log.has("ERROR: Telvaro KBL_INIT_OZT_EX() - retval=" + std::to_string(c.server)));
    }
  }
}

TEST_F(CommUtil, VersionTexts) {
  StandIn standin;
  ASSERT_TRUE(standin.loaded());
  Started lib;
  char text[128];
  uint32_t words[4] = {9, 9, 9, 9};
  // The four words are the numbers of the dotted version text, each overwriting a 9.
  ASSERT_EQ(QxGetTelvaroVersion(text, sizeof text, words), S_OK);
  EXPECT_STREQ(text, "Telvaro API 2.10.110.1");
  EXPECT_EQ(words[0], 2u);
  EXPECT_EQ(words[1], 10u);
  EXPECT_EQ(words[2], 110u);
  EXPECT_EQ(words[3], 1u);
  ASSERT_EQ(QxGetTelvaroStaticLibraryVersion(text, sizeof text, words), S_OK);
  EXPECT_STREQ(text, "kbl.lib : 2.10.109.1");
  EXPECT_EQ(words[2], 109u);
  char short_text[12];
  // The 20-character static library text does not fit in 12 bytes and is refused.
  EXPECT_EQ(QxGetTelvaroStaticLibraryVersion(short_text, sizeof short_text, nullptr), kQxETargetBufferTooSmall);
  char cut[8];
  // The API version is cut to fit instead: 7 characters plus the terminator.
  ASSERT_EQ(QxGetTelvaroVersion(cut, sizeof cut, nullptr), S_OK);
  EXPECT_STREQ(cut, "Telvaro");
  EXPECT_EQ(QxGetTelvaroVersion(text, 0, words), E_INVALIDARG);
  EXPECT_EQ(QxGetTelvaroVersion(nullptr, 10, nullptr), E_INVALIDARG);

  // With the version export hidden, the call fails and leaves an empty text in place of the x's.
  standin.hide("KBL_VERSION");
  char ten[10] = "xxxxxxxxx";
  EXPECT_EQ(QxGetTelvaroVersion(ten, sizeof ten, nullptr), E_FAIL);
  EXPECT_STREQ(ten, "");
}

TEST_F(CommUtil, StationAddressBlockDisplayStaysInsideTheBlock) {
  StandIn standin;
  LogCapture log;
  Started lib;
  uint8_t* block = ZoltraComm_CreateDtsa();
  ASSERT_NE(block, nullptr);
  zq::bytes::store<uint32_t>({block, zq::kbl::kDtsaSize}, zq::kbl::kDtsaOffKind, zq::kbl::kDtsaKindRoute);
  zq::bytes::store<uint32_t>({block, zq::kbl::kDtsaSize}, zq::kbl::kDtsaOffDriver, 22);
  // A path length far beyond the block's size; the display must still succeed.
  zq::bytes::store<uint32_t>({block, zq::kbl::kDtsaSize}, zq::kbl::kDtsaOffPathLength, 0xFFFFFFFF);
  EXPECT_EQ(QxDisplayNavlinDtsaType(block), S_OK);
  // Driver id 22 is logged in hexadecimal, 00000016.
  EXPECT_TRUE(log.has("driver_id:    00000016"));
  EXPECT_EQ(QxDisplayNavlinDtsaType(nullptr), E_INVALIDARG);
  EXPECT_TRUE(log.has("<NULL>"));
  ZoltraComm_DestroyDtsa(block);
}

TEST(DriverListEntries, FieldsAndNamesStayInsideTheEntry) {
  namespace k = zq::kbl;
  std::vector<uint8_t> extended(k::kDriverEntryExtendedSize, 0);
  zq::bytes::store<uint16_t>(extended, k::kDrvOffNetworkType, 16);
  zq::bytes::store<uint16_t>(extended, k::kDrvOffDriverId, 22);
  zq::bytes::store<uint16_t>(extended, k::kDrvOffDstDriverId, 28);
  zq::bytes::store<uint32_t>(extended, k::kDrvOffHandle, 0x01020304);
  zq::bytes::store<uint16_t>(extended, k::kDrvOffMtu, 504);
  // 12 bytes: the 11 characters and their terminator.
  std::memcpy(extended.data() + k::kDrvOffServerName, "Telvaro API", 12);
  // A driver name without its terminator runs to the end of the entry.
  std::memset(extended.data() + k::kDrvOffDriverName, 'D', k::kDriverEntryExtendedSize - k::kDrvOffDriverName);
  auto e = zc::read_driver_list_entry(extended, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->networkType, 16);
  EXPECT_EQ(e->driverId, 22);
  EXPECT_EQ(e->dstDriverId, 28);
  EXPECT_EQ(e->handle, 0x01020304u);
  EXPECT_EQ(e->mtu, 504);
  EXPECT_EQ(e->serverName, "Telvaro API");
  // The unterminated name is cut at kDrvDriverNameSize characters.
  EXPECT_EQ(e->driverName, std::string(k::kDrvDriverNameSize, 'D'));

  // A server name without terminator stops at its field.
  std::memset(extended.data() + k::kDrvOffServerName, 'S', k::kDrvServerNameSize);
  // The unterminated server name gives exactly its field's size and does not run into the bytes
  // after it.
  EXPECT_EQ(zc::read_driver_list_entry(extended, true)->serverName, std::string(k::kDrvServerNameSize, 'S'));

  std::vector<uint8_t> basic(k::kDriverEntryBasicSize, 'B');
  auto b = zc::read_driver_list_entry(basic, false);
  ASSERT_TRUE(b);
  // In a basic entry, the name is every byte from kDrvOffBasicName to the end of the entry.
  EXPECT_EQ(b->driverName, std::string(k::kDriverEntryBasicSize - k::kDrvOffBasicName, 'B'));

  // Entries cut short are refused.
  EXPECT_FALSE(zc::read_driver_list_entry(std::span<const uint8_t>(basic).first(63), false));
  EXPECT_FALSE(zc::read_driver_list_entry(basic, true));
}

TEST(DriverListEntries, NetworkTypeTexts) {
  struct Case {
    uint16_t type;
    uint16_t id;
    const char* text;
  };
  // Type 2 is DF1 only with id 163 and DHP otherwise. Type 16 is ENET only with ids 22 or 28, and
  // type 64 is CNET only with 225; other ids give OTHER. Type 512 is DF1 whatever its id, and type
  // 0 is ERROR.
  const Case cases[] = {{0, 22, "ERROR"}, {2, 163, "DF1"},   {2, 1, "DHP"},    {16, 22, "ENET"}, {16, 28, "ENET"},
                        {16, 1, "OTHER"}, {64, 225, "CNET"}, {64, 1, "OTHER"}, {512, 0, "DF1"},  {7, 22, "OTHER"}};
  for (const Case& c : cases) EXPECT_STREQ(zc::network_type_text(c.type, c.id), c.text) << c.type << "/" << c.id;
}

}  // namespace

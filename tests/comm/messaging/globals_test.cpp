// Library globals and the driver table against the stand-in communication
// server: drivers opened by name are asked of the server once and shared,
// made-up ids of test mode 1, growth past the first 16 entries, id
// conflicts, and names that do not fit an entry are refused.
#include "comm/messaging/globals.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/comm/messaging/messaging_testlib.h"

namespace {

using msgtest::LogCapture;
using msgtest::StandIn;
using msgtest::Started;

// Before any Started exists, each driver-table call returns kQxENotInitialized. The id passed in
// keeps its 7.
TEST(DriverTable, EveryOperationNeedsAStartedLibrary) {
  uint32_t id = 7;
  EXPECT_EQ(zc::open_telvaro_driver("Jw_ETH-1", &id), kQxENotInitialized);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(QxInitDriverEntry("Jw_ETH-1", 1), kQxENotInitialized);
  EXPECT_EQ(QxInitDriverEntryTest("Jw_ETH-1", 1), kQxENotInitialized);
  EXPECT_EQ(QxDisplayDriverInfo(nullptr), kQxENotInitialized);
}

TEST(DriverTable, ADriverIsAskedOfTheServerOnceAndShared) {
  StandIn standin;
  ASSERT_TRUE(standin.loaded());
  LogCapture log;
  Started lib;
  uint32_t first = 0, second = 0, third = 0;
  // A bare name, the same name again, and the name with an explicit "Telvaro API!" prefix all end
  // up in one entry. Only the first call reaches the server.
  ASSERT_EQ(zc::open_telvaro_driver("Jw_ETH-1", &first), S_OK);
  ASSERT_EQ(zc::open_telvaro_driver("Jw_ETH-1", &second), S_OK);
  ASSERT_EQ(zc::open_telvaro_driver("Telvaro API!Jw_ETH-1", &third), S_OK);
  EXPECT_EQ(standin.calls("KBL_GetHandleByDriverName"), 1u);
  EXPECT_EQ(first, static_cast<uint32_t>(KBL_GetHandleByDriverName("Jw_ETH-1")));
  EXPECT_EQ(second, first);
  EXPECT_EQ(third, first);
  // One "Already Started" line each for the second and third opens.
  EXPECT_EQ(log.count(" - Already Started..."), 2u);
  EXPECT_EQ(zc::open_driver_table()->numberOfOpenDrivers, 1u);
  // The bare name was stored with the server name "Telvaro API", which is why the prefixed form
  // matched it.
  EXPECT_STREQ(zc::open_driver_table()->pDriverNames[0]->ServerName, "Telvaro API");

  uint32_t unknown = 0;
  // An unknown name fails, leaves the output at 0 and adds no entry.
  EXPECT_EQ(zc::open_telvaro_driver("Jw_NONE-9", &unknown), kQxEDriverNameInvalid);
  EXPECT_EQ(unknown, 0u);
  EXPECT_TRUE(log.has("forcing KBL_E_DRIVER_NAME_INVALID"));
  EXPECT_EQ(zc::open_driver_table()->numberOfOpenDrivers, 1u);
}

TEST(DriverTable, TestModeOneMakesUpIdsWithoutTheServer) {
  StandIn standin;
  Started lib(kTestModeMadeUpDrivers);
  uint32_t a = 0, b = 0, again = 0;
  ASSERT_EQ(zc::open_telvaro_driver("Jw_ETH-1", &a), S_OK);
  ASSERT_EQ(zc::open_telvaro_driver("Jw_ETH-2", &b), S_OK);
  ASSERT_EQ(zc::open_telvaro_driver("Jw_ETH-1", &again), S_OK);
  // Made-up ids count up from 0x0BAD0001 in the order names are first opened. A repeated name gets
  // its earlier id back.
  EXPECT_EQ(a, 0x0BAD0001u);
  EXPECT_EQ(b, 0x0BAD0002u);
  EXPECT_EQ(again, a);
  EXPECT_EQ(standin.calls("KBL_GetHandleByDriverName"), 0u);
  EXPECT_EQ(standin.calls("KBL_INIT_OZT_EX"), 0u);
}

TEST(DriverTable, TheSeventeenthDriverGrowsTheTable) {
  LogCapture log;
  Started lib;
  QxDRIVERINFO* t = zc::open_driver_table();
  // A started library begins with 16 entries. All 16 fill without growth, and only the 17th
  // doubles the table to 32.
  ASSERT_EQ(t->numberOfEntries, 16u);
  for (uint32_t i = 1; i <= 16; ++i) {
    ASSERT_EQ(QxInitDriverEntry(("Drv-" + std::to_string(i)).c_str(), i), S_OK);
  }
  EXPECT_FALSE(log.has("Allocating More Entries!"));
  ASSERT_EQ(QxInitDriverEntry("Drv-17", 17), S_OK);
  EXPECT_EQ(t->numberOfEntries, 32u);
  EXPECT_EQ(t->numberOfOpenDrivers, 17u);
  EXPECT_TRUE(log.has("pDriverInfo->numberOfOpenDrivers is 16 - Allocating More Entries!"));
  // The entries moved with the table.
  for (uint32_t i = 0; i < 17; ++i) {
    EXPECT_EQ(t->pDriverNames[i]->DriverID, i + 1);
    EXPECT_EQ(std::string(t->pDriverNames[i]->driverName), "Drv-" + std::to_string(i + 1));
  }
  EXPECT_EQ(QxDisplayDriverInfo(nullptr), S_OK);
  // The id is printed in hex, so 17 appears as 0x00000011.
  EXPECT_TRUE(log.has("Telvaro API!Drv-17   DriverID=0x00000011"));
}

TEST(DriverTable, InitDriverEntryChecksNameAndIdTogether) {
  LogCapture log;
  Started lib;
  ASSERT_EQ(QxInitDriverEntry("Jw_ETH-1", 5), S_OK);
  struct Case {
    const char* name;
    uint32_t id;
    HRESULT result;
  };
  // Name and id must both match an existing entry, or both be new. A name without a server part
  // stands for the default server, so "Other!Jw_ETH-1" is a different driver that reuses id 5.
  // Only the first call adds an entry.
  const Case cases[] = {
      {"Jw_ETH-1", 5, S_OK},                        // the same entry again
      {"Telvaro API!Jw_ETH-1", 5, S_OK},            // the same, with the default server
      {"Jw_ETH-1", 6, kQxEDriverIdConflict},        // known name, other id
      {"Jw_ETH-2", 5, kQxEDriverIdConflict},        // other name, known id
      {"Other!Jw_ETH-1", 5, kQxEDriverIdConflict},  // another server's driver of that name
      {nullptr, 9, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(QxInitDriverEntry(c.name, c.id), c.result);
  }
  EXPECT_EQ(zc::open_driver_table()->numberOfOpenDrivers, 1u);
}

// A name whose server part or driver part does not fit its field is refused:
// stored empty it could match another empty name and give the wrong driver.
TEST(DriverTable, NamesThatDoNotFitAnEntryAreRefused) {
  LogCapture log;
  Started lib;
  // The fields hold at most 63 server characters and 15 driver characters plus their terminators.
  // The 64- and 16-character names overflow by exactly one.
  const std::string server63(63, 's'), server64(64, 's');
  const std::string driver15(15, 'd'), driver16(16, 'd');
  struct Case {
    std::string name;
    HRESULT result;
    const char* error_line;
  };
  const Case cases[] = {
      {server64 + "!A", E_INVALIDARG, "ERROR: QxDRIVERNAMES[].ServerName[] too small!"},
      {driver16, E_INVALIDARG, "ERROR: QxDRIVERNAMES[].driverName[] too small!"},
      {"B!" + driver16, E_INVALIDARG, "ERROR: QxDRIVERNAMES[].driverName[] too small!"},
      {server63 + "!" + driver15, S_OK, nullptr},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the captured text means the error line checked belongs to this case alone.
    LogCapture::text().clear();
    const uint32_t before = zc::open_driver_table()->numberOfOpenDrivers;
    EXPECT_EQ(QxInitDriverEntry(c.name.c_str(), ++id), c.result);
    EXPECT_EQ(zc::open_driver_table()->numberOfOpenDrivers, before + (c.result == S_OK ? 1 : 0));
    if (c.error_line) {
      EXPECT_TRUE(log.has(c.error_line));
    }
  }
  // The one accepted name is entry 0, so none of the refused names took a slot.
  const QxDRIVERNAMES& kept = *zc::open_driver_table()->pDriverNames[0];
  EXPECT_EQ(std::string(kept.ServerName), server63);
  EXPECT_EQ(std::string(kept.driverName), driver15);
  uint32_t opened = 0;
  // A driver name too long for any entry is not found when opened, rather than matching an entry
  // stored empty.
  EXPECT_EQ(zc::open_telvaro_driver(driver16.c_str(), &opened), kQxEDriverNameInvalid);
}

TEST(DriverNames, SplitStaysWithinTheRoomGiven) {
  struct Case {
    const char* text;
    uint32_t server_room;
    uint32_t driver_room;
    HRESULT result;
    const char* server;
    const char* driver;
  };
  // The text splits at its first '!' only, and without one the server part is empty. Each room
  // counts the terminator, and on refusal both outputs come back empty.
  const Case cases[] = {
      {"Jw_ETH-1", 64, 16, S_OK, "", "Jw_ETH-1"},
      {"Srv!Jw_ETH-1", 64, 16, S_OK, "Srv", "Jw_ETH-1"},
      {"a!b!c", 64, 16, S_OK, "a", "b!c"},
      {"Srv!Jw_ETH-1", 3, 16, E_INVALIDARG, "", ""},  // "Srv" needs 4 bytes
      {"Srv!Jw_ETH-1", 4, 8, E_INVALIDARG, "", ""},   // "Jw_ETH-1" needs 9
      {"Srv!Jw_ETH-1", 4, 9, S_OK, "Srv", "Jw_ETH-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char server[80];
    char driver[80];
    std::memset(server, 'x', sizeof server);
    std::memset(driver, 'x', sizeof driver);
    EXPECT_EQ(QxSplitDriverName(server, c.server_room, driver, c.driver_room, c.text), c.result);
    EXPECT_STREQ(server, c.server);
    EXPECT_STREQ(driver, c.driver);
    // The byte at index room must still be 'x', so nothing was written at or past the stated room.
    EXPECT_EQ(server[c.server_room], 'x') << "written past the server room";
    EXPECT_EQ(driver[c.driver_room], 'x') << "written past the driver room";
  }
  char driver[16];
  // A null server buffer with no room is accepted, and only the driver part is written.
  EXPECT_EQ(QxSplitDriverName(nullptr, 0, driver, sizeof driver, "Srv!D"), S_OK);
  EXPECT_STREQ(driver, "D");
}

TEST(LibraryValues, DefaultTimeOutAndServerFlag) {
  Started lib;
  EXPECT_EQ(QxSetDefaultTimeOut(4321), S_OK);
  EXPECT_EQ(QxGetDefaultTimeOut(), 4321u);
  // The flag reads 0 after start and 1 once set.
  EXPECT_EQ(QxIsTelvaroInited(), 0u);
  EXPECT_EQ(QxSetTelvaroInited(), S_OK);
  EXPECT_EQ(QxIsTelvaroInited(), 1u);
}

}  // namespace

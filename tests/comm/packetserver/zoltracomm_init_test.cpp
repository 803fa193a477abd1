// Library start and stop: the two start records and their size gates, the
// start count, the registry keys, the registry-parameter record, the
// application type and the console mirror.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/aslock.h"
#include "comm/core/asregistry.h"
#include "comm/core/claparams.h"
#include "comm/core/classrev.h"
#include "comm/core/packetlog.h"
#include "comm/core/paramload.h"
#include "comm/include/zoltracomm.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classobj.h"
#include "comm/messaging/commutil.h"
#include "comm/messaging/globals.h"
#include "platform/sync/threads.h"
#include "platform/system/registry.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/zqtest.h"

namespace {

std::string g_log;
void capture(const char* text) { g_log += text; }

// Both fills use 0xAB, so any byte the call leaves alone still reads as that pattern. The
// full-size call must therefore set every field checked here.
TEST(StartRecords, InitInfoStructSetsTheFieldsItsSizeCovers) {
  ZoltraCommInitInfo info;
  std::memset(static_cast<void*>(&info), 0xAB, sizeof info);
  ZoltraCommInitInfoStruct(&info, sizeof info);
  EXPECT_EQ(info.revision, 6u);
  EXPECT_EQ(info.size, sizeof info);
  EXPECT_EQ(info.applicationType, 0u);
  EXPECT_STREQ(info.libraryType, "DLL");
  EXPECT_EQ(info.applicationName, nullptr);
  EXPECT_EQ(info.regKeyCLA, nullptr);
  EXPECT_EQ(info.consoleWindow, 0u);

  // A short record: nothing is written past its size.
  std::memset(static_cast<void*>(&info), 0xAB, sizeof info);
  // With a size of 8, only revision and size are written, and size holds the 8 that was passed
  // rather than sizeof. testMode and applicationType keep the fill pattern, showing that nothing
  // past the given size is touched.
  ZoltraCommInitInfoStruct(&info, 8);
  EXPECT_EQ(info.revision, 6u);
  EXPECT_EQ(info.size, 8u);
  EXPECT_EQ(info.testMode, 0xABABABABu);
  EXPECT_EQ(info.applicationType, 0xABABABABu);
}

TEST(StartRecords, RegKeyCLAStructWritesOnlyCoveredEntries) {
  // Expected item id for each entry index, in order: entries[i] must get kIds[i] with a null
  // value. Later tests index entries by this table (entries[17] is item 14, entries[22] is item
  // 257).
  static const uint32_t kIds[] = {18, 27, 13, 2, 3, 8, 15, 4, 5, 6, 7, 28, 9, 10, 11, 12, 29, 14, 31, 17, 16, 24, 257};
  ZoltraCommRegKeyCLA rec;
  std::memset(static_cast<void*>(&rec), 0xCD, sizeof rec);
  ZoltraCommInitRegKeyCLAStruct(&rec, sizeof rec);
  EXPECT_EQ(rec.version, 1u);
  EXPECT_EQ(rec.size, sizeof rec);
  for (size_t i = 0; i < kZoltraCommRegKeyCLAEntries; ++i) {
    EXPECT_EQ(rec.entries[i].itemId, kIds[i]);
    EXPECT_EQ(rec.entries[i].value, nullptr);
  }
  std::memset(static_cast<void*>(&rec), 0xCD, sizeof rec);
  // A size covering the header and exactly two entries: entry 1 gets its id 27, and entry 2 keeps
  // the 0xCD pattern.
  const uint32_t two = offsetof(ZoltraCommRegKeyCLA, entries) + 2 * sizeof(ZoltraCommRegKeyCLAEntry);
  ZoltraCommInitRegKeyCLAStruct(&rec, two);
  EXPECT_EQ(rec.entries[1].itemId, 27u);
  EXPECT_EQ(rec.entries[2].itemId, 0xCDCDCDCDu);
}

// The library's parameters, registry keys and tables live as long as the
// process and its registry values as long as the process's registry: each
// test starts from the load-time state, whatever ran before it.
class StartStop : public ::testing::Test {
 protected:
  // Exit is called until the count reaches 0, so a start left open by an earlier failed test is
  // fully unwound. The registry trees in both hives and each load-time table are then put back.
  void SetUp() override {
    while (ZoltraCommStartCount() > 0) ZoltraCommExit();
    SetLogService(0, nullptr);
    g_log.clear();
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kemberlin Software");
    RegDeleteTreeA(HKEY_CURRENT_USER, "SOFTWARE\\Kemberlin Software");
    // The thread-optimisation test raises the process to the realtime class; without this, later
    // starts would still run in it.
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
    zc::forget_loaded_parameters_for_test();
    zc::reset_registry_location_for_test();
    zc::reset_special_class_table_for_test();
    zc::forget_log_decisions_for_test();
    oa_ClearExplicitRevisionList();
    as_ResetRegisteredClasses();
  }
};

TEST_F(StartStop, CountsStartsAndStopsOnce) {
  EXPECT_EQ(ZoltraCommStartCount(), 0u);
  // An exit at count 0 does not wrap the count below zero.
  ZoltraCommExit();  // at count 0: nothing
  EXPECT_EQ(ZoltraCommStartCount(), 0u);
  ZoltraCommInit("ZqTrendTestLog", nullptr);
  EXPECT_TRUE(zc::lock_info(false).created);
  // The first start creates both locks. Both stay through a partial stop and go only when the
  // count returns to 0.
  EXPECT_TRUE(zc::lock_info(true).created);
  ZoltraCommInit("Other", nullptr);
  EXPECT_EQ(ZoltraCommStartCount(), 2u);
  char name[100] = "";
  as_GetCLAFileName(nullptr, name);
  // The second start raised the count to 2 but left the log name from the first start.
  EXPECT_STREQ(name, "ZqTrendTestLog");  // only the first start works
  ZoltraCommExit();
  EXPECT_EQ(ZoltraCommStartCount(), 1u);
  EXPECT_TRUE(zc::lock_info(false).created);
  ZoltraCommExit();
  EXPECT_EQ(ZoltraCommStartCount(), 0u);
  EXPECT_FALSE(zc::lock_info(false).created);
  EXPECT_FALSE(zc::lock_info(true).created);
  ZoltraCommExit();
  EXPECT_EQ(ZoltraCommStartCount(), 0u);
}

// Creates the key under the hive and writes its unnamed default value as REG_SZ, with the length
// counting the terminating null. A failed ASSERT returns from put only, not from the test.
void put(HKEY hive, const std::string& key, const char* value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(hive, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                 static_cast<DWORD>(std::strlen(value) + 1));
  RegCloseKey(k);
}

// info.regKeyCLA points at rec inside the same object. A copy of HostRecords would still point at
// the original rec, so each test uses the instance where it was built.
struct HostRecords {
  ZoltraCommInitInfo info;
  ZoltraCommRegKeyCLA rec;
  HostRecords() {
    ZoltraCommInitInfoStruct(&info, sizeof info);
    ZoltraCommInitRegKeyCLAStruct(&rec, sizeof rec);
    info.applicationType = kAppDuvorAravor;
    info.applicationName = "Duvor Aravor";
    info.topLevelKey = "SOFTWARE\\Kemberlin Software";
    info.secondLevelKey = "Duvor Aravor\\Communications";
    info.regKeyCLA = &rec;
    // Item 18 is the attribute definition folder; the start gives it back with a trailing
    // backslash, as checked at 225.
    rec.entries[0].value = "Z:\\opt\\zoltra\\Comm";  // item 18
  }
};

TEST_F(StartStop, HostRecordsApplyKeysParametersAndType) {
  // The registry value sits under the host's top- and second-level keys. It is only found if the
  // record's keys are applied before the message time-out is read.
  put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kemberlin Software\\Duvor Aravor\\Communications\\MessageTimeOut", "4444");
  HostRecords h;
  h.rec.entries[4].value = "ENET";   // item 3: comm type
  h.rec.entries[5].value = "bogus";  // item 8: protocol, refused with its warning
  h.rec.entries[22].value = "x";     // item 257: the thread-optimisation switch
  g_log.clear();
  SetLogService(0, capture);
  ZoltraCommInit("ZqTrendTestLog", &h.info);
  char key[200];
  as_Get2ndLevelRegistryKey(key);
  EXPECT_STREQ(key, "Duvor Aravor\\Communications\\");
  EXPECT_EQ(as_GetMsgTimeOut(nullptr), 4444u);  // read under the host's keys
  char dir[1100] = "";
  as_GetADFTemplatePath(nullptr, dir);
  EXPECT_STREQ(dir, "Z:\\opt\\zoltra\\Comm\\");
  // The text "ENET" in item 3 comes back as comm type 3.
  EXPECT_EQ(as_GetCommType(nullptr), 3u);
  // The refused protocol text leaves the ASA protocol setting at 1.
  EXPECT_EQ(as_isProtocolASA(nullptr), 1);
  EXPECT_NE(g_log.find("Warning: Bad Protocol Value!"), std::string::npos);
  // Every entry set here names a known parameter, so no "has no parameter" line may appear.
  EXPECT_EQ(g_log.find("has no parameter"), std::string::npos);
  // The start-up report.
  for (const char* line :
       {"Using Registry Key:  [HKEY_LOCAL_MACHINE\\SOFTWARE\\Kemberlin Software\\Duvor Aravor\\Communications]",
        "ZoltraComm Initialize Information", "                     Size: ", "              CIP Objects: DuvorAravor",
        "              Application: Duvor Aravor", "           Console Window: Enabled",
        "Second Level Registry Key: Duvor Aravor\\Communications", "-d  CommType                  ENET",
        "    ThreadOptimization        x"}) {
    // Each line is searched for on its own; a failure prints the whole log after it.
    EXPECT_NE(g_log.find(line), std::string::npos) << line << "\n" << g_log;
  }
  EXPECT_EQ(ZoltraCommStartCount(), 1u);
  char setup[300];
  as_GetVOLCommSetup(nullptr, setup);
  EXPECT_STREQ(setup, "DuvorAravor");
  EXPECT_EQ(h.info.applicationType, kAppDuvorAravor);
  // consoleWindow stays at the 0 that InitInfoStruct wrote, and with 0 window logging is on. The
  // next test sets 1 and gets 0.
  EXPECT_EQ(isWindowLogging(), 1);
  ZoltraCommExit();
  SetLogService(0, nullptr);
}

TEST_F(StartStop, ConsoleAndPingFlags) {
  HostRecords h;
  h.info.consoleWindow = 1;
  h.info.usePing = 1;
  ZoltraCommInit("", &h.info);
  EXPECT_EQ(isWindowLogging(), 0);
  EXPECT_EQ(as_GetUsePing(nullptr), 1);
  // An empty log name leaves the file name unset rather than setting it empty.
  EXPECT_EQ(as_isCLAFileNameSet(nullptr), 0);  // empty log name keeps the default
  ZoltraCommExit();
}

// The comm-setup text and the record's application type: the text wins
// unless it is the default; a text that names no type is "UserDefined".
TEST_F(StartStop, CommSetupTextAndApplicationType) {
  // setup is the text before start and type is the record's type; the _after fields are what the
  // start leaves. For example, "Nonsense" with kAppVNB ends as kAppUserDefined with its text kept.
  // "Velmora9000" gives way and the setup becomes "DuvorAravor" from the type.
  struct Case {
    const char* setup;
    uint32_t type;
    uint32_t type_after;
    const char* setup_after;
  };
  const Case cases[] = {
      {"QLR", kAppDuvorAravor, kAppQLR, "QLR"},
      {"Velmora9000", kAppDuvorAravor, kAppDuvorAravor, "DuvorAravor"},
      {"DuvorAravor", kAppDuvorAravor, kAppDuvorAravor, "DuvorAravor"},
      {"Nonsense", kAppVNB, kAppUserDefined, "Nonsense"},
      {"UserDefined", kAppQLR, kAppUserDefined, "UserDefined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    // The text is set before each start, and each case ends with Exit. That returns the count to
    // 0, so the next Init is a first start that applies its record; a second start would change
    // nothing.
    as_SetVOLCommSetup(nullptr, c.setup);
    HostRecords h;
    h.info.applicationType = c.type;
    ZoltraCommInit("Log", &h.info);
    // The start rewrites the host's record in place with the type it settled on.
    EXPECT_EQ(h.info.applicationType, c.type_after);
    char setup[kCLACommSetupSize];
    as_GetVOLCommSetup(nullptr, setup);
    EXPECT_STREQ(setup, c.setup_after);
    ZoltraCommExit();
  }
}

// A record one byte short of a field's gate lacks that field and every
// later one.
TEST_F(StartStop, FieldsCountOnlyWhenTheSizeCoversThem) {
  // The gates rise in field order, so a size one short of any gate drops that field and every
  // later one; the case table depends on this order.
  static_assert(kInitInfoCoversRevisionList < kInitInfoCoversRegKeyCLA);
  static_assert(kInitInfoCoversRegKeyCLA < kInitInfoCoversRegKeyHive);
  static_assert(kInitInfoCoversRegKeyHive < kInitInfoCoversConsoleWindow);
  static_assert(kInitInfoCoversConsoleWindow < kInitInfoCoversUsePing);
  static_assert(kInitInfoCoversUsePing < kInitInfoCoversDriverId);
  struct Case {
    size_t size;
    bool keys;
    bool record;
    bool hive;
    bool driver_id;
  };
  // Below the revision-list gate the keys, test mode and start-up report are all missing. One
  // short of the hive gate, keys and record apply but not the hive. One short of the driver-id
  // gate, everything applies but the driver id.
  const Case cases[] = {
      {kInitInfoCoversRevisionList - 1, false, false, false, false},
      {kInitInfoCoversRegKeyHive - 1, true, true, false, false},
      {kInitInfoCoversDriverId - 1, true, true, true, false},
      {sizeof(ZoltraCommInitInfo), true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    HostRecords h;
    // Overrides the full size written by InitInfoStruct. The later fields still hold values in
    // memory, but the start must ignore them.
    h.info.size = static_cast<uint32_t>(c.size);
    h.info.testMode = kTestModeTargetSize;
    h.info.regKeyHive = HKEY_CURRENT_USER;
    h.info.driverId = 0x1234;
    h.rec.entries[17].value = "4321";  // item 14: the message time-out
    g_log.clear();
    SetLogService(0, capture);
    ZoltraCommInit("Log", &h.info);
    char key[200];
    as_Get2ndLevelRegistryKey(key);
    EXPECT_EQ(std::string(key) == "Duvor Aravor\\Communications\\", c.keys);
    EXPECT_EQ(zc::test_mode(), c.keys ? kTestModeTargetSize : 0u);
    EXPECT_EQ(as_GetMsgTimeOut(nullptr) == 4321u, c.record);
    char hive[64];
    QxGetZoltraCommRegKeyHive(hive, nullptr);
    EXPECT_EQ(std::string(hive) == "HKEY_CURRENT_USER", c.hive);
    EXPECT_EQ(zc::start_driver_id(), c.driver_id ? 0x1234u : 0u);
    EXPECT_EQ(g_log.find("ZoltraComm Initialize Information") != std::string::npos, c.keys);
    EXPECT_EQ(g_log.find("Driver Id: 0x00001234") != std::string::npos, c.driver_id);
    ZoltraCommExit();
    SetLogService(0, nullptr);
    // Hive and message time-out outlive a stop. They are reset here, or the next case's 4321 check
    // could pass on the previous case's value.
    QxResetZoltraCommRegKeyHive();
    as_SetMsgTimeOut(nullptr, "32000");
  }
}

// A second start changes nothing but the count, even with another record.
TEST_F(StartStop, ASecondStartOnlyCounts) {
  HostRecords h;
  ZoltraCommInit("First", &h.info);
  // A full, valid record that differs from the first in key, test mode and type. Each of these
  // must be ignored by the second start.
  ZoltraCommInitInfo other;
  ZoltraCommInitInfoStruct(&other, sizeof other);
  other.secondLevelKey = "Elsewhere";
  other.testMode = kTestModeMadeUpDrivers;
  other.applicationType = kAppVNB;
  ZoltraCommInit("Second", &other);
  EXPECT_EQ(ZoltraCommStartCount(), 2u);
  char key[200], name[100], setup[kCLACommSetupSize];
  as_Get2ndLevelRegistryKey(key);
  as_GetCLAFileName(nullptr, name);
  as_GetVOLCommSetup(nullptr, setup);
  EXPECT_STREQ(key, "Duvor Aravor\\Communications\\");
  EXPECT_STREQ(name, "First");
  EXPECT_STREQ(setup, "DuvorAravor");
  EXPECT_EQ(zc::test_mode(), 0u);
  // Unlike a first start, the second start does not rewrite the record's type.
  EXPECT_EQ(other.applicationType, kAppVNB);
  ZoltraCommExit();
  // After the first of two stops the count is still 1, so drivers can still be set up. After the
  // second stop the library reports it is not initialised.
  EXPECT_EQ(QxInitDriverEntry("Jw_ETH-1", 1), S_OK) << "still started after the first stop";
  ZoltraCommExit();
  EXPECT_EQ(QxInitDriverEntry("Jw_ETH-1", 1), kQxENotInitialized);
}

// The registry-parameter record is read only as far as its size word says.
TEST_F(StartStop, RegistryParameterRecordReadsOnlyWhatItsSizeCovers) {
  struct Case {
    uint32_t size;
    bool timeout_applied;  // entry 18 (item 14)
    bool refused;
  };
  // through_17 covers the header and entries 0 to 16. Entry 17 (item 14) counts only when one more
  // whole entry fits, so one byte short leaves the time-out at 32000.
  const uint32_t through_17 = static_cast<uint32_t>(kRegKeyCLAHeaderSize + 17 * sizeof(ZoltraCommRegKeyCLAEntry));
  const Case cases[] = {
      {sizeof(ZoltraCommRegKeyCLA), true, false},
      {through_17 + sizeof(ZoltraCommRegKeyCLAEntry), true, false},
      {through_17 + sizeof(ZoltraCommRegKeyCLAEntry) - 1, false, false},
      {through_17, false, false},
      {static_cast<uint32_t>(kRegKeyCLAHeaderSize) - 1, false, true},
      {0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Put back before each case so that a value applied by an earlier case cannot satisfy the
    // check.
    as_SetMsgTimeOut(nullptr, "32000");
    ZoltraCommRegKeyCLA rec;
    ZoltraCommInitRegKeyCLAStruct(&rec, sizeof rec);
    rec.size = c.size;
    rec.entries[17].value = "4321";
    g_log.clear();
    SetLogService(0, capture);
    ZoltraCommInitRegKeyCLAParams(nullptr, &rec);
    SetLogService(0, nullptr);
    EXPECT_EQ(as_GetMsgTimeOut(nullptr) == 4321u, c.timeout_applied);
    EXPECT_EQ(g_log.find("too small!") != std::string::npos, c.refused) << g_log;
  }
  // Item 257 turns thread optimisation off only with "0".
  for (const char* text : {"0", "1", "00", ""}) {
    ZoltraCommRegKeyCLA rec;
    ZoltraCommInitRegKeyCLAStruct(&rec, sizeof rec);
    rec.entries[22].value = text;
    ZoltraCommInitRegKeyCLAParams(nullptr, &rec);
    // Only the exact text "0" gives 0; "00", "1" and the empty text all leave 1.
    EXPECT_EQ(zc::thread_optimization(), std::string(text) == "0" ? 0u : 1u) << text;
  }
}

// Thread optimisation comes from the registry value, except in the
// realtime class.
TEST_F(StartStop, ThreadOptimizationFromRegistryUnlessRealtime) {
  ZoltraCommInit("Log", nullptr);
  EXPECT_EQ(zc::thread_optimization(), 1u);  // absent
  ZoltraCommExit();
  // With no record, the start reads parameters under its default second-level key, which is where
  // this value is written.
  put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kemberlin Software\\Quorvane.1\\Communications\\ThreadOptimization", "0");
  ZoltraCommInit("Log", nullptr);
  EXPECT_EQ(zc::thread_optimization(), 0u);
  EXPECT_EQ(zc::realtime_class(), 0u);
  ZoltraCommExit();
  ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS));
  ZoltraCommInit("Log", nullptr);
  // The registry value still says 0, but in the realtime class optimisation is reported as 1.
  EXPECT_EQ(zc::thread_optimization(), 1u);
  EXPECT_EQ(zc::realtime_class(), 1u);
  ZoltraCommExit();
}

TEST_F(StartStop, AFailedStartIsLoggedAndLeavesTheLibraryStopped) {
  g_log.clear();
  SetLogService(0, capture);
  // Makes the next start's driver-table allocation fail. The start after that succeeds, so the
  // failure affects that one start.
  zc::fail_driver_table_allocation_for_test(1);
  ZoltraCommInit("Log", nullptr);
  SetLogService(0, nullptr);
  EXPECT_EQ(ZoltraCommStartCount(), 0u);
  EXPECT_NE(g_log.find("ZoltraComm is not started."), std::string::npos) << g_log;
  EXPECT_EQ(QxInitDriverEntry("Jw_ETH-1", 1), kQxENotInitialized);
  // With the count at 0, Exit does nothing, and the following Init is a normal first start.
  ZoltraCommExit();  // nothing to stop
  ZoltraCommInit("Log", nullptr);
  EXPECT_EQ(ZoltraCommStartCount(), 1u);
  ZoltraCommExit();
}

TEST_F(StartStop, DefaultTemplateFolderBesideTheProgram) {
  ZoltraCommInit("Log", nullptr);
  char dir[1100] = "";
  as_GetADFTemplatePath(nullptr, dir);
  EXPECT_NE(std::string(dir).find("comm"), std::string::npos) << dir;
  // The attribute count shows the definition files were actually loaded from the default folder,
  // not only that the path was set.
  EXPECT_EQ(oa_NumberofAttributes(0xB2, 1), 10) << "the shipped files load from there";
  ZoltraCommExit();
}

TEST_F(StartStop, RegistryHiveFunctions) {
  char name[64];
  QxGetDefaultZoltraCommRegKeyHive(name);
  EXPECT_STREQ(name, "HKEY_LOCAL_MACHINE");
  HostRecords h;
  h.info.regKeyHive = HKEY_CURRENT_USER;
  ZoltraCommInit("Log", &h.info);
  HKEY hive = nullptr;
  QxGetZoltraCommRegKeyHive(name, &hive);
  EXPECT_STREQ(name, "HKEY_CURRENT_USER");
  // The record's hive comes back both as a name and as the handle given to the host.
  EXPECT_EQ(hive, HKEY_CURRENT_USER);
  // Resetting while started goes back to the default hive at once.
  QxResetZoltraCommRegKeyHive();
  QxGetZoltraCommRegKeyHive(name, nullptr);
  EXPECT_STREQ(name, "HKEY_LOCAL_MACHINE");
  ZoltraCommExit();
}

// With the stand-in server: the version lines at the start, and the stop
// gives the server's interface back only when it was started.
TEST_F(StartStop, ServerVersionAtStartAndUninitAtStop) {
  msgtest::StandIn standin;
  ASSERT_TRUE(standin.loaded());
  {
    // The version goes into the packet log, so only a start that opens one writes it.
    msgtest::LogFolder folder;
    ZoltraCommInit("Log", nullptr);
    // A non-empty path means this start opened a packet log. The file is read only after Exit,
    // once the library is stopped.
    const std::string path = zc::log_file_path();
    ASSERT_FALSE(path.empty());
    ZoltraCommExit();
    const std::string text = msgtest::LogFolder::text_of(path);
    EXPECT_NE(text.find("Telvaro API 2.10.110.1 -- kbl.lib : 2.10.109.1"), std::string::npos) << text;
  }
  g_log.clear();
  SetLogService(0, capture);
  ZoltraCommInit("Log", nullptr);
  // Here no folder for the packet log is set up, so the captured log must not carry the version
  // line.
  EXPECT_EQ(g_log.find("Telvaro API 2.10.110.1"), std::string::npos) << "no packet log, no version line";
  ZoltraCommExit();
  EXPECT_EQ(standin.calls("KBL_UNINIT"), 0u) << "the interface was not started";
  ZoltraCommInit("Log", nullptr);
  ASSERT_EQ(QxASA_KBL_INIT_OZT(1, 0, 0), S_OK);
  // A second init returns S_OK without calling the interface again, as the count of 1 shows.
  EXPECT_EQ(QxASA_KBL_INIT_OZT(1, 0, 0), S_OK);
  EXPECT_EQ(standin.calls("KBL_INIT_OZT_EX"), 1u) << "started once";
  ZoltraCommExit();
  SetLogService(0, nullptr);
  // Exit gives the interface back exactly once, because it was started in this run.
  EXPECT_EQ(standin.calls("KBL_UNINIT"), 1u);
}

// The library starts with the shipped attribute definition files: classes
// that have a file pass the structure-size check, the others are reported
// missing; loads and queries between start and stop leave the allocator
// balanced and the final stop writes no leak report.
TEST_F(StartStop, ShippedFilesCheckCleanAndLeaveNothingAllocated) {
  const std::string adf = zqtest::bin_dir() + "/comm";
  HostRecords h;
  // entries[0].value points into adf, which must outlive the start, since the records are read
  // during Init.
  h.rec.entries[0].value = adf.c_str();  // item 18: the attribute definition folder
  g_log.clear();
  SetLogService(0, capture);
  // Counters taken before the start. After Exit the amount must match and allocations and releases
  // must have grown by the same number.
  const zc::AllocCounters before = zc::alloc_counters();
  ZoltraCommInit("ZqTrendTestLog", &h.info);
  ASSERT_EQ(oa_GetStartCount(), 1);
  EXPECT_EQ(g_log.find("Error - "), std::string::npos) << g_log;
  for (const char* shipped :
       {"CIP 001 Revision 1 ADF", "CIP 002 Revision 1 ADF", "CIP 006 Revision 1 ADF", "CIP 067 Revision 2 ADF",
        "CIP 106 Revision 4 ADF", "CIP 107 Revision 4 ADF", "CIP 110 Revision 1 ADF", "CIP 127 Revision 1 ADF",
        "CIP 172 Revision 5 ADF", "CIP 178 Revision 3 ADF", "CIP 245 Revision 1 ADF", "CIP 874 Revision 1 ADF"}) {
    EXPECT_EQ(g_log.find(shipped), std::string::npos) << shipped;
  }
  EXPECT_NE(g_log.find("CIP 104 Revision 5 ADF Template is Missing. CA & IA TableSize is 0!"), std::string::npos);
  // Loads and queries while the library runs.
  EXPECT_EQ(oa_NumberofAttributes(0xB2, 1), 10);
  EXPECT_EQ(oa_GetAttributeSize(0x6B, 1, 1), 130u);
  std::vector<uint16_t> list(kMaxListedAttributes + 1);
  EXPECT_EQ(oa_GetAllList(0xF5, 1, list.data()), 6);
  EXPECT_EQ(oa_NumberofAttributes(999, 1), 2400);
  EXPECT_GT(as_GetRegisteredClassTable()->count, 8);
  const uint16_t checks = as_GetDebugCheckpointCount();
  ZoltraCommExit();
  // An unchanged checkpoint count means the final stop wrote no leak report.
  EXPECT_EQ(as_GetDebugCheckpointCount(), checks) << "no leak report";
  const zc::AllocCounters after = zc::alloc_counters();
  EXPECT_EQ(after.amount, before.amount);
  EXPECT_EQ(after.allocations - before.allocations, after.releases - before.releases);
  EXPECT_EQ(as_GetRegisteredClassTable()->count, 0);
  EXPECT_EQ(oa_GetClassObjectCount(), 0);
  SetLogService(0, nullptr);
}

// The shipped trend object file lays out the 29-byte instance structure the
// tag-based group relies on: it sets 1 and 5 from one value block (offsets 0
// and 12), gives 3 and 8 at create and reads 1, 3 to 8 and 10 back by size.
TEST_F(StartStop, ShippedTrendFileHasTheGroupsLayout) {
  const std::string adf = zqtest::bin_dir() + "/comm";
  HostRecords h;
  h.rec.entries[0].value = adf.c_str();  // item 18: the attribute definition folder
  ZoltraCommInit("ZqTrendTestLog", &h.info);
  ASSERT_EQ(oa_GetStartCount(), 1);
  // 29 bytes is the sum of the ten attribute sizes in the table below.
  EXPECT_EQ(oa_TableSize(0xB2, 1), 29u);
  struct Case {
    uint16_t attribute;
    uint32_t offset;
    uint32_t size;
    bool settable;
    bool once;
  };
  const Case cases[] = {
      {1, 0, 4, true, false},   {2, 4, 6, false, false},   {3, 10, 1, true, true},   {4, 11, 1, false, false},
      {5, 12, 1, true, false},  {6, 13, 2, false, false},  {7, 15, 1, false, false}, {8, 16, 4, true, true},
      {9, 20, 8, false, false}, {10, 28, 1, false, false},
  };
  // size_t{} makes the narrowing explicit so the count compares with std::size(cases).
  ASSERT_EQ(size_t{oa_NumberofAttributes(0xB2, 1)}, std::size(cases));
  uint32_t offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("attribute " + std::to_string(c.attribute));
    // &c - cases is the case's position, used as the attribute index, so the definition file must
    // list the attributes in this order.
    EXPECT_EQ(oa_GetAttributeID(0xB2, 1, static_cast<uint16_t>(&c - cases)), c.attribute);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(oa_GetAttributeSize(0xB2, 1, c.attribute), c.size);
    EXPECT_EQ(oa_IsAttributeSettable(0xB2, 1, c.attribute) != 0, c.settable);
    EXPECT_EQ(oa_IsAttributeSettableOnlyOnce(0xB2, 1, c.attribute) != 0, c.once);
    // Each offset is the sum of the sizes before it. For example, attribute 3 sits at 4 + 6 = 10
    // and attribute 10 at 28, and 28 + 1 gives the 29-byte table.
    offset += oa_GetAttributeSize(0xB2, 1, c.attribute);
  }
  ZoltraCommExit();
}

TEST_F(StartStop, ExplicitRevisionListSetsRevisionsAndTheObjectList) {
  // Read by the checks below as a leading 2 followed by class and revision pairs: 0x6B gets
  // revision 2 and 0xB2 gets revision 1.
  const uint16_t list[] = {2, 0x6B, 2, 0xB2, 1};
  HostRecords h;
  h.info.explicitRevisionList = list;
  ZoltraCommInit("Log", &h.info);
  EXPECT_EQ(as_GetCIPClassRevision(0x6B, 1), 2);
  EXPECT_EQ(as_GetCIPClassRevision(0xB2, 1), 1);
  // Class 1 is registered as well, though the list does not name it.
  EXPECT_TRUE(oa_isClassObjectRegistered(1));
  EXPECT_TRUE(oa_isClassObjectRegistered(0x6B));
  EXPECT_TRUE(oa_isClassObjectRegistered(0xB2));
  EXPECT_FALSE(oa_isClassObjectRegistered(0x02)) << "only the listed classes";
  ZoltraCommExit();
}

}  // namespace

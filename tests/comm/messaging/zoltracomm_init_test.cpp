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
#include "comm/include/zoltracomm.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classobj.h"
#include "platform/system/registry.h"
#include "tests/testlib/zqtest.h"

namespace {

std::string g_log;
void capture(const char* text) { g_log += text; }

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
  ZoltraCommInitInfoStruct(&info, 8);
  EXPECT_EQ(info.revision, 6u);
  EXPECT_EQ(info.size, 8u);
  EXPECT_EQ(info.testMode, 0xABABABABu);
  EXPECT_EQ(info.applicationType, 0xABABABABu);
}

TEST(StartRecords, RegKeyCLAStructWritesOnlyCoveredEntries) {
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
  const uint32_t two = offsetof(ZoltraCommRegKeyCLA, entries) + 2 * sizeof(ZoltraCommRegKeyCLAEntry);
  ZoltraCommInitRegKeyCLAStruct(&rec, two);
  EXPECT_EQ(rec.entries[1].itemId, 27u);
  EXPECT_EQ(rec.entries[2].itemId, 0xCDCDCDCDu);
}

TEST(StartStop, CountsStartsAndStopsOnce) {
  EXPECT_EQ(ZoltraCommStartCount(), 0u);
  ZoltraCommExit();  // at count 0: nothing
  EXPECT_EQ(ZoltraCommStartCount(), 0u);
  ZoltraCommInit("ZqTrendTestLog", nullptr);
  EXPECT_TRUE(zc::lock_info(false).created);
  EXPECT_TRUE(zc::lock_info(true).created);
  ZoltraCommInit("Other", nullptr);
  EXPECT_EQ(ZoltraCommStartCount(), 2u);
  char name[100] = "";
  as_GetCLAFileName(nullptr, name);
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

void put(HKEY hive, const std::string& key, const char* value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(hive, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                 static_cast<DWORD>(std::strlen(value) + 1));
  RegCloseKey(k);
}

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
    rec.entries[0].value = "Z:\\opt\\zoltra\\Comm";  // item 18
  }
};

TEST(StartStop, HostRecordsApplyKeysParametersAndType) {
  put(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kemberlin Software\\Duvor Aravor\\Communications\\MessageTimeOut", "4444");
  HostRecords h;
  h.rec.entries[4].value = "ENET";   // item 3: comm type
  h.rec.entries[5].value = "bogus";  // item 8: protocol, refused with its warning
  h.rec.entries[22].value = "x";     // item 257: no parameter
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
  EXPECT_EQ(as_GetCommType(nullptr), 3u);
  EXPECT_EQ(as_isProtocolASA(nullptr), 1);
  EXPECT_NE(g_log.find("Warning: Bad Protocol Value!"), std::string::npos);
  EXPECT_NE(g_log.find("Warning: Registry Item 257 has no parameter!"), std::string::npos);
  char setup[300];
  as_GetVOLCommSetup(nullptr, setup);
  EXPECT_STREQ(setup, "DuvorAravor");
  EXPECT_EQ(h.info.applicationType, kAppDuvorAravor);
  EXPECT_EQ(isWindowLogging(), 1);
  ZoltraCommExit();
  SetLogService(0, nullptr);
}

TEST(StartStop, CommSetupTextNamesTheApplicationType) {
  as_SetVOLCommSetup(nullptr, "QLR");
  HostRecords h;
  h.info.consoleWindow = 1;
  h.info.usePing = 1;
  ZoltraCommInit("", &h.info);
  EXPECT_EQ(h.info.applicationType, kAppQLR);
  EXPECT_EQ(isWindowLogging(), 0);
  EXPECT_EQ(as_GetUsePing(nullptr), 1);
  EXPECT_EQ(as_isCLAFileNameSet(nullptr), 0);  // empty log name keeps the default
  ZoltraCommExit();
}

TEST(StartStop, FieldsCountOnlyWhenTheSizeCoversThem) {
  HostRecords h;
  h.info.size = static_cast<uint32_t>(kInitInfoCoversRevisionList - 1);
  ZoltraCommInit("Log", &h.info);
  char key[200];
  as_Get2ndLevelRegistryKey(key);
  EXPECT_STREQ(key, "Quorvane.1\\Communications\\");
  char dir[1100] = "";
  as_GetADFTemplatePath(nullptr, dir);
  EXPECT_STREQ(dir, "");
  ZoltraCommExit();

  HostRecords h2;
  h2.info.size = static_cast<uint32_t>(kInitInfoCoversRegKeyCLA - 1);
  h2.info.consoleWindow = 1;
  ZoltraCommInit("Log", &h2.info);
  as_Get2ndLevelRegistryKey(key);
  EXPECT_STREQ(key, "Duvor Aravor\\Communications\\");
  as_GetADFTemplatePath(nullptr, dir);
  EXPECT_STREQ(dir, "");            // the record is not covered
  EXPECT_EQ(isWindowLogging(), 1);  // nor the console flag
  ZoltraCommExit();

  static_assert(kInitInfoCoversRevisionList < kInitInfoCoversRegKeyCLA);
  static_assert(kInitInfoCoversRegKeyCLA < kInitInfoCoversConsoleWindow);
  static_assert(kInitInfoCoversConsoleWindow < kInitInfoCoversUsePing);
}

// The library starts with the shipped attribute definition files: classes
// that have a file pass the structure-size check, the others are reported
// missing; loads and queries between start and stop leave the allocator
// balanced and the final stop writes no leak report.
TEST(StartStop, ShippedFilesCheckCleanAndLeaveNothingAllocated) {
  const std::string adf = zqtest::bin_dir() + "/comm";
  HostRecords h;
  h.rec.entries[0].value = adf.c_str();  // item 18: the attribute definition folder
  g_log.clear();
  SetLogService(0, capture);
  const zc::AllocCounters before = zc::alloc_counters();
  ZoltraCommInit("ZqTrendTestLog", &h.info);
  ASSERT_EQ(oa_GetStartCount(), 1);
  EXPECT_EQ(g_log.find("Error - "), std::string::npos) << g_log;
  for (const char* shipped :
       {"CIP 001 Revision 1 ADF", "CIP 002 Revision 1 ADF", "CIP 006 Revision 1 ADF", "CIP 067 Revision 2 ADF",
        "CIP 106 Revision 4 ADF", "CIP 107 Revision 4 ADF", "CIP 178 Revision 3 ADF", "CIP 245 Revision 1 ADF"}) {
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
TEST(StartStop, ShippedTrendFileHasTheGroupsLayout) {
  const std::string adf = zqtest::bin_dir() + "/comm";
  HostRecords h;
  h.rec.entries[0].value = adf.c_str();  // item 18: the attribute definition folder
  ZoltraCommInit("ZqTrendTestLog", &h.info);
  ASSERT_EQ(oa_GetStartCount(), 1);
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
  ASSERT_EQ(size_t{oa_NumberofAttributes(0xB2, 1)}, std::size(cases));
  uint32_t offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("attribute " + std::to_string(c.attribute));
    EXPECT_EQ(oa_GetAttributeID(0xB2, 1, static_cast<uint16_t>(&c - cases)), c.attribute);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(oa_GetAttributeSize(0xB2, 1, c.attribute), c.size);
    EXPECT_EQ(oa_IsAttributeSettable(0xB2, 1, c.attribute) != 0, c.settable);
    EXPECT_EQ(oa_IsAttributeSettableOnlyOnce(0xB2, 1, c.attribute) != 0, c.once);
    offset += oa_GetAttributeSize(0xB2, 1, c.attribute);
  }
  ZoltraCommExit();
}

TEST(StartStop, ExplicitRevisionListSetsRevisionsAndTheObjectList) {
  const uint16_t list[] = {2, 0x6B, 2, 0xB2, 1};
  HostRecords h;
  h.info.explicitRevisionList = list;
  ZoltraCommInit("Log", &h.info);
  EXPECT_EQ(as_GetCIPClassRevision(0x6B, 1), 2);
  EXPECT_EQ(as_GetCIPClassRevision(0xB2, 1), 1);
  EXPECT_TRUE(oa_isClassObjectRegistered(1));
  EXPECT_TRUE(oa_isClassObjectRegistered(0x6B));
  EXPECT_TRUE(oa_isClassObjectRegistered(0xB2));
  EXPECT_FALSE(oa_isClassObjectRegistered(0x02)) << "only the listed classes";
  ZoltraCommExit();
}

}  // namespace

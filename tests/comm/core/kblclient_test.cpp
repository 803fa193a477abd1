// The communication-server client against the real stand-in libkbl32.so
// (beside the test program, or missing through $ZQ_KBL32): the fallback
// codes of each family without the library and with a hidden entry, the
// reference count across loads and unloads, the version workarounds and the
// trace lines.
#include "comm/core/kblclient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/dynload.h"
#include "platform/system/lasterror.h"
#include "platform/system/registry.h"
#include "standins/kbl32/kbl32_control.h"
#include "tests/standins/kbl32/standin.h"
#include "tests/testlib/zqtest.h"

namespace {

constexpr int32_t kLoadFailure = zc::kbl::kLoadErrorBase + ERROR_MOD_NOT_FOUND;
constexpr const char* kPath = "Telvaro API!Jw_ETH-1\\127.0.0.1";

using StandIn = kbltest::StandIn;

// The error place of a creator whose result is null; -1 when it made one.
int64_t error_of(const std::function<void*(int32_t*)>& create) {
  int32_t error = -1;
  void* made = create(&error);
  return made ? -1 : error;
}

// One forwarding function of each family, called with harmless arguments,
// with what it answers without the library and when its entry is missing.
struct FamilyCase {
  const char* entry;  // the entry that is hidden for the "missing" answer
  std::function<int64_t()> call;
  int64_t not_loaded;
  int64_t missing;
};

std::vector<FamilyCase> family_cases() {
  static uint8_t block[512] = {};
  return {
      // standard
      {"KBL_MaxDrivers", [] { return KBL_MaxDrivers(); }, 19, 68},
      {"KBL_ASA_CLOSE", [] { return KBL_ASA_CLOSE(1, 5000); }, 19, 68},
      {"KBL_TST_WID", [] { return KBL_TST_WID(1); }, 19, 68},
      {"KBL_WAIT",
       [] {
         const uint32_t mask[2] = {2, 0};
         return KBL_WAIT(mask, nullptr, nullptr, 0);
       },
       19, 68},
      {"KBL_GetHandleByDriverName", [] { return KBL_GetHandleByDriverName("Jw_ETH-1"); }, 19, 68},
      {"KBL_GetTargetSize",
       [] {
         uint16_t size = 0;
         return KBL_GetTargetSize(block, &size);
       },
       19, 68},
      // 16-bit getters: the codes in the low 16 bits
      {"KBL_GetNetworkTypeByDriverName", [] { return KBL_GetNetworkTypeByDriverName("Jw_ETH-1"); }, 19, 68},
      {"KBL_GetDriverIDByDriverName", [] { return KBL_GetDriverIDByDriverName("Jw_ETH-1"); }, 19, 68},
      // zero fallback
      {"KBL_GET_DTSA_SIZE_MAX", [] { return KBL_GET_DTSA_SIZE_MAX(); }, 0, 0},
      {"KBL_CreateDtsa", [] { return static_cast<int64_t>(KBL_CreateDtsa() != nullptr); }, 0, 0},
      {"KBL_GetDriverListEntryDriverID", [] { return KBL_GetDriverListEntryDriverID(block); }, 0, 0},
      {"KBL_GetDriverListEntryDriverName",
       [] { return static_cast<int64_t>(KBL_GetDriverListEntryDriverName(block) != nullptr); }, 0, 0},
      {"KBL_SEND_REPLY",
       [] {
         const uint32_t station[zq::kbl::kStationRecordWords] = {2, 0, 0xF8, 1, 0, 1};
         const uint8_t data[3] = {1, 2, 3};
         return KBL_SEND_REPLY(station, 0x0F, data, sizeof(data));
       },
       0, 0},
      // one fallback
      {"KBL_IsHiddenFromDriverListEntry", [] { return KBL_IsHiddenFromDriverListEntry(block); }, 1, 1},
      // error out: the code in the error place, the result null
      {"KBL_CreateTargetFromPathObject",
       [] { return error_of([](int32_t* e) { return KBL_CreateTargetFromPathObject(block, e, 0); }); }, 19, 68},
      {"KBL_CreateTarget",
       [] { return error_of([](int32_t* e) { return KBL_CreateTarget(e, 32, " ", 0, 0, 0, nullptr); }); }, 19, 68},
      // reference-around: 68 for a missing version entry
      {"KBL_VERSION",
       [] {
         char text[128] = "";
         return KBL_VERSION(text, sizeof(text));
       },
       kLoadFailure, 68},
  };
}

// An address alias of the stand-in's configuration.
void put_alias(const std::string& alias, const std::string& endpoint) {
  HKEY key = nullptr;
  const std::string sub = std::string(zq::kbl::kConfigKey) + "\\Aliases";
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  ASSERT_EQ(RegSetValueExA(key, alias.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(endpoint.c_str()),
                           static_cast<DWORD>(endpoint.size() + 1)),
            0);
  RegCloseKey(key);
}

std::string top_path_of(void* target) {
  char text[zq::kbl::kTargetTextBufferSize] = "";
  EXPECT_EQ(KBL_GetTargetTopPathString(target, text), 0);
  return text;
}

class KblClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZQ_KBL32");
    unsetenv("ZQ_DEBUG_OUTPUT");
  }
  void TearDown() override {
    while (zc::kbl::reference_count() > 0) zc::kbl::Term();
  }
  // The client loads a library that is not there.
  static void no_library() { setenv("ZQ_KBL32", (zqtest::temp_dir() + "/absent/libkbl32.so").c_str(), 1); }
};

// ---------------------------------------------------------------------------
// Without the library.

TEST_F(KblClientTest, InitWithoutTheLibraryGivesTheLoadErrorAndTakesNoReference) {
  no_library();
  setenv("ZQ_DEBUG_OUTPUT", "1", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(KBL_INIT_OZT_EX(15, 0, 0), kLoadFailure);
  const std::string debug_output = testing::internal::GetCapturedStderr();
  EXPECT_EQ(zc::kbl::reference_count(), 0);
  EXPECT_EQ(debug_output, "kbl(658) : Init() Reference 0, LoadLibrary(kbl32.dll) failure 126.");
  // Nothing was taken, so nothing is given back; the count never goes below 0.
  EXPECT_EQ(KBL_UNINIT(0), 19);
  EXPECT_EQ(zc::kbl::reference_count(), 0);
}

TEST_F(KblClientTest, EveryFamilyAnswersItsNotLoadedFallback) {
  no_library();
  ASSERT_EQ(KBL_INIT_OZT_EX(15, 0, 0), kLoadFailure);
  for (const FamilyCase& c : family_cases()) EXPECT_EQ(c.call(), c.not_loaded) << c.entry;
  int32_t error = 0;
  EXPECT_EQ(KBL_CreateTargetFromPathString(kPath, &error, 0), nullptr);
  EXPECT_EQ(error, 19);
  error = 0;
  EXPECT_EQ(KBL_CreateDtsaFromTarget(nullptr, &error), nullptr);
  EXPECT_EQ(error, 19);
  EXPECT_EQ(KBL_GetTargetFromPathString(kPath, nullptr, 0), 19);
  KBL_DestroyTarget(nullptr);  // no result: nothing happens
  EXPECT_EQ(zc::kbl::reference_count(), 0);
}

// ---------------------------------------------------------------------------
// A library without some entries.

TEST_F(KblClientTest, HiddenEntriesAnswerTheirMissingFallback) {
  StandIn standin;
  ASSERT_TRUE(standin.loaded());
  for (const FamilyCase& c : family_cases()) standin.hide(c.entry);
  ASSERT_EQ(KBL_INIT_OZT_EX(15, 0, 0), 0);
  for (const FamilyCase& c : family_cases()) {
    EXPECT_EQ(c.call(), c.missing) << c.entry;
    EXPECT_EQ(standin.calls(c.entry), 0u) << c.entry;
  }
  // The entries that are there still work.
  EXPECT_EQ(KBL_GetMTUByDriverName(zq::kbl::kDefaultDriver), zq::kbl::kDefaultMtu);
  EXPECT_EQ(KBL_UNINIT(0), 0);
}

TEST_F(KblClientTest, SendReplyForwardsTheServersCount) {
  StandIn standin;
  ASSERT_EQ(KBL_INIT_OZT_EX(15, 0, 0), 0);
  ASSERT_EQ(KBL_C_CONNECT(0, "", 0), 0);
  const uint32_t station[zq::kbl::kStationRecordWords] = {2, 0, 0xF8, 1, 0, 1};
  const uint8_t data[6] = {0x4F, 0, 7, 0, 1, 2};
  EXPECT_EQ(KBL_SEND_REPLY(station, 0x0F, data, sizeof(data)), sizeof(data));
  EXPECT_EQ(standin.calls("KBL_SEND_REPLY"), 1u);
  EXPECT_EQ(KBL_UNINIT(0), 0);
  EXPECT_EQ(KBL_SEND_REPLY(station, 0x0F, data, sizeof(data)), 0u) << "unloaded";
}

TEST_F(KblClientTest, AMissingInitEntryKeepsTheReferenceItTook) {
  StandIn standin;
  standin.hide("KBL_INIT_OZT_EX");
  EXPECT_EQ(KBL_INIT_OZT_EX(15, 0, 0), 68);
  EXPECT_EQ(zc::kbl::reference_count(), 1);
  EXPECT_NE(KBL_MaxDrivers(), 19);  // loaded
  KBL_UNINIT(0);
  EXPECT_EQ(zc::kbl::reference_count(), 0);
  EXPECT_EQ(KBL_MaxDrivers(), 19);
}

TEST_F(KblClientTest, ReferenceAroundFunctionsGiveTheirReferenceBack) {
  StandIn standin;
  char text[128] = "";
  EXPECT_EQ(KBL_ERROR_S(zq::kbl::kTimeOut, text, sizeof(text)), 0);
  EXPECT_STRNE(text, "");
  EXPECT_EQ(zc::kbl::reference_count(), 0);
  EXPECT_EQ(KBL_MaxDrivers(), 19);  // unloaded again
}

// ---------------------------------------------------------------------------
// References, loads and unloads.

TEST_F(KblClientTest, TheLastUninitUnloadsAndAnotherInitLoadsAgain) {
  // The test holds no reference of its own, so the module really goes.
  ASSERT_EQ(GetModuleHandleA("kbl32"), nullptr);
  ASSERT_EQ(KBL_INIT_OZT_EX(15, 0, 0), 0);
  EXPECT_EQ(KBL_INIT_OZT_EX(15, 0, 0), zq::kbl::kAlreadyInitialised);
  EXPECT_EQ(zc::kbl::reference_count(), 2);
  EXPECT_EQ(KBL_UNINIT(0), 0);
  EXPECT_EQ(zc::kbl::reference_count(), 1);
  EXPECT_NE(GetModuleHandleA("kbl32"), nullptr);
  EXPECT_EQ(KBL_MaxDrivers(), zq::kbl::kMaxDrivers);
  EXPECT_EQ(KBL_UNINIT(0), 0);
  EXPECT_EQ(zc::kbl::reference_count(), 0);
  EXPECT_EQ(GetModuleHandleA("kbl32"), nullptr);
  EXPECT_EQ(KBL_MaxDrivers(), 19);
  EXPECT_EQ(KBL_GET_DTSA_SIZE_MAX(), 0u);
  // A Term without a reference changes nothing: the next init loads.
  zc::kbl::Term();
  EXPECT_EQ(zc::kbl::reference_count(), 0);
  ASSERT_EQ(KBL_INIT_OZT_EX(15, 0, 0), 0);
  EXPECT_EQ(zc::kbl::reference_count(), 1);
  EXPECT_EQ(KBL_MaxDrivers(), zq::kbl::kMaxDrivers);
  EXPECT_EQ(KBL_UNINIT(0), 0);
}

// Threads that take and give back references while the library loads and
// unloads under them: every Init succeeds (none waits on a mutex that a last
// Term is closing) and the count ends at 0.
TEST_F(KblClientTest, InitAndTermFromManyThreadsAgree) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (zc::kbl::Init() != 0) ++failures;
        if (KBL_GET_DTSA_SIZE_MAX() == 0) ++failures;  // loaded while the reference is held
        zc::kbl::Term();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(zc::kbl::reference_count(), 0);
  EXPECT_EQ(KBL_MaxDrivers(), 19);
}

// ---------------------------------------------------------------------------
// Trace lines: to the library's trace entry when it is there, else to the
// debugger output.

TEST_F(KblClientTest, InitTraceLinesGoToTheTraceEntry) {
  StandIn standin;
  setenv("ZQ_DEBUG_OUTPUT", "1", 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(zc::kbl::Init(), 0);
  EXPECT_EQ(standin.calls("KBL_TRACE"), 1u);  // 648, success
  ASSERT_EQ(zc::kbl::Init(), 0);
  EXPECT_EQ(standin.calls("KBL_TRACE"), 2u);  // 665, skipped
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(KblClientTest, InitTraceLinesWithoutATraceEntryGoToTheDebuggerOutput) {
  StandIn standin;
  standin.hide("KBL_TRACE");
  standin.set_version(2, 10, 81);
  setenv("ZQ_DEBUG_OUTPUT", "1", 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(zc::kbl::Init(), 0);
  ASSERT_EQ(zc::kbl::Init(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kbl(648) : Init() 2.10.109.01 Reference 1, LoadLibrary(kbl32.dll) 2.10.81.01 success."
            "kbl(665) : Init() Reference 2, LoadLibrary(kbl32.dll) skipped.");
}

// ---------------------------------------------------------------------------
// Versions.

TEST_F(KblClientTest, ClientVersionIsTextAndNumbers) {
  char text[16] = "";
  uint32_t numbers[4] = {};
  KblGetClientVersion(text, numbers);
  EXPECT_STREQ(text, "2.10.109.01");
  EXPECT_EQ(std::vector<uint32_t>(numbers, numbers + 4), (std::vector<uint32_t>{2, 10, 109, 1}));
  KblGetClientVersion(nullptr, nullptr);
}

TEST_F(KblClientTest, LibraryVersionPicksTheWorkarounds) {
  struct Case {
    uint32_t major, minor, build;  // major 0: no version entry
    bool old_path, top_path, target_record;
  };
  const Case cases[] = {
      {0, 0, 0, true, false, false},    {1, 5, 200, true, false, false},   {2, 0, 7, true, true, true},
      {2, 9, 300, true, false, false},  {2, 10, 81, true, true, false},    {2, 10, 82, true, false, false},
      {2, 10, 109, true, false, false}, {2, 10, 110, false, false, false}, {2, 11, 0, false, false, false},
      {3, 0, 0, false, false, false},
  };
  for (const Case& c : cases) {
    StandIn standin;
    if (c.major == 0) {
      standin.hide("KBL_VERSION_EX");
    } else {
      standin.set_version(c.major, c.minor, c.build);
    }
    ASSERT_EQ(zc::kbl::Init(), 0);
    const std::string what = std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.build);
    EXPECT_EQ(zc::kbl::library_version().build, c.build) << what;
    EXPECT_EQ(zc::kbl::old_path_library(), c.old_path) << what;
    EXPECT_EQ(zc::kbl::top_path_fixup(), c.top_path) << what;
    EXPECT_EQ(zc::kbl::target_record_fixup(), c.target_record) << what;
    zc::kbl::Term();
  }
}

// A server of version 2.0 reads the item record of KBL_CreateTarget, so the
// client hands it 82 zero bytes in place of a null one; later servers get the
// null.
TEST_F(KblClientTest, OldServersGetAZeroTargetRecordInPlaceOfNull) {
  struct Case {
    uint32_t major, minor, build;
    bool record;
  };
  const Case cases[] = {{2, 0, 7, true}, {2, 10, 110, false}};
  for (const Case& c : cases) {
    StandIn standin;
    standin.set_version(c.major, c.minor, c.build);
    ASSERT_EQ(KBL_INIT_OZT_EX(1, 0, 0), 0);
    const std::string what = std::to_string(c.major) + "." + std::to_string(c.minor);
    int32_t error = -1;
    void* target = KBL_CreateTarget(&error, 7, "x", 0, 0, 0, nullptr);
    ASSERT_NE(target, nullptr) << what << " error " << error;
    std::vector<uint8_t> seen(128, 0xEE);
    uint32_t length = 0;
    const int32_t read =
        standin.control<PFN_kblctl_target_item_last>("kblctl_target_item_last")(seen.data(), 128, &length);
    EXPECT_EQ(read, c.record ? 1 : 0) << what;
    if (c.record) {
      EXPECT_EQ(std::vector<uint8_t>(seen.begin(), seen.begin() + length), std::vector<uint8_t>(82, 0));
    }
    KBL_DestroyTarget(target);
    EXPECT_EQ(KBL_UNINIT(0), 0);
  }
}

// ---------------------------------------------------------------------------
// Targets from path texts on older libraries.

TEST_F(KblClientTest, PathTextsGoThroughTheTopologyObjectUpTo2_10_109) {
  struct Case {
    uint32_t major, minor, build;  // major 0: no version entry
    bool topology;
  };
  const Case cases[] = {{0, 0, 0, true}, {2, 10, 109, true}, {2, 10, 110, false}, {2, 11, 0, false}};
  for (const Case& c : cases) {
    StandIn standin;
    if (c.major == 0) {
      standin.hide("KBL_VERSION_EX");
    } else {
      standin.set_version(c.major, c.minor, c.build);
    }
    ASSERT_EQ(KBL_INIT_OZT_EX(1, 0, 0), 0);
    const std::string what = std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.build);
    int32_t error = -1;
    void* target = KBL_CreateTargetFromPathString(kPath, &error, 0);
    ASSERT_NE(target, nullptr) << what << " error " << error;
    EXPECT_EQ(standin.calls("KBL_CreateTargetFromPathString"), c.topology ? 0u : 1u) << what;
    EXPECT_EQ(standin.calls("KBL_GetTargetFromPathObjectEx"), c.topology ? 1u : 0u) << what;
    char driver[zq::kbl::kTargetTextBufferSize] = "";
    EXPECT_EQ(KBL_GetTargetDrvrName(target, driver), 0);
    EXPECT_STREQ(driver, zq::kbl::kDefaultDriver) << what;
    EXPECT_EQ(top_path_of(target), kPath) << what;
    KBL_DestroyTarget(target);
    EXPECT_EQ(KBL_UNINIT(0), 0);
  }
}

TEST_F(KblClientTest, OldLibrariesLoseTheTrailingPointOfTopPathTexts) {
  put_alias("plc.", "127.0.0.1:44818");
  const std::string path = "Telvaro API!Jw_ETH-1\\plc.";
  const std::string fixed = "Telvaro API!Jw_ETH-1\\plc";
  struct Case {
    uint32_t major, minor, build;
    bool fixes;
  };
  const Case cases[] = {{2, 0, 5, true}, {2, 10, 81, true}, {2, 10, 82, false}, {2, 11, 0, false}};
  for (const Case& c : cases) {
    StandIn standin;
    standin.set_version(c.major, c.minor, c.build);
    ASSERT_EQ(KBL_INIT_OZT_EX(1, 0, 0), 0);
    const std::string what = std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.build);
    int32_t error = -1;
    void* target = KBL_CreateTargetFromPathString(path.c_str(), &error, 0);
    ASSERT_NE(target, nullptr) << what << " error " << error;
    EXPECT_EQ(top_path_of(target), c.fixes ? fixed : path) << what;
    KBL_DestroyTarget(target);
    // The same for a target made from a path object.
    IUnknown* object = zc::kbl::CreatePathObjectFromString(path.c_str(), &error);
    ASSERT_NE(object, nullptr) << what << " error " << error;
    EXPECT_EQ(error, 0);
    target = KBL_CreateTargetFromPathObject(object, &error, 0);
    ASSERT_NE(target, nullptr) << what << " error " << error;
    EXPECT_EQ(top_path_of(target), c.fixes ? fixed : path) << what;
    KBL_DestroyTarget(target);
    zc::kbl::ReleasePathObject(object);
    EXPECT_EQ(KBL_UNINIT(0), 0);
  }
}

// The topology path object holds texts of fewer than 250 UTF-16 units:
// longer ones are refused, never copied past its buffer (the sanitizers
// would see that).
TEST_F(KblClientTest, PathTextsOf250CharactersAreRefusedOnTheOldRoad) {
  StandIn standin;
  standin.set_version(2, 10, 109);
  ASSERT_EQ(KBL_INIT_OZT_EX(1, 0, 0), 0);
  const std::string head = "Telvaro API!Jw_ETH-1\\";
  for (size_t length : {size_t{250}, size_t{251}, size_t{400}}) {
    const std::string path = head + std::string(length - head.size(), 'a');
    int32_t error = -1;
    EXPECT_EQ(KBL_CreateTargetFromPathString(path.c_str(), &error, 0), nullptr) << length;
    EXPECT_EQ(error, zc::kbl::kPathNotResolved) << length;
    error = -1;
    EXPECT_EQ(zc::kbl::CreatePathObjectFromString(path.c_str(), &error), nullptr) << length;
    EXPECT_EQ(error, zc::kbl::kPathNotResolved) << length;
  }
  EXPECT_EQ(standin.calls("KBL_GetTargetFromPathObjectEx"), 0u);
  // Every topology reference taken was given back.
  EXPECT_EQ(standin.calls("KBL_TopologyAddRef"), standin.calls("KBL_TopologyRelease"));
  EXPECT_EQ(KBL_UNINIT(0), 0);
}

// ---------------------------------------------------------------------------
// Station-address blocks from a target without the library's own entry.

TEST_F(KblClientTest, WithoutTheEntryTheBlockIsMadeFromTheTarget) {
  struct Case {
    const char* name;
    bool hide_create;     // KBL_CreateDtsa missing too
    int32_t fill_result;  // injected into KBL_GET_DTSA_FROM_TARGET (0: none)
    int32_t error;        // -1: a block is made
    uint32_t destroyed;   // blocks given back by the client
  };
  const Case cases[] = {
      {"made and filled", false, 0, -1, 0},
      {"no block", true, 0, zc::kbl::kNoDtsa, 0},
      {"fill fails", false, zq::kbl::kBadDriverName, zq::kbl::kBadDriverName, 1},
  };
  for (const Case& c : cases) {
    StandIn standin;
    standin.hide("KBL_CreateDtsaFromTarget");
    if (c.hide_create) standin.hide("KBL_CreateDtsa");
    ASSERT_EQ(KBL_INIT_OZT_EX(1, 0, 0), 0);
    int32_t error = -1;
    void* target = KBL_CreateTargetFromPathString(kPath, &error, 0);
    ASSERT_NE(target, nullptr) << c.name;
    if (c.fill_result != 0) standin.inject("KBL_GET_DTSA_FROM_TARGET", c.fill_result);
    error = -1;
    void* dtsa = KBL_CreateDtsaFromTarget(target, &error);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(standin.calls("KBL_DestroyDtsa"), c.destroyed) << c.name;
    if (c.error == -1) {
      ASSERT_NE(dtsa, nullptr) << c.name;
      uint32_t length = 0, kind = 0;
      EXPECT_EQ(Dtsa_GetPathLength(dtsa, &length, &kind), 0);
      EXPECT_EQ(kind, zq::kbl::kDtsaKindRoute);
      EXPECT_GT(length, 0u);
      KBL_DestroyDtsa(dtsa);
    } else {
      EXPECT_EQ(dtsa, nullptr) << c.name;
    }
    KBL_DestroyTarget(target);
    EXPECT_EQ(KBL_UNINIT(0), 0);
  }
}

}  // namespace

// The communication-server call log: its file name rules, the "<*>" lines
// in the packet log, the line layout and the station-address texts.
#include "comm/messaging/calllog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "comm/core/claparams.h"
#include "comm/core/paramload.h"
#include "comm/messages/diagnostics.h"
#include "platform/files/paths.h"
#include "tests/comm/core/commlog.h"
#include "tests/testlib/zqtest.h"

namespace {

const char* const kFolder = "C:\\CallLog";

std::string read_all(const std::string& systemPath) {
  std::ifstream f(zq::resolve_path(systemPath));
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class CallLog : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    as_InitCLAParams(nullptr, 0, nullptr);
    as_SetCLADefaults(as_GetDefaultCLAParams());
    // An empty folder: a log file an earlier test wrote would be taken for this one's.
    std::filesystem::remove_all(zq::resolve_path(std::string(kFolder)));
    std::filesystem::create_directories(zq::resolve_path(std::string(kFolder)));
    clear_log();  // the parameter load's own lines
  }
  void TearDown() override {
    zc::call_log_destroy();
    commlog::Fixture::TearDown();
  }
};

TEST_F(CallLog, FileNameFromTheLogName) {
  struct Case {
    const char* claName;  // null: not set
    const char* fileName;
  } cases[] = {
      {"ZqTrendTestLog", "ZqTrendTestLog_TelvaroKBLDiagnostics.Log"},
      {"servicesonlinediagnostics", "TelvaroKBLDiagnostics.Log"},
      {nullptr, "_TelvaroKBLDiagnostics.Log"},
      {"ZoltraCommServicesUnitTestManager", nullptr},
  };
  for (const Case& c : cases) {
    as_SetCLADefaults(as_GetDefaultCLAParams());
    if (c.claName) as_SetCLAFileName(nullptr, c.claName);
    EXPECT_EQ(zc::call_log_create(kFolder, nullptr, 2), 0);
    ASSERT_TRUE(zc::call_log_exists());
    if (!c.fileName) {
      EXPECT_STREQ(zc::call_log_file_path(), "") << c.claName;
      continue;
    }
    EXPECT_EQ(zc::call_log_file_path(), std::string(kFolder) + "\\" + c.fileName);
    zc::call_log_line("KBL_INIT()", kCallLogNoCode, kCallLogAll);
    zc::call_log_destroy();
    const std::string text = read_all(std::string(kFolder) + "\\" + c.fileName);
    EXPECT_EQ(text.rfind("\nTelvaro KBL Diagnostics File Opened on ", 0), 0u) << text;
    // A line without code: the text in 68 columns, two blanks, nothing more.
    EXPECT_NE(text.find("\nKBL_INIT()" + std::string(68 - 10, ' ') + "  \n"), std::string::npos) << text;
  }
}

// A file that another holder keeps open is left alone: the process-id name
// is written instead; when neither opens, the status says so.
TEST_F(CallLog, ProcessIdNameWhenTheFileIsHeld) {
  as_SetCLAFileName(nullptr, "ZqTrendTestLog");
  const std::string held = std::string(kFolder) + "\\ZqTrendTestLog_TelvaroKBLDiagnostics.Log";
  { std::ofstream(zq::resolve_path(held)) << "other process"; }
  const int fd = ::open(zq::resolve_path(held).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(zc::call_log_create("C:\\CallLog\\", nullptr, 3), 0);
  char pid[32];
  std::snprintf(pid, sizeof pid, "%04d", static_cast<int>(::getpid()));
  EXPECT_EQ(zc::call_log_file_path(), std::string(kFolder) + "\\ZqTrendTestLog_TelvaroKBLDiagnostics_" + pid + ".Log");
  zc::call_log_destroy();
  EXPECT_EQ(read_all(held), "other process");
  ::close(fd);

  EXPECT_EQ(zc::call_log_create("C:\\NoSuchFolder", nullptr, 2), kCallLogFileFailed);
  EXPECT_TRUE(zc::call_log_exists());
  EXPECT_STREQ(zc::call_log_file_path(), "");
  clear_log();
  zc::call_log_line("nowhere", kCallLogNoCode, kCallLogAll);  // neither output: nothing
  EXPECT_TRUE(log().empty()) << log();
}

// Mode 1: "<*>" lines into the packet log through the diagnostics object,
// no file; lines go only to the outputs their flags name; a detached
// diagnostics object gets nothing.
TEST_F(CallLog, PacketLogLines) {
  as_SetCLAFileName(nullptr, "ZqTrendTestLog");
  QxASADiagnostics diag;
  ASSERT_EQ(diag.Enable(), kDiagOk);
  EXPECT_EQ(zc::call_log_create(kFolder, &diag, 1), 0);
  EXPECT_STREQ(zc::call_log_file_path(), "");
  zc::call_log_line("KBL_ASA_OPEN()", kCallLogNoCode, kCallLogAll);
  zc::call_log_line("file only", kCallLogNoCode, kCallLogToFile);
  EXPECT_NE(log().find("<*>KBL_ASA_OPEN()" + std::string(68 - 17, ' ') + "  "), std::string::npos) << log();
  EXPECT_EQ(log().find("file only"), std::string::npos);
  EXPECT_FALSE(
      std::filesystem::exists(zq::resolve_path(std::string(kFolder) + "\\ZqTrendTestLog_TelvaroKBLDiagnostics.Log")));

  clear_log();
  zc::call_log_detach_diagnostics();
  zc::call_log_line("after detach", kCallLogNoCode, kCallLogAll);
  EXPECT_TRUE(log().empty()) << log();
}

// Destroying the library's diagnostics object detaches it from the call
// log, so no line reaches a destroyed object.
TEST_F(CallLog, LibraryDiagnosticsDetachOnDestroy) {
  as_SetCLAFileName(nullptr, "CallLogStart");
  const std::string dir = zqtest::temp_dir() + "/logs";
  std::filesystem::create_directories(dir);
  as_SetLogFilePath(nullptr, dir.c_str());
  zc::create_process_diagnostics();
  ASSERT_NE(zc::process_diagnostics(), nullptr);
  SetLogService(0, commlog::capture);
  zc::call_log_create(kFolder, zc::process_diagnostics(), 1);
  zc::call_log_line("before", kCallLogNoCode, kCallLogAll);
  EXPECT_NE(log().find("<*>before"), std::string::npos) << log();
  zc::destroy_process_diagnostics();
  SetLogService(0, commlog::capture);
  clear_log();
  zc::call_log_line("after", kCallLogNoCode, kCallLogAll);
  EXPECT_TRUE(log().empty()) << log();
}

TEST_F(CallLog, StationAddressTexts) {
  QxASADiagnostics diag;
  ASSERT_EQ(diag.Enable(), kDiagOk);
  zc::call_log_create(kFolder, &diag, 1);
  struct Case {
    std::vector<uint8_t> block;
    const char* text;
  } cases[] = {
      {{110, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0x20, 0, 0, 0}, "DTSA Path DID 0x00000007 LEN 0x00000020"},
      {{111, 0, 0, 0, 7, 0, 0, 0, 0x34, 0x12, 0, 0}, "DTSA Conn DID 0x00000007 CID 0x00001234"},
      {{5, 0, 0, 0, 7, 0, 0, 0}, "DTSA Type Unk 0x00000005"},
      {{110, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0x20, 0}, "DTSA Type Unk 0x0000006e"},  // too short for its length
  };
  for (const Case& c : cases) {
    clear_log();
    // A block of exactly its size on the heap: nothing is read past it.
    std::unique_ptr<uint8_t[]> block(new uint8_t[c.block.size()]);
    std::copy(c.block.begin(), c.block.end(), block.get());
    zc::call_log_station_address(block.get(), c.block.size(), "KBL_ASA_SEND(%s)", kCallLogNoCode, kCallLogAll);
    EXPECT_NE(log().find(std::string("<*>KBL_ASA_SEND(") + c.text + ")"), std::string::npos) << log();
  }
}

TEST_F(CallLog, NothingWithoutACallLog) {
  EXPECT_EQ(zc::call_log_create(kFolder, nullptr, 0), 0);
  EXPECT_FALSE(zc::call_log_exists());
  zc::call_log_line("x", 0, kCallLogAll);
  zc::call_log_target(nullptr, "x", kCallLogNoCode, kCallLogAll);
  EXPECT_TRUE(log().empty());
}

}  // namespace

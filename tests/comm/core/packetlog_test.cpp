// The packet log file: line forming, the rewind at the maximum size without
// losing the line being written, the end marker, the process-id name when the
// old log is held by another writer, the name cut and NOLOGFILE.
#include "comm/core/packetlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "comm/core/aslock.h"
#include "comm/core/asregistry.h"
#include "comm/core/claparams.h"
#include "platform/files/paths.h"
#include "platform/system/registry.h"
#include "tests/testlib/zqtest.h"

namespace {

std::string read_file(const std::string& path) {
  // Read in binary so the "\n" line ends are compared exactly as written.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class PacketLog : public ::testing::Test {
 protected:
  void SetUp() override {
    zc::forget_log_decisions_for_test();
    as_CreateASLibCS();
    as_CreateLogFileCS();
    dir = zqtest::temp_dir() + "/logs";
    std::filesystem::remove_all(dir);  // the logs of a test before, in the same process
    std::filesystem::create_directory(dir);
    as_SetLogFilePath(nullptr, dir.c_str());
    as_SetDefaultLogService(1);
    as_CloseLogWindow();
  }
  void TearDown() override {
    as_ResetLogging();
    as_CloseASLibCS();
    as_CloseLogFileCS();
  }
  std::string dir;
};

TEST_F(PacketLog, LinesAreFormedFromTexts) {
  ASSERT_EQ(as_OpenLogFile("Lines"), 0);
  EXPECT_EQ(isFileLogging(), 1);
  std::string path = dir + "/Lines.Log";
  uint32_t header = as_GetLogFileHeaderSize();
  EXPECT_EQ(as_GetLogFileSize(), header);
  // Each LogTextNewLine puts "\n" before its text and LogText adds none. A "\r" inside a text
  // becomes a line break, and a null text gives just "\n": 10 bytes after the header.
  LogTextNewLine("x");
  LogText("abc");
  LogTextNewLine("a\rb");
  LogTextNewLine(nullptr);
  std::string text = read_file(path);
  EXPECT_EQ(text.rfind("\nASA Packet Log File Opened on ", 0), 0u);
  EXPECT_EQ(text.substr(header), "\nxabc\na\nb\n");
  EXPECT_EQ(as_GetLogFileSize(), header + 10);
  char name[80];
  uint16_t size = sizeof name;
  // Returns 1 while a log is open and reports the name without folder or ".Log", with its length 5
  // in size.
  EXPECT_EQ(as_GetLogFileName(name, &size), 1);
  EXPECT_STREQ(name, "Lines");
  EXPECT_EQ(size, 5);
}

TEST_F(PacketLog, RewindsAtItsMaximumWithoutLosingTheLine) {
  as_SetLogFileMaximumSize(nullptr, "1");
  ASSERT_EQ(as_OpenLogFile("Rewind"), 0);
  std::string path = dir + "/Rewind.Log";
  std::string filler(999, 'o');
  // The first rewind waits for the threshold of 262,144 bytes and a message
  // boundary.
  while (as_GetLogFileSize() <= zc::kRewindThreshold) LogTextNewLine(filler.c_str());
  LogTextNewLine("plain line");  // not a message boundary: no rewind
  EXPECT_GT(as_GetLogFileSize(), zc::kRewindThreshold);
  // The trigger is a message boundary, made 300 characters long so a rewind that dropped part of
  // it would show.
  std::string trigger = "\nMessage transmitted: " + std::string(300, 'T') + "-END";
  LogTextNewLine(trigger.c_str());
  EXPECT_LT(as_GetLogFileSize(), 8000u);
  LogTextNewLine("after");
  as_CloseLogFile();
  std::string text = read_file(path);
  // After the rewind the file starts with the REWOUND header, then the settings block with its
  // warning, the whole trigger line, the later line and the end marker. Data from before the
  // rewind follows the marker.
  EXPECT_EQ(text.rfind("\nASA Packet Log File REWOUND at position ", 0), 0u);
  size_t settings = text.find("These original settings may have changed!");
  size_t line = text.find(trigger);
  size_t after = text.find("\nafter\n<<<End of Rewound File -- Older Data Follows>>>");
  ASSERT_NE(settings, std::string::npos);
  ASSERT_NE(line, std::string::npos);
  ASSERT_NE(after, std::string::npos);
  EXPECT_LT(settings, line);
  EXPECT_LT(line, after);
  EXPECT_NE(text.find("Comm Type           = "), std::string::npos);
  // Older data follows the seam.
  EXPECT_NE(text.find(filler, after), std::string::npos);
}

TEST_F(PacketLog, ZeroMaximumNeverRewinds) {
  as_SetLogFileMaximumSize(nullptr, "0");
  ASSERT_EQ(as_OpenLogFile("NoRewind"), 0);
  std::string filler(999, 'o');
  while (as_GetLogFileSize() <= zc::kRewindThreshold + 2000) LogTextNewLine(filler.c_str());
  uint32_t before = as_GetLogFileSize();
  LogTextNewLine("ASA Connected Command: x");
  EXPECT_GT(as_GetLogFileSize(), before);
}

TEST_F(PacketLog, HeldLogGetsAProcessIdName) {
  std::string old = dir + "/Held.Log";
  { std::ofstream(old) << "old contents"; }
  int fd = ::open(old.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The exclusive lock on the old file stands for another process writing it.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // another writer holds it
  ASSERT_EQ(as_OpenLogFile("Held"), 0);
  char pid[16];
  as_GetProcessIdText(pid);
  // The process id text is put before ".Log". The reported path uses a backslash, while the file
  // exists under a slash.
  EXPECT_EQ(zc::log_file_path(), dir + "\\Held" + pid + ".Log");
  EXPECT_EQ(read_file(old), "old contents");
  EXPECT_EQ(::access((dir + "/Held" + pid + ".Log").c_str(), F_OK), 0);
  ::close(fd);
  // An old log nobody holds is replaced.
  as_CloseLogFile();
  // With the lock gone, the plain name opens again and the old contents are replaced.
  ASSERT_EQ(as_OpenLogFile("Held"), 0);
  EXPECT_EQ(zc::log_file_path(), dir + "\\Held.Log");
  EXPECT_EQ(read_file(old).find("old contents"), std::string::npos);
}

TEST_F(PacketLog, LongNameIsCutAndNoLogFileOpensNothing) {
  std::string name(100, 'n');
  // A 100-character name is kept as its first 79 characters.
  ASSERT_EQ(as_OpenLogFile(name.c_str()), 0);
  char buf[80];
  uint16_t size = sizeof buf;
  as_GetLogFileName(buf, &size);
  EXPECT_EQ(size, 79);
  EXPECT_EQ(std::string(buf), std::string(79, 'n'));
  // A second open while a log is open returns 65535.
  EXPECT_EQ(as_OpenLogFile("Second"), 65535);  // already open
  as_CloseLogFile();
  // A 5-byte buffer cannot hold the 79 characters, so it gets an empty text while size reports the
  // stored length 79; the name is kept after closing.
  size = 5;  // too small: emptied
  as_GetLogFileName(buf, &size);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(size, 79);

  // The keyword is recognized in lower case and with a trailing backslash; with it set as the
  // path, no log opens.
  as_SetLogFilePath(nullptr, "nologfile\\");
  EXPECT_EQ(as_IsNoLogFile("nologfile\\"), 1);
  as_SetLogFilePath(nullptr, "NOLOGFILE");
  EXPECT_EQ(as_OpenLogFile("Never"), 65535);
  EXPECT_EQ(isFileLogging(), 0);
}

// The switch is read once, on the first trace, so it is set before the
// fixture installs the writer, and taken away again for the tests after.
class PacketLogTrace : public PacketLog {
 protected:
  // Registry key whose default value "1" turns on the verbose lock trace.
  static constexpr const char* kSwitch = "SOFTWARE\\Kemberlin Software\\Quorvane.1\\Communications\\Tqz00028596Verbose";
  void SetUp() override {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSwitch, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    // The size 2 counts the text's terminator.
    RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2);
    RegCloseKey(k);
    PacketLog::SetUp();
  }
  void TearDown() override {
    PacketLog::TearDown();
    // Deleting the key keeps the trace off for later tests, since the switch is read once per
    // process.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSwitch), 0);
  }
};

TEST_F(PacketLogTrace, LockTraceLinesFollowTheVerboseSwitch) {
  ASSERT_EQ(as_OpenLogFile("Trace"), 0);
  // Two nested entries by one thread: the trace shows level 2 after the second enter and level 0
  // after the second leave, with count 2 in both.
  as_EnterLogFileCS();
  as_EnterLogFileCS();
  as_LeaveLogFileCS();
  as_LeaveLogFileCS();
  as_CloseLogFile();
  std::string text = read_file(dir + "/Trace.Log");
  EXPECT_NE(text.find("\nEnter LF CS - Cnt 0x00000002 Lvl 0x02 Curr ThrID 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("\nLeave LF CS - Cnt 0x00000002 Lvl 0x00 Curr ThrID 0x"), std::string::npos);
}

TEST_F(PacketLog, DefaultLogFolderIsUnderCommonDocuments) {
  // The keyword selects the default folder, reported with drive letter and trailing backslash.
  // map_path maps it below the ZQ_DRIVES folder, with the drive as a lowercase folder, slashes and
  // no trailing separator.
  as_SetLogFilePath(nullptr, "DEFAULTLOGFILE");
  char buf[1100];
  as_GetLogFileDir(buf);
  EXPECT_STREQ(buf, "C:\\Users\\Public\\Documents\\Kemberlin Varirodove\\Quorvane\\Logs\\");
  EXPECT_EQ(zq::map_path(buf),
            std::string(getenv("ZQ_DRIVES")) + "/c/Users/Public/Documents/Kemberlin Varirodove/Quorvane/Logs");
}

}  // namespace

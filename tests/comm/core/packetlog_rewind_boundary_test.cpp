// The packet log rewinds past its maximum only at a message boundary: a
// connected command line rewinds it like a transmitted message does, other
// lines never do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "comm/core/aslock.h"
#include "comm/core/claparams.h"
#include "comm/core/packetlog.h"
#include "tests/testlib/zqtest.h"

namespace {

// One line written once the log is past its rewind threshold, and whether that line must rewind
// it.
struct BoundaryCase {
  const char* name;
  const char* text;
  bool rewinds;
};

class PacketLogBoundary : public ::testing::TestWithParam<BoundaryCase> {
 protected:
  // The lock sections exist before any log call, logs go to a folder under the test's temporary
  // directory, and the log window is closed so only the file receives lines.
  void SetUp() override {
    as_CreateASLibCS();
    as_CreateLogFileCS();
    dir = zqtest::temp_dir() + "/logs";
    ::mkdir(dir.c_str(), 0755);
    as_SetLogFilePath(nullptr, dir.c_str());
    as_SetDefaultLogService(1);
    as_CloseLogWindow();
  }
  // The file is closed before logging is reset, and the sections are destroyed last.
  void TearDown() override {
    as_CloseLogFile();
    as_ResetLogging();
    as_CloseASLibCS();
    as_CloseLogFileCS();
  }
  std::string dir;
};

TEST_P(PacketLogBoundary, RewindsOnlyAtAMessageBoundary) {
  const BoundaryCase& c = GetParam();
  // A maximum of "1" lets the log rewind once it is past the threshold, so only the written line
  // decides.
  as_SetLogFileMaximumSize(nullptr, "1");
  ASSERT_EQ(as_OpenLogFile(c.name), 0);
  const std::string filler(999, 'o');
  while (as_GetLogFileSize() <= zc::kRewindThreshold) LogTextNewLine(filler.c_str());
  const uint32_t before = as_GetLogFileSize();
  LogTextNewLine(c.text);
  if (c.rewinds) {
    // A rewind starts the file again near its front, well under 8000 bytes; otherwise the line is
    // appended and the size grows.
    EXPECT_LT(as_GetLogFileSize(), 8000u);
  } else {
    EXPECT_GT(as_GetLogFileSize(), before);
  }
}

// Only "Connected Command:" with its colon counts as a boundary; the same text without the colon
// and the unconnected command do not.
const BoundaryCase kCases[] = {
    {"ConnectedCommand", "ASA Connected Command: Read Data", true},
    {"ConnectedWithoutColon", "ASA Connected Command Read Data", false},
    {"OtherLine", "ASA Unconnected Command: Read Data", false},
};

INSTANTIATE_TEST_SUITE_P(Lines, PacketLogBoundary, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

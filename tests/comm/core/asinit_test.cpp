// Start and stop of the general services: the reference count, the locks,
// the type-size check and the leak report of the final stop.
#include "comm/core/asinit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "comm/core/asalloc.h"
#include "comm/core/aslock.h"
#include "comm/core/claparams.h"
#include "comm/core/packetlog.h"
#include "comm/core/servicetable.h"
#include "tests/comm/core/commlog.h"
#include "tests/testlib/zqtest.h"

namespace {

using AsInit = commlog::Fixture;

TEST_F(AsInit, CountsStartsAndWorksOnlyAtTheEnds) {
  EXPECT_EQ(as_Exit(nullptr), 0) << "a stop at count 0";
  EXPECT_EQ(as_GetInitCount(), 0);
  ASSERT_EQ(as_Init(), 0);
  EXPECT_TRUE(zc::lock_info(false).created);
  EXPECT_TRUE(zc::lock_info(true).created);
  EXPECT_GT(zc::service_table_counts().rows, 0);
  ASSERT_EQ(as_Init(), 0);
  EXPECT_EQ(as_GetInitCount(), 2);
  EXPECT_EQ(as_Exit(nullptr), 0);
  EXPECT_TRUE(zc::lock_info(false).created) << "one start is still open";
  EXPECT_EQ(as_Exit(nullptr), 0);
  EXPECT_FALSE(zc::lock_info(false).created);
  EXPECT_FALSE(zc::lock_info(true).created);
  EXPECT_EQ(zc::service_table_counts().rows, 0);
  EXPECT_EQ(as_GetInitCount(), 0);
}

TEST_F(AsInit, TypeSizeMismatchFailsTheStartWithoutCountingIt) {
  struct Case {
    uint16_t index, size;
    const char* line;
  } cases[] = {
      {0, 2, "Error at QxUINT8 - ASLIB Typedef Size is 2 but MUST be 1"},
      {20, 8, "Error at QxACADDR - ASLIB Typedef Size is 8 but MUST be 4"},
  };
  for (const auto& c : cases) {
    clear_log();
    zc::set_type_size_for_test(c.index, c.size);
    EXPECT_EQ(as_Init(), 1);
    zc::set_type_size_for_test(c.index, 0);
    EXPECT_EQ(commlog::count(c.line), 1) << log();
    EXPECT_EQ(as_GetInitCount(), 0);
    EXPECT_FALSE(zc::lock_info(false).created);
    EXPECT_EQ(zc::service_table_counts().rows, 0) << "no service table";
  }
  EXPECT_EQ(as_CheckTypedefSizes(), 0);
  ASSERT_EQ(as_Init(), 0) << "the next start works";
  EXPECT_EQ(as_Exit(nullptr), 0);
}

TEST_F(AsInit, FinalStopReportsMemoryStillAllocated) {
  ASSERT_EQ(as_Init(), 0);
  void* kept = as_alloc(24);
  const uint16_t checks = as_GetDebugCheckpointCount();
  EXPECT_EQ(as_Exit(nullptr), 1);
  EXPECT_EQ(as_GetDebugCheckpointCount(), uint16_t(checks + 1));
  as_free(kept, 24);
  ASSERT_EQ(as_Init(), 0);
  EXPECT_EQ(as_Exit(nullptr), 0);
}

// A test program's start-up: the library's log writer with TRE packets,
// the packet log under the given name holding the parameter display, and
// the library started when flag 8 asks for it.
TEST_F(AsInit, TestProgramStartUp) {
  const std::string dir = zqtest::temp_dir() + "/logs";
  std::filesystem::create_directories(dir);
  as_SetLogFilePath(nullptr, dir.c_str());
  const char* const argv[] = {"prog"};
  struct Case {
    const char* logName;
    uint32_t flags;
    bool started, file, params;
  } cases[] = {
      {"TestProgA", kTestProgramShowParams | kTestProgramInit, true, true, true},
      {"TestProgB", 0, false, true, false},
      {nullptr, kTestProgramInit, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_InitTestProgram(1, argv, c.logName, c.flags), 0);
    uint16_t tre = 0;
    as_GetLogService(&tre, nullptr);
    EXPECT_EQ(tre, 1);
    EXPECT_EQ(as_GetInitCount(), c.started ? 1 : 0);
    EXPECT_EQ(isFileLogging(), c.file);
    const uint32_t written = isFileLogging() ? as_GetLogFileSize() - as_GetLogFileHeaderSize() : 0;
    EXPECT_EQ(written > 0, c.params) << (c.logName ? c.logName : "no log");
    if (c.started) as_Exit(nullptr);
    as_CloseLogFile();
    as_ResetLogging();
    EXPECT_EQ(std::filesystem::exists(dir + "/" + (c.logName ? c.logName : "x") + ".Log"), c.file);
  }
  SetLogService(0, commlog::capture);
}

}  // namespace

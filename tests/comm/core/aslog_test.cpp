// The log service, forced logging, the checkpoint hook, the text
// conversions, console input and the fatal-error exit.
#include "comm/core/aslog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_log;
void capture(const char* text) { g_log += text; }
std::string g_debug;
void debug_capture(const char* text) { g_debug = text; }

// The log, debug and inquire services and the input stream are process-wide:
// each test starts with none installed and leaves none behind.
class ServiceState : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    as_ClearLogService();
    SetDebugService(nullptr);
    as_SetInquireService(nullptr);
    zc::set_input_stream_for_test(nullptr);
  }
};
using LogService = ServiceState;
using Checkpoint = ServiceState;
using Conversions = ServiceState;
using ConsoleInput = ServiceState;
using Inquire = ServiceState;

TEST_F(LogService, NothingInstalledNeverFails) {
  LogText("x");
  LogTextNewLine("y");
  LogTextNewLine(nullptr);
  EXPECT_EQ(isTextLogging(), 0);
  EXPECT_EQ(isLoggingInitialized(), 0);
}

TEST_F(LogService, TextsReachTheCallback) {
  g_log.clear();
  SetLogService(1, capture);
  LogTextNewLine(nullptr);
  EXPECT_EQ(g_log, "\r\n");
  LogTextNewLine("x");
  LogText("abc");
  LogTREText("t");
  EXPECT_EQ(g_log, "\r\n\r\nxabct");
  SetLogService(0, capture);
  LogTREText("u");
  EXPECT_EQ(isTREPackets(), 0);
  EXPECT_EQ(g_log, "\r\n\r\nxabct");
}

TEST_F(LogService, DisableKeepsTheRememberedCallback) {
  g_log.clear();
  SetLogService(0, capture);
  as_DisableLogService();
  EXPECT_EQ(isTextLogging(), 0);
  EXPECT_EQ(isLoggingInitialized(), 1);
  LogTextNewLine("lost");
  as_EnableLogService();
  LogText("kept");
  EXPECT_EQ(g_log, "kept");
  SetLogService(0, nullptr);  // NULL keeps the remembered callback
  EXPECT_EQ(isLoggingInitialized(), 1);
  LogServiceCallback cb = nullptr;
  as_GetLogService(nullptr, &cb);
  EXPECT_EQ(cb, capture);
  as_ClearLogService();
  EXPECT_EQ(isLoggingInitialized(), 0);
}

TEST_F(LogService, NestedForcedLoggingOnlyOuterEndSwitchesOff) {
  g_log.clear();
  SetLogService(0, capture);
  as_DisableLogService();
  uint16_t outer = as_BeginForcedLogging();
  EXPECT_EQ(outer, 1);
  EXPECT_EQ(isTextLogging(), 1);
  uint16_t inner = as_BeginForcedLogging();
  EXPECT_EQ(inner, 0);
  as_EndForcedLogging(inner);
  EXPECT_EQ(isTextLogging(), 1);
  as_EndForcedLogging(outer);
  EXPECT_EQ(isTextLogging(), 0);
}

TEST_F(Checkpoint, CountsWrapsAndTellsTheDebugService) {
  SetDebugService(debug_capture);
  uint16_t start = as_GetDebugCheckpointCount();
  as_DebugCheckpoint("STEP; SHOW CALLS");
  EXPECT_EQ(g_debug, std::to_string(static_cast<uint16_t>(start + 1)));
  SetDebugService(nullptr);
  for (uint32_t i = 0; i < 65536; ++i) as_DebugCheckpoint(nullptr);
  EXPECT_EQ(as_GetDebugCheckpointCount(), static_cast<uint16_t>(start + 1));
}

TEST_F(Conversions, RoundTripAndTooSmallBuffers) {
  char16_t wide[16];
  EXPECT_EQ(as_UTF8ToWide("h\xc3\xa9llo", wide, sizeof wide), 5u);
  EXPECT_EQ(wide[1], u'\u00e9');
  EXPECT_EQ(wide[5], 0);
  char narrow[16];
  EXPECT_EQ(as_WideToUTF8(wide, narrow, sizeof narrow), 6u);
  EXPECT_STREQ(narrow, "h\xc3\xa9llo");
  EXPECT_EQ(as_AnsiToUTF8("abc", narrow, sizeof narrow), 3u);
  EXPECT_EQ(as_AnsiToWide("", wide, sizeof wide), 0u);

  g_log.clear();
  SetLogService(0, capture);
  uint16_t before = as_GetDebugCheckpointCount();
  // Five characters and no room for the terminator: refused, buffer zeroed.
  EXPECT_EQ(as_AnsiToWide("hello", wide, 10), 0u);
  EXPECT_EQ(wide[0], 0);
  EXPECT_NE(g_log.find("ERROR: MultiByteToWideChar() - 0x0000007a"), std::string::npos);
  EXPECT_NE(g_log.find("MultiByteStr = 5 characters - WideCharBuffer = 5 characters"), std::string::npos);
  EXPECT_EQ(as_WideToAnsi(u"hello", narrow, 5), 0u);
  EXPECT_NE(g_log.find("ERROR: WideCharToMultiByte()"), std::string::npos);
  EXPECT_EQ(as_GetDebugCheckpointCount(), static_cast<uint16_t>(before + 2));
  SetLogService(0, nullptr);
}

TEST_F(ConsoleInput, LineLimitCtrlZAndEnd) {
  std::string input = std::string(319, 'a') + "\n" + std::string(320, 'b') + "\n\x1a\nlast\n42\n\n";
  FILE* f = fmemopen(input.data(), input.size(), "r");
  ASSERT_NE(f, nullptr);
  zc::set_input_stream_for_test(f);
  g_log.clear();
  SetLogService(0, capture);
  char buf[zc::kInputBufferSize];
  ASSERT_NE(as_gets(buf), nullptr);
  EXPECT_EQ(std::strlen(buf), 319u);
  EXPECT_EQ(as_gets(buf), nullptr);
  EXPECT_NE(g_log.find("ERROR: as_gets() static string too small!"), std::string::npos);
  EXPECT_EQ(as_gets(buf), nullptr);  // Ctrl-Z
  ASSERT_NE(as_gets(buf), nullptr);
  EXPECT_STREQ(buf, "last");
  uint32_t value = 0;
  ASSERT_NE(as_Get_input(&value, 0x13), nullptr);  // unsigned decimal, 32 bits
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(GetLastInputString(buf), 2);
  EXPECT_STREQ(buf, "42");
  char* empty = as_Get_input(&value, 0x13);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(as_gets(buf), nullptr);  // end of input
  zc::set_input_stream_for_test(nullptr);
  std::fclose(f);
  SetLogService(0, nullptr);
}

void answer_yes(const char*, char* answer) { std::strcpy(answer, "yes"); }
void answer_end(const char*, char* answer) {
  answer[0] = 26;
  answer[1] = 0;
}

TEST_F(Inquire, CallbackAnswersAndCtrlZEnds) {
  char answer[zc::kInputBufferSize];
  EXPECT_EQ(as_InquireText("q?", answer), nullptr);
  as_SetInquireService(answer_yes);
  EXPECT_STREQ(as_InquireText("q?", answer), "yes");
  as_SetInquireService(answer_end);
  EXPECT_EQ(as_InquireText("q?", answer), nullptr);
}

TEST(FatalErrorDeathTest, WritesToStderrAndExitsWithOne) {
  EXPECT_EXIT(as_FatalError("duplicate service"), ::testing::ExitedWithCode(1), "duplicate service");
  EXPECT_EXIT(as_FatalError(nullptr), ::testing::ExitedWithCode(1), "Fatal Internal Error!");
}

}  // namespace

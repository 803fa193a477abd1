// The library's start creates the diagnostics object with its packet log;
// its stop writes the pending blocks and ends the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "comm/core/claparams.h"
#include "comm/core/packetlog.h"
#include "comm/messages/diagnostics.h"
#include "comm/packetserver/zoltracomm_init.h"
#include "platform/files/paths.h"
#include "tests/comm/messaging/messaging_testlib.h"

namespace {

TEST(DiagnosticsStart, InitLeavesAPacketLogAndExitEndsIt) {
  msgtest::LogFolder folder;
  // The name given to init becomes the log file's name, StartLog.Log.
  ZoltraCommInit("StartLog", nullptr);
  QxASADiagnostics* diag = zc::process_diagnostics();
  ASSERT_NE(diag, nullptr);
  // The path is kept now because the log path is empty once exit has run.
  const std::string path = zc::log_file_path();
  EXPECT_NE(path.find("StartLog.Log"), std::string::npos) << path;
  const uint8_t request[] = {0x01, 0x02, 0x20, 0x01, 0x24, 0x01};
  const uint8_t reply[] = {0x81, 0x00, 0x00, 0x00, 0x01, 0x00};
  uint16_t answered = 0, pending = 0;
  ASSERT_EQ(diag->LogTransmitBuffer(request, sizeof request, &answered), kDiagOk);
  // Two requests go out but the reply below answers only the first id, so the second stays pending
  // until exit.
  ASSERT_EQ(diag->LogTransmitBuffer(request, sizeof request, &pending), kDiagOk);
  ASSERT_EQ(diag->LogReceiveBuffer(nullptr, reply, sizeof reply, answered), kDiagOk);

  // Exit drops the diagnostics object and closes the log, writing the pending block with its
  // no-reply line, so the file is read only after this call.
  ZoltraCommExit();
  EXPECT_EQ(zc::process_diagnostics(), nullptr);
  EXPECT_TRUE(zc::log_file_path().empty()) << "the log is closed";
  std::ifstream f(zq::resolve_path(path));
  std::stringstream s;
  s << f.rdbuf();
  const std::string text = s.str();
  // An rfind at position 0 tests that the text starts with the header, newline first.
  EXPECT_EQ(text.rfind("\nASA Packet Log File Opened on ", 0), 0u) << text;
  EXPECT_NE(text.find("Message transmitted: "), std::string::npos) << text;
  EXPECT_NE(text.find("R: 81 00 00 00 01 00"), std::string::npos) << text;
  EXPECT_NE(text.find("No reply logged for this message -- "), std::string::npos) << text;
}

}  // namespace

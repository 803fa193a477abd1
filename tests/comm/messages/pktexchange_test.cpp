// The scripted exchange (forward open, identity Get Attributes All, a
// data-table read of 26 zero bytes, a multiple-service packet, a Find First
// reply, a metadata large data read, an error reply 0x2107, an identity
// reset), compared with reviewed texts beside this test:
// - decoded pair by pair by the packet-log pair decoder (what zq-cipdump
//   prints): pktexchange_expected.txt;
// - written through the transmit diagnostics into a packet log file, as the
//   library writes it while it talks to a device: packetlog_expected.txt,
//   once times, thread ids and buffer addresses are masked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "comm/core/aslock.h"
#include "comm/core/claparams.h"
#include "comm/core/ioipath.h"
#include "comm/core/packetlog.h"
#include "comm/core/paramload.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/diagnostics.h"
#include "comm/messages/pktdecode.h"
#include "comm/messages/postproc.h"
#include "comm/messages/testdata.h"
#include "platform/files/files.h"
#include "platform/sync/clock.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"

namespace {

using PacketExchange = commlog::Fixture;

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The length of a calendar time at t[at] ("Mon Jan 01 00:00:00 2024", with
// or without ".mmm" after the seconds), else 0.
size_t time_length(const std::string& t, size_t at) {
  // a: letter, d: digit, s: digit or blank; other characters stand for themselves.
  auto match = [&](size_t from, const char* shape) {
    for (size_t k = 0; shape[k]; ++k) {
      if (from + k >= t.size()) return false;
      const unsigned char c = static_cast<unsigned char>(t[from + k]);
      const bool ok = shape[k] == 'a'   ? std::isalpha(c) != 0
                      : shape[k] == 'd' ? std::isdigit(c) != 0
                      : shape[k] == 's' ? (std::isdigit(c) || c == ' ')
                                        : c == static_cast<unsigned char>(shape[k]);
      if (!ok) return false;
    }
    return true;
  };
  if (!match(at, "aaa aaa sd dd:dd:dd")) return 0;
  size_t n = 19;
  if (match(at + n, ".ddd")) n += 4;
  return match(at + n, " dddd") ? n + 5 : 0;
}

// CR LF as LF; the hexadecimal value after "Address" and its blanks (a
// buffer's place in memory) as ADDRESS; calendar times as TIME and thread
// ids as THREAD.
std::string masked(const std::string& log) {
  std::string t;
  for (size_t i = 0; i < log.size(); ++i)
    if (!(log[i] == '\r' && i + 1 < log.size() && log[i + 1] == '\n')) t += log[i];
  for (size_t at = t.find("Address "); at != std::string::npos; at = t.find("Address ", at + 1)) {
    size_t v = at + 8;
    while (v < t.size() && t[v] == ' ') ++v;
    if (t.compare(v, 2, "0x") != 0) continue;
    size_t e = v + 2;
    while (e < t.size() && std::isxdigit(static_cast<unsigned char>(t[e]))) ++e;
    t.replace(v, e - v, "ADDRESS");
  }
  for (size_t at = 0; at < t.size(); ++at) {
    // Only the times the log writes ("...: " or "on " before them), not
    // times in the data.
    const bool stamped = at >= 2 && t[at - 1] == ' ' && (t[at - 2] == ':' || t[at - 2] == 'n');
    if (const size_t n = stamped ? time_length(t, at) : 0) t.replace(at, n, "TIME");
  }
  // "Thread ID 0x%08x"; the text after it continues the line.
  const std::string thread = "Thread ID 0x";
  for (size_t at = t.find(thread); at != std::string::npos; at = t.find(thread, at + 1))
    t.replace(at, std::min(thread.size() + 8, t.size() - at), "Thread ID THREAD");
  // The date text of the file's opening.
  const std::string opened = "Opened on ";
  for (size_t at = t.find(opened); at != std::string::npos; at = t.find(opened, at + 1)) {
    const size_t from = at + opened.size(), end = std::min(t.find('\n', from), t.size());
    t.replace(from, end - from, "TIME");
  }
  return t;
}

// A reviewed file beside this test. The source path is relative to the build
// folder, the parent of the programs' folder (the tests run in the programs'
// folder).
std::filesystem::path reviewed(const char* name) {
  std::filesystem::path source(__FILE__);
  if (source.is_relative())
    source = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / source;
  return source.parent_path() / name;
}

// The shipped definition files name the data table's type word and the
// identity's attributes; loading them writes lines of its own, which are not
// part of the exchange.
void load_definitions() {
  adftest::use_shipped();
  oa_IAType(0x6A, 1, 4);
  oa_IAType(1, 1, 1);
}

TEST_F(PacketExchange, DecodedLogEqualsTheReviewedText) {
  load_definitions();
  as_SetWaitDelay(nullptr, "0");  // the identity reset's wait is shown on the test clock below
  clear_log();
  std::vector<const OaSamplePair*> pairs;
  for (uint16_t i = 0; i < oa_GetSampleExchangeCount(); ++i) pairs.push_back(oa_GetSampleExchange(i));
  pairs.push_back(oa_GetSampleReset());
  for (const OaSamplePair* p : pairs) {
    LogTextNewLine((std::string("=== ") + p->name).c_str());
    cm_LogRequestReply(p->request, p->requestLength, p->reply, p->replyLength);
  }
  LogTextNewLine(nullptr);
  const auto expectedPath = reviewed("pktexchange_expected.txt");
  ASSERT_TRUE(std::filesystem::exists(expectedPath)) << expectedPath;
  const std::string actual = masked(log());
  if (const char* out = std::getenv("ZQ_WRITE_ACTUAL")) std::ofstream(out, std::ios::binary) << actual;
  EXPECT_EQ(actual, file_text(expectedPath));
  EXPECT_EQ(checkpoints(), 0);
}

// The library's packet log of the exchange: the diagnostics object opens
// the file and writes each request's block when its reply arrives (the
// multiple-service packet decoded inside it); every other reply is decoded
// after its block, as the messaging layer's receive callback hands it to
// AiProcessRequestReply32. The identity reset waits its delay on the test
// clock, and the log is free while it waits.
class PacketLogExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_set_manual();
    as_CreateASLibCS();
    as_CreateLogFileCS();
    as_InitCLAParams(nullptr, 0, nullptr);
    SetLogService(0, [](const char*) {});
    load_definitions();
    const std::string dir = zqtest::temp_dir() + "/logs";
    std::filesystem::create_directories(dir);
    as_SetLogFilePath(nullptr, dir.c_str());
    as_SetCLAFileName(nullptr, "Exchange");
    as_SetWaitDelay(nullptr, "300");
    ASSERT_EQ(CreateDiagnostics(nullptr, &diag_), kDiagOk);
    as_CloseLogWindow();  // the file only, no console copy
    path_ = zc::log_file_path();
  }
  void TearDown() override {
    delete diag_;
    zq::clock_use_real();
  }

  // One pair as the library meets it: the request logged when sent, the
  // block written when the reply arrives 5 ms later, then the receive
  // callback's decoding of every request but a multiple-service packet.
  void exchange(const OaSamplePair* p) {
    ASSERT_EQ(diag_->LogGenericMessage((std::string("=== ") + p->name).c_str(), 1), kDiagOk);
    uint16_t slot = 0;
    ASSERT_EQ(diag_->LogTransmitBuffer(p->request, static_cast<uint16_t>(p->requestLength), &slot), kDiagOk);
    zq::clock_advance(5);
    ASSERT_EQ(diag_->LogReceiveBuffer(nullptr, p->reply, static_cast<uint16_t>(p->replyLength), slot), kDiagOk);
    if (p->request[0] == 0x0A) return;
    uint16_t classId = 0, instance = 0;
    as_GetClassInstanceFromASA(p->request, static_cast<uint16_t>(p->requestLength), &classId, &instance);
    AiProcessRequestReply32(classId, instance, 0, 0, p->reply, p->replyLength, p->request, p->requestLength);
  }

  QxASADiagnostics* diag_ = nullptr;
  std::string path_;
};

TEST_F(PacketLogExchange, FileEqualsTheReviewedText) {
  ASSERT_FALSE(path_.empty());
  for (uint16_t i = 0; i < oa_GetSampleExchangeCount(); ++i) exchange(oa_GetSampleExchange(i));

  const size_t waiting = zq::clock_timed_waiters();
  auto reset = std::async(std::launch::async, [this] { exchange(oa_GetSampleReset()); });
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(waiting + 1));
  // Another thread logs while the reset waits.
  auto other = std::async(std::launch::async, [this] { return diag_->LogGenericMessage("=== Logged meanwhile", 1); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), kDiagOk);
  zq::clock_advance(2999);
  EXPECT_NE(reset.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  zq::clock_advance(1);
  ASSERT_EQ(reset.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  reset.get();

  delete diag_;  // closes the packet log
  diag_ = nullptr;
  const auto expectedPath = reviewed("packetlog_expected.txt");
  ASSERT_TRUE(std::filesystem::exists(expectedPath)) << expectedPath;
  std::string written;
  if (FILE* f = zq_fopen(path_.c_str(), "rb")) {
    char piece[4096];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, f)) > 0;) written.append(piece, n);
    std::fclose(f);
  }
  ASSERT_FALSE(written.empty()) << path_;
  const std::string actual = masked(written);
  if (const char* out = std::getenv("ZQ_WRITE_ACTUAL")) std::ofstream(out, std::ios::binary) << actual;
  EXPECT_EQ(actual, file_text(expectedPath));
}

}  // namespace

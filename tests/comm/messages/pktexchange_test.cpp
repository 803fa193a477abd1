// The scripted exchange (forward open, identity Get Attributes All, a
// data-table read of 26 zero bytes, a multiple-service packet, a Find First
// reply, a metadata large data read, an error reply 0x2107) decoded into the
// log and compared with the reviewed text beside this test. Addresses of
// buffers are masked; the decoder writes no times or thread ids.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "comm/messages/attrtable.h"
#include "comm/messages/pktdecode.h"
#include "comm/messages/testdata.h"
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

// CR LF as LF; the hexadecimal value after "Address" and its blanks (a
// buffer's place in memory) as ADDRESS.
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
  return t;
}

TEST_F(PacketExchange, DecodedLogEqualsTheReviewedText) {
  // The shipped definition files name the data table's type word and the
  // identity's attributes; loading them writes lines of its own, which are
  // not part of the exchange.
  adftest::use_shipped();
  oa_IAType(0x6A, 1, 4);
  oa_IAType(1, 1, 1);
  clear_log();
  for (uint16_t i = 0; i < oa_GetSampleExchangeCount(); ++i) {
    const OaSamplePair* p = oa_GetSampleExchange(i);
    LogTextNewLine((std::string("=== ") + p->name).c_str());
    cm_LogRequestReply(p->request, p->requestLength, p->reply, p->replyLength);
  }
  LogTextNewLine(nullptr);
  // The source path is relative to the build folder, the parent of the
  // programs' folder (the tests run in the programs' folder).
  std::filesystem::path source(__FILE__);
  if (source.is_relative())
    source = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / source;
  const auto expectedPath = source.parent_path() / "pktexchange_expected.txt";
  ASSERT_TRUE(std::filesystem::exists(expectedPath)) << expectedPath;
  const std::string actual = masked(log());
  if (const char* out = std::getenv("ZQ_WRITE_ACTUAL")) std::ofstream(out, std::ios::binary) << actual;
  EXPECT_EQ(actual, file_text(expectedPath));
  EXPECT_EQ(checkpoints(), 0);
}

}  // namespace

// The zq-call examples of the README, run as they are written there (taken
// from README.md) against the host program with the trend modules of this
// build.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/server/host_fixture.h"
#include "tests/testlib/zqtest.h"

namespace {

// The command lines of the README's indented blocks that call zq-call, with
// their "\" continuations joined.
std::vector<std::string> Examples() {
  std::ifstream in(std::string(ZQ_SOURCE_DIR) + "/README.md");
  std::vector<std::string> out;
  std::string command;
  for (std::string line; std::getline(in, line);) {
    const size_t text = line.find_first_not_of(' ');
    if (command.empty() && (text == std::string::npos || text < 4 || line.compare(text, 8, "zq-call ") != 0)) continue;
    command += line.substr(text);
    if (!command.empty() && command.back() == '\\') {
      command.back() = ' ';
      continue;
    }
    out.push_back(command);
    command.clear();
  }
  return out;
}

// Runs a shell command line with the build's programs first on the path;
// its exit status and its output (stdout and stderr).
int RunShell(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* f = popen(("PATH='" + zqtest::bin_dir() + "':\"$PATH\" " + cmd + " 2>&1").c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int status = pclose(f);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ReadmeExamples : public hostfix::HostFixture {};

TEST_F(ReadmeExamples, ZqCallExamplesRunAsWritten) {
  const std::string bin = zqtest::bin_dir();
  ASSERT_EQ(zqtest::run_program(bin + "/zq-regsvr",
                                {bin + "/libZoltraControl.so", bin + "/libZoltraUserGroup.so",
                                 bin + "/libZoltraItem.so", bin + "/libZoltraStream.so", bin + "/libZoltraHistory.so"}),
            0);
  StartHost("-RegServer");
  const std::vector<std::string> examples = Examples();
  ASSERT_FALSE(examples.empty());
  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    std::string out;
    EXPECT_EQ(RunShell(example, out), 0) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    EXPECT_EQ(out.find("no object"), std::string::npos) << out;
  }
  // The one that names a control system and keeps it: its calls reached it.
  std::string out;
  ASSERT_EQ(RunShell("zq-call 'new ts ZoltraService.ZqDuvorAravor' 'ts.GetControlSystemNameList(?)'", out), 0);
  EXPECT_EQ(out, "  out 1 = \"Line1,\"\n");
}

}  // namespace

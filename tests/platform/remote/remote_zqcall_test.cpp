// zq-call against the helper local server.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/com/com.h"
#include "platform/com/comreg.h"
#include "remote_test_itf.h"
#include "tests/testlib/zqtest.h"

namespace {

// Runs a shell command line; gives its exit code and standard output.
int run(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = pclose(f);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ZqCall : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::ClassRegistration reg{CLSID_RemoteThing, "RemoteThing Class", "Zoltra.RemoteThing.1", "Zoltra.RemoteThing",
                              nullptr};
    ASSERT_EQ(zq::register_local_class(reg, zqtest::helper_path("remote_server_helper").c_str()), S_OK);
    tool = zqtest::bin_dir() + "/zq-call";
  }
  std::string tool;
};

TEST_F(ZqCall, CallsByNameKeepsObjectsAndPrintsResults) {
  std::string out;
  int rc = run(tool +
                   " --marker '#Z' 'new t Zoltra.RemoteThing' 't.Add(40, 2)' 't.Echo(\"ab\", ?)'"
                   " 't.Child(\"Line1{marker}\") -> c' 'c.Name' 'c.Add(1)' 't.Range(3)' 't.ChildName(c)'",
               out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out,
            "t.Add = 42\n"
            "t.Echo = \"ab\"\n"
            "  out 2 = 4\n"
            "t.Child = <object>\n"
            "c.Name = \"Line1,#Z\"\n"
            "c.Add = 9\n"
            "t.Range = [0, 1, 4]\n"
            "t.ChildName = \"Line1,#Z\"\n");
}

TEST_F(ZqCall, FailuresPrintTheServersErrorText) {
  std::string out;
  // Commands from standard input; the failing call ends the script.
  EXPECT_EQ(run("printf 'new t Zoltra.RemoteThing.1\\nt.Fail(7)\\nt.Add(1, 1)\\n' | " + tool, out), 1);
  EXPECT_EQ(out, "t.Fail: error 0x80070057: Wert ungültig: 7\n");
  EXPECT_EQ(run(tool + " 'new t Zoltra.RemoteThing.1' 't.NoSuchMember()'", out), 1);
  EXPECT_NE(out.find("t.NoSuchMember: error 0x80020006"), std::string::npos) << out;
  EXPECT_EQ(run(tool + " 'new t Zoltra.RemoteThing.1' 't.Add(1, '", out), 2);
  // Without --marker, the support library's marker.
  EXPECT_EQ(run(tool + " 'new t Zoltra.RemoteThing.1' 't.Child(\"L{marker}\") -> c' 'c.Name'", out), 0);
  EXPECT_NE(out.find("c.Name = \"L,1K2e3e4p5O6u7t8O9f0T1h2i3s4Z5o6n7e\""), std::string::npos) << out;
  EXPECT_EQ(run(tool + " 'new t No.Such.ProgID'", out), 1);
}

}  // namespace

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

TEST_F(ZqCall, OutParametersKeepObjectsAndInOutParametersTakeValues) {
  std::string out;
  // An object from an out-parameter (EchoVariant's second) is kept like a
  // returned one; ?=VALUE starts an in-out parameter with a value.
  int rc = run(tool +
                   " 'new t Zoltra.RemoteThing' 't.Child(\"kid\") -> c' 't.EchoVariant(c, ?) -> d' 'd.Name'"
                   " 't.Scale(2, ?=1.5, ?=\"x\")' 't.Scale(-1, ?=4, ? = \"\")'",
               out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out,
            "t.Child = <object>\n"
            "  out 2 = <object>\n"
            "d.Name = \"kid\"\n"
            "  out 2 = 3\n"
            "  out 3 = \"[x]\"\n"
            "  out 2 = -4\n"
            "  out 3 = \"[]\"\n");
  // Nothing to keep, or ?= without a value.
  EXPECT_EQ(run(tool + " 'new t Zoltra.RemoteThing' 't.Add(1, 2) -> x'", out), 1);
  EXPECT_EQ(out, "t.Add = 3\nt.Add: no object returned to keep as x\n");
  EXPECT_EQ(run(tool + " 'new t Zoltra.RemoteThing' 't.Scale(2, ?=, ?)'", out), 2);
  EXPECT_EQ(run(tool + " 'new t Zoltra.RemoteThing' 't.Scale(2, ?=?, ?)'", out), 2);
}

TEST_F(ZqCall, EveryErrorAndNonZeroResultPrintsWithItsText) {
  struct Case {
    const char* call;
    const char* line;  // the last line printed
  };
  const Case cases[] = {
      // Dispatch errors, which carry no error object: the system's text.
      {"t.Nothing()", "t.Nothing: error 0x80020006: Unknown name."},
      {"t.Add = 3", "t.Add: error 0x80020003: Member not found."},
      {"t.Add(1)", "t.Add: error 0x8002000E: Invalid number of parameters."},
      {"t.Add(1, \"x\")", "t.Add: error 0x80020005: Type mismatch. (argument 2)"},
      {"t.Kinds(70000, 1, true, 1.5, 2.5, 3, 4, ?)", "t.Kinds: error 0x8002000A: Out of present range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    std::string out;
    EXPECT_EQ(run(tool + " 'new t Zoltra.RemoteThing' '" + c.call + "' 't.Add(1, 1)'", out), 1);
    // The failing call ends the script: its line is the last.
    ASSERT_FALSE(out.empty());
    out.pop_back();
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), c.line) << out;
  }
  // A result that is not a failure but not 0 either (a Win32 code): the
  // values, then the result with the method's text; the script ends there.
  std::string out;
  EXPECT_EQ(run(tool + " 'new t Zoltra.RemoteThing' 't.Result(112, ?)' 't.Add(1, 1)'", out), 1);
  EXPECT_EQ(out, "  out 2 = 112\nt.Result: result 0x00000070: Ergebnis 112\n");
  EXPECT_EQ(run(tool + " 'new t Zoltra.RemoteThing' 't.Result(0, ?)'", out), 0);
  EXPECT_EQ(out, "  out 2 = 0\n");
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

// The message table compiler refuses tables that would break the system:
// missing or extra ids, inserts that differ from English, stripped blanks,
// changed fixed texts, bad escapes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/testlib/zqtest.h"

namespace {

const char* kEnglish =
    "# comment\n"
    "100\tZoltraService\n"
    "304\tThis interface is for internal use only.\n"
    "333\tSoftware\\\\Kemberlin Software\\\\Duvor Aravor\n"
    "359\t%1!s! EQU %2!s! %3!s! \n"
    "376\tController Name:,\"%1!s!\"\\n\n"
    "393\t\\\\DuvorAravor.chm\n";

const char* kGerman =
    "\xEF\xBB\xBF# Deutsch\r\n"
    "100\tZoltraService\r\n"
    "304\tDiese Schnittstelle ist nur f\xC3\xBCr den internen Gebrauch bestimmt.\r\n"
    "333\tSoftware\\\\Kemberlin Software\\\\Duvor Aravor\r\n"
    "359\t%1!s! EQU %2!s! %3!s! \r\n"
    "376\tSteuerungsname:,\"%1!s!\"\\n\r\n"
    "\r\n"
    "393\t\\\\DuvorAravor%1!s!.chm\r\n";

struct Result {
  int status;
  std::string output;
};

class Msgc : public ::testing::Test {
 protected:
  std::string dir = zqtest::temp_dir();

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }

  // Runs zq-msgc on 1033.txt and 1031.txt of the temp folder.
  Result run() {
    std::string cmd = zqtest::bin_dir() + "/zq-msgc " + dir + "/out.cpp " + dir + "/1033.txt " + dir + "/1031.txt 2>&1";
    Result r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) r.output += buf;
    r.status = pclose(p);
    return r;
  }

  bool output_exists() { return std::ifstream(dir + "/out.cpp").good(); }
};

TEST_F(Msgc, AcceptsConsistentTables) {
  write("1033.txt", kEnglish);
  write("1031.txt", kGerman);  // byte order mark, CRLF, blank line
  Result r = run();
  EXPECT_EQ(r.status, 0) << r.output;
  std::ifstream in(dir + "/out.cpp");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("{304, u\"Diese Schnittstelle ist nur f\\u00FCr den internen Gebrauch bestimmt.\"}"),
            std::string::npos);
  EXPECT_NE(text.find("{376, u\"Controller Name:,\\\"%1!s!\\\"\\n\"}"), std::string::npos);
  EXPECT_NE(text.find("{393, u\"\\\\DuvorAravor.chm\"}"), std::string::npos);
}

TEST_F(Msgc, RefusesInconsistentTables) {
  struct Case {
    std::string from, to, expected;
  };
  const Case cases[] = {
      // A missing id and an id English does not have.
      {"304\tDiese", "305\tDiese", "id 304 of English is missing"},
      {"304\tDiese", "305\tDiese", "id 305 is not in English"},
      // Inserts: a different type, a different number, one dropped.
      {"\"%1!s!\"\\n", "\"%1!d!\"\\n", "id 376: inserts differ from English: expected %1!s!, found %1!d!"},
      {"\"%1!s!\"\\n", "\"%2!s!\"\\n", "id 376: inserts differ"},
      {"%1!s!.chm", ".chm", "id 393: inserts differ"},
      // The line feed at the end of a CSV line stripped.
      {"\"%1!s!\"\\n", "\"%1!s!\"", "id 376: blanks or line feeds at the start or end differ"},
      // A text that is the same in every language.
      {"%3!s! \r\n", "%3!s!\r\n", "id 359: must be the same in every language"},
      {"Duvor Aravor\r\n", "Duvor\r\n", "id 333: must be the same in every language"},
      // Malformed lines.
      {"Diese Schnittstelle", "Diese \\q Schnittstelle", "1031.txt:3: id 304: unknown escape"},
      {"304\tDiese", "304 Diese", "1031.txt:3: expected <id><TAB><text>"},
      {"100\tZoltraService", "304\tZoltraService", "1031.txt:3: id 304 appears twice (first on line 2)"},
      {"f\xC3\xBCr", "f\xFCr", "id 304: the text is not valid UTF-8"},
  };
  write("1033.txt", kEnglish);
  for (const Case& c : cases) {
    std::string german = kGerman;
    size_t at = german.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    german.replace(at, c.from.size(), c.to);
    write("1031.txt", german);
    std::remove((dir + "/out.cpp").c_str());
    Result r = run();
    EXPECT_NE(r.status, 0) << c.expected;
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << "expected: " << c.expected << "\ngot: " << r.output;
    EXPECT_FALSE(output_exists()) << c.expected;
  }
}

TEST_F(Msgc, NeedsEnglish) {
  write("1031.txt", kGerman);
  std::string cmd = zqtest::bin_dir() + "/zq-msgc " + dir + "/out.cpp " + dir + "/1031.txt 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_NE(pclose(p), 0);
  EXPECT_NE(out.find("1033.txt (English, the reference table) is not among the inputs"), std::string::npos) << out;
}

}  // namespace

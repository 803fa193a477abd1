// The class revision listing: entries, the column layout, the availability
// table built from loaded revisions and definition files, and the self test.
#include "comm/messages/classlist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "comm/core/classrev.h"
#include "comm/messages/adf.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"

namespace {

class ClassList : public commlog::Fixture {
 protected:
  // Each test starts with an empty own definition folder: files an earlier
  // test wrote there would join its listing.
  void SetUp() override {
    commlog::Fixture::SetUp();
    std::filesystem::remove_all(adftest::own_dir());
  }
  void TearDown() override {
    as_ResetRegisteredClasses();
    commlog::Fixture::TearDown();
  }
  // The logged lines (each log line starts a new line).
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string t = log();
    for (size_t at = t.find("\r\n"); at != std::string::npos;) {
      const size_t next = t.find("\r\n", at + 2);
      out.push_back(t.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2));
      at = next;
    }
    return out;
  }
};

TEST_F(ClassList, Entries) {
  EXPECT_EQ(zc::class_list_entry(107, 1, "Symbol"), "  107 Symbol ");
  EXPECT_EQ(zc::class_list_entry(107, 12, "Symbol"), "  107 Symbol .12 ");
  EXPECT_EQ(zc::class_list_entry(1279, 2, nullptr), " 1279 Unknown ASA Class .2 ");
  EXPECT_EQ(checkpoints(), 0);
  EXPECT_EQ(zc::class_list_entry(107, 0, "Symbol"), "");
  EXPECT_EQ(commlog::count("ERROR: Class Revision can't be 0!"), 1);
  EXPECT_EQ(checkpoints(), 1);
  // A loaded class revision is marked.
  adftest::use_shipped();
  ASSERT_EQ(ap_LoadClassRevision(107, 4), 0) << log();
  EXPECT_EQ(zc::class_list_entry(107, 4, "Symbol"), "* 107 Symbol .4 ");
  EXPECT_EQ(zc::class_list_entry(107, 3, "Symbol"), "  107 Symbol .3 ");
}

TEST_F(ClassList, ColumnLayout) {
  const std::vector<std::string> seven = {"a", "b", "c", "d", "e", "f", "g"};
  struct Case {
    uint16_t columns, width;
    std::vector<std::string> entries, lines;
  } cases[] = {
      // Row i holds entries i, i + rows, i + 2 rows.
      {3, 4, seven, {"a   d   g", "b   e", "c   f"}},
      {2, 3, seven, {"a  e", "b  f", "c  g", "d"}},
      {1, 27, {"x", "y"}, {"x", "y"}},
      // An entry wider than its column pushes the next one along.
      {3, 4, {"long1", "b", "c"}, {"long1b  c"}},
      {3, 27, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zc::class_list_lines(c.entries, c.columns, c.width), c.lines) << c.columns << "/" << c.width;
  }
}

// The shipped definition files of listed classes make the list; class 999
// has a file but is not a controller object class.
TEST_F(ClassList, ListsTheDefinitionsThatExist) {
  adftest::use_shipped();
  ASSERT_EQ(ap_LoadClassRevision(106, 4), 0);
  clear_log();
  oa_DisplayClassNames(1, kClassListToLog);
  struct Case {
    uint16_t classId;
    uint32_t revisions;
  } cases[] = {{1, 1u << 0},   {2, 1u << 0},    {6, 1u << 0},    {67, 1u << 1},  {106, 1u << 3},
               {107, 1u << 3}, {142, 1u << 10}, {177, 1u << 15}, {178, 1u << 2}, {245, 1u << 0},
               {811, 1u << 5}, {999, 0},        {104, 0}};
  for (const auto& c : cases) EXPECT_EQ(zc::class_list_available(c.classId), c.revisions) << c.classId;
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 10u) << log();  // nineteen entries in two columns
  std::string first = "    1 Device ";
  first.resize(kClassListColumnWidth2, ' ');
  first += "  126 I/OConnection .7 ";
  EXPECT_EQ(got[0].substr(0, first.size()), first);
  EXPECT_EQ(got[3].rfind("   67 CIP Class Object 067 .2 ", 0), 0u) << "not loaded: the name its file gives";
  EXPECT_NE(log().find("* 106 "), std::string::npos) << "the loaded revision is marked";
  EXPECT_NE(log().find("  107 "), std::string::npos);
  EXPECT_EQ(log().find("PreProcessing"), std::string::npos) << "probing stays out of the log";
  EXPECT_EQ(checkpoints(), 0);
}

TEST_F(ClassList, BuiltOnceUntilRefreshed) {
  adftest::use_own();
  adftest::write("CIP104r02v01.ADF", adftest::header() + "\"A\" BITS8 1 END 1 NS 0\n.ENDIA\n.ENDCA\n");
  oa_DisplayClassNames(1, 2);
  EXPECT_EQ(zc::class_list_available(104), 1u << 1);
  EXPECT_TRUE(log().empty()) << "mode 2 only measures: " << log();
  adftest::write("CIP104r05v01.ADF", adftest::header() + "\"A\" BITS8 1 END 1 NS 0\n.ENDIA\n.ENDCA\n");
  oa_DisplayClassNames(0, 2);
  EXPECT_EQ(zc::class_list_available(104), 1u << 1) << "the table is kept";
  oa_DisplayClassNames(1, 2);
  EXPECT_EQ(zc::class_list_available(104), (1u << 1) | (1u << 4));
}

// A name wider than 34 characters lists one entry per line.
TEST_F(ClassList, WideNamesTakeOneColumn) {
  adftest::use_own();
  const std::string wide = "A Class Name Wider Than Thirty-Four";
  for (const char* file : {"CIP768r01v01.ADF", "CIP071r01v01.ADF", "CIP124r01v01.ADF"}) {
    adftest::write(file, adftest::header() + ".ASANAME = \"" + wide + "\"\n\"A\" BITS8 1 END 1 NS 0\n.ENDIA\n.ENDCA\n");
  }
  ASSERT_EQ(ap_LoadClassRevision(768, 1), 0) << log();
  clear_log();
  oa_DisplayClassNames(1, kClassListToLog);
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 3u) << log();
  EXPECT_EQ(got[2], "* 768 " + wide + " ");
}

TEST_F(ClassList, SelfTestLayouts) {
  // The availability table, built from an empty folder with nothing loaded,
  // lists nothing.
  adftest::use_own();
  oa_DisplayClassNames(1, 2);
  ASSERT_EQ(zc::class_list_available(1), 0u);
  uint16_t listed = 0;
  for (uint16_t c = 1; c <= kMaxClassNumber; ++c) listed += as_isAcObjClass(c);
  const size_t entries = size_t(listed) * kClassListRevisions;
  struct Case {
    uint16_t longNames;
    size_t rows, secondColumnAt;
    const char* firstName;
  } cases[] = {
      {1, (entries + 1) / 2, kClassListColumnWidth2, "ASA Name1234567890123456789012"},  // 30 characters
      {2, (entries + 1) / 2, kClassListColumnWidth2, "ASA Name123456789012345678901 "},  // 29
      {3, (entries + 2) / 3, kClassListColumnWidth3, "ASA Name12345678 "},               // 16
  };
  for (const auto& c : cases) {
    clear_log();
    oa_DisplayClassNamesSelfTest(c.longNames);
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), c.rows) << c.longNames;
    EXPECT_EQ(got[0].substr(0, 6 + std::string(c.firstName).size()), std::string("    1 ") + c.firstName) << got[0];
    // The second column: mark, number, then the name.
    ASSERT_GT(got[0].size(), c.secondColumnAt + 14) << got[0];
    EXPECT_EQ(got[0].substr(c.secondColumnAt + 6, 8), "ASA Name") << c.longNames << ": " << got[0];
  }
  EXPECT_EQ(zc::class_list_available(1), 0u) << "the self test leaves the table alone";
}

}  // namespace

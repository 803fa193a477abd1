// Attribute definition files: file names, lines, fields and their values,
// literal blocks, the two-pass load into one block and the registry of
// loaded class revisions.
#include "comm/messages/adf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/classrev.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classobj.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"

namespace {

// Each test starts with a fresh parser and its own file directory. Tear-down resets the parser,
// empties the class registry and clears the load hook and the between-passes hook, so no loaded
// class or hook reaches the next test.
class Adf : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    zc::adf_reset_parser();
    adftest::use_own();
  }
  void TearDown() override {
    zc::adf_reset_parser();
    as_ResetRegisteredClasses();
    ap_SetLoadHook(nullptr);
    zc::set_adf_between_passes_hook_for_test(nullptr);
    commlog::Fixture::TearDown();
  }
  // Splits one line as the parser would once rows have begun (or not).
  uint16_t split(const std::string& line, bool rows = true) {
    zc::adf_reset_parser();
    zc::set_adf_rows_begun_for_test(rows);
    char compact[kAdfLineChars + 1];
    ap_CompactLine(line.c_str(), compact, sizeof compact);
    return ap_SplitFields(compact);
  }
};

// ---------------------------------------------------------------------------
// File names

TEST_F(Adf, FileNamesFollowClassRevisionAndKind) {
  // classObject 1 asks for a class file and 0 for a class-only file. checkpoints is the total
  // count expected after this row.
  struct Case {
    uint16_t classId, revision, classObject;
    const char* name;
    int checkpoints;
  } cases[] = {
      {0x6B, 3, 1, "CIP107r03v01", 0}, {1000, 12, 1, "CIP1000r12v01", 0},
      {5, 0, 1, "CIP005r01v01", 0},     // revision 0: the current one (1)
      {0x6B, 0, 1, "CIP107r04v01", 0},  // the current revision of class 0x6B is 4
      {2, 1, 0, "CIPCL2r01v01", 0},     // class-only file
      {10, 1, 0, "CIPr01v01", 1},       // class-only number out of 1-9
      {5, 100, 1, "CIP005", 1},         // revision out of 1-99
  };
  // The name is filled even when the file is missing, and 65535 is returned. Classes below 100 are
  // padded to three digits and revision 0 is replaced by the class's current revision. An
  // out-of-range number logs a checkpoint and leaves a shortened name.
  for (const auto& c : cases) {
    char name[64] = "";
    EXPECT_EQ(ap_MakeADFFileName(name, sizeof name, nullptr, c.classId, c.revision, c.classObject), 65535)
        << "no such file";
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(checkpoints(), c.checkpoints) << c.name;
  }
  EXPECT_TRUE(log().empty()) << "a missing file logs nothing";
  // Once the file exists the call returns 0 and logs the file name once.
  adftest::write("CIP900r01v01.ADF", "x\n");
  char name[64];
  EXPECT_EQ(ap_MakeADFFileName(name, sizeof name, nullptr, 900, 1, 1), 0);
  EXPECT_EQ(commlog::count("CIP900r01v01.ADF"), 1);
}

// ---------------------------------------------------------------------------
// Lines and fields

TEST_F(Adf, CompactionFoldsWhiteSpace) {
  // Runs of blanks and tabs become one blank and both ends are trimmed, even inside quotes. The
  // return value is the compacted length.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"  a \t b   ", "a b"}, {"\t\t", ""}, {"\"A  B\"  x", "\"A B\" x"}, {"abc", "abc"}};
  for (const auto& c : cases) {
    char out[kAdfLineChars + 1];
    EXPECT_EQ(ap_CompactLine(c.in, out, sizeof out), std::strlen(c.out));
    EXPECT_STREQ(out, c.out);
  }
}

// field is the index passed to zc::adf_field and value is what it must hold. warning is a text
// that must appear exactly once; with none, the log must stay empty.
TEST_F(Adf, RowFieldValues) {
  struct Case {
    const char* line;
    uint16_t field;
    uint64_t value;
    const char* warning;  // nullptr: none
  } cases[] = {
      {"\"A\" ARRAY|BITS16|HEX 1 END 1 NS 0", 2, 0x142, nullptr},
      {"\"A\" STRING 1 END 1 NS 0", 2, 0x151, nullptr},
      {"\"A\" BITS1 1 END 1 NS 0", 2, 0x7, nullptr},
      {"\"A\" MyType 1 END 1 NS 0", 2, 0, nullptr},  // a typedef name
      {"\"A\" 1BITS8 1 END 1 NS 0", 2, 0, "Expecting Ascii, 0 assumed"},
      {"\"A\" BITS8 0x1F END 1 NS 0", 3, 0x1F, nullptr},
      {"\"A\" BITS8 70000 END 1 NS 0", 3, 70000 & 0xFFFF, nullptr},  // 16-bit
      {"\"A\" BITS8 x1 END 1 NS 0", 3, 0, "Expecting Value, 0 assumed"},
      {"\"A\" BITS8 0x END 1 NS 0", 3, 0, "Bad Digit in Hex Value, 0 assumed"},
      {"\"A\" BITS8 12a END 1 NS 0", 3, 0, "Bad Digit in Hex Value, 0 assumed"},
      {"\"A\" BITS8 1 NEXT 1 NS 0", 4, kKwNext, nullptr},
      {"\"A\" BITS8 1 END 7 NS 0", 5, 7, nullptr},
      {"\"A\" BITS8 1 END 1 NS|CS|G3 0", 6, 0x0300000C, nullptr},
      {"\"A\" BITS8 1 END 1 C7 0", 6, 0xE0000000, nullptr},
      {"\"A\" BITS8 1 END 1 G32|C8|XX 0", 6, 0, nullptr},  // out of range and unknown words
      {"\"A\" BITS8 1 END 1 4 0", 6, 0, "Expecting Ascii, 0 assumed"},
      {"\"A\" BITS8 1 END 1 NS 0x8000000000000000", 7, 0x8000000000000000ull, nullptr},
      {"\"A\" BITS8 1 END 1 NS 18446744073709551615", 7, UINT64_MAX, nullptr},
      {"\"A\" BITS8 1 END 1 NS abc", 7, 0, "Expecting Digit, 0 assumed"},
  };
  // Field 2 ORs its type words into a format word (ARRAY|BITS16|HEX gives 0x142), and an unknown
  // word gives 0 without a warning. A decimal count keeps 16 bits: 70000 becomes 4464. Field 6 ORs
  // operation words, dropping unknown ones. Field 7 holds a full 64-bit value.
  for (const auto& c : cases) {
    clear_log();
    split(c.line);
    EXPECT_EQ(zc::adf_field(c.field).value, c.value) << c.line;
    if (c.warning) {
      EXPECT_EQ(commlog::count(c.warning), 1) << c.line << "\n" << log();
    } else {
      EXPECT_TRUE(log().empty()) << c.line << "\n" << log();
    }
  }
}

// A quoted name stays one field with its quotes. A quote left open takes the rest of the line as
// one field and logs the missing quote.
TEST_F(Adf, QuotesKeepBlanksInOneField) {
  EXPECT_EQ(split("\"Product Name\" STRING 32 ENDSTRUCT"), 4);
  EXPECT_EQ(zc::adf_field(1).text, "\"Product Name\"");
  EXPECT_EQ(zc::adf_field(2).value, 0x151);
  clear_log();
  EXPECT_EQ(split("\"Open name BITS8"), 1);
  EXPECT_EQ(commlog::count("Missing Ending Quote"), 1);
}

// The checkpoint count stays at 1 after the second split, so the 45-character text adds no
// checkpoint. Its leading zeros still leave the value 7.
TEST_F(Adf, FieldLimits) {
  // A ninth field is a checkpoint and eight are kept.
  EXPECT_EQ(split("a b c d e f g h i"), kAdfMaxFields);
  EXPECT_EQ(checkpoints(), 1);
  EXPECT_EQ(zc::adf_field(8).text, "h");
  // A text longer than 41 characters is not stored; its value still counts.
  const std::string longCount = std::string(44, '0') + "7";
  split("\"A\" BITS8 " + longCount + " END 1 NS 0");
  EXPECT_EQ(checkpoints(), 1);
  EXPECT_EQ(zc::adf_field(3).text, "");
  EXPECT_EQ(zc::adf_field(3).value, 7);
}

// A keyword line with "=" but no value warns in both states, with a different message before rows
// begin and after.
TEST_F(Adf, KeywordLineShapes) {
  struct Case {
    const char* line;
    bool rows;
    const char* warning;
  } cases[] = {
      {".NAME =", false, "Expecting Keyword (NIP)"},
      {".NAME = \"x\"", false, nullptr},
      {".ENDIA", true, nullptr},
      {".NUMBER = 3", true, nullptr},
      {".NUMBER =", true, "Expecting Keyword (IP)"},
  };
  for (const auto& c : cases) {
    clear_log();
    split(c.line, c.rows);
    if (c.warning) {
      EXPECT_EQ(commlog::count(c.warning), 1) << c.line;
    } else {
      EXPECT_TRUE(log().empty()) << c.line << "\n" << log();
    }
  }
}

// Each set bit maps to a word and the words are joined by '|', so a mask of 0 gives an empty text.
// ap_ParseOpsMask reverses the mapping. A single bit such as 0x400 has a two-word name list, and
// two bits such as 0x3 have none.
TEST_F(Adf, OperationsMaskTexts) {
  EXPECT_STREQ(ap_GetOpsTableMaskText(0x05000005), "GA|NS|G5");
  EXPECT_STREQ(ap_GetOpsTableMaskText(0xE0000800), "UN|C7");
  EXPECT_STREQ(ap_GetOpsTableMaskText(0), "");
  const char* const* words = ap_GetOpsTableName(0x400);
  ASSERT_NE(words, nullptr);
  EXPECT_STREQ(words[0], "Physycal");
  EXPECT_STREQ(words[1], "Address");
  EXPECT_EQ(ap_GetOpsTableName(0x3), nullptr);
  EXPECT_EQ(ap_ParseOpsMask("GA|NS|G5"), 0x05000005u);
  EXPECT_STREQ(zc::adf_type_display_word("DEC"), "DECIMAL");
  EXPECT_STREQ(zc::adf_type_display_word("BITS1"), "BITS8");
  EXPECT_STREQ(zc::adf_type_display_word("Other"), "Other");
}

// Reads every line of a file the way a pass does.
std::vector<std::string> read_all(const std::string& name) {
  std::vector<std::string> lines;
  EXPECT_EQ(ap_OpenInputFile((adftest::own_dir() + "/").c_str(), name.c_str(), "", 0), 0);
  char buf[kAdfLineChars + 1];
  for (;;) {
    std::string l = ap_ReadLine(buf, sizeof buf);
    if (l.empty()) break;
    lines.push_back(l);
  }
  ap_CloseInputFile();
  return lines;
}

// Everything between a .XXXLITERAL line and its matching end line is dropped, nested blocks
// included. A mismatched end is ignored with a warning. A block still open at end of file warns
// and drops the rest. An unknown dot keyword outside a block is passed on with a warning.
TEST_F(Adf, LiteralBlocksAreSkipped) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
    std::vector<std::string> warnings;
  } cases[] = {
      {"a\n.ADFLITERAL\nskipped\n.NAME = \"x\"\n.ENDLITERALADF\nb\n", {"a", ".NAME = \"x\"", "b"}, {}},
      {".ADFLITERAL\n.CIALITERAL\nx\n.ENDLITERALCIA\ny\n.ENDLITERALADF\nz\n", {"z"}, {}},
      {".ADFLITERAL\n.CIALITERAL\n.ENDLITERALADF\n.ENDLITERALCIA\n.ENDLITERALADF\nz\n",
       {"z"},
       {"Wrong END Literal; Keyword Ignored!"}},
      {".ENDLITERALSTR\nz\n", {"z"}, {"STR Literal NOT In Progress"}},
      {".DEFLITERAL\n.DEFLITERAL\n.ENDLITERALDEF\nz\n", {"z"}, {"DEF Literal Already In Progress"}},
      {".STRLITERAL\nx\n", {}, {"STR Literal Still In Progress"}},
      {".ENDLITERALXYZ\nz\n", {"z"}, {"Unknown Literal Keyword"}},
      {".WHATEVER x\n", {".WHATEVER x"}, {"Unknown Keyword"}},
  };
  for (const auto& c : cases) {
    clear_log();
    zc::adf_reset_parser();
    adftest::write("lit.txt", c.text);
    EXPECT_EQ(read_all("lit.txt"), c.lines) << c.text;
    for (const auto& w : c.warnings) EXPECT_EQ(commlog::count(w), 1) << c.text << "\n" << log();
    if (c.warnings.empty()) {
      EXPECT_TRUE(log().empty()) << c.text << "\n" << log();
    }
  }
}

// Four blocks opened and none closed: each is reported as still in progress at end of file, and no
// line is returned.
TEST_F(Adf, LiteralNestingIsBounded) {
  std::string text;
  const char* kinds[] = {".ADFLITERAL", ".CIALITERAL", ".DEFLITERAL", ".STRLITERAL"};
  for (int i = 0; i < 4; ++i) text += std::string(kinds[i]) + "\n";
  adftest::write("lit.txt", text + "x\n");
  EXPECT_TRUE(read_all("lit.txt").empty());
  EXPECT_EQ(commlog::count("Literal Still In Progress"), 4);
}

// A 300-character line comes back as a piece of kAdfLineChars and its remainder. The line counter
// counts pieces, so with "b" it reaches 3.
TEST_F(Adf, LongLinesAreReadInPieces) {
  adftest::write("long.txt", std::string(300, 'a') + "\nb\n");
  const auto lines = read_all("long.txt");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), kAdfLineChars);
  EXPECT_EQ(lines[1].size(), 300 - kAdfLineChars);
  EXPECT_EQ(zc::adf_counts().lines, 3u);
}

// An empty name is refused. A missing .ADF file is logged and a missing .txt file is not. A second
// open without a close is refused as already opened.
TEST_F(Adf, OpenErrors) {
  EXPECT_EQ(ap_OpenInputFile("", "", ".ADF", 1), 65535);
  EXPECT_EQ(commlog::count("Input File Name Cannot be NULL"), 1);
  EXPECT_EQ(ap_OpenInputFile((adftest::own_dir() + "/").c_str(), "NONE", ".ADF", 0), 65535);
  EXPECT_EQ(commlog::count("Cannot Open File"), 1);
  EXPECT_EQ(ap_OpenInputFile((adftest::own_dir() + "/").c_str(), "NONE", ".txt", 0), 65535);
  EXPECT_EQ(commlog::count("Cannot Open File"), 1) << ".txt files are looked for quietly";
  adftest::write("a.ADF", "x\n");
  EXPECT_EQ(ap_OpenInputFile((adftest::own_dir() + "/").c_str(), "a", ".ADF", 0), 0);
  EXPECT_EQ(ap_OpenInputFile((adftest::own_dir() + "/").c_str(), "a", ".ADF", 0), 65535);
  EXPECT_EQ(commlog::count("is Already Opened"), 1);
}

// ---------------------------------------------------------------------------
// Loading

struct Row {
  // gap holds getAllPosition, which the loader takes from the fifth field of each row.
  uint16_t attribute, gap;
  std::string name;
};
// Walks up to the end-of-table row; a null table gives an empty list.
std::vector<Row> rows_of(const ap_CIA* rows) {
  std::vector<Row> out;
  for (const ap_CIA* r = rows; r && !ap_isEndOfTable(r); ++r)
    out.push_back({r->attribute, r->getAllPosition, r->record.name ? r->record.name : ""});
  return out;
}
// Lets EXPECT_EQ compare vectors of rows field by field.
bool operator==(const Row& a, const Row& b) { return a.attribute == b.attribute && a.gap == b.gap && a.name == b.name; }

// Attribute numbers follow file order from 1. .NUMBER = 10 sets the next number, .SKIP passes over
// one (so D is 12) and .COMMENT lines are ignored. D1 is a member record of D, not a row. Class
// rows after .ENDIA restart at 1.
TEST_F(Adf, RowsAreNumberedInFileOrder) {
  adftest::write("CIP900r01v01.ADF", adftest::header() +
                                         "\"A\" BITS8 1 END 1 NS 0\n"
                                         "\"B\" BITS8 1 END 2 NS 0\n"
                                         ".NUMBER = 10\n"
                                         "\"C\" BITS8 1 END 3 NS 0\n"
                                         ".SKIP\n"
                                         ".COMMENT not a row\n"
                                         "\"D\" BITS8 1 NEXT 4 NS 0\n"
                                         "\"D1\" BITS8 1 ENDSTRUCT\n"
                                         ".ENDIA\n"
                                         "\"R\" BITS16 1 END 0 NS 0\n"
                                         ".ENDCA\n");
  EXPECT_EQ(ap_LoadClassRevision(900, 0), 0) << log();
  // Revision 1 is the class's current revision, so the second call finds it loaded and returns 1.
  EXPECT_EQ(ap_LoadClassRevision(900, 1), 1) << "already loaded";
  const ap_CAIA* caia = ap_GetCAIA(900, 0);
  ASSERT_NE(caia, nullptr);
  EXPECT_EQ(rows_of(caia->ia), (std::vector<Row>{{1, 1, "A"}, {2, 2, "B"}, {10, 3, "C"}, {12, 4, "D"}}));
  EXPECT_EQ(rows_of(caia->ca), (std::vector<Row>{{1, 0, "R"}}));
  EXPECT_EQ(commlog::count("WARNING"), 0) << log();
  ap_RegistryEntry* e = as_GetRegisteredClassRow(900, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "CIP Class Object 900");
  // Block: the table pointers, 5 + 2 rows with their end rows, one member
  // record, the names without quotes and the spare.
  EXPECT_EQ(e->blockSize,
            sizeof(ap_CAIA) + 7 * sizeof(ap_CIA) + sizeof(ap_ADF) + (2 + 2 + 2 + 2 + 3 + 2) + kAdfBlockSpare);
}

// Every quote character is stripped once at load, so "Ab""c" becomes Abc. An empty pair of quotes
// leaves a null name.
TEST_F(Adf, NamesLoseTheirQuotesOnceAtLoad) {
  adftest::write("CIP900r01v01.ADF",
                 adftest::header() + "\"Ab\"\"c\" BITS8 1 END 1 NS 0\n\"\" BITS8 1 END 2 NS 0\n.ENDIA\n.ENDCA\n");
  ASSERT_EQ(ap_LoadClassRevision(900, 0), 0);
  const ap_ADF* r = oa_GetAttributeRecord(900, 0, 1, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name, "Abc");
  const char* name = nullptr;
  oa_IAData(r, &name, nullptr, nullptr);
  EXPECT_STREQ(name, "Abc");
  oa_IAData(r, &name, nullptr, nullptr);
  EXPECT_STREQ(r->name, "Abc") << "reading leaves the shared table alone";
  EXPECT_EQ(oa_GetAttributeRecord(900, 0, 1, 2)->name, nullptr) << "an empty pair of quotes is no name";
}

// 41 characters fit a field, but the registry keeps kRegisteredClassNameSize - 1 of them. A quoted
// ASANAME loses its quotes.
TEST_F(Adf, AsaNameIsCutToItsField) {
  const std::string longName(41, 'N');  // fits a field; not the registry's 40 bytes
  adftest::write("CIP900r01v01.ADF",
                 adftest::header() + ".ASANAME = " + longName + "\n\"A\" BITS8 1 END 1 NS 0\n.ENDIA\n.ENDCA\n");
  ASSERT_EQ(ap_LoadClassRevision(900, 0), 0) << log();
  ap_RegistryEntry* e = as_GetRegisteredClassRow(900, 1);
  ASSERT_NE(e, nullptr);
  // strnlen reads at most the field's size.
  EXPECT_EQ(std::string(e->name, strnlen(e->name, sizeof e->name)), std::string(kRegisteredClassNameSize - 1, 'N'));
  adftest::write("CIP901r01v01.ADF",
                 adftest::header() + ".ASANAME = \"My Name\"\n\"A\" BITS8 1 END 1 NS 0\n.ENDIA\n.ENDCA\n");
  ASSERT_EQ(ap_LoadClassRevision(901, 0), 0);
  EXPECT_STREQ(as_GetRegisteredClassRow(901, 1)->name, "My Name");
}

// Typedef members run from .TDNAME/.TDPREFIX to ENDSTRUCT. A STRUCTURE member inside is dropped,
// so "Hi" is the second member of two. A row of type Pair with count 2 is 2 × (2 + 2) = 8 bytes. A
// type name defined nowhere logs one warning.
TEST_F(Adf, TypedefsExpandIntoTheirUsers) {
  adftest::write("CIP900r01v01.ADF", adftest::header() +
                                         ".TDNAME = \"Pair\"\n.TDPREFIX = \"P\"\n"
                                         "\"Lo\" BITS16 1 NEXT\n"
                                         "\"Skipped\" STRUCTURE 1 NEXT\n"
                                         "\"Hi\" BITS16 1 ENDSTRUCT\n"
                                         ".ENDTYPEDEF\n"
                                         "\"Two\" Pair 2 END 1 NS 0\n"
                                         "\"Later\" Later 1 END 2 NS 0\n"
                                         ".ENDIA\n.ENDCA\n");
  ASSERT_EQ(ap_LoadClassRevision(900, 0), 0) << log();
  EXPECT_EQ(oa_GetAttributeSize(900, 1, 1), 8u) << "two repeats of two 16-bit members";
  uint16_t members = 0;
  EXPECT_STREQ(oa_GetAttributeMemberName(900, 1, 1, 2, &members), "Hi");
  EXPECT_EQ(members, 2);
  EXPECT_EQ(commlog::count("Undefined Typedef Address"), 1);
}

// Each fault returns 65535, logs one FATAL line naming the line and the message, and registers
// nothing. Afterwards the allocation amount is back where it began.
TEST_F(Adf, StructuralFaultsLeaveNothingBehind) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {".PREFIX = \"P\"\n\"A\" BITS8 1 END 1 NS 0\n.ENDIA\n.ENDCA\n", "Missing Class Name"},
      {".TDNAME = \"T\"\n\"A\" BITS8 1 END\n.ENDTYPEDEF\n", "Missing Typedef Prefix"},
      {".NAME = \"N\"\n.PREFIX = \"P\"\n\"A\" BITS8 1 NEXT 1 NS 0\n\"M\" BITS8 1 NEXT\n", "Premature End of File"},
      {".NAME = \"N\"\n.PREFIX = \"P\"\n.ENDIA\n.CLASS7\n", "Missing 'Class Only' Input File"},
  };
  const zc::AllocCounters before = zc::alloc_counters();
  for (const auto& c : cases) {
    clear_log();
    adftest::write("CIP900r01v01.ADF", c.body);
    EXPECT_EQ(ap_LoadClassRevision(900, 0), 65535) << c.message;
    EXPECT_EQ(commlog::count(std::string("FATAL - at line ")), 1) << log();
    EXPECT_EQ(commlog::count(c.message), 1) << log();
    EXPECT_EQ(as_GetRegisteredClassTable()->count, 0);
  }
  // A class-only file that names a class-only file again (here itself) is
  // read once, not without end.
  clear_log();
  adftest::write("CIP900r01v01.ADF", ".NAME = \"N\"\n.PREFIX = \"P\"\n.ENDIA\n.CLASS7\n");
  adftest::write("CIPCL7r01v01.ADF", ".NAME = \"C\"\n.PREFIX = \"C\"\n.ENDIA\n.CLASS7\n.ENDCA\n");
  EXPECT_EQ(ap_LoadClassRevision(900, 0), 65535);
  EXPECT_EQ(commlog::count("'CLASS' Keyword In A Class Only File"), 1) << log();
  EXPECT_EQ(as_GetRegisteredClassTable()->count, 0);
  EXPECT_EQ(zc::alloc_counters().amount, before.amount);
  // A missing file: nothing logged as fatal, tried again by the next query.
  EXPECT_EQ(ap_LoadClassRevision(902, 0), 65535);
  EXPECT_EQ(ap_GetCAIA(902, 0), nullptr);
  adftest::write("CIP902r01v01.ADF", adftest::header() + "\"A\" BITS8 1 END 1 NS 0\n.ENDIA\n.ENDCA\n");
  EXPECT_NE(ap_GetCAIA(902, 0), nullptr);
}

// Each warning appears exactly once and the load still returns 0. A file with no .ENDCA still gets
// its tables.
TEST_F(Adf, WarningsAreLoggedOnceAndDoNotStopALoad) {
  adftest::write("CIP900r01v01.ADF", ".NAME = \"N\"\n.BOGUS = 1\n.NAME - \"x\"\n\"A\" BITS8 1 FOO 1 NS 0\n.ENDIA\n");
  EXPECT_EQ(ap_LoadClassRevision(900, 0), 0);
  for (const char* w : {"Unknown Keyword", "Unknown First Field Keyword", "Missing #define Prefix",
                        "Missing Baseline Prefix, OA assumed", "Unknown ADF Keyword", "CLASS Attributes Must End File",
                        "Expecting '=' for Second Keyword"}) {
    EXPECT_EQ(commlog::count(w), 1) << w << "\n" << log();
  }
  EXPECT_EQ(oa_NumberofAttributes(900, 1), 1) << "a file without .ENDCA still has its tables";
}

// Without .NAME and .PREFIX the reader never leaves the header, so every row is taken as an
// unknown keyword and neither table gets a row.
TEST_F(Adf, FileWithoutNameOrPrefixNeverLeavesTheHeader) {
  adftest::write("CIP900r01v01.ADF", "\"A\" BITS8 1 END 1 NS 0\n\"B\" BITS8 1 END 2 NS 0\n");
  EXPECT_EQ(ap_LoadClassRevision(900, 0), 0);
  EXPECT_EQ(commlog::count("Unknown Keyword!"), 2);
  EXPECT_EQ(oa_NumberofAttributes(900, 1), 0);
  EXPECT_EQ(oa_NumberofAttributes(900, 0), 0);
}

// A chain of 5000 NEXT members logs the called-limit warning once, yet every one-byte member still
// counts toward the size of 5000.
TEST_F(Adf, LongMemberListsCostNoStack) {
  std::string body = adftest::header() + "\"S\" STRUCTURE 1 NEXT 1 NS 0\n";
  const int members = 5000;
  for (int i = 0; i < members; ++i)
    body += "\"M\" BITS8 1 " + std::string(i + 1 < members ? "NEXT" : "ENDSTRUCT") + "\n";
  adftest::write("CIP900r01v01.ADF", body + ".ENDIA\n.ENDCA\n");
  EXPECT_EQ(ap_LoadClassRevision(900, 0), 0);
  EXPECT_EQ(commlog::count("WARNING: Exceeded called limit in ap_ProcessNEXT()!"), 1);
  EXPECT_EQ(oa_GetAttributeSize(900, 1, 1), uint32_t(members));
}

// The hook rewrites the file between the counting pass and the loading pass. Each grown file
// exceeds one count: a second row, a member record, or a 39-character name where "A" was counted.
// The load fails, registers nothing and returns every allocation.
TEST_F(Adf, LoadingPassNeverWritesPastTheCount) {
  // The file grows between the passes: the loading pass stops at the
  // counted rows, records and name bytes, and the load fails cleanly.
  static const std::string small = adftest::header() + "\"A\" BITS8 1 END 1 NS 0\n.ENDIA\n.ENDCA\n";
  struct Case {
    std::string grown;
    const char* what;
  } cases[] = {
      {adftest::header() + "\"A\" BITS8 1 END 1 NS 0\n\"B\" BITS8 1 END 2 NS 0\n.ENDIA\n.ENDCA\n", "Rows"},
      {adftest::header() + "\"A\" BITS8 1 NEXT 1 NS 0\n\"M\" BITS8 1 ENDSTRUCT\n.ENDIA\n.ENDCA\n", "Records"},
      {adftest::header() + "\"" + std::string(39, 'L') + "\" BITS8 1 END 1 NS 0\n.ENDIA\n.ENDCA\n", "Name Bytes"},
  };
  // Static so the capture-free lambda can reach it.
  static std::string grown;
  zc::set_adf_between_passes_hook_for_test([] { adftest::write("CIP900r01v01.ADF", grown); });
  const zc::AllocCounters before = zc::alloc_counters();
  for (const auto& c : cases) {
    clear_log();
    grown = c.grown;
    adftest::write("CIP900r01v01.ADF", small);
    EXPECT_EQ(ap_LoadClassRevision(900, 0), 65535) << c.what;
    EXPECT_EQ(commlog::count(std::string("Loading Pass Exceeds Counted ") + c.what), 1) << log();
    EXPECT_EQ(as_GetRegisteredClassTable()->count, 0);
    EXPECT_EQ(zc::alloc_counters().amount, before.amount);
  }
  // A file that shrinks between the passes loads what is there.
  grown = small;
  adftest::write("CIP900r01v01.ADF", cases[0].grown);
  EXPECT_EQ(ap_LoadClassRevision(900, 0), 0);
  EXPECT_EQ(oa_NumberofAttributes(900, 1), 1);
}

// Shipped class 999 needs a block over 64 KiB. The allocation grows by exactly blockSize, 2400
// rows of 4 bytes give a 9600-byte table, and resetting the registry returns the whole amount.
TEST_F(Adf, BlocksBeyond64KBKeepTheirSize) {
  adftest::use_shipped();
  const zc::AllocCounters before = zc::alloc_counters();
  ASSERT_EQ(ap_LoadClassRevision(999, 0), 0);
  const ap_RegistryEntry* e = as_GetRegisteredClassRow(999, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_GT(e->blockSize, 0x10000u);
  EXPECT_EQ(zc::alloc_counters().amount - before.amount, e->blockSize);
  EXPECT_EQ(oa_NumberofAttributes(999, 1), 2400);
  EXPECT_EQ(oa_GetAttributeID(999, 1, 2399), 2400);
  EXPECT_EQ(oa_TableSize(999, 1), 2400u * 4);
  EXPECT_EQ(ap_GetTableSize(999, 0, 1), 2400u * 4) << "cached at 32 bits";
  as_ResetRegisteredClasses();
  EXPECT_EQ(zc::alloc_counters().amount, before.amount) << "the whole block is freed";
}

// Both classes name class-only file 1. The second reuses the registered table instead of reading
// the file, so both return the same pointer, registered under kClassOnlyBase + 1.
TEST_F(Adf, ClassOnlyTablesAreSharedBetweenClasses) {
  adftest::use_shipped();
  ASSERT_EQ(ap_LoadClassRevision(0x6A, 0), 0) << log();
  ASSERT_EQ(ap_LoadClassRevision(0x6B, 0), 0) << log();
  EXPECT_EQ(commlog::count("CIPCL1r01v01.ADF"), 1) << "the second class reads no class-only file";
  ap_CIA* shared = nullptr;
  ASSERT_EQ(ap_GetClassOnlyTable(&shared, 1, 0, 0), 1);
  EXPECT_EQ(ap_GetAttributeTable(0x6A, 0, 0), shared);
  EXPECT_EQ(ap_GetAttributeTable(0x6B, 0, 0), shared);
  EXPECT_STREQ(as_GetRegisteredClassRow(kClassOnlyBase + 1, 1)->name, "CIP Class Only Attributes #1");
  EXPECT_EQ(oa_NumberofAttributes(0x6B, 0), 6);
  EXPECT_EQ(oa_TableSize(0x6A, 0), 14u);
}

// Every class file the library ships: named for the revision the library
// asks for, loaded without a warning or an error, with instance rows, class
// rows where the class has class attributes, and tables that fit the
// structure sizes the class registers.
TEST_F(Adf, EveryShippedFileLoadsCleanAndFitsItsClass) {
  adftest::use_shipped();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(adftest::shipped_dir())) {
    // Class files only: "CIP" + class (3 or 4 digits) + "rNNv01.ADF".
    const std::string file = entry.path().filename().string();
    // Filters to class files: "CIP107r04v01.ADF" has 'r' at 6, digits only between 3 and r, and a
    // size of r + 10 = 16.
    const size_t r = file.find('r');
    if (file.rfind("CIP", 0) != 0 || r == std::string::npos || r < 6 || r > 7 ||
        file.find_first_not_of("0123456789", 3) != r || file.size() != r + 10 || file.substr(r + 3) != "v01.ADF") {
      continue;
    }
    SCOPED_TRACE(file);
    ++files;
    // The class and revision come from the file name, and the revision must be the one the library
    // requests for that class.
    const auto classId = static_cast<uint16_t>(std::atoi(file.substr(3, r - 3).c_str()));
    const auto revision = static_cast<uint16_t>(std::atoi(file.substr(r + 1, 2).c_str()));
    EXPECT_EQ(as_GetCIPClassRevision(classId, 1), revision) << "a revision the library never asks for";
    clear_log();
    ASSERT_EQ(ap_LoadClassRevision(classId, revision), 0) << log();
    EXPECT_EQ(commlog::count("WARNING"), 0) << log();
    EXPECT_EQ(commlog::count("FATAL"), 0) << log();
    const ap_CIA* ia = ap_GetAttributeTable(classId, revision, 1);
    const ap_CIA* ca = ap_GetAttributeTable(classId, revision, 0);
    ASSERT_NE(ia, nullptr);
    ASSERT_NE(ca, nullptr);
    EXPECT_FALSE(ap_isEndOfTable(ia)) << "no instance attributes";
    // The sizes the class registers (the identity class registers from the
    // device name: its expected sizes stand in).
    uint16_t classSize = 0, instanceSize = 0;
    // Falls back to the expected sizes when registration or the size query returns non-zero.
    if (oa_CallClassRegistration(classId) != 0 || oa_GetClassStructureSizes(classId, &classSize, &instanceSize) != 0) {
      oa_GetExpectedStructureSizes(classId, &classSize, &instanceSize);
    }
    if (classSize != 0) {
      EXPECT_FALSE(ap_isEndOfTable(ca)) << "no class attributes";
    }
    // Tables must fit the registered sizes whenever any size is known.
    if (classSize != 0 || instanceSize != 0) {
      EXPECT_LE(oa_TableSize(classId, 0), classSize);
      EXPECT_LE(oa_TableSize(classId, 1), instanceSize);
    }
  }
  EXPECT_GT(files, 0) << "no shipped files in " << adftest::shipped_dir();
  // Clears what oa_CallClassRegistration registered during the loop.
  oa_ClearClassObjectRegistry();
}

// 0 registers, 5 refuses the same class and revision again, 6 refuses a name already held by
// another class, and a new revision of the same class registers.
TEST_F(Adf, RegistryCodes) {
  EXPECT_EQ(ap_RegisterClassRevision("One", 900, 1), 0);
  EXPECT_EQ(ap_RegisterClassRevision("One", 900, 1), 5);
  EXPECT_EQ(ap_RegisterClassRevision("One", 901, 1), 6);
  EXPECT_EQ(ap_RegisterClassRevision("One", 900, 2), 0) << "another revision of the same class";
}

// With every registry row taken, the load returns 4 and logs the fatal line. The count is
// unchanged, the block is freed and no table can be found.
TEST_F(Adf, FullRegistryRefusesTheNextClassRevision) {
  for (uint16_t i = 0; i < kRegisteredClassRows; ++i) {
    ASSERT_EQ(ap_RegisterClassRevision(("Filler " + std::to_string(i)).c_str(), uint16_t(2000 + i), 1), 0);
  }
  adftest::write("CIP900r01v01.ADF", adftest::header() + "\"A\" BITS8 1 END 1 NS 0\n.ENDIA\n.ENDCA\n");
  const zc::AllocCounters before = zc::alloc_counters();
  clear_log();
  EXPECT_EQ(ap_LoadClassRevision(900, 0), 4);
  EXPECT_EQ(commlog::count("FATAL: Internal Registry Table Too Small!"), 1);
  EXPECT_EQ(as_GetRegisteredClassTable()->count, kRegisteredClassRows);
  EXPECT_EQ(zc::alloc_counters().amount, before.amount) << "the block is freed";
  EXPECT_EQ(oa_NumberofAttributes(900, 1), 0);
}

TEST_F(Adf, LoadHookRunsAfterEachLoad) {
  static std::vector<uint16_t> calls;
  calls.clear();
  // Capture-free lambda writing a static vector. The hook runs once per completed load: the second
  // query finds the class loaded, and class 903 has no file.
  ap_SetLoadHook([](uint16_t c) -> uint32_t {
    calls.push_back(c);
    return 0;
  });
  adftest::write("CIP900r01v01.ADF", adftest::header() + "\"A\" BITS8 1 END 1 NS 0\n.ENDIA\n.ENDCA\n");
  ap_GetCAIA(900, 0);
  ap_GetCAIA(900, 0);
  ap_GetCAIA(903, 0);  // no file
  EXPECT_EQ(calls, std::vector<uint16_t>{900});
}

}  // namespace

namespace {

// The display of the shipped identity class, reviewed line by line: the
// instance rows then the class rows, each with its records (members marked
// "--->", record links as offsets in the block) and its operations.
TEST_F(Adf, DisplayOfALoadedClass) {
  // Each row line shows attribute, gap, next-record offset in the block, operations mask and a
  // notify bit of 1 << (attribute - 1), followed by a name line. Member records are marked "--->".
  // The class table repeats the header.
  adftest::use_shipped();
  ASSERT_EQ(ap_LoadClassRevision(1, 0), 0);
  uint16_t index = 0;
  ASSERT_TRUE(as_isClassRegistered(1, 1, &index));
  clear_log();
  ap_DisplayClassRevision(index);
  const char* const kLines[] = {
      "Attributes for ASA Class Object - Identity",
      "Attr  GAP Next ADF    Ops Mask    Notify CL",
      "  1    1  00000000    00000004    0000000000000001",
      "Vendor ID                            1 BITS16  HEX                     NS",
      "  2    2  00000000    00000004    0000000000000002",
      "Device Type                          1 BITS16  HEX                     NS",
      "  3    3  00000000    00000004    0000000000000004",
      "Product Code                         1 BITS16  DECIMAL                 NS",
      "  4    4  000002b0    00000004    0000000000000008",
      "Revision                             1                 STRUCTURE       NS",
      "--->Major                            1 BITS8   DECIMAL                 ",
      "--->Minor                            1 BITS8   DECIMAL                 ",
      "  5    5  00000000    00002004    0000000000000010",
      "Status                               1 BITS16  HEX                     NS|DY",
      "  6    6  00000000    00000004    0000000000000020",
      "Serial Number                        1 BITS32  HEX                     NS",
      "  7    7  000002e0    00000004    0000000000000040",
      "                                     1 BITS8   DECIMAL                 NS",
      "--->Product Name                    32 BITS8   ASCII   ARRAY/STRING    ",
      "  8    8  00000000    00002004    0000000000000080",
      "State                                1 BITS8   DECIMAL                 NS|DY",
      "  9    9  00000000    00000004    0000000000000100",
      "Configuration Consistency Value      1 BITS16  HEX                     NS",
      " 10   10  00000000    00000001    0000000000000200",
      "Heartbeat Interval                   1 BITS8   DECIMAL                 GA",
      "100    0  000002f8    00000005    0000000000000400",
      "                                     1 BITS8   DECIMAL                 GA|NS",
      "--->Catalog Number                  32 BITS8   ASCII   ARRAY/STRING    ",
      "Attr  GAP Next ADF    Ops Mask    Notify CL",
      "  1    1  00000000    00000004    0000000000000000",
      "Revision                             1 BITS16  DECIMAL                 NS",
  };
  std::string expected;
  // Each expected line is prefixed with "\r\n", as logged lines are, so the whole log compares as
  // one string.
  for (const char* line : kLines) expected += std::string("\r\n") + line;
  EXPECT_EQ(log(), expected);
}

}  // namespace

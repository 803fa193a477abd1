// CIP class names, the registered class table and the special class
// revision table with its sources: the table, "#" argument words (from argv
// and the registry value CommandLine), automatic settings, the library's
// users and the registry values "CIPnnnRevision".
#include "comm/core/classrev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/claparams.h"
#include "comm/core/paramload.h"
#include "platform/system/registry.h"
#include "tests/comm/core/commlog.h"

namespace {

using commlog::kBase;
using commlog::put_item;

// Besides log capture, each test first wipes state that persists in the process: the library's
// registry tree, the special class table and the registered class table.
class ClassRevisions : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    // The revisions and registry values of a test before, in the same process.
    const std::string base = kBase;
    // The substr drops kBase's trailing backslash, giving the key's plain path.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, base.substr(0, base.size() - 1).c_str());
    zc::reset_special_class_table_for_test();
    as_ResetRegisteredClasses();
  }
};

// The effective revision and source of a class's row.
zc::EffectiveRevision revision_of(uint16_t classId) {
  // Scans every row and returns the first one with that class; {0xFFFF, 0xFFFF} means no row,
  // which the tests read as absent.
  for (uint16_t row = 0; row < kSpecialClassRows; ++row) {
    SpecialClassRevision r;
    zc::EffectiveRevision e;
    zc::special_class_row(row, &r, &e);
    if (r.classId == classId) return e;
  }
  return {0xFFFF, 0xFFFF};
}

// Appends a row by taking the next index and bumping count; the name keeps at most size-1
// characters, and a block is made only for a non-zero size, through as_alloc so the alloc counters
// see it and the reset frees it.
ap_RegistryEntry& add_registered(const char* name, uint16_t classId, uint16_t revision, uint16_t blockSize = 0) {
  ap_Registry* t = as_GetRegisteredClassTable();
  ap_RegistryEntry& e = t->rows[t->count++];
  std::strncpy(e.name, name, sizeof e.name - 1);
  e.classId = classId;
  e.revision = revision;
  if (blockSize) {
    e.block = static_cast<uint8_t*>(as_alloc(blockSize));
    e.blockSize = blockSize;
  }
  return e;
}

TEST_F(ClassRevisions, NamesAndTheControllerObjectList) {
  EXPECT_EQ(as_GetClassID("Symbol"), 107);
  EXPECT_EQ(as_GetClassID("I/OConnection"), 126);
  // Names compare with case, and nullptr gives the unknown id.
  EXPECT_EQ(as_GetClassID("symbol"), kUnknownClassId);  // names compare with case
  EXPECT_EQ(as_GetClassID(nullptr), kUnknownClassId);
  EXPECT_STREQ(as_LookupClassName(142), "Controller");
  EXPECT_EQ(as_LookupClassName(999), nullptr);
  EXPECT_STREQ(as_FormatUnknownClassName(999), "Class(999)");

  struct NextCase {
    uint16_t from, next;
  };
  // Pairs of start class and the class as_FindNextAcObjClass returns; at 1279 and above the answer
  // stays 1279.
  const NextCase next[] = {{142, 161}, {0, 0}, {1278, 1279}, {1279, 1279}, {1300, 1279}, {888, 1277}};
  for (const auto& c : next) EXPECT_EQ(as_FindNextAcObjClass(c.from), c.next) << c.from;
  EXPECT_EQ(as_isAcObjClass(768), 1);
  EXPECT_EQ(as_isAcObjClass(769), 0);
}

TEST_F(ClassRevisions, UnknownClassTextsBelongToTheirThread) {
  // Each thread gets its own text: the other thread's pointer differs, and mine still reads
  // Class(300) after the other formatted 301.
  const char* mine = as_FormatUnknownClassName(300);
  std::string other;
  std::thread t([&] {
    const char* theirs = as_FormatUnknownClassName(301);
    other = theirs;
    EXPECT_NE(theirs, mine);
  });
  t.join();
  EXPECT_STREQ(mine, "Class(300)");
  EXPECT_EQ(other, "Class(301)");
}

TEST_F(ClassRevisions, RegisteredClassesByNumberNameAndRevision) {
  // The three blocks are 32 + 32 + 16 = 80 bytes, the rise checked below; the reset has to bring
  // the amount back to before.
  const uint32_t before = zc::alloc_counters().amount;
  add_registered("Custom", 300, 2, 32);
  add_registered("Custom", 300, 5, 32);
  add_registered("Custom", 300, 5, 16);  // an equal revision later: the first wins
  add_registered("Big", 1300, 1);
  add_registered("Symbol", 107, 4);

  // Revision 0 picks the first row of the highest revision (row 1, revision 5, not the later row
  // 2); an exact revision picks its row, and one with no row returns the count, 5.
  EXPECT_EQ(as_FindRegisteredClass(300, 0), 1);
  EXPECT_EQ(as_FindRegisteredClass(300, 2), 0);
  EXPECT_EQ(as_FindRegisteredClass(300, 3), 5);  // the count: absent
  EXPECT_EQ(as_FindRegisteredClassByName("Custom", 5), 1);
  uint16_t index = 77;
  // A miss leaves index at 77 instead of writing it.
  EXPECT_EQ(as_isClassRegistered(301, 0, &index), 0);
  EXPECT_EQ(index, 77);
  EXPECT_EQ(as_isClassNameRegistered("Custom", 0, &index), 1);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(as_GetRegisteredClassRow(300, 0)->blockSize, 32);
  EXPECT_EQ(as_GetClassID("Custom"), 300);
  EXPECT_EQ(as_GetClassID("Big"), kUnknownClassId);  // beyond 1279
  EXPECT_STREQ(as_LookupClassName(300), "Custom");
  EXPECT_STREQ(as_LookupClassName(107), "Symbol");

  EXPECT_EQ(zc::alloc_counters().amount - before, 80u);
  as_ResetRegisteredClasses();
  EXPECT_EQ(zc::alloc_counters().amount, before);
  EXPECT_EQ(as_GetRegisteredClassTable()->count, 0);
  EXPECT_EQ(as_LookupClassName(300), nullptr);
  EXPECT_EQ(as_GetRegisteredClassTable()->rows[0].classId, 0);
}

TEST_F(ClassRevisions, RevisionsBySourceAndPriority) {
  // With 1 the table's revision is returned, 4 for 107; with 0, or for class 0 or an unknown
  // class, 1; an unknown class has special revision 0.
  EXPECT_EQ(as_GetCIPClassRevision(107, 1), 4);
  EXPECT_EQ(as_GetCIPClassRevision(107, 0), 1);
  EXPECT_EQ(as_GetCIPClassRevision(0, 1), 1);
  EXPECT_EQ(as_GetCIPClassRevision(999, 1), 1);
  EXPECT_EQ(as_GetSpecialClassRevision(999), 0);

  // Priority by source: an automatic setting replaces another automatic one but not one set by a
  // word, and a library setting overrides a word and puts the table class's mode at 3.
  as_SetAutoClassRevision(108, 7);
  EXPECT_EQ(as_GetCIPClassRevision(108, 1), 7);
  EXPECT_EQ(revision_of(108).source, REVISION_FROM_AUTO);
  as_SetAutoClassRevision(108, 6);  // automatic over automatic
  EXPECT_EQ(as_GetCIPClassRevision(108, 1), 6);

  as_SetCLAClassRevision("107_6");
  EXPECT_EQ(as_GetCIPClassRevision(107, 1), 6);
  EXPECT_EQ(revision_of(107).source, REVISION_FROM_CLA);
  as_SetAutoClassRevision(107, 5);  // a word's revision stays
  EXPECT_EQ(as_GetCIPClassRevision(107, 1), 6);

  EXPECT_EQ(as_GetSpecialClassRevision(kRevisionTableClass), 0);
  as_SetClassRevision(107, 9);
  EXPECT_EQ(as_GetCIPClassRevision(107, 1), 9);
  EXPECT_EQ(revision_of(107).source, REVISION_FROM_LIBRARY);
  EXPECT_EQ(as_GetSpecialClassRevision(kRevisionTableClass), 3);  // the table's mode: set by the library
  // A new class from the library takes the first free row, 39, which has no registry name.
  as_SetClassRevision(300, 2);
  EXPECT_EQ(as_GetCIPClassRevision(300, 1), 2);
  SpecialClassRevision row;
  zc::special_class_row(39, &row, nullptr);
  EXPECT_EQ(row.classId, 300);
  EXPECT_EQ(row.registryName, nullptr);

  // The software's own revisions never change.
  struct SoftwareCase {
    uint16_t classId, requested, revision;
  };
  // These values hold even after the overrides above: 107 still gives 4 and 300 gives 1, and
  // requested 0 gives 1.
  const SoftwareCase software[] = {{142, 1, 11}, {245, 1, 1}, {65535, 1, 0}, {142, 0, 1},
                                   {999, 1, 1},  {107, 1, 4}, {300, 1, 1},   {794, 1, 5}};
  for (const auto& c : software) {
    EXPECT_EQ(as_GetSoftwareCIPRevision(c.classId, c.requested), c.revision) << c.classId;
  }

  EXPECT_EQ(as_isExactRevisionRequired(177), 1);
  EXPECT_EQ(as_isExactRevisionRequired(178), 0);
  EXPECT_EQ(as_isTestDriverRevisionSafe(177), 0);
  // Only a class in the table can be marked revision safe, so 999 stays 0.
  as_SetTestDriverRevisionSafe(177);
  EXPECT_EQ(as_isTestDriverRevisionSafe(177), 1);
  as_SetTestDriverRevisionSafe(999);
  EXPECT_EQ(as_isTestDriverRevisionSafe(999), 0);
}

struct WordCase {
  const char* word;
  uint16_t classId;  // the class whose revision the word sets, 0: none
  uint16_t revision;
};

TEST_F(ClassRevisions, ArgumentWordsSetRevisions) {
  // The class part is cut to 39 characters, all zeros, so the word is read as class 0, the table
  // class, with revision 5.
  const std::string long_class = "#" + std::string(39, '0') + "107_5";  // the class part is cut to 39 zeros
  const WordCase cases[] = {
      {"#176_7", 176, 7},
      {"#300_2", 300, 2},
      {"#_5", kRevisionTableClass, 5},
      {"#0_8", kRevisionTableClass, 8},
      {"#0", kRevisionTableClass, 0},
      {long_class.c_str(), kRevisionTableClass, 5},
      {"#142_0", 0, 0},
      {"#301_1", 0, 0},
      {"plain", 0, 0},
  };
  // An empty or zero class sets the table class; "#142_0" and "#301_1" change nothing since their
  // revisions are below 2, and a word without '#' is ignored; class 142 is checked each time to
  // stay as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    uint16_t before142 = as_GetCIPClassRevision(142, 1);
    const char* words[] = {"prog", c.word};
    as_ApplyCLAClassRevisions(2, words);
    if (c.classId) {
      EXPECT_EQ(revision_of(c.classId).revision, c.revision);
      EXPECT_EQ(revision_of(c.classId).source, REVISION_FROM_CLA);
    }
    EXPECT_EQ(as_GetCIPClassRevision(142, 1), before142);
  }
  EXPECT_EQ(revision_of(301).revision, 0xFFFF);  // below 2: not added
  EXPECT_EQ(as_GetCIPClassRevision(107, 1), 4);
  const char* first_only[] = {"#178_9"};
  // Index 0 is skipped, so a single-word list applies nothing and 178 keeps 3.
  as_ApplyCLAClassRevisions(1, first_only);  // index 0 is the program
  EXPECT_EQ(as_GetCIPClassRevision(178, 1), 3);
}

TEST_F(ClassRevisions, FullTableRefusesNewRowsAndSaysSo) {
  // Five new classes take rows 39 to 43 and fill the table, so the list returns every row, the
  // last being 404.
  for (uint16_t c = 400; c < 405; ++c) as_SetCLAClassRevision(std::to_string(c).append("_2").c_str());
  uint16_t list[kSpecialClassRows];
  EXPECT_EQ(as_GetSpecialClassList(list), kSpecialClassRows);
  EXPECT_EQ(list[0], kRevisionTableClass);
  EXPECT_EQ(list[43], 404);

  // The refusal is logged once, and the table-class row keeps its table source, unlike the earlier
  // library setting that changed it.
  as_SetClassRevision(500, 2);
  EXPECT_EQ(commlog::count("\r\nSpecial Class Revision Table is Full!"), 1);
  EXPECT_EQ(revision_of(kRevisionTableClass).source, REVISION_FROM_TABLE);  // row 1 untouched too
  EXPECT_EQ(as_GetCIPClassRevision(500, 1), 1);

  // An unknown class is refused when the table is full, while a known class takes even revision 1.
  as_SetCLAClassRevision("501_3");
  as_SetCLAClassRevision("402_1");  // a known class takes any revision
  EXPECT_EQ(as_GetCIPClassRevision(402, 1), 1);
  clear_log();
  as_DisplaySpecialClassRevisionTable();
  EXPECT_EQ(commlog::count("\r\nThere is no more room for additional CLA entries!"), 1);
  EXPECT_EQ(commlog::count("Object Revisions less than 2"), 0);
  // The reset clears the full-table notice, so a later display no longer prints it.
  as_ResetSpecialClassFlags();
  clear_log();
  as_DisplaySpecialClassRevisionTable();
  EXPECT_EQ(commlog::count("no more room"), 0);
}

TEST_F(ClassRevisions, DisplayShowsEveryUsedRowWithItsSource) {
  // 300 is not in the table and 1 is below 2, so no row is added and the display adds the note
  // about revisions below 2.
  as_SetCLAClassRevision("300_1");  // ignored
  as_SetCLAClassRevision("176_7");
  as_DisplaySpecialClassRevisionTable();
  const std::string expected_head =
      "\r\n\r\nSpecial Class Revision Table\r\n* Exact Revision Match Required\r\n+ Test Driver is Revision Safe\r\n"
      "\r\n Class    Set From  CIP Object     Key                  Class Revision from"
      "\r\nRevision              Class        Name                 Registry Key";
  EXPECT_EQ(log().substr(0, expected_head.size()), expected_head);
  // A '*' follows a class whose exact revision is required, as for 176 and 177; the last column is
  // the registry value, 0 when none was written.
  EXPECT_EQ(commlog::count("\r\n   0       Table      65535        CIP000Revision             0"), 1);
  EXPECT_EQ(commlog::count("\r\n   7        CLA         176 *      CIP176Revision             0"), 1);
  EXPECT_EQ(commlog::count("\r\n  16       Table        177 *      CIP177Revision             0"), 1);
  EXPECT_EQ(commlog::count("\r\n   3       Table        824        CIP824Revision             0"), 1);
  // Each of the 39 table rows starts on a new line with at least two blanks; the heading lines do
  // not.
  EXPECT_EQ(commlog::count("\r\n  "), 39);
  EXPECT_EQ(commlog::count("\r\nObject Revisions less than 2 are ignored!"), 1);
}

TEST_F(ClassRevisions, WordsAndRegistryRevisionsArriveThroughParameterLoading) {
  put_item("CommandLine", "#176_7 #300_3");
  put_item("CIP107Revision", "5");
  put_item("CIP142Revision", "junk");
  CLAParams block;
  as_SetCLADefaults(&block);
  const char* argv[] = {"prog", "#177_9", "#176_8"};
  // The CommandLine item's words are applied first, then argv's, so 176 ends at 8 over the item's
  // 7; the new class 300 is added with 3.
  as_InitCLAParams(&block, 3, argv);

  EXPECT_EQ(as_GetCIPClassRevision(177, 1), 9);
  EXPECT_EQ(as_GetCIPClassRevision(176, 1), 8);  // argv after the registry words
  EXPECT_EQ(as_GetCIPClassRevision(300, 1), 3);
  EXPECT_EQ(as_GetCIPClassRevision(107, 1), 5);
  EXPECT_EQ(revision_of(107).source, REVISION_FROM_REGISTRY);
  // "junk" holds no number, so 142 keeps the table's 11, while the "5" for 107 is taken and marked
  // as from the registry.
  EXPECT_EQ(as_GetCIPClassRevision(142, 1), 11);  // no number in the value: the table's own

  clear_log();
  as_DisplaySpecialClassRevisionTable();
  EXPECT_EQ(commlog::count("\r\n   5      Reg Key       107        CIP107Revision             5"), 1);
  // A word set later wins over the registry.
  as_SetCLAClassRevision("107_6");
  EXPECT_EQ(as_GetCIPClassRevision(107, 1), 6);
}

TEST_F(ClassRevisions, WarningCountAndRowNames) {
  as_SetSRWarningCountValue(7);
  EXPECT_EQ(as_GetSRWarningCount(nullptr), 7);
  const char* name = nullptr;
  // The name is both returned and stored through the pointer; a free row (40) gives nullptr both
  // ways, and a row past the table (44) gives nullptr even with no pointer.
  EXPECT_STREQ(as_GetSpecialClassRegistryName(1, &name), "CIP067Revision");
  EXPECT_STREQ(name, "CIP067Revision");
  EXPECT_EQ(as_GetSpecialClassRegistryName(40, &name), nullptr);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(as_GetSpecialClassRegistryName(44, nullptr), nullptr);
}

}  // namespace

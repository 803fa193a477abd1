// The message table as the host registers it: every id in every language,
// inserts consistent with English, the system's own English texts, and the
// language a thread gets.
#include "server/messages/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/locale.h"
#include "platform/text/resources.h"
#include "platform/text/utf.h"

namespace {

std::vector<UINT> expected_ids() {
  std::vector<UINT> ids{100};
  for (UINT id = 302; id <= 324; ++id) ids.push_back(id);
  for (UINT id = 327; id <= 341; ++id) ids.push_back(id);
  for (UINT id = 343; id <= 496; ++id) ids.push_back(id);
  return ids;
}

const std::vector<LANGID> kLanguages{1031, 1033, 1036, 1040, 1041, 1042, 1046, 2052, 3082};

// Loads through the thread's UI language, as the later tests show. The length comes from the count
// that LoadStringW returns, not from a terminator, so an id with no text gives an empty string.
std::u16string load(UINT id) {
  char16_t buf[512];
  int n = LoadStringW(zq_messages_module(), id, buf, 512);
  return std::u16string(buf, static_cast<size_t>(n));
}

// The numbered inserts of a text (%1, %1!s!, %2!d! ...), sorted.
std::multiset<std::string> inserts(const char16_t* text) {
  std::string s = zq::to_utf8(text);
  std::multiset<std::string> out;
  // Stops one byte short of the end: a lone '%' in the last place has no digits to read.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '%') continue;
    // "%%" is a literal percent; stepping over its second '%' keeps "%%1" from counting as insert
    // 1.
    if (s[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t k = i + 1;
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
    // A '%' without digits, as in "50% full", is no insert.
    if (k == i + 1) continue;
    const std::string number = s.substr(i + 1, k - i - 1);
    // A bare "%1" means the same as "%1!s!", so both are stored as "1!s!" and compare equal across
    // languages.
    std::string conv = "!s!";
    if (k < s.size() && s[k] == '!') {
      size_t end = s.find('!', k + 1);
      if (end != std::string::npos) {
        conv = s.substr(k, end - k + 1);
        k = end + 1;
      }
    }
    out.insert(number + conv);
    // The loop's ++i then lands on k, the first character after the insert.
    i = k - 1;
  }
  return out;
}

// TearDown still runs after a failed ASSERT, so the next test on this thread starts from the
// default language.
class ThreadLanguage : public ::testing::Test {
 protected:
  void TearDown() override { SetThreadUILanguage(0); }
};

TEST(MessageTable, EveryIdInEveryLanguage) {
  HINSTANCE module = zq_messages_module();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(zq_messages_module(), module);  // registered once, same handle
  std::vector<UINT> ids(zq_messages_ids().begin(), zq_messages_ids().end());
  // The lists compare in order, so 193 ids with the gaps 325, 326 and 342, and the languages
  // sorted by number.
  EXPECT_EQ(ids, expected_ids());
  std::vector<LANGID> langs(zq_messages_languages().begin(), zq_messages_languages().end());
  EXPECT_EQ(langs, kLanguages);
  for (LANGID lang : kLanguages) {
    for (UINT id : expected_ids()) {
      const char16_t* text = zq::find_string(module, lang, id);
      ASSERT_NE(text, nullptr) << "language " << lang << " id " << id;
      EXPECT_GT(zq::u16len(text), 0u) << "language " << lang << " id " << id;
    }
    // The gap ids and 497, one past the last, have no text in any language.
    EXPECT_EQ(zq::find_string(module, lang, 325), nullptr);
    EXPECT_EQ(zq::find_string(module, lang, 342), nullptr);
    EXPECT_EQ(zq::find_string(module, lang, 497), nullptr);
  }
}

TEST(MessageTable, InsertsAndFixedTextsMatchEnglish) {
  HINSTANCE module = zq_messages_module();
  // These 13 texts must be byte for byte the English ones in every table, such as the service
  // name, ".ELG" and the registry and help paths.
  const std::set<UINT> same_everywhere{100, 329, 333, 334, 335, 336, 337, 338, 339, 340, 345, 346, 357};
  size_t translated = 0, total = 0;
  for (LANGID lang : kLanguages) {
    if (lang == 1033) continue;
    for (UINT id : expected_ids()) {
      const char16_t* en = zq::find_string(module, 1033, id);
      const char16_t* text = zq::find_string(module, lang, id);
      ASSERT_TRUE(en && text);
      // Every non-English help file name has an insert that English lacks, so it is checked as a
      // fixed text instead of against English.
      if (id == 393) {
        EXPECT_EQ(zq::u16view(text), u"\\DuvorAravor%1!s!.chm") << lang;
        continue;
      }
      EXPECT_EQ(inserts(text), inserts(en)) << "language " << lang << " id " << id;
      if (same_everywhere.count(id)) {
        EXPECT_EQ(zq::u16view(text), zq::u16view(en)) << "language " << lang << " id " << id;
      } else {
        ++total;
        // A bool adds 0 or 1. There are 8 languages × 179 texts, so total is 1432, and the check
        // below needs translated ≥ 1146.
        translated += zq::u16view(text) != zq::u16view(en);
      }
    }
  }
  // Real translations, not English copies (a few words such as "ERROR" or
  // the trigger operators are the same).
  EXPECT_GT(translated * 10, total * 8);
}

// A plain TEST with only EXPECTs, so the reset at the end is always reached.
TEST(MessageTable, EnglishTextsAsWritten) {
  SetThreadUILanguage(1033);
  const std::map<UINT, std::u16string> cases{
      {100, u"ZoltraService"},
      {304, u"This interface is for internal use only."},
      {320, u"Unknown Error Code:"},
      {329, u".ELG"},
      {332, u"Your Hard Drive is about full (less than 100MB remaining)."},
      {333, u"Software\\Kemberlin Software\\Duvor Aravor"},
      {346, u"C:\\Program Files\\Kemberlin Software\\Duvor Aravor\\Help"},
      {357, u"Software\\Kemberlin Software\\Duvor Aravor\\Communications\\LogFilePath"},
      {359, u"%1!s! EQU %2!s! %3!s! "},
      {366, u"Slope of %1!s! is positive %2!s! %3!s! "},
      {367, u"Slope of %1!s! is negative %2!s! %3!s!"},
      {371, u"(%1!s! AND %2!s!) != 0 %3!s! "},
      {376, u"Controller Name:,\"%1!s!\"\n"},
      {379, u"Sample Period:,\"%1!d!\" ms\n"},
      {382, u"No Trigger\n"},
      {388, u"Header:,Date,Time,%1!s!\n"},
      {393, u"\\DuvorAravor.chm"},
      {397, u"Internal Object Identifier(IOI) segment error"},
      {403, u"Device's mode/state does not allow object to perform service"},
      {435, u"Incompatible controller type in nonvolatile memory image.  Load not permitted"},
      {444, u"Operation is not allowed in the current module redundancy state"},
      {480, u"Routing failure - The path to the device could not be followed."},
      {490, u"Telvaro returned error 1540."},
      {496, u"Interrupted capture repaired - Its header and container entry now match the records in its file."},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(load(id), text) << "id " << id;
  SetThreadUILanguage(0);
}

TEST_F(ThreadLanguage, ThreadGetsItsLanguageOrFallsBackToEnglish) {
  SetThreadUILanguage(1031);
  // 1031 selects the German table for this thread only.
  EXPECT_EQ(load(304), u"Diese Schnittstelle ist nur für den internen Gebrauch bestimmt.");
  EXPECT_EQ(load(393), u"\\DuvorAravor%1!s!.chm");
  EXPECT_EQ(load(333), u"Software\\Kemberlin Software\\Duvor Aravor");

  // Another thread keeps its own (default, English) language meanwhile.
  std::u16string other;
  // A new thread starts with the default language, which loads English, whatever this thread set.
  std::thread([&] { other = load(304); }).join();
  EXPECT_EQ(other, u"This interface is for internal use only.");

  SetThreadUILanguage(1033);
  EXPECT_EQ(load(304), u"This interface is for internal use only.");
  SetThreadUILanguage(0x0419);  // Russian: no table, English
  EXPECT_EQ(load(304), u"This interface is for internal use only.");
  SetThreadUILanguage(0x080A);  // Spanish (Mexico): the Spanish table
  // 0x080A and 3082 (0x0C0A) share primary language 0x0A in their low ten bits. The table's own
  // text is compared so the Spanish text need not be written out here.
  EXPECT_EQ(load(304), zq::u16view(zq::find_string(zq_messages_module(), 3082, 304)));
  SetThreadUILanguage(0x0807);  // German (Switzerland): the German table
  // 0x0807 and 1031 (0x0407) share primary language 0x07.
  EXPECT_EQ(load(330), u"Daten fehlen");
  SetThreadUILanguage(1041);
  EXPECT_EQ(load(304), u"このインターフェイスは内部使用専用です。");
}

TEST_F(ThreadLanguage, ResourceInstanceServesNullModule) {
  // With this set, a null module handle loads from the message table.
  zq::set_resource_instance(zq_messages_module());
  EXPECT_EQ(zq::resource_instance(), zq_messages_module());
  SetThreadUILanguage(1036);
  char16_t buf[64];
  ASSERT_GT(LoadStringW(nullptr, 302, buf, 64), 0);
  EXPECT_EQ(std::u16string(buf), u"Cet objet n'a pas encore de nom.");
  char narrow[64];
  // The narrow load gives the same French table as UTF-8 bytes; "ERREUR" is plain ASCII.
  ASSERT_GT(LoadStringA(nullptr, 324, narrow, 64), 0);
  EXPECT_STREQ(narrow, "ERREUR");
  // Clears the instance so later tests see null modules unresolved again.
  zq::set_resource_instance(nullptr);
}

}  // namespace

// String resources: registration, LoadStringW/LoadStringA size rules and
// errors, on small tables of our own.
#include "platform/text/resources.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/system/lasterror.h"
#include "platform/text/locale.h"

namespace {

char g_module_a;
char g_module_b;  // never given a table: a module without strings
char g_module_c;  // gets its tables in RegistrationRules
HINSTANCE module_a() { return &g_module_a; }

class Resources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const zq::StringEntry english[] = {{1, u"Hello"}, {2, u""}, {3, u"ab\u00e9\u65e5z"}};
    const zq::StringEntry german[] = {{1, u"Hallo"}};
    ASSERT_TRUE(zq::register_string_table(module_a(), 1033, english, 3));
    ASSERT_TRUE(zq::register_string_table(module_a(), 1031, german, 1));
  }
  void SetUp() override { SetThreadUILanguage(1033); }
  void TearDown() override { SetThreadUILanguage(0); }
};

TEST_F(Resources, WideCopyTruncatesAndTerminates) {
  struct Case {
    int chars;
    int result;
    std::u16string text;
  };
  const Case cases[] = {{32, 5, u"Hello"}, {6, 5, u"Hello"}, {5, 4, u"Hell"}, {2, 1, u"H"}, {1, 0, u""}};
  for (const Case& c : cases) {
    char16_t buf[64];
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(LoadStringW(module_a(), 1, buf, c.chars), c.result) << c.chars;
    EXPECT_EQ(std::u16string(buf), c.text) << c.chars;
    EXPECT_EQ(buf[c.chars], u'#') << "wrote past the buffer, chars " << c.chars;
  }
}

TEST_F(Resources, ZeroSizeGivesReadOnlyPointer) {
  const char16_t* p = nullptr;
  EXPECT_EQ(LoadStringW(module_a(), 1, reinterpret_cast<LPWSTR>(&p), 0), 5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::u16string(p), u"Hello");
  // Stable: the same text again.
  const char16_t* q = nullptr;
  LoadStringW(module_a(), 1, reinterpret_cast<LPWSTR>(&q), 0);
  EXPECT_EQ(p, q);
  q = u"x";
  EXPECT_EQ(LoadStringW(module_a(), 99, reinterpret_cast<LPWSTR>(&q), 0), 0);
  EXPECT_EQ(q, nullptr);
}

TEST_F(Resources, MissingStringsAndBadArguments) {
  char16_t buf[8] = u"xxxxxxx";
  SetLastError(0);
  EXPECT_EQ(LoadStringW(module_a(), 99, buf, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(buf[0], u'\0');
  SetLastError(0);
  EXPECT_EQ(LoadStringW(&g_module_b, 1, buf, 8), 0);  // module without tables
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(LoadStringW(module_a(), 2, buf, 8), 0);  // empty text
  EXPECT_EQ(LoadStringW(module_a(), 1, nullptr, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(LoadStringW(module_a(), 1, buf, -1), 0);
  char narrow[8];
  EXPECT_EQ(LoadStringA(module_a(), 1, narrow, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(LoadStringA(module_a(), 99, narrow, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
}

TEST_F(Resources, NarrowCopyNeverSplitsACharacter) {
  // "ab\u00e9\u65e5z" is a b (2 bytes) (3 bytes) z in UTF-8: 8 bytes.
  struct Case {
    int chars;
    std::string text;
  };
  const Case cases[] = {{9, "ab\xC3\xA9\xE6\x97\xA5z"},
                        {8, "ab\xC3\xA9\xE6\x97\xA5"},
                        {7, "ab\xC3\xA9"},
                        {5, "ab\xC3\xA9"},
                        {4, "ab"},
                        {1, ""}};
  for (const Case& c : cases) {
    char buf[16];
    std::fill(std::begin(buf), std::end(buf), '#');
    EXPECT_EQ(LoadStringA(module_a(), 3, buf, c.chars), static_cast<int>(c.text.size())) << c.chars;
    EXPECT_EQ(std::string(buf), c.text) << c.chars;
    EXPECT_EQ(buf[c.chars], '#') << c.chars;
  }
}

TEST_F(Resources, LanguageChainFallsBackPerId) {
  char16_t buf[16];
  SetThreadUILanguage(1031);
  LoadStringW(module_a(), 1, buf, 16);
  EXPECT_EQ(std::u16string(buf), u"Hallo");
  LoadStringW(module_a(), 3, buf, 16);  // not in German: English
  EXPECT_EQ(std::u16string(buf), u"ab\u00e9\u65e5z");
  SetThreadUILanguage(0x0C07);  // German (Austria)
  LoadStringW(module_a(), 1, buf, 16);
  EXPECT_EQ(std::u16string(buf), u"Hallo");
}

TEST_F(Resources, RegistrationRules) {
  const zq::StringEntry dup[] = {{1, u"a"}, {1, u"b"}};
  SetLastError(0);
  EXPECT_FALSE(zq::register_string_table(&g_module_b, 1033, dup, 2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(zq::find_string(&g_module_b, 1033, 1), nullptr);  // nothing registered
  EXPECT_FALSE(zq::register_string_table(nullptr, 1033, dup, 1));
  EXPECT_FALSE(zq::register_string_table(&g_module_b, 1033, nullptr, 1));

  const zq::StringEntry again[] = {{1, u"Other"}};
  EXPECT_FALSE(zq::register_string_table(module_a(), 1033, again, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(std::u16string(zq::find_string(module_a(), 1033, 1)), u"Hello");

  // Texts are copied: the caller's storage may go away.
  {
    std::u16string temp = u"Temporary";
    const zq::StringEntry entries[] = {{7, temp.c_str()}, {8, nullptr}};
    ASSERT_TRUE(zq::register_string_table(&g_module_c, 1036, entries, 2));
    temp.assign(u"XXXXXXXXX");
  }
  EXPECT_EQ(std::u16string(zq::find_string(&g_module_c, 1036, 7)), u"Temporary");
  EXPECT_EQ(std::u16string(zq::find_string(&g_module_c, 1036, 8)), u"");
  // Only a French table: an English thread finds no text, a French one does.
  char16_t buf[16];
  EXPECT_EQ(LoadStringW(&g_module_c, 7, buf, 16), 0);
  SetThreadUILanguage(1036);
  EXPECT_EQ(LoadStringW(&g_module_c, 7, buf, 16), 9);
}

}  // namespace

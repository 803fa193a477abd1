// Error objects and message texts: the code-to-message table, published
// error objects, help files per language, log texts.
#include "support/errinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com/com.h"
#include "platform/system/registry.h"
#include "platform/text/locale.h"
#include "platform/text/resources.h"
#include "server/messages/messages.h"

namespace {

std::u16string text_of(const CBstr& s) { return std::u16string(s.View()); }

// The folder expected when the registry holds no help path; kProductKey is the key the tests
// delete and write.
const char16_t kHelpDefault[] = u"C:\\Program Files\\Kemberlin Software\\Duvor Aravor\\Help";
const char kProductKey[] = "Software\\Kemberlin Software\\Duvor Aravor";

// The help folder is a registry value of the process's registry: each test
// starts without it (the default applies) and removes what it wrote.
class ErrInfo : public ::testing::Test {
 protected:
  // Deleting the key first makes the default help folder apply, and the messages module must be
  // set for any text to load.
  void SetUp() override {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kProductKey);
    zq::set_resource_instance(zq_messages_module());
  }
  // ReportError leaves the thread switched to the language it reported in, so the thread is reset
  // to 1033 here, and the error object and registry key are cleared for the next test.
  void TearDown() override {
    ::SetErrorInfo(0, nullptr);
    SetThreadLanguage(1033);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kProductKey);
  }
  // Taking the thread's error object removes it, so a second call finds nothing; the GetErrorText
  // test relies on that.
  static CErrInfo published() {
    CErrInfo info;
    EXPECT_EQ(info.GetErrorInfo(), S_OK);
    return info;
  }
};

// Every row of the code table: codes map to their ids and to the English
// text of that id, in one walk over all codes of each row.
TEST_F(ErrInfo, EveryTableCodeGivesItsMessage) {
  // An inclusive range of codes and the id of its first code; each later code adds one, e.g.
  // 0x80042536 in the row starting at 0x80042534 with 348 expects 348 + 2 = 350.
  struct Row {
    uint32_t first, last;
    UINT id;
  };
  const Row rows[] = {
      {0x8004F001, 0x8004F001, 303}, {0x8004F002, 0x8004F002, 302}, {0x8004F003, 0x8004F003, 318},
      {0x8004F004, 0x8004F004, 319}, {0x8004F005, 0x8004F005, 305}, {0x8004F006, 0x8004F006, 304},
      {0x8004F007, 0x8004F007, 306}, {0x8004F008, 0x8004F008, 307}, {0x8004F009, 0x8004F009, 308},
      {0x8004F00A, 0x8004F00A, 309}, {0x8004F00B, 0x8004F00B, 310}, {0x8004F00C, 0x8004F00C, 311},
      {0x8004F00D, 0x8004F00D, 312}, {0x8004F00E, 0x8004F00E, 313}, {0x8004F00F, 0x8004F00F, 314},
      {0x8004F010, 0x8004F010, 315}, {0x8004F011, 0x8004F011, 316}, {0x8004F012, 0x8004F012, 317},
      {0x8004F013, 0x8004F013, 341}, {0x8004F014, 0x8004F014, 332}, {0x8004F015, 0x8004F015, 347},
      {0x8004F016, 0x8004F016, 353}, {0x8004F017, 0x8004F017, 354}, {0x8004F018, 0x8004F018, 355},
      {0x8004F019, 0x8004F019, 358}, {0x80042501, 0x80042501, 356}, {0x80042509, 0x80042509, 344},
      {0x8004250D, 0x8004250D, 343}, {0x80042534, 0x80042538, 348}, {0x80042980, 0x80042987, 395},
      {0x80042989, 0x80042999, 403}, {0x8004299B, 0x800429A7, 420}, {0x800429AB, 0x800429AC, 433},
      {0x800429AF, 0x800429B2, 435}, {0x800429B3, 0x800429B3, 442}, {0x800429B4, 0x800429B6, 439},
      {0x800429EE, 0x800429EE, 444}, {0x800429F4, 0x800429F4, 443}, {0x80042000, 0x80042000, 445},
      {0x80042016, 0x80042016, 446}, {0x80042034, 0x80042034, 447}, {0x80042502, 0x80042502, 448},
      {0x80042504, 0x80042504, 449}, {0x80042507, 0x80042508, 450}, {0x8004250A, 0x8004250C, 452},
      {0x8004250E, 0x80042519, 455}, {0x8004251A, 0x8004251A, 467}, {0x8004251F, 0x80042524, 468},
      {0x80042526, 0x8004252A, 474}, {0x8004252C, 0x80042533, 479}, {0x80042539, 0x80042539, 487},
      {0x80042544, 0x80042544, 488}, {0x80042547, 0x80042549, 489}, {0x8004254D, 0x8004254D, 492},
      {0x800426FF, 0x800426FF, 493}, {0x8004F064, 0x8004F065, 494},
  };
  // Counts every code visited, so a dropped or shortened row fails the total of 134 checked after
  // the loop.
  size_t codes = 0;
  for (const Row& r : rows) {
    for (uint32_t c = r.first; c <= r.last; ++c, ++codes) {
      const UINT want = r.id + (c - r.first);
      const HRESULT code = static_cast<HRESULT>(c);
      EXPECT_EQ(ZqMessageIdOf(code), want) << std::hex << c;
      CBstr text;
      UINT id = 0;
      LoadErrorMessage(code, text, id, 1033);
      EXPECT_EQ(id, want) << std::hex << c;
      // The expected text comes straight from the module's string table for 1033, so this walk
      // needs no English text of its own.
      EXPECT_EQ(text_of(text), zq::u16view(zq::find_string(zq_messages_module(), 1033, want))) << std::hex << c;
    }
  }
  EXPECT_EQ(codes, 25u + 3 + 5 + 8 + 17 + 13 + 2 + 4 + 1 + 3 + 2 + 51);
  // Codes between the rows have none.
  for (uint32_t c : {0x8004F000u, 0x8004F01Au, 0x8004F063u, 0x8004F066u, 0x80042988u, 0x8004299Au, 0x800429A8u,
                     0x800429ADu, 0x800429B7u, 0x80042505u, 0x8004251Bu, 0x80042525u, 0x8004252Bu, 0x8004253Au})
    EXPECT_EQ(ZqMessageIdOf(static_cast<HRESULT>(c)), 0u) << std::hex << c;
}

TEST_F(ErrInfo, CodesWithoutARowGiveTheUnknownText) {
  // None of these codes lies in a row, so each gets id 320 and the unknown text.
  for (uint32_t c : {0x8004F066u, 0x12345678u, 0x80042988u}) {
    CBstr text;
    UINT id = 0;
    LoadErrorMessage(static_cast<HRESULT>(c), text, id, 1033);
    EXPECT_EQ(id, 320u);
    char16_t hex[16];
    // Eight lowercase hex digits after 0x, e.g. 0x8004F066 becomes "0x8004f066".
    swprintf(hex, 16, u"0x%08x", c);
    EXPECT_EQ(text_of(text), u"Unknown Error Code: " + std::u16string(hex));
  }
  // Without a message table the text is still there.
  zq::set_resource_instance(nullptr);
  CBstr text;
  UINT id = 0;
  LoadErrorMessage(ZQ_E_INTERNALUSEONLY, text, id, 1033);
  EXPECT_EQ(id, 320u);
  EXPECT_EQ(text_of(text), u"Unknown Error Code: 0x8004f006");
}

TEST_F(ErrInfo, SystemCodes) {
  CBstr text;
  // id starts at 99 to show that each call overwrites it, 0 included.
  UINT id = 99;
  LoadErrorMessage(5, text, id, 1033);
  EXPECT_EQ(id, 394u);
  EXPECT_EQ(text.Find(u"Access is denied."), 0);
  LoadErrorMessage(112, text, id, 1033);
  EXPECT_EQ(id, 332u);
  // Here no id is assigned, yet a nonempty text still comes back.
  LoadErrorMessage(2, text, id, 1033);
  EXPECT_EQ(id, 0u);
  EXPECT_GT(text.Length(), 0);
}

TEST_F(ErrInfo, ReportErrorEnglish) {
  // ReportError returns the code it was given, and the published object carries an empty source
  // and a null GUID.
  EXPECT_EQ(ReportError(ZQ_E_INTERNALUSEONLY, 1033), ZQ_E_INTERNALUSEONLY);
  CErrInfo info = published();
  EXPECT_TRUE(info.IsFilled());
  EXPECT_EQ(text_of(info.Description()), u"This interface is for internal use only.");
  EXPECT_EQ(info.HelpContext(), 304u);
  EXPECT_EQ(text_of(info.HelpFile()), std::u16string(kHelpDefault) + u"\\DuvorAravor.chm");
  EXPECT_TRUE(info.Guid() == GUID_NULL);
  EXPECT_EQ(info.Source().Length(), 0);
  // The default folder was written into the registry.
  char path[200] = {};
  DWORD size = sizeof path;
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key), 0);
  ASSERT_EQ(RegQueryValueExA(key, "Help Path", nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size), 0);
  RegCloseKey(key);
  EXPECT_EQ(zq::utf8_to_utf16(path), kHelpDefault);
}

TEST_F(ErrInfo, GermanThreadGetsGermanTextAndHelpFile) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  // Nine bytes hold the eight characters of D:\Hilfe and the terminating zero.
  ASSERT_EQ(RegSetValueExA(key, "Help Path", 0, REG_SZ, reinterpret_cast<const BYTE*>("D:\\Hilfe"), 9), 0);
  RegCloseKey(key);
  ReportError(ZQ_E_INTERNALUSEONLY, 1031);
  CErrInfo info = published();
  EXPECT_EQ(text_of(info.Description()), u"Diese Schnittstelle ist nur für den internen Gebrauch bestimmt.");
  EXPECT_EQ(info.HelpContext(), 304u);
  EXPECT_EQ(text_of(info.HelpFile()), u"D:\\Hilfe\\DuvorAravorDEU.chm");
  EXPECT_EQ(GetThreadUILanguage(), 1031);  // the thread stays switched
  // A later English report on the same thread is English again.
  ReportError(ZQ_E_NONAME, 1033);
  EXPECT_EQ(text_of(published().Description()), u"This object does not have a name yet.");
}

TEST_F(ErrInfo, HelpFileLanguageRule) {
  struct Case {
    LCID lcid;
    const char16_t* code;
    const char16_t* file;
  };
  // Only 1033 gets the bare file name; 3082 maps to ENU and still gets the ENU suffix.
  const Case cases[] = {{1033, u"ENU", u"\\DuvorAravor.chm"},    {1031, u"DEU", u"\\DuvorAravorDEU.chm"},
                        {3082, u"ENU", u"\\DuvorAravorENU.chm"}, {1036, u"FRA", u"\\DuvorAravorFRA.chm"},
                        {1040, u"ITA", u"\\DuvorAravorITA.chm"}, {1041, u"JPN", u"\\DuvorAravorJPN.chm"},
                        {1042, u"KOR", u"\\DuvorAravorKOR.chm"}, {1046, u"PTB", u"\\DuvorAravorPTB.chm"},
                        {2052, u"CHS", u"\\DuvorAravorCHS.chm"}};
  for (const Case& c : cases) {
    EXPECT_EQ(std::u16string(GetHelpLanguageCode(c.lcid)), c.code);
    ReportError(E_FAIL, c.lcid);
    CErrInfo info = published();
    EXPECT_EQ(text_of(info.HelpFile()), std::u16string(kHelpDefault) + c.file) << c.lcid;
  }
  // These two languages are checked for their code only, not for a help file.
  EXPECT_EQ(std::u16string(GetHelpLanguageCode(1034)), u"ESP");
  EXPECT_EQ(std::u16string(GetHelpLanguageCode(2057)), u"ENU");
}

TEST_F(ErrInfo, ZeroPublishesNothingAndUnknownCodesGetContext320) {
  // A zero code publishes nothing and is returned unchanged, so reading the error object then
  // fails with E_FAIL.
  EXPECT_EQ(ReportError(0, 1033), 0);
  CErrInfo none;
  EXPECT_EQ(none.GetErrorInfo(), E_FAIL);
  EXPECT_FALSE(none.IsFilled());

  ReportError(0x12345678, 1033);
  CErrInfo info = published();
  EXPECT_EQ(text_of(info.Description()), u"Unknown Error Code: 0x12345678");
  EXPECT_EQ(info.HelpContext(), 320u);
  ReportError(0x8004F066, 1033);
  EXPECT_EQ(published().HelpContext(), 320u);
}

TEST_F(ErrInfo, GetErrorTextLeavesTheErrorObjectForTheClient) {
  CBstr text;
  ReportError(ZQ_E_ACCESSDENIED, 1033);
  // GetErrorText reads the thread's error object without removing it; code 0 gives "Succeeded".
  GetErrorText(0, text);
  EXPECT_EQ(text_of(text), u"Succeeded");
  GetErrorText(ZQ_E_ACCESSDENIED, text);
  EXPECT_EQ(text_of(text), u"Access Duvor Aravor Denied.");
  EXPECT_EQ(text_of(published().Description()), u"Access Duvor Aravor Denied.");
  // With the object gone, this code gives the unknown text, although it has a row in the table.
  GetErrorText(ZQ_E_ACCESSDENIED, text);  // the object was taken above
  EXPECT_EQ(text_of(text), u"Unknown Error Code: 0x8004f015");
}

TEST_F(ErrInfo, ErrInfoFieldsRoundTrip) {
  CErrInfo info;
  EXPECT_EQ(info.SetGUID(u"{12345678-1234-1234-1234-123456789ABC}"), S_OK);
  // A malformed GUID text fails with CO_E_CLASSSTRING and leaves the GUID null, even after the
  // valid one set just before.
  EXPECT_EQ(info.SetGUID(u"not a guid"), CO_E_CLASSSTRING);
  EXPECT_TRUE(info.Guid() == GUID_NULL);
  info.SetGUID(zq::guid("{12345678-1234-1234-1234-123456789ABC}"));
  EXPECT_EQ(text_of(info.GuidText()), u"{12345678-1234-1234-1234-123456789ABC}");
  info.SetDescription(u"d");
  info.SetHelpFile(u"h");
  info.SetSource(u"s");
  info.SetHelpContext(7);
  // Publishing and reading back must keep all five fields; Clear then empties them, leaving the
  // description null rather than empty.
  ASSERT_EQ(info.SetErrorInfo(), S_OK);
  CErrInfo back = published();
  EXPECT_EQ(text_of(back.Description()), u"d");
  EXPECT_EQ(text_of(back.HelpFile()), u"h");
  EXPECT_EQ(text_of(back.Source()), u"s");
  EXPECT_EQ(back.HelpContext(), 7u);
  EXPECT_EQ(text_of(back.GuidText()), u"{12345678-1234-1234-1234-123456789ABC}");
  back.Clear();
  EXPECT_FALSE(back.IsFilled());
  EXPECT_TRUE(back.Description().IsNull());
}

}  // namespace

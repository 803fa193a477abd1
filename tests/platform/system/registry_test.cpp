/*
 * Tests a registry implemented over a store file, called through Win32-style functions. The tests
 * cover result codes, buffer sizing in narrow and wide calls, case-insensitive names that keep
 * their stored case, path parsing, default values, text conversion, the HKEY_CLASSES_ROOT mapping,
 * enumeration order and use from many threads. The Registry fixture gives each of its tests a key
 * under HKCU\Software\Test, plus helpers that write DWORD and string values and create subkeys
 * below it. The RegistryStore and ZqReg tests run helper programs and the zq-reg tool, choosing
 * the store file through ZQ_REGISTRY, and read their output and exit status through capture. They
 * then check the results against what this process reads back.
 */
#include "platform/system/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/utf.h"
#include "tests/testlib/zqtest.h"

namespace {

// A key under HKCU\Software\Test, deleted with its tree at the end.
class Registry : public ::testing::Test {
 protected:
  // Creates or opens the test key with full access. The subkey and value counts the tests assert
  // assume the key starts empty, which the tree deletion in TearDown leaves for the next test.
  void SetUp() override {
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disp),
              ERROR_SUCCESS);
  }
  // The handle is closed before the tree is deleted. The tree deletion removes every subkey and
  // value a test left behind, including keys whose handles the test never closed.
  void TearDown() override {
    RegCloseKey(key);
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Test");
  }
  void set_dword(HKEY k, const char* name, DWORD v) {
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), ERROR_SUCCESS);
  }
  // The size passed includes the terminator, so "Ofen 7" is stored as 6 characters plus 1, which
  // is 7 bytes.
  void set_sz(HKEY k, const char* name, const std::string& text) {
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
  }
  // Creates the subkey (any depth, such as "B\\C") below the test key. It returns a handle the
  // caller must close. On failure the EXPECT records it and the returned handle is null.
  HKEY make(const char* sub) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExA(key, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    return k;
  }
  // Handle to HKCU\Software\Test, owned by the fixture from SetUp to TearDown.
  HKEY key = nullptr;
};

// Runs a shell command and returns everything it writes to stdout; the caller adds "2>&1" or
// "2>/dev/null" to decide what happens to stderr. The status receives the exit code, or -1 when
// the child did not exit normally. If popen fails, an empty string is returned and the status is
// left as the caller set it.
std::string capture(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the child and yields the raw wait status, which the WIFEXITED and WEXITSTATUS
  // macros decode.
  int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Runs the same checks through the A and W calls. Sizes are in bytes of the call's own width:
// "Ofen 7" with its terminator is 7 bytes narrow and 7 × 2 = 14 bytes wide.
TEST_F(Registry, QueryResultCodesAndSizesForBothWidths) {
  set_sz(key, "Name", "Ofen 7");  // 7 bytes narrow, 14 bytes wide
  set_dword(key, "Rate", 250);

  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    // The wide branch converts the value name to UTF-16, so both widths look up the same value.
    auto query = [&](const char* name, DWORD* type, BYTE* data, DWORD* size) {
      return wide ? RegQueryValueExW(key, zq::to_utf16(name).c_str(), nullptr, type, data, size)
                  : RegQueryValueExA(key, name, nullptr, type, data, size);
    };
    const DWORD text_size = wide ? 14 : 7;
    DWORD type = 0, size = 0;
    // Size only.
    EXPECT_EQ(query("Name", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, text_size);
    // Too small: 234 with the needed size, nothing written; never "not found".
    BYTE buf[64];
    // Filling the buffer with 0xAA makes it visible whether an ERROR_MORE_DATA call wrote
    // anything: buf[0] must still be 0xAA.
    std::memset(buf, 0xAA, sizeof buf);
    size = 3;
    EXPECT_EQ(query("Name", &type, buf, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, text_size);
    EXPECT_EQ(buf[0], 0xAA);
    size = 0;
    // A buffer with size 0 is still "too small", not a size-only query, because the data pointer
    // is not null.
    EXPECT_EQ(query("Name", &type, buf, &size), ERROR_MORE_DATA);
    // Exact size works.
    size = text_size;
    EXPECT_EQ(query("Name", &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, text_size);
    // Missing value: 2, whatever the buffer.
    size = sizeof buf;
    EXPECT_EQ(query("Missing", &type, buf, &size), ERROR_FILE_NOT_FOUND);
    // When the value is missing, the not-found result wins over the buffer check, even with size
    // 0.
    size = 0;
    EXPECT_EQ(query("Missing", &type, buf, &size), ERROR_FILE_NOT_FOUND);
    // DWORD.
    DWORD v = 0;
    size = sizeof v;
    EXPECT_EQ(query("Rate", &type, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(v, 250u);
    // A DWORD needs 4 bytes; offering 2 yields ERROR_MORE_DATA with the full 4 reported back.
    size = 2;
    EXPECT_EQ(query("Rate", &type, reinterpret_cast<BYTE*>(&v), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    // Data without a size is a bad call; neither is an existence check.
    EXPECT_EQ(query("Rate", nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(query("Rate", nullptr, nullptr, nullptr), ERROR_SUCCESS);
  }
}

TEST_F(Registry, KeyResultCodes) {
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(key, "Nope", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(key, "Nope\\Deeper", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);

  // Unknown and closed handles.
  DWORD size = 0;
  // An arbitrary pointer value that no open call returned must be rejected as a handle, not
  // dereferenced.
  HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
  EXPECT_EQ(RegQueryValueExA(bogus, "x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  // A second handle value that no open call returned, also expected to give ERROR_INVALID_HANDLE.
  EXPECT_EQ(RegQueryValueExA(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000004u)), "x", nullptr, nullptr,
                             nullptr, &size),
            ERROR_INVALID_HANDLE);
  HKEY a = make("A");
  EXPECT_EQ(RegCloseKey(a), ERROR_SUCCESS);
  // A second close of the same handle fails, and later use of it (the RegSetValueExA below) fails
  // the same way.
  EXPECT_EQ(RegCloseKey(a), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegSetValueExA(a, "x", 0, REG_DWORD, nullptr, 0), ERROR_INVALID_HANDLE);
  // Closing a hive root handle reports success and leaves the root usable: HKEY_LOCAL_MACHINE is
  // still used further down in this test.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

  // A key with subkeys cannot be deleted; its tree can.
  HKEY b = make("B\\C");
  RegCloseKey(b);
  // RegDeleteKeyA removes only a leaf key. B must wait until B\C is gone, and a third delete finds
  // nothing.
  EXPECT_EQ(RegDeleteKeyA(key, "B"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(key, "B\\C"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(key, "B"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(key, "B"), ERROR_FILE_NOT_FOUND);

  // A handle whose key was deleted meanwhile (even when re-created since).
  HKEY d = make("D");
  set_dword(d, "v", 1);
  EXPECT_EQ(RegDeleteTreeA(key, "D"), ERROR_SUCCESS);
  // Re-creating "D" gives a new key at the same path; the old handle d stays tied to the deleted
  // key and does not follow the path.
  HKEY again = make("D");
  size = 4;
  DWORD v;
  // Each kind of call through the stale handle (query, set, create and enumerate) reports
  // ERROR_KEY_DELETED rather than not-found.
  EXPECT_EQ(RegQueryValueExA(d, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExA(d, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_KEY_DELETED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExA(d, "S", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_KEY_DELETED);
  char name[32];
  DWORD cch = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(d, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  RegCloseKey(d);
  RegCloseKey(again);

  // Hive roots stay, whichever way they are named.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
  // Neither an empty subkey on a root handle nor a null subkey on a handle opened to the root
  // itself may delete a hive.
  HKEY root = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, &root), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(root, nullptr), ERROR_ACCESS_DENIED);
  RegCloseKey(root);

  // Value deletion.
  set_dword(key, "gone", 1);
  // Value names match without case, so deleting "GONE" removes "gone" and a second delete finds
  // nothing.
  EXPECT_EQ(RegDeleteValueA(key, "GONE"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "gone"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, CreateDispositionPathsAndDeleteTree) {
  HKEY k = nullptr;
  DWORD disp = 0;
  // A single create builds all three missing levels, and the disposition reports the leaf as new.
  ASSERT_EQ(RegCreateKeyExA(key, "One\\Two\\Three", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  set_dword(k, "deep", 3);
  RegCloseKey(k);
  // The same path in other case and with a trailing separator finds the existing key, so the
  // disposition is REG_OPENED_EXISTING_KEY.
  ASSERT_EQ(RegCreateKeyExA(key, "one\\TWO\\three\\", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(k);
  // Intermediate keys exist; doubled and trailing separators are ignored.
  for (const char* path : {"One", "One\\Two", "One\\\\Two\\Three\\", "one\\two\\three"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(RegOpenKeyExA(key, path, 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // An empty subkey opens the same key again, as a new handle.
  HKEY same = nullptr;
  // The new handle differs from key but reaches the same data: the value "deep" written earlier is
  // read through it.
  ASSERT_EQ(RegOpenKeyExA(key, "", 0, KEY_READ, &same), ERROR_SUCCESS);
  EXPECT_NE(same, key);
  HKEY via = nullptr;
  ASSERT_EQ(RegOpenKeyExA(same, "One\\Two\\Three", 0, KEY_READ, &via), ERROR_SUCCESS);
  DWORD v = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(via, "deep", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 3u);
  RegCloseKey(via);
  RegCloseKey(same);
  // A subkey text may not start with a separator when creating.
  EXPECT_EQ(RegCreateKeyExA(key, "\\Lead", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp), ERROR_BAD_PATHNAME);

  // Delete tree with a subkey removes it all; with none it empties the key but keeps it.
  set_dword(key, "top", 1);
  EXPECT_EQ(RegDeleteTreeA(key, "One"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(key, "One", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  HKEY x = make("X\\Y");
  RegCloseKey(x);
  EXPECT_EQ(RegDeleteTreeA(key, nullptr), ERROR_SUCCESS);
  // Both counts start at 9 so that a call which leaves them untouched cannot pass the zero checks
  // by chance.
  DWORD subkeys = 9, values = 9;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 0u);
  EXPECT_EQ(RegDeleteTreeA(key, "Missing"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
  struct Case {
    const char* created;
    const char* looked_up;
  };
  // Each case pairs a created name with a lookup name that differs only in letter case, including
  // non-ASCII letters in two-byte UTF-8. In the ß case only the ASCII letters change case; ß
  // itself is unchanged.
  const Case cases[] = {
      {"TrendGroup", "TRENDGROUP"},
      {"\xC3\x84rger", "\xC3\xA4RGER"},  // Ärger / äRGER
      {"Stra\xC3\x9F"
       "e",
       "STRA\xC3\x9F"
       "E"},                                                                     // ß stays ß
      {"\xC5\xB8n", "\xC3\xBFN"},                                                // Ÿn / ÿN
      {"\xD0\x9F\xD0\xB5\xD1\x87\xD1\x8C", "\xD0\xBF\xD0\x95\xD0\xA7\xD0\xAC"},  // Печь / пЕЧЬ
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created);
    HKEY k = make(c.created);
    set_dword(k, c.created, 7);
    HKEY again = nullptr;
    ASSERT_EQ(RegOpenKeyExA(key, c.looked_up, 0, KEY_READ, &again), ERROR_SUCCESS);
    DWORD v = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(again, c.looked_up, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 7u);
    // Overwriting through the other case keeps the first name.
    set_dword(again, c.looked_up, 8);
    char name[64];
    DWORD cch = sizeof name;
    ASSERT_EQ(RegEnumValueA(again, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, c.created);
    EXPECT_EQ(RegEnumValueA(again, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    // Creating through the other case opens the same key.
    DWORD disp = 0;
    HKEY third = nullptr;
    // Creating under the other spelling must open the existing key, not add a second one.
    ASSERT_EQ(RegCreateKeyExA(key, c.looked_up, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &third, &disp), ERROR_SUCCESS);
    EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(third);
    RegCloseKey(again);
    RegCloseKey(k);
    // Each case deletes its key, so the next case and the final count start from an empty test
    // key.
    EXPECT_EQ(RegDeleteTreeA(key, c.looked_up), ERROR_SUCCESS);
  }
  // Different letters stay different keys.
  HKEY s1 = make("Strasse"), s2 = make(
                                 "Stra\xC3\x9F"
                                 "e");
  // "Strasse" and "Straße" are both created: ss and ß are different letters here, so the count is
  // 2, not 1.
  DWORD subkeys = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr);
  EXPECT_EQ(subkeys, 2u);
  RegCloseKey(s1);
  RegCloseKey(s2);
}

TEST_F(Registry, DefaultValue) {
  // A fresh key has a default value slot, unset.
  DWORD size = 0;
  // A null value name refers to the key's default value, which is absent until written.
  EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // The old call sets a subkey's default value (creating the subkey); "" and null name it.
  ASSERT_EQ(RegSetValueA(key, "Sub", REG_SZ, "default text", 0), ERROR_SUCCESS);
  HKEY sub = nullptr;
  ASSERT_EQ(RegOpenKeyExA(key, "Sub", 0, KEY_READ, &sub), ERROR_SUCCESS);
  char buf[64];
  size = sizeof buf;
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExA(sub, "", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_STREQ(buf, "default text");
  char16_t wbuf[64];
  size = sizeof wbuf;
  ASSERT_EQ(RegQueryValueExW(sub, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(wbuf), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(wbuf), u"default text");
  // The wide read of "default text" returns (12 characters + 1 terminator) × 2 = 26 bytes.
  EXPECT_EQ(size, 26u);
  // Enumerated with an empty name, first.
  set_dword(sub, "A", 1);
  DWORD cch = sizeof buf;
  // The default value is listed at index 0, before "A", with a name length of 0.
  ASSERT_EQ(RegEnumValueA(sub, 0, buf, &cch, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(cch, 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(RegDeleteValueW(sub, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(sub, "", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(sub);
  // This older set call takes only REG_SZ; a DWORD type is refused.
  EXPECT_EQ(RegSetValueA(key, "Sub", REG_DWORD, "x", 0), ERROR_INVALID_PARAMETER);
}

// Text values are converted between UTF-8 for narrow calls and UTF-16 for wide calls, and sizes
// follow the width of the reading call.
TEST_F(Registry, TextsConvertBetweenNarrowAndWide) {
  const std::string narrow =
      "Temp \xC2\xB0"
      "C \xE6\xB8\xA9";  // "Temp °C 温"
  const std::u16string wide = zq::utf8_to_utf16(narrow);
  // Written wide, read narrow (size in bytes of UTF-8 with the terminator).
  ASSERT_EQ(RegSetValueExW(key, u"W", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                           static_cast<DWORD>((wide.size() + 1) * 2)),
            ERROR_SUCCESS);
  DWORD size = 0;
  ASSERT_EQ(RegQueryValueExA(key, "w", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  // "Temp °C 温" is 5 + 2 + 2 + 3 = 12 UTF-8 bytes (9 UTF-16 units when written), so the narrow
  // size is 13 with the terminator.
  EXPECT_EQ(size, narrow.size() + 1);
  std::string got(size, 'x');
  // Offering 12 bytes, one short of 13, gives ERROR_MORE_DATA and updates the size to 13. That
  // makes the next call succeed without resetting it.
  size = static_cast<DWORD>(narrow.size());  // one short
  EXPECT_EQ(RegQueryValueExA(key, "w", nullptr, nullptr, reinterpret_cast<BYTE*>(got.data()), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, narrow.size() + 1);
  ASSERT_EQ(RegQueryValueExA(key, "w", nullptr, nullptr, reinterpret_cast<BYTE*>(got.data()), &size), ERROR_SUCCESS);
  EXPECT_EQ(got, narrow + '\0');

  // Written narrow, read wide; a multi-string keeps its inner terminators.
  const std::string multi = std::string("eins\0zw\xC3\xB6lf\0\0", 13);
  ASSERT_EQ(RegSetValueExA(key, "M", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                           static_cast<DWORD>(multi.size())),
            ERROR_SUCCESS);
  // The 13 narrow bytes become 12 UTF-16 units, 24 bytes: ö takes two bytes narrow but one unit
  // wide, and both inner terminators are kept.
  const std::u16string wmulti = std::u16string(u"eins\0zw\u00F6lf\0\0", 12);
  char16_t wbuf[32];
  size = sizeof wbuf;
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"m", nullptr, &type, reinterpret_cast<BYTE*>(wbuf), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  ASSERT_EQ(size, wmulti.size() * 2);
  EXPECT_EQ(std::u16string(wbuf, size / 2), wmulti);

  // A text stored without its terminator comes back as stored.
  ASSERT_EQ(RegSetValueExW(key, u"Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"abc"), 6), ERROR_SUCCESS);
  std::memset(wbuf, 0x55, sizeof wbuf);
  size = sizeof wbuf;
  ASSERT_EQ(RegQueryValueExW(key, u"Bare", nullptr, nullptr, reinterpret_cast<BYTE*>(wbuf), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  // Nothing past the 6 stored bytes is written, so no terminator is added when the stored text
  // lacks one.
  EXPECT_EQ(wbuf[3], 0x5555);
  char nbuf[8];
  size = sizeof nbuf;
  ASSERT_EQ(RegQueryValueExA(key, "Bare", nullptr, nullptr, reinterpret_cast<BYTE*>(nbuf), &size), ERROR_SUCCESS);
  // The narrow read of the bare text gives 3 bytes, also without a terminator.
  EXPECT_EQ(std::string(nbuf, size), "abc");

  // Binary data is never converted.
  const BYTE bin[] = {0x41, 0x00, 0xC3, 0xB6};
  ASSERT_EQ(RegSetValueExA(key, "Bin", 0, REG_BINARY, bin, sizeof bin), ERROR_SUCCESS);
  BYTE out[8];
  size = sizeof out;
  ASSERT_EQ(RegQueryValueExW(key, u"Bin", nullptr, nullptr, out, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof bin);
  EXPECT_EQ(std::memcmp(out, bin, sizeof bin), 0);
  // A null data pointer with a non-zero size is rejected with ERROR_NOACCESS.
  EXPECT_EQ(RegSetValueExA(key, "Bad", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
}

// HKEY_CLASSES_ROOT is a view of HKLM\Software\Classes: keys and values written through one are
// found through the other, with any letter case in the path.
TEST_F(Registry, ClassesRootIsLocalMachineSoftwareClasses) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{1234}\\InprocServer32", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  set_sz(k, nullptr, "/opt/zoltra/libZoltraItem.so");
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\classes\\clsid\\{1234}\\InprocServer32", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  char buf[64];
  DWORD size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "/opt/zoltra/libZoltraItem.so");
  RegCloseKey(k);
  // And the other way, with values directly on the hive handle.
  set_dword(HKEY_CLASSES_ROOT, "OnRoot", 5);
  // The value set directly on the HKEY_CLASSES_ROOT handle lands on HKLM\Software\Classes itself.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Classes", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD v = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExA(k, "onroot", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 5u);
  RegCloseKey(k);
  DWORD cch = sizeof buf;
  // Enumerating the root handle lists the subkeys of the mapped key, so the CLSID key created
  // above appears.
  ASSERT_EQ(RegEnumKeyExA(HKEY_CLASSES_ROOT, 0, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "CLSID");
  // While the classes key is missing, HKCR reads as empty and creating brings it back.
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Classes"), ERROR_SUCCESS);
  // With the mapped key deleted, HKEY_CLASSES_ROOT is still a valid handle. It gives not-found and
  // an empty enumeration rather than an invalid-handle error.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  cch = sizeof buf;
  EXPECT_EQ(RegEnumKeyExA(HKEY_CLASSES_ROOT, 0, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "AppID", &k), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Classes\\AppID", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
}

// The four subkeys and values are created out of order and in mixed case, and enumeration must
// return them sorted without regard to case.
TEST_F(Registry, EnumerationOrderShortBuffersAndEnd) {
  for (const char* n : {"beta", "Alpha", "gamma", "Delta"}) {
    HKEY k = make(n);
    RegCloseKey(k);
    set_dword(key, n, 1);
  }
  set_sz(key, "Zeta", "a longer text value");
  // Sorted without case: Alpha < beta < Delta < gamma, although a plain byte comparison would put
  // Delta before beta.
  const std::vector<std::string> order = {"Alpha", "beta", "Delta", "gamma"};
  for (DWORD i = 0; i < order.size(); ++i) {
    char name[16];
    DWORD cch = sizeof name;
    ASSERT_EQ(RegEnumKeyExA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name), order[i]);
    EXPECT_EQ(cch, order[i].size());
    char16_t wname[16];
    cch = 16;
    ASSERT_EQ(RegEnumKeyExW(key, i, wname, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(zq::utf16_to_utf8(wname), order[i]);
  }
  char name[16];
  DWORD cch = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(key, 4, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // A name buffer without room for the terminator: 234 and the room needed.
  cch = 5;  // "Alpha" needs 6
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // The count asked for and returned is in characters and includes the terminator, so "Alpha"
  // needs 5 + 1 = 6; the wide call reports the same count.
  EXPECT_EQ(cch, 6u);
  char16_t wname[8];
  cch = 5;
  EXPECT_EQ(RegEnumKeyExW(key, 0, wname, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(cch, 6u);

  // Values: order, names and data sizes in the width of the call.
  const std::vector<std::string> vorder = {"Alpha", "beta", "Delta", "gamma", "Zeta"};
  for (DWORD i = 0; i < vorder.size(); ++i) {
    cch = sizeof name;
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegEnumValueA(key, i, name, &cch, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name), vorder[i]);
  }
  cch = sizeof name;
  EXPECT_EQ(RegEnumValueA(key, 5, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  BYTE data[8];
  DWORD size = sizeof data;
  cch = sizeof name;
  EXPECT_EQ(RegEnumValueA(key, 4, name, &cch, nullptr, nullptr, data, &size), ERROR_MORE_DATA);
  // "a longer text value" is 19 characters, so narrow data is 20 bytes with the terminator and
  // wide data is 40.
  EXPECT_EQ(size, 20u);
  size = sizeof data;
  cch = 8;
  EXPECT_EQ(RegEnumValueW(key, 4, wname, &cch, nullptr, nullptr, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 40u);
  cch = 2;
  size = sizeof data;
  EXPECT_EQ(RegEnumValueA(key, 0, name, &cch, nullptr, nullptr, data, &size), ERROR_MORE_DATA);
  // A too-short value-name buffer (2) gets ERROR_MORE_DATA and the 6 characters "Alpha" needs, as
  // for key names.
  EXPECT_EQ(cch, 6u);

  DWORD subkeys = 0, max_sub = 0, values = 0, max_name = 0, max_data = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &max_sub, nullptr, &values, &max_name, &max_data,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 4u);
  // The maximum subkey name length is 5, from "Alpha", "Delta" and "gamma", counted without the
  // terminator.
  EXPECT_EQ(max_sub, 5u);
  EXPECT_EQ(values, 5u);
  EXPECT_EQ(max_name, 5u);
  // RegQueryInfoKeyW reports the longest data in wide bytes: "Zeta" with 40, not its 20 narrow
  // bytes.
  EXPECT_EQ(max_data, 40u);
}

// Eight threads each create or open their own subkey T<t> 50 times, writing and reading back one
// value per pass, which gives 400 values in all. Failures are counted, not asserted, inside the
// threads and are checked once all have joined.
TEST_F(Registry, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // The counter is atomic because all eight threads increment it at the same time.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        HKEY k = nullptr;
        std::string sub = "T" + std::to_string(t);
        if (RegCreateKeyExA(key, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != 0) {
          ++failures;
          continue;
        }
        DWORD v = static_cast<DWORD>(i), got = 0, size = 4;
        std::string name = "v" + std::to_string(i);
        if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != 0) ++failures;
        if (RegQueryValueExA(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size) != 0 || got != v)
          ++failures;
        RegCloseKey(k);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Two helper processes each write kCount values, named <tag>_<i> and holding i, into one shared
// key at the same time. A lost write would show as a count below 2 × 300 = 600.
TEST(RegistryStore, TwoProcessesWritingAtOnceBothLand) {
  const std::string helper = zqtest::helper_path("registry_writer_helper");
  constexpr int kCount = 300;
  int rc_a = -1, rc_b = -1;
  // Each program runs on its own thread so the two processes overlap. The exit codes are read only
  // after both joins.
  std::thread a([&] { rc_a = zqtest::run_program(helper, {"write", "a", std::to_string(kCount)}); });
  std::thread b([&] { rc_b = zqtest::run_program(helper, {"write", "b", std::to_string(kCount)}); });
  a.join();
  b.join();
  EXPECT_EQ(rc_a, 0);
  EXPECT_EQ(rc_b, 0);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Zoltra\\Shared", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 2u * kCount);
  for (const char* tag : {"a", "b"}) {
    // Samples every 37th index: 0, 37, … 296, which is 9 values per tag.
    for (int i = 0; i < kCount; i += 37) {
      DWORD v = 0, size = 4;
      std::string name = std::string(tag) + "_" + std::to_string(i);
      EXPECT_EQ(RegQueryValueExA(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
  }
  RegCloseKey(k);
}

// A child process pointed at a broken store file reports it clearly and lives on.
TEST(RegistryStore, CorruptStoreGivesAClearErrorNamingTheFile) {
  const std::string helper = zqtest::helper_path("registry_writer_helper");
  const std::string dir = zqtest::temp_dir();
  int status = -1;

  // Not a database at all.
  const std::string garbage = dir + "/garbage.db";
  {
    std::ofstream f(garbage, std::ios::binary);
    // 2000 copies of a 21-byte phrase make a 42000-byte file with no valid store header.
    for (int i = 0; i < 2000; ++i) f << "not a registry store ";
  }
  std::string out = capture("ZQ_REGISTRY=" + garbage + " " + helper + " probe 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  // rfind with position 0 tests that the output starts with the code, the path and a colon; stderr
  // is discarded so only stdout is matched.
  EXPECT_EQ(out.rfind("1015 registry store " + garbage + ":", 0), 0u) << out;

  // A real store whose pages were overwritten afterwards.
  const std::string damaged = dir + "/damaged.db";
  // The first probe creates a valid store at this path and prints "0 " on success, which gives the
  // next step a real file to damage.
  out = capture("ZQ_REGISTRY=" + damaged + " " + helper + " probe", &status);
  ASSERT_EQ(out, "0 \n");
  {
    std::fstream f(damaged, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(100);  // keep the file header, ruin the schema page and the rest
    std::string junk(8000, '\x5A');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  out = capture("ZQ_REGISTRY=" + damaged + " " + helper + " probe 2>&1", &status);
  EXPECT_EQ(status, 0);
  // Either of the two codes is accepted, because the damage may be detected while opening or while
  // reading. Here stderr is merged into the output.
  EXPECT_NE(out.find("101"), std::string::npos) << out;  // 1015 or 1016
  EXPECT_NE(out.find("registry store " + damaged), std::string::npos) << out;

  // A folder that cannot be created.
  const std::string blocked = dir + "/plainfile";
  // A plain file in place of a directory means the store's folder "plainfile/sub" cannot be
  // created.
  std::ofstream(blocked) << "x";
  out = capture("ZQ_REGISTRY=" + blocked + "/sub/registry.db " + helper + " probe 2>/dev/null", &status);
  EXPECT_EQ(out.rfind("1016 registry store " + blocked + "/sub/registry.db: ", 0), 0u) << out;

  // The tool says the same and exits 2.
  const std::string tool = zqtest::bin_dir() + "/zq-reg";
  // The tool must print the store path and exit with 2 instead of crashing.
  out = capture("ZQ_REGISTRY=" + garbage + " " + tool + " list HKLM 2>&1", &status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find(garbage), std::string::npos) << out;
}

// The zq-reg tool runs in its own process against the store this process also opens. This test
// writes under HKLM\Software and deletes that tree at the end.
TEST(ZqReg, SetGetListAndDelete) {
  const std::string tool = zqtest::bin_dir() + "/zq-reg";
  int status = -1;
  auto run = [&](const std::string& args) { return capture(tool + " " + args + " 2>&1", &status); };
  // The data 0x10 is parsed as hex, so the API reads back 16.
  run("set 'HKLM\\Software\\Acme\\Oven' Rate 0x10 dword");
  EXPECT_EQ(status, 0);
  // "@" names the default value, and the full hive name is accepted as well as HKLM.
  run("set 'HKEY_LOCAL_MACHINE\\Software\\Acme\\Oven' @ 'Oven \xC2\xB0"
      "C'");
  EXPECT_EQ(status, 0);
  // For multi_sz the tool splits the argument on '|'; get prints one item per line.
  run("set 'HKLM\\Software\\Acme\\Oven' Items 'a|b' multi_sz");
  run("set 'HKLM\\Software\\Acme\\Oven\\Zone1' Raw '01 ff' binary");
  EXPECT_EQ(status, 0);
  // The tool's writes are in the store this process sees.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Acme\\Oven", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD v = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(k, "rate", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 16u);
  RegCloseKey(k);

  // Hive, key and value names given to the tool also match without case.
  EXPECT_EQ(run("get 'hklm\\software\\acme\\oven' RATE"), "16\n");
  EXPECT_EQ(run("get 'HKLM\\Software\\Acme\\Oven'"),
            "Oven \xC2\xB0"
            "C\n");
  EXPECT_EQ(run("get 'HKLM\\Software\\Acme\\Oven' Items"), "a\nb\n");
  // The list shows subkeys first, marked with a trailing backslash. Values follow, the default "@"
  // first and then the others sorted, each with its type, and a DWORD also in hex.
  EXPECT_EQ(run("list 'HKLM\\Software\\Acme\\Oven'"),
            "[HKEY_LOCAL_MACHINE\\Software\\Acme\\Oven]\n"
            "  Zone1\\\n"
            "  @ (REG_SZ) = Oven \xC2\xB0"
            "C\n"
            "  Items (REG_MULTI_SZ) = a|b\n"
            "  Rate (REG_DWORD) = 16 (0x00000010)\n");
  // A missing value or key exits with 1; bad input such as a non-numeric dword or an unknown hive
  // exits with 2.
  run("get 'HKLM\\Software\\Acme\\Oven' Missing");
  EXPECT_EQ(status, 1);
  run("list 'HKLM\\Software\\Nowhere'");
  EXPECT_EQ(status, 1);
  run("set 'HKLM\\Software\\Acme' x notanumber dword");
  EXPECT_EQ(status, 2);
  run("list 'HKXX\\Software'");
  EXPECT_EQ(status, 2);
  // Deleting a key without a value name removes its tree only with -f; without it the tool exits
  // with 2.
  run("delete 'HKLM\\Software\\Acme'");  // a key tree needs -f
  EXPECT_EQ(status, 2);
  run("delete 'HKLM\\Software\\Acme\\Oven' Rate");
  EXPECT_EQ(status, 0);
  run("delete -f 'HKLM\\Software\\Acme'");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Acme", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

}  // namespace

// Support functions: child tables, spin lock, clock, registry defaults, time
// texts, folders, low-disk test, access code and name marker.
#include "support/functions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/sync/clock.h"
#include "platform/sync/handles.h"
#include "platform/system/registry.h"
#include "tests/testlib/zqtest.h"

namespace {

// Copies the string's view into a std::u16string, so gtest can compare it and print it on failure.
std::u16string text_of(const CBstr& s) { return std::u16string(s.View()); }

// Growing by 3 from a null table with count 0 gives 3 slots, and growing again gives 6. Entries
// already set stay in place and the new slots start null.
TEST(ChildTables, GrowAndRemove) {
  void** table = nullptr;
  int count = 0;
  ASSERT_EQ(GrowArray(&count, 3, &table), S_OK);
  ASSERT_EQ(count, 3);
  int a = 1, b = 2, c = 3;
  table[0] = &a;
  table[1] = &b;
  table[2] = &c;
  ASSERT_EQ(GrowArray(&count, 3, &table), S_OK);
  ASSERT_EQ(count, 6);
  EXPECT_EQ(table[0], &a);
  EXPECT_EQ(table[2], &c);
  for (int i = 3; i < 6; ++i) EXPECT_EQ(table[i], nullptr);

  // Removing index 0 of 3 shifts the later entries down one place and nulls the freed last slot,
  // so {&a,&b,&c} becomes {&b,&c,null}.
  EXPECT_EQ(RemoveArrayEntry(table, 0, 3), S_OK);
  EXPECT_EQ(table[0], &b);
  EXPECT_EQ(table[1], &c);
  EXPECT_EQ(table[2], nullptr);
  EXPECT_EQ(RemoveArrayEntry(table, 1, 2), S_OK);  // the last index only nulls it
  EXPECT_EQ(table[0], &b);
  EXPECT_EQ(table[1], nullptr);
  // An index outside 0..count-1 is refused whether it is too high or negative.
  EXPECT_EQ(RemoveArrayEntry(table, 6, 6), E_INVALIDARG);
  EXPECT_EQ(RemoveArrayEntry(table, -1, 6), E_INVALIDARG);

  int keep = count;
  // A growth of 0 is refused, and 6 + INT_MAX cannot fit an int, so it reports E_OUTOFMEMORY.
  // Neither call changes count.
  EXPECT_EQ(GrowArray(&count, 0, &table), E_INVALIDARG);
  EXPECT_EQ(GrowArray(&count, INT_MAX, &table), E_OUTOFMEMORY);
  EXPECT_EQ(count, keep);
  FreeArray(table);
}

TEST(SpinLock, MisalignedWordExcludesAndBacksOffInRealTime) {
  // A test clock that stands still: a waiter still gets the lock once it is
  // free (its back-off is real time, not the platform clock's).
  zq::clock_set_manual();
  // The 8-byte alignment of the block makes block + 3 certain to sit off a 4-byte boundary.
  alignas(8) unsigned char block[16] = {};
  void* word = block + 3;  // as in a mapped ring-file header
  SpinLockAcquire(word);
  LONG v;
  // memcpy reads the misaligned word without a direct LONG access at an unaligned address. A held
  // lock reads 1.
  std::memcpy(&v, word, 4);
  EXPECT_EQ(v, 1);
  std::atomic<bool> trying{false}, got{false};
  std::thread other([&] {
    trying = true;
    SpinLockAcquire(word);
    got = true;
    SpinLockRelease(word);
  });
  // The other thread sets trying just before it asks for the lock, so got still being false here
  // means it has not got past SpinLockAcquire.
  ASSERT_TRUE(zqtest::eventually([&] { return trying.load(); }));
  EXPECT_FALSE(got.load());
  SpinLockRelease(word);
  EXPECT_TRUE(zqtest::eventually([&] { return got.load(); }));
  zq::clock_use_real();  // (a waiter asleep on the test clock would wake now)
  other.join();
  std::memcpy(&v, word, 4);
  EXPECT_EQ(v, 0);
}

// The manual clock is set in milliseconds. GetCurrentTimeMs returns it as a double, both as its
// result and through the out parameter: 1700000000123 + 877 = 1700000001000.
TEST(Clock, CurrentTimeFollowsThePlatformClock) {
  zq::clock_set_manual(1700000000123);
  EXPECT_EQ(GetCurrentTimeMs(), 1700000000123.0);
  zq::clock_advance(877);
  double ms = 0;
  GetCurrentTimeMs(&ms);
  EXPECT_EQ(ms, 1700000001000.0);
}

TEST(Registry, DefaultIsWrittenBackOnlyWhenMissing) {
  const char* key = "Software\\Test\\Support";
  char buf[32] = "default";
  // The 8 is the default's size: 7 letters of "default" plus the terminator. The value is missing,
  // so the call succeeds with the default, and the next read shows that the default was stored.
  EXPECT_EQ(ReadRegistryValueWithDefault(HKEY_LOCAL_MACHINE, key, "Path", REG_SZ, sizeof buf, 8, buf), 0);
  EXPECT_STREQ(buf, "default");
  char back[32] = {};
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, key, "Path", 0, sizeof back, 0, back), 0);
  EXPECT_STREQ(back, "default");

  // A stored value wins over the preset default.
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &h), 0);
  // "stored" is 6 characters, so 7 bytes include its terminator.
  ASSERT_EQ(RegSetValueExA(h, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>("stored"), 7), 0);
  std::strcpy(buf, "default");
  EXPECT_EQ(ReadRegistryValueWithDefault(HKEY_LOCAL_MACHINE, key, "Path", REG_SZ, sizeof buf, 8, buf), 0);
  EXPECT_STREQ(buf, "stored");

  // A stored value too long for the buffer is kept; the caller gets the default.
  const std::string long_text(100, 'x');
  // 100 characters plus the terminator make 101 bytes, more than the 32-byte buffer holds.
  ASSERT_EQ(RegSetValueExA(h, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(long_text.c_str()),
                           static_cast<DWORD>(long_text.size() + 1)),
            0);
  std::strcpy(buf, "default");
  // The read fails with a nonzero result and buf keeps its default. The 128-byte read below shows
  // the stored text was left unchanged.
  EXPECT_NE(ReadRegistryValueWithDefault(HKEY_LOCAL_MACHINE, key, "Path", REG_SZ, sizeof buf, 8, buf), 0);
  EXPECT_STREQ(buf, "default");
  char big[128] = {};
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, key, "Path", 0, sizeof big, 0, big), 0);
  EXPECT_EQ(std::string(big), long_text);

  // A DWORD with its default, wide names.
  DWORD n = 30;
  // This is the char16_t overload with a REG_DWORD. The buffer and the default are both 4 bytes,
  // and the missing value is stored as 30, which the raw query below confirms.
  EXPECT_EQ(ReadRegistryValueWithDefault(HKEY_LOCAL_MACHINE, u"Software\\Test\\Support", u"Minutes", REG_DWORD,
                                         sizeof n, sizeof n, &n),
            0);
  DWORD stored = 0, size = sizeof stored, type = 0;
  ASSERT_EQ(RegQueryValueExA(h, "Minutes", nullptr, &type, reinterpret_cast<BYTE*>(&stored), &size), 0);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(stored, 30u);
  RegCloseKey(h);

  // A key that does not exist gives ERROR_FILE_NOT_FOUND instead of 0.
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Test\\Nothing", "x", 0, sizeof back, 0, back),
            ERROR_FILE_NOT_FOUND);
}

TEST(Folders, CreateFolderPathCreatesMissingLevels) {
  ASSERT_TRUE(CreateFolderPath("C:\\Data"));
  ASSERT_TRUE(CreateFolderPath(u"C:\\Data\\Trend\\Deep\\Er"));
  struct stat st {};
  // zq::map_path turns the drive-style path into the host path, so stat can confirm that the
  // deepest level is a directory.
  const std::string linux_path = zq::map_path(std::string_view("C:\\Data\\Trend\\Deep\\Er"));
  ASSERT_EQ(stat(linux_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(CreateFolderPath("C:\\Data\\Trend\\"));  // existing levels count as done
  // A file in the way stops the walk.
  HANDLE f = CreateFileA("C:\\Data\\file", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  CloseHandle(f);
  EXPECT_FALSE(CreateFolderPath("C:\\Data\\file\\sub"));
  CBstr cwd;
  ASSERT_TRUE(GetCurrentFolder(cwd));
  // A result of 0 from Find means the current folder text starts with "Z:\\".
  EXPECT_EQ(cwd.Find(u"Z:\\"), 0);
}

TEST(Folders, DiskSpaceLow) {
  ASSERT_TRUE(CreateFolderPath("C:\\Data"));
  // ZQ_FAKE_FREE_MB sets the free space these calls report. The results match free megabytes
  // strictly below the limit: 50 against 100 is low, 50 against 10 is not, and 0 against 1 is.
  setenv("ZQ_FAKE_FREE_MB", "50", 1);
  EXPECT_TRUE(IsDiskSpaceLow("C:\\Data", 100));
  EXPECT_FALSE(IsDiskSpaceLow(u"C:\\Data", 10));
  EXPECT_FALSE(IsDiskSpaceLow("C:\\Data", 0));
  setenv("ZQ_FAKE_FREE_MB", "0", 1);
  EXPECT_FALSE(IsDiskSpaceLow("C:\\Data", 0));  // limit 0 is never low
  EXPECT_TRUE(IsDiskSpaceLow("C:\\Data", 1));
  // Unsetting the variable keeps the fake free space from reaching later tests in the same
  // process.
  unsetenv("ZQ_FAKE_FREE_MB");
}

TEST(Texts, SplitAndNumbers) {
  CBstr head, tail;
  // With no backslash the head is empty and the tail holds the whole text. Otherwise the text
  // splits at the first backslash, and any later backslashes stay in the tail.
  SplitAtBackslash(CBstr(u"abc"), head, tail);
  EXPECT_EQ(text_of(head), u"");
  EXPECT_EQ(text_of(tail), u"abc");
  SplitAtBackslash(CBstr(u"a\\b\\c"), head, tail);
  EXPECT_EQ(text_of(head), u"a");
  EXPECT_EQ(text_of(tail), u"b\\c");
  EXPECT_TRUE(IsNanOrInfinite(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(IsNanOrInfinite(-std::numeric_limits<double>::infinity()));
  // A very large but finite value is not reported.
  EXPECT_FALSE(IsNanOrInfinite(-1.5e300));
}

TEST(InternalCalls, AccessCode) {
  CBstr code(GetAccessCode());
  // The code from GetAccessCode is 22 characters long and passes its own check. Null, empty and
  // other texts, including one of the same length, get ZQ_E_INTERNALUSEONLY.
  EXPECT_EQ(code.Length(), 22);
  EXPECT_EQ(CheckAccessCode(code), S_OK);
  EXPECT_EQ(CheckAccessCode(nullptr), ZQ_E_INTERNALUSEONLY);
  EXPECT_EQ(CheckAccessCode(CBstr(u"")), ZQ_E_INTERNALUSEONLY);
  EXPECT_EQ(CheckAccessCode(CBstr(u"moazBwzEkyoMsqmiTwoxMr")), ZQ_E_INTERNALUSEONLY);
  EXPECT_EQ(CheckAccessCode(CBstr(u"MoazBwzEkyoMsqmiTwoxM")), ZQ_E_INTERNALUSEONLY);
}

TEST(InternalCalls, NameMarker) {
  CBstr internal = AppendNameMarker(CBstr(u"Line1"));
  // The marker adds a comma and 34 characters to the 5-character name, 40 in all. On success
  // CheckNameMarker cuts the text back to the part before the comma.
  EXPECT_EQ(internal.Length(), 5 + 1 + 34);
  EXPECT_EQ(CheckNameMarker(internal), S_OK);
  EXPECT_EQ(text_of(internal), u"Line1");

  CBstr plain(u"Line1");
  // Even when the check is refused, the text is left as, or cut back to, the part before the first
  // comma.
  EXPECT_EQ(CheckNameMarker(plain), ZQ_E_ACCESSDENIED);
  EXPECT_EQ(text_of(plain), u"Line1");

  CBstr wrong_case(u"Line1,1k2e3e4p5O6u7t8O9f0T1h2i3s4Z5o6n7e");
  EXPECT_EQ(CheckNameMarker(wrong_case), ZQ_E_ACCESSDENIED);
  EXPECT_EQ(text_of(wrong_case), u"Line1");

  // Only what follows the first comma is checked as a marker, so "b,..." fails and the text is cut
  // to "a".
  CBstr two_commas(u"a,b,1K2e3e4p5O6u7t8O9f0T1h2i3s4Z5o6n7e");  // the first comma decides
  EXPECT_EQ(CheckNameMarker(two_commas), ZQ_E_ACCESSDENIED);
  EXPECT_EQ(text_of(two_commas), u"a");
  EXPECT_EQ(GetAccessDeniedCode(), ZQ_HR(0x8004F015));
}

}  // namespace

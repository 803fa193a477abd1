/*
 * Tests how drive-letter texts map onto Linux paths: C: to a per-letter folder under drives(), Z:
 * to the Linux root, and relative texts to the process's current folder. It also tests that
 * existing names are found without case, new names are created exactly as written, and failures
 * give 2 for a missing name or 3 for a missing folder. The API calls covered are module names,
 * current folder, shell path helpers, FindFirstFile patterns and C runtime wrappers. The helpers
 * write and check the Linux side directly, so each result is checked apart from the mapping under
 * test.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"
#include "tests/testlib/zqtest.h"

namespace {

// Folder that holds one subfolder per drive letter. For example, C:\Data\x.dat is expected at
// drives()/c/Data/x.dat.
std::string drives() { return zqtest::temp_dir() + "/drives"; }

// Uses lstat so that a symbolic link counts as present even when its target is missing. The name
// is checked with its exact case, without the folding the API applies.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Writes through std::ofstream on a Linux path, so the file gets exactly this spelling and nothing
// goes through the mapping.
void touch(const std::string& p, const std::string& text = "x") { std::ofstream(p) << text; }

TEST(Paths, MapsSystemTextsToLinuxAndBack) {
  // A relative text such as rel\file.txt resolves against the current folder, so this folder is
  // set first.
  ASSERT_EQ(::chdir(zqtest::temp_dir().c_str()), 0);
  struct Case {
    const char* text;
    std::string linux_path;
  } cases[] = {
      {"C:\\Data\\x.dat", drives() + "/c/Data/x.dat"},
      {"c:/Data\\x.dat", drives() + "/c/Data/x.dat"},
      {"D:\\", drives() + "/d"},
      {"C:\\a\\..\\..\\..\\etc", drives() + "/c/etc"},  // never above the drive's root
      {"C:\\a\\.\\b\\\\c\\", drives() + "/c/a/b/c"},
      {"Z:\\usr\\lib", "/usr/lib"},
      {"z:\\", "/"},
      {"/var/tmp\\sub/x", "/var/tmp/sub/x"},
      {"\\\\?\\C:\\long", drives() + "/c/long"},
      {"rel\\file.txt", zqtest::temp_dir() + "/rel/file.txt"},
  };
  for (const auto& c : cases) {
    // Each text is mapped once as UTF-8 and once as UTF-16, so both overloads must give the same
    // Linux path.
    EXPECT_EQ(zq::map_path(std::string_view(c.text)), c.linux_path) << c.text;
    EXPECT_EQ(zq::map_path(zq::utf8_to_utf16(c.text)), c.linux_path) << c.text;
  }
  // Back to the system's form, and round trips.
  EXPECT_EQ(zq::to_system_path(drives() + "/c/Data/x.dat"), "C:\\Data\\x.dat");
  EXPECT_EQ(zq::to_system_path(drives() + "/c"), "C:\\");
  EXPECT_EQ(zq::to_system_path("/usr/lib"), "Z:\\usr\\lib");
  EXPECT_EQ(zq::to_system_path("/"), "Z:\\");
  // The folder cc has two letters, so it falls outside the drive folders and gets the Z: form of
  // its full Linux path.
  std::string not_a_drive = drives() + "/cc/x";  // only single letters are drives
  std::string z = "Z:" + not_a_drive;
  for (auto& c : z) c = c == '/' ? '\\' : c;
  EXPECT_EQ(zq::to_system_path(not_a_drive), z);
  // A drive text mapped to Linux and back must come out unchanged, including the root D:\.
  for (const char* t : {"C:\\Data\\x.dat", "Z:\\usr\\lib", "D:\\"}) {
    EXPECT_EQ(zq::to_system_path(zq::map_path(std::string_view(t))), t);
  }
  EXPECT_EQ(zq::to_system_path_w("/usr"), u"Z:\\usr");
}

TEST(Paths, OpensExistingNamesWithoutCaseAndCreatesNamesAsWritten) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Trend Data", nullptr));
  // The file is created on disk with mixed case, so the lookups below must fold case to find it.
  touch(drives() + "/c/Trend Data/Ring_1000.DAT", "ring");
  EXPECT_EQ(zq::resolve_path(std::string_view("c:\\TREND DATA\\ring_1000.dat")),
            drives() + "/c/Trend Data/Ring_1000.DAT");
  HANDLE h =
      CreateFileA("C:\\trend data\\RING_1000.dat", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[8] = {};
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "ring");
  CloseHandle(h);
  // A new name goes into the existing folder, exactly as written.
  h = CreateFileA("C:\\TREND DATA\\New_File.Txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(exists(drives() + "/c/Trend Data/New_File.Txt"));
  // The folder keeps its on-disk spelling, and no second folder named as in the call appears.
  EXPECT_FALSE(exists(drives() + "/c/TREND DATA"));
  // Non-ASCII letters fold too.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Mess\u00C4nderung", nullptr));
  EXPECT_NE(GetFileAttributesW(u"c:\\MESS\u00E4NDERUNG"), INVALID_FILE_ATTRIBUTES);
  // Missing names: 2 in an existing folder, 3 when the folder is missing.
  EXPECT_EQ(GetFileAttributesA("C:\\Trend Data\\none"), INVALID_FILE_ATTRIBUTES);
  // The folder exists but the name does not, so the code is 2. A missing folder gives 3.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesA("C:\\nowhere\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Names compare without case as UTF-8; each byte of an invalid character
// stands for itself, so no ill-formed name folds into another file's name.
TEST(Paths, InvalidUtf8InNamesComparesByteForByte) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"\xC3\x84nderung", "\xC3\xA4NDERUNG", true},  // valid letters fold
      {"\xC1\x81", "a", false},                      // overlong "A"
      {"\xC1\x81.dat", "\xC1\x81.DAT", true},        // an invalid name equals itself
      {"\xF4\x90\x82\x80", "\x80", false},           // above U+10FFFF is not the stray byte 0x80
  };
  for (const auto& c : cases) {
    // Both functions must agree: a pattern without wildcard characters matches only a name equal
    // to it.
    EXPECT_EQ(zq::names_equal_nocase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(zq::wildcard_match_nocase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(Paths, ModuleFileNameWithTheTruncationRule) {
  char buf[4096];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  ASSERT_GT(n, 3u);
  std::string name(buf, n);
  // The program lies outside the drive folders, so its name is given in the Z: form with
  // backslashes only.
  EXPECT_EQ(name.rfind("Z:\\", 0), 0u);
  EXPECT_EQ(name.find('/'), std::string::npos);
  // Cutting at the last "\" gives the program's folder, which maps back.
  std::string folder = name.substr(0, name.find_last_of('\\'));
  EXPECT_EQ(zq::map_path(std::string_view(folder)), zqtest::bin_dir());

  // Too small: size - 1 characters, a terminator, size returned, 122.
  char small[8];
  // The error is cleared first so that 122 below shows the call itself set it.
  SetLastError(0);
  // With 8 bytes the call copies 7 characters and a terminator, then returns the buffer size, 8.
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 8u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(small), name.substr(0, 7));
  char16_t wide[5];
  // The wide form follows the same rule: 5 units hold 4 characters and a terminator, and the call
  // returns 5.
  EXPECT_EQ(GetModuleFileNameW(nullptr, wide, 5), 5u);
  EXPECT_EQ(std::u16string(wide), zq::utf8_to_utf16(name.substr(0, 4)));

  // A library by dlopen handle and by an address inside it.
  void* lib = dlopen("libzqplatform.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  n = GetModuleFileNameA(lib, buf, sizeof buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(
      std::string(buf, n), "Z:" + [] {
        std::string s = zqtest::bin_dir() + "/libzqplatform.so";
        for (auto& c : s) c = c == '/' ? '\\' : c;
        return s;
      }());
  // CreateFileA lies inside the library, so its address resolves to the library's Linux path
  // rather than to the system form.
  EXPECT_EQ(zq::module_path_of_address(reinterpret_cast<const void*>(&CreateFileA)),
            zqtest::bin_dir() + "/libzqplatform.so");
  dlclose(lib);
}

TEST(Paths, CurrentDirectoryFoldersAndPathTexts) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Work", nullptr));
  // The text differs in case from the folder, yet the change succeeds. The result below reports
  // the on-disk spelling.
  ASSERT_TRUE(SetCurrentDirectoryA("c:\\WORK"));
  char buf[MAX_PATH];
  // C:\Work has 7 characters, and on success the terminator is not counted.
  EXPECT_EQ(GetCurrentDirectoryA(MAX_PATH, buf), 7u);
  EXPECT_STREQ(buf, "C:\\Work");
  // A buffer of 3 is too small, so the call returns the size needed: 7 characters plus the
  // terminator gives 8.
  EXPECT_EQ(GetCurrentDirectoryA(3, buf), 8u);  // needed size with terminator
  EXPECT_FALSE(SetCurrentDirectoryA("C:\\missing"));

  char16_t docs[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, 0, docs), S_OK);
  EXPECT_EQ(std::u16string(docs), u"C:\\Users\\Public\\Documents");
  // After the query the folder is present on disk under the C drive folder.
  EXPECT_TRUE(exists(drives() + "/c/Users/Public/Documents"));

  char p[MAX_PATH] = "C:\\Data";
  // The leading backslash of the appended text does not produce a doubled separator.
  EXPECT_TRUE(PathAppendA(p, "\\sub\\x.txt"));
  EXPECT_STREQ(p, "C:\\Data\\sub\\x.txt");
  EXPECT_TRUE(PathRemoveFileSpecA(p));
  EXPECT_STREQ(p, "C:\\Data\\sub");
  char root[MAX_PATH] = "C:\\x";
  EXPECT_TRUE(PathRemoveFileSpecA(root));
  EXPECT_STREQ(root, "C:\\");
  // A drive root cannot be shortened further, so the second call returns false.
  EXPECT_FALSE(PathRemoveFileSpecA(root));
  EXPECT_TRUE(PathFileExistsA("c:\\work"));
  EXPECT_FALSE(PathFileExistsA("C:\\work\\none"));

  // a\..\b.txt resolves against the current folder C:\Work to C:\Work\b.txt, which is 13
  // characters.
  EXPECT_EQ(GetFullPathNameA("a\\..\\b.txt", MAX_PATH, buf, nullptr), 13u);
  EXPECT_STREQ(buf, "C:\\Work\\b.txt");

  char tmp[MAX_PATH];
  UINT u = GetTempFileNameA("C:\\Work", "zqtemp", 0, tmp);
  ASSERT_NE(u, 0u);
  // Only the first three characters of the prefix appear in the name. Passing 0 as the unique
  // number also creates the file.
  EXPECT_EQ(std::string(tmp).rfind("C:\\Work\\zqt", 0), 0u);
  EXPECT_TRUE(PathFileExistsA(tmp));
  EXPECT_GT(GetTempPathA(MAX_PATH, buf), 3u);
  // The temporary folder text always ends with a backslash.
  EXPECT_EQ(buf[std::strlen(buf) - 1], '\\');
}

TEST(Paths, FindFirstFileMatchesPatternsWithoutCase) {
  ASSERT_TRUE(CreateDirectoryA("C:\\List", nullptr));
  for (const char* n : {"Ring_1000.DAT", "ring_2000.dat", "Ring_1000.idx", "README", "sub"}) {
    if (std::string(n) == "sub") {
      ASSERT_TRUE(CreateDirectoryA("C:\\List\\sub", nullptr));
    } else {
      touch(drives() + "/c/List/" + n);
    }
  }
  // Collects every name in the order the find calls return it. Running out of names must set 18,
  // and the handle must close.
  auto list = [](const char* pattern) {
    std::vector<std::string> out;
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA(pattern, &d);
    if (h == INVALID_HANDLE_VALUE) return out;
    do out.push_back(d.cFileName);
    while (FindNextFileA(h, &d));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    return out;
  };
  using V = std::vector<std::string>;
  // The expected lists are sorted without case, for example README before Ring_1000.DAT before
  // sub. The vector comparison checks that order.
  EXPECT_EQ(list("c:\\list\\RING_*.dat"), (V{"Ring_1000.DAT", "ring_2000.dat"}));
  // ? matches exactly one character, and .* matches any extension.
  EXPECT_EQ(list("C:\\List\\ring_?000.*"), (V{"Ring_1000.DAT", "Ring_1000.idx", "ring_2000.dat"}));
  EXPECT_EQ(list("C:\\List\\*.*"), (V{".", "..", "README", "Ring_1000.DAT", "Ring_1000.idx", "ring_2000.dat", "sub"}));
  EXPECT_EQ(list("C:\\List\\readme.*"), (V{"README"}));  // ".*" also matches no extension
  // A plain name found without case comes back with its on-disk spelling.
  EXPECT_EQ(list("C:\\List\\SUB"), (V{"sub"}));
  WIN32_FIND_DATAW w;
  HANDLE h = FindFirstFileW(u"C:\\List\\sub", &w);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(w.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  FindClose(h);
  // No match: 2; no folder: 3.
  WIN32_FIND_DATAA d;
  EXPECT_EQ(FindFirstFileA("C:\\List\\*.none", &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFileA("C:\\Nope\\*", &d), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // A drive's root lists no "." or "..".
  for (const auto& n : list("C:\\*")) EXPECT_TRUE(n != "." && n != "..") << n;
}

TEST(Paths, RuntimeWrappersGoThroughTheMapping) {
  ASSERT_EQ(_mkdir("C:\\Rt"), 0);
  // The second _mkdir differs from the first only in case, so it finds the same folder and fails
  // with EEXIST.
  EXPECT_EQ(_mkdir("c:\\rt"), -1);
  EXPECT_EQ(errno, EEXIST);
  FILE* f = zq_fopen("C:\\Rt\\Log.txt", "wt");
  ASSERT_NE(f, nullptr);
  std::fputs("hello", f);
  std::fclose(f);
  // The ccs flag in the mode is accepted, and the 5 bytes written earlier read back unchanged.
  f = _wfopen(u"c:\\RT\\log.TXT", u"rb, ccs=UTF-8");
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
  std::fclose(f);
  // Mode 0 only checks that the name exists.
  EXPECT_EQ(_access("c:\\rt\\log.txt", 0), 0);
  EXPECT_EQ(_waccess(u"C:\\Rt\\none", 0), -1);
  EXPECT_EQ(errno, ENOENT);
  struct _stat64 st;
  ASSERT_EQ(_stat64("C:\\RT\\LOG.TXT", &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_TRUE(st.st_mode & _S_IFREG);
  EXPECT_GT(st.st_mtime, 0);
  struct _stat st32;
  ASSERT_EQ(_stat("C:\\Rt", &st32), 0);
  EXPECT_TRUE(st32.st_mode & _S_IFDIR);

  touch(drives() + "/c/Rt/other.txt");
  // A rename never overwrites an existing target. It fails with EACCES and leaves both files in
  // place.
  EXPECT_EQ(zq_rename("C:\\Rt\\log.txt", "C:\\Rt\\other.txt"), -1);  // the target exists
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(zq_rename("C:\\Rt\\log.txt", "C:\\Rt\\Moved.txt"), 0);
  EXPECT_TRUE(exists(drives() + "/c/Rt/Moved.txt"));
  // Held without delete sharing: remove and rename refuse.
  HANDLE h = CreateFileA("C:\\Rt\\Moved.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The open handle lacks FILE_SHARE_DELETE, so remove fails with EACCES until that handle is
  // closed.
  EXPECT_EQ(zq_remove("C:\\Rt\\moved.txt"), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(_wrename(u"C:\\Rt\\moved.txt", u"C:\\Rt\\x.txt"), -1);
  CloseHandle(h);
  // With the handle closed, the same remove now succeeds.
  EXPECT_EQ(_wremove(u"C:\\Rt\\moved.txt"), 0);
  EXPECT_FALSE(exists(drives() + "/c/Rt/Moved.txt"));
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/files/files.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "tests/testlib/zqtest.h"

namespace {

const DWORD kRW = GENERIC_READ | GENERIC_WRITE;
// Lets other handles read, write, delete or rename while this handle stays open.
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Host folder whose c subfolder backs drive C: in these tests, as the contents checks show.
std::string drives() { return zqtest::temp_dir() + "/drives"; }

// Defaults to OPEN_EXISTING, so a plain open fails on a missing file instead of creating it.
HANDLE open(const char* path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
  return CreateFileA(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A file that cannot be opened yields an empty string.
std::string contents(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// All steps act on one file in order: the first two meet a missing name, and CREATE_NEW then
// creates it for the rest.
TEST(FileHandles, DispositionsAndTheirCodes) {
  struct Step {
    DWORD disposition;
    bool ok;
    DWORD error;
    const char* after;  // contents after writing "new" (null: not written)
  } steps[] = {
      {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {CREATE_NEW, true, 0, "new"},
      {CREATE_NEW, false, ERROR_FILE_EXISTS, nullptr},
      {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "new"},
      {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, "new"},
      {TRUNCATE_EXISTING, true, 0, "new"},
      {OPEN_EXISTING, true, 0, "new"},
  };
  const std::string lp = drives() + "/c/disp.txt";
  for (const auto& s : steps) {
    // A nonzero seed shows that successful opens set the last error themselves, e.g. CREATE_NEW
    // must leave 0, not 12345.
    SetLastError(12345);
    // Share mode 0 works because every handle is closed before the next step.
    HANDLE h = open("C:\\disp.txt", kRW, 0, s.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, s.ok) << s.disposition;
    EXPECT_EQ(GetLastError(), s.error) << s.disposition;
    if (h == INVALID_HANDLE_VALUE) continue;
    DWORD w = 0;
    // Each write starts at offset 0, so a truncated file and an overwritten "new" both end as
    // "new".
    EXPECT_TRUE(WriteFile(h, "new", 3, &w, nullptr));
    CloseHandle(h);
    EXPECT_EQ(contents(lp), s.after) << s.disposition;
  }
  // OPEN_ALWAYS on a missing name creates it, without 183.
  HANDLE h = open("C:\\fresh.txt", kRW, 0, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(h);
  // A missing folder: 3. A folder without backup semantics: 5.
  EXPECT_EQ(open("C:\\none\\x.txt", kRW, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Opening the drive root as a plain file.
  EXPECT_EQ(open("C:\\", GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Handle a keeps log.txt open for read and write while sharing only reading; each case then opens
// a second handle through an upper-case name.
TEST(FileHandles, ShareModesBetweenHandlesAndTheirData) {
  HANDLE a = open("C:\\log.txt", kRW, FILE_SHARE_READ, CREATE_NEW);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  DWORD w = 0;
  ASSERT_TRUE(WriteFile(a, "keep", 4, &w, nullptr));
  struct Case {
    DWORD access, share, disposition;
    bool ok;
  } cases[] = {
      {GENERIC_READ, kShareAll, OPEN_EXISTING, true},         // a shares reading; we share its writing
      {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, false},  // a writes; we refuse writers
      {GENERIC_WRITE, kShareAll, OPEN_EXISTING, false},       // a refuses writers
      {GENERIC_READ, kShareAll, TRUNCATE_EXISTING, false},    // refused (and never truncated)
      {kRW, kShareAll, CREATE_ALWAYS, false},                 // refused, and never truncated
      {0, 0, OPEN_EXISTING, true},                            // attributes only: no conflict
      {DELETE, kShareAll, OPEN_EXISTING, false},              // a refuses deleters
  };
  for (const auto& c : cases) {
    SetLastError(0);
    HANDLE b = open("C:\\LOG.TXT", c.access, c.share, c.disposition);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.ok) << c.access << " " << c.share << " " << c.disposition;
    if (b != INVALID_HANDLE_VALUE) {
      CloseHandle(b);
    } else if (c.disposition != TRUNCATE_EXISTING || c.access & GENERIC_WRITE) {
      // Checked for every refusal except the read-only TRUNCATE_EXISTING case, whose error code is
      // left unchecked.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
  }
  // No refused truncating open cleared the data.
  EXPECT_EQ(contents(drives() + "/c/log.txt"), "keep");

  // Delete and rename of the open file fail with 32 until it is closed.
  EXPECT_FALSE(DeleteFileA("C:\\log.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileA("C:\\log.txt", "C:\\log2.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  ASSERT_TRUE(CloseHandle(a));
  // With delete sharing, moving is allowed while open.
  a = open("C:\\log.txt", GENERIC_READ, kShareAll);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(MoveFileA("C:\\log.txt", "C:\\log2.txt"));
  // Replacing a target held without delete sharing: 32; moving onto an
  // existing name without the replace flag: 183.
  HANDLE t = open("C:\\target.txt", kRW, FILE_SHARE_READ, CREATE_NEW);
  ASSERT_NE(t, INVALID_HANDLE_VALUE);
  // t shares only reading, so replacing its file is refused.
  EXPECT_FALSE(MoveFileExA("C:\\log2.txt", "C:\\target.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(t);
  // With t closed, the only remaining obstacle is the missing replace flag.
  EXPECT_FALSE(MoveFileA("C:\\log2.txt", "C:\\target.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExA("C:\\log2.txt", "C:\\target.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(contents(drives() + "/c/target.txt"), "keep");
  EXPECT_TRUE(MoveFileA("C:\\target.txt", "C:\\TARGET.txt"));  // a change of case only
  // The host file now carries the new case.
  EXPECT_TRUE(::access((drives() + "/c/TARGET.txt").c_str(), F_OK) == 0);
  CloseHandle(a);
  // With a closed, a differently cased name deletes the file; the second delete finds nothing.
  EXPECT_TRUE(DeleteFileA("c:\\target.TXT"));
  EXPECT_FALSE(DeleteFileA("C:\\target.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(FileHandles, FilePointerSizeAndEnd) {
  HANDLE h = open("C:\\ptr.bin", kRW, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD w = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &w, nullptr));
  // FILE_END with -4 on a 10-byte file gives position 6.
  EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
  char buf[8] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, buf, 8, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "6789");
  ASSERT_TRUE(ReadFile(h, buf, 8, &got, nullptr));  // at the end: success, 0 bytes
  EXPECT_EQ(got, 0u);
  // Before the start: 131, and the pointer stays.
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 10u);
  // With a high part: a position whose low part is 0xFFFFFFFF is success (last error 0).
  LONG high = -1;  // -1 as a 64-bit distance
  // Low -1 and high -1 combine into the 64-bit distance -1.
  EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  high = 0;
  // The position 0xFFFFFFFF is valid but its low part equals INVALID_SET_FILE_POINTER, so callers
  // must use last error 0 to tell success.
  EXPECT_EQ(SetFilePointer(h, static_cast<LONG>(0xFFFFFFFFu), &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(high, 0);
  high = 1;
  // High 1 and low 16 give position 2^32 + 16; the low part is returned and high stays 1.
  EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  // Without a high part, a position beyond 32 bits fails.
  EXPECT_EQ(SetFilePointer(h, 0x7FFFFFFF, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  LARGE_INTEGER pos{};
  pos.QuadPart = 4;
  LARGE_INTEGER now{};
  ASSERT_TRUE(SetFilePointerEx(h, pos, &now, FILE_BEGIN));
  EXPECT_EQ(now.QuadPart, 4);
  // The pointer was moved back to 4, so the 10-byte file is cut to 4 bytes.
  ASSERT_TRUE(SetEndOfFile(h));
  // Seeded with 9 to show the high part is written back as 0.
  DWORD size_high = 9;
  EXPECT_EQ(GetFileSize(h, &size_high), 4u);
  EXPECT_EQ(size_high, 0u);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 4);
  // An OVERLAPPED gives the offset.
  OVERLAPPED ov{};
  // The read starts at offset 1 of "0123", giving "12".
  ov.Offset = 1;
  ASSERT_TRUE(ReadFile(h, buf, 2, &got, &ov));
  EXPECT_EQ(std::string(buf, got), "12");
  FILETIME ft{};
  EXPECT_TRUE(GetFileTime(h, nullptr, nullptr, &ft));
  EXPECT_GT(ft.dwHighDateTime, 0x01D00000u);  // after 2015
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  // Reading through a handle without read access: 5.
  h = open("C:\\ptr.bin", GENERIC_WRITE, kShareAll);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ReadFile(h, buf, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
  // h was closed on the line above.
  EXPECT_FALSE(ReadFile(h, buf, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(FileHandles, FullDiskWriteFailsWith112) {
  // A host device path is passed as is; on Linux writes to /dev/full fail with no space left.
  HANDLE h = open("/dev/full", GENERIC_WRITE, kShareAll);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Seeded with 77 to show a failed write reports 0 bytes written.
  DWORD w = 77;
  EXPECT_FALSE(WriteFile(h, "data", 4, &w, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(w, 0u);
  CloseHandle(h);
}

// Lock ranges are given as low and high parts of offset and length, and both handles belong to
// this process.
TEST(FileHandles, LocksExcludeHandlesOfOneProcess) {
  HANDLE a = open("C:\\lock.dat", kRW, kShareAll, CREATE_NEW);
  HANDLE b = open("C:\\lock.dat", GENERIC_READ, kShareAll);  // read-only, exclusive lock still possible
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  // Offset 0 with the largest length covers the whole file.
  ASSERT_TRUE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF, 0xFFFFFFFF, &ov));
  // A shared lock on byte 0 through b conflicts with a's exclusive lock.
  EXPECT_FALSE(LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
  ASSERT_TRUE(UnlockFileEx(a, 0, 0xFFFFFFFF, 0xFFFFFFFF, &ov));
  EXPECT_TRUE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov));
  // Byte 0 is now held exclusively by b, so a is refused there but not at byte 1.
  EXPECT_FALSE(LockFile(a, 0, 0, 1, 0));
  EXPECT_TRUE(LockFile(a, 1, 0, 1, 0));  // another range
  // A zero-length range is rejected.
  EXPECT_FALSE(LockFileEx(a, 0, 0, 0, 0, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(b);  // closing releases its locks
  // After b's close, byte 0 is free again for a.
  EXPECT_TRUE(LockFile(a, 0, 0, 1, 0));
  CloseHandle(a);
}

TEST(FileHandles, FoldersCopiesAttributesAndFreeSpace) {
  EXPECT_TRUE(CreateDirectoryW(u"C:\\Streams", nullptr));
  // The folder already exists under another case.
  EXPECT_FALSE(CreateDirectoryA("c:\\streams", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryA("C:\\a\\b", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Written straight to the host folder so that the folder is no longer empty.
  std::ofstream(drives() + "/c/Streams/s1.stm") << "stream";
  EXPECT_FALSE(RemoveDirectoryA("C:\\Streams"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));

  // The source is named in a different case from the host file.
  EXPECT_TRUE(CopyFileA("C:\\streams\\S1.stm", "C:\\Streams\\copy.stm", TRUE));
  EXPECT_EQ(contents(drives() + "/c/Streams/copy.stm"), "stream");
  EXPECT_FALSE(CopyFileA("C:\\Streams\\s1.stm", "C:\\Streams\\copy.stm", TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  // Changing the source shows that the overwriting copy below takes the new data.
  std::ofstream(drives() + "/c/Streams/s1.stm") << "newer";
  EXPECT_TRUE(CopyFileW(u"C:\\Streams\\s1.stm", u"C:\\Streams\\copy.stm", FALSE));
  EXPECT_EQ(contents(drives() + "/c/Streams/copy.stm"), "newer");

  DWORD attrs = GetFileAttributesA("C:\\Streams");
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExA("C:\\Streams\\copy.stm", GetFileExInfoStandard, &data));
  EXPECT_FALSE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  // "newer" is five bytes long.
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_TRUE(DeleteFileA("C:\\Streams\\copy.stm"));
  EXPECT_TRUE(DeleteFileA("C:\\Streams\\s1.stm"));
  EXPECT_TRUE(RemoveDirectoryA("C:\\Streams"));

  ULARGE_INTEGER avail{}, total{}, free{};
  // A folder that does not exist yet asks its nearest existing parent.
  ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\not\\yet\\there", &avail, &total, &free));
  EXPECT_GT(total.QuadPart, 0u);
  // With the variable set to 5, available and free space are reported as 5 MiB (5 << 20 bytes);
  // total is not checked.
  setenv("ZQ_FAKE_FREE_MB", "5", 1);
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &avail, &total, &free));
  EXPECT_EQ(avail.QuadPart, 5u << 20);
  EXPECT_EQ(free.QuadPart, 5u << 20);
  // Removed so later tests see the real figures.
  unsetenv("ZQ_FAKE_FREE_MB");
}

}  // namespace

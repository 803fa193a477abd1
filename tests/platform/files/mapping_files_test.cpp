#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "tests/testlib/zqtest.h"

namespace {

const DWORD kRW = GENERIC_READ | GENERIC_WRITE;
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_rw(const std::string& path, DWORD disposition = OPEN_ALWAYS) {
  return CreateFileA(path.c_str(), kRW, kShareAll, nullptr, disposition, 0, nullptr);
}

uint64_t file_size(const std::string& linux_path) {
  struct stat st;
  return ::stat(linux_path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

std::string unique_name(const char* stem) { return std::string(stem) + "-" + std::to_string(::getpid()); }

TEST(MappingFiles, ExtendsWithRealBlocksAndEmptyFilesGive1006) {
  HANDLE f = open_rw("C:\\ring.dat", CREATE_NEW);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // An empty file: size 0 is refused, as is a zero size asked of it.
  SetLastError(0);
  EXPECT_EQ(CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));

  HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, 200000, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  std::string lp = zqtest::temp_dir() + "/drives/c/ring.dat";
  struct stat st;
  ASSERT_EQ(::stat(lp.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 200000);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 200000u);  // allocated, not a hole

  // The file cannot be cut below a live mapping.
  LARGE_INTEGER pos{};
  pos.QuadPart = 100;
  ASSERT_TRUE(SetFilePointerEx(f, pos, nullptr, FILE_BEGIN));
  EXPECT_FALSE(SetEndOfFile(f));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_USER_MAPPED_FILE));

  // Views: granularity, size 0 to the end, beyond the end refused.
  SetLastError(0);
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 4096, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MAPPED_ALIGNMENT));
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 65536, 200000), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  auto* tail = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 65536, 0));
  ASSERT_NE(tail, nullptr);
  tail[200000 - 65536 - 1] = 'z';  // the last byte is there
  EXPECT_TRUE(FlushViewOfFile(tail, 0));
  EXPECT_TRUE(UnmapViewOfFile(tail));
  EXPECT_FALSE(UnmapViewOfFile(tail));

  EXPECT_TRUE(CloseHandle(m));
  EXPECT_TRUE(SetEndOfFile(f));  // the mapping is gone
  EXPECT_TRUE(CloseHandle(f));
}

TEST(MappingFiles, NoRoomGives112AndLeavesTheFileAlone) {
  // tmpfs refuses an allocation larger than itself at once, so this needs no
  // real filling of a disk.
  struct statvfs vs;
  ASSERT_EQ(::statvfs("/dev/shm", &vs), 0);
  uint64_t too_big = static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize + (1ULL << 30);
  std::string path = "/dev/shm/zq-maptest-" + std::to_string(::getpid());
  HANDLE f = open_rw(path, CREATE_ALWAYS);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD w = 0;
  ASSERT_TRUE(WriteFile(f, "abc", 3, &w, nullptr));
  SetLastError(0);
  EXPECT_EQ(CreateFileMappingA(f, nullptr, PAGE_READWRITE, static_cast<DWORD>(too_big >> 32),
                               static_cast<DWORD>(too_big), nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(file_size(path), 3u);

  // A page-file mapping too large for its backing store: the same.
  EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(too_big >> 32),
                               static_cast<DWORD>(too_big), unique_name("huge").c_str()),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_TRUE(CloseHandle(f));
  EXPECT_TRUE(DeleteFileA(path.c_str()));

  // The fake free figure applies to extensions by a mapping.
  HANDLE g = open_rw("C:\\small.dat", CREATE_NEW);
  ASSERT_NE(g, INVALID_HANDLE_VALUE);
  setenv("ZQ_FAKE_FREE_MB", "1", 1);
  EXPECT_EQ(CreateFileMappingA(g, nullptr, PAGE_READWRITE, 0, 2u << 20, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  HANDLE ok = CreateFileMappingA(g, nullptr, PAGE_READWRITE, 0, 512u << 10, nullptr);
  EXPECT_NE(ok, nullptr);
  unsetenv("ZQ_FAKE_FREE_MB");
  CloseHandle(ok);
  CloseHandle(g);
}

TEST(MappingFiles, NamedTableNeverHandsOutAnotherFileOrASmallerMapping) {
  HANDLE a = open_rw("C:\\a.ring", CREATE_NEW);
  HANDLE b = open_rw("C:\\b.ring", CREATE_NEW);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  HANDLE m = CreateFileMappingA(a, nullptr, PAGE_READWRITE, 0, 65536, "Ring_1000");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), 0u);

  // Same file, same or smaller size: the existing mapping with 183.
  HANDLE again = CreateFileMappingA(a, nullptr, PAGE_READWRITE, 0, 65536, "Ring_1000");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  HANDLE smaller = CreateFileMappingA(a, nullptr, PAGE_READWRITE, 0, 4096, "Ring_1000");
  ASSERT_NE(smaller, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Another file, a larger size, or a page-file mapping of the name: refused.
  for (auto [file, size] : {std::pair{b, 65536u}, std::pair{a, 131072u}, std::pair{INVALID_HANDLE_VALUE, 4096u}}) {
    SetLastError(0);
    EXPECT_EQ(CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, size, "Ring_1000"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  // Both handles name one mapping: a view through one sees writes through the other.
  auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto* q = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  ASSERT_NE(q, nullptr);
  std::strcpy(p, "shared");
  EXPECT_STREQ(q, "shared");
  EXPECT_EQ(zq::mapping_size(again), 65536u);

  // Opening by name works while someone holds it (a view is enough).
  CloseHandle(m);
  CloseHandle(again);
  CloseHandle(smaller);
  HANDLE o = OpenFileMappingA(FILE_MAP_READ, FALSE, "Ring_1000");
  EXPECT_NE(o, nullptr);
  CloseHandle(o);
  UnmapViewOfFile(p);
  UnmapViewOfFile(q);
  SetLastError(0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "Ring_1000"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Once gone, the name may map another file.
  HANDLE n = CreateFileMappingA(b, nullptr, PAGE_READWRITE, 0, 4096, "Ring_1000");
  EXPECT_NE(n, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(n);
  CloseHandle(a);
  CloseHandle(b);
}

// Starts a helper without waiting for it.
pid_t spawn(const std::string& mode, const std::string& arg) {
  std::string path = zqtest::helper_path("files_mapping_helper");
  pid_t pid = fork();
  if (pid == 0) {
    execl(path.c_str(), path.c_str(), mode.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The child's exit status (waits at most a minute; -1 while it still runs).
int wait_exit(pid_t pid) { return zqtest::wait_exit(pid, 60000); }

TEST(MappingFiles, AnotherProcessSeesLiveDataBothWays) {
  HANDLE f = open_rw("C:\\Shared.ring", CREATE_NEW);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
  ASSERT_NE(m, nullptr);
  auto* p = static_cast<volatile char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  pid_t child = spawn("map-file", "c:\\SHARED.RING");  // found without case
  EXPECT_TRUE(zqtest::eventually([&] { return std::memcmp(const_cast<char*>(p), "child", 6) == 0; }, 20000));
  std::memcpy(const_cast<char*>(p + 4096), "parent", 6);
  EXPECT_EQ(wait_exit(child), 0);
  UnmapViewOfFile(const_cast<char*>(p));
  CloseHandle(m);
  CloseHandle(f);
}

TEST(MappingFiles, PageFileNamesAcrossProcessesAndAfterAKilledCreator) {
  std::string name = "Local\\SoftCtl/" + unique_name("block");
  // A creator that dies leaves its object behind; the next creator must get
  // a fresh one, never 183 and never the old bytes.
  EXPECT_EQ(wait_exit(spawn("shm-die", name)), 128 + SIGKILL);
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  std::strcpy(p, "parent");
  // While we hold it, another process's creator opens it with 183.
  EXPECT_EQ(wait_exit(spawn("shm-create", name)), 0);
  // The last holder removes the name.
  UnmapViewOfFile(p);
  CloseHandle(m);
  SetLastError(0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(MappingFiles, FillFileBlocksFillsHolesAndKeepsData) {
  std::string lp = zqtest::temp_dir() + "/sparse";
  int fd = ::open(lp.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "data", 4, 1 << 20), 4);  // 1 MiB hole, then data
  ASSERT_TRUE(zq::fill_file_blocks(fd, 3 << 20));
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 3 << 20);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 3u << 20);
  char buf[4];
  ASSERT_EQ(::pread(fd, buf, 4, 1 << 20), 4);
  EXPECT_EQ(std::memcmp(buf, "data", 4), 0);
  ::close(fd);
}

}  // namespace

// Positioned reads and writes, file sizes, and the test seam in front of them.
#include "platform/files/positioned.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"
#include "tests/testlib/zqtest.h"

namespace {

std::string contents(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Positioned : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = zqtest::temp_dir() + "/drives/c/data.bin";
    file_ = CreateFileA("C:\\data.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
    ASSERT_EQ(zq::write_at(file_, 0, "0123456789", 10), 0u);
  }
  void TearDown() override {
    zq::set_io_hook(nullptr);
    CloseHandle(file_);
  }
  std::string path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST_F(Positioned, ReadsAndWritesAtOffsetsAndLeavesTheFilePointerAlone) {
  ASSERT_NE(SetFilePointer(file_, 3, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(zq::write_at(file_, 12, "ab", 2), 0u);  // past the end: the gap reads as zeros
  char buf[4] = {};
  EXPECT_EQ(zq::read_at(file_, 8, buf, 4), 0u);
  EXPECT_EQ(std::string(buf, 4), std::string("89\0\0", 4));
  uint64_t size = 0;
  EXPECT_EQ(zq::file_size(file_, &size), 0u);
  EXPECT_EQ(size, 14u);
  // The handle's own pointer did not move: a plain read continues at 3.
  DWORD done = 0;
  ASSERT_TRUE(ReadFile(file_, buf, 2, &done, nullptr));
  EXPECT_EQ(std::string(buf, 2), "34");
  // A read past the end: 38, with what the file held read.
  EXPECT_EQ(zq::read_at(file_, 12, buf, 4), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(zq::set_file_size(file_, 5), 0u);
  EXPECT_EQ(contents(path_), "01234");
}

TEST_F(Positioned, RefusesWhatIsNotAFileOrLacksAccess) {
  char b = 0;
  EXPECT_EQ(zq::read_at(nullptr, 0, &b, 1), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(zq::write_at(event, 0, &b, 1), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(event);
  HANDLE ro = CreateFileA("C:\\data.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(ro, INVALID_HANDLE_VALUE);
  EXPECT_EQ(zq::write_at(ro, 0, &b, 1), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(zq::set_file_size(ro, 0), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(ro);
}

TEST_F(Positioned, NeverCutsAFileBelowALiveMapping) {
  HANDLE m = CreateFileMappingA(file_, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(zq::set_file_size(file_, 100), static_cast<DWORD>(ERROR_USER_MAPPED_FILE));
  EXPECT_EQ(zq::set_file_size(file_, 8192), 0u);
  CloseHandle(m);
  EXPECT_EQ(zq::set_file_size(file_, 100), 0u);
}

TEST_F(Positioned, TheSeamCutsReadsAndWritesAndAFailedAppendLeavesNoTail) {
  std::vector<zq::IoCall> seen;
  zq::set_io_hook([&](const zq::IoCall& c) {
    seen.push_back(c);
    if (c.kind == zq::IoCall::kRead) return zq::IoVerdict{3, 0};  // a short read
    return zq::IoVerdict{4, ERROR_DISK_FULL};                     // the disk fills after 4 bytes
  });
  char buf[8] = {};
  EXPECT_EQ(zq::read_at(file_, 2, buf, 6), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(std::string(buf, 3), "234");
  // An append that runs out of room: the file keeps its old size.
  EXPECT_EQ(zq::write_at(file_, 10, "abcdefgh", 8), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(contents(path_), "0123456789");
  // Inside the file the first bytes were written (nothing can undo that).
  EXPECT_EQ(zq::write_at(file_, 0, "abcdef", 6), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(contents(path_), "abcd456789");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].kind, zq::IoCall::kWrite);
  EXPECT_EQ(seen[1].offset, 10u);
  EXPECT_EQ(seen[1].size, 8u);
  EXPECT_EQ(seen[1].path, path_);
  zq::set_io_hook(nullptr);
  EXPECT_EQ(zq::write_at(file_, 10, "xy", 2), 0u);
  EXPECT_EQ(contents(path_), "abcd456789xy");
}

}  // namespace

// The kernel handle table: 32-bit handles, stale handles, the last close.
#include "platform/sync/handles.h"

#include <gtest/gtest.h>

#include "platform/system/lasterror.h"

namespace {

struct Probe : zq::KernelObject {
  int* closed;
  explicit Probe(int* c) : closed(c) {}
  const char* kind() const override { return "probe"; }
  void on_last_handle_closed() override { ++*closed; }
};

TEST(Handles, InsertGetCloseAndStaleHandles) {
  int closed = 0;
  auto obj = std::make_shared<Probe>(&closed);
  HANDLE a = zq::handle_insert(obj);
  HANDLE b = zq::handle_insert(obj);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_NE(a, b);
  EXPECT_LE(reinterpret_cast<uintptr_t>(a), 0xFFFFFFFFu);
  EXPECT_EQ(zq::handle_get_as<Probe>(a), obj);
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_EQ(closed, 0);  // b still names it
  EXPECT_EQ(zq::handle_get(a), nullptr);
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  // Default I/O of a kind without it fails with the invalid-handle code.
  DWORD done = 7;
  char buf[4];
  EXPECT_FALSE(obj->read(buf, 4, &done));
  EXPECT_EQ(done, 0u);
}

}  // namespace

// Named events between processes, alone and guarding named shared memory.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/files/mapping.h"
#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"
#include "tests/testlib/zqtest.h"

namespace {

// The event helper in a process of its own, its output read a line at a time.
struct Child : zqtest::Child {
  explicit Child(std::vector<std::string> args) : zqtest::Child(zqtest::helper_path("sync_event_helper"), args) {}
};

TEST(SharedEvent, SignalsCrossBetweenProcesses) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, "zq-shared-a");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  {
    Child waiter({"wait", "zq-shared-a", "20000"});
    ASSERT_EQ(waiter.line(), "waiting");
    ASSERT_TRUE(SetEvent(ev));
    EXPECT_EQ(waiter.finish(), 0);
  }
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // the helper consumed it
  {
    Child setter({"set", "zq-shared-a"});
    EXPECT_EQ(WaitForSingleObject(ev, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(setter.finish(), 0);
  }
  // The name is live: another process and this one get the existing event.
  EXPECT_EQ(zqtest::run_program(zqtest::helper_path("sync_event_helper"), {"create", "zq-shared-a"}),
            ERROR_ALREADY_EXISTS);
  HANDLE again = CreateEventW(nullptr, TRUE, TRUE, u"zq-shared-a");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(again, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // kind and state are the old ones
  SetEvent(again);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // auto reset
  CloseHandle(again);
  CloseHandle(ev);
  // The last holder removed the name.
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "zq-shared-a"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A request and its answer pass through named shared memory, each handed over
// by a named auto-reset event, many times in a row: every answer is the one
// to its own request (no round is lost or seen twice).
TEST(SharedEvent, GuardSharedMemoryBetweenProcesses) {
  HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "zq-shm-echo");
  ASSERT_NE(map, nullptr);
  auto* p = static_cast<volatile uint32_t*>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 8));
  ASSERT_NE(p, nullptr);
  HANDLE req = CreateEventA(nullptr, FALSE, FALSE, "zq-shm-echo-req");
  HANDLE ack = CreateEventA(nullptr, FALSE, FALSE, "zq-shm-echo-ack");
  ASSERT_TRUE(req && ack);
  constexpr uint32_t kRounds = 200;
  {
    Child echo({"echo", "zq-shm-echo", std::to_string(kRounds)});
    for (uint32_t i = 0; i < kRounds; ++i) {
      p[0] = 1000 + i;
      ASSERT_TRUE(SetEvent(req));
      ASSERT_EQ(WaitForSingleObject(ack, 20000), WAIT_OBJECT_0) << "round " << i;
      ASSERT_EQ(p[1], (1000 + i) * 2 + 1) << "round " << i;
    }
    EXPECT_EQ(echo.finish(), 0);
  }
  UnmapViewOfFile(const_cast<uint32_t*>(p));
  CloseHandle(req);
  CloseHandle(ack);
  CloseHandle(map);
}

TEST(SharedEvent, NameOfAKilledProcessIsNotAnswered) {
  for (bool open_first : {true, false}) {
    const std::string name = open_first ? "zq-stale-open" : "zq-stale-create";
    Child holder({"hold", name});
    ASSERT_EQ(holder.line(), "ready");
    EXPECT_EQ(zqtest::run_program(zqtest::helper_path("sync_event_helper"), {"create", name}), ERROR_ALREADY_EXISTS);
    holder.kill();
    if (open_first) {
      EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    HANDLE ev = CreateEventA(nullptr, FALSE, TRUE, name.c_str());
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(GetLastError(), 0u) << name;
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // our kind and state, not the dead one's
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(ev);
  }
}

TEST(SharedEvent, TimedWaitsFollowTheReplacedClockAndMixWithLocalObjects) {
  zq::clock_set_manual();
  HANDLE named = CreateEventA(nullptr, TRUE, FALSE, "zq-shared-clock");
  HANDLE local = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD r = 0xDEAD;
  std::thread t([&] { r = WaitForSingleObject(named, 60000); });
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
  zq::clock_advance(60000);
  t.join();
  EXPECT_EQ(r, static_cast<DWORD>(WAIT_TIMEOUT));

  // Wait for all over a named and a local event: all or nothing.
  HANDLE both[] = {local, named};
  SetEvent(local);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  std::thread t2([&] { r = WaitForMultipleObjects(2, both, TRUE, INFINITE); });
  SetEvent(named);
  t2.join();
  EXPECT_EQ(r, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(local, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // consumed
  EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_OBJECT_0);                     // manual reset: stays
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  CloseHandle(local);
  CloseHandle(named);
}

}  // namespace

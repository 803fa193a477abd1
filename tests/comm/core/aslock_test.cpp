// The library locks: no-ops before they exist, recursion, lock order under two
// threads, waiters that sleep and are woken, a timed-out wait that waits
// again, and leaves without entries.
#include "comm/core/aslock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/core/packetlog.h"

namespace {

// A close keeps the level and a test may shorten the wait: each test starts
// from locks never made, whatever ran before it in the process.
class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zc::reset_locks_for_test();
    ASSERT_EQ(as_CreateASLibCS(), 0);
    ASSERT_EQ(as_CreateLogFileCS(), 0);
  }
  void TearDown() override {
    as_CloseASLibCS();
    as_CloseLogFileCS();
  }
};

TEST(LockBeforeCreate, EnterAndLeaveDoNothing) {
  zc::reset_locks_for_test();
  uint16_t before = as_GetDebugCheckpointCount();
  as_EnterASLibCS();
  as_LeaveASLibCS();
  as_LeaveLogFileCS();
  zc::LockInfo info = zc::lock_info(false);
  EXPECT_FALSE(info.created);
  EXPECT_EQ(info.enter_count, 0u);
  EXPECT_EQ(as_GetDebugCheckpointCount(), before);
}

TEST_F(LockTest, NestedEntriesRiseAndFall) {
  as_EnterASLibCS();
  as_EnterASLibCS();
  EXPECT_EQ(zc::lock_info(false).level, 2);
  EXPECT_TRUE(zc::lock_owned(false));
  as_LeaveASLibCS();
  EXPECT_EQ(zc::lock_info(false).level, 1);
  as_LeaveASLibCS();
  zc::LockInfo info = zc::lock_info(false);
  EXPECT_EQ(info.level, 0);
  EXPECT_EQ(info.enter_count, 2u);
  EXPECT_EQ(info.leave_count, 2u);
  EXPECT_EQ(info.current_thread, zc::current_thread_id());
  EXPECT_FALSE(zc::lock_owned(false));
}

TEST_F(LockTest, LeaveWithoutEntryIsACheckpointAndChangesNothing) {
  uint16_t before = as_GetDebugCheckpointCount();
  as_LeaveLogFileCS();
  EXPECT_EQ(as_GetDebugCheckpointCount(), before + 1);
  EXPECT_EQ(zc::lock_info(true).level, 0);
  // Another thread's lock is not released by a stranger's leave.
  as_EnterLogFileCS();
  std::thread([] { as_LeaveLogFileCS(); }).join();
  EXPECT_EQ(as_GetDebugCheckpointCount(), before + 2);
  EXPECT_TRUE(zc::lock_owned(true));
  as_LeaveLogFileCS();
}

TEST_F(LockTest, TimedOutWaitCheckpointsAndWaitsAgain) {
  zc::set_lock_wait_ms_for_test(5);
  uint16_t before = as_GetDebugCheckpointCount();
  as_EnterASLibCS();
  std::atomic<bool> got{false};
  std::thread t([&] {
    as_EnterASLibCS();
    got = true;
    as_LeaveASLibCS();
  });
  // The waiter times out several rounds but never goes on without the lock.
  while (static_cast<uint16_t>(as_GetDebugCheckpointCount() - before) < 3) std::this_thread::yield();
  EXPECT_FALSE(got.load());
  as_LeaveASLibCS();
  t.join();
  EXPECT_TRUE(got.load());
}

TEST_F(LockTest, AWaitWhoseRoundRunsOutAsTheLockFreesTakesIt) {
  // Rounds of a millisecond, and the holder leaving at offsets around the
  // end of the waiter's round: a waiter whose round ran out just as the lock
  // came free must take it then (with the fault it waited on for ever for
  // a lock it had taken, and the join below hangs).
  zc::set_lock_wait_ms_for_test(1);
  for (int i = 0; i < 200; ++i) {
    as_EnterASLibCS();
    const uint16_t before = as_GetDebugCheckpointCount();
    std::atomic<bool> got{false};
    std::thread t([&] {
      as_EnterASLibCS();
      got = true;
      as_LeaveASLibCS();
    });
    // A round has run out (its checkpoint); the next one ends about a
    // millisecond later: leave at 0.8 to 1.2 ms from here.
    while (as_GetDebugCheckpointCount() == before) std::this_thread::yield();
    const auto leave_at = std::chrono::steady_clock::now() + std::chrono::microseconds(800 + 2 * i);
    while (std::chrono::steady_clock::now() < leave_at) {
    }
    as_LeaveASLibCS();
    t.join();
    ASSERT_TRUE(got.load()) << i;
  }
}

TEST_F(LockTest, TwoThreadsKeepTheLockOrder) {
  // Both threads take LogFileCS first and ASLibCS second, with nested
  // entries; a shared counter guarded by the pair sees no lost update.
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      CommLogFileCriticalSection lf;
      zc::ASLibLock as;
      zc::ASLibLock again;
      long v = counter;
      counter = v + 1;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 4000);
  EXPECT_EQ(zc::lock_info(false).level, 0);
  EXPECT_EQ(zc::lock_info(true).level, 0);
  EXPECT_EQ(zc::lock_info(true).enter_count, zc::lock_info(true).leave_count);
}

TEST_F(LockTest, ManyThreadsThatSleepOnTheLockAreEachWoken) {
  // Holders that yield inside the lock keep the others waiting past their
  // spin, so they sleep; each leave must wake one, or a waiter sleeps out
  // its whole wait and writes a checkpoint.
  const uint16_t before = as_GetDebugCheckpointCount();
  long counter = 0;
  constexpr int kThreads = 8, kRounds = 3000;
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      zc::ASLibLock as;
      const long v = counter;
      if (i % 8 == 0) std::this_thread::yield();
      counter = v + 1;
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(as_GetDebugCheckpointCount(), before);
  EXPECT_EQ(zc::lock_info(false).level, 0);
  EXPECT_FALSE(zc::lock_owned(false));
}

void trace_sink(const char*) {}

TEST_F(LockTest, CloseWithOpenEntriesIsACheckpoint) {
  as_SetLogService(0, trace_sink);  // the trace path runs (switch off: no line)
  as_EnterLogFileCS();
  uint16_t before = as_GetDebugCheckpointCount();
  as_CloseLogFileCS();
  EXPECT_EQ(as_GetDebugCheckpointCount(), before + 2);  // counts differ, level not 0
  as_CreateLogFileCS();
  as_SetLogService(0, nullptr);
}

}  // namespace

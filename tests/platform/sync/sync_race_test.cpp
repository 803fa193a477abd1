// Waits racing the signals that end them: an object goes to exactly one
// waiter, a wait that times out while it is being signalled either has the
// object or leaves it, and a wait for all never holds part of its objects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "tests/testlib/zqtest.h"

namespace {

struct Handle {
  HANDLE h;
  explicit Handle(HANDLE x) : h(x) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

enum class Kind { single, any, all };
const char* name(Kind k) { return k == Kind::single ? "single" : k == Kind::any ? "any" : "all"; }

// Waits for `target` alone, in a wait for any with an event never set, or in
// a wait for all with `partner` (which the caller keeps signalled).
DWORD wait_as(Kind kind, HANDLE target, HANDLE never, HANDLE partner, DWORD timeout_ms) {
  switch (kind) {
    case Kind::single: return WaitForSingleObject(target, timeout_ms);
    case Kind::any: {
      HANDLE hs[] = {never, target};
      DWORD r = WaitForMultipleObjects(2, hs, FALSE, timeout_ms);
      return r == WAIT_OBJECT_0 + 1 ? WAIT_OBJECT_0 : r == WAIT_OBJECT_0 ? 0xBADu : r;
    }
    case Kind::all: {
      HANDLE hs[] = {partner, target};
      return WaitForMultipleObjects(2, hs, TRUE, timeout_ms);
    }
  }
  return 0xBADu;
}

TEST(WaitRace, SetAgainstATimingOutWaitGivesTheEventToItOrLeavesIt) {
  zq::clock_set_manual();
  Handle never(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  Handle partner(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  for (Kind kind : {Kind::single, Kind::any, Kind::all}) {
    int got = 0, left = 0;
    for (int round = 0; round < 200; ++round) {
      Handle ev(CreateEventA(nullptr, FALSE, FALSE, nullptr));
      DWORD result = 0xDEAD;
      std::thread waiter([&] { result = wait_as(kind, ev, never, partner, 1000); });
      ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
      std::thread setter([&] { SetEvent(ev); });
      zq::clock_advance(1000);
      setter.join();
      waiter.join();
      const bool still_set = WaitForSingleObject(ev, 0) == WAIT_OBJECT_0;
      if (result == WAIT_OBJECT_0) {
        EXPECT_FALSE(still_set) << name(kind) << ": the waiter had it and it stayed set";
        ++got;
      } else {
        EXPECT_EQ(result, static_cast<DWORD>(WAIT_TIMEOUT)) << name(kind);
        EXPECT_TRUE(still_set) << name(kind) << ": timed out and the set was lost";
        ++left;
      }
    }
    EXPECT_EQ(got + left, 200) << name(kind);
  }
}

TEST(WaitRace, WaitAllTakesNothingWhileAnotherThreadHoldsOneObject) {
  zq::clock_set_manual();
  Handle mutex(CreateMutexA(nullptr, FALSE, nullptr));
  Handle ev(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle let_go(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle owned(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  std::thread owner([&] {
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    SetEvent(owned);
    WaitForSingleObject(let_go, INFINITE);
    ReleaseMutex(mutex);
  });
  ASSERT_EQ(WaitForSingleObject(owned, INFINITE), WAIT_OBJECT_0);

  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] {
    HANDLE both[] = {mutex, ev};
    result = WaitForMultipleObjects(2, both, TRUE, 60000);
    // Ends owning the mutex: the next taker finds it abandoned.
  });
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
  ASSERT_TRUE(SetEvent(ev));
  // The mutex is another thread's: the pending wait left the event set.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(SetEvent(ev));
  ASSERT_TRUE(SetEvent(let_go));
  owner.join();
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // taken with the mutex
  EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_ABANDONED));
  EXPECT_TRUE(ReleaseMutex(mutex));
}

// A test counts the timed waiters to learn that a thread is waiting before
// it moves the clock: a thread whose wait a set already satisfied is no
// longer counted, even before it runs again, or the test would move the clock
// under a wait that is about to begin.
TEST(WaitRace, ASatisfiedWaiterLeavesTheTimedWaitersAtOnce) {
  zq::clock_set_manual();
  Handle ev(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle never(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  Handle partner(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  for (Kind kind : {Kind::single, Kind::any, Kind::all}) {
    for (int i = 0; i < 20; ++i) {
      DWORD result = 0xDEAD;
      std::thread waiter([&] { result = wait_as(kind, ev, never, partner, 60000); });
      ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1)) << name(kind);
      ASSERT_TRUE(SetEvent(ev));
      EXPECT_EQ(zq::clock_timed_waiters(), 0u) << name(kind) << " " << i;
      waiter.join();
      EXPECT_EQ(result, static_cast<DWORD>(WAIT_OBJECT_0)) << name(kind);
    }
  }
  // A timed-out waiter leaves too, and one that was never satisfied stays.
  DWORD result = 0xDEAD;
  std::thread waiter([&] { result = WaitForSingleObject(ev, 1000); });
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
  zq::clock_advance(999);
  EXPECT_EQ(zq::clock_timed_waiters(), 1u);
  zq::clock_advance(1);
  waiter.join();
  EXPECT_EQ(result, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(zq::clock_timed_waiters(), 0u);
}

TEST(WaitRace, EachSetOfAnAutoResetEventReleasesOneOfManyWaiters) {
  zq::clock_set_manual();
  Handle ev(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle never(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  Handle partner(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  constexpr int kWaiters = 9;
  std::vector<DWORD> results(kWaiters, 0xDEAD);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      results[i] = wait_as(static_cast<Kind>(i % 3), ev, never, partner, 60000);
      ++finished;
    });
  }
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(kWaiters));
  constexpr int kSets = 5;
  for (int k = 1; k <= kSets; ++k) {
    ASSERT_TRUE(SetEvent(ev));
    ASSERT_TRUE(zqtest::eventually([&] { return finished == k; })) << "set " << k;
    EXPECT_EQ(zq::clock_timed_waiters(), static_cast<size_t>(kWaiters - k));
  }
  zq::clock_advance(60000);  // the others time out
  for (auto& t : threads) t.join();
  int woken = 0, timed_out = 0;
  for (DWORD r : results) {
    woken += r == WAIT_OBJECT_0;
    timed_out += r == WAIT_TIMEOUT;
  }
  EXPECT_EQ(woken, kSets);
  EXPECT_EQ(timed_out, kWaiters - kSets);
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// Releasers and waiters of one semaphore at once, the waiters taking it alone,
// in a wait for any and together with a mutex: every unit goes to exactly one
// waiter, and a mutex taken in a wait for all is the waiter's own.
TEST(WaitRace, SemaphoreUnitsReleasedConcurrentlyAreEachTakenOnce) {
  zq::clock_set_manual();
  Handle sem(CreateSemaphoreA(nullptr, 0, 100000, nullptr));
  Handle never(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  Handle mutex(CreateMutexA(nullptr, FALSE, nullptr));
  constexpr int kWaiters = 6, kEach = 200, kReleasers = 3;
  constexpr int kUnits = kWaiters * kEach;
  std::atomic<int> taken{0}, failures{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      const Kind kind = static_cast<Kind>(i % 3);
      for (int n = 0; n < kEach; ++n) {
        DWORD r = wait_as(kind, sem, never, mutex, 60000);
        if (r != WAIT_OBJECT_0) {
          ++failures;
          break;
        }
        ++taken;
        if (kind == Kind::all && !ReleaseMutex(mutex)) ++failures;
      }
      ++done;
    });
  }
  for (int i = 0; i < kReleasers; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kUnits / kReleasers; ++n) {
        if (!ReleaseSemaphore(sem, 1, nullptr)) ++failures;
      }
    });
  }
  const bool all_done = zqtest::eventually([&] { return done == kWaiters; }, 60000);
  if (!all_done) zq::clock_advance(60000);  // a lost unit: end the waits rather than hang
  for (auto& t : threads) t.join();
  EXPECT_TRUE(all_done);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(taken.load(), kUnits);
  EXPECT_EQ(WaitForSingleObject(sem, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

}  // namespace

// Waits, events, mutexes, semaphores, critical sections, interlocked calls.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "platform/sync/threads.h"
#include "platform/system/lasterror.h"

namespace {

// Checks waits on events, mutexes and semaphores, plus critical sections and interlocked calls,
// against their Win32 results and error codes. Handle closes its handle at scope end. Waiters
// starts threads that each wait once on one handle, and spin_until polls a condition. Where a test
// needs waiters to be blocked before it acts, it switches to the manual clock and uses
// clock_wait_for_timed_waiters. It then calls clock_advance to end the remaining timed waits, so
// nothing depends on real sleeps.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE x) : h(x) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

// Starts n threads that each wait on `h` for timeout_ms and record the result.
struct Waiters {
  std::vector<std::thread> threads;
  std::vector<DWORD> results;
  std::atomic<int> finished{0};
  // Each result starts as 0xDEAD, so a thread that never finished stands out from any wait result.
  // The vector is sized before any thread starts, so the writes by index never race with a
  // reallocation.
  Waiters(int n, HANDLE h, DWORD timeout_ms) : results(n, 0xDEAD) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this, i, h, timeout_ms] {
        results[i] = WaitForSingleObject(h, timeout_ms);
        ++finished;
      });
    }
  }
  void join() {
    for (auto& t : threads) t.join();
  }
  int count(DWORD r) const {
    int c = 0;
    for (DWORD x : results) c += x == r;
    return c;
  }
};

// Yields up to 2,000,000 times until done holds, then asserts it. ASSERT_TRUE here returns only
// from spin_until, not from the calling test.
void spin_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000000 && !done(); ++i) std::this_thread::yield();
  ASSERT_TRUE(done());
}

TEST(Wait, WaitAllTakesEverythingOrNothing) {
  Handle a(CreateEventA(nullptr, FALSE, TRUE, nullptr));  // auto reset, signalled
  Handle b(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  HANDLE both[] = {a, b};
  // b is unset, so the wait for all times out and must leave a, a signalled auto-reset event,
  // untouched.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);  // still signalled: not consumed
  // The check above consumed a, since it is auto reset, so a is set again for the wait below.
  SetEvent(a);

  zq::clock_set_manual();
  DWORD result = 0xDEAD;
  std::thread t([&] { result = WaitForMultipleObjects(2, both, TRUE, 60000); });
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
  // While the wait for all is still missing b, a stays available, and this single wait consumes
  // it.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);  // a pending wait-all holds nothing
  SetEvent(b);
  // When b is set, a is already gone, so the waiter still lacks one object and result keeps its
  // initial value.
  EXPECT_EQ(result, 0xDEADu);  // a is gone now
  // Setting a completes the pair, and the waiter takes both in one step.
  SetEvent(a);
  t.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  // Both consumed at once.
  EXPECT_EQ(WaitForSingleObject(a, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(b, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Wait, WaitAnyReportsLowestSignalledIndex) {
  Handle a(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  Handle b(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  Handle c(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  HANDLE hs[] = {a, b, c};
  // a is unset while b and c are set, so a wait for any reports the lowest signalled index, 1.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(a);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_OBJECT_0);
}

TEST(Wait, AutoResetWakesExactlyOneManualResetWakesAll) {
  zq::clock_set_manual();
  Handle autoev(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Waiters w(4, autoev, 60000);
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(4));
  ASSERT_TRUE(SetEvent(autoev));
  // Waits until exactly one of the four has finished before moving the clock, so the other three
  // end by timeout rather than by the set.
  spin_until([&] { return w.finished == 1; });
  zq::clock_advance(60000);  // the others time out
  w.join();
  EXPECT_EQ(w.count(WAIT_OBJECT_0), 1);
  EXPECT_EQ(w.count(WAIT_TIMEOUT), 3);
  EXPECT_EQ(WaitForSingleObject(autoev, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // consumed by the one

  Handle manual(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  // INFINITE waits are not timed waiters, so the set may come before every thread is waiting. A
  // manual-reset event that stays set releases them either way.
  Waiters m(4, manual, INFINITE);
  ASSERT_TRUE(SetEvent(manual));
  m.join();
  EXPECT_EQ(m.count(WAIT_OBJECT_0), 4);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  ASSERT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Wait, PulseReleasesCurrentWaitersAndLeavesEventReset) {
  zq::clock_set_manual();
  for (BOOL manual : {FALSE, TRUE}) {
    Handle ev(CreateEventA(nullptr, manual, FALSE, nullptr));
    Waiters w(3, ev, 60000);
    ASSERT_TRUE(zq::clock_wait_for_timed_waiters(3));
    // PulseEvent releases only the waiters present at that moment, all three for manual reset and
    // one for auto reset, and leaves the event unset.
    ASSERT_TRUE(PulseEvent(ev));
    const int released = manual ? 3 : 1;
    spin_until([&] { return w.finished == released; });
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    zq::clock_advance(60000);
    w.join();
    EXPECT_EQ(w.count(WAIT_OBJECT_0), released) << "manual=" << manual;
  }
}

TEST(Mutex, RecursiveOwnershipAndNotOwner) {
  // The mutex is created owned by this thread, so the two waits below raise the recursion count to
  // 3.
  Handle m(CreateMutexA(nullptr, TRUE, nullptr));
  ASSERT_NE(m.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion 2
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion 3

  DWORD other_wait = 0, other_release = 0, other_error = 0;
  std::thread([&] {
    other_wait = WaitForSingleObject(m, 0);
    other_release = ReleaseMutex(m);
    other_error = GetLastError();
  }).join();
  // A thread that does not own the mutex can neither take it nor release it, and the failed
  // release sets ERROR_NOT_OWNER.
  EXPECT_EQ(other_wait, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(other_release);
  EXPECT_EQ(other_error, static_cast<DWORD>(ERROR_NOT_OWNER));

  // Three releases undo the three acquisitions, so the fourth release finds no ownership left.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  std::thread([&] {
    other_wait = WaitForSingleObject(m, 0);
    ReleaseMutex(m);
  }).join();
  EXPECT_EQ(other_wait, WAIT_OBJECT_0);
}

TEST(Mutex, OwnerEndingWithoutReleaseAbandonsIt) {
  Handle m(CreateMutexA(nullptr, FALSE, nullptr));
  Handle ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  // The thread ends while owning the mutex, which leaves the mutex abandoned.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
  HANDLE hs[] = {ev, m};
  // ev is unset, so the wait for any takes the mutex at index 1, reports WAIT_ABANDONED_0 + 1, and
  // leaves this thread as the owner.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 1000), WAIT_ABANDONED_0 + 1);
  // A second acquisition makes the recursion count 2, which the two releases below undo.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // now ours, no longer abandoned
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));

  // A waiter already blocked when the owner ends, through ExitThread.
  Handle go(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle taken(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  HANDLE hs3[] = {m, go, taken};
  // t2 takes the mutex, signals taken, and then ends through ExitThread while another thread is
  // blocked on the mutex. That blocked wait must end as WAIT_ABANDONED.
  HANDLE t2 = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* h = static_cast<HANDLE*>(p);
        WaitForSingleObject(h[0], INFINITE);  // take the mutex
        SetEvent(h[2]);
        WaitForSingleObject(h[1], INFINITE);  // until told to end
        ExitThread(5);
      },
      hs3, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(taken, 10000), WAIT_OBJECT_0);
  DWORD r = 0xDEAD;
  std::thread waiter([&] {
    r = WaitForSingleObject(m, INFINITE);
    ReleaseMutex(m);
  });
  SetEvent(go);
  waiter.join();
  EXPECT_EQ(r, WAIT_ABANDONED);
  EXPECT_EQ(WaitForSingleObject(t2, INFINITE), WAIT_OBJECT_0);
  CloseHandle(t2);
}

TEST(Mutex, NamesWithinTheProcess) {
  Handle a(CreateMutexA(nullptr, FALSE, "zq-test-mutex"));
  EXPECT_EQ(GetLastError(), 0u);
  // Creating an existing name returns that same mutex with ERROR_ALREADY_EXISTS, so a, b and c all
  // name one object.
  Handle b(CreateMutexW(nullptr, TRUE, u"zq-test-mutex"));  // initial owner ignored: exists
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  Handle c(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "zq-test-mutex"));
  ASSERT_NE(c.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(c, 0), static_cast<DWORD>(WAIT_TIMEOUT)); }).join();
  // This thread took the mutex through a, so the release through b, which names the same mutex,
  // succeeds.
  EXPECT_TRUE(ReleaseMutex(b));
  EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "zq-no-such-mutex"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A name held by a mutex cannot be created as a semaphore, so the call gives null and
  // ERROR_INVALID_HANDLE.
  Handle s(CreateSemaphoreA(nullptr, 0, 1, "zq-test-mutex"));  // name taken by another kind
  EXPECT_EQ(s.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Wait, BadArgumentsFail) {
  Handle ev(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  // Each case gives the handles, the wait-all flag, the count passed to the wait and the expected
  // last error. They cover a closed handle, null, INVALID_HANDLE_VALUE, a closed handle beside a
  // valid one, a count of 0, a count of 65, and one handle twice in a wait for all.
  struct Case {
    std::vector<HANDLE> hs;
    BOOL all;
    DWORD count;
    DWORD error;
  } cases[] = {
      {{closed}, FALSE, 1, ERROR_INVALID_HANDLE},
      {{nullptr}, FALSE, 1, ERROR_INVALID_HANDLE},
      {{INVALID_HANDLE_VALUE}, FALSE, 1, ERROR_INVALID_HANDLE},
      {{ev, closed}, FALSE, 2, ERROR_INVALID_HANDLE},
      {{ev}, FALSE, 0, ERROR_INVALID_PARAMETER},
      {std::vector<HANDLE>(65, ev.h), FALSE, 65, ERROR_INVALID_PARAMETER},
      {{ev, ev}, TRUE, 2, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.hs.data(), c.all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // 64 handles are accepted, and repeats of one handle are allowed in a wait for any.
  std::vector<HANDLE> many(64, ev.h);
  EXPECT_EQ(WaitForMultipleObjects(64, many.data(), FALSE, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(SetEvent(closed));
  Handle sem(CreateSemaphoreA(nullptr, 1, 1, nullptr));
  EXPECT_FALSE(SetEvent(sem));  // not an event
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Semaphore, CountsAndRefusesPostsBeyondMaximum) {
  Handle s(CreateSemaphoreA(nullptr, 1, 3, nullptr));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  LONG prev = -1;
  // A count of 0 plus 3 reaches the maximum of 3, with prev reporting 0. One more post would
  // exceed it and fails with ERROR_TOO_MANY_POSTS, and a release of 0 also fails.
  EXPECT_TRUE(ReleaseSemaphore(s, 3, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  // An initial count of 2 above a maximum of 1 is refused.
  EXPECT_EQ(CreateSemaphoreA(nullptr, 2, 1, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CriticalSection, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  // RecursionCount and OwningThread are read straight from the structure, and enter plus try-enter
  // makes the count 2.
  EXPECT_EQ(cs.RecursionCount, 2);
  EXPECT_EQ(cs.OwningThread, GetCurrentThreadId());
  BOOL other = TRUE;
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);  // not the owner: ignored
  }).join();
  EXPECT_FALSE(other);
  // The unchanged count of 2 shows the other thread's leave was ignored.
  EXPECT_EQ(cs.RecursionCount, 2);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  EXPECT_EQ(cs.OwningThread, 0u);

  long counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
      }
    });
  }
  for (auto& t : ts) t.join();
  // 4 threads of 10,000 increments each must give 40,000, so a lost update would show as a lower
  // total.
  EXPECT_EQ(counter, 40000);
  DeleteCriticalSection(&cs);
}

TEST(Interlocked, ReturnValuesAndUnalignedExchange) {
  LONG v = 5;
  // The increment and decrement forms return the new value, while exchange, exchange-add and
  // compare-exchange return the old one. The trace runs 5 to 6 to 5; exchanging in 9 returns 5;
  // adding 3 returns 9 and leaves 12; compare with 99 fails; compare with 12 sets 1.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 99), 12);  // no match: unchanged
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);
  // 1 << 40 is 1099511627776, beyond 32 bits, so the 64-bit forms must keep the full width.
  LONGLONG w = 1LL << 40;
  EXPECT_EQ(InterlockedIncrement64(&w), (1LL << 40) + 1);
  EXPECT_EQ(InterlockedExchangeAdd64(&w, -1), (1LL << 40) + 1);
  EXPECT_EQ(InterlockedCompareExchange64(&w, 7, 1LL << 40), 1LL << 40);
  EXPECT_EQ(w, 7);
  int x = 0, y = 0;
  void* p = &x;
  EXPECT_EQ(InterlockedExchangePointer(&p, &y), &x);
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &x, &y), &y);
  EXPECT_EQ(p, &x);

  // A contended spin word at odd offsets (not straddling a cache line, which
  // kernels with split-lock detection throttle).
  alignas(64) unsigned char buf[128] = {};
  // In a buffer aligned to 64 bytes, offsets 1 and 7 put the four-byte word at bytes 1 to 4 and 7
  // to 10. Both words are misaligned yet lie within one cache line.
  for (size_t off : {size_t{1}, size_t{7}}) {
    void* word = buf + off;
    std::atomic<long> inside{0};
    long total = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&] {
        for (int k = 0; k < 2000; ++k) {
          while (zq::interlocked_exchange_unaligned(word, 1) != 0) std::this_thread::yield();
          // An exchange to 1 that returned 0 grants sole entry, so inside must be exactly 1 here.
          EXPECT_EQ(++inside, 1);
          ++total;
          --inside;
          zq::interlocked_exchange_unaligned(word, 0);
        }
      });
    }
    for (auto& t : ts) t.join();
    // 4 threads of 2000 entries each give 8000.
    EXPECT_EQ(total, 8000);
    // The bytes just before and just after the word stay zero, so each exchange writes only its
    // own four bytes.
    EXPECT_EQ(buf[off - 1], 0);
    EXPECT_EQ(buf[off + 4], 0);
  }
}

}  // namespace

// Threads: exit codes, waitable handles, suspension, TLS and per-thread clean-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/sync.h"
#include "platform/sync/threads.h"
#include "platform/system/lasterror.h"

namespace {

// Exercises the thread layer through its Win32-style calls: thread handles that become signalled
// when their thread ends and then report its exit code, ExitThread unwinding the stack,
// _beginthreadex and _beginthread handles, suspended start, priority and affinity bookkeeping, TLS
// slots, and FLS destructors and on_thread_exit hooks. Gate is a manual-reset event that holds a
// new thread at its start until the test sets it, so the test can inspect a thread it knows is
// still running. The clean-up test shares g_log with its callbacks because the callbacks are
// captureless lambdas passed as plain functions.
struct Gate {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~Gate() { CloseHandle(go); }
};

// Counts CountsUnwind destructors. The local in exit_from_deep is the only instance, so a count of
// 1 after that thread ends shows ExitThread unwound its frame.
int g_unwound = 0;
struct CountsUnwind {
  ~CountsUnwind() { ++g_unwound; }
};

// Leaves through ExitThread while a local object is still alive, so the test can see whether
// destructors run on the way out.
[[noreturn]] void exit_from_deep(DWORD code) {
  CountsUnwind c;
  ExitThread(code);
}

TEST(Threads, ExitCodesAndWaitableHandles) {
  Gate gate;
  DWORD tid = 0;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        // Blocking on the gate lets the test observe STILL_ACTIVE and an unsignalled handle before
        // the thread returns 42.
        WaitForSingleObject(*static_cast<HANDLE*>(p), INFINITE);
        return 42;
      },
      &gate.go, 0, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_NE(tid, GetCurrentThreadId());
  EXPECT_EQ(GetThreadId(t), tid);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(gate.go);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  // Waiting on an ended thread's handle does not consume its signal, unlike waiting on an
  // auto-reset event.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(CloseHandle(t));

  // ExitThread unwinds the stack; _endthreadex gives its code.
  HANDLE t2 = CreateThread(
      nullptr, 0, [](void*) -> DWORD { exit_from_deep(7); }, nullptr, 0, nullptr);
  unsigned tid3 = 0;
  auto t3 = reinterpret_cast<HANDLE>(_beginthreadex(
      nullptr, 1 << 20, [](void*) -> unsigned { _endthreadex(9); }, nullptr, 0, &tid3));
  ASSERT_NE(t3, nullptr);
  HANDLE both[] = {t2, t3};
  // A wait for all over the two thread handles returns WAIT_OBJECT_0 only after both threads have
  // ended.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(t2, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(g_unwound, 1);
  ASSERT_TRUE(GetExitCodeThread(t3, &code));
  EXPECT_EQ(code, 9u);
  CloseHandle(t2);
  CloseHandle(t3);

  // t was closed above, so its value is now stale and the call fails with the invalid-handle code.
  SetLastError(0);
  EXPECT_FALSE(GetExitCodeThread(t, &code));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The current-thread pseudo handle needs no table entry, and a running thread reports
  // STILL_ACTIVE.
  ASSERT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
}

TEST(Threads, SuspendedThreadStartsOnResumeAndBeginthreadHandleClosesItself) {
  static std::atomic<bool> ran{false};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        ran = true;
        return 0;
      },
      nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(ran);
  // ResumeThread returns the suspend count before the call: 1 for a thread created suspended, and
  // 0 once it is already running.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ResumeThread(t), 0u);
  CloseHandle(t);

  Gate gate;
  // A _beginthread handle closes itself when its thread ends. The object fetched below keeps the
  // object itself alive, while the loop waits for the table entry to go.
  uintptr_t bt = _beginthread([](void* p) { WaitForSingleObject(*static_cast<HANDLE*>(p), INFINITE); }, 0, &gate.go);
  ASSERT_NE(bt, static_cast<uintptr_t>(-1));
  HANDLE h = reinterpret_cast<HANDLE>(bt);
  EXPECT_NE(zq::handle_get(h), nullptr);
  auto obj = zq::handle_get(h);  // keep the object to see it end
  SetEvent(gate.go);
  // Yields up to 2,000,000 times, stopping as soon as handle_get returns null for the ended
  // thread.
  for (int i = 0; i < 2000000 && zq::handle_get(h); ++i) std::this_thread::yield();
  EXPECT_EQ(zq::handle_get(h), nullptr);
}

TEST(Threads, PrioritiesAndAffinityAreRecorded) {
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
  // 3 is not an accepted priority level, so the call fails with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 3));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), NORMAL_PRIORITY_CLASS);
  EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS));
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), HIGH_PRIORITY_CLASS);
  // SetThreadAffinityMask returns the previous mask. The first call yields the original mask, the
  // second yields the 1 set just before, and a zero mask is refused with 0.
  DWORD_PTR all = SetThreadAffinityMask(GetCurrentThread(), 1);
  EXPECT_NE(all, 0u);
  EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), all), 1u);
  EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 0), 0u);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

TEST(ThreadLocal, TlsSlotsArePerThreadAndFreedSlotsForgetValues) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int mine = 1, theirs = 2;
  ASSERT_TRUE(TlsSetValue(slot, &mine));
  void* seen_before = &mine;
  void* seen_after = nullptr;
  std::thread([&] {
    // A new thread reads null from a slot the main thread has set, because each thread keeps its
    // own value.
    seen_before = TlsGetValue(slot);
    TlsSetValue(slot, &theirs);
    seen_after = TlsGetValue(slot);
  }).join();
  EXPECT_EQ(seen_before, nullptr);
  EXPECT_EQ(seen_after, &theirs);
  // A successful TlsGetValue clears the last error, so the preset 5 must read back as 0.
  SetLastError(5);
  EXPECT_EQ(TlsGetValue(slot), &mine);
  EXPECT_EQ(GetLastError(), 0u);
  ASSERT_TRUE(TlsFree(slot));
  EXPECT_FALSE(TlsFree(slot));
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD again = TlsAlloc();
  EXPECT_EQ(TlsGetValue(again), nullptr);  // the old value is not revived

  std::vector<DWORD> slots;
  // Allocates until the slots run out. With again still held, at least 64 slots exist in all.
  for (DWORD s; (s = TlsAlloc()) != TLS_OUT_OF_INDEXES;) slots.push_back(s);
  EXPECT_GE(slots.size() + 1, 64u);
  for (DWORD s : slots) TlsFree(s);
  TlsFree(again);
}

struct CleanupLog {
  std::atomic<int> fls{0};
  std::atomic<int> exit_hook{0};
  std::atomic<bool> handle_signalled_early{false};
  HANDLE thread = nullptr;
};
CleanupLog g_log;

TEST(ThreadLocal, CleanUpRunsAtThreadExitBeforeTheHandleIsSignalled) {
  // The destructor adds the stored int to g_log.fls and frees it. It also records whether the
  // thread's handle was already signalled when it ran, which the test requires never to happen.
  static DWORD slot = FlsAlloc([](void* v) {
    g_log.fls += *static_cast<int*>(v);
    delete static_cast<int*>(v);
    if (g_log.thread && WaitForSingleObject(g_log.thread, 0) == WAIT_OBJECT_0) g_log.handle_signalled_early = true;
  });
  ASSERT_NE(slot, FLS_OUT_OF_INDEXES);
  Gate gate;
  g_log.thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        WaitForSingleObject(*static_cast<HANDLE*>(p), INFINITE);
        // Both clean-ups are registered just before the thread returns. They must run at its exit,
        // before its handle is signalled.
        FlsSetValue(slot, new int(5));
        zq::on_thread_exit([](void*) { ++g_log.exit_hook; }, nullptr);
        return 0;
      },
      &gate.go, 0, nullptr);
  SetEvent(gate.go);
  ASSERT_EQ(WaitForSingleObject(g_log.thread, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(g_log.fls, 5);
  EXPECT_EQ(g_log.exit_hook, 1);
  EXPECT_FALSE(g_log.handle_signalled_early);
  CloseHandle(g_log.thread);
  g_log.thread = nullptr;

  // Threads not created through the layer run it too; FlsFree cleans the
  // caller's value.
  std::thread([] { FlsSetValue(slot, new int(10)); }).join();
  EXPECT_EQ(g_log.fls, 15);
  FlsSetValue(slot, new int(100));
  // FlsFree runs the destructor on the calling thread's value of 100, giving 115.
  EXPECT_TRUE(FlsFree(slot));
  EXPECT_EQ(g_log.fls, 115);
}

}  // namespace

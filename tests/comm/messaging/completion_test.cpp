// Completion chains, the synchronous wait with its time budget, abandoned
// requests and the calling thread's own completion object.
#include "comm/messaging/completion.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "comm/messaging/globals.h"
#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "platform/sync/threads.h"
#include "tests/comm/messaging/messaging_testlib.h"

namespace {

struct Calls {
  std::mutex lock;
  std::vector<int> order;
  std::vector<uint32_t> statuses;
};
Calls g_calls;
int g_nonzero_from = 0;

int record(QxASYNC* async, uintptr_t context) {
  std::lock_guard g(g_calls.lock);
  g_calls.order.push_back(int(context));
  g_calls.statuses.push_back(async->status);
  return int(context) == g_nonzero_from ? 1 : 0;
}

void reset_calls(int nonzero_from = 0) {
  std::lock_guard g(g_calls.lock);
  g_calls.order.clear();
  g_calls.statuses.clear();
  g_nonzero_from = nonzero_from;
}

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_use_real();
    reset_calls();
    threads_ = zc::messaging_thread_count();
  }
  void TearDown() override {
    EXPECT_TRUE(zqtest::eventually([&] { return zc::messaging_thread_count() == threads_; }));
    EXPECT_EQ(zc::notify_entry_count(), 0u);
    zq::clock_use_real();
  }
  msgtest::Started started_;
  uint32_t threads_ = 0;
};

// Newest first; a nonzero result skips the older callbacks; after the chain
// the object has its own event back, and it is set.
TEST_F(Completion, ChainRunsNewestFirstAndStopsAtNonzero) {
  for (int stop : {0, 2}) {
    SCOPED_TRACE(stop);
    reset_calls(stop);
    QxASYNC* a = nullptr;
    ASSERT_EQ(QxCreateASYNC(&a), S_OK);
    const HANDLE own = a->event;
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(QxNotifyWhenDone(a, record, uintptr_t(i), 0), S_OK);
    EXPECT_NE(a->event, own);
    EXPECT_EQ(zc::notify_entry_count(), 1u);  // one entry, however many callbacks
    SetEvent(a->event);
    ASSERT_EQ(WaitForSingleObject(own, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(a->event, own);
    {
      std::lock_guard g(g_calls.lock);
      EXPECT_EQ(g_calls.order, stop ? std::vector<int>({3, 2}) : std::vector<int>({3, 2, 1}));
    }
    EXPECT_TRUE(zqtest::eventually([&] { return zc::messaging_thread_count() == threads_; }));
    QxDestroyASYNC(a);
  }
}

TEST_F(Completion, WaitOfAnotherThreadsObjectDoesNotWait) {
  QxASYNC* a = nullptr;
  ASSERT_EQ(QxCreateASYNC(&a), S_OK);
  EXPECT_EQ(QxWaitIfSync(a, a->event, nullptr), kQxSAsyncPending);
  EXPECT_EQ(QxDestroyASYNC(a), S_OK);  // still alive
}

TEST_F(Completion, ZeroBudgetFailsAtOnce) {
  QxASYNC* a = QxHandleSync(nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(QxHandleSync(nullptr), a);
  CommTimeOut budget(nullptr, 0);
  a->pTimeOut = &budget;
  EXPECT_EQ(QxWaitIfSync(a, a->event, nullptr), E_FAIL);
  EXPECT_EQ(zc::thread_completion_object(), nullptr);
}

TEST_F(Completion, NestedTimeExtendsTheWaitOnce) {
  zq::clock_set_manual();
  CommTimeOut outer(nullptr, 100);
  CommTimeOut inner(&outer, 10);
  EXPECT_EQ(outer.GetTimeLeft(), 330u);
  HANDLE never = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD result = 0;
  uint64_t start = zq::clock_tick_ms();
  std::thread waiter([&] { result = outer.Wait(never); });
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
  zq::clock_advance(200);
  inner.AddTime(50);  // the outer budget becomes 380
  zq::clock_advance(160);
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));  // still waiting past 330
  zq::clock_advance(20);
  waiter.join();
  EXPECT_EQ(result, DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(zq::clock_tick_ms() - start, 380u);
  CloseHandle(never);
}

// A waiter that times out abandons its request: the chain runs at once with
// the time-out status, the wait thread ends, and a completion that comes
// later finds nothing to touch.
TEST_F(Completion, TimedOutWaitAbandonsTheRequest) {
  zq::clock_set_auto_advance();
  QxASYNC* a = QxHandleSync(nullptr);
  const HANDLE own = a->event;
  CommTimeOut budget(nullptr, 1000);
  a->pTimeOut = &budget;
  ASSERT_EQ(QxNotifyWhenDone(a, record, 7, 0), S_OK);
  zc::NotifyEntryRef entry = zc::find_notify_entry(a);
  ASSERT_TRUE(entry);
  EXPECT_EQ(QxWaitIfSync(a, own, nullptr), kQxECommTimeOut);
  {
    std::lock_guard g(g_calls.lock);
    EXPECT_EQ(g_calls.order, std::vector<int>({7}));
    EXPECT_EQ(g_calls.statuses, std::vector<uint32_t>({kAbandonedTimeOut}));
  }
  zc::signal_notify_entry(entry);  // the late completion
  entry.reset();
}

// The chain of a synchronous request with no channel thread to serve it
// runs on the waiting thread, once, whether the completion came before the
// wait or during it; no wait thread is started for it.
TEST_F(Completion, SynchronousWaitRunsItsOwnChain) {
  static std::thread::id ran_on;
  const auto on_thread = [](QxASYNC* async, uintptr_t context) {
    ran_on = std::this_thread::get_id();
    return record(async, context);
  };
  for (bool during : {false, true}) {
    SCOPED_TRACE(during ? "completed during the wait" : "completed before the wait");
    reset_calls();
    ran_on = {};
    zq::clock_set_manual();
    QxASYNC* a = QxHandleSync(nullptr);
    const HANDLE own = a->event;
    CommTimeOut budget(nullptr, 1000);
    a->pTimeOut = &budget;
    ASSERT_EQ(QxNotifyWhenDone(a, on_thread, 5, 0), S_OK);
    EXPECT_EQ(zc::messaging_thread_count(), threads_);
    zc::NotifyEntryRef entry = zc::find_notify_entry(a);
    ASSERT_TRUE(entry);
    std::thread completer([&] {
      if (during) {
        ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
      }
      zc::signal_notify_entry(entry);
    });
    if (!during) completer.join();
    EXPECT_EQ(QxWaitIfSync(a, own, nullptr), S_OK);
    if (during) completer.join();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    std::lock_guard g(g_calls.lock);
    EXPECT_EQ(g_calls.order, std::vector<int>({5}));
    EXPECT_EQ(g_calls.statuses, std::vector<uint32_t>({0}));
  }
}

// A request after an earlier one of the same thread (its completion object
// and its entry's event kept for reuse) waits for its own completion: with
// none coming, it times out, whatever ended the earlier request and
// whoever serves the entries.
TEST_F(Completion, NextRequestWaitsForItsOwnCompletion) {
  struct Case {
    const char* what;
    bool earlierCompleted;
    uint32_t threadOptimization;  // on: a channel's reply thread serves connected entries
    int channelServes;
  } cases[] = {
      {"after a completed request, served by the wait", true, 0, 0},
      {"after a timed-out request, served by the wait", false, 0, 0},
      {"after a completed request, served by a channel", true, 1, 1},
      {"after a timed-out request, served by a channel", false, 1, 1},
  };
  const uint32_t optimization = zc::thread_optimization();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zc::set_thread_optimization(c.threadOptimization);
    zq::clock_set_auto_advance();
    {
      QxASYNC* a = QxHandleSync(nullptr);
      const HANDLE own = a->event;
      CommTimeOut budget(nullptr, 100);
      a->pTimeOut = &budget;
      ASSERT_EQ(QxNotifyWhenDone(a, record, 1, c.channelServes), S_OK);
      zc::NotifyEntryRef entry = zc::find_notify_entry(a);
      ASSERT_TRUE(entry);
      if (c.earlierCompleted) {
        zc::signal_notify_entry(entry);
        if (c.channelServes) zc::serve_notify_entry(entry, 0);
      }
      EXPECT_EQ(QxWaitIfSync(a, own, nullptr), c.earlierCompleted ? S_OK : kQxECommTimeOut);
    }
    reset_calls();
    QxASYNC* a = QxHandleSync(nullptr);
    const HANDLE own = a->event;
    CommTimeOut budget(nullptr, 100);
    a->pTimeOut = &budget;
    ASSERT_EQ(QxNotifyWhenDone(a, record, 2, c.channelServes), S_OK);
    EXPECT_EQ(QxWaitIfSync(a, own, nullptr), kQxECommTimeOut);
    std::lock_guard g(g_calls.lock);
    EXPECT_EQ(g_calls.order, std::vector<int>({2}));
    EXPECT_EQ(g_calls.statuses, std::vector<uint32_t>({kAbandonedTimeOut}));
  }
  zc::set_thread_optimization(optimization);
}

TEST_F(Completion, ThreadEndFreesItsCompletionObject) {
  std::atomic<bool> made{false};
  const size_t handles = zq::handle_count();
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        *static_cast<std::atomic<bool>*>(p) = QxHandleSync(nullptr) != nullptr;
        return 0;
      },
      &made, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  CloseHandle(t);
  EXPECT_TRUE(made);
  // The object's event went with it (the leak check sees the object).
  EXPECT_EQ(zq::handle_count(), handles);
}

TEST_F(Completion, LibraryStopDestroysThisThreadsObject) {
  ASSERT_NE(QxHandleSync(nullptr), nullptr);
  while (ZoltraCommStartCount() > 0) ZoltraCommExit();
  EXPECT_EQ(zc::thread_completion_object(), nullptr);
}

}  // namespace

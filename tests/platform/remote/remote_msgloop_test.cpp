// Thread message queues: posting, filters, WM_QUIT, MsgWaitForMultipleObjects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/remote/msgloop.h"
#include "platform/sync/sync.h"
#include "platform/sync/threads.h"
#include "platform/system/lasterror.h"

namespace {

// PostQuitMessage runs before both user messages are posted, yet the test expects WM_QUIT only
// after both are gone. It also checks that a filtered PeekMessage can remove the second message
// while the first stays at the head.
TEST(MsgLoop, PostedMessagesArriveInOrderAndQuitComesLast) {
  MSG msg{};
  // The PostThreadMessage calls below need this thread to have a queue. A thread without one is
  // refused, as PostingToAThreadWithoutQueueFails shows.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // creates this thread's queue
  const DWORD self = GetCurrentThreadId();
  PostQuitMessage(3);
  ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 1, 10, 20));
  // The ANSI variant posts into the same queue, and the wide-character peeks below read its
  // parameters unchanged.
  ASSERT_TRUE(PostThreadMessageA(self, WM_USER + 2, 11, 21));

  // Peek without removing leaves it in place; filters select by id.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 1u);
  // A filter whose minimum and maximum are both WM_USER + 2 passes over WM_USER + 1 and removes
  // only the later message.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 2, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 2u);
  EXPECT_EQ(msg.wParam, 11u);
  EXPECT_EQ(msg.hwnd, nullptr);

  EXPECT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_USER + 1u);
  EXPECT_EQ(msg.lParam, 20);
  // A thread message has a null hwnd and is not a key message. TranslateMessage therefore reports
  // nothing translated, and DispatchMessage has no window procedure to call, so it returns 0.
  EXPECT_FALSE(TranslateMessage(&msg));
  EXPECT_EQ(DispatchMessageW(&msg), 0);
  // The quit posted first comes once nothing else is queued.
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  // Once the quit has been retrieved, it is not delivered a second time.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

  // A null MSG pointer makes GetMessage return -1, its error result, which differs from the 0 that
  // signals quit.
  EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
}

TEST(MsgLoop, AnotherThreadEndsTheLoop) {
  MSG msg{};
  // The queue must exist before the poster starts, or its first posts could be refused.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  const DWORD self = GetCurrentThreadId();
  std::thread poster([self] {
    for (int i = 0; i < 100; ++i) PostThreadMessageW(self, WM_USER, static_cast<WPARAM>(i), 0);
    // A WM_QUIT posted directly ends the GetMessage loop just as PostQuitMessage does, and it
    // leaves 7 in msg.wParam.
    PostThreadMessageW(self, WM_QUIT, 7, 0);
  });
  int seen = 0;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // The wParam values 0..99 must arrive in the order they were posted.
    EXPECT_EQ(msg.wParam, static_cast<WPARAM>(seen));
    ++seen;
  }
  poster.join();
  EXPECT_EQ(seen, 100);
  EXPECT_EQ(msg.wParam, 7u);
}

TEST(MsgLoop, PostingToAThreadWithoutQueueFails) {
  DWORD other = 0;
  std::atomic<bool> go{false};
  std::thread t([&] {
    other = GetCurrentThreadId();
    go = true;
  });
  // The thread has ended and never made a queue, so its id names nothing that can receive a post.
  t.join();
  ASSERT_TRUE(go);
  // The value is cleared so that the check below sees the error set by this failing post.
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageW(other, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  // A thread that had a queue and ended: its queue went with it.
  std::thread q([&] {
    MSG msg{};
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    other = GetCurrentThreadId();
    EXPECT_TRUE(PostThreadMessageW(other, WM_USER, 0, 0));
  });
  q.join();
  // The same id, once its thread has ended, is refused again.
  EXPECT_FALSE(PostThreadMessageW(other, WM_USER, 0, 0));
}

TEST(MsgLoop, MsgWaitReturnsForHandlesMessagesAndTimeouts) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // With a zero timeout, an unsignalled event and nothing queued, the call times out.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 0, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(ev);
  // The manual-reset event stays signalled, so index 0 reports it.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
  ResetEvent(ev);
  const DWORD self = GetCurrentThreadId();
  std::thread poster([self] { PostThreadMessageW(self, WM_USER + 5, 0, 0); });
  // A message wakes the wait (index = count).
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  poster.join();
  MSG msg{};
  // The wait only reports the message; the message is still queued for PeekMessage to remove.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 5u);
  CloseHandle(ev);
}

}  // namespace

// Event round trips and uncontended locks, beside std::mutex in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sync/sync.h"

namespace {

// One thread sets, the other waits, and back: a full hand-over between two
// threads through two auto-reset events.
void BM_EventPingPong(benchmark::State& state) {
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop) break;
      SetEvent(pong);
    }
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  stop = true;
  SetEvent(ping);
  peer.join();
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

// Baseline: the same hand-over with std::mutex and std::condition_variable.
void BM_BaselineCondvarPingPong(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: main, 1: peer, 2: stop
  std::thread peer([&] {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      cv.wait(lk, [&] { return turn != 0; });
      if (turn == 2) break;
      turn = 0;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lk(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lk, [&] { return turn == 0; });
  }
  {
    std::lock_guard<std::mutex> g(m);
    turn = 2;
  }
  cv.notify_all();
  peer.join();
}
BENCHMARK(BM_BaselineCondvarPingPong)->UseRealTime();

// Same thread: SetEvent then a satisfied WaitForSingleObject.
void BM_SetEventWaitSameThread(benchmark::State& state) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) {
    SetEvent(ev);
    benchmark::DoNotOptimize(WaitForSingleObject(ev, INFINITE));
  }
  CloseHandle(ev);
}
BENCHMARK(BM_SetEventWaitSameThread);

void BM_CriticalSectionEnterLeave(benchmark::State& state) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  for (auto _ : state) {
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
  }
  DeleteCriticalSection(&cs);
}
BENCHMARK(BM_CriticalSectionEnterLeave);

void BM_BaselineStdMutexLockUnlock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_BaselineStdMutexLockUnlock);

}  // namespace

// Event round trips and uncontended locks, beside std::mutex in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/road_counters.h"
#include "platform/sync/sync.h"

namespace {

// One thread sets, the other waits, and back: a full hand-over between two
// threads through two auto-reset events. Arg: pairs doing it at once, each on
// events of its own (they meet only inside the platform's wait).
void BM_EventPingPong(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false}, quit{false};
  std::vector<HANDLE> ping(pairs), pong(pairs);
  std::vector<std::thread> peers;
  for (int p = 0; p < pairs; ++p) {
    ping[p] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    pong[p] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    peers.emplace_back([&, p] {
      for (;;) {
        WaitForSingleObject(ping[p], INFINITE);
        if (quit) break;
        SetEvent(pong[p]);
      }
    });
  }
  // The other pairs' main sides run free until the measured one ends.
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> mains;
  for (int p = 1; p < pairs; ++p) {
    mains.emplace_back([&, p] {
      while (!stop) {
        SetEvent(ping[p]);
        WaitForSingleObject(pong[p], INFINITE);
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const road::Counters counters;
  const uint64_t others = calls.load();
  for (auto _ : state) {
    SetEvent(ping[0]);
    WaitForSingleObject(pong[0], INFINITE);
  }
  counters.put(state, state.iterations() + calls.load() - others);
  stop = true;
  for (auto& t : mains) t.join();
  quit = true;
  for (int p = 0; p < pairs; ++p) SetEvent(ping[p]);
  for (auto& t : peers) t.join();
  for (int p = 0; p < pairs; ++p) {
    CloseHandle(ping[p]);
    CloseHandle(pong[p]);
  }
}
BENCHMARK(BM_EventPingPong)->Arg(1)->Arg(4)->UseRealTime();

// Baseline: the same hand-overs with std::mutex and std::condition_variable.
void BM_BaselineCondvarPingPong(benchmark::State& state) {
  struct Pair {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;  // 0: main, 1: peer, 2: stop
    void serve() {
      std::unique_lock<std::mutex> lk(m);
      for (;;) {
        cv.wait(lk, [&] { return turn != 0; });
        if (turn == 2) break;
        turn = 0;
        cv.notify_all();
      }
    }
    void call() {
      std::unique_lock<std::mutex> lk(m);
      if (turn == 2) return;
      turn = 1;
      cv.notify_all();
      cv.wait(lk, [&] { return turn != 1; });
    }
    void end() {
      {
        std::lock_guard<std::mutex> g(m);
        turn = 2;
      }
      cv.notify_all();
    }
  };
  const int pairs = static_cast<int>(state.range(0));
  std::vector<Pair> pair(pairs);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < pairs; ++p) threads.emplace_back([&, p] { pair[p].serve(); });
  for (int p = 1; p < pairs; ++p) {
    threads.emplace_back([&, p] {
      while (!stop) {
        pair[p].call();
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const road::Counters counters;
  const uint64_t others = calls.load();
  for (auto _ : state) pair[0].call();
  counters.put(state, state.iterations() + calls.load() - others);
  stop = true;
  for (int p = 0; p < pairs; ++p) pair[p].end();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_BaselineCondvarPingPong)->Arg(1)->Arg(4)->UseRealTime();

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

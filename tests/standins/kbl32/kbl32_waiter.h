#pragma once
// What the communication server stand-in's callbacks gave, for its tests:
// one Waiter per request or connection, passed as the callback's context.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kbltest {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int32_t io = -1;
  uint32_t state = 0;
  uint32_t connection = 0;
  std::vector<uint8_t> data;
  std::thread::id thread;

  bool wait(int n = 1, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return calls >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  int32_t last_io() {
    std::lock_guard<std::mutex> lock(mu);
    return io;
  }
  // The last state a connection callback gave (a later one may come meanwhile).
  uint32_t last_state() {
    std::lock_guard<std::mutex> lock(mu);
    return state;
  }
};

inline void on_message(void* context, int32_t io) {
  auto* w = static_cast<Waiter*>(context);
  std::lock_guard<std::mutex> lock(w->mu);
  w->io = io;
  w->thread = std::this_thread::get_id();
  ++w->calls;
  w->cv.notify_all();
}

inline void on_connection(uint32_t id, void* context, uint32_t state, const uint8_t* data, uint32_t length) {
  auto* w = static_cast<Waiter*>(context);
  std::lock_guard<std::mutex> lock(w->mu);
  w->connection = id;
  w->state = state;
  w->data.assign(data, data + length);
  w->thread = std::this_thread::get_id();
  ++w->calls;
  w->cv.notify_all();
}

// Request paths: size in words, then class and instance.
inline const std::vector<uint8_t> kIdentityPath{2, 0x20, 0x01, 0x24, 0x01};
inline const std::vector<uint8_t> kRouterPath{2, 0x20, 0x02, 0x24, 0x01};

}  // namespace kbltest

#include "comm/core/asalloc.h"

#include <atomic>
#include <cstdlib>

#include "comm/core/aslock.h"
#include "comm/core/aslog.h"

namespace {

// Changed under ASLibCS; atomic as well, so that a library whose locks are not
// created yet (tests, the start itself) still counts consistently.
std::atomic<uint32_t> g_allocations{0};
std::atomic<uint32_t> g_releases{0};
std::atomic<uint32_t> g_amount{0};
std::atomic<uint32_t> g_maximum{0};
std::atomic<uint32_t> g_fail_next{0};

bool injected_failure() {
  uint32_t n = g_fail_next.load();
  while (n > 0) {
    if (g_fail_next.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

}  // namespace

extern "C" {

void* as_alloc(uint32_t size) {
  if (size == 0) {
    LogTextNewLine("WARNING: Allocating 0 bytes!");
    return nullptr;
  }
  void* block = injected_failure() ? nullptr : std::calloc(1, size);
  if (!block) {
    as_DebugCheckpoint("STEP; SHOW CALLS");
    return nullptr;
  }
  zc::ASLibLock lock;
  uint32_t now = g_amount.fetch_add(size) + size;
  uint32_t peak = g_maximum.load();
  while (now > peak && !g_maximum.compare_exchange_weak(peak, now)) {
  }
  g_allocations.fetch_add(1);
  return block;
}

uint16_t as_free(void* block, uint32_t size) {
  if (size == 0) {
    LogTextNewLine("WARNING: Freeing 0 bytes!");
    return 0;
  }
  if (!block) return 0;  // nothing was allocated, nothing to count
  std::free(block);
  zc::ASLibLock lock;
  g_amount.fetch_sub(size);
  g_releases.fetch_add(1);
  return 0;
}

}  // extern "C"

namespace zc {

AllocCounters alloc_counters() {
  ASLibLock lock;
  return {g_allocations.load(), g_releases.load(), g_amount.load(), g_maximum.load()};
}

void fail_next_allocations_for_test(uint32_t count) { g_fail_next.store(count); }

}  // namespace zc

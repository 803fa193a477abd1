#include "comm/core/asalloc.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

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

void raise_maximum(uint32_t now) {
  uint32_t peak = g_maximum.load();
  while (now > peak && !g_maximum.compare_exchange_weak(peak, now)) {
  }
}

// A zero-filled block of at least `room` bytes, counted as `size` (> 0).
void* allocate(uint32_t size, uint32_t room) {
  void* block = injected_failure() ? nullptr : std::calloc(1, std::max(size, room));
  if (!block) {
    as_DebugCheckpoint("STEP; SHOW CALLS");
    return nullptr;
  }
  zc::ASLibLock lock;
  raise_maximum(g_amount.fetch_add(size) + size);
  g_allocations.fetch_add(1);
  return block;
}

}  // namespace

extern "C" {

void* as_alloc(uint32_t size) {
  if (size == 0) {
    LogTextNewLine("WARNING: Allocating 0 bytes!");
    return nullptr;
  }
  return allocate(size, size);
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

void* alloc_with_room(uint32_t size, uint32_t room) {
  return size == 0 ? as_alloc(0) : allocate(size, room);
}

bool grow_block(void* block, uint32_t size, uint32_t new_size) {
  if (!block || new_size == 0 || malloc_usable_size(block) < new_size) return false;
  if (new_size > size) std::memset(static_cast<uint8_t*>(block) + size, 0, new_size - size);
  ASLibLock lock;
  if (new_size >= size) {
    const uint32_t now = g_amount.fetch_add(new_size - size) + (new_size - size);
    raise_maximum(now);
  } else {
    g_amount.fetch_sub(size - new_size);
  }
  return true;
}

void fail_next_allocations_for_test(uint32_t count) { g_fail_next.store(count); }

}  // namespace zc

// Counters of the request road for a benchmark program: heap allocations
// (the program's operator new is replaced by a counting one, for every
// library of the process) and context switches of the whole process
// (getrusage). Include in exactly one source of a benchmark program.
#pragma once
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace road {

inline std::atomic<uint64_t> g_allocations{0};

// Of the whole process: voluntary (a thread waits) and involuntary (a thread
// is preempted).
inline uint64_t context_switches(bool voluntary_only = false) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_nvcsw) + (voluntary_only ? 0 : static_cast<uint64_t>(u.ru_nivcsw));
}

// Counts from its making to put(): allocs_per_request, ctx_switches_per_call
// and, of those, ctx_waits_per_call (voluntary) over the calls made meanwhile.
class Counters {
 public:
  Counters() : allocations_(g_allocations.load()), switches_(context_switches()), waits_(context_switches(true)) {}
  void put(benchmark::State& state, uint64_t calls) const {
    if (calls == 0) return;
    const double n = static_cast<double>(calls);
    state.counters["allocs_per_request"] = static_cast<double>(g_allocations.load() - allocations_) / n;
    state.counters["ctx_switches_per_call"] = static_cast<double>(context_switches() - switches_) / n;
    state.counters["ctx_waits_per_call"] = static_cast<double>(context_switches(true) - waits_) / n;
  }

 private:
  uint64_t allocations_;
  uint64_t switches_;
  uint64_t waits_;
};

inline void* allocate(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
inline void* allocate(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  return std::aligned_alloc(a, (size + a - 1) / a * a);
}

// Out of line, so that the compiler never pairs an inlined free with the
// operator new it sees.
__attribute__((noinline)) inline void release(void* p) { std::free(p); }

}  // namespace road

void* operator new(std::size_t size) {
  if (void* p = road::allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = road::allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return road::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return road::allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = road::allocate(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  if (void* p = road::allocate(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return road::allocate(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return road::allocate(size, align);
}
void operator delete(void* p) noexcept { road::release(p); }
void operator delete[](void* p) noexcept { road::release(p); }
void operator delete(void* p, std::size_t) noexcept { road::release(p); }
void operator delete[](void* p, std::size_t) noexcept { road::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { road::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { road::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { road::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { road::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { road::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { road::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { road::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { road::release(p); }

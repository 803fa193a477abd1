// Counters of the request road for a benchmark program: heap allocations
// (the program's operator new is replaced by a counting one, for every
// library of the process; a peer library's counted apart on request) and
// context switches of the whole process (getrusage). Include in exactly one
// source of a benchmark program.
#pragma once
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <link.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace road {

inline std::atomic<uint64_t> g_allocations{0};

// A peer library in the process (the stand-in of another product, which that
// product replaces in the field) has its allocations counted apart, in
// g_peer_allocations, while attribution is on: an allocation is the peer's
// when the nearest frame of its call stack in a library that decides is in
// the peer's; the runtime (C, C++, the unwinder), the platform library and
// the program itself (its allocator) decide nothing. So a routine of ours
// that the peer's thread calls is ours, and the peer's own work on our
// thread is the peer's. Walking the stack is slow: attribution is for
// counting passes, never for timed loops.
inline std::atomic<uint64_t> g_peer_allocations{0};
inline std::atomic<bool> g_attribute{false};

struct CodeRange {
  uintptr_t begin, end;
  int8_t peer;  // 1 the peer, 0 another library, -1 decides nothing
};
inline CodeRange g_ranges[64];
inline int g_range_count = 0;

// Starts attribution, with the peer's library named by a part of its file
// name (the libraries are mapped already). False when it is not mapped.
inline bool attribute_to_peer(const char* peer) {
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder before any counted allocation
  struct Find {
    const char* peer;
    bool found;
  } find{peer, false};
  g_range_count = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* f = static_cast<Find*>(data);
        const char* name = info->dlpi_name ? info->dlpi_name : "";
        int8_t kind = 0;
        if (std::strstr(name, f->peer)) {
          kind = 1;
          f->found = true;
        } else if (!*name || std::strstr(name, "libc.so") || std::strstr(name, "libstdc++") ||
                   std::strstr(name, "libgcc_s") || std::strstr(name, "libm.so") || std::strstr(name, "ld-linux") ||
                   std::strstr(name, "linux-vdso") || std::strstr(name, "libzqplatform")) {
          kind = -1;
        }
        for (int i = 0; i < info->dlpi_phnum && g_range_count < 64; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
          const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
          g_ranges[g_range_count++] = {begin, begin + ph.p_memsz, kind};
        }
        return 0;
      },
      &find);
  g_attribute = find.found;
  return find.found;
}
inline void stop_attribution() { g_attribute = false; }

inline bool peer_allocation() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    const auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    for (int r = 0; r < g_range_count; ++r) {
      if (pc < g_ranges[r].begin || pc >= g_ranges[r].end) continue;
      if (g_ranges[r].peer >= 0) return g_ranges[r].peer == 1;
      break;
    }
  }
  return false;
}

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
  // allocations false: allocs_per_request is left to a counting pass.
  void put(benchmark::State& state, uint64_t calls, bool allocations = true) const {
    if (calls == 0) return;
    const double n = static_cast<double>(calls);
    if (allocations)
      state.counters["allocs_per_request"] = static_cast<double>(g_allocations.load() - allocations_) / n;
    state.counters["ctx_switches_per_call"] = static_cast<double>(context_switches() - switches_) / n;
    state.counters["ctx_waits_per_call"] = static_cast<double>(context_switches(true) - waits_) / n;
  }

 private:
  uint64_t allocations_;
  uint64_t switches_;
  uint64_t waits_;
};

inline void count_allocation() {
  if (g_attribute.load(std::memory_order_relaxed) && peer_allocation()) {
    g_peer_allocations.fetch_add(1, std::memory_order_relaxed);
  } else {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}

inline void* allocate(std::size_t size) {
  count_allocation();
  return std::malloc(size ? size : 1);
}
inline void* allocate(std::size_t size, std::align_val_t align) {
  count_allocation();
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

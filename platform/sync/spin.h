// The processor's hint inside a spin loop that the thread waits for another
// (x86 PAUSE: it saves power and leaves the core to a sibling thread); a
// no-op on processors without one.
#pragma once

namespace zq {

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace zq

// Names of objects shared between processes (pipes, shared memory, named
// events, class sockets) live under one prefix, so parallel tests never meet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace zq {

// $ZQ_IPC_PREFIX, else $XDG_RUNTIME_DIR/zoltra/, else /tmp/zoltra-<uid>/.
ZQ_API std::string ipc_prefix();

// Creates the folders of a prefix (mode 0700); false when one cannot be made.
ZQ_API bool ensure_ipc_folder(const std::string& prefix);

// 64-bit FNV-1a of a text (stable across processes and runs).
constexpr uint64_t fnv1a64(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace zq

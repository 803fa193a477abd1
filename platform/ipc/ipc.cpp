/*
 * Picks the prefix for names shared between processes from the environment and creates its
 * folders, parent before child.
 */
#include "platform/ipc/ipc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zq {

std::string ipc_prefix() {
  const char* p = std::getenv("ZQ_IPC_PREFIX");
  if (p && *p) return p;
  const char* r = std::getenv("XDG_RUNTIME_DIR");
  if (r && *r) return std::string(r) + "/zoltra/";
  return "/tmp/zoltra-" + std::to_string(::getuid()) + "/";
}

bool ensure_ipc_folder(const std::string& prefix) {
  size_t slash = prefix.rfind('/');
  // No slash, or only the root one, leaves no folder to make.
  if (slash == std::string::npos || slash == 0) return true;
  std::string dir = prefix.substr(0, slash);
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      // Existing folders pass; any other mkdir failure stops the walk.
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

}  // namespace zq

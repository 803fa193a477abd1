// Child process for the mapping tests.
//   map-file <path>     maps the file, writes "child" at offset 0, waits for
//                       "parent" at offset 4096, exits 0 (3 on a time-out)
//   shm-create <name>   creates a named page-file mapping; exits 0 when it
//                       answered 183 and the first bytes read "parent"
//   shm-die <name>      creates a named page-file mapping, writes "stale",
//                       and kills itself without clean-up
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  if (mode == "map-file") {
    HANDLE f = CreateFileA(argv[2], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 10;
    HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (!m) return 11;
    auto* p = static_cast<volatile char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!p) return 12;
    std::memcpy(const_cast<char*>(p), "child", 6);
    for (int i = 0; i < 20000; ++i) {  // at most ~20 s, normally a few ms
      if (std::memcmp(const_cast<char*>(p + 4096), "parent", 6) == 0) return 0;
      usleep(1000);
    }
    return 3;
  }
  if (mode == "shm-create") {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, argv[2]);
    if (!m) return 10;
    if (GetLastError() != static_cast<DWORD>(ERROR_ALREADY_EXISTS)) return 4;
    auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!p) return 12;
    return std::memcmp(p, "parent", 6) == 0 ? 0 : 5;
  }
  if (mode == "shm-die") {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, argv[2]);
    if (!m) return 10;
    auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!p) return 12;
    std::memcpy(p, "stale", 6);
    raise(SIGKILL);
  }
  return 2;
}

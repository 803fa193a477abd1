// Child program for the cross-process event tests.
//   zqh_sync_event_helper wait <name> <timeout_ms>   exit 0 signalled, 1 timeout, 2 error
//   zqh_sync_event_helper set <name>                 exit 0 done, 2 error
//   zqh_sync_event_helper create <name>              exit with the last error of CreateEvent (183 when it existed)
//   zqh_sync_event_helper hold <name>                creates it, prints "ready", waits to be killed
//   zqh_sync_event_helper echo <name> <rounds>       opens the named shared memory <name> and the
//       auto-reset events <name>-req and <name>-ack; each round waits for req, reads the u32 at
//       offset 0, writes it x 2 + 1 at offset 4 and sets ack; exit 0 done, 1 timeout, 2 error
// "wait" prints "waiting" before it waits; output lines are flushed at once.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files/mapping.h"
#include "platform/sync/sync.h"
#include "platform/system/lasterror.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* cmd = argv[1];
  const char* name = argv[2];
  if (std::strcmp(cmd, "wait") == 0 && argc >= 4) {
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (!h) return 2;
    std::printf("waiting\n");
    std::fflush(stdout);
    DWORD r = WaitForSingleObject(h, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
    CloseHandle(h);
    return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : 2;
  }
  if (std::strcmp(cmd, "set") == 0) {
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (!h || !SetEvent(h)) return 2;
    CloseHandle(h);
    return 0;
  }
  if (std::strcmp(cmd, "create") == 0) {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, name);
    DWORD err = GetLastError();
    if (!h) return 2;
    CloseHandle(h);
    return static_cast<int>(err);
  }
  if (std::strcmp(cmd, "echo") == 0 && argc >= 4) {
    const std::string base = name;
    HANDLE map = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name);
    HANDLE req = OpenEventA(SYNCHRONIZE, FALSE, (base + "-req").c_str());
    HANDLE ack = OpenEventA(EVENT_MODIFY_STATE, FALSE, (base + "-ack").c_str());
    auto* p = map ? static_cast<volatile uint32_t*>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 8)) : nullptr;
    if (!p || !req || !ack) return 2;
    const unsigned long rounds = std::strtoul(argv[3], nullptr, 10);
    for (unsigned long i = 0; i < rounds; ++i) {
      if (WaitForSingleObject(req, 20000) != WAIT_OBJECT_0) return 1;
      p[1] = p[0] * 2 + 1;
      if (!SetEvent(ack)) return 2;
    }
    UnmapViewOfFile(const_cast<uint32_t*>(p));
    CloseHandle(map);
    CloseHandle(req);
    CloseHandle(ack);
    return 0;
  }
  if (std::strcmp(cmd, "hold") == 0) {
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name);
    if (!h) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  return 2;
}

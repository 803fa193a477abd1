// Child program for the cross-process event tests.
//   zqh_sync_event_helper wait <name> <timeout_ms>   exit 0 signalled, 1 timeout, 2 error
//   zqh_sync_event_helper set <name>                 exit 0 done, 2 error
//   zqh_sync_event_helper create <name>              exit with the last error of CreateEvent (183 when it existed)
//   zqh_sync_event_helper hold <name>                creates it, prints "ready", waits to be killed
// "wait" prints "waiting" before it waits; output lines are flushed at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/lasterror.h"
#include "platform/sync.h"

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
  if (std::strcmp(cmd, "hold") == 0) {
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name);
    if (!h) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  return 2;
}

// Child program for the pipe tests: the other process of a pipe.
//   echo NAME         serve one client: answer each message with "echo:" + message,
//                     exit 0 when the client closes (109), 1 on any other error
//   create NAME       try to create the pipe; exit with the error code (0 = created)
//   hold NAME         create the pipe and wait to be killed
//   send_close NAME   open the pipe as a client, send "bye", close, exit 0
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ipc/pipes.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"
#include "platform/text/utf.h"

namespace {

HANDLE create(const std::string& name) {
  return CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                          4096, 4096, 0, nullptr);
}

int echo(const std::string& name) {
  HANDLE h = create(name);
  if (h == INVALID_HANDLE_VALUE) return 2;
  if (!ConnectNamedPipe(h, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 3;
  std::vector<char> buf(1 << 16);
  for (;;) {
    DWORD n = 0;
    if (!zq::pipe_read(h, buf.data(), static_cast<DWORD>(buf.size()), &n)) {
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : 1;
    }
    std::string reply = "echo:" + std::string(buf.data(), n);
    DWORD w = 0;
    if (!zq::pipe_write(h, reply.data(), static_cast<DWORD>(reply.size()), &w) || w != reply.size()) return 4;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 100;
  std::string mode = argv[1], name = argv[2];
  if (mode == "echo") return echo(name);
  if (mode == "create") {
    HANDLE h = create(name);
    return h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError() & 0xFF) : 0;
  }
  if (mode == "hold") {
    if (create(name) == INVALID_HANDLE_VALUE) return 2;
    for (;;) pause();
  }
  if (mode == "send_close") {
    HANDLE h = zq::pipe_client_open(zq::to_utf16(name.c_str()), GENERIC_READ | GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE) return 2;
    DWORD w = 0;
    if (!zq::pipe_write(h, "bye", 3, &w)) return 3;
    CloseHandle(h);
    return 0;
  }
  return 100;
}

// A 512-byte message round trip over a named pipe pair (our message framing,
// the remainder buffer, the handle table) beside the same round trip over a
// raw SEQPACKET socketpair with send/recv.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/ipc/pipes.h"
#include "platform/sync/handles.h"
#include "platform/system/lasterror.h"

namespace {

// The message size for both benchmarks. It is also each echo buffer's size, so one read takes a
// whole message.
constexpr DWORD kSize = 512;

void BM_PipeRoundTrip512(benchmark::State& state) {
  const char* name = "\\\\.\\pipe\\bench";
  // Creates one instance with 4096-byte buffers in each direction, which hold a 512-byte message
  // whole.
  HANDLE server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                   4096, 4096, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) {
    state.SkipWithError("CreateNamedPipe failed");
    return;
  }
  // The wide name must match the narrow one used to create the pipe.
  HANDLE client = zq::pipe_client_open(u"\\\\.\\pipe\\bench", GENERIC_READ | GENERIC_WRITE);
  DWORD mode = PIPE_READMODE_MESSAGE;
  // Puts the client end in message read mode, so each read returns one whole message.
  SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
  std::thread echo([server] {
    char buf[kSize];
    DWORD n = 0, w = 0;
    // Echoes each message back and stops when a read or write fails. The join below relies on that
    // happening once the client handle is closed.
    while (zq::pipe_read(server, buf, sizeof(buf), &n) && zq::pipe_write(server, buf, n, &w)) {
    }
  });
  char msg[kSize] = {}, reply[kSize];
  DWORD n = 0;
  for (auto _ : state) {
    // Return values are not checked, and n is simply overwritten by both calls.
    zq::pipe_write(client, msg, kSize, &n);
    zq::pipe_read(client, reply, kSize, &n);
    benchmark::DoNotOptimize(reply);
  }
  CloseHandle(client);
  echo.join();
  CloseHandle(server);
  // Counts both directions: 2 × 512 = 1024 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kSize);
}
BENCHMARK(BM_PipeRoundTrip512)->UseRealTime();

void BM_BaselineSocketpairRoundTrip512(benchmark::State& state) {
  int sv[2];
  // SEQPACKET keeps message boundaries, matching the pipe's message mode.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread echo([fd = sv[1]] {
    char buf[kSize];
    ssize_t n;
    // MSG_NOSIGNAL makes send return an error instead of raising SIGPIPE if the other end has
    // gone.
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0 && send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n) {
    }
  });
  char msg[kSize] = {}, reply[kSize];
  for (auto _ : state) {
    send(sv[0], msg, kSize, MSG_NOSIGNAL);
    recv(sv[0], reply, kSize, 0);
    benchmark::DoNotOptimize(reply);
  }
  // After shutdown, the echo thread's recv returns 0, so the thread ends before the join. Both
  // descriptors are closed only after that.
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kSize);
}
BENCHMARK(BM_BaselineSocketpairRoundTrip512)->UseRealTime();

}  // namespace

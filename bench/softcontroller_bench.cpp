// Exchanges with the simulated soft controller (zq-sim softcontroller, a
// process of its own) through the soft-controller transport: an identity
// request over the named pipe beside the same over the shared-memory block,
// each beside a bare exchange of the same bytes over the same platform
// primitive (a named pipe, or a named mapping with two named events) with an
// echo thread that answers a fixed reply. Time per iteration is the latency
// of one exchange; items per second the exchange rate.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/messaging/ipserverchannel.h"
#include "comm/messaging/softctl.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/ipc/pipes.h"
#include "platform/sync/sync.h"
#include "tests/testlib/zqtest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Get Attributes All of the identity in an unconnected frame.
const Bytes kFrame{0x0B, 0x00, 0x34, 0x12, 0x00, 0x00, 0x01, 0x02, 0x20, 0x01, 0x24, 0x01};
constexpr uint32_t kTimeOut = 5000;

struct Sim {
  pid_t pid = -1;
  explicit Sim(const char* form) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string path = zqtest::bin_dir() + "/zq-sim";
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execl(path.c_str(), path.c_str(), "softcontroller", form, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[16] = {};
    FILE* out = fdopen(fds[0], "r");
    if (!out || !fgets(buf, sizeof buf, out) || std::string(buf) != "ready\n") pid = -pid;
    if (out) fclose(out);
  }
  bool ready() const { return pid > 0; }
  ~Sim() {
    const pid_t p = pid > 0 ? pid : -pid;
    if (p > 0) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
};

void soft_exchange(benchmark::State& state, const char* option, const char* flag, uint32_t (*init)(), void (*exit)()) {
  as_SetPushWheel(nullptr, option);
  as_SetProtocol(nullptr, "PCCC");
  Sim sim(flag);
  if (!sim.ready() || init() != kSoftAlreadyExists) {
    state.SkipWithError("no soft controller");
    return;
  }
  const uint32_t port = uint32_t(std::stoi(option));
  uint8_t reply[kIpsReplyBuffer];
  size_t bytes = 0;
  for (auto _ : state) {
    uint32_t length = sizeof reply, io = 0;
    if (IPS_PCCC_MSG(kFrame.data(), uint32_t(kFrame.size()), reply, &length, &io, kTimeOut, port) != 0 || io) {
      state.SkipWithError("exchange failed");
      break;
    }
    bytes += kFrame.size() + length;
    benchmark::DoNotOptimize(reply);
  }
  exit();
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(bytes));
}

void BM_SoftControllerPipe(benchmark::State& state) {
  soft_exchange(state, "9", "--pipe", IntrfPipeInit, IntrfPipeExit);
}
BENCHMARK(BM_SoftControllerPipe)->UseRealTime();

void BM_SoftControllerShared(benchmark::State& state) {
  soft_exchange(state, "0", "--shared", IntrfSimInit, IntrfSimExit);
}
BENCHMARK(BM_SoftControllerShared)->UseRealTime();

// The reply the soft controller gives to the identity request (prefix, PCCC
// header, fragment word, CIP reply with the identity), as the bare echoes answer.
Bytes fixed_reply() {
  Bytes r(4 + 4 + 2 + 4 + 40, 0);
  r[4] = 0x4B;
  r[10] = 0x81;
  return r;
}

void BM_BarePipe(benchmark::State& state) {
  const char* name = "\\\\.\\pipe\\softbench";
  HANDLE server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                   1024, 1024, 150, nullptr);
  HANDLE client = zq::pipe_client_open(u"\\\\.\\pipe\\softbench", GENERIC_READ | GENERIC_WRITE);
  if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE) {
    state.SkipWithError("pipe failed");
    return;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
  const Bytes answer = fixed_reply();
  std::thread echo([server, &answer] {
    uint8_t buf[1024];
    DWORD n = 0, w = 0;
    while (ReadFile(server, buf, sizeof buf, &n, nullptr) &&
           WriteFile(server, answer.data(), DWORD(answer.size()), &w, nullptr)) {
    }
  });
  Bytes request(4, 0);
  request.insert(request.end(), kFrame.begin(), kFrame.end());
  uint8_t reply[1024];
  for (auto _ : state) {
    DWORD n = 0;
    WriteFile(client, request.data(), DWORD(request.size()), &n, nullptr);
    ReadFile(client, reply, sizeof reply, &n, nullptr);
    benchmark::DoNotOptimize(reply);
  }
  CloseHandle(client);
  echo.join();
  CloseHandle(server);
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size() + answer.size()));
}
BENCHMARK(BM_BarePipe)->UseRealTime();

void BM_BareShared(benchmark::State& state) {
  namespace sb = zq::softctl::block;
  HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sb::kSize, "SoftBenchMap");
  HANDLE tx = CreateEventA(nullptr, TRUE, FALSE, "SoftBenchTx");
  HANDLE rx = CreateEventA(nullptr, TRUE, FALSE, "SoftBenchRx");
  auto* view = map ? static_cast<uint8_t*>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, sb::kSize)) : nullptr;
  if (!view || !tx || !rx) {
    state.SkipWithError("block failed");
    return;
  }
  const Bytes answer = fixed_reply();
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop.load()) {
      if (WaitForSingleObject(tx, 100) != WAIT_OBJECT_0) continue;
      ResetEvent(tx);
      uint16_t n = 0;
      std::memcpy(&n, view + sb::kOffTxLength, 2);
      std::memcpy(view + sb::kOffRxBuffer, answer.data(), answer.size());
      n = uint16_t(answer.size());
      std::memcpy(view + sb::kOffRxLength, &n, 2);
      SetEvent(rx);
    }
  });
  Bytes request(4, 0);
  request.insert(request.end(), kFrame.begin(), kFrame.end());
  uint8_t reply[sb::kBufferSize];
  for (auto _ : state) {
    const uint16_t n = uint16_t(request.size());
    std::memcpy(view + sb::kOffTxBuffer, request.data(), n);
    std::memcpy(view + sb::kOffTxLength, &n, 2);
    SetEvent(tx);
    WaitForSingleObject(rx, kTimeOut);
    ResetEvent(rx);
    uint16_t got = 0;
    std::memcpy(&got, view + sb::kOffRxLength, 2);
    std::memcpy(reply, view + sb::kOffRxBuffer, got);
    benchmark::DoNotOptimize(reply);
  }
  stop = true;
  echo.join();
  UnmapViewOfFile(view);
  CloseHandle(map);
  CloseHandle(tx);
  CloseHandle(rx);
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size() + answer.size()));
}
BENCHMARK(BM_BareShared)->UseRealTime();

}  // namespace

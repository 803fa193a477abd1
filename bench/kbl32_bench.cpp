// Round trips through the communication server's stand-in (libkbl32.so,
// loaded by name) to a simulated device on loopback: identity reads
// unconnected (0) and connected (1), with the median and 99th-percentile
// reply time as counters, beside a bare loopback socket round trip of the
// same frame sizes in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_peer.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "interfaces/outside/kbl32.h"
#include "platform/system/dynload.h"
#include "platform/system/registry.h"
#include "simulator/enip_server.h"

namespace {

using namespace zq::kbl;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
namespace enip = zq::enip;

// Request paths handed to the library as raw bytes: the first goes with every timed message, the
// second with the connection open.
const Bytes kIdentityPath{2, 0x20, 0x01, 0x24, 0x01};
const Bytes kRouterPath{2, 0x20, 0x02, 0x24, 0x01};

// Completion state shared by the library's callbacks and the benchmark thread under mu. calls
// counts every callback ever made on this object, so a waiter asks for the nth one; io and state
// keep the last values reported.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int32_t io = -1;
  uint32_t state = 0;
};
// Message callback: stores the result code and bumps the count under the lock, then wakes every
// waiter.
void on_message(void* context, int32_t io) {
  auto* d = static_cast<Done*>(context);
  std::lock_guard<std::mutex> lock(d->mu);
  d->io = io;
  ++d->calls;
  d->cv.notify_all();
}
// Connection callback: the same for connection state. On the Done object used for the open, the
// open's report is call 1 and the close's report is call 2.
void on_connection(uint32_t, void* context, uint32_t state, const uint8_t*, uint32_t) {
  auto* d = static_cast<Done*>(context);
  std::lock_guard<std::mutex> lock(d->mu);
  d->state = state;
  ++d->calls;
  d->cv.notify_all();
}
// Waits at most ten seconds for at least n callbacks in total and returns false on timeout.
// Because calls only grows, waiting for ++n after each message needs exactly one new callback per
// pass.
bool wait_for(Done* d, int n) {
  std::unique_lock<std::mutex> lock(d->mu);
  return d->cv.wait_for(lock, std::chrono::seconds(10), [&] { return d->calls >= n; });
}

// After sorting, the median is element size/2 and p99 is element min(size-1, size*99/100): 250
// samples give indexes 125 and 247, 50 samples give 25 and 49. With no samples, no counters and no
// item count are set.
void add_latency_counters(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
}

// Looks up an export by name and casts it to the function pointer type F.
template <class F>
F entry(HMODULE m, const char* name) {
  return reinterpret_cast<F>(GetProcAddress(m, name));
}

void BM_Kbl32IdentityRoundTrip(benchmark::State& state) {
  const bool connected = state.range(0) == 1;
  const zq::sim::EnipDeviceConfig device_config;  // named: g++ 12 at -O3 misreads the default temporary
  zq::sim::EnipServer server(device_config);
  if (!server.start(0)) {
    state.SkipWithError("no device");
    return;
  }
  // Registers the alias "plc" as the simulator's loopback endpoint; the target path string passed
  // below names that alias.
  HKEY k = nullptr;
  const std::string key = std::string(kConfigKey) + "\\Aliases";
  const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  RegSetValueExA(k, "plc", 0, REG_SZ, reinterpret_cast<const BYTE*>(endpoint.c_str()),
                 static_cast<DWORD>(endpoint.size() + 1));
  RegCloseKey(k);
  HMODULE m = LoadLibraryA("kbl32");
  if (!m) {
    state.SkipWithError("libkbl32.so not found");
    return;
  }
  entry<PFN_KBL_INIT_OZT_EX>(m, "KBL_INIT_OZT_EX")(1, 1, 0);
  int32_t error = 0;
  void* t = entry<PFN_KBL_CreateTargetFromPathString>(m, "KBL_CreateTargetFromPathString")(
      "Jw_ETH-1\\plc\\Backplane\\0", &error, 1);
  // The target's address record is copied out before the target is destroyed; unconnected messages
  // use this copy as their address.
  Bytes dtsa(kDtsaSize, 0);
  entry<PFN_KBL_GET_DTSA_FROM_TARGET>(m, "KBL_GET_DTSA_FROM_TARGET")(t, dtsa.data());
  entry<PFN_KBL_DestroyTarget>(m, "KBL_DestroyTarget")(t);
  Bytes address = dtsa;
  uint32_t id = 0;
  Done open;
  // Connected run: both direction records get size 500 and RPI 1000000, multiplier 3. The open
  // reports through on_connection, so the code waits for call 1 and needs kConnOpened; on failure
  // the library is uninitialized and unloaded before returning.
  if (connected) {
    Bytes params(kOpenParamsSize, 0);
    std::span<uint8_t> p(params);
    for (size_t rec : {kOpenOffOtoT, kOpenOffTtoO}) {
      zq::bytes::store<uint16_t>(p, rec + kOpenRecOffSize, 500);
      zq::bytes::store<uint32_t>(p, rec + kOpenRecOffRpi, 1000000);
    }
    p[kOpenOffMultiplier] = 3;
    entry<PFN_KBL_ASA_OPEN>(m, "KBL_ASA_OPEN")(dtsa.data(), kRouterPath.data(), &id, &open, params.data(), 0,
                                               on_connection, 5000);
    if (!wait_for(&open, 1) || open.state != kConnOpened) {
      state.SkipWithError("open failed");
      entry<PFN_KBL_UNINIT>(m, "KBL_UNINIT")(0);
      FreeLibrary(m);
      return;
    }
    // The address becomes a connection record (kind, driver 1, the open's id) so each message goes
    // over the opened connection.
    address.assign(kDtsaConnectionRecordSize, 0);
    std::span<uint8_t> a(address);
    zq::bytes::store<uint32_t>(a, kDtsaOffKind, kDtsaKindConnection);
    zq::bytes::store<uint32_t>(a, kDtsaOffDriver, 1);
    zq::bytes::store<uint32_t>(a, kDtsaOffConnection, id);
  }
  auto msg = entry<PFN_KBL_ASA_MSG_CB>(m, "KBL_ASA_MSG_CB");
  // One buffer takes both the reply and its status; both lengths are reset to 500 on each pass.
  Bytes reply(500);
  std::vector<double> us;
  Done done;
  int n = 0;
  // Each pass is timed from the call to its callback; n is the callback count expected so far on
  // done.
  for (auto _ : state) {
    uint32_t length = 500, status_length = 500;
    const auto start = Clock::now();
    if (msg(address.data(), 0x01, kIdentityPath.data(), nullptr, 0, reply.data(), &length, reply.data(), &status_length,
            5000, on_message, &done) != kSuccess ||
        !wait_for(&done, ++n) || done.io != 0) {
      state.SkipWithError("round trip failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Closes the connection and waits for its second callback before the library is torn down.
  if (connected) {
    entry<PFN_KBL_ASA_CLOSE>(m, "KBL_ASA_CLOSE")(id, 5000);
    wait_for(&open, 2);
  }
  entry<PFN_KBL_UNINIT>(m, "KBL_UNINIT")(0);
  FreeLibrary(m);
  add_latency_counters(state, us);
}
BENCHMARK(BM_Kbl32IdentityRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

// The same frame sizes over a bare loopback socket: request and reply of one
// identity read, unconnected (0) or connected (1).
std::pair<size_t, size_t> frame_sizes(bool connected) {
  // Identity request plus its unconnected-send wrapping: with the 5-byte path, 2 + 4 + 2 + 4 = 12
  // bytes.
  const size_t request = 2 + kIdentityPath.size() - 1 + 2 + 4;  // with the unconnected send around it
  const size_t reply = 4 + zq::sim::encode_identity(zq::sim::IdentityInfo{}).size();
  const size_t overhead = enip::kHeaderSize + enip::kMessagePrefixSize + 2 + 2 * enip::kItemHeaderSize;
  // A connected frame also carries the connection id and a sequence count.
  const size_t extra = connected ? 4 + 2 : 0;
  return {overhead + extra + request, overhead + extra + reply};
}

// The same frame sizes, timed per round trip like the library run, against a peer thread; Nagle is
// switched off on the client before connecting.
void BM_BareSocketRoundTrip(benchmark::State& state) {
  const auto [request_size, reply_size] = frame_sizes(state.range(0) == 1);
  uint16_t port = 0;
  const int listener = zq::bench::listen_loopback(&port);
  if (listener < 0) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread peer(zq::bench::answer_requests, listener, request_size, reply_size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<double> us;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    Bytes request(request_size, 0x33), reply(reply_size);
    for (auto _ : state) {
      const auto start = Clock::now();
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
          ::recv(fd, reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size())) {
        state.SkipWithError("round trip failed");
        break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  } else {
    state.SkipWithError("connect failed");
  }
  ::close(fd);
  peer.join();
  ::close(listener);
  add_latency_counters(state, us);
}
BENCHMARK(BM_BareSocketRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

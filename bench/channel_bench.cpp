// Round trips through the CIP channel (the messaging library started, the
// communication server's stand-in loaded from the bin folder, a simulated
// device on loopback): identity reads through the completion chain,
// unconnected (SendReceive on the caller's thread) and connected (the queue),
// with thread optimisation off and on; the same as a synchronous sender makes
// it, connected and unconnected. Beside them, in the same run, the
// stand-in's raw round trip of the same request with no library around it.
// items_per_second is round trips per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/road_counters.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"
#include "comm/include/zoltracomm.h"
#include "comm/messaging/cipchannel.h"
#include "comm/messaging/completion.h"
#include "comm/messaging/globals.h"
#include "comm/packetserver/zoltracomm_init.h"
#include "interfaces/outside/kbl32.h"
#include "platform/sync/sync.h"
#include "platform/system/dynload.h"
#include "platform/system/registry.h"
#include "simulator/enip_server.h"

namespace {

namespace kbl = zq::kbl;
using Bytes = std::vector<uint8_t>;

// Get Attributes All of the identity object (class 1, instance 1).
const Bytes kIdentityRequest{0x01, 0x02, 0x20, 0x01, 0x24, 0x01};
// Route "plc": extended port segment, length 3, the alias, a pad byte.
constexpr const char* kRoute = "12 03 70 6C 63 00";
constexpr DWORD kRoundTripLimitMs = 10000;
constexpr int kWarmUpCalls = 8;

// A simulated device reachable as "plc" by the stand-in.
class Device {
 public:
  Device() : server_(config_) {
    if (!server_.start(0)) return;
    HKEY k = nullptr;
    const std::string key = std::string(kbl::kConfigKey) + "\\Aliases";
    const std::string endpoint = "127.0.0.1:" + std::to_string(server_.port());
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    RegSetValueExA(k, "plc", 0, REG_SZ, reinterpret_cast<const BYTE*>(endpoint.c_str()),
                   static_cast<DWORD>(endpoint.size() + 1));
    RegCloseKey(k);
    up_ = true;
  }
  bool up() const { return up_; }

 private:
  const zq::sim::EnipDeviceConfig config_;  // named: g++ 12 at -O3 misreads the default temporary
  zq::sim::EnipServer server_;
  bool up_ = false;
};

int note_done(QxASYNC* /*async*/, uintptr_t context) {
  ++*reinterpret_cast<int*>(context);
  return 0;
}

// The library started quietly and a CIP channel to the device with the
// parameters `params` (which the channel uses for its life); none, the
// benchmark skipped and the library stopped, when it cannot be made.
std::unique_ptr<Channel> open_channel(benchmark::State& state, CLAParams& params, bool connected, bool optimised) {
  ZoltraCommInitInfo info;
  ZoltraCommInitInfoStruct(&info, sizeof info);
  // The library's log lines go nowhere (its start installs its own service).
  const LogServiceCallback quiet = [](const char*) {};
  SetLogService(0, quiet);
  ZoltraCommInit("ChannelBench", &info);
  SetLogService(0, quiet);
  zc::set_thread_optimization(optimised ? 1 : 0);
  params = CLAParams{};
  as_SetCLADefaults(&params);
  as_SetCommTypeENET(&params);
  as_SetProtocol(&params, "ASA");
  as_SetENETDriverName(&params, kbl::kDefaultDriver);
  as_SetENETPath(&params, kRoute);
  Channel* raw = nullptr;
  if (QxCreateASAControlNetChannel(&params, connected ? 1 : 0, &raw) != S_OK) {
    state.SkipWithError("no channel");
    while (ZoltraCommStartCount() > 0) ZoltraCommExit();
    return nullptr;
  }
  return std::unique_ptr<Channel>(raw);
}

// args: thread optimisation (0/1), connected (0/1).
void BM_CipChannelRoundTrip(benchmark::State& state) {
  const bool optimised = state.range(0) == 1;
  const bool connected = state.range(1) == 1;
  Device device;
  if (!device.up()) {
    state.SkipWithError("no device");
    return;
  }
  CLAParams params;
  std::unique_ptr<Channel> channel = open_channel(state, params, connected, optimised);
  if (!channel) return;
  QxASYNC* async = nullptr;
  QxCreateASYNC(&async);
  Bytes request = kIdentityRequest;
  Bytes reply(kMaxReplySize);
  int completions = 0;
  for (auto _ : state) {
    uint32_t length = kMaxReplySize;
    const HANDLE event = async->event;
    async->status = 0;
    if (QxNotifyWhenDone(async, note_done, reinterpret_cast<uintptr_t>(&completions), connected ? 1 : 0) != S_OK) {
      state.SkipWithError("no completion entry");
      break;
    }
    const HRESULT sent =
        connected
            ? channel->QueueMessage(request.data(), static_cast<uint32_t>(request.size()), reply.data(), &length, async)
            : channel->SendReceive(request.data(), static_cast<uint32_t>(request.size()), reply.data(), &length, async);
    if (sent != S_OK) {
      zc::abandon_notify(async, kAbandonedUnsent);
      state.SkipWithError("send refused");
      break;
    }
    if (WaitForSingleObject(event, kRoundTripLimitMs) != WAIT_OBJECT_0) {
      zc::abandon_notify(async, kAbandonedTimeOut);
      state.SkipWithError("no reply");
      break;
    }
    if (async->status != 0 || length <= 4 || reply[0] != 0x81 || reply[2] != 0) {
      state.SkipWithError("wrong reply");
      break;
    }
  }
  QxDestroyASYNC(async);
  channel.reset();
  while (ZoltraCommStartCount() > 0) ZoltraCommExit();
  state.SetItemsProcessed(completions);
}
BENCHMARK(BM_CipChannelRoundTrip)
    ->ArgNames({"optimised", "connected"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime();

// The same round trip as a synchronous sender makes it (the request road of
// the packet servers): the thread's own completion object, a time budget,
// the sender's callback, the send (queued when connected), the wait that
// returns once the chain has run. Thread optimisation on (the default).
// args: connected (0/1).
void BM_CipChannelSyncCall(benchmark::State& state) {
  const bool connected = state.range(0) == 1;
  Device device;
  if (!device.up()) {
    state.SkipWithError("no device");
    return;
  }
  CLAParams params;
  std::unique_ptr<Channel> channel = open_channel(state, params, connected, true);
  if (!channel) return;
  Bytes request = kIdentityRequest;
  Bytes reply(kMaxReplySize);
  int completions = 0;
  const auto call = [&] {
    uint32_t length = kMaxReplySize;
    QxASYNC* async = QxHandleSync(nullptr);
    const HANDLE event = async->event;
    CommTimeOut budget(nullptr, kRoundTripLimitMs);
    async->pTimeOut = &budget;
    const int open = channel->GetValidId();
    if (QxNotifyWhenDone(async, note_done, reinterpret_cast<uintptr_t>(&completions), open) != S_OK) return false;
    const HRESULT sent =
        open
            ? channel->QueueMessage(request.data(), static_cast<uint32_t>(request.size()), reply.data(), &length, async)
            : channel->SendReceive(request.data(), static_cast<uint32_t>(request.size()), reply.data(), &length, async);
    if (sent != S_OK) zc::abandon_notify(async, kAbandonedUnsent);
    return QxWaitIfSync(async, event, nullptr) == S_OK && sent == S_OK && length > 4 && reply[0] == 0x81 &&
           reply[2] == 0;
  };
  for (int i = 0; i < kWarmUpCalls; ++i) call();
  const road::Counters counters;
  for (auto _ : state) {
    if (!call()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  counters.put(state, state.iterations());
  channel.reset();
  while (ZoltraCommStartCount() > 0) ZoltraCommExit();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CipChannelSyncCall)->ArgName("connected")->Arg(0)->Arg(1)->UseRealTime();

// The stand-in's own round trip of the same request, unconnected, by route:
// what the channel adds is the difference.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int32_t io = -1;
};
void on_message(void* context, int32_t io) {
  auto* d = static_cast<Done*>(context);
  std::lock_guard<std::mutex> lock(d->mu);
  d->io = io;
  ++d->calls;
  d->cv.notify_all();
}
bool wait_for(Done* d, int n) {
  std::unique_lock<std::mutex> lock(d->mu);
  return d->cv.wait_for(lock, std::chrono::milliseconds(kRoundTripLimitMs), [&] { return d->calls >= n; });
}
template <class F>
F entry(HMODULE m, const char* name) {
  return reinterpret_cast<F>(GetProcAddress(m, name));
}

void BM_StandInRawRoundTrip(benchmark::State& state) {
  Device device;
  if (!device.up()) {
    state.SkipWithError("no device");
    return;
  }
  HMODULE m = LoadLibraryA("kbl32");
  if (!m) {
    state.SkipWithError("libkbl32.so not found");
    return;
  }
  entry<PFN_KBL_INIT_OZT_EX>(m, "KBL_INIT_OZT_EX")(1, 1, 0);
  int32_t error = 0;
  void* target = entry<PFN_KBL_CreateTargetFromPathString>(m, "KBL_CreateTargetFromPathString")(
      "Jw_ETH-1\\plc\\Backplane\\0", &error, 1);
  Bytes dtsa(kbl::kDtsaSize, 0);
  entry<PFN_KBL_GET_DTSA_FROM_TARGET>(m, "KBL_GET_DTSA_FROM_TARGET")(target, dtsa.data());
  entry<PFN_KBL_DestroyTarget>(m, "KBL_DestroyTarget")(target);
  auto msg = entry<PFN_KBL_ASA_MSG_CB>(m, "KBL_ASA_MSG_CB");
  const uint8_t service = kIdentityRequest[0];
  const uint8_t* path = kIdentityRequest.data() + 1;
  Bytes reply(kMaxReplySize);
  Done done;
  int n = 0;
  for (auto _ : state) {
    uint32_t length = kMaxReplySize, status_length = kMaxReplySize;
    if (msg(dtsa.data(), service, path, nullptr, 0, reply.data(), &length, reply.data(), &status_length,
            kRoundTripLimitMs, on_message, &done) != kbl::kSuccess ||
        !wait_for(&done, ++n) || done.io != 0) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  entry<PFN_KBL_UNINIT>(m, "KBL_UNINIT")(0);
  FreeLibrary(m);
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_StandInRawRoundTrip)->UseRealTime();

}  // namespace

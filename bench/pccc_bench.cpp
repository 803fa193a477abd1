// PCCC round trips to a simulated station on loopback: identity reads
// carried in PCCC frames through the PCCC fragment channel (its frame, wait
// id, completion chain and reply checks), beside the stand-in's raw figure
// (KBL_PCCC_MSG, KBL_WAIT, KBL_CLR_WID of the same frame) in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "comm/core/claparams.h"
#include "comm/include/zoltracomm.h"
#include "comm/messaging/completion.h"
#include "comm/messaging/pccchannel.h"
#include "interfaces/outside/kbl32.h"
#include "platform/sync/sync.h"
#include "platform/system/registry.h"
#include "simulator/enip_server.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace kbl = zq::kbl;

// The identity request sent in every iteration. The channel benchmark sends these bytes as they
// are, and the raw benchmark puts two zero bytes in front of them.
const Bytes kIdentityRequest{0x01, 0x02, 0x20, 0x01, 0x24, 0x01};

// Creates or opens the subkey under kbl::kConfigKey in HKEY_LOCAL_MACHINE and writes one string
// value. If the key cannot be created, it returns without writing anything.
void put_text(const std::string& sub, const char* name, const std::string& value) {
  HKEY k = nullptr;
  const std::string key = std::string(kbl::kConfigKey) + "\\" + sub;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != 0)
    return;
  // The size includes the terminating NUL, so "plc" is written as 4 bytes.
  RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), DWORD(value.size() + 1));
  RegCloseKey(k);
}

// A simulated station (station 1) and the library started.
struct Plant {
  // Owns the simulated server for as long as the Plant lives, so the station stays reachable for
  // the whole benchmark.
  std::unique_ptr<zq::sim::EnipServer> server;
  ZoltraCommInitInfo info{};
  // Set only after the server started and the library was initialised. Both benchmarks skip when
  // it stays false.
  bool ok = false;
  Plant() {
    const zq::sim::EnipDeviceConfig config;
    server = std::make_unique<zq::sim::EnipServer>(config);
    if (!server->start(0)) return;
    // The port is read back from the server after start, so the "plc" alias names the port it
    // actually listens on. Station "1" then refers to that alias. Both entries are written before
    // ZoltraCommInit runs.
    put_text("Aliases", "plc", "127.0.0.1:" + std::to_string(server->port()));
    put_text(kbl::kStationsKey, "1", "plc\\Backplane\\0");
    ZoltraCommInitInfoStruct(&info, sizeof info);
    ZoltraCommInit("PcccBench", &info);
    ok = true;
  }
  // Calls ZoltraCommExit until the start count reaches zero, undoing the start made in the
  // constructor and any others.
  ~Plant() {
    while (ZoltraCommStartCount() > 0) ZoltraCommExit();
  }
};

// Times one asynchronous SendReceive per iteration on a PCCC fragment channel, each completed by
// waiting on its QxASYNC event.
void BM_PcccChannelRoundTrip(benchmark::State& state) {
  Plant plant;
  if (!plant.ok) return state.SkipWithError("no station");
  CLAParams params{};
  as_SetCLADefaults(&params);
  as_SetCommTypeDF1(&params);
  as_SetProtocol(&params, "PCCC");
  Channel* raw = nullptr;
  if (QxCreateASAPCCCChannelFrag(&params, 0, &raw) != S_OK) return state.SkipWithError("no channel");
  // Takes ownership of the channel, so it is deleted on every return path, including the skips
  // inside the loop.
  std::unique_ptr<Channel> channel(raw);
  uint8_t reply[kMaxReplySize];
  for (auto _ : state) {
    QxASYNC* async = nullptr;
    QxCreateASYNC(&async);
    // The event and status are copied out because the QxASYNC is destroyed before the result is
    // checked.
    const HANDLE event = async->event;
    // Reset every iteration, since the call gets its address and the check below reads it as the
    // reply length.
    uint32_t length = sizeof reply;
    const HRESULT hr =
        channel->SendReceive(kIdentityRequest.data(), uint32_t(kIdentityRequest.size()), reply, &length, async);
    // Waits only if SendReceive returned S_OK, for at most 10000 ms. A failed call or a timeout
    // both count as not done.
    const bool done = hr == S_OK && WaitForSingleObject(event, 10000) == WAIT_OBJECT_0;
    const uint32_t status = async->status;
    QxDestroyASYNC(async);
    // Any failure, a non-zero status or a reply under 4 bytes ends the benchmark with an error.
    if (!done || status != 0 || length < 4) return state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PcccChannelRoundTrip)->UseRealTime();

// Times the same identity read through the KBL calls directly, with no channel: send, wait, then
// clear.
void BM_PcccStandInRaw(benchmark::State& state) {
  Plant plant;
  if (!plant.ok) return state.SkipWithError("no station");
  // Also proceeds on kAlreadyInitialised, so the call succeeds when the library was already
  // initialised.
  if (int32_t rc = KBL_INIT_OZT_EX(15, 1, 0); rc != 0 && rc != kbl::kAlreadyInitialised) {
    return state.SkipWithError("no stand-in");
  }
  // Two zero bytes followed by the 6-byte request, 8 bytes in all.
  Bytes frame{0x00, 0x00};
  frame.insert(frame.end(), kIdentityRequest.begin(), kIdentityRequest.end());
  const uint32_t station[kbl::kStationRecordWords] = {2, 0, 0xF8, 1, 0, 1};
  const uint32_t mask[2] = {2, 0};
  uint8_t reply[kMaxReplySize];
  for (auto _ : state) {
    // Both the length and io are reset every iteration, since the call writes through their
    // addresses.
    uint32_t length = sizeof reply, io = 0;
    int32_t rc = KBL_PCCC_MSG(station, 0x0B, frame.data(), uint32_t(frame.size()), reply, &length, &io, 10000, 1);
    // The wait runs only if the send succeeded.
    if (rc == 0) rc = KBL_WAIT(mask, nullptr, nullptr, 10000);
    // Runs whether or not the send or wait failed. Its argument matches the last argument given to
    // KBL_PCCC_MSG.
    KBL_CLR_WID(1);
    // A non-zero io value also counts as a failed round trip.
    if (rc != 0 || io != 0) return state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
  KBL_UNINIT(0);
}
BENCHMARK(BM_PcccStandInRaw)->UseRealTime();

}  // namespace

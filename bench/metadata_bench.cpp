// Controller metadata and path splicing against a simulated device, each
// beside a baseline in the same run:
//   - metadata values added per second (encoding, chunks, fragments) beside
//     the fragmented write of the same prepared request bytes;
//   - metadata values queried per second by MUID list and read back into
//     collections beside the bare MUID list transfer;
//   - the splice time per hop (the identity, port and address queries of a
//     reflection and loopback check) beside one identity read on the same
//     route.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "comm/include/zoltracomm.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/metavalue.h"
#include "comm/packetserver/packetserver.h"
#include "comm/packetserver/pathsplice.h"
#include "interfaces/outside/kbl32.h"
#include "platform/system/registry.h"
#include "simulator/cip_metadata.h"
#include "simulator/cip_topology.h"
#include "simulator/enip_server.h"

namespace {

constexpr const char* kRoute = "12 03 70 6c 63 00 01 00";  // the device, then slot 0
// The device, then the controller node at 10.0.0.2 on the lan.
constexpr const char* kNodeRoute = "12 03 70 6c 63 00 12 08 31 30 2e 30 2e 30 2e 32";
constexpr int kValues = 481;
const uint16_t kTarget[6] = {1, 0x6B, 2, 7, 0, 0};

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

zq::sim::TopologyConfig network() {
  zq::sim::TopologyConfig c;
  auto node = [&](const char* name, uint16_t product, const char* address) {
    zq::sim::TopologyNode n;
    n.name = name;
    n.identity.product_code = product;
    n.identity.serial = 0x5000u + product;
    n.ports.push_back(zq::sim::TopologyPort{2, zq::sim::kPortTypeEthernet, "lan", text(address)});
    c.nodes.push_back(n);
  };
  node("front", 1, "10.0.0.1");
  node("plc", 2, "10.0.0.2");
  node("other", 3, "10.0.0.3");
  return c;
}

// The library started, a device with a metadata object in slot 0 and a
// network behind its front module, and a started controller packet server.
struct Rig {
  const zq::sim::EnipDeviceConfig config;
  zq::sim::EnipServer device{config};
  std::shared_ptr<zq::sim::Topology> topology;
  std::shared_ptr<zq::sim::MetadataObject> metadata = std::make_shared<zq::sim::MetadataObject>();
  ZoltraCommInitInfo info{};
  QxASAAcPacketServer* server = nullptr;
  QxMsgHandle* handle = nullptr;
  bool ok = false;

  explicit Rig(const char* route = kRoute) {
    device.device().slot(0)->add(zq::sim::kMetadataClass, metadata);
    topology = zq::sim::attach_topology(device.device().front(), network());
    if (!device.start(0)) return;
    HKEY k = nullptr;
    const std::string key = std::string(zq::kbl::kConfigKey) + "\\Aliases";
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    const std::string endpoint = "127.0.0.1:" + std::to_string(device.port());
    RegSetValueExA(k, "plc", 0, REG_SZ, reinterpret_cast<const BYTE*>(endpoint.c_str()), DWORD(endpoint.size() + 1));
    RegCloseKey(k);
    ZoltraCommInitInfoStruct(&info, sizeof info);
    ZoltraCommInit("MetadataBench", &info);
    if (QxCreateASAAcPacketServer(&server) != S_OK) return;
    server->SetCommParams("ENET", route, zq::kbl::kDefaultDriver);
    server->SetConnectionSize("1000");
    ok = server->StartCommunicating(nullptr) == S_OK && QxCreateSyncMsgHandle(&handle) == S_OK;
  }
  ~Rig() {
    if (handle) handle->Release();
    delete server;
    while (ZoltraCommStartCount() > 0) ZoltraCommExit();
  }
};

// kValues DINT values of two elements each.
std::unique_ptr<QxASAAcMetadataValues> collection() {
  QxASAAcMetadataValues* raw = nullptr;
  if (QxCreateASAAcMetadataValues(&raw, kTarget, "Line") != S_OK) return nullptr;
  std::unique_ptr<QxASAAcMetadataValues> c(raw);
  for (int i = 0; i < kValues; ++i) {
    const uint16_t ioi[6] = {2, static_cast<uint16_t>(i), 0, 0, 0, 0};
    const int32_t data[2] = {i, -i};
    uint32_t size = 0;
    c->AddNumericValue(static_cast<uint16_t>(i + 1), 1033, ioi, 0xC4, 2, reinterpret_cast<const uint8_t*>(data), size);
  }
  c->SetDiagnostics(nullptr);  // no packet-log display in the measurement
  return c;
}

void BM_MetadataAddValues(benchmark::State& state) {
  Rig rig;
  auto values = collection();
  if (!rig.ok || !values) {
    state.SkipWithError("rig did not start");
    return;
  }
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    if (rig.server->AddMetadataValues(rig.handle, values.get(), reply, 0, nullptr, nullptr) != S_OK) {
      state.SkipWithError("add failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_MetadataAddValues)->Unit(benchmark::kMillisecond);

// The same values as prepared request bytes, written chunk by chunk.
void BM_MetadataAddPreparedBytes(benchmark::State& state) {
  Rig rig;
  auto values = collection();
  if (!rig.ok || !values) {
    state.SkipWithError("rig did not start");
    return;
  }
  std::vector<std::vector<uint8_t>> chunks;
  uint16_t cursor = 0, count = 0;
  while (cursor < kValues) {
    chunks.emplace_back();
    values->GenerateAddValuesRequestLimited(chunks.back(), count, 0, &cursor);
  }
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    for (const auto& c : chunks) {
      if (rig.server->QxASAAcFragmentationServices::AddMetadataValues(rig.handle, 0, c, reply, 0, nullptr, nullptr) !=
          S_OK) {
        state.SkipWithError("write failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_MetadataAddPreparedBytes)->Unit(benchmark::kMillisecond);

void query(benchmark::State& state, bool parse) {
  Rig rig;
  auto values = collection();
  std::vector<uint8_t> reply;
  if (!rig.ok || !values ||
      rig.server->AddMetadataValues(rig.handle, values.get(), reply, 0, nullptr, nullptr) != S_OK) {
    state.SkipWithError("rig did not start");
    return;
  }
  std::vector<uint32_t> muids;
  for (uint32_t m = 1; m <= kValues; ++m) muids.push_back(m);
  for (auto _ : state) {
    if (rig.server->QueryMetadataValuesWithMUID(rig.handle, 0, muids, reply, 0, nullptr, nullptr) != S_OK) {
      state.SkipWithError("query failed");
      return;
    }
    if (!parse) continue;
    QxASAAcMetadataDirectIndex cursor;
    for (uint32_t i = 0; i < kValues; ++i) {
      QxASAAcMetadataValues* c = nullptr;
      uint8_t status = 0;
      if (QxParseQueryValuesReplyData(&c, status, cursor, i, reply) != S_OK) {
        state.SkipWithError("record unreadable");
        return;
      }
      delete c;
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
void BM_MetadataQueryByMuid(benchmark::State& state) { query(state, true); }
void BM_MetadataMuidTransferOnly(benchmark::State& state) { query(state, false); }
BENCHMARK(BM_MetadataQueryByMuid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetadataMuidTransferOnly)->Unit(benchmark::kMillisecond);

// A splice with reflection at the controller node and no loopback: the
// node's entry port, port type and address, then two identities; items are
// hops (the module path's one hop).
void BM_SplicePerHop(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("rig did not start");
    return;
  }
  const uint8_t ac2mod[] = {10, 0, 0x12, 0x08, '1', '0', '.', '0', '.', '0', '.', '3'};
  char spliced[256];
  for (auto _ : state) {
    uint32_t size = sizeof spliced;
    if (QxSplicePath("ENET", zq::kbl::kDefaultDriver, kNodeRoute, ac2mod, spliced, &size) != S_OK) {
      state.SkipWithError("splice failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SplicePerHop)->Unit(benchmark::kMillisecond);

// One identity read through a packet server on the node's route.
void BM_IdentityReadOnNodeRoute(benchmark::State& state) {
  Rig rig(kNodeRoute);
  if (!rig.ok) {
    state.SkipWithError("rig did not start");
    return;
  }
  for (auto _ : state) {
    if (rig.server->GenericServiceCall_Ex(rig.handle, 0x01, 0, nullptr, 1, 1) != S_OK) {
      state.SkipWithError("identity read failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdentityReadOnNodeRoute)->Unit(benchmark::kMillisecond);

}  // namespace

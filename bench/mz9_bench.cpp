// The file-based group's reads of data-table addresses from a simulated
// file-based controller through the communication server's stand-in: typed
// reads per second on the group's road (request built with its TNS, Execute
// PCCC on the group's handle, reply checked and its values taken), and the
// cycle of 500 items (N7:0 to N7:499, five reads of up to 115 words), each
// beside a baseline: the packet server's bare Execute PCCC of the same
// prebuilt request with no packing, check or parsing.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "acquisition/mz9/mz9group.h"
#include "comm/include/zoltracomm.h"
#include "comm/messaging/msghandle.h"
#include "comm/packetserver/packetserver.h"
#include "interfaces/outside/kbl32.h"
#include "platform/system/registry.h"
#include "simulator/enip_server.h"

namespace {

namespace mz9 = zq::mz9;
using Bytes = std::vector<uint8_t>;
constexpr int kItems = 500;

// The group's exchange road without a control system or a ring.
class BenchGroup : public CZqTrendMZ9GroupMFC {
 public:
  explicit BenchGroup(const char16_t* path) { m_access_path = CBstr(path); }
  using CZqTrendMZ9GroupMFC::ExecutePCCC;
  using CZqTrendMZ9GroupMFC::ForwardClose;
  using CZqTrendMZ9GroupMFC::ForwardOpen;
  using CZqTrendMZ9GroupMFC::OpenCommunication;
};

// A file-based controller with an N7 file of 500 words as "files", and the
// library started.
struct Plant {
  std::unique_ptr<zq::sim::EnipServer> server;
  ZoltraCommInitInfo info{};
  bool ok = false;
  Plant() {
    zq::sim::EnipDeviceConfig config;
    zq::sim::DataTableDef tables;
    tables.files = {{"N", 7, kItems}};
    config.tables = {{0, tables}};
    server = std::make_unique<zq::sim::EnipServer>(config);
    if (!server->start(0)) return;
    HKEY k = nullptr;
    const std::string key = std::string(zq::kbl::kConfigKey) + "\\Aliases";
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != 0)
      return;
    const std::string endpoint = "127.0.0.1:" + std::to_string(server->port());
    RegSetValueExA(k, "files", 0, REG_SZ, reinterpret_cast<const BYTE*>(endpoint.c_str()), DWORD(endpoint.size() + 1));
    RegCloseKey(k);
    ZoltraCommInitInfoStruct(&info, sizeof info);
    ZoltraCommInit("Mz9Bench", &info);
    ok = true;
  }
  ~Plant() {
    while (ZoltraCommStartCount() > 0) ZoltraCommExit();
  }
};

struct Driver {
  std::vector<mz9::Address> addresses;
  std::vector<std::u16string> names;
  std::vector<mz9::TypedRead> reads;
  explicit Driver(int items) {
    for (int i = 0; i < items; ++i) {
      const std::string n = "N7:" + std::to_string(i);
      names.emplace_back(n.begin(), n.end());
      mz9::Address a;
      mz9::ParseUsableAddress(names.back(), &a);
      addresses.push_back(a);
    }
    mz9::PackDriver(addresses, names, &reads);
  }
};

// One cycle on the group's road: every read built, exchanged, checked and
// parsed. False when a value is missing.
bool GroupCycle(BenchGroup& g, const Driver& d, uint16_t* tns, std::vector<uint32_t>& values,
                std::vector<uint8_t>& missing, Bytes& reply) {
  for (const mz9::TypedRead& r : d.reads) {
    const Bytes request = mz9::BuildTypedRead(r, *tns);
    if (g.ExecutePCCC(request, &reply) != S_OK) return false;
    if (mz9::ParseTypedRead(reply, *tns, r, d.addresses, std::span(values).subspan(r.first),
                            std::span(missing).subspan(r.first)) != S_OK)
      return false;
    ++*tns;
    for (size_t k = r.first; k <= r.last; ++k)
      if (missing[k]) return false;
  }
  return true;
}

void BM_Mz9TypedReads(benchmark::State& state) {
  Plant plant;
  if (!plant.ok) return state.SkipWithError("no controller");
  BenchGroup g(u"Jw_ETH-1\\files\\Backplane\\0");
  if (g.OpenCommunication() != S_OK || g.ForwardOpen() != S_OK) return state.SkipWithError("no connection");
  const Driver d(int(state.range(0)));
  std::vector<uint32_t> values(d.addresses.size());
  std::vector<uint8_t> missing(d.addresses.size());
  Bytes reply;
  uint16_t tns = 0;
  for (auto _ : state) {
    if (!GroupCycle(g, d, &tns, values, missing, reply)) return state.SkipWithError("read failed");
  }
  g.ForwardClose();
  g.Shutdown();
  state.counters["reads_per_s"] =
      benchmark::Counter(double(state.iterations() * d.reads.size()), benchmark::Counter::kIsRate);
}
// One word (one read), and the 500-item cycle: the time per iteration is
// the cycle time.
BENCHMARK(BM_Mz9TypedReads)->Arg(1)->Arg(kItems)->UseRealTime();

// Baseline: the packet server's bare Execute PCCC of the same prebuilt
// requests, the reply copied out, nothing packed, checked or parsed.
void BM_Mz9BareExecutePccc(benchmark::State& state) {
  Plant plant;
  if (!plant.ok) return state.SkipWithError("no controller");
  QxASAAcPacketServer* s = nullptr;
  if (QxCreateASAAcPacketServer(&s) != S_OK) return state.SkipWithError("no server");
  std::unique_ptr<QxASAAcPacketServer> server(s);
  server->SetCommParams("ENET", "12 05 66 69 6C 65 73 00 01 00", zq::kbl::kDefaultDriver);
  as_SetProtocol(server->GetCLA(), "ASA");
  if (server->StartCommunicating(nullptr) != S_OK) return state.SkipWithError("no connection");
  QxMsgHandle* h = nullptr;
  QxCreateSyncMsgHandle(&h);
  if (server->ForwardOpen(h) != S_OK) return state.SkipWithError("no connection");
  const Driver d(int(state.range(0)));
  std::vector<Bytes> requests;
  for (const mz9::TypedRead& r : d.reads) requests.push_back(mz9::BuildTypedRead(r, 1));
  uint8_t reply[600];
  for (auto _ : state) {
    for (const Bytes& request : requests) {
      QxResetSyncMsgHandle(&h);
      if (server->GenericServiceCall_Ex(h, mz9::kExecutePcccService, uint16_t(request.size()), request.data(),
                                        mz9::kPcccClass, mz9::kPcccInstance) != S_OK)
        return state.SkipWithError("read failed");
      uint32_t size = sizeof reply;
      if (h->GetMsgDataRaw(reply, &size, nullptr) != S_OK) return state.SkipWithError("no reply");
      benchmark::DoNotOptimize(reply[0]);
    }
  }
  server->ForwardClose(h);
  h->Release();
  server->StopCommunicating();
  state.counters["reads_per_s"] =
      benchmark::Counter(double(state.iterations() * requests.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mz9BareExecutePccc)->Arg(1)->Arg(kItems)->UseRealTime();

// The group's own work of a 500-item cycle without the network: requests
// built and replies (as the controller sends them) checked and parsed.
void BM_Mz9PackAndParse500(benchmark::State& state) {
  const Driver d(kItems);
  std::vector<Bytes> replies;
  for (const mz9::TypedRead& r : d.reads) {
    Bytes reply(std::begin(mz9::kRequesterId), std::end(mz9::kRequesterId));
    const size_t data = size_t(r.count) * 2;
    reply.insert(reply.end(), {mz9::kReplyCommand, 0, 1, 0, 0x99, 0x09, uint8_t(data + 1), 0x42});
    reply.resize(reply.size() + data, 0x11);
    replies.push_back(std::move(reply));
  }
  std::vector<uint32_t> values(d.addresses.size());
  std::vector<uint8_t> missing(d.addresses.size());
  for (auto _ : state) {
    for (size_t k = 0; k < d.reads.size(); ++k) {
      const Bytes request = mz9::BuildTypedRead(d.reads[k], 1);
      benchmark::DoNotOptimize(request.data());
      if (mz9::ParseTypedRead(replies[k], 1, d.reads[k], d.addresses, std::span(values).subspan(d.reads[k].first),
                              std::span(missing).subspan(d.reads[k].first)) != S_OK)
        return state.SkipWithError("parse failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_Mz9PackAndParse500);

}  // namespace

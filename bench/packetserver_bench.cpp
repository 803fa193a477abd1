// Generic service round trips through the controller packet server (request
// road, CIP channel, the communication server's stand-in) to a simulated
// device in a process of its own, with the 99th-percentile time, the context
// switches of the sending process per call and its heap allocations per
// request (the road's, the stand-in's apart) as counters, beside a bare
// client that sends the same request built by hand over a plain socket to
// the same kind of device in the same run, and the same bare client with a
// thread of its own that reads the replies and hands them over; the forward
// open and close time; data points read in Multiple Service Packets (items
// are points); file uploads (bytes per second) and directory listings
// (entries per second).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/road_counters.h"
#include "comm/core/asalloc.h"
#include "comm/include/zoltracomm.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/descriptors.h"
#include "comm/packetserver/packetserver.h"
#include "interfaces/outside/kbl32.h"
#include "platform/files/files.h"
#include "platform/system/registry.h"
#include "simulator/cip_controller.h"
#include "simulator/enip_server.h"
#include "tests/simulator/enip_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kRoute = "12 03 70 6C 63 00";
// The controller in slot 0 of the rack, with the trend object.
constexpr const char* kControllerRoute = "12 03 70 6C 63 00 01 00";
constexpr int kWarmUpCalls = 8;
constexpr int kCountedCalls = 500;

void put_alias(uint16_t port) {
  HKEY k = nullptr;
  const std::string key = std::string(zq::kbl::kConfigKey) + "\\Aliases";
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  RegSetValueExA(k, "plc", 0, REG_SZ, reinterpret_cast<const BYTE*>(endpoint.c_str()), DWORD(endpoint.size() + 1));
  RegCloseKey(k);
}

// A simulated device in a process of its own, as a controller is, so that
// the counters of a benchmark (context switches, allocations) are those of
// the process that sends. It ends when this object goes.
class DeviceProcess {
 public:
  DeviceProcess() {
    int ports[2] = {-1, -1};
    int stop[2] = {-1, -1};
    if (pipe(ports) != 0) return;
    if (pipe(stop) != 0) {
      close(ports[0]);
      close(ports[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ports[0]);
      close(stop[1]);
      {
        const zq::sim::EnipDeviceConfig config;
        zq::sim::EnipServer device{config};
        const uint16_t port = device.start(0) ? device.port() : 0;
        if (write(ports[1], &port, sizeof port) == sizeof port) {
          char c = 0;
          while (read(stop[0], &c, 1) > 0) {
          }
        }
      }
      _exit(0);
    }
    close(ports[1]);
    close(stop[0]);
    stop_ = stop[1];
    if (pid_ > 0 && read(ports[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(ports[0]);
  }
  ~DeviceProcess() {
    if (stop_ >= 0) close(stop_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  DeviceProcess(const DeviceProcess&) = delete;
  DeviceProcess& operator=(const DeviceProcess&) = delete;
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
};

// The library started, a device (in this process, or in one of its own),
// and a controller packet server on Ethernet communicating with it.
struct Rig {
  const zq::sim::EnipDeviceConfig config;
  zq::sim::EnipServer device{config};
  std::unique_ptr<DeviceProcess> process;
  ZoltraCommInitInfo info{};
  QxASAAcPacketServer* server = nullptr;
  bool ok = false;

  explicit Rig(const char* route = kRoute, bool own_process = false) {
    if (own_process) {
      process = std::make_unique<DeviceProcess>();
      if (!process->port()) return;
      put_alias(process->port());
    } else {
      if (!device.start(0)) return;
      put_alias(device.port());
    }
    ZoltraCommInitInfoStruct(&info, sizeof info);
    ZoltraCommInit("PacketServerBench", &info);
    if (QxCreateASAAcPacketServer(&server) != S_OK) return;
    server->SetCommParams("ENET", route, zq::kbl::kDefaultDriver);
    ok = server->StartCommunicating(nullptr) == S_OK;
  }
  ~Rig() {
    delete server;
    while (ZoltraCommStartCount() > 0) ZoltraCommExit();
  }
};

void put_p99(benchmark::State& state, std::vector<double>& times) {
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  state.counters["p99_us"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
}

void BM_PacketServerGenericCall(benchmark::State& state) {
  Rig rig(kRoute, true);
  if (!rig.ok) {
    state.SkipWithError("packet server did not start");
    return;
  }
  QxMsgHandle* h = nullptr;
  QxCreateSyncMsgHandle(&h);
  std::vector<double> times;
  times.reserve(1 << 16);
  // The steady road: the handle's buffers and the road's kept records are
  // made by the first calls.
  for (int i = 0; i < kWarmUpCalls; ++i) rig.server->GenericServiceCall_Ex(h, 0x01, 0, nullptr, 1, 1);
  const road::Counters counters;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (rig.server->GenericServiceCall_Ex(h, 0x01, 0, nullptr, 1, 1) != S_OK) {
      state.SkipWithError("generic call failed");
      break;
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  counters.put(state, state.iterations(), false);
  // The road's heap allocations, counted over calls of their own after the
  // timed ones (the attribution walks the stack of every allocation): this
  // program's operator new and the library's own counted blocks (as_alloc,
  // which operator new never sees). The communication server's stand-in
  // runs in this process, on our thread (its entry point) and on threads of
  // its own; the outside product replaces it in the field, so its
  // allocations are counted apart (peer_allocs_per_request), not as the
  // road's.
  if (road::attribute_to_peer("libkbl32")) {
    const uint64_t ours = road::g_allocations.load();
    const uint64_t peer = road::g_peer_allocations.load();
    const uint32_t blocks = zc::alloc_counters().allocations;
    bool counted = true;
    for (int i = 0; i < kCountedCalls && counted; ++i)
      counted = rig.server->GenericServiceCall_Ex(h, 0x01, 0, nullptr, 1, 1) == S_OK;
    road::stop_attribution();
    if (counted) {
      state.counters["allocs_per_request"] =
          static_cast<double>(road::g_allocations.load() - ours + (zc::alloc_counters().allocations - blocks)) /
          kCountedCalls;
      state.counters["peer_allocs_per_request"] =
          static_cast<double>(road::g_peer_allocations.load() - peer) / kCountedCalls;
    }
  }
  h->Release();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  put_p99(state, times);
}
BENCHMARK(BM_PacketServerGenericCall)->UseRealTime();

// A device in a process of its own and a bare client with a session on it;
// `error` says what failed.
struct BareSession {
  DeviceProcess device;
  std::unique_ptr<enipc::Client> client;
  const char* error = nullptr;
  BareSession() {
    if (!device.port()) {
      error = "device did not start";
      return;
    }
    client = std::make_unique<enipc::Client>(device.port());
    if (!client->register_session()) error = "no session";
  }
};

// The same Get_Attributes_All of the identity, framed by hand (SendRRData)
// over a plain socket.
void BM_PacketServerBareClient(benchmark::State& state) {
  BareSession session;
  if (session.error) {
    state.SkipWithError(session.error);
    return;
  }
  enipc::Client& client = *session.client;
  const enipc::Bytes request = enipc::cip_request(enipc::cip::kGetAttributeAll, enipc::path_of(1, 1));
  std::vector<double> times;
  times.reserve(1 << 16);
  for (int i = 0; i < kWarmUpCalls; ++i) client.unconnected(request);
  const road::Counters counters;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto a = client.unconnected(request);
    if (!a || a->status != 0) {
      state.SkipWithError("identity read failed");
      break;
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  counters.put(state, state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  put_p99(state, times);
}
BENCHMARK(BM_PacketServerBareClient)->UseRealTime();

// The bare client above with the threading the communication server's
// contract gives every request: a thread of its own reads the replies from
// the socket and hands each to the caller, who waits for it (a futex). The
// same request and device as the two above. The generic call has this
// hand-off too (its completions come on the stand-in's own threads); this
// measures what the hand-off alone costs on the machine. No goal uses it.
void BM_PacketServerBareClientRelayed(benchmark::State& state) {
  BareSession session;
  if (session.error) {
    state.SkipWithError(session.error);
    return;
  }
  enipc::Client& client = *session.client;
  const enipc::Bytes frame =
      enipc::encode_frame(enipc::enip::kSendRRData, client.session(),
                          enipc::message_items(enipc::enip::kItemNullAddress, {}, enipc::enip::kItemUnconnectedData,
                                               enipc::cip_request(enipc::cip::kGetAttributeAll, enipc::path_of(1, 1))));
  // The reader hands over each reply by counting it; a reply it could not
  // read (the socket closed) ends it with the failed flag set.
  std::atomic<uint32_t> replies{0};
  std::atomic<bool> failed{false};
  std::optional<enipc::Frame> reply;
  std::thread reader([&] {
    for (;;) {
      std::optional<enipc::Frame> f = client.receive();
      if (f)
        reply = std::move(f);
      else
        failed.store(true);
      replies.fetch_add(1, std::memory_order_release);
      replies.notify_one();
      if (!f) return;
    }
  });
  uint32_t sent = 0;
  auto call = [&] {
    if (!client.send_bytes(frame)) return false;
    ++sent;
    for (uint32_t r; (r = replies.load(std::memory_order_acquire)) < sent;) replies.wait(r, std::memory_order_acquire);
    if (failed.load() || !reply || reply->status != 0) return false;
    const auto items = enipc::reply_items(reply->data);
    const auto answer = items ? enipc::decode_cip(items->second) : std::nullopt;
    return answer && answer->status == 0;
  };
  std::vector<double> times;
  times.reserve(1 << 16);
  bool ok = true;
  for (int i = 0; i < kWarmUpCalls && ok; ++i) ok = call();
  const road::Counters counters;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!ok || !(ok = call())) {
      state.SkipWithError("identity read failed");
      break;
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  counters.put(state, state.iterations(), false);
  ::shutdown(client.fd(), SHUT_RDWR);
  reader.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  put_p99(state, times);
}
BENCHMARK(BM_PacketServerBareClientRelayed)->UseRealTime();

void BM_PacketServerForwardOpenClose(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("packet server did not start");
    return;
  }
  QxMsgHandle* h = nullptr;
  QxCreateSyncMsgHandle(&h);
  for (auto _ : state) {
    if (rig.server->ForwardOpen(h) != S_OK || rig.server->ForwardClose(h) != S_OK) {
      state.SkipWithError("open or close failed");
      break;
    }
  }
  h->Release();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PacketServerForwardOpenClose)->UseRealTime();

// A trend instance of the rig's controller (allocation size 1000); its
// path, or null.
QxASAInternalObjectID* make_trend(Rig& rig, QxMsgHandle* h) {
  QxASACreateDeleteInstance* cdi = nullptr;
  QxCreateCDI(&cdi);
  cdi->SetAllocationSize(1000);
  cdi->SetTypeRaw(1);
  QxASAInternalObjectID* path = nullptr;
  QxCreateIOI(&path);
  path->SetClass(0xB2);
  path->SetInstance(0);
  uint8_t data[16] = {};
  uint32_t size = sizeof data;
  const bool created =
      rig.server->CreateInstance(h, path, cdi) == S_OK && h->GetMsgDataRaw(data, &size, nullptr) == S_OK;
  delete path;
  delete cdi;
  if (!created) return nullptr;
  QxCreateIOI(&path);
  path->SetClass(0xB2);
  path->SetInstance(uint32_t(data[0] | data[1] << 8));
  return path;
}

// An attribute list of a trend instance with more ids than one request
// carries, read (Get_Attribute_List, split into requests, continued over
// partial replies) or set (Set_Attribute_List of the sample period and the
// trigger mode from an instance image, in as many requests as it takes),
// merged into one reply. Items are attributes.
template <bool kSet>
void BM_PacketServerAttributeListSplit(benchmark::State& state) {
  Rig rig(kControllerRoute);
  if (!rig.ok) {
    state.SkipWithError("packet server did not start");
    return;
  }
  QxMsgHandle* h = nullptr;
  QxCreateSyncMsgHandle(&h);
  QxASAInternalObjectID* path = make_trend(rig, h);
  if (!path) {
    state.SkipWithError("no trend instance");
  } else {
    const auto count = static_cast<uint16_t>(state.range(0));
    std::vector<uint16_t> list{count};
    for (uint16_t i = 0; i < count; ++i) list.push_back(kSet ? (i % 2 ? 5 : 1) : (i % 2 ? 8 : 1));
    // The instance image: sample period 2000 us at 0, trigger mode at 12.
    std::vector<uint8_t> image(29, 0);
    image[0] = 0xD0;
    image[1] = 0x07;
    for (auto _ : state) {
      const HRESULT hr = kSet ? rig.server->SetAttributesList(h, path, list.data(), image.data(), nullptr)
                              : rig.server->GetAttributesList(h, path, list.data());
      if (hr != S_OK) {
        state.SkipWithError(("attribute list failed: " + std::to_string(unsigned(hr)) + " status " +
                             std::to_string(h->GetGeneralStatus()))
                                .c_str());
        break;
      }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
  }
  delete path;
  h->Release();
}
BENCHMARK(BM_PacketServerAttributeListSplit<false>)
    ->Name("BM_PacketServerAttributeListSplit")
    ->Arg(40)
    ->Arg(700)
    ->UseRealTime();
BENCHMARK(BM_PacketServerAttributeListSplit<true>)
    ->Name("BM_PacketServerAttributeSetListSplit")
    ->Arg(40)
    ->Arg(700)
    ->UseRealTime();

// ReadMultipleDataPoints of template data points of 16 bytes (the
// controller's class 0x6C): packed, sent, merged. Items are data points;
// compare with the generic call above, one point per round trip.
void BM_PacketServerMultipleDataPoints(benchmark::State& state) {
  Rig rig(kControllerRoute);
  if (!rig.ok) {
    state.SkipWithError("packet server did not start");
    return;
  }
  zq::sim::ControllerServices services(zq::sim::default_controller_services(), {});
  services.install(*rig.device.device().slot(0));
  const auto count = static_cast<uint32_t>(state.range(0));
  std::vector<std::unique_ptr<QxASAInternalObjectID>> paths;
  std::vector<std::unique_ptr<QxASAReadWriteData>> descriptors;
  std::vector<QxServerDataPoint> points(count);
  for (uint32_t k = 0; k < count; ++k) {
    QxASAInternalObjectID* path = nullptr;
    QxCreateIOI(&path);
    path->SetClass(0x6C);
    path->SetInstance(1);
    paths.emplace_back(path);
    QxASAReadWriteData* d = nullptr;
    QxCreateRWD(&d);
    d->SetOffset(k * 64);
    d->SetLength(uint32_t{16});
    descriptors.emplace_back(d);
    points[k].path = path;
    points[k].readKind = kPointReadData;
    points[k].item = d;
  }
  QxMsgHandle* h = nullptr;
  QxCreateSyncMsgHandle(&h);
  for (auto _ : state) {
    if (HRESULT hr = rig.server->ReadMultipleDataPoints(h, points.data(), count, kRMDPOffsetThresholdLimit);
        hr != S_OK) {
      state.SkipWithError(("multiple data points failed: " + std::to_string(unsigned(hr))).c_str());
      break;
    }
  }
  h->Release();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_PacketServerMultipleDataPoints)->Arg(10)->Arg(200)->UseRealTime();

// A controller file uploaded into a local file (reads of 1,960 bytes over
// the unconnected transport, continued while the replies are cut short).
// Bytes are the file's.
void BM_PacketServerFileUpload(benchmark::State& state) {
  Rig rig(kControllerRoute);
  const auto services = zq::sim::install_controller_services(rig.device.device(), rig.config.slots);
  if (!rig.ok || services.empty()) {
    state.SkipWithError("packet server did not start");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> content(size);
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i * 31);
  services[0]->files()->put_file("\\LOGS\\DATA.BIN", content);
  const std::u16string local = u"packetserver_bench_upload.bin";
  for (auto _ : state) {
    if (HRESULT hr = rig.server->UploadRemoteFileFromFileSystem(1, u"\\LOGS", u"DATA.BIN", local.c_str()); hr != S_OK) {
      state.SkipWithError(("upload failed: " + std::to_string(unsigned(hr))).c_str());
      break;
    }
  }
  DeleteFileW(local.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_PacketServerFileUpload)->Arg(64 << 10)->UseRealTime();

// The directory listing of a card of files, merged over the replies the
// transport carries. Items are directory entries.
void BM_PacketServerDirectoryListing(benchmark::State& state) {
  Rig rig(kControllerRoute);
  const auto services = zq::sim::install_controller_services(rig.device.device(), rig.config.slots);
  if (!rig.ok || services.empty()) {
    state.SkipWithError("packet server did not start");
    return;
  }
  const auto entries = static_cast<int>(state.range(0));
  for (int i = 0; i < entries; ++i) {
    services[0]->files()->put_file("\\DATA\\FILE_" + std::to_string(i) + ".DAT", {1, 2, 3});
  }
  QxMsgHandle* h = nullptr;
  QxCreateSyncMsgHandle(&h);
  for (auto _ : state) {
    if (HRESULT hr = rig.server->FileManagerDirectory(h, 1, 1, 0, 10000); hr != S_OK || h->GetGeneralStatus() != 0) {
      state.SkipWithError(("listing failed: " + std::to_string(unsigned(hr))).c_str());
      break;
    }
  }
  h->Release();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * entries);
}
BENCHMARK(BM_PacketServerDirectoryListing)->Arg(500)->UseRealTime();

}  // namespace

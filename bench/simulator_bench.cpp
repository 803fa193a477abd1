// Tag reads the simulated plant answers per second: Read Tag of one DINT on a
// connection to the controller in slot 0, from one client and from four at
// once, beside a bare loopback TCP round trip of the same request and reply
// sizes in the same run (a thread that reads the request's bytes and writes
// the reply's bytes).
//
// The plant for trending, on the slot's message router without sockets:
// samples per second a trend object delivers (ten type-1 entries per
// record, read until status 0) beside rendering the same ten tag values
// straight from the tag database; PCCC typed reads per second (N7:0-5)
// beside Read Tag of six DINT elements on the same router.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/loopback_peer.h"
#include "platform/sync/clock.h"
#include "simulator/cip_trend.h"
#include "simulator/enip_server.h"
#include "tests/simulator/enip_client.h"

namespace {

using namespace enipc;

const Bytes& read_request() {
  static const Bytes r = read_tag_request(tag_path("Count"));
  return r;
}

// A client with a session and a connection to slot 0.
struct TagClient {
  std::unique_ptr<Client> client;
  uint32_t connection = 0;
  uint16_t sequence = 0;
  bool open(uint16_t port, uint16_t serial) {
    client = std::make_unique<Client>(port);
    if (!client->register_session()) return false;
    OpenParams p;
    p.path = {0x01, 0, 0x20, 2, 0x24, 1};
    p.serial = serial;
    p.multiplier = 7;
    auto a = client->unconnected(forward_open_request(p));
    if (!a || a->status != 0) return false;
    connection = zq::bytes::get<uint32_t>(a->data, 0);
    return true;
  }
  bool read() {
    auto a = client->connected(connection, ++sequence, read_request());
    return a && a->answer.status == 0 && a->answer.data.size() == 6;
  }
};

void BM_PlantTagReads(benchmark::State& state) {
  const zq::sim::EnipDeviceConfig config;  // slot 0 holds the default tags
  zq::sim::EnipServer server(config);
  if (!server.start(0)) {
    state.SkipWithError("device did not start");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  std::vector<TagClient> c(static_cast<size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    if (!c[static_cast<size_t>(i)].open(server.port(), static_cast<uint16_t>(100 + i))) {
      state.SkipWithError("connection failed");
      return;
    }
  }
  // Each iteration: every client reads once, the clients at the same time.
  constexpr int kReadsPerIteration = 20;
  for (auto _ : state) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int i = 1; i < clients; ++i)
      threads.emplace_back([&, i] {
        for (int k = 0; k < kReadsPerIteration; ++k)
          if (!c[static_cast<size_t>(i)].read()) ok = false;
      });
    for (int k = 0; k < kReadsPerIteration; ++k)
      if (!c[0].read()) ok = false;
    for (auto& t : threads) t.join();
    if (!ok) {
      state.SkipWithError("tag read failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * clients * kReadsPerIteration);
}
BENCHMARK(BM_PlantTagReads)->Arg(1)->Arg(4)->UseRealTime();

// The frames' sizes of one connected tag read: request and reply.
std::pair<size_t, size_t> frame_sizes() {
  const size_t overhead = enip::kHeaderSize + enip::kMessagePrefixSize + 2 + 2 * enip::kItemHeaderSize + 4 + 2;
  return {overhead + read_request().size(), overhead + 4 + 2 + 4};
}

void BM_BaselineTcpRoundTrips(benchmark::State& state) {
  const auto [request_size, reply_size] = frame_sizes();
  const int clients = static_cast<int>(state.range(0));
  uint16_t port = 0;
  const int listener = zq::bench::listen_loopback(&port);
  if (listener < 0) {
    state.SkipWithError("listen failed");
    return;
  }
  std::vector<std::thread> peers;
  for (int i = 0; i < clients; ++i) peers.emplace_back(zq::bench::answer_requests, listener, request_size, reply_size);
  {
    std::vector<std::unique_ptr<Client>> c;
    for (int i = 0; i < clients; ++i) c.push_back(std::make_unique<Client>(port));
    constexpr int kReadsPerIteration = 20;
    auto round_trips = [&](Client& client) {
      Bytes request(request_size, 0x33), reply(reply_size);
      for (int k = 0; k < kReadsPerIteration; ++k) {
        if (!client.send_bytes(request) ||
            ::recv(client.fd(), reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size()))
          return false;
      }
      return true;
    };
    for (auto _ : state) {
      std::atomic<bool> ok{true};
      std::vector<std::thread> threads;
      for (int i = 1; i < clients; ++i)
        threads.emplace_back([&, i] {
          if (!round_trips(*c[static_cast<size_t>(i)])) ok = false;
        });
      if (!round_trips(*c[0])) ok = false;
      for (auto& t : threads) t.join();
      if (!ok) {
        state.SkipWithError("round trip failed");
        break;
      }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * clients * kReadsPerIteration);
  }
  for (auto& p : peers) p.join();
  ::close(listener);
}
BENCHMARK(BM_BaselineTcpRoundTrips)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

namespace {

// The plant for trending, on slot 0's router (no sockets, the test clock).
class RouterPlant {
 public:
  RouterPlant() : device_(config()) { router_ = device_.slot(0); }
  static zq::sim::EnipDeviceConfig config() { return zq::sim::EnipDeviceConfig{}; }
  bool call(const Bytes& request, Bytes* data, uint8_t* status) {
    auto reply = router_->handle(request, zq::sim::CipContext{});
    if (reply.size() < 4) return false;
    *status = reply[2];
    const size_t skip = 4 + size_t{reply[3]} * 2;
    if (skip > reply.size()) return false;
    data->assign(reply.begin() + static_cast<std::ptrdiff_t>(skip), reply.end());
    return true;
  }
  zq::sim::EnipDevice& device() { return device_; }

 private:
  zq::sim::EnipDevice device_;
  std::shared_ptr<zq::sim::MessageRouter> router_;
};

const char* const kTrendTags[] = {"Flag",  "Small",   "Level", "Count", "Temp",
                                  "Total", "Profile", "Count", "Level", "Temp"};
constexpr int kSamplesPerIteration = 100;  // 1 s of a 10 ms trend

void BM_TrendObjectSamples(benchmark::State& state) {
  zq::clock_set_manual();
  RouterPlant plant;
  Bytes data;
  uint8_t status = 0;
  const Bytes cls = path_of(cip::kClassTrend, 0), inst = path_of(cip::kClassTrend, 1);
  bool ok =
      plant.call(cip_request(cip::kCreate, cls, Bytes{1, 0, zq::sim::kTrendAllocationSize, 0, 0, 0x40, 0, 0}), &data,
                 &status) &&
      status == 0 &&
      plant.call(cip_request(cip::kSetAttributeList, inst, Bytes{1, 0, zq::sim::kTrendPeriod, 0, 0x10, 0x27, 0, 0}),
                 &data, &status) &&
      status == 0;
  Bytes driver{1, 0, 1, static_cast<uint8_t>(std::size(kTrendTags))};
  for (const char* tag : kTrendTags) {
    const Bytes p = tag_path(tag);
    driver.push_back(static_cast<uint8_t>(p.size() / 2));
    driver.insert(driver.end(), p.begin(), p.end());
    driver.insert(driver.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  }
  ok = ok && plant.call(cip_request(cip::kAddTrendDriver, inst, driver), &data, &status) && status == 0 &&
       plant.call(cip_request(cip::kStartTrend, inst), &data, &status) && status == 0;
  if (!ok) {
    zq::clock_use_real();
    state.SkipWithError("trend object set-up failed");
    return;
  }
  const Bytes read = cip_request(cip::kReadTrend, inst);
  size_t bytes = 0;
  for (auto _ : state) {
    zq::clock_advance(10 * kSamplesPerIteration);
    do {
      if (!plant.call(read, &data, &status)) break;
      bytes += data.size();
    } while (status == cip::kReplyDataTooLarge);
  }
  zq::clock_use_real();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamplesPerIteration);
  state.counters["bytes_per_sample"] =
      static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(1, state.iterations() * kSamplesPerIteration));
}
BENCHMARK(BM_TrendObjectSamples);

// Baseline: the same ten values rendered straight from the tag database.
void BM_BaselineTagRenders(benchmark::State& state) {
  RouterPlant plant;
  auto tags = plant.device().tags(0);
  std::vector<zq::sim::TagDatabase::Location> where;
  for (const char* tag : kTrendTags) {
    std::vector<zq::sim::PathSegment> path(1);
    path[0].kind = zq::sim::PathSegment::Kind::symbol;
    path[0].symbol = tag;
    auto at = tags->locate(path);
    if (!at) {
      state.SkipWithError("tag not found");
      return;
    }
    where.push_back(*at);
  }
  int64_t t = 1704067200000;
  uint8_t value[4];
  for (auto _ : state) {
    for (int k = 0; k < kSamplesPerIteration; ++k, t += 10) {
      for (const auto& w : where) {
        tags->render(w, sizeof value, t, value);
        benchmark::DoNotOptimize(value);
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamplesPerIteration);
}
BENCHMARK(BM_BaselineTagRenders);

void BM_PcccTypedReads(benchmark::State& state) {
  RouterPlant plant;
  Bytes d{7, 1, 0, 1, 0, 0, 0, 0x0F, 0, 1, 0, 0x68, 0, 0, 6, 0, 0, '$', 'N', '7', ':', '0', 0, 6, 0};
  const Bytes request = cip_request(cip::kExecutePccc, path_of(cip::kClassPccc, 1), d);
  Bytes data;
  uint8_t status = 0;
  for (auto _ : state) {
    if (!plant.call(request, &data, &status) || status != 0 || data.size() != 7 + 4 + 4 + 12) {
      state.SkipWithError("typed read failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PcccTypedReads);

// Baseline: Read Tag of six DINT elements on the same router.
void BM_BaselineRouterTagReads(benchmark::State& state) {
  RouterPlant plant;
  const Bytes request = read_tag_request(tag_path("Profile", 0), 6);
  Bytes data;
  uint8_t status = 0;
  for (auto _ : state) {
    if (!plant.call(request, &data, &status) || status != 0) {
      state.SkipWithError("tag read failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BaselineRouterTagReads);

}  // namespace

// Tag reads the simulated plant answers per second: Read Tag of one DINT on a
// connection to the controller in slot 0, from one client and from four at
// once, beside a bare loopback TCP round trip of the same request and reply
// sizes in the same run (a thread that reads the request's bytes and writes
// the reply's bytes).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/loopback_peer.h"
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

// Identity reads through the simulated EtherNet/IP device on loopback,
// unconnected (SendRRData) and connected (SendUnitData), beside a bare
// loopback TCP round trip of the same request and reply sizes in the same run
// (a thread that reads the request's bytes and writes the reply's bytes).
#include <benchmark/benchmark.h>

#include <thread>

#include "simulator/enip_server.h"
#include "tests/simulator/enip_client.h"

namespace {

using namespace enipc;

const Bytes& identity_request() {
  static const Bytes r = cip_request(cip::kGetAttributeAll, path_of(1, 1));
  return r;
}

// One device and one client with a session and an open connection.
struct Rig {
  // A named configuration: g++ 12 at -O3 warns falsely about the strings of
  // a default-argument temporary.
  const zq::sim::EnipDeviceConfig config;
  zq::sim::EnipServer server{config};
  std::unique_ptr<Client> client;
  uint32_t connection = 0;
  bool ok = false;

  Rig() {
    if (!server.start(0)) return;
    client = std::make_unique<Client>(server.port());
    if (!client->register_session()) return;
    auto open = client->unconnected(forward_open_request(OpenParams{}));
    if (!open || open->status != 0) return;
    connection = zq::bytes::get<uint32_t>(open->data, 0);
    ok = true;
  }
};

void BM_EnipIdentityUnconnected(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("device did not start");
    return;
  }
  for (auto _ : state) {
    auto a = rig.client->unconnected(identity_request());
    if (!a || a->status != 0) {
      state.SkipWithError("identity read failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EnipIdentityUnconnected)->UseRealTime();

void BM_EnipIdentityConnected(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("device did not start");
    return;
  }
  uint16_t seq = 0;
  for (auto _ : state) {
    auto a = rig.client->connected(rig.connection, ++seq, identity_request());
    if (!a || a->answer.status != 0) {
      state.SkipWithError("identity read failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EnipIdentityConnected)->UseRealTime();

// The frames' sizes of one identity read: request and reply, unconnected (0)
// or connected (1).
std::pair<size_t, size_t> frame_sizes(bool connected) {
  const size_t cip_reply = 4 + zq::sim::encode_identity(zq::sim::IdentityInfo{}).size();
  const size_t overhead = enip::kHeaderSize + enip::kMessagePrefixSize + 2 + 2 * enip::kItemHeaderSize;
  const size_t extra = connected ? 4 + 2 : 0;  // connection id, sequence count
  return {overhead + extra + identity_request().size(), overhead + extra + cip_reply};
}

void BM_BaselineTcpRoundTrip(benchmark::State& state) {
  const auto [request_size, reply_size] = frame_sizes(state.range(0) == 1);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    state.SkipWithError("listen failed");
    return;
  }
  std::thread peer([listener, request_size = request_size, reply_size = reply_size] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Bytes in(request_size), out(reply_size, 0x5A);
    for (;;) {
      size_t got = 0;
      while (got < in.size()) {
        const ssize_t n = ::recv(fd, in.data() + got, in.size() - got, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        got += static_cast<size_t>(n);
      }
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    }
    ::close(fd);
  });
  {
    Client c(ntohs(addr.sin_port));
    Bytes request(request_size, 0x33), reply(reply_size);
    for (auto _ : state) {
      if (!c.send_bytes(request) ||
          ::recv(c.fd(), reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size())) {
        state.SkipWithError("round trip failed");
        break;
      }
    }
  }
  peer.join();
  ::close(listener);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BaselineTcpRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

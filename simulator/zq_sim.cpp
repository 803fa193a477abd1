// zq-sim: runs the simulated plant.
//
//   zq-sim drives                          lists the simulated drive stations
//   zq-sim drives <station> <param>... [--count N] [--period MS]
//                                          prints the parameters' values N times (default 10),
//                                          one line every MS milliseconds (default 1000)
//   zq-sim controllers [--port N]          runs one simulated EtherNet/IP device on 127.0.0.1, port N
//                                          (default an ephemeral port), prints "port N" and runs until
//                                          SIGINT or SIGTERM
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "simulator/drives.h"
#include "simulator/enip_server.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: zq-sim drives\n"
               "       zq-sim drives <station> <parameter>... [--count N] [--period MS]\n"
               "       zq-sim controllers [--port N]\n");
  return 2;
}

bool number(const char* text, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (!text[0] || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

int controllers(int argc, char** argv) {
  long long port = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--port" && i + 1 < argc) {
      if (!number(argv[++i], 0, 65535, &port)) return usage();
    } else {
      return usage();
    }
  }
  // The stop signals are taken by sigwait, so every thread started below blocks them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A named configuration: g++ 12 at -O3 warns falsely about the strings of
  // a default-argument temporary.
  const zq::sim::EnipDeviceConfig config;
  zq::sim::EnipServer server(config);
  if (!server.start(static_cast<uint16_t>(port))) {
    std::perror("zq-sim: cannot listen");
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "controllers") return controllers(argc, argv);
  if (argc < 2 || std::string(argv[1]) != "drives") return usage();
  auto& plant = zq::sim::drive_plant();
  if (argc == 2) {
    for (int32_t n : plant.stations()) {
      std::string pairs;
      plant.selector_pairs(n, &pairs);
      std::printf("station %d%s%s\n", n, pairs.empty() ? "" : "  selectors ", pairs.c_str());
    }
    return 0;
  }
  long long station = 0, count = 10, period = 1000;
  std::vector<int32_t> params;
  if (!number(argv[2], 1, 0x7FFFFFFF, &station)) return usage();
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    long long v = 0;
    if (a == "--count" && i + 1 < argc) {
      if (!number(argv[++i], 1, 1000000, &count)) return usage();
    } else if (a == "--period" && i + 1 < argc) {
      if (!number(argv[++i], 1, 3600000, &period)) return usage();
    } else if (number(argv[i], 0, 0x7FFFFFFF, &v)) {
      params.push_back(static_cast<int32_t>(v));
    } else {
      return usage();
    }
  }
  if (params.empty()) return usage();
  if (!plant.station_exists(static_cast<int32_t>(station))) {
    std::fprintf(stderr, "zq-sim: no station %lld\n", station);
    return 1;
  }
  for (long long k = 0; k < count; ++k) {
    if (k) Sleep(static_cast<DWORD>(period));
    const int64_t t = zq::clock_unix_ms();
    std::printf("%lld", static_cast<long long>(t));
    for (int32_t p : params) {
      auto s = plant.value(static_cast<int32_t>(station), p, t);
      if (s.status == 0)
        std::printf(" %d=%d", p, s.value);
      else
        std::printf(" %d=-", p);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}

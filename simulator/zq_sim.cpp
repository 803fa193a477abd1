// zq-sim: runs the simulated plant.
//
//   zq-sim drives                          lists the simulated drive stations
//   zq-sim drives <station> <param>... [--count N] [--period MS]
//                                          prints the parameters' values N times (default 10),
//                                          one line every MS milliseconds (default 1000)
//   zq-sim controllers [--port N]          runs one simulated EtherNet/IP device on 127.0.0.1, port N
//                                          (default an ephemeral port), prints "port N" and runs until
//                                          SIGINT or SIGTERM
//   zq-sim controllers --config FILE [--port N]
//                                          runs the devices of a plant configuration (plant_config.h)
//                                          on 127.0.0.1, prints a line "device NAME 127.0.0.1:PORT" for
//                                          each once all listen, and runs until SIGINT or SIGTERM;
//                                          --port N puts the devices on N, N+1, ... instead of their
//                                          configured ports; simulator/plant_tags.conf and
//                                          simulator/plant_files.conf hold a controller of each family,
//                                          simulator/plant_network.conf a network of several nodes
//                                          with a metadata object, simulator/plant_onepiece.conf a
//                                          one-piece file-based controller
//   zq-sim softcontroller --pipe|--shared [--trace]
//                                          runs the simulated soft controller on the communication
//                                          library's soft-controller transport (the named pipe or the
//                                          shared-memory block), prints "ready" once it serves and, with
//                                          --trace, a line "rx <hex>" for each request; runs until
//                                          SIGINT or SIGTERM
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "simulator/cip_controller.h"
#include "simulator/drives.h"
#include "simulator/enip_server.h"
#include "simulator/plant_config.h"
#include "simulator/softcontroller.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: zq-sim drives\n"
               "       zq-sim drives <station> <parameter>... [--count N] [--period MS]\n"
               "       zq-sim controllers [--port N]\n"
               "       zq-sim controllers --config FILE [--port N]\n"
               "       zq-sim softcontroller --pipe|--shared [--trace]\n");
  return 2;
}

bool number(const char* text, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (!text[0] || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Blocks the stop signals (taken by sigwait), so every thread started later blocks them too.
sigset_t block_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

int plant(const std::string& path, bool port_given, long long base_port) {
  std::string error;
  auto config = zq::sim::load_plant_config(path, &error);
  if (!config) {
    std::fprintf(stderr, "zq-sim: %s\n", error.c_str());
    return 1;
  }
  if (port_given && base_port != 0 && base_port + static_cast<long long>(config->devices.size()) - 1 > 65535) {
    std::fprintf(stderr, "zq-sim: ports %lld and on do not hold %zu devices\n", base_port, config->devices.size());
    return 2;
  }
  sigset_t stop = block_stop_signals();
  std::vector<std::unique_ptr<zq::sim::EnipServer>> servers;
  std::vector<std::unique_ptr<zq::sim::ControllerServices>> controller_services;
  for (size_t i = 0; i < config->devices.size(); ++i) {
    const auto& d = config->devices[i];
    long long port = d.port;
    if (port_given) port = base_port == 0 ? 0 : base_port + static_cast<long long>(i);
    servers.push_back(std::make_unique<zq::sim::EnipServer>(d.config));
    // The controller service set of each controller slot (file manager, controller object, restarts).
    for (auto& c : zq::sim::install_controller_services(servers.back()->device(), d.config.slots)) {
      controller_services.push_back(std::move(c));
    }
    if (!servers.back()->start(static_cast<uint16_t>(port))) {
      const std::string what = "zq-sim: device " + d.name + " cannot listen on port " + std::to_string(port);
      std::perror(what.c_str());
      return 1;
    }
  }
  // Network and metadata: each device's metadata objects and simulated
  // network, serving while the plant runs.
  std::vector<std::shared_ptr<zq::sim::Topology>> networks;
  for (size_t i = 0; i < servers.size(); ++i)
    networks.push_back(zq::sim::install_plant_network(*servers[i], config->devices[i]));
  for (size_t i = 0; i < servers.size(); ++i)
    std::printf("device %s 127.0.0.1:%u\n", config->devices[i].name.c_str(), static_cast<unsigned>(servers[i]->port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  for (auto& s : servers) s->stop();
  return 0;
}

int controllers(int argc, char** argv) {
  long long port = 0;
  bool port_given = false;
  std::string config_file;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--port" && i + 1 < argc) {
      if (!number(argv[++i], 0, 65535, &port)) return usage();
      port_given = true;
    } else if (std::string(argv[i]) == "--config" && i + 1 < argc && config_file.empty()) {
      config_file = argv[++i];
      if (config_file.empty()) return usage();
    } else {
      return usage();
    }
  }
  if (!config_file.empty()) return plant(config_file, port_given, port);
  sigset_t stop = block_stop_signals();
  // A named configuration: g++ 12 at -O3 warns falsely about the strings of
  // a default-argument temporary.
  const zq::sim::EnipDeviceConfig device;
  zq::sim::EnipServer server(device);
  // The controller service set of each controller slot (file manager, controller object, restarts).
  const auto controller_services = zq::sim::install_controller_services(server.device(), device.slots);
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

// The soft controller serves on this thread; the stop signals end the
// process as they are (the platform's named objects of a dead process are
// never taken for live ones).
int softcontroller(int argc, char** argv) {
  bool pipe = false, shared = false, trace = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pipe") {
      pipe = true;
    } else if (a == "--shared") {
      shared = true;
    } else if (a == "--trace") {
      trace = true;
    } else {
      return usage();
    }
  }
  if (pipe == shared) return usage();
  zq::sim::SoftController controller;
  const std::atomic<bool> stop{false};
  const int rc = zq::sim::serve_soft_controller(pipe ? zq::sim::SoftForm::pipe : zq::sim::SoftForm::shared, controller,
                                                stop, stdout, trace);
  if (rc != 0) std::fprintf(stderr, "zq-sim: another soft controller serves the %s\n", pipe ? "pipe" : "block");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "controllers") return controllers(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "softcontroller") return softcontroller(argc, argv);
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

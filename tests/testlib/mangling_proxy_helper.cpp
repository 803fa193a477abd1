// The mangling proxy as a program, for scripts that run the plant through it:
//   zqh_mangling_proxy_helper <device port> [<listen port>] [<device host>]
// prints the port it listens on, then reads commands, one a line, from its
// standard input until it ends:
//   <mode> [<n>]   mangles the n-th message reply from now (default 1) in the
//                  mode named (length_plus_50, random_frame, huge_length,
//                  wrong_session, close_after)
//   counts         prints "accepted <a> open <o> replies <r>"
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/testlib/mangling_proxy.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <device port> [<listen port>] [<device host>]\n", argv[0]);
    return 2;
  }
  const auto device_port = static_cast<uint16_t>(std::atoi(argv[1]));
  const auto listen_port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0);
  zqtest::ManglingProxy proxy(argc > 3 ? argv[3] : "127.0.0.1", device_port);
  if (!proxy.start(listen_port)) {
    std::fprintf(stderr, "cannot listen on port %u\n", listen_port);
    return 1;
  }
  std::cout << proxy.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string word;
    uint32_t nth = 1;
    if (!(in >> word)) continue;
    if (word == "counts") {
      std::cout << "accepted " << proxy.accepted() << " open " << proxy.open_connections() << " replies "
                << proxy.replies() << std::endl;
    } else if (auto mode = zqtest::ManglingProxy::mode_named(word)) {
      in >> nth;
      proxy.mangle(*mode, nth == 0 ? 1 : nth);
    } else {
      std::cerr << "unknown command: " << word << std::endl;
    }
  }
  return 0;
}

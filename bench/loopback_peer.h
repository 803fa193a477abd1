// The bare loopback TCP peer that the socket round-trip baselines measure
// against: a listener on an ephemeral port, and a peer that answers every
// request of a fixed size with a reply of a fixed size.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace zq::bench {

// A listening socket on 127.0.0.1 and its port; -1 when it cannot listen.
inline int listen_loopback(uint16_t* port, int backlog = 8) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, backlog) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener >= 0) ::close(listener);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return listener;
}

// Accepts one connection and answers each request's bytes with the reply's
// bytes until the client goes. (Not inlined: g++ 12 at -O3 misjudges the
// buffers' sizes once they are propagated into a caller.)
[[gnu::noinline]] inline void answer_requests(int listener, size_t request_size, size_t reply_size) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<uint8_t> in(request_size), out(reply_size, 0x5A);
  while (::recv(fd, in.data(), in.size(), MSG_WAITALL) == static_cast<ssize_t>(in.size()))
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
  ::close(fd);
}

}  // namespace zq::bench

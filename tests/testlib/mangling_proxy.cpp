/*
 * Runs a loopback TCP proxy on its own thread. start binds and listens, then run polls the wake
 * eventfd, the listener and both sockets of every client-device pair. Client bytes go to the
 * device as they arrive. Device bytes collect in the pair's down buffer and go on only as whole
 * encapsulation frames, so each message reply can be numbered and, if mangle put a mode in plan_
 * under that number, altered before it is sent. The test thread and the proxy thread share plan_
 * under mu_, and stop ends the loop through the eventfd before joining.
 */
#include "tests/testlib/mangling_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <random>
#include <utility>
#include <vector>

#include "formats/bytes.h"
#include "formats/enip_wire.h"

namespace enip = zq::enip;

namespace zqtest {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kHugeLength = 60000;
constexpr uint16_t kLonger = 50;

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE in the test process.
bool send_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Takes only a dotted IPv4 address and returns -1 when it is bad or the connection fails.
// TCP_NODELAY keeps small frames from being held back.
int connect_to(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

struct Pair {
  int client = -1;
  int device = -1;
  Bytes down;  // device bytes not yet forwarded: the start of the next frame
};

}  // namespace

const char* ManglingProxy::name(Mode mode) {
  switch (mode) {
    case Mode::length_plus_50: return "length_plus_50";
    case Mode::random_frame: return "random_frame";
    case Mode::huge_length: return "huge_length";
    case Mode::wrong_session: return "wrong_session";
    case Mode::close_after: return "close_after";
  }
  return "?";
}

std::optional<ManglingProxy::Mode> ManglingProxy::mode_named(std::string_view name) {
  for (Mode m : {Mode::length_plus_50, Mode::random_frame, Mode::huge_length, Mode::wrong_session, Mode::close_after})
    if (name == ManglingProxy::name(m)) return m;
  return std::nullopt;
}

ManglingProxy::ManglingProxy(std::string host, uint16_t port) : host_(std::move(host)), target_port_(port) {}

ManglingProxy::~ManglingProxy() { stop(); }

// Returns false when the thread already runs. With port 0 the kernel picks the port, and
// getsockname reads it back into port_.
bool ManglingProxy::start(uint16_t listen_port) {
  if (thread_.joinable()) return false;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(listen_port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(sa.sin_port);
  // The eventfd is the only way stop can wake a poll that waits with no timeout.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void ManglingProxy::stop() {
  if (!thread_.joinable()) return;
  // Writing 1 makes fds[0] readable, and run then closes every pair before it returns.
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  (void)n;
  thread_.join();
  ::close(wake_fd_);
  ::close(listen_fd_);
  wake_fd_ = listen_fd_ = -1;
}

void ManglingProxy::mangle(Mode mode, uint32_t nth) {
  std::lock_guard<std::mutex> lock(mu_);
  // Keys are absolute reply numbers: with 4 replies so far and nth 1, reply 5 is mangled. A second
  // mode for the same number replaces the first.
  plan_[replies_.load() + nth] = mode;
}

void ManglingProxy::run() {
  std::list<Pair> pairs;
  // The fixed seed makes the bytes of random_frame the same from run to run.
  std::mt19937 random(45);
  // Returns the iterator after the erased pair so the walk over pairs can continue.
  auto drop = [&](std::list<Pair>::iterator it) {
    ::close(it->client);
    ::close(it->device);
    --open_;
    return pairs.erase(it);
  };
  // Forwards the whole frames of a pair's device bytes; false when the pair is to close.
  auto forward = [&](Pair& p) {
    while (p.down.size() >= enip::kHeaderSize) {
      std::span<uint8_t> h(p.down.data(), enip::kHeaderSize);
      // A frame is the header plus its declared length. Until all of it has arrived, the bytes
      // wait in down.
      const size_t size = enip::kHeaderSize + zq::bytes::get<uint16_t>(h, enip::kOffLength);
      if (p.down.size() < size) return true;
      const uint16_t command = zq::bytes::get<uint16_t>(h, enip::kOffCommand);
      std::optional<Mode> mode;
      if (command == enip::kSendRRData || command == enip::kSendUnitData) {
        std::lock_guard<std::mutex> lock(mu_);
        // Only message replies advance replies_, so the first is number 1. The increment happens
        // under mu_, so mangle's read of the count sees a settled value.
        auto it = plan_.find(++replies_);
        if (it != plan_.end()) {
          mode = it->second;
          plan_.erase(it);
        }
      }
      Bytes f(p.down.begin(), p.down.begin() + static_cast<std::ptrdiff_t>(size));
      // Cutting the frame out of down leaves the start of the next frame at the front.
      p.down.erase(p.down.begin(), p.down.begin() + static_cast<std::ptrdiff_t>(size));
      std::span<uint8_t> fs(f);
      if (mode == Mode::length_plus_50)
        zq::bytes::store<uint16_t>(fs, enip::kOffLength,
                                   static_cast<uint16_t>(zq::bytes::get<uint16_t>(fs, enip::kOffLength) + kLonger));
      if (mode == Mode::huge_length) zq::bytes::store<uint16_t>(fs, enip::kOffLength, kHugeLength);
      if (mode == Mode::wrong_session)
        zq::bytes::store<uint32_t>(fs, enip::kOffSession,
                                   zq::bytes::get<uint32_t>(fs, enip::kOffSession) ^ 0x5A5A5A5Au);
      if (mode == Mode::random_frame)
        for (uint8_t& b : f) b = static_cast<uint8_t>(random());
      if (!send_all(p.client, f.data(), f.size())) return false;
      // The frame has already been sent, and false makes the caller drop the pair.
      if (mode == Mode::close_after) return false;
    }
    return true;
  };

  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.device, POLLIN, 0});
    }
    // A failed poll, such as one cut short by a signal, is simply retried.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    // Pair sockets start at index 2, two per pair in list order. i advances in step even when a
    // pair is dropped, and pairs accepted below are only polled from the next round.
    size_t i = 2;
    uint8_t buf[4096];
    for (auto it = pairs.begin(); it != pairs.end(); i += 2) {
      bool ok = true;
      if (fds[i].revents) {
        ssize_t n = ::recv(it->client, buf, sizeof(buf), 0);
        // A client read of 0 (closed) or an error, or a failed send, drops the pair.
        ok = n > 0 && send_all(it->device, buf, static_cast<size_t>(n));
      }
      if (ok && fds[i + 1].revents) {
        ssize_t n = ::recv(it->device, buf, sizeof(buf), 0);
        if (n > 0) it->down.insert(it->down.end(), buf, buf + n);
        // A closed or failing device socket drops the pair, along with any partial frame still in
        // down.
        ok = n > 0 && forward(*it);
      }
      it = ok ? std::next(it) : drop(it);
    }
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ++accepted_;
        int d = connect_to(host_, target_port_);
        // An unreachable device closes the new client at once, though accepted_ has already
        // counted it.
        if (d < 0) {
          ::close(c);
        } else {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          pairs.push_back({c, d, {}});
          ++open_;
        }
      }
    }
  }
  while (!pairs.empty()) drop(pairs.begin());
}

}  // namespace zqtest

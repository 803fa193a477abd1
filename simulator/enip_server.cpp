// The loopback TCP server of a simulated EtherNet/IP device: one thread, a
// poll loop over a wake-up descriptor, the listener and every client.
#include "simulator/enip_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <list>

#include "formats/enip_wire.h"
#include "platform/sync/clock.h"

namespace zq::sim {

namespace {

// How often (real milliseconds) the loop looks at the platform clock while
// connections or held replies wait on it.
constexpr int kClockPollMs = 5;
constexpr size_t kMaxFrame = enip::kHeaderSize + enip::kMaxData;

struct Client {
  int fd = -1;
  uint64_t id = 0;
  std::vector<uint8_t> in;
  std::deque<EnipDevice::Output> out;
  size_t sent = 0;  // bytes of out.front() already sent
  bool closing = false;
  bool dead = false;
};

}  // namespace

EnipServer::EnipServer(const EnipDeviceConfig& config) : device_(config), max_clients_(config.max_clients) {}

EnipServer::~EnipServer() { stop(); }

bool EnipServer::start(uint16_t port) {
  if (thread_.joinable()) {
    errno = EBUSY;
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  listen_fd_ = fd;
  wake_fd_ = wake;
  port_ = ntohs(addr.sin_port);
  device_.set_port(port_);
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void EnipServer::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

void EnipServer::close_clients() {
  close_all_ = true;
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

void EnipServer::run() {
  std::list<Client> clients;
  std::vector<pollfd> fds;
  std::vector<Client*> polled;
  auto drop = [&](Client& c) {
    if (c.dead) return;
    c.dead = true;
    ::close(c.fd);
    device_.close_client(c.id);
  };
  while (!stopping_) {
    if (close_all_.exchange(false)) {
      for (auto& c : clients) drop(c);
    }
    clients.remove_if([](const Client& c) { return c.dead; });
    clients_ = clients.size();

    const uint64_t now = clock_tick_ms();
    bool clock_waits = device_.connection_count() > 0;
    fds.clear();
    polled.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (auto& c : clients) {
      short events = c.closing ? 0 : POLLIN;
      if (!c.out.empty()) {
        if (c.out.front().due_tick <= now)
          events |= POLLOUT;
        else
          clock_waits = true;
      }
      fds.push_back({c.fd, events, 0});
      polled.push_back(&c);
    }
    const int rc = ::poll(fds.data(), fds.size(), clock_waits ? kClockPollMs : -1);
    if (rc < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (clients.size() >= max_clients_) {
          ::close(fd);
          continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        clients.push_back(Client{fd, device_.open_client(), {}, {}, 0, false, false});
      }
    }
    device_.expire_connections();
    for (size_t i = 0; i < polled.size(); ++i) {
      Client& c = *polled[i];
      const short rev = fds[i + 2].revents;
      if (c.dead) continue;
      if ((rev & (POLLIN | POLLHUP | POLLERR)) && !c.closing) {
        uint8_t buf[16384];
        const size_t room = kMaxFrame - c.in.size();
        const ssize_t n = ::recv(c.fd, buf, room < sizeof buf ? room : sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          drop(c);
          continue;
        }
        if (n > 0) {
          c.in.insert(c.in.end(), buf, buf + n);
          auto r = device_.process(c.id, c.in);
          c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(r.consumed));
          for (auto& o : r.replies) c.out.push_back(std::move(o));
          if (r.close) c.closing = true;
        }
      }
      // Send what is due, in order.
      const uint64_t t = clock_tick_ms();
      while (!c.out.empty() && c.out.front().due_tick <= t) {
        const auto& b = c.out.front().bytes;
        const ssize_t n = ::send(c.fd, b.data() + c.sent, b.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop(c);
          break;
        }
        c.sent += static_cast<size_t>(n);
        if (c.sent == b.size()) {
          c.out.pop_front();
          c.sent = 0;
        }
      }
      if (!c.dead && c.closing && c.out.empty()) drop(c);
    }
  }
  for (auto& c : clients) drop(c);
  clients_ = 0;
}

}  // namespace zq::sim

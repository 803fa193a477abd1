// The loopback TCP server of a simulated EtherNet/IP device: a thread that
// accepts clients and closes timed-out connections, and a thread per client.
//
// A client's thread owns its socket (a blocking one): it reads requests,
// hands them to the device and writes the replies, so the clients' requests
// are served in parallel, each under the device's own locks. Other threads
// only shut a client's socket down (which wakes its thread out of a read or
// a write); the client's thread closes its session and connections, then
// the socket, and the accepting thread joins it.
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

#include "formats/enip_wire.h"
#include "platform/sync/clock.h"

namespace zq::sim {

namespace {

// How often (real milliseconds) a thread looks at the platform clock while
// connections or held replies wait on it.
constexpr int kClockPollMs = 5;
constexpr size_t kMaxFrame = enip::kHeaderSize + enip::kMaxData;

// Writes all of `bytes`; false when the connection is gone.
bool send_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

struct EnipServer::Peer {
  int fd = -1;
  uint64_t id = 0;
  bool fd_open = true;  // until the client's thread closes it
  bool done = false;    // the client's thread has finished
  std::thread thread;
};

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
  thread_ = std::thread([this] { accept_loop(); });
  return true;
}

void EnipServer::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  wake();
  thread_.join();
  // No client comes any more: shut every socket down and join its thread.
  close_clients();
  std::list<std::unique_ptr<Peer>> peers;
  {
    std::lock_guard lock(peers_mutex_);
    peers.swap(peers_);
  }
  for (auto& p : peers) p->thread.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

void EnipServer::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void EnipServer::close_clients() {
  std::lock_guard lock(peers_mutex_);
  for (auto& p : peers_) {
    if (p->fd_open) ::shutdown(p->fd, SHUT_RDWR);
  }
}

void EnipServer::reap() {
  std::list<std::unique_ptr<Peer>> gone;
  {
    std::lock_guard lock(peers_mutex_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      auto next = std::next(it);
      if ((*it)->done) gone.splice(gone.end(), peers_, it);
      it = next;
    }
  }
  for (auto& p : gone) p->thread.join();
}

void EnipServer::accept_loop() {
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
  while (!stopping_) {
    reap();
    // Connections time out on the platform clock: look at it while any is
    // open. (The flag goes down before the count is read, so a connection
    // opened after the count was read finds it down and wakes this thread.)
    clock_watch_ = false;
    const bool clock_waits = device_.connection_count() > 0;
    if (clock_waits) clock_watch_ = true;
    fds[0].revents = fds[1].revents = 0;
    const int rc = ::poll(fds, 2, clock_waits ? kClockPollMs : -1);
    if (rc < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
    }
    device_.expire_connections();
    if (stopping_) break;
    if (!(fds[1].revents & POLLIN)) continue;
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      if (clients_.load() >= max_clients_) {
        ::close(fd);
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto peer = std::make_unique<Peer>();
      peer->fd = fd;
      peer->id = device_.open_client();
      ++clients_;
      Peer* p = peer.get();
      std::lock_guard lock(peers_mutex_);
      peers_.push_back(std::move(peer));
      p->thread = std::thread([this, p] { serve(p); });
    }
  }
}

void EnipServer::serve(Peer* peer) {
  const int fd = peer->fd;
  std::vector<uint8_t> in;
  std::deque<EnipDevice::Output> out;
  bool closing = false;
  uint8_t buf[16384];
  while (!stopping_) {
    // Send what is due, in order.
    bool gone = false;
    while (!out.empty() && out.front().due_tick <= clock_tick_ms()) {
      if (!send_all(fd, out.front().bytes)) {
        gone = true;
        break;
      }
      out.pop_front();
    }
    if (gone || (closing && out.empty())) break;
    if (!out.empty() || closing) {
      // A held reply waits for the platform clock: look at it again shortly,
      // reading requests meanwhile.
      pollfd p{fd, static_cast<short>(closing ? 0 : POLLIN), 0};
      const int rc = ::poll(&p, 1, kClockPollMs);
      if (rc < 0 && errno != EINTR) break;
      if (closing && (p.revents & (POLLHUP | POLLERR))) break;
      if (closing || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    const size_t room = kMaxFrame - in.size();
    const ssize_t n = ::recv(fd, buf, room < sizeof buf ? room : sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The connections whose time-out passed are gone before a request that
    // names them is served.
    device_.expire_connections();
    std::span<const uint8_t> bytes(buf, static_cast<size_t>(n));
    if (!in.empty()) {
      in.insert(in.end(), bytes.begin(), bytes.end());
      bytes = in;
    }
    auto r = device_.process(peer->id, bytes);
    if (in.empty()) {
      in.assign(bytes.begin() + static_cast<std::ptrdiff_t>(r.consumed), bytes.end());
    } else {
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.consumed));
    }
    for (auto& o : r.replies) out.push_back(std::move(o));
    if (!clock_watch_ && device_.connection_count() > 0) wake();
    if (r.close) closing = true;
  }
  // The session and connections go before the client stops counting.
  device_.close_client(peer->id);
  {
    std::lock_guard lock(peers_mutex_);
    peer->fd_open = false;
  }
  ::close(fd);
  --clients_;
  {
    std::lock_guard lock(peers_mutex_);
    peer->done = true;
  }
  wake();
}

}  // namespace zq::sim

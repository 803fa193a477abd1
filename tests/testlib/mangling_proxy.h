// A TCP proxy on loopback between an EtherNet/IP client and a device: bytes
// pass through both ways, except the reply frames (device to client) chosen
// for mangling, so tests see how the client copes with a hostile device or
// network. Frames are told apart by the encapsulation header's length; the
// message replies (SendRRData, SendUnitData) are counted and may be mangled,
// other frames (a session's registration) always pass.
//
//   zqtest::ManglingProxy proxy("127.0.0.1", device_port);
//   proxy.start();                       // listens on an ephemeral port
//   proxy.mangle(ManglingProxy::Mode::length_plus_50);  // the next reply
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zqtest {

class ManglingProxy {
 public:
  enum class Mode {
    length_plus_50,  // the header declares 50 bytes more than the frame has
    random_frame,    // the frame replaced by as many random bytes
    huge_length,     // the header declares 60,000 bytes (a frame may declare up to 65,511)
    wrong_session,   // the header names another session
    close_after,     // the frame passes, then the connection is closed both ways
  };
  static const char* name(Mode mode);
  static std::optional<Mode> mode_named(std::string_view name);

  // Each connection accepted is forwarded to host:port.
  ManglingProxy(std::string host, uint16_t port);
  ~ManglingProxy();
  ManglingProxy(const ManglingProxy&) = delete;
  ManglingProxy& operator=(const ManglingProxy&) = delete;

  // Listens on 127.0.0.1 (port 0: an ephemeral one) and starts the proxy's
  // thread; false when it cannot listen.
  bool start(uint16_t listen_port = 0);
  // Closes every connection and the listening socket; joins the thread.
  void stop();
  uint16_t port() const { return port_; }

  // The n-th message reply from now (1: the next), on whichever connection
  // it comes, is mangled in `mode`.
  void mangle(Mode mode, uint32_t nth = 1);

  // Connections accepted since the start; connections open now; message
  // replies forwarded (mangled or not) since the start.
  uint32_t accepted() const { return accepted_.load(); }
  uint32_t open_connections() const { return open_.load(); }
  uint64_t replies() const { return replies_.load(); }

 private:
  void run();

  std::string host_;
  uint16_t target_port_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::map<uint64_t, Mode> plan_;  // by reply number (1 = the first since the start)
  std::atomic<uint32_t> accepted_{0};
  std::atomic<uint32_t> open_{0};
  std::atomic<uint64_t> replies_{0};
};

}  // namespace zqtest

// A simulated device reached over EtherNet/IP: its message routers (the front
// module the TCP connection reaches, and a rack of backplane slots, each its
// own router), the encapsulation layer (sessions, unconnected and connected
// messaging) and a server that runs the device on a loopback port.
//
// Every router holds an identity (class 1) and a connection manager
// (class 6): forward open and close, time-outs of RPI x timeout multiplier on
// the platform clock, and unconnected send to a backplane slot (port 1). It is
// the message router (class 2: multiple service packets, class revisions), and
// a slot given a tag table answers tag services (cip_tags.h) and holds a trend
// object (cip_trend.h); a slot given data tables answers Execute PCCC
// (pccc_tables.h). Replies are
// bounded by the transport: a connection's T->O size less the sequence count,
// or the unconnected limit.
//
// Choices the clients see:
//   - one session per TCP connection; a second RegisterSession on it answers
//     status 0x0001; a command that needs a session and names another handle
//     answers 0x0064; every reply echoes the request's sender context;
//   - a frame that declares more than 65511 data bytes answers 0x0065 and the
//     TCP connection is closed (the stream cannot be resynchronised); a frame
//     whose items do not fit its data answers 0x0003 and the connection stays;
//   - a connected message on a connection the client does not hold answers
//     encapsulation status 0x0003 with no data; a repeated sequence count
//     answers the previous reply again without serving the request twice;
//   - closing a TCP connection closes its session and its CIP connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "simulator/cip_router.h"
#include "simulator/cip_tags.h"
#include "simulator/cip_trend.h"
#include "simulator/pccc_tables.h"

namespace zq::sim {

struct EnipDeviceConfig {
  // The front module: the one a TCP connection reaches.
  IdentityInfo identity{9999, 12, 2, 1, 1, 0x0030, 0x0E0E0001, "ZQ Simulated Ethernet Module", 3};
  // The rack: slot -> identity of the module in it.
  std::map<uint8_t, IdentityInfo> slots{{0, IdentityInfo{}}};
  // The front module's own slot in the rack (routing to it reaches the front
  // router), or -1 when it is not in the rack. A slot of `slots` makes the
  // front module that slot's controller (a one-piece controller: its tags and
  // tables answer at the front; `identity` is then the controller's).
  int front_slot = 1;
  // Forward opens asking for a larger connection size (either direction) are refused.
  uint32_t max_connection_size = 4002;
  size_t max_connections = 128;  // CIP connections of the device
  size_t max_clients = 64;       // TCP connections at once
  // Class-level attribute 1 of these classes answers the revision, on every router.
  std::map<uint16_t, uint16_t> class_revisions = default_class_revisions();
  // The tag databases of rack slots (the front module's slot included); a
  // slot with tags also holds a trend object (class 0xB2) over them.
  std::map<uint8_t, TagTable> tags{{0, default_tag_table()}};
  // The data tables of rack slots (file-based controllers: PCCC class 0x67).
  std::map<uint8_t, DataTableDef> tables{{0, default_data_table()}};
};

class DeviceState;

// The device without sockets: frames in, replies out. Thread-safe.
class ZQSIM_API EnipDevice {
 public:
  explicit EnipDevice(const EnipDeviceConfig& config = {});
  ~EnipDevice();
  EnipDevice(const EnipDevice&) = delete;
  EnipDevice& operator=(const EnipDevice&) = delete;

  // The front router and the router of a rack slot (null when the slot is empty).
  std::shared_ptr<MessageRouter> front() const;
  std::shared_ptr<MessageRouter> slot(uint8_t slot) const;
  // The tag database of a rack slot, or null.
  std::shared_ptr<TagDatabase> tags(uint8_t slot) const;
  // The trend object class and the PCCC object of a rack slot, or null.
  std::shared_ptr<TrendClass> trend(uint8_t slot) const;
  std::shared_ptr<PcccObject> pccc(uint8_t slot) const;

  // A client is one TCP connection: its session and connections are its own.
  uint64_t open_client();
  void close_client(uint64_t client);

  struct Output {
    std::vector<uint8_t> bytes;
    uint64_t due_tick = 0;  // 0: at once; else the platform clock's tick (ms) to send it at
  };
  struct Result {
    std::vector<Output> replies;
    size_t consumed = 0;  // bytes of complete frames handled
    bool close = false;   // close the client's connection once the replies are sent
  };
  // Handles every complete frame at the front of `bytes` in order. A frame
  // cut short is left for more bytes (consumed stops before it).
  Result process(uint64_t client, std::span<const uint8_t> bytes);
  // The frame parser on its own: a fresh client, every frame of `bytes`,
  // every reply in order, then the client is closed.
  std::vector<uint8_t> process_all(const uint8_t* data, size_t length);

  // Closes the connections whose time-out passed on the platform clock.
  void expire_connections();

  // --- Controls (tests, zq-sim) --------------------------------------------
  // The port ListIdentity names.
  void set_port(uint16_t port);
  void set_max_connection_size(uint32_t size);
  // The next `count` messaging replies (SendRRData, SendUnitData) are held
  // `ms` on the platform clock, or never sent.
  void delay_replies(uint32_t ms, uint32_t count);
  void drop_replies(uint32_t count);
  // The next `count` messaging replies carry the sender context `context`
  // instead of the request's (a device that answers with another context).
  void answer_with_context(uint64_t context, uint32_t count);
  // The n-th messaging request from now (1 = the next) is not served: it is
  // answered with encapsulation status 0x0001 (invalid command). The next
  // messaging request after it, on any client, is read and never answered:
  // its client's TCP connection is closed instead (a request the client sent
  // before it could see the device close the connection).
  void fail_then_close(uint32_t nth);
  // Forgets every CIP connection (as if each had timed out).
  void drop_connections();
  size_t connection_count() const;
  size_t session_count() const;

 private:
  std::unique_ptr<DeviceState> state_;
};

// Runs a device on a loopback TCP port. One thread accepts clients and
// closes the CIP connections whose time-out passed; every client is served on
// its own thread, so clients are answered in parallel (each client's replies
// in the order of its requests).
class ZQSIM_API EnipServer {
 public:
  explicit EnipServer(const EnipDeviceConfig& config = {});
  ~EnipServer();  // stops
  EnipServer(const EnipServer&) = delete;
  EnipServer& operator=(const EnipServer&) = delete;

  // Listens on 127.0.0.1:port (0: an ephemeral port) and starts the threads.
  // False (errno set) when the port cannot be bound or it already runs.
  bool start(uint16_t port = 0);
  // Closes every client and joins every thread.
  void stop();
  uint16_t port() const { return port_; }
  EnipDevice& device() { return device_; }

  // Closes every client's TCP connection (a dropped connection).
  void close_clients();
  // Clients whose TCP connection is open (their sessions and connections
  // are closed before they stop counting).
  size_t client_count() const { return clients_.load(); }

 private:
  struct Peer;
  void accept_loop();
  void serve(Peer* peer);
  void wake();
  // Joins the threads of clients that have gone.
  void reap();

  EnipDevice device_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  // The accepting thread looks at the platform clock (connections are open);
  // while it does not, a client thread that opens one wakes it.
  std::atomic<bool> clock_watch_{false};
  std::atomic<size_t> clients_{0};
  size_t max_clients_;
  std::thread thread_;
  std::mutex peers_mutex_;  // guards peers_ and each peer's fd_open and done
  std::list<std::unique_ptr<Peer>> peers_;
};

}  // namespace zq::sim

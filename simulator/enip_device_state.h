// The inside of a simulated EtherNet/IP device, shared by the encapsulation
// layer and the connection managers of its routers (not installed API).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "simulator/cip_router.h"
#include "simulator/enip_server.h"

namespace zq::sim {

struct CipConnection {
  uint32_t o_t_id = 0;  // chosen by the device; connected messages name it
  uint32_t t_o_id = 0;  // chosen by the originator; replies name it
  uint16_t serial = 0;
  uint16_t vendor = 0;
  uint32_t originator_serial = 0;
  uint64_t client = 0;
  std::shared_ptr<MessageRouter> target;
  uint32_t size_o_t = 0, size_t_o = 0;
  uint32_t rpi_o_t_us = 0, rpi_t_o_us = 0;
  uint64_t timeout_ms = 0;
  uint64_t last_tick = 0;  // platform clock tick of the last message (or the open)
  bool has_last = false;
  uint16_t last_sequence = 0;
  std::vector<uint8_t> last_reply;
};

struct ClientState {
  uint32_t session = 0;  // 0 until registered
};

class DeviceState {
 public:
  explicit DeviceState(const EnipDeviceConfig& config);

  // The router behind backplane slot `slot`, or null.
  std::shared_ptr<MessageRouter> rack_slot(uint32_t slot) const;

  EnipDeviceConfig config;
  std::shared_ptr<MessageRouter> front;
  std::map<uint8_t, std::shared_ptr<MessageRouter>> rack;

  mutable std::mutex mutex;  // guards everything below
  std::map<uint64_t, ClientState> clients;
  std::map<uint32_t, CipConnection> connections;  // by O->T id
  uint64_t next_client = 1;
  uint32_t next_session = 0x0A000001;
  uint32_t next_connection = 0x1F000001;
  uint32_t max_connection_size = 0;
  uint16_t port = 0;
  uint32_t delay_ms = 0, delay_count = 0, drop_count = 0;
  uint64_t reply_context = 0;
  uint32_t reply_context_count = 0;
  uint32_t fail_at = 0;        // the request answered with an encapsulation error (countdown)
  bool close_on_next = false;  // the next messaging request closes its client's connection
};

// The connection manager (class 6) of `self`, a router of `device`.
std::shared_ptr<CipObject> make_connection_manager(DeviceState* device, MessageRouter* self);

}  // namespace zq::sim

// A simulated network of several nodes behind one EtherNet/IP device: each
// node is a message router with an identity (class 1), a port object
// (class 0xF4), a TCP/IP object (class 0xF5) when it has an address, a
// connection manager (class 6) whose unconnected send follows port segments
// from node to node, and, when asked, a metadata object (class 0x349).
//
// Nodes meet on named networks: a port joins one network with a link
// address there. A hop "port p, link a" from node N leaves by N's port p and
// reaches the node whose port on that network has link address a; that node
// sees the request enter by its own port on the network (the port object's
// class attribute 8 answers its instance). The first node is the device's
// front module (the one TCP clients reach): its objects are installed on the
// device's front router, and hops through a port the topology does not give
// it (the backplane to the rack) and every service but unconnected send go
// to the device's own connection manager.
//
// Choices the clients see:
//   - a hop by a port the node does not have answers general status 1,
//     extended 0x0311; a link address no node holds on that network 0x0312;
//     a hop to the node's own link address 0x0318 (link address to self);
//   - the TCP/IP object answers the node's address (the dotted link address
//     of its first EtherNet/IP port unless another is configured: a node
//     behind address translation answers an address other than the one it
//     is reached by), least significant byte first, in attribute 5
//     (interface configuration) and its name in attribute 6;
//   - the port object answers per port (instance 1, 2, ... in the order
//     configured) the type (attribute 1) and number (attribute 2), and at
//     class level the revision (1), the instance count (2, 3) and the entry
//     port's instance (8).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulator/cip_router.h"

namespace zq::sim {

inline constexpr uint16_t kPortClass = 0xF4;
inline constexpr uint16_t kTcpIpClass = 0xF5;
inline constexpr uint16_t kPortTypeBackplane = 1;
inline constexpr uint16_t kPortTypeEthernet = 4;
inline constexpr uint16_t kExtLinkAddressToSelf = 0x0318;

struct TopologyPort {
  uint16_t number = 0;
  uint16_t type = kPortTypeEthernet;
  std::string network;
  std::vector<uint8_t> link;  // the port's link address on the network
};

struct TopologyNode {
  std::string name;
  IdentityInfo identity;
  std::vector<TopologyPort> ports;
  // The address the TCP/IP object answers (host order); none: the first
  // EtherNet/IP port's dotted link address, or no TCP/IP object.
  std::optional<uint32_t> address;
  bool metadata = false;
  size_t metadata_capacity = 0;  // 0: the object's default
};

// nodes[0] is the device's front module.
struct TopologyConfig {
  std::vector<TopologyNode> nodes;
};

// A dotted IPv4 text as a host-order address.
ZQSIM_API std::optional<uint32_t> parse_ipv4(const std::string& text);

class Topology;

// Builds the nodes and installs the first one's objects on `front`. The
// topology serves while the returned handle lives.
ZQSIM_API std::shared_ptr<Topology> attach_topology(const std::shared_ptr<MessageRouter>& front,
                                                    const TopologyConfig& config);

class ZQSIM_API Topology {
 public:
  ~Topology();
  // The router of a node by name (the front router for the first), or null.
  std::shared_ptr<MessageRouter> router(const std::string& name) const;

  struct State;
  explicit Topology(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zq::sim

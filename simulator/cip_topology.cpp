// A simulated network of several nodes (cip_topology.h).
#include "simulator/cip_topology.h"

#include <arpa/inet.h>

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "simulator/cip_metadata.h"

namespace zq::sim {

namespace {

using bytes::Reader;
using bytes::Writer;

// Answered as attribute 1 at class level by both the port object and the TCP/IP object.
constexpr uint16_t kClassRevision = 1;
// Class attribute 8 answers the instance number of the port the request entered by, taken from the
// context's entry port.
constexpr uint16_t kAttrEntryPort = 8;
constexpr uint16_t kAttrPortType = 1;
constexpr uint16_t kAttrPortNumber = 2;
constexpr uint16_t kAttrTcpStatus = 1;
constexpr uint16_t kAttrInterfaceConfig = 5;
constexpr uint16_t kAttrHostName = 6;
// Each forwarded unconnected send raises the context's depth by one, so a route that keeps looping
// between nodes fails after this many hops instead of recursing without end.
constexpr int kMaxRoutingDepth = 8;

}  // namespace

// Shared by the Topology handle, which owns it, and by every node's connection manager, which
// holds it weakly; routers[i] belongs to nodes[i].
struct Topology::State {
  std::vector<TopologyNode> nodes;
  std::vector<std::shared_ptr<MessageRouter>> routers;  // by node
  std::shared_ptr<CipObject> front_fallback;            // the device's own connection manager
};

namespace {

// Serves only Get Attribute Single and Get Attribute All: instance 0 is the class, instances 1 to
// ports_.size() are the configured ports in order.
class PortObject : public CipObject {
 public:
  explicit PortObject(std::vector<TopologyPort> ports) : ports_(std::move(ports)) {}

  CipReply serve(const CipRequest& req, const CipContext& ctx) override {
    const uint32_t instance = req.instance.value_or(0);
    CipReply reply;
    Writer w(&reply.data);
    if (req.service != cip::kGetAttributeSingle && req.service != cip::kGetAttributeAll)
      return CipReply::status(cip::kServiceNotSupported);
    if (instance == 0) {
      if (req.service == cip::kGetAttributeAll) return CipReply::status(cip::kServiceNotSupported);
      switch (req.attribute.value_or(0)) {
        case 1: w.write<uint16_t>(kClassRevision); return reply;
        case 2:
        // Attributes 2 and 3 give the same value because instances are numbered densely from 1, so
        // the highest instance equals the count.
        case 3: w.write<uint16_t>(static_cast<uint16_t>(ports_.size())); return reply;
        case kAttrEntryPort: w.write<uint16_t>(entry_instance(ctx.entry_port)); return reply;
        default: return CipReply::status(cip::kAttributeNotSupported);
      }
    }
    // Instance 0 was handled above, so instance - 1 is in range here.
    if (instance > ports_.size()) return CipReply::status(cip::kObjectDoesNotExist);
    const TopologyPort& p = ports_[instance - 1];
    // Get Attribute All answers 4 bytes: the type, then the number.
    if (req.service == cip::kGetAttributeAll) {
      w.write<uint16_t>(p.type);
      w.write<uint16_t>(p.number);
      return reply;
    }
    switch (req.attribute.value_or(0)) {
      case kAttrPortType: w.write<uint16_t>(p.type); return reply;
      case kAttrPortNumber: w.write<uint16_t>(p.number); return reply;
      default: return CipReply::status(cip::kAttributeNotSupported);
    }
  }

 private:
  // The instance of the port numbered `number`; for 0 (a TCP client) the
  // first EtherNet/IP port, else the first port.
  uint16_t entry_instance(uint16_t number) const {
    // With ports {number 1 backplane, number 2 EtherNet/IP}, entry 2 gives instance 2 and entry 0
    // also gives 2; a number no port has falls through to instance 1, or 0 when there are no
    // ports.
    for (size_t i = 0; i < ports_.size(); ++i)
      if (number ? ports_[i].number == number : ports_[i].type == kPortTypeEthernet)
        return static_cast<uint16_t>(i + 1);
    return ports_.empty() ? 0 : 1;
  }

  const std::vector<TopologyPort> ports_;
};

class TcpIpObject : public CipObject {
 public:
  TcpIpObject(uint32_t address, std::string host) : address_(address), host_(std::move(host)) {}

  // Only Get Attribute Single is served; the class answers its revision and instance 1 is the only
  // instance.
  CipReply serve(const CipRequest& req, const CipContext&) override {
    const uint32_t instance = req.instance.value_or(0);
    if (req.service != cip::kGetAttributeSingle) return CipReply::status(cip::kServiceNotSupported);
    CipReply reply;
    Writer w(&reply.data);
    if (instance == 0) {
      if (req.attribute.value_or(0) != 1) return CipReply::status(cip::kAttributeNotSupported);
      w.write<uint16_t>(kClassRevision);
      return reply;
    }
    if (instance != 1) return CipReply::status(cip::kObjectDoesNotExist);
    switch (req.attribute.value_or(0)) {
      case kAttrTcpStatus: w.write<uint32_t>(1); return reply;  // configured
      case kAttrInterfaceConfig:
        w.write<uint32_t>(address_);
        // The mask is always a /24, whatever the address.
        w.write<uint32_t>(0xFFFFFF00u);  // network mask
        w.write_zeros(12);               // gateway, name servers
        w.write<uint16_t>(0);            // domain name
        return reply;
      case kAttrHostName:
        // A 16-bit length, then the name's bytes, then one zero pad byte when the length is odd,
        // which the length does not count: "plc1a" gives 5, the bytes and a pad.
        w.write<uint16_t>(static_cast<uint16_t>(host_.size()));
        w.write_bytes(host_.data(), host_.size());
        if (host_.size() % 2) w.write<uint8_t>(0);
        return reply;
      default: return CipReply::status(cip::kAttributeNotSupported);
    }
  }

 private:
  const uint32_t address_;
  const std::string host_;
};

// One per node; the weak state pointer keeps the routers, which hold this object, from owning the
// state that holds them.
class NodeConnectionManager : public CipObject {
 public:
  NodeConnectionManager(std::weak_ptr<Topology::State> state, size_t node, std::shared_ptr<CipObject> fallback)
      : state_(std::move(state)), node_(node), fallback_(std::move(fallback)) {}

  CipReply serve(const CipRequest& req, const CipContext& ctx) override {
    // Every other service goes to the fallback, which only the front node has.
    if (req.service != cip::kUnconnectedSend) {
      return fallback_ ? fallback_->serve(req, ctx) : CipReply::status(cip::kServiceNotSupported);
    }
    auto state = state_.lock();
    // Once the topology's state is gone, sends answer path destination unknown.
    if (!state) return CipReply::status(cip::kPathDestinationUnknown);
    Reader r(req.data);
    r.skip(2);  // priority / tick time, timeout ticks
    const uint16_t size = r.read<uint16_t>();
    auto message = r.take(size);
    // The embedded message is padded to an even length before the route path's size.
    if (size % 2) r.skip(1);
    // The route path's size is counted in 16-bit words; the byte after it is skipped.
    const size_t route_bytes = size_t{r.read<uint8_t>()} * 2;
    r.skip(1);
    auto route_span = r.take(route_bytes);
    // One ok() check covers every read above; an empty embedded message also counts as too little
    // data.
    if (!r.ok() || size == 0) return CipReply::status(cip::kNotEnoughData);
    const uint8_t route_words = static_cast<uint8_t>(route_bytes / 2);
    // Connection failures carry the extended status and, after it, the route's size in words.
    auto failure = [&](uint16_t ext) {
      CipReply f = CipReply::status(cip::kConnectionFailure, {ext});
      f.data.push_back(route_words);
      return f;
    };
    auto path = parse_path(route_span);
    if (!path || path->empty()) return failure(cip::kExtInvalidSegmentInPath);
    if (ctx.depth >= kMaxRoutingDepth) return failure(cip::kExtInvalidLinkInRoute);
    // A first hop through a port the topology does not give this node goes
    // to the device's own routing (the backplane to the rack).
    const auto& first = path->front();
    // Only the first segment decides this, so the backplane route reaches the front device's own
    // connection manager unchanged.
    if (fallback_ && first.kind == PathSegment::Kind::port && !port_of(*state, node_, first.value))
      return fallback_->serve(req, ctx);

    size_t at = node_;
    uint16_t entry = ctx.entry_port;
    // Key segments are skipped, each port segment is one hop from the current node, and any other
    // kind fails.
    for (const auto& s : *path) {
      if (s.kind == PathSegment::Kind::key) continue;
      if (s.kind != PathSegment::Kind::port) return failure(cip::kExtInvalidSegmentInPath);
      const TopologyPort* out = port_of(*state, at, s.value);
      if (!out) return failure(cip::kExtInvalidPortInRoute);
      std::optional<size_t> next;
      uint16_t next_entry = 0;
      for (size_t j = 0; j < state->nodes.size() && !next; ++j)
        for (const auto& p : state->nodes[j].ports)
          if (p.network == out->network && p.link == s.link) {
            next = j;
            next_entry = p.number;
            break;
          }
      if (!next) return failure(cip::kExtInvalidLinkInRoute);
      if (*next == at) return failure(kExtLinkAddressToSelf);
      at = *next;
      entry = next_entry;
    }
    // A path of key segments only leaves at and entry unchanged, so the message goes to this
    // node's own router.
    CipContext inner = ctx;
    ++inner.depth;
    inner.entry_port = entry;
    CipReply reply;
    // The target router's encoded reply is passed back as raw bytes rather than rebuilt.
    reply.raw = state->routers[at]->handle(message, inner);
    return reply;
  }

 private:
  static const TopologyPort* port_of(const Topology::State& st, size_t node, uint32_t number) {
    for (const auto& p : st.nodes[node].ports)
      if (p.number == number) return &p;
    return nullptr;
  }

  std::weak_ptr<Topology::State> state_;
  const size_t node_;
  const std::shared_ptr<CipObject> fallback_;
};

// Only the first EtherNet/IP port is tried: if its link bytes are not a dotted address, the node
// gets no address.
std::optional<uint32_t> node_address(const TopologyNode& n) {
  if (n.address) return n.address;
  for (const auto& p : n.ports)
    if (p.type == kPortTypeEthernet) return parse_ipv4(std::string(p.link.begin(), p.link.end()));
  return std::nullopt;
}

void install(MessageRouter& router, const TopologyNode& node) {
  router.add(kPortClass, std::make_shared<PortObject>(node.ports));
  if (auto a = node_address(node)) router.add(kTcpIpClass, std::make_shared<TcpIpObject>(*a, node.name));
  if (node.metadata)
    router.add(kMetadataClass, node.metadata_capacity ? std::make_shared<MetadataObject>(node.metadata_capacity)
                                                      : std::make_shared<MetadataObject>());
}

}  // namespace

std::optional<uint32_t> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

Topology::Topology(std::shared_ptr<State> state) : state_(std::move(state)) {}
Topology::~Topology() = default;

// Linear search by name; with duplicate names the first node wins.
std::shared_ptr<MessageRouter> Topology::router(const std::string& name) const {
  for (size_t i = 0; i < state_->nodes.size(); ++i)
    if (state_->nodes[i].name == name) return state_->routers[i];
  return nullptr;
}

// Without a front router node 0 gets a new router and no fallback, like every other node.
std::shared_ptr<Topology> attach_topology(const std::shared_ptr<MessageRouter>& front, const TopologyConfig& config) {
  auto state = std::make_shared<Topology::State>();
  state->nodes = config.nodes;
  for (size_t i = 0; i < state->nodes.size(); ++i) {
    const TopologyNode& node = state->nodes[i];
    std::shared_ptr<MessageRouter> router;
    std::shared_ptr<CipObject> fallback;
    if (i == 0 && front) {
      router = front;
      fallback = front->object(cip::kClassConnectionManager);
    } else {
      router = std::make_shared<MessageRouter>();
      router->add(cip::kClassIdentity, make_identity_object(node.identity));
    }
    install(*router, node);
    router->add(cip::kClassConnectionManager, std::make_shared<NodeConnectionManager>(state, i, fallback));
    // Pushed in node order, keeping routers[i] matched to nodes[i].
    state->routers.push_back(router);
  }
  return std::make_shared<Topology>(state);
}

}  // namespace zq::sim

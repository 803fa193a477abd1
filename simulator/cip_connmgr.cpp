// The connection manager (class 6) of a simulated device's router: forward
// open and close of messaging connections, and unconnected send routed to a
// backplane slot.
#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "platform/sync/clock.h"
#include "simulator/enip_device_state.h"

namespace zq::sim {

namespace {

using bytes::Reader;
using bytes::Writer;

// An unconnected send is refused before routing once the context's depth has reached 4. Each hop
// through unconnected_send adds one to that depth, so a chain of nested sends through other
// routers ends here.
constexpr int kMaxRoutingDepth = 4;
// Only the low nibble of the transport byte is compared. With kTransportClass3, only transport
// class 3 (explicit messaging) connections can be opened.
constexpr uint8_t kTransportClassMask = 0x0F;
constexpr uint8_t kTransportClass3 = 3;
constexpr uint16_t kExtTransportNotSupported = 0x0103;
constexpr uint16_t kExtRpiNotSupported = 0x0111;

// The identity of a connection across open and close. A forward open whose triple matches an entry
// already in the device's connections is refused as a duplicate, and a forward close finds its
// connection by the triple alone.
struct Triple {
  uint16_t serial = 0;
  uint16_t vendor = 0;
  uint32_t originator_serial = 0;
};

// A failed open or close: the status, then the triple and the remaining path size.
CipReply connection_failure(uint8_t general, std::vector<uint16_t> ext, const Triple& t, uint8_t remaining = 0) {
  // The data after the status is 10 bytes: the triple (2 + 2 + 4), the remaining path size in
  // words, and a reserved zero byte.
  CipReply r = CipReply::status(general, std::move(ext));
  Writer w(&r.data);
  w.write<uint16_t>(t.serial);
  w.write<uint16_t>(t.vendor);
  w.write<uint32_t>(t.originator_serial);
  w.write<uint8_t>(remaining);
  w.write<uint8_t>(0);
  return r;
}

// Serves class 6 for one router of the device. device_ holds the connection table, rack and mutex
// shared by all routers, and self_ is the router this object is installed in, which is where
// routing starts.
class ConnectionManager : public CipObject {
 public:
  ConnectionManager(DeviceState* device, MessageRouter* self) : device_(device), self_(self) {}

  CipReply serve(const CipRequest& req, const CipContext& ctx) override {
    switch (req.service) {
      case cip::kForwardOpen: return forward_open(req, ctx, false);
      case cip::kLargeForwardOpen: return forward_open(req, ctx, true);
      case cip::kForwardClose: return forward_close(req);
      case cip::kUnconnectedSend: return unconnected_send(req, ctx);
      default: return CipReply::status(cip::kServiceNotSupported);
    }
  }

 private:
  // Finds the shared pointer that owns self_ by checking the front router, then each rack slot. It
  // returns nullptr when self_ is neither, so a path without port segments then routes nowhere.
  std::shared_ptr<MessageRouter> self_ptr() const {
    if (device_->front.get() == self_) return device_->front;
    for (const auto& [slot, router] : device_->rack)
      if (router.get() == self_) return router;
    return nullptr;
  }

  // Follows the port segments of a path from this router. On failure, the
  // extended status.
  std::shared_ptr<MessageRouter> route(const std::vector<PathSegment>& path, bool allow_logical, uint16_t* ext) const {
    // Each backplane port segment moves the target to the router in the slot named by its link, so
    // the last port segment in the path decides where the request ends up.
    std::shared_ptr<MessageRouter> at = self_ptr();
    for (const auto& s : path) {
      // Key segments are passed over without being checked.
      if (s.kind == PathSegment::Kind::key) continue;
      if (s.kind == PathSegment::Kind::port) {
        if (s.value != cip::kPortBackplane) {
          *ext = cip::kExtInvalidPortInRoute;
          return nullptr;
        }
        // The link must be exactly one byte. A longer link, or a slot with no router, fails as an
        // invalid link.
        at = s.link.size() == 1 ? device_->rack_slot(s.link[0]) : nullptr;
        if (!at) {
          *ext = cip::kExtInvalidLinkInRoute;
          return nullptr;
        }
        continue;
      }
      // The application path: a messaging connection reaches the message router.
      const bool router_path =
          s.kind == PathSegment::Kind::logical && ((s.type == kLogicalClass && s.value == cip::kClassMessageRouter) ||
                                                   (s.type == kLogicalInstance && s.value == 1));
      // Logical segments are accepted only for a forward open (allow_logical) and only when they
      // name the message router class or instance 1. In an unconnected send's route, any logical
      // segment fails.
      if (!allow_logical || !router_path) {
        *ext = cip::kExtInvalidSegmentInPath;
        return nullptr;
      }
    }
    return at;
  }

  // Parses the fixed forward open layout. The large variant reads 32-bit network parameters where
  // the plain one reads 16-bit ones; otherwise the fields and their order are the same.
  CipReply forward_open(const CipRequest& req, const CipContext& ctx, bool large) {
    Reader r(req.data);
    r.skip(2);  // priority / tick time, timeout ticks
    CipConnection c;
    // The target assigns its own O->T id below, so the proposed value is kept only until then.
    c.o_t_id = r.read<uint32_t>();  // the originator's proposal, replaced below
    c.t_o_id = r.read<uint32_t>();
    Triple t;
    t.serial = r.read<uint16_t>();
    t.vendor = r.read<uint16_t>();
    t.originator_serial = r.read<uint32_t>();
    const uint8_t multiplier = r.read<uint8_t>();
    r.skip(3);
    c.rpi_o_t_us = r.read<uint32_t>();
    const uint32_t params_o_t = large ? r.read<uint32_t>() : r.read<uint16_t>();
    c.rpi_t_o_us = r.read<uint32_t>();
    const uint32_t params_t_o = large ? r.read<uint32_t>() : r.read<uint16_t>();
    const uint8_t transport = r.read<uint8_t>();
    // The path size is counted in 16-bit words: a size byte of 3 takes 6 bytes of path.
    const size_t path_bytes = size_t{r.read<uint8_t>()} * 2;
    auto path_span = r.take(path_bytes);
    // The reader records any short read, so one ok() check after all the reads catches a truncated
    // request wherever it ended.
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    // This cannot overflow, because the word count came from a single byte.
    const uint8_t path_words = static_cast<uint8_t>(path_bytes / 2);
    auto path = parse_path(path_span);
    if (!path) return connection_failure(cip::kConnectionFailure, {cip::kExtInvalidSegmentInPath}, t, path_words);

    // The mask keeps only the size bits of each network parameter word; the other flag bits are
    // not examined.
    const uint32_t mask = large ? cip::kSizeMaskLarge : cip::kSizeMaskSmall;
    c.size_o_t = params_o_t & mask;
    c.size_t_o = params_t_o & mask;
    if ((transport & kTransportClassMask) != kTransportClass3)
      return connection_failure(cip::kConnectionFailure, {kExtTransportNotSupported}, t);
    if (multiplier > cip::kMaxTimeoutMultiplier) return connection_failure(cip::kInvalidParameter, {}, t);
    if (c.rpi_o_t_us == 0) return connection_failure(cip::kConnectionFailure, {kExtRpiNotSupported}, t);
    uint16_t ext = 0;
    c.target = route(*path, true, &ext);
    if (!c.target) return connection_failure(cip::kConnectionFailure, {ext}, t, path_words);

    // Microseconds x (4 << multiplier), in whole milliseconds rounded up.
    c.timeout_ms = (uint64_t{c.rpi_o_t_us} * (uint64_t{4} << multiplier) + 999) / 1000;
    // For example, rpi_o_t_us 10000 with multiplier 0 gives 10000 x 4 = 40000 us, which is 40 ms;
    // multiplier 2 gives 10000 x 16 = 160000 us, which is 160 ms.
    c.serial = t.serial;
    c.vendor = t.vendor;
    c.originator_serial = t.originator_serial;
    c.client = ctx.client;
    // The connection's idle time is counted from the moment it is opened.
    c.last_tick = clock_tick_ms();
    {
      // The size, duplicate and capacity checks and the insert all run under one lock. This keeps
      // two concurrent opens from both passing the duplicate check or both taking the last free
      // entry.
      std::lock_guard lock(device_->mutex);
      if (c.size_o_t > device_->max_connection_size || c.size_t_o > device_->max_connection_size)
        return connection_failure(cip::kConnectionFailure, {cip::kExtInvalidConnectionSize}, t);
      for (const auto& [id, other] : device_->connections) {
        if (other.serial == t.serial && other.vendor == t.vendor && other.originator_serial == t.originator_serial)
          return connection_failure(cip::kConnectionFailure, {cip::kExtDuplicateForwardOpen}, t);
      }
      if (device_->connections.size() >= device_->config.max_connections)
        return connection_failure(cip::kConnectionFailure, {cip::kExtNoMoreConnections}, t);
      // Ids come from a running counter. Zero and ids still in the table are skipped, so a
      // wrapped-around counter never hands out a live id.
      do {
        c.o_t_id = device_->next_connection++;
      } while (c.o_t_id == 0 || device_->connections.count(c.o_t_id));
      device_->connections[c.o_t_id] = c;
    }
    // The success reply holds the assigned O->T id, the originator's T->O id echoed back, the
    // triple, and the two RPIs exactly as requested. It ends with a zero application reply size
    // and a reserved byte.
    CipReply reply;
    Writer w(&reply.data);
    w.write<uint32_t>(c.o_t_id);
    w.write<uint32_t>(c.t_o_id);
    w.write<uint16_t>(t.serial);
    w.write<uint16_t>(t.vendor);
    w.write<uint32_t>(t.originator_serial);
    w.write<uint32_t>(c.rpi_o_t_us);
    w.write<uint32_t>(c.rpi_t_o_us);
    w.write<uint8_t>(0);  // application reply size
    w.write<uint8_t>(0);
    return reply;
  }

  // Only the triple is used. The connection path is length-checked but otherwise skipped, and its
  // size byte is followed by one reserved byte.
  CipReply forward_close(const CipRequest& req) {
    Reader r(req.data);
    r.skip(2);
    Triple t;
    t.serial = r.read<uint16_t>();
    t.vendor = r.read<uint16_t>();
    t.originator_serial = r.read<uint32_t>();
    const size_t path_bytes = size_t{r.read<uint8_t>()} * 2;
    r.skip(1);
    r.take(path_bytes);
    if (!r.ok()) return CipReply::status(cip::kNotEnoughData);
    bool found = false;
    {
      std::lock_guard lock(device_->mutex);
      // The loop breaks right after erase because the iterator is then invalid. Only one entry can
      // match, since forward open refuses duplicate triples.
      for (auto it = device_->connections.begin(); it != device_->connections.end(); ++it) {
        const auto& c = it->second;
        if (c.serial == t.serial && c.vendor == t.vendor && c.originator_serial == t.originator_serial) {
          device_->connections.erase(it);
          found = true;
          break;
        }
      }
    }
    if (!found) return connection_failure(cip::kConnectionFailure, {cip::kExtConnectionNotFound}, t);
    CipReply reply;
    Writer w(&reply.data);
    w.write<uint16_t>(t.serial);
    w.write<uint16_t>(t.vendor);
    w.write<uint32_t>(t.originator_serial);
    w.write<uint8_t>(0);  // application reply size
    w.write<uint8_t>(0);
    return reply;
  }

  // The layout is: priority and timeout, the embedded request's size and bytes, a pad byte when
  // that size is odd, the route size in words, a reserved byte, then the route.
  CipReply unconnected_send(const CipRequest& req, const CipContext& ctx) {
    Reader r(req.data);
    r.skip(2);  // priority / tick time, timeout ticks
    const uint16_t size = r.read<uint16_t>();
    auto message = r.take(size);
    if (size % 2) r.skip(1);
    const size_t route_bytes = size_t{r.read<uint8_t>()} * 2;
    r.skip(1);
    auto route_span = r.take(route_bytes);
    // An empty embedded request is treated as too short, the same as a truncated one.
    if (!r.ok() || size == 0) return CipReply::status(cip::kNotEnoughData);
    const uint8_t route_words = static_cast<uint8_t>(route_bytes / 2);
    // Routing failures report the whole route's word count as remaining, since no part of the
    // route was consumed.
    auto routing_failure = [&](uint16_t ext) {
      CipReply f = CipReply::status(cip::kConnectionFailure, {ext});
      f.data.push_back(route_words);  // remaining path size
      return f;
    };
    auto path = parse_path(route_span);
    if (!path || path->empty()) return routing_failure(cip::kExtInvalidSegmentInPath);
    if (ctx.depth >= kMaxRoutingDepth) return routing_failure(cip::kExtInvalidLinkInRoute);
    uint16_t ext = 0;
    auto target = route(*path, false, &ext);
    if (!target) return routing_failure(ext);
    // The target handles the message with a copy of the context one level deeper, so any
    // unconnected send nested inside it counts toward kMaxRoutingDepth.
    CipContext inner = ctx;
    ++inner.depth;
    CipReply reply;
    // The target's encoded reply is passed back unchanged in raw, rather than being rebuilt from
    // status and data.
    reply.raw = target->handle(message, inner);
    return reply;
  }

  DeviceState* device_;
  MessageRouter* self_;
};

}  // namespace

std::shared_ptr<CipObject> make_connection_manager(DeviceState* device, MessageRouter* self) {
  return std::make_shared<ConnectionManager>(device, self);
}

}  // namespace zq::sim

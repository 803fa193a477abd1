/*
 * Answers Execute PCCC requests that carry a tunnel command. It parses the frame behind CMD, STS
 * and TNS, passes the inner CIP request to the router it arrived at, and wraps the CIP reply
 * behind the requester id, the CMD with the reply bit set, STS, TNS and the received prefix.
 * Replies to unconnected commands are watched: a successful forward open records the low word of
 * its O->T id with its triple in one table for the whole process, keyed by the router's connection
 * manager, and a forward close removes it. Connected commands are served only for ids found in
 * that table.
 */
#include "simulator/pccc_tunnel.h"

#include <map>
#include <memory>
#include <mutex>

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "formats/pccc_wire.h"

namespace zq::sim {

namespace {

namespace tunnel = pccc_tunnel;

bool is_tunnel_command(uint8_t command) {
  return command == tunnel::kCmdUnconnected || command == tunnel::kCmdConnected;
}

// The connections each router's tunnel gave out: the low word of the O->T
// id, with the connection triple that a forward close names. A router is
// known by its connection manager, held weakly: a router that goes takes
// its connections along, and a later router never meets them.
struct Triple {
  uint16_t serial = 0;
  uint16_t vendor = 0;
  uint32_t originator = 0;
  bool operator==(const Triple&) const = default;
};
using ManagerRef = std::weak_ptr<CipObject>;
struct TunnelConnections {
  std::mutex mutex;
  // owner_less orders the weak references by their control block, so a key keeps its place after
  // its manager is destroyed; expired keys are pruned on the next forward open.
  std::map<ManagerRef, std::map<uint16_t, Triple>, std::owner_less<ManagerRef>> by_manager;
};
TunnelConnections& tunnel_connections() {
  // Every router and thread shares this one table, so each access below holds its mutex.
  static TunnelConnections t;
  return t;
}

std::shared_ptr<CipObject> manager_of(const MessageRouter& router) {
  return router.object(cip::kClassConnectionManager);
}

// Reads the 8-byte triple (u16 serial, u16 vendor, u32 originator serial) at byte `at`; a reply
// too short for it gives nothing.
std::optional<Triple> triple_at(std::span<const uint8_t> reply, size_t at) {
  bytes::Reader r(reply);
  r.skip(at);
  Triple t;
  t.serial = r.read<uint16_t>();
  t.vendor = r.read<uint16_t>();
  t.originator = r.read<uint32_t>();
  if (!r.ok()) return std::nullopt;
  return t;
}

bool connection_known(const MessageRouter& router, uint16_t id) {
  const auto manager = manager_of(router);
  if (!manager) return false;
  TunnelConnections& t = tunnel_connections();
  std::lock_guard g(t.mutex);
  auto it = t.by_manager.find(manager);
  return it != t.by_manager.end() && it->second.count(id) != 0;
}

void follow_connections(const MessageRouter& router, std::span<const uint8_t> reply) {
  // Shorter replies are ignored, which also keeps reply[2] and reply[3] in range.
  if (reply.size() < tunnel::kReplyHeaderSize) return;
  const uint8_t service = reply[0];
  const uint8_t general = reply[2];
  // An open counts only with general status 0; a close reply is followed whatever its status.
  const bool opened =
      (service == (cip::kForwardOpen | cip::kReplyBit) || service == (cip::kLargeForwardOpen | cip::kReplyBit)) &&
      general == 0;
  const bool closed = service == (cip::kForwardClose | cip::kReplyBit);
  if (!opened && !closed) return;
  const auto manager = manager_of(router);
  if (!manager) return;
  TunnelConnections& t = tunnel_connections();
  if (opened) {
    const auto triple = triple_at(reply, tunnel::kOpenTripleAt);
    if (!triple) return;
    // Only the first two bytes of the O->T id are kept, its low word in CIP's little-endian order;
    // an open that reuses an id overwrites its triple.
    const auto id = bytes::get<uint16_t>(reply, tunnel::kOpenOtoTAt);
    std::lock_guard g(t.mutex);
    std::erase_if(t.by_manager, [](const auto& entry) { return entry.first.expired(); });
    t.by_manager[manager][id] = *triple;
    return;
  }
  // The triple follows the extended status words.
  const auto triple = triple_at(reply, tunnel::kReplyHeaderSize + size_t{reply[3]} * 2);
  if (!triple) return;
  std::lock_guard g(t.mutex);
  auto it = t.by_manager.find(manager);
  if (it == t.by_manager.end()) return;
  // Every id whose triple matches is removed, and a manager left with none is dropped.
  std::erase_if(it->second, [&](const auto& entry) { return entry.second == *triple; });
  if (it->second.empty()) t.by_manager.erase(it);
}

}  // namespace

std::optional<PcccTunnelFrame> parse_pccc_tunnel(uint8_t command, std::span<const uint8_t> data) {
  if (!is_tunnel_command(command)) return std::nullopt;
  PcccTunnelFrame f;
  f.command = command;
  bytes::Reader r(data);
  // A zero first word is the fragment word: a CIP request never starts with
  // service 0, and no connection id is 0.
  if (data.size() >= tunnel::kFragmentWordSize && data[0] == 0 && data[1] == 0) {
    f.fragmented = true;
    r.skip(tunnel::kFragmentWordSize);
  }
  if (command == tunnel::kCmdConnected) {
    f.connection = r.read<uint16_t>();
    f.sequence = r.read<uint16_t>();
  }
  // A connected command without four bytes after the optional fragment word fails here.
  if (!r.ok()) return std::nullopt;
  // prefix and request are views into `data` and are valid only while it lives.
  f.prefix = data.first(r.position());
  f.request = r.rest();
  return f;
}

std::optional<CipReply> serve_pccc_tunnel(MessageRouter& router, const CipRequest& request, const CipContext& context) {
  if (request.service != cip::kExecutePccc || request.class_id != uint32_t{cip::kClassPccc}) return std::nullopt;
  bytes::Reader r(request.data);
  const uint8_t id_length = r.read<uint8_t>();
  // The id length counts its own byte. A request too short for the id is caught by r.ok() after
  // the CMD, STS and TNS reads.
  if (!r.ok() || id_length < pccc::kRequesterIdMin) return std::nullopt;
  auto requester = request.data.first(std::min<size_t>(id_length, request.data.size()));
  r.skip(id_length - 1u);
  const uint8_t command = r.read<uint8_t>();
  r.read<uint8_t>();  // STS
  const uint16_t tns = r.read<uint16_t>();
  if (!r.ok() || !is_tunnel_command(command)) return std::nullopt;
  auto frame = parse_pccc_tunnel(command, r.rest());

  CipReply reply;
  bytes::Writer w(&reply.data);
  w.write_bytes(requester.data(), requester.size());
  w.write<uint8_t>(command | pccc::kReplyBit);
  // A frame that does not parse, has no CIP request or names a connection not in the table gets
  // the illegal-command STS and no data, and its request reaches no router.
  if (!frame || frame->request.empty() ||
      (command == tunnel::kCmdConnected && !connection_known(router, frame->connection))) {
    w.write<uint8_t>(pccc::kStsIllegalCommand);
    w.write<uint16_t>(tns);
    return reply;
  }
  w.write<uint8_t>(pccc::kStsOk);
  w.write<uint16_t>(tns);
  w.write_bytes(frame->prefix.data(), frame->prefix.size());
  // The CIP reply shares the transport's room with the PCCC reply around it.
  CipContext inner = context;
  ++inner.depth;
  // Example: a limit of 504 with 12 bytes already written leaves 492; a header that fills the
  // limit leaves 1 instead of an underflowed size.
  const size_t limit = reply_limit(context);
  inner.reply_limit = limit > reply.data.size() ? limit - reply.data.size() : 1;
  const std::vector<uint8_t> cip_reply = router.handle(frame->request, inner);
  // Only unconnected replies update the table, so opens and closes sent through a connected tunnel
  // are not followed.
  if (command == tunnel::kCmdUnconnected) follow_connections(router, cip_reply);
  w.write_bytes(cip_reply.data(), cip_reply.size());
  return reply;
}

}  // namespace zq::sim

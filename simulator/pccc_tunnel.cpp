#include "simulator/pccc_tunnel.h"

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "formats/pccc_wire.h"

namespace zq::sim {

namespace {

namespace tunnel = pccc_tunnel;

bool is_tunnel_command(uint8_t command) {
  return command == tunnel::kCmdUnconnected || command == tunnel::kCmdConnected;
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
  if (!r.ok()) return std::nullopt;
  f.prefix = data.first(r.position());
  f.request = r.rest();
  return f;
}

std::optional<CipReply> serve_pccc_tunnel(MessageRouter& router, const CipRequest& request, const CipContext& context) {
  if (request.service != cip::kExecutePccc || request.class_id != uint32_t{cip::kClassPccc}) return std::nullopt;
  bytes::Reader r(request.data);
  const uint8_t id_length = r.read<uint8_t>();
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
  if (!frame || frame->request.empty()) {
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
  const size_t limit = reply_limit(context);
  inner.reply_limit = limit > reply.data.size() ? limit - reply.data.size() : 1;
  const std::vector<uint8_t> cip_reply = router.handle(frame->request, inner);
  w.write_bytes(cip_reply.data(), cip_reply.size());
  return reply;
}

}  // namespace zq::sim

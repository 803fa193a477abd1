// CIP carried inside PCCC frames: a station's PCCC object answers the CIP
// commands 0x0B (unconnected) and 0x0A (connected) of an Execute PCCC
// request (class 0x67, service 0x4B) by handing the CIP request inside to
// the message router it arrived at, so every object of the device answers
// through PCCC as it does through EtherNet/IP.
//
// The PCCC data behind CMD, STS and TNS (formats/pccc_wire.h) of a tunnel
// command:
//   0x0B: [fragment word 0x0000] the CIP request
//   0x0A: [fragment word 0x0000] u16 connection id, u16 sequence count, the
//         CIP request
// A CIP request never starts with service 0, so a leading zero word is the
// fragment word (and a connection id of 0 is never handed out). The reply
// data repeat the request's fragment word, connection id and sequence count,
// then carry the CIP reply. A frame without a CIP request answers STS 0x10
// (illegal command).
//
// A connected command must name a connection that a forward open through
// the same router's tunnel gave out (the low word of its O->T id) and no
// forward close through it has closed since; any other connection id answers
// STS 0x10 as well, and its CIP request reaches no object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "simulator/cip_router.h"

namespace zq::sim {

namespace pccc_tunnel {
inline constexpr uint8_t kCmdUnconnected = 0x0B;
inline constexpr uint8_t kCmdConnected = 0x0A;
inline constexpr size_t kFragmentWordSize = 2;
inline constexpr size_t kConnectedPrefixSize = 4;  // connection id, sequence count
// The connection manager's replies that the tunnel follows.
inline constexpr size_t kReplyHeaderSize = 4;  // service, reserved, general status, extended size
inline constexpr size_t kOpenOtoTAt = 4;       // in a forward open's reply
inline constexpr size_t kOpenTripleAt = 12;    // connection serial, vendor, originator serial
inline constexpr size_t kTripleSize = 8;
}  // namespace pccc_tunnel

// A tunnel command's data parsed: the bytes before the CIP request (repeated
// in the reply) and the CIP request.
struct PcccTunnelFrame {
  uint8_t command = 0;
  bool fragmented = false;
  uint16_t connection = 0;
  uint16_t sequence = 0;
  std::span<const uint8_t> prefix;  // fragment word, connection id and sequence as received
  std::span<const uint8_t> request;
};
// Parses the data behind the PCCC header of a tunnel command; nothing when
// the command is not a tunnel command or the data do not hold its fields.
ZQSIM_API std::optional<PcccTunnelFrame> parse_pccc_tunnel(uint8_t command, std::span<const uint8_t> data);

// The reply of an Execute PCCC request that carries a tunnel command, or
// nothing when the request is not one (the PCCC object answers it then).
ZQSIM_API std::optional<CipReply> serve_pccc_tunnel(MessageRouter& router, const CipRequest& request,
                                                    const CipContext& context);

}  // namespace zq::sim

/*
 * Parses the bytes that come from outside the library with bounded zq::bytes::Reader walks. Each
 * parser returns nullopt once the reader stops being ok() or a field breaks a rule.
 * reply_data_reach tells a stream reader how many bytes to wait for, reply_items then picks out
 * the address and data items, and parse_cip_reply and parse_pccc_reply decode a payload.
 */
#include "standins/kbl32/kbl32_wire.h"

#include <algorithm>

#include "formats/bytes.h"
#include "formats/enip_wire.h"
#include "formats/pccc_wire.h"
#include "interfaces/outside/kbl32.h"

namespace zq::kbl::detail {

using Bytes = std::vector<uint8_t>;

std::optional<Route> parse_route(const uint8_t* bytes, size_t length) {
  if (!bytes) return std::nullopt;
  // The input is cut at kMaxRoute, so a longer declared length is never followed.
  std::span<const uint8_t> b(bytes, std::min(length, kMaxRoute));
  zq::bytes::Reader r(b);
  if (r.read<uint8_t>() != kRouteFrontPort) return std::nullopt;
  const uint8_t n = r.read<uint8_t>();
  auto addr = r.take(n);
  // Checked after take, so both a short buffer and an empty address fail.
  if (!r.ok() || n == 0) return std::nullopt;
  if (n % 2) r.skip(1);
  if (!r.ok()) return std::nullopt;
  Route route;
  route.address.assign(addr.begin(), addr.end());
  auto rest = r.rest();
  // Only whole port segments follow (backplane slots, or hops with longer
  // link addresses to further nodes), each padded to an even length.
  if (rest.size() % 2) return std::nullopt;
  zq::bytes::Reader hops(rest);
  while (hops.remaining() > 0) {
    const uint8_t first = hops.read<uint8_t>();
    if ((first & cip::kSegTypeMask) != cip::kSegPort) return std::nullopt;
    // With the extended-link flag, the link length comes from the next byte; otherwise the link is
    // a single byte. A plain two-byte segment uses 1 + 1 = 2 bytes and needs no pad.
    const size_t link = (first & cip::kPortExtendedLink) ? hops.read<uint8_t>() : 1;
    size_t used = (first & cip::kPortExtendedLink) ? 2 : 1;
    if ((first & cip::kPortIdMask) == 0x0F) {  // port 15: a u16 port follows
      hops.skip(2);
      used += 2;
    }
    hops.skip(link);
    used += link;
    if (used % 2) hops.skip(1);
    if (!hops.ok() || link == 0) return std::nullopt;
  }
  route.backplane.assign(rest.begin(), rest.end());
  return route;
}

// The data item of a SendRRData / SendUnitData reply (and the address item's
// data), bounded by the frame.
std::optional<std::pair<Bytes, Bytes>> reply_items(std::span<const uint8_t> b) {
  // The first item is always taken as the address. Data is the last item of a connected or
  // unconnected data type, and is empty if there is none.
  zq::bytes::Reader r(b);
  r.skip(enip::kMessagePrefixSize);
  const uint16_t count = r.read<uint16_t>();
  if (!r.ok() || count < 2 || count > enip::kMaxItems) return std::nullopt;
  Bytes address, data;
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t type = r.read<uint16_t>();
    const uint16_t len = r.read<uint16_t>();
    auto item = r.take(len);
    if (!r.ok()) return std::nullopt;
    if (i == 0) address.assign(item.begin(), item.end());
    if (type == enip::kItemConnectedData || type == enip::kItemUnconnectedData) data.assign(item.begin(), item.end());
  }
  return std::make_pair(address, data);
}

// got may never exceed declared. Each item header gives its data length in its second u16, and the
// reach grows one item at a time.
std::optional<size_t> reply_data_reach(std::span<const uint8_t> got, size_t declared) {
  if (got.size() > declared) return std::nullopt;
  // Asks for `end` bytes, or refuses when they run past the declared length.
  auto need = [&](size_t end) -> std::optional<size_t> {
    if (end > declared) return std::nullopt;
    return end;
  };
  const size_t prefix = enip::kMessagePrefixSize + sizeof(uint16_t);
  // Until the item count has arrived, the answer is the prefix size, provided the declared length
  // can hold it.
  if (got.size() < prefix) return need(prefix);
  const uint16_t count = zq::bytes::get<uint16_t>(got, enip::kMessagePrefixSize);
  if (count < 2 || count > enip::kMaxItems) return std::nullopt;
  size_t pos = prefix;
  for (uint16_t i = 0; i < count; ++i) {
    if (got.size() < pos + enip::kItemHeaderSize) return need(pos + enip::kItemHeaderSize);
    pos += enip::kItemHeaderSize + zq::bytes::get<uint16_t>(got, pos + 2);
    if (pos > declared) return std::nullopt;
    // The item runs past the bytes received, so its end is the next amount to wait for.
    if (got.size() < pos) return pos;
  }
  if (pos != declared) return std::nullopt;  // the items end before the frame does
  return pos;
}

// The extended status count is a byte, and that many u16 words follow. Whatever remains is the
// data.
std::optional<CipReply> parse_cip_reply(std::span<const uint8_t> b) {
  zq::bytes::Reader r(b);
  CipReply c;
  r.skip(2);  // service | 0x80, reserved
  c.general = r.read<uint8_t>();
  const uint8_t n = r.read<uint8_t>();
  for (uint8_t i = 0; i < n && r.ok(); ++i) c.extended.push_back(r.read<uint16_t>());
  if (!r.ok()) return std::nullopt;
  auto rest = r.rest();
  c.data.assign(rest.begin(), rest.end());
  return c;
}

// The id length counts its own byte, so id_length - 1 more bytes are skipped. The command must
// carry the reply bit.
std::optional<PcccReply> parse_pccc_reply(std::span<const uint8_t> b) {
  zq::bytes::Reader r(b);
  const uint8_t id_length = r.read<uint8_t>();
  if (!r.ok() || id_length < pccc::kRequesterIdMin) return std::nullopt;
  r.skip(id_length - 1u);
  PcccReply p;
  p.command = r.read<uint8_t>();
  p.status = r.read<uint8_t>();
  p.tns = r.read<uint16_t>();
  if (!r.ok() || !(p.command & pccc::kReplyBit)) return std::nullopt;
  if (p.status == pccc::kStsExtended) {
    p.extended = r.read<uint8_t>();
    if (!r.ok()) return std::nullopt;
  }
  auto rest = r.rest();
  p.data.assign(rest.begin(), rest.end());
  return p;
}

}  // namespace zq::kbl::detail

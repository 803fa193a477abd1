// The bytes libkbl32.so reads from outside: the route of a target or a
// station-address block (written by callers, copied around as flat blocks)
// and the EtherNet/IP replies of the devices. Each reader takes exactly the
// bytes it is given and never reads past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zq::kbl::detail {

struct Route {
  std::string address;             // alias or "a.b.c.d[:port]"
  std::vector<uint8_t> backplane;  // the port segments after the first (may be empty)
};
// The route bytes of a target or a kind-110 block (bounded by length).
std::optional<Route> parse_route(const uint8_t* bytes, size_t length);

// The address item's data and the data item of a SendRRData / SendUnitData
// reply's data (after the encapsulation header), bounded by it.
std::optional<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> reply_items(std::span<const uint8_t> b);

// How far the data of a SendRRData / SendUnitData reply reaches, read as it
// arrives: `got` holds the first bytes of the data, `declared` the length the
// encapsulation header gave. The number of data bytes to have before asking
// again (more than got.size()), or got.size() once the items end exactly at
// the declared length; nullopt when the data cannot be a reply: too few or
// too many items, or items that run past the declared length or end before
// it. A reader that stops there never waits for bytes a reply does not have.
std::optional<size_t> reply_data_reach(std::span<const uint8_t> got, size_t declared);

// A CIP reply: general status, extended status words, the data after them.
struct CipReply {
  uint8_t general = 0;
  std::vector<uint16_t> extended;
  std::vector<uint8_t> data;
};
std::optional<CipReply> parse_cip_reply(std::span<const uint8_t> b);

// The data of an Execute PCCC reply: the requester id (its first byte the
// id's length, counting itself, at least 7), then CMD | 0x40, STS, TNS and
// the reply data; after STS 0xF0 the first byte is the extended status.
struct PcccReply {
  uint8_t command = 0;
  uint8_t status = 0;
  uint16_t tns = 0;
  uint8_t extended = 0;
  std::vector<uint8_t> data;
};
std::optional<PcccReply> parse_pccc_reply(std::span<const uint8_t> b);

}  // namespace zq::kbl::detail

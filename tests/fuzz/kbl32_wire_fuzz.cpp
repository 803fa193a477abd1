// The communication server stand-in's readers of outside bytes: the route of
// a target or station-address block, and a device's SendRRData/SendUnitData
// reply data (how far its items reach, read as it arrives) with the CIP reply
// inside it.
//
// Input: a selector byte (0 a route, kSelectPccc an Execute PCCC reply's
// data, otherwise reply data), then the bytes,
// handed over in a heap block of exactly their size so a read past them is
// seen.
#include <cstring>
#include <memory>

#include "formats/enip_wire.h"
#include "interfaces/outside/kbl32.h"
#include "standins/kbl32/kbl32_wire.h"
#include "tests/fuzz/fuzz.h"

namespace kbl = zq::kbl;
constexpr uint8_t kSelectPccc = 0x50;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const uint8_t selector = in.u8();
  const std::span<const uint8_t> rest = in.rest();
  std::unique_ptr<uint8_t[]> exact(new uint8_t[rest.empty() ? 1 : rest.size()]);
  if (!rest.empty()) std::memcpy(exact.get(), rest.data(), rest.size());
  const std::span<const uint8_t> bytes(exact.get(), rest.size());

  if (selector == 0) {
    if (auto route = kbl::detail::parse_route(bytes.data(), bytes.size())) {
      ZQFUZZ_CHECK(!route->address.empty() && route->address.size() + 2 <= kbl::kMaxRoute);
      ZQFUZZ_CHECK(route->backplane.size() % 2 == 0 && route->backplane.size() <= kbl::kMaxRoute);
    }
    return 0;
  }
  if (selector == kSelectPccc) {
    if (auto reply = kbl::detail::parse_pccc_reply(bytes)) {
      ZQFUZZ_CHECK(bytes.size() >= 7u + 4u && reply->data.size() + 11u <= bytes.size());
      ZQFUZZ_CHECK((reply->command & 0x40) != 0);
    }
    return 0;
  }
  // Read as it arrives: each answer asks for more than it was given and no
  // more than declared, and the whole data is a reply only when its items
  // fill it exactly.
  for (size_t got = 0; got < bytes.size();) {
    auto reach = kbl::detail::reply_data_reach(bytes.first(got), bytes.size());
    if (!reach) break;
    ZQFUZZ_CHECK(*reach > got && *reach <= bytes.size());
    got = *reach;
  }
  if (auto reach = kbl::detail::reply_data_reach(bytes, bytes.size())) {
    ZQFUZZ_CHECK(*reach == bytes.size());
    ZQFUZZ_CHECK(kbl::detail::reply_items(bytes).has_value());
  }
  if (auto items = kbl::detail::reply_items(bytes)) {
    ZQFUZZ_CHECK(items->first.size() <= bytes.size() && items->second.size() <= bytes.size());
    if (auto reply = kbl::detail::parse_cip_reply(items->second)) {
      ZQFUZZ_CHECK(4 + reply->extended.size() * 2 + reply->data.size() == items->second.size());
    }
  }
  return 0;
}

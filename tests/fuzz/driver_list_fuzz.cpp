// Entries of the communication server's driver list: the form to read
// (basic or extended) and the entry bytes. Names read from an entry stay
// inside it; an entry cut short is refused.
//
// Input: one byte (bit 0: extended form), then the entry bytes.
#include <string>

#include "comm/messaging/commutil.h"
#include "interfaces/outside/kbl32.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const bool extended = (in.take<uint8_t>() & 1) != 0;
  const std::span<const uint8_t> entry = in.rest();
  const auto e = zc::read_driver_list_entry(entry, extended);
  const size_t need = extended ? zq::kbl::kDriverEntryExtendedSize : zq::kbl::kDriverEntryBasicSize;
  if (entry.size() < need) {
    if (e) std::abort();
    return 0;
  }
  if (!e) std::abort();
  if (e->driverName.size() > (extended ? zq::kbl::kDrvDriverNameSize : need - zq::kbl::kDrvOffBasicName)) std::abort();
  if (e->serverName.size() > zq::kbl::kDrvServerNameSize) std::abort();
  if (!extended && (!e->serverName.empty() || e->handle || e->mtu)) std::abort();
  return 0;
}

// The tag-based group's read packets and trend object attribute replies, as
// a controller (or anything on the wire pretending to be one) sends them.
//
// Input: u8 driver count (up to 10), per driver u8 value bytes; then u8 kind
// (0: a read packet, 1: an attribute reply, 2: a set reply) and the bytes.
// Promises: records are handed over whole and inside the packet, in order
// and back to back; a walk that says complete used every byte; tick times
// are finite; attribute values lie inside the reply and have their size.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "acquisition/wkto/wkto_records.h"
#include "tests/fuzz/fuzz.h"

namespace {

namespace wk = zq::wkto;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

void write_seed(const fs::path& folder, const std::string& name, const Bytes& b) {
  std::ofstream(folder / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  zqfuzz::seed_empty_folder(argc, argv, [](const fs::path& folder) {
    // Two drivers of 8 and 4 bytes; records of each, one with the overflow mark.
    write_seed(folder, "packet",
               {2, 8, 4, 0, 1, 0, 10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFD, 0xFF, 20, 0, 0, 0, 9, 9, 9, 9});
    write_seed(folder, "packet_cut", {1, 4, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2});
    write_seed(folder, "attributes", {0, 1, 2, 0, 1, 0, 0, 0, 0x10, 0x27, 0, 0, 5, 0, 0, 0, 0});
    write_seed(folder, "set_reply", {0, 2, 2, 0, 1, 0, 0, 0, 5, 0, 0, 0});
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const uint8_t drivers = uint8_t(in.u8() % 11);
  std::vector<int> sizes;
  for (uint8_t i = 0; i < drivers; ++i) sizes.push_back(in.u8());
  const uint8_t kind = uint8_t(in.u8() % 3);
  const std::span<const uint8_t> bytes = in.rest();
  if (kind == 0) {
    size_t used = 0;
    wk::TickClock clock;
    const wk::WalkEnd end = wk::WalkTrendRecords(
        bytes, [&](uint16_t id) { return id >= 1 && id <= sizes.size() ? sizes[id - 1] : -1; },
        [&](const wk::RecordHeader& h, std::span<const uint8_t> values) {
          ZQFUZZ_CHECK(h.driver_id >= 1 && h.driver_id <= sizes.size());
          ZQFUZZ_CHECK(values.size() == size_t(sizes[h.driver_id - 1]));
          // Back to back: the values follow this record's header right after the last record.
          ZQFUZZ_CHECK(values.data() == bytes.data() + used + wk::kRecordHeaderSize);
          used += wk::kRecordHeaderSize + values.size();
          ZQFUZZ_CHECK(used <= bytes.size());
          ZQFUZZ_CHECK(std::isfinite(clock.Convert(h.tick) + clock.base()));
          return true;
        });
    if (end == wk::WalkEnd::complete) ZQFUZZ_CHECK(used == bytes.size());
  } else if (kind == 1) {
    wk::ParseAttributeReply(bytes, [&](uint16_t id, std::span<const uint8_t> v) {
      ZQFUZZ_CHECK(v.size() == size_t(wk::AttributeSize(id)));
      ZQFUZZ_CHECK(v.data() >= bytes.data() && v.data() + v.size() <= bytes.data() + bytes.size());
    });
  } else {
    wk::CheckSetAttributeReply(bytes, uint16_t(drivers));
  }
  return 0;
}

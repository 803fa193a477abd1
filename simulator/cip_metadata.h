// The metadata object (class 0x349) of a simulated controller: a store of
// metadata values, each filed under a target value object path (12 bytes),
// a qualifier text, a locale and a metadata instance, and numbered by the
// controller with a MUID (1, 2, ... in the order values are first added).
//
// Every service moves its bytes in fragments, each request starting with an
// 8-byte fragmentation header (u8 version 1, u8 packet type: 1 first, 0
// middle, 2 last, 3 single, 4 abort; u16 object data; u32 total size in a
// first or single write packet, else the byte offset / the bytes received).
//   - Add Values 0x4F (a write): the fragments are gathered per client until
//     the last (or single) one, then the add request is applied; earlier
//     fragments answer no data, the last one the add reply (u16 count, one
//     u8 status per value). A path instance other than 0 marks a request of
//     one value (no count, no locale-free instance field).
//   - Query Value With MUID 0x51, Query Value 0x52, Query Full 0x53 (reads):
//     a first request computes the whole reply; each request answers a
//     header and the next piece from the offset it names (as much as the
//     transport carries), type single, first, middle or last.
// Values are stored as they come (compressed string texts stay compressed).
//
// Choices the clients see:
//   - adding a value under the same path, qualifier, locale and instance
//     again replaces it and keeps its MUID; a value with metadata instance 0
//     is refused with status 0x20, a value past the store's capacity with
//     0x02 (the values before it stay added);
//   - an add request that does not parse answers general status 0x13 (cut
//     short) or 0x20 (a value type other than 1 to 4, a data type outside the
//     numeric table) and adds nothing;
//   - a write fragment whose offset is not the bytes gathered so far, or that
//     would pass the announced total, answers 0x0C and drops the transfer; an
//     abort packet drops it and answers success;
//   - a MUID the store does not hold answers record status 0x05; a query
//     value that matches nothing answers general status 0x16; a full query on
//     an instance other than 0 answers 0x16.
#pragma once

#include <cstdint>
#include <memory>

#include "simulator/cip_router.h"

namespace zq::sim {

inline constexpr uint16_t kMetadataClass = 0x349;
inline constexpr size_t kMetadataFragmentHeader = 8;
inline constexpr size_t kMetadataIoiSize = 12;
inline constexpr uint8_t kMetadataAddValues = 0x4F;
inline constexpr uint8_t kMetadataQueryWithMuid = 0x51;
inline constexpr uint8_t kMetadataQueryValue = 0x52;
inline constexpr uint8_t kMetadataQueryFull = 0x53;
inline constexpr size_t kMetadataDefaultCapacity = 100000;

// Fragment packet types.
enum MetadataPacket : uint8_t {
  kFragmentMiddle = 0,
  kFragmentFirst = 1,
  kFragmentLast = 2,
  kFragmentSingle = 3,
  kFragmentAbort = 4
};

class ZQSIM_API MetadataObject : public CipObject {
 public:
  explicit MetadataObject(size_t capacity = kMetadataDefaultCapacity);
  ~MetadataObject() override;
  MetadataObject(const MetadataObject&) = delete;
  MetadataObject& operator=(const MetadataObject&) = delete;

  CipReply serve(const CipRequest& request, const CipContext& context) override;

  size_t value_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zq::sim

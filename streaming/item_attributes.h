// The item attribute record (4596 bytes) that an item returns from
// GetItemAttributes as the raw bytes of a BSTR: the fields streaming reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zq::stream {

inline constexpr size_t kItemAttributesSize = 4596;
namespace itemattr {
inline constexpr size_t kName = 0;           // WCHAR[256]
inline constexpr size_t kConvertedName = 512;
inline constexpr size_t kAlias = 1024;
inline constexpr size_t kAccessPath = 1536;
inline constexpr size_t kDataType = 2052;    // i32
inline constexpr size_t kDataSize = 2056;    // i32
inline constexpr size_t kMask = 2064;        // u32
inline constexpr size_t kExpression = 2068;
inline constexpr size_t kTbtIndex = 4072;    // i32
}  // namespace itemattr

// What streaming keeps of the record.
struct ItemAttributes {
  int32_t tbt_index = -1;
  int32_t data_type = -1;
  int32_t data_size = -1;
};

// Reads the fields from a record of `size` bytes: false when the record is
// shorter than its size (nothing read).
inline bool read_item_attributes(const void* data, size_t size, ItemAttributes* out) {
  if (data == nullptr || size < kItemAttributesSize) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  std::memcpy(&out->tbt_index, p + itemattr::kTbtIndex, 4);
  std::memcpy(&out->data_type, p + itemattr::kDataType, 4);
  std::memcpy(&out->data_size, p + itemattr::kDataSize, 4);
  return true;
}

}  // namespace zq::stream

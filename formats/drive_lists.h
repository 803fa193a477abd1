// The drive tools' trend data server's two byte images, stated once for both
// sides: the drive trend group (acquisition/hxms/) builds item lists and
// reads value lists; the drive tools' stand-in (standins/drives/) reads item
// lists and builds value lists.
//
// Item list (a byte BSTR, read by SysStringByteLen; little-endian):
//   u32 entry count, then the entries back to back, each
//   u32 station, u32 period (ms), u32 flags, u32 count, count x u32 parameter
//   number = 16 + 4 x count bytes.
// A list or an entry shorter than its counts say is refused (and a count
// past an int); a longer image is read to its counts.
//
// Value list (what the data server hands its callback): one 20-byte value
// entry per listed parameter, in the entry's order:
//   +0  i32 status (kHasValue, or kNoValue: an invalid entry or no such parameter)
//   +4  i32 value
//   +8  i32 parameter number
//   +12 i64 sample time (Unix ms)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "formats/bytes.h"

namespace zq::drives {

// ---------------------------------------------------------------------------
// Item list.
inline constexpr size_t kListHeaderSize = 4;  // u32 entry count
inline constexpr size_t kEntryHeaderSize = 16;
inline constexpr size_t kParameterSize = 4;
namespace entry {
inline constexpr size_t kStation = 0;      // u32
inline constexpr size_t kPeriod = 4;       // u32 ms
inline constexpr size_t kFlags = 8;        // u32
inline constexpr size_t kCount = 12;       // u32 parameters that follow
inline constexpr size_t kParameters = 16;  // count x u32
}  // namespace entry
static_assert(entry::kParameters == kEntryHeaderSize);

struct ItemListEntry {
  uint32_t station = 0;
  uint32_t period_ms = 0;
  uint32_t flags = 0;
  std::vector<int32_t> parameters;

  size_t image_size() const { return kEntryHeaderSize + kParameterSize * parameters.size(); }
  bool operator==(const ItemListEntry&) const = default;
};

// Appends the entry's image.
void append_entry(const ItemListEntry& e, std::vector<uint8_t>* out);
// The image of a list of these entries.
std::vector<uint8_t> encode_item_list(std::span<const ItemListEntry> entries);

// One entry from the front of `in`: false (nothing set) when the bytes are
// shorter than its header or than its count says, or the count is past an
// int. *used (when given) receives the bytes the entry takes.
bool decode_entry(std::span<const uint8_t> in, ItemListEntry* out, size_t* used = nullptr);
// A whole list: false (nothing set) when the image holds no entry count or
// is shorter than its counts say.
bool decode_item_list(std::span<const uint8_t> in, std::vector<ItemListEntry>* out);

// ---------------------------------------------------------------------------
// Value list.
inline constexpr int32_t kHasValue = 0;
inline constexpr int32_t kNoValue = -1;

template <class Byte>
class ValueEntryT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = 20;
  static constexpr size_t kStatus = 0;     // i32
  static constexpr size_t kValue = 4;      // i32
  static constexpr size_t kParameter = 8;  // i32
  static constexpr size_t kTime = 12;      // i64 Unix ms

  explicit ValueEntryT(Byte* p) : B(p, kSize) {}

  int32_t status() const { return this->template get<int32_t>(kStatus); }
  bool has_value() const { return status() != kNoValue; }
  int32_t value() const { return this->template get<int32_t>(kValue); }
  int32_t parameter() const { return this->template get<int32_t>(kParameter); }
  int64_t time_ms() const { return this->template get<int64_t>(kTime); }

  void set_status(int32_t v) const { this->put(kStatus, v); }
  void set_value(int32_t v) const { this->put(kValue, v); }
  void set_parameter(int32_t v) const { this->put(kParameter, v); }
  void set_time_ms(int64_t v) const { this->put(kTime, v); }
};
using ValueEntryView = ValueEntryT<const uint8_t>;
using ValueEntryRef = ValueEntryT<uint8_t>;

// Bytes of a value list of `count` entries.
constexpr size_t value_list_size(size_t count) { return count * ValueEntryView::kSize; }
// Entry k of a value list of `count` entries at `entries` (nothing outside).
inline std::optional<ValueEntryView> value_at(const uint8_t* entries, size_t count, size_t k) {
  if (k >= count) return std::nullopt;
  return bytes::view_at<ValueEntryView>(entries, value_list_size(count), k * ValueEntryView::kSize);
}
inline std::optional<ValueEntryRef> value_at(uint8_t* entries, size_t count, size_t k) {
  if (k >= count) return std::nullopt;
  return bytes::view_at<ValueEntryRef>(entries, value_list_size(count), k * ValueEntryRef::kSize);
}

}  // namespace zq::drives

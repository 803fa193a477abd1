// The item attribute record: one statement of its byte image for every writer
// and reader (the item, the user group's comparison of items, the control
// system's placement and configuration file, the trend groups).
//
// 4596 bytes, little-endian, zero-filled first. Texts are UTF-16LE, cut to
// their character bound (never inside a surrogate pair) and zero-terminated:
//
//   offset  size  field
//      0     512  item name, at most 255 characters
//    512     512  converted item name, at most 255 characters
//   1024     512  alias, at most 255 characters
//   1536     512  access path, at most 255 characters
//   2048       4  active (int32)
//   2052       4  data type (int32)
//   2056       4  data size (int32)
//   2060       4  data value (int32)
//   2064       4  data mask (uint32)
//   2068    1002  expression, at most 500 characters
//   3070    1002  reserved text, at most 500 characters (empty)
//   4072       4  TBT index (int32)
//   4076       4  trend-group type (int32)
//   4080     512  trend-group name, at most 255 characters
//   4592       4  module type (int32)
//
// Across interfaces the record travels as a BSTR of 2298 UTF-16 units whose
// bytes are the record. A BSTR shorter than 4596 bytes is refused with
// E_INVALIDARG; a longer one is read to 4596 bytes. Every field is read and
// written through the byte layer (formats/bytes.h): nothing reads past the
// bytes it is given, and nothing casts a buffer to a struct.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "formats/bytes.h"
#include "formats/item_types.h"
#include "platform/com/oleauto.h"
#include "platform/types.h"

namespace zq::item_attr {

// ---------------------------------------------------------------------------
// Sizes.
inline constexpr size_t kSize = 4596;
inline constexpr size_t kBstrUnits = kSize / 2;  // 2298 UTF-16 units
inline constexpr size_t kNameFieldBytes = 512;
inline constexpr size_t kNameChars = 255;
inline constexpr size_t kExpressionFieldBytes = 1002;
inline constexpr size_t kExpressionChars = 500;

// Field offsets.
namespace off {
inline constexpr size_t kItemName = 0;           // 512 bytes text
inline constexpr size_t kConvertedName = 512;    // 512 bytes text
inline constexpr size_t kAlias = 1024;           // 512 bytes text
inline constexpr size_t kAccessPath = 1536;      // 512 bytes text
inline constexpr size_t kActive = 2048;          // int32
inline constexpr size_t kDataType = 2052;        // int32
inline constexpr size_t kDataSize = 2056;        // int32
inline constexpr size_t kDataValue = 2060;       // int32
inline constexpr size_t kDataMask = 2064;        // uint32
inline constexpr size_t kExpression = 2068;      // 1002 bytes text
inline constexpr size_t kReservedText = 3070;    // 1002 bytes text
inline constexpr size_t kTBTIndex = 4072;        // int32
inline constexpr size_t kTrendGroupType = 4076;  // int32
inline constexpr size_t kTrendGroupName = 4080;  // 512 bytes text
inline constexpr size_t kModuleType = 4592;      // int32
}  // namespace off

static_assert(off::kConvertedName == off::kItemName + kNameFieldBytes);
static_assert(off::kActive == off::kAccessPath + kNameFieldBytes);
static_assert(off::kReservedText == off::kExpression + kExpressionFieldBytes);
static_assert(off::kTBTIndex == off::kReservedText + kExpressionFieldBytes);
static_assert(off::kModuleType == off::kTrendGroupName + kNameFieldBytes);
static_assert(off::kModuleType + 4 == kSize);
static_assert(kNameChars == bytes::text_capacity(kNameFieldBytes));
static_assert(kExpressionChars == bytes::text_capacity(kExpressionFieldBytes));

// ---------------------------------------------------------------------------
// The record's fields as values. The defaults are those of a new item.
struct ItemAttributes {
  std::u16string item_name;
  std::u16string converted_name;
  std::u16string alias;
  std::u16string access_path;
  int32_t active = 0;
  int32_t data_type = kDataTypeSigned;
  int32_t data_size = 4;
  int32_t data_value = 0;
  uint32_t data_mask = 0;
  std::u16string expression;
  std::u16string reserved_text;
  int32_t tbt_index = -1;
  int32_t trend_group_type = kNoTrendGroup;
  std::u16string trend_group_name;
  int32_t module_type = 0;

  bool operator==(const ItemAttributes&) const = default;
};

using Record = std::array<uint8_t, kSize>;

// Builder: the record of the given fields (zero-filled first, texts cut at
// their bounds).
inline Record build(const ItemAttributes& a) {
  Record r{};
  const std::span<uint8_t> b(r);
  bytes::store_text(b, off::kItemName, kNameFieldBytes, a.item_name);
  bytes::store_text(b, off::kConvertedName, kNameFieldBytes, a.converted_name);
  bytes::store_text(b, off::kAlias, kNameFieldBytes, a.alias);
  bytes::store_text(b, off::kAccessPath, kNameFieldBytes, a.access_path);
  bytes::store(b, off::kActive, a.active);
  bytes::store(b, off::kDataType, a.data_type);
  bytes::store(b, off::kDataSize, a.data_size);
  bytes::store(b, off::kDataValue, a.data_value);
  bytes::store(b, off::kDataMask, a.data_mask);
  bytes::store_text(b, off::kExpression, kExpressionFieldBytes, a.expression);
  bytes::store_text(b, off::kReservedText, kExpressionFieldBytes, a.reserved_text);
  bytes::store(b, off::kTBTIndex, a.tbt_index);
  bytes::store(b, off::kTrendGroupType, a.trend_group_type);
  bytes::store_text(b, off::kTrendGroupName, kNameFieldBytes, a.trend_group_name);
  bytes::store(b, off::kModuleType, a.module_type);
  return r;
}

// Read-only view of a record. valid() is false when fewer than kSize bytes
// were given; every getter of an invalid view answers the empty text or 0.
class View {
 public:
  View() = default;
  explicit View(std::span<const uint8_t> bytes)
      : bytes_(bytes.size() >= kSize ? bytes.first(kSize) : std::span<const uint8_t>{}) {}
  bool valid() const { return bytes_.size() == kSize; }
  std::span<const uint8_t> bytes() const { return bytes_; }

  std::u16string item_name() const { return text(off::kItemName, kNameFieldBytes); }
  std::u16string converted_name() const { return text(off::kConvertedName, kNameFieldBytes); }
  std::u16string alias() const { return text(off::kAlias, kNameFieldBytes); }
  std::u16string access_path() const { return text(off::kAccessPath, kNameFieldBytes); }
  int32_t active() const { return i32(off::kActive); }
  int32_t data_type() const { return i32(off::kDataType); }
  int32_t data_size() const { return i32(off::kDataSize); }
  int32_t data_value() const { return i32(off::kDataValue); }
  uint32_t data_mask() const { return bytes::get<uint32_t>(bytes_, off::kDataMask); }
  std::u16string expression() const { return text(off::kExpression, kExpressionFieldBytes); }
  std::u16string reserved_text() const { return text(off::kReservedText, kExpressionFieldBytes); }
  int32_t tbt_index() const { return i32(off::kTBTIndex); }
  int32_t trend_group_type() const { return i32(off::kTrendGroupType); }
  std::u16string trend_group_name() const { return text(off::kTrendGroupName, kNameFieldBytes); }
  int32_t module_type() const { return i32(off::kModuleType); }

  ItemAttributes fields() const {
    ItemAttributes a;
    a.item_name = item_name();
    a.converted_name = converted_name();
    a.alias = alias();
    a.access_path = access_path();
    a.active = active();
    a.data_type = data_type();
    a.data_size = data_size();
    a.data_value = data_value();
    a.data_mask = data_mask();
    a.expression = expression();
    a.reserved_text = reserved_text();
    a.tbt_index = tbt_index();
    a.trend_group_type = trend_group_type();
    a.trend_group_name = trend_group_name();
    a.module_type = module_type();
    return a;
  }

 private:
  // The text up to its first zero unit, at most the field's character bound
  // (a foreign field without a terminator is read to the bound).
  std::u16string text(size_t offset, size_t field_bytes) const {
    std::u16string s = bytes::load_text(bytes_, offset, field_bytes);
    if (s.size() > bytes::text_capacity(field_bytes)) s.resize(bytes::text_capacity(field_bytes));
    return s;
  }
  int32_t i32(size_t offset) const { return bytes::get<int32_t>(bytes_, offset); }
  std::span<const uint8_t> bytes_;
};

// ---------------------------------------------------------------------------
// BSTR carriage.

// A new BSTR of kBstrUnits units whose bytes are the record; null when out
// of memory.
inline BSTR to_bstr(std::span<const uint8_t, kSize> record) {
  return SysAllocStringByteLen(reinterpret_cast<const char*>(record.data()), UINT(kSize));
}
inline BSTR to_bstr(const ItemAttributes& a) {
  const Record r = build(a);
  return to_bstr(std::span<const uint8_t, kSize>(r));
}

// The record's bytes inside a BSTR (by its byte length, never by its
// terminator): E_INVALIDARG for a null BSTR or one shorter than kSize bytes;
// a longer one gives its first kSize bytes.
inline HRESULT from_bstr(BSTR bstr, View* out) {
  if (!out) return E_INVALIDARG;
  *out = View();
  if (!bstr || SysStringByteLen(bstr) < kSize) return E_INVALIDARG;
  *out = View(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bstr), kSize));
  return S_OK;
}
inline HRESULT from_bstr(BSTR bstr, ItemAttributes* out) {
  if (!out) return E_INVALIDARG;
  View v;
  const HRESULT hr = from_bstr(bstr, &v);
  if (hr != S_OK) return hr;
  *out = v.fields();
  return S_OK;
}

}  // namespace zq::item_attr

// The trend record: the layout that ring files and stream files share.
//   i32 count of values still missing (0 = complete)
//   f64 time in milliseconds since 1970
//   then 6-byte entries {u8 data type, u8 status, 4-byte value}
// A single-output record of S columns is 12 + 6 x S bytes.
//
// The layout is stated once, in the ring-file module (formats/tbt_format.h);
// these are the stream side's accessors over it (the names TrendRecord* /
// TrendTagValue follow the record's own names).
#pragma once

#include <cstdint>
#include <optional>

#include "formats/bytes.h"
#include "formats/tbt_format.h"

namespace zq::tbs {

inline constexpr size_t kTrendRecordHeadSize = tbt::kRecordHeaderSize;
inline constexpr size_t kTrendTagValueSize = tbt::kEntrySize;
static_assert(tbt::rec::kEntries == kTrendRecordHeadSize);

// Data types and statuses of an entry.
inline constexpr uint8_t kTagTypeInt32 = kDataTypeSigned, kTagTypeFloat = tbt::kTypeFloat;
inline constexpr uint8_t kTagGood = tbt::kStatusGood, kTagMissing = tbt::kStatusMissing,
                         kTagNoComm = tbt::kStatusNoCommunication, kTagNoValue = tbt::kStatusPastPersistence;

// One 6-byte entry.
template <class Byte>
class TrendTagValueT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = kTrendTagValueSize;
  explicit TrendTagValueT(Byte* p) : B(p, kSize) {}

  uint8_t type() const { return this->template get<uint8_t>(tbt::ent::kType); }
  uint8_t status() const { return this->template get<uint8_t>(tbt::ent::kStatus); }
  uint32_t raw() const { return this->template get<uint32_t>(tbt::ent::kValue); }
  // The value as triggers compare it: type 2 a float, type 1 signed 32-bit,
  // any other type unsigned 32-bit; returned as a 32-bit float.
  float as_float() const {
    if (type() == kTagTypeFloat) return this->template get<float>(tbt::ent::kValue);
    if (type() == kTagTypeInt32) return static_cast<float>(this->template get<int32_t>(tbt::ent::kValue));
    return static_cast<float>(raw());
  }

  void set(uint8_t type, uint8_t status, uint32_t raw) const requires(!std::is_const_v<Byte>) {
    this->put(tbt::ent::kType, type);
    this->put(tbt::ent::kStatus, status);
    this->put(tbt::ent::kValue, raw);
  }
  // Type 1, status 3, value 0: the entry that no item fills.
  void set_empty() const requires(!std::is_const_v<Byte>) { set(kTagTypeInt32, kTagNoValue, 0); }
};
using TrendTagValueView = TrendTagValueT<const uint8_t>;
using TrendTagValueRef = TrendTagValueT<uint8_t>;

// One record of `entries` entries; the caller has checked that
// kTrendRecordHeadSize + 6 x entries bytes are there (the file scans give
// record sizes whose entries fit).
template <class Byte>
class TrendRecordT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  TrendRecordT(Byte* p, uint32_t entries) : B(p, size_for(entries)), entries_(entries) {}

  static constexpr size_t size_for(uint64_t entries) { return kTrendRecordHeadSize + kTrendTagValueSize * entries; }
  uint32_t entries() const { return entries_; }

  int32_t missing() const { return this->template get<int32_t>(tbt::rec::kCountdown); }
  double time() const { return this->template get<double>(tbt::rec::kTime); }
  // Entry i; entries outside the record give an empty optional.
  std::optional<TrendTagValueT<Byte>> entry(uint32_t i) const {
    if (i >= entries_) return std::nullopt;
    return TrendTagValueT<Byte>(
        this->at(kTrendRecordHeadSize + kTrendTagValueSize * static_cast<size_t>(i), kTrendTagValueSize));
  }

  void set_missing(int32_t v) const { this->put(tbt::rec::kCountdown, v); }
  void set_time(double v) const { this->put(tbt::rec::kTime, v); }

 private:
  uint32_t entries_;
};
using TrendRecordView = TrendRecordT<const uint8_t>;
using TrendRecordRef = TrendRecordT<uint8_t>;

}  // namespace zq::tbs

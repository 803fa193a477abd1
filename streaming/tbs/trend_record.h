// The trend record: the layout that ring files and stream files share.
//   i32 count of values still missing (0 = complete)
//   f64 time in milliseconds since 1970
//   then 6-byte entries {u8 data type, u8 status, 4-byte value}
// A single-output record of S columns is 12 + 6 x S bytes.
//
// These accessors are self-contained on purpose; the ring-file module states
// the same layout, and the two are meant to be folded into one later (the
// names TrendRecord* / TrendTagValue follow the record's own names).
#pragma once

#include <cstdint>

#include "streaming/tbs/tbs_bytes.h"

namespace zq::tbs {

inline constexpr size_t kTrendRecordHeadSize = 12;
inline constexpr size_t kTrendTagValueSize = 6;

// Data types and statuses of an entry.
inline constexpr uint8_t kTagTypeInt32 = 1, kTagTypeFloat = 2;
inline constexpr uint8_t kTagGood = 0, kTagMissing = 1, kTagNoComm = 2, kTagNoValue = 3;

// One 6-byte entry.
template <class Byte>
class TrendTagValueT : public ByteRecord<Byte> {
  using B = ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = kTrendTagValueSize;
  explicit TrendTagValueT(Byte* p) : B(p) {}

  uint8_t type() const { return this->p_[0]; }
  uint8_t status() const { return this->p_[1]; }
  uint32_t raw() const { return this->template get<uint32_t>(2); }
  // The value as triggers compare it: type 2 a float, type 1 signed 32-bit,
  // any other type unsigned 32-bit; returned as a 32-bit float.
  float as_float() const {
    if (type() == kTagTypeFloat) return this->template get<float>(2);
    if (type() == kTagTypeInt32) return static_cast<float>(this->template get<int32_t>(2));
    return static_cast<float>(raw());
  }

  void set(uint8_t type, uint8_t status, uint32_t raw) const
    requires(!std::is_const_v<Byte>)
  {
    this->p_[0] = type;
    this->p_[1] = status;
    this->put(2, raw);
  }
  // Type 1, status 3, value 0: the entry that no item fills.
  void set_empty() const
    requires(!std::is_const_v<Byte>)
  {
    set(kTagTypeInt32, kTagNoValue, 0);
  }
};
using TrendTagValueView = TrendTagValueT<const uint8_t>;
using TrendTagValueRef = TrendTagValueT<uint8_t>;

// One record of `entries` entries; the caller has checked that
// kTrendRecordHeadSize + 6 x entries bytes are there (the file scans give
// record sizes whose entries fit).
template <class Byte>
class TrendRecordT : public ByteRecord<Byte> {
  using B = ByteRecord<Byte>;

 public:
  TrendRecordT(Byte* p, uint32_t entries) : B(p), entries_(entries) {}

  static constexpr size_t size_for(uint64_t entries) { return kTrendRecordHeadSize + kTrendTagValueSize * entries; }
  uint32_t entries() const { return entries_; }

  int32_t missing() const { return this->template get<int32_t>(0); }
  double time() const { return this->template get<double>(4); }
  // Entry i; entries outside the record give an empty optional.
  std::optional<TrendTagValueT<Byte>> entry(uint32_t i) const {
    if (i >= entries_) return std::nullopt;
    return TrendTagValueT<Byte>(this->p_ + kTrendRecordHeadSize + kTrendTagValueSize * static_cast<size_t>(i));
  }

  void set_missing(int32_t v) const { this->put(0, v); }
  void set_time(double v) const { this->put(4, v); }

 private:
  uint32_t entries_;
};
using TrendRecordView = TrendRecordT<const uint8_t>;
using TrendRecordRef = TrendRecordT<uint8_t>;

}  // namespace zq::tbs

// Byte images of the streaming configuration records: event, condition,
// event action, operation and the info record. They are stored formats (the
// streaming interface, the configuration file and every stream-file header
// carry them) and keep their layouts byte for byte.
//
// Views: XxxView reads, XxxRef reads and writes, on the byte layer
// (formats/bytes.h). Make them with bytes::view_at<XxxView>(data,
// available[, offset]), which refuses a buffer too short for the record; a
// view made from a raw pointer must point at kSize bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "formats/bytes.h"

namespace zq::tbs {

// ---------------------------------------------------------------------------
// Condition of a tag-trigger event (1370 bytes).
template <class Byte>
class TbdsConditionT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = 1370;
  static constexpr size_t kConstantFlag = 0;   // i32: non-zero = compare with the constant
  static constexpr size_t kOperator = 4;       // i32: 0..15
  static constexpr size_t kConstantValue = 8;  // 4 bytes, read by the constant type
  static constexpr size_t kConstantType = 12;  // u16: 1 int32, 2 float, else unsigned
  static constexpr size_t kUserGroup = 14;     // 162 bytes UTF-16
  static constexpr size_t kUserGroupBytes = 162;
  static constexpr size_t kItem = 176;  // 512 bytes UTF-16
  static constexpr size_t kItemBytes = 512;
  static constexpr size_t kUserGroup2 = 688;
  static constexpr size_t kItem2 = 850;
  static constexpr size_t kLink = 1362;      // i32: 0 last, 1 AND, 2 OR
  static constexpr size_t kReserved = 1366;  // 4 bytes kept unchanged

  static constexpr int32_t kLinkNone = 0, kLinkAnd = 1, kLinkOr = 2;
  static constexpr uint16_t kConstInt32 = 1, kConstFloat = 2;

  explicit TbdsConditionT(Byte* p) : B(p, kSize) {}
  template <class O>
  requires(std::is_const_v<Byte> && !std::is_const_v<O>) TbdsConditionT(const TbdsConditionT<O>& o)
      : B(o.data(), o.size()) {}

  int32_t constant_flag() const { return this->template get<int32_t>(kConstantFlag); }
  int32_t op() const { return this->template get<int32_t>(kOperator); }
  uint32_t constant_raw() const { return this->template get<uint32_t>(kConstantValue); }
  uint16_t constant_type() const { return this->template get<uint16_t>(kConstantType); }
  // The constant as the trigger compares it (a 32-bit float), read by its type.
  float constant_as_float() const {
    switch (constant_type()) {
      case kConstInt32: return static_cast<float>(this->template get<int32_t>(kConstantValue));
      case kConstFloat: return this->template get<float>(kConstantValue);
      default: return static_cast<float>(constant_raw());
    }
  }
  std::u16string user_group() const { return this->get_text(kUserGroup, kUserGroupBytes); }
  std::u16string item() const { return this->get_text(kItem, kItemBytes); }
  std::u16string user_group2() const { return this->get_text(kUserGroup2, kUserGroupBytes); }
  std::u16string item2() const { return this->get_text(kItem2, kItemBytes); }
  int32_t link() const { return this->template get<int32_t>(kLink); }

  void set_constant_flag(int32_t v) const { this->put(kConstantFlag, v); }
  void set_op(int32_t v) const { this->put(kOperator, v); }
  void set_constant_raw(uint32_t v) const { this->put(kConstantValue, v); }
  void set_constant_float(float v) const { this->put(kConstantValue, v); }
  void set_constant_type(uint16_t v) const { this->put(kConstantType, v); }
  void set_user_group(std::u16string_view t) const { this->put_text(kUserGroup, kUserGroupBytes, t); }
  void set_item(std::u16string_view t) const { this->put_text(kItem, kItemBytes, t); }
  void set_user_group2(std::u16string_view t) const { this->put_text(kUserGroup2, kUserGroupBytes, t); }
  void set_item2(std::u16string_view t) const { this->put_text(kItem2, kItemBytes, t); }
  void set_link(int32_t v) const { this->put(kLink, v); }
};
using TbdsConditionView = TbdsConditionT<const uint8_t>;
using TbdsConditionRef = TbdsConditionT<uint8_t>;

// ---------------------------------------------------------------------------
// Event (4118 bytes): type, condition count, then the time (types 1 and 3)
// or three conditions (type 2) in the same bytes.
template <class Byte>
class TbdsEventT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = 4118;
  static constexpr size_t kType = 0;        // i32
  static constexpr size_t kCount = 4;       // i32
  static constexpr size_t kTime = 8;        // f64, time and immediate events
  static constexpr size_t kConditions = 8;  // 3 x 1370, tag-trigger events
  static constexpr int kMaxConditions = 3;

  static constexpr int32_t kTimeEvent = 1, kTagTrigger = 2, kImmediate = 3;

  explicit TbdsEventT(Byte* p) : B(p, kSize) {}
  template <class O>
  requires(std::is_const_v<Byte> && !std::is_const_v<O>) TbdsEventT(const TbdsEventT<O>& o) : B(o.data(), o.size()) {}

  int32_t type() const { return this->template get<int32_t>(kType); }
  int32_t count() const { return this->template get<int32_t>(kCount); }
  // The stored count limited to the three condition blocks (a negative
  // count is 0): never walk past the record by the count a file gives.
  int bounded_count() const {
    int32_t c = count();
    return c < 0 ? 0 : (c > kMaxConditions ? kMaxConditions : c);
  }
  double time() const { return this->template get<double>(kTime); }
  // Condition block k (0..2); nothing for another k.
  std::optional<TbdsConditionT<Byte>> condition(int k) const {
    if (k < 0 || k >= kMaxConditions) return std::nullopt;
    const size_t size = TbdsConditionT<Byte>::kSize;
    return TbdsConditionT<Byte>(this->at(kConditions + static_cast<size_t>(k) * size, size));
  }

  void set_type(int32_t v) const { this->put(kType, v); }
  void set_count(int32_t v) const { this->put(kCount, v); }
  void set_time(double v) const { this->put(kTime, v); }
};
using TbdsEventView = TbdsEventT<const uint8_t>;
using TbdsEventRef = TbdsEventT<uint8_t>;
static_assert(TbdsEventView::kConditions + 3 * TbdsConditionView::kSize == TbdsEventView::kSize);

// The form a streaming object accepts of an event, whatever the items it
// names: a time or an immediate event, or a tag trigger of at most three
// conditions, each (up to the first without a link) with an operator 0..15,
// its user group and item, and a second user group and item when it compares
// with no constant.
inline bool tbds_event_form_valid(const uint8_t* event) {
  const TbdsEventView e(event);
  if (e.type() == e.kTimeEvent || e.type() == e.kImmediate) return true;
  if (e.type() != e.kTagTrigger || e.count() > e.kMaxConditions) return false;
  for (int k = 0; k < e.count(); ++k) {
    const TbdsConditionView c = *e.condition(k);
    if (c.op() < 0 || c.op() > 15 || c.user_group().empty() || c.item().empty()) return false;
    if (c.constant_flag() == 0 && (c.user_group2().empty() || c.item2().empty())) return false;
    if (c.link() == c.kLinkNone) break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Event action (8 bytes): unit (2 milliseconds, else records) and value.
template <class Byte>
class TbdsActionT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = 8;
  static constexpr size_t kUnit = 0;
  static constexpr size_t kValue = 4;
  static constexpr int32_t kMilliseconds = 2;

  explicit TbdsActionT(Byte* p) : B(p, kSize) {}
  template <class O>
  requires(std::is_const_v<Byte> && !std::is_const_v<O>) TbdsActionT(const TbdsActionT<O>& o) : B(o.data(), o.size()) {}

  int32_t unit() const { return this->template get<int32_t>(kUnit); }
  int32_t value() const { return this->template get<int32_t>(kValue); }
  void set_unit(int32_t v) const { this->put(kUnit, v); }
  void set_value(int32_t v) const { this->put(kValue, v); }
};
using TbdsActionView = TbdsActionT<const uint8_t>;
using TbdsActionRef = TbdsActionT<uint8_t>;

// ---------------------------------------------------------------------------
// Output bits of the operation record.
inline constexpr uint32_t kOutputRaw = 0x01, kOutputAverage = 0x02, kOutputMinimum = 0x04, kOutputMaximum = 0x08,
                          kOutputFirst = 0x10, kOutputLast = 0x20, kOutputMask = 0x3F;

// An output word a streaming object accepts: at least one output, and the
// raw copy only alone.
inline bool tbds_outputs_valid(uint32_t outputs) {
  return (outputs & kOutputMask) != 0 && (!(outputs & kOutputRaw) || outputs == kOutputRaw);
}

// Number of outputs per item that an output word selects: the bits set
// among bits 0..5, and 1 for a word without any (a file from a writer that
// left the word empty is read as a raw copy).
inline uint32_t tbds_output_count(uint32_t outputs) {
  uint32_t n = static_cast<uint32_t>(std::popcount(outputs & kOutputMask));
  return n == 0 ? 1 : n;
}

// Operation (536 bytes).
template <class Byte>
class TbdsOperationT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = 536;
  static constexpr size_t kSizeUnit = 0;        // i32: 1 records, else milliseconds
  static constexpr size_t kCaptureSize = 4;     // i32: > 0 ring of that size, else blocks
  static constexpr size_t kOutputs = 8;         // u32: output bits
  static constexpr size_t kIntervalUnit = 12;   // i32: 2 milliseconds, else records
  static constexpr size_t kInterval = 16;       // i32: ring records per stream record
  static constexpr size_t kRearmCount = 20;     // i32
  static constexpr size_t kContainerName = 24;  // 512 bytes UTF-16
  static constexpr size_t kContainerNameBytes = 512;

  static constexpr int32_t kUnitRecords = 1;
  static constexpr int32_t kIntervalMilliseconds = 2;

  explicit TbdsOperationT(Byte* p) : B(p, kSize) {}
  template <class O>
  requires(std::is_const_v<Byte> && !std::is_const_v<O>) TbdsOperationT(const TbdsOperationT<O>& o)
      : B(o.data(), o.size()) {}

  int32_t size_unit() const { return this->template get<int32_t>(kSizeUnit); }
  int32_t capture_size() const { return this->template get<int32_t>(kCaptureSize); }
  bool ring_mode() const { return capture_size() > 0; }
  uint32_t outputs() const { return this->template get<uint32_t>(kOutputs); }
  uint32_t output_count() const { return tbds_output_count(outputs()); }
  int32_t interval_unit() const { return this->template get<int32_t>(kIntervalUnit); }
  int32_t interval() const { return this->template get<int32_t>(kInterval); }
  int32_t rearm_count() const { return this->template get<int32_t>(kRearmCount); }
  std::u16string container_name() const { return this->get_text(kContainerName, kContainerNameBytes); }

  void set_size_unit(int32_t v) const { this->put(kSizeUnit, v); }
  void set_capture_size(int32_t v) const { this->put(kCaptureSize, v); }
  void set_outputs(uint32_t v) const { this->put(kOutputs, v); }
  void set_interval_unit(int32_t v) const { this->put(kIntervalUnit, v); }
  void set_interval(int32_t v) const { this->put(kInterval, v); }
  void set_rearm_count(int32_t v) const { this->put(kRearmCount, v); }
  void set_container_name(std::u16string_view t) const { this->put_text(kContainerName, kContainerNameBytes, t); }
};
using TbdsOperationView = TbdsOperationT<const uint8_t>;
using TbdsOperationRef = TbdsOperationT<uint8_t>;

// ---------------------------------------------------------------------------
// Info record (8958 bytes): the configuration of one streaming object as the
// configuration file stores it.
template <class Byte>
class TbdsInfoT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = 8958;
  static constexpr size_t kName = 0;  // 162 bytes UTF-16, at most 80 units
  static constexpr size_t kNameBytes = 162;
  static constexpr size_t kStartEvent = 162;
  static constexpr size_t kEndEvent = 4280;
  static constexpr size_t kStartAction = 8398;
  static constexpr size_t kEndAction = 8406;
  static constexpr size_t kOperation = 8414;
  static constexpr size_t kState = 8950;      // i32
  static constexpr size_t kItemCount = 8954;  // i32

  explicit TbdsInfoT(Byte* p) : B(p, kSize) {}
  template <class O>
  requires(std::is_const_v<Byte> && !std::is_const_v<O>) TbdsInfoT(const TbdsInfoT<O>& o) : B(o.data(), o.size()) {}

  std::u16string name() const { return this->get_text(kName, kNameBytes); }
  TbdsEventT<Byte> start_event() const { return sub<TbdsEventT<Byte>>(kStartEvent); }
  TbdsEventT<Byte> end_event() const { return sub<TbdsEventT<Byte>>(kEndEvent); }
  TbdsActionT<Byte> start_action() const { return sub<TbdsActionT<Byte>>(kStartAction); }
  TbdsActionT<Byte> end_action() const { return sub<TbdsActionT<Byte>>(kEndAction); }
  TbdsOperationT<Byte> operation() const { return sub<TbdsOperationT<Byte>>(kOperation); }
  int32_t state() const { return this->template get<int32_t>(kState); }
  int32_t item_count() const { return this->template get<int32_t>(kItemCount); }

  void set_name(std::u16string_view t) const { this->put_text(kName, kNameBytes, t); }
  void set_state(int32_t v) const { this->put(kState, v); }
  void set_item_count(int32_t v) const { this->put(kItemCount, v); }

 private:
  template <class View>
  View sub(size_t off) const {
    return View(this->at(off, View::kSize));
  }
};
using TbdsInfoView = TbdsInfoT<const uint8_t>;
using TbdsInfoRef = TbdsInfoT<uint8_t>;

static_assert(TbdsInfoView::kStartEvent + TbdsEventView::kSize == TbdsInfoView::kEndEvent);
static_assert(TbdsInfoView::kEndEvent + TbdsEventView::kSize == TbdsInfoView::kStartAction);
static_assert(TbdsInfoView::kStartAction + TbdsActionView::kSize == TbdsInfoView::kEndAction);
static_assert(TbdsInfoView::kEndAction + TbdsActionView::kSize == TbdsInfoView::kOperation);
static_assert(TbdsInfoView::kOperation + TbdsOperationView::kSize == TbdsInfoView::kState);
static_assert(TbdsInfoView::kItemCount + 4 == TbdsInfoView::kSize);

// Characters of the BSTRs that carry the records across the interface (the
// record's bytes as UTF-16 units).
inline constexpr uint32_t kEventChars = TbdsEventView::kSize / 2;          // 2059
inline constexpr uint32_t kActionChars = TbdsActionView::kSize / 2;        // 4
inline constexpr uint32_t kOperationChars = TbdsOperationView::kSize / 2;  // 268
inline constexpr uint32_t kInfoChars = TbdsInfoView::kSize / 2;            // 4479

// Copies `size` bytes of a record received in a BSTR (its byte length is
// `bstr_bytes`): false, nothing copied, when the BSTR holds fewer bytes.
bool copy_record_from_bytes(uint8_t* record, size_t size, const void* bstr_data, size_t bstr_bytes);

}  // namespace zq::tbs

// The stream file (TBS): one or more captures, each a 9588-byte header, an
// item-name area of 1024 x columns bytes and the capture's records; captures
// are chained through their headers; the file may end with a user-data
// trailer (n bytes of data, then u32 n).
//
// Results are Win32 codes (0 = success), as the trend modules' file
// operations return them:
//   ERROR_ACCESS_DENIED (5)  the magic is not the one the caller expects
//   ERROR_HANDLE_EOF (38)    a header, name area, record area or entry does
//                            not fit into the bytes the file holds
//   ERROR_INVALID_DATA (13)  numbers that contradict each other or the file
//                            (record offset, ring counters, capture chain,
//                            user-data length)
// No length, count or offset read from a file is used before it is checked
// against the available bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/bytes.h"
#include "formats/tbds_records.h"
#include "formats/tbt_format.h"
#include "formats/trend_record.h"
#include "platform/types.h"

namespace zq::tbs {

// Magics of the trend files (the first u32 of the file).
inline constexpr uint32_t kTbtMagic = tbt::kMagic;  // ring file
inline constexpr uint32_t kTbsMagic = 0x02544453;   // stream file
inline constexpr uint32_t kElgMagic = 0x034C4F47;   // error log
inline constexpr uint32_t kTbcMagic = 0x0443544E;   // container
inline constexpr uint32_t kTbsVersion = 1;

// A capture header has the ring file header's size, and its name area the
// ring's slot texts: name slots, then alias slots from 1024 bytes on.
inline constexpr size_t kTbsHeaderSize = tbt::kHeaderSize;
inline constexpr size_t kNameSlotSize = tbt::kSlotTextBytes;
inline constexpr int64_t kNoCapture = -1;  // next / previous header offset at the ends of the chain

// Trend file types of the history server's open call.
inline constexpr int kTrendFileRing = 1;
inline constexpr int kTrendFileStream = 2;

// A trend file is accepted by its own magic only: type 1 needs the ring
// file's, type 2 the stream file's; anything else ERROR_ACCESS_DENIED.
DWORD check_trend_magic(int file_type, uint32_t magic);

// ---------------------------------------------------------------------------
// Geometry (all in 64 bits; the file's own u32 fields are checked against it).

// Columns of a new stream file: m + max(10, trunc(m / 5)) with
// m = items x outputs, so that item i's column i x outputs and its alias slot
// lie inside the name area.
inline uint64_t tbs_columns_for(uint32_t items, uint32_t outputs) {
  uint64_t m = static_cast<uint64_t>(items) * (outputs == 0 ? 1 : outputs);
  return m + (m / 5 > 10 ? m / 5 : 10);
}
// Offset of the first record from the start of its header: 9588 + 1024 x columns.
inline constexpr uint64_t tbs_record_offset(uint64_t columns) {
  return kTbsHeaderSize + uint64_t{tbt::kSlotAreaPerSlot} * columns;
}
// Record size: 12 + 6 x columns for one output; 6 x outputs x (columns - 2)
// + 24 for several (0 when columns < 2, which no such file may have).
inline constexpr uint64_t tbs_record_size(uint64_t columns, uint32_t outputs) {
  if (outputs <= 1) return kTrendRecordHeadSize + kTrendTagValueSize * columns;
  if (columns < 2) return 0;
  return kTrendTagValueSize * outputs * (columns - 2) + 24;
}
// Entries of one record of that size.
inline constexpr uint64_t tbs_record_entries(uint64_t record_size) {
  return record_size < kTrendRecordHeadSize ? 0 : (record_size - kTrendRecordHeadSize) / kTrendTagValueSize;
}
// Name slot of column c, from the start of its header.
inline constexpr uint64_t tbs_name_slot_offset(uint64_t c) { return kTbsHeaderSize + kNameSlotSize * c; }
// Alias slot of column c: 9588 + 1024 + 512 x (columns + c). The slots of
// the last two columns would reach past the name area: they are never
// written and read as empty.
inline constexpr uint64_t tbs_alias_slot_offset(uint64_t columns, uint64_t c) {
  return kTbsHeaderSize + tbt::kAliasAreaGap + kNameSlotSize * (columns + c);
}
inline constexpr bool tbs_alias_slot_fits(uint64_t columns, uint64_t c) {
  return c < columns && tbs_alias_slot_offset(columns, c) + kNameSlotSize <= tbs_record_offset(columns);
}

// ---------------------------------------------------------------------------
// The capture header (9588 bytes). Its first fields are the ring file
// header's (offsets 0 .. 209: magic, version, name, geometry, rate, spin
// word, ring counters, record offset, first record time), with the stream
// file's meanings: the ring's records are the capture's capacity, its slots
// the columns, its used slots the items placed. The stream file's own fields
// follow from offset 210.
template <class Byte>
class TbsHeaderT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = kTbsHeaderSize;
  static constexpr size_t kMagic = tbt::hdr::kMagic, kVersion = tbt::hdr::kVersion;
  static constexpr size_t kControlSystem = tbt::hdr::kName, kNameBytes = tbt::kNameFieldBytes;
  static constexpr size_t kCapacity = tbt::hdr::kRecords, kColumns = tbt::hdr::kSlots, kItems = tbt::hdr::kUsedSlots;
  static constexpr size_t kRateUs = tbt::hdr::kRateUs, kSpinWord = tbt::hdr::kSpinLock;
  static constexpr size_t kFilled = tbt::hdr::kFilled, kOldest = tbt::hdr::kOldest;
  static constexpr size_t kRecordOffset = tbt::hdr::kRecord0, kFirstRecordTime = tbt::hdr::kFirstTimeMs;
  static constexpr size_t kStreamName = 210;
  static constexpr size_t kComments = 372, kCommentsBytes = 258;
  static constexpr size_t kStartTriggerIndex = 630, kEndTriggerIndex = 634, kEndTriggerTime = 638;
  static constexpr size_t kPreSamples = 646, kPostSamples = 650;
  static constexpr size_t kStartEvent = 658, kEndEvent = 4776;
  static constexpr size_t kStartAction = 8894, kEndAction = 8902, kOperation = 8910;
  static constexpr size_t kCaptureStart = 9446, kCaptureEnd = 9454;
  static constexpr size_t kCaptures = 9462, kNextHeader = 9464, kPrevHeader = 9472, kOwnOffset = 9480;

  explicit TbsHeaderT(Byte* p) : B(p, kSize) {}
  template <class O>
  requires(std::is_const_v<Byte> && !std::is_const_v<O>) TbsHeaderT(const TbsHeaderT<O>& o) : B(o.data(), o.size()) {}

  uint32_t magic() const { return g32(kMagic); }
  uint32_t version() const { return g32(kVersion); }
  std::u16string control_system() const { return this->get_text(kControlSystem, kNameBytes); }
  uint32_t capacity() const { return g32(kCapacity); }
  uint32_t columns() const { return g32(kColumns); }
  uint32_t items() const { return g32(kItems); }
  uint32_t rate_us() const { return g32(kRateUs); }
  // The spin-lock word (misaligned): hand it to the spin-lock helper.
  Byte* spin_word() const { return this->at(kSpinWord, sizeof(uint32_t)); }
  uint32_t filled() const { return g32(kFilled); }
  int32_t oldest() const { return this->template get<int32_t>(kOldest); }
  uint32_t record_offset() const { return g32(kRecordOffset); }
  double first_record_time() const { return this->template get<double>(kFirstRecordTime); }
  std::u16string stream_name() const { return this->get_text(kStreamName, kNameBytes); }
  std::u16string comments() const { return this->get_text(kComments, kCommentsBytes); }
  int32_t start_trigger_index() const { return this->template get<int32_t>(kStartTriggerIndex); }
  int32_t end_trigger_index() const { return this->template get<int32_t>(kEndTriggerIndex); }
  double end_trigger_time() const { return this->template get<double>(kEndTriggerTime); }
  int32_t pre_samples() const { return this->template get<int32_t>(kPreSamples); }
  int32_t post_samples() const { return this->template get<int32_t>(kPostSamples); }
  TbdsEventT<Byte> start_event() const { return sub<TbdsEventT<Byte>>(kStartEvent); }
  TbdsEventT<Byte> end_event() const { return sub<TbdsEventT<Byte>>(kEndEvent); }
  TbdsActionT<Byte> start_action() const { return sub<TbdsActionT<Byte>>(kStartAction); }
  TbdsActionT<Byte> end_action() const { return sub<TbdsActionT<Byte>>(kEndAction); }
  TbdsOperationT<Byte> operation() const { return sub<TbdsOperationT<Byte>>(kOperation); }
  double capture_start() const { return this->template get<double>(kCaptureStart); }
  double capture_end() const { return this->template get<double>(kCaptureEnd); }
  uint16_t captures() const { return this->template get<uint16_t>(kCaptures); }
  int64_t next_header() const { return this->template get<int64_t>(kNextHeader); }
  int64_t prev_header() const { return this->template get<int64_t>(kPrevHeader); }
  int64_t own_offset() const { return this->template get<int64_t>(kOwnOffset); }

  // Outputs per item from the header's operation copy, and the record size
  // that follows from it (12 + 6 x columns for single-output files).
  uint32_t outputs() const { return operation().output_count(); }
  uint64_t record_size() const { return tbs_record_size(columns(), outputs()); }
  // Ring mode: the operation copy has a capture size above 0.
  bool ring_mode() const { return operation().ring_mode(); }

  void set_magic(uint32_t v) const { this->put(kMagic, v); }
  void set_version(uint32_t v) const { this->put(kVersion, v); }
  void set_control_system(std::u16string_view t) const { this->put_text(kControlSystem, kNameBytes, t); }
  void set_capacity(uint32_t v) const { this->put(kCapacity, v); }
  void set_columns(uint32_t v) const { this->put(kColumns, v); }
  void set_items(uint32_t v) const { this->put(kItems, v); }
  void set_rate_us(uint32_t v) const { this->put(kRateUs, v); }
  void clear_spin_word() const { this->put(kSpinWord, uint32_t{0}); }
  void set_filled(uint32_t v) const { this->put(kFilled, v); }
  void set_oldest(int32_t v) const { this->put(kOldest, v); }
  void set_record_offset(uint32_t v) const { this->put(kRecordOffset, v); }
  void set_first_record_time(double v) const { this->put(kFirstRecordTime, v); }
  void set_stream_name(std::u16string_view t) const { this->put_text(kStreamName, kNameBytes, t); }
  void set_comments(std::u16string_view t) const { this->put_text(kComments, kCommentsBytes, t); }
  void set_start_trigger_index(int32_t v) const { this->put(kStartTriggerIndex, v); }
  void set_end_trigger_index(int32_t v) const { this->put(kEndTriggerIndex, v); }
  void set_end_trigger_time(double v) const { this->put(kEndTriggerTime, v); }
  void set_pre_samples(int32_t v) const { this->put(kPreSamples, v); }
  void set_post_samples(int32_t v) const { this->put(kPostSamples, v); }
  void set_capture_start(double v) const { this->put(kCaptureStart, v); }
  void set_capture_end(double v) const { this->put(kCaptureEnd, v); }
  void set_captures(uint16_t v) const { this->put(kCaptures, v); }
  void set_next_header(int64_t v) const { this->put(kNextHeader, v); }
  void set_prev_header(int64_t v) const { this->put(kPrevHeader, v); }
  void set_own_offset(int64_t v) const { this->put(kOwnOffset, v); }

 private:
  uint32_t g32(size_t off) const { return this->template get<uint32_t>(off); }
  template <class View>
  View sub(size_t off) const {
    return View(this->at(off, View::kSize));
  }
};
static_assert(TbsHeaderT<const uint8_t>::kStreamName == tbt::hdr::kFirstTimeMs + sizeof(double));
static_assert(TbsHeaderT<const uint8_t>::kOwnOffset + sizeof(int64_t) <= kTbsHeaderSize);
using TbsHeaderView = TbsHeaderT<const uint8_t>;
using TbsHeaderRef = TbsHeaderT<uint8_t>;

// The name and alias slots of a capture, given its header and name area
// (`area` points at the header; `available` bytes from there). An empty
// text comes back for a column outside the area or an alias slot that does
// not fit (the last two columns).
std::u16string tbs_item_name(const uint8_t* header, size_t available, uint32_t column);
std::u16string tbs_item_alias(const uint8_t* header, size_t available, uint32_t column);
// Writes the slot (text cut to 255 units); false, nothing written, for a
// column outside the area or an alias slot that does not fit.
bool tbs_set_item_name(uint8_t* header, size_t available, uint32_t column, std::u16string_view name);
bool tbs_set_item_alias(uint8_t* header, size_t available, uint32_t column, std::u16string_view alias);

// Fills a new capture header: magic, version, names (cut at 80 units),
// columns, items, rate, record offset, start and end trigger indexes -1,
// events, actions and operation copied (null: zeros), captures 1, next and
// previous -1, own offset 0, everything else 0. In block mode the operation
// copy's capture size is 0. `header` holds kTbsHeaderSize bytes.
struct TbsHeaderInit {
  std::u16string_view control_system;
  std::u16string_view stream_name;
  uint32_t columns = 0;
  uint32_t items = 0;
  uint32_t rate_us = 0;
  const uint8_t* start_event = nullptr;   // 4118 bytes
  const uint8_t* end_event = nullptr;     // 4118 bytes
  const uint8_t* start_action = nullptr;  // 8 bytes
  const uint8_t* end_action = nullptr;    // 8 bytes
  const uint8_t* operation = nullptr;     // 536 bytes
  bool block_mode = false;
};
void init_tbs_header(uint8_t* header, const TbsHeaderInit& init);

// ---------------------------------------------------------------------------
// Checking captures and whole files.

// One capture as its header describes it, checked against the file.
struct TbsCapture {
  uint64_t header_offset = 0;
  uint32_t columns = 0;
  uint32_t items = 0;
  uint32_t capacity = 0;
  uint32_t filled = 0;
  int32_t oldest = 0;
  uint32_t rate_us = 0;
  uint32_t outputs = 1;
  uint64_t record_offset = 0;  // from the header's start
  uint64_t record_size = 0;
  uint64_t records_end = 0;  // file offset after max(capacity, filled) records
  bool ring_mode = false;
  uint16_t captures = 0;  // the header's capture count
  int64_t next_header = kNoCapture;
};

// Checks the header that starts at `header_offset` of a file of `file_size`
// bytes (`header` holds its 9588 bytes): magic (5), record offset =
// 9588 + 1024 x columns, a record size for the outputs, filled at most the
// capacity, the oldest index inside the ring when records exist (13), and
// the name area and the records inside the file (38).
DWORD check_tbs_capture(TbsHeaderView header, uint64_t header_offset, uint64_t file_size, TbsCapture* out);

// Random access to a file's bytes: 0, ERROR_HANDLE_EOF when fewer than
// `size` bytes are there, or the Win32 error of the read.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  virtual DWORD read_at(uint64_t offset, void* out, size_t size) const = 0;
};
// Over bytes in memory (a mapped view or a buffer).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  DWORD read_at(uint64_t offset, void* out, size_t size) const override;

 private:
  std::span<const uint8_t> bytes_;
};
// Over an open file handle (zq::read_at: positioned reads, the file pointer
// is left alone). The size is taken when the source is made (0 when it
// cannot be asked; check error()).
class HandleSource : public ByteSource {
 public:
  explicit HandleSource(HANDLE file);
  uint64_t size() const override { return size_; }
  DWORD error() const { return error_; }
  DWORD read_at(uint64_t offset, void* out, size_t size) const override;

 private:
  HANDLE file_;
  uint64_t size_ = 0;
  DWORD error_ = 0;
};

// A whole stream file: every capture of the chain, checked.
struct TbsFileLayout {
  uint64_t file_size = 0;
  std::vector<TbsCapture> captures;  // in chain order
  uint64_t captures_end = 0;         // records_end of the last capture
};

// Walks the chain from offset 0: every header is checked as above; each
// header's own offset must be where it lies and its previous offset the
// header before it; a next offset must lie past the current header's name
// area and inside the file; the chain holds as many headers as the first
// header's capture count says (13 otherwise). The user-data trailer is not
// judged here (a file being written in blocks may show a tail for a moment):
// see find_user_data.
DWORD scan_tbs_file(const ByteSource& file, TbsFileLayout* out);

// The user-data trailer behind the last capture: none when the file ends
// there; else the last 4 bytes hold n and the n bytes before them are the
// data, so n must equal the tail's size - 4 (13 otherwise, also for a tail
// shorter than 4 bytes).
inline constexpr size_t kUserDataLengthSize = sizeof(uint32_t);  // the trailer's u32 n
struct TbsUserData {
  bool present = false;
  uint64_t offset = 0;  // file offset of the data
  uint32_t size = 0;
};
DWORD find_user_data(const ByteSource& file, const TbsFileLayout& layout, TbsUserData* out);
// Reads the user data (empty when the file has none).
DWORD read_user_data(const ByteSource& file, const TbsFileLayout& layout, std::vector<uint8_t>* out);
// Writes the trailer: n bytes of data and u32 n from the end of the last
// capture (so an old trailer, sound or not, is replaced), and ends the file
// there. The file handle needs write access.
DWORD write_user_data(HANDLE file, const TbsFileLayout& layout, const void* data, uint32_t size);

// ---------------------------------------------------------------------------
// Record positions of a capture (ring arithmetic on its counters).

// Index of the newest record, -1 when there is none.
int64_t tbs_newest_index(const TbsCapture& c);
// Index the next record takes: (oldest + filled) mod capacity in ring mode,
// filled in block mode.
int64_t tbs_end_index(const TbsCapture& c);
// File offset of record k (k below max(capacity, filled), else -1).
int64_t tbs_record_file_offset(const TbsCapture& c, uint64_t k);

}  // namespace zq::tbs

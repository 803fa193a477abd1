// The container (TBC): u32 magic 0x0443544E, u32 version 1, then entries of
// 1008 bytes, one per capture, in the order the captures were created.
// Results are Win32 codes as in tbs_format.h: 5 for a wrong magic, 38 for a
// head or an entry that the file does not hold.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "formats/bytes.h"
#include "formats/tbs_format.h"
#include "platform/types.h"

namespace zq::tbs {

inline constexpr size_t kTbcHeadSize = 8;
inline constexpr size_t kTbcMagicOffset = 0, kTbcVersionOffset = 4;  // u32 each
inline constexpr size_t kTbcEntrySize = 1008;

// One container entry. The history server's capture list uses the same
// layout with u16 0 and u16 the capture number in place of the path.
template <class Byte>
class TbcEntryT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = kTbcEntrySize;
  static constexpr size_t kPath = 0, kPathBytes = 512;
  static constexpr size_t kCaptureNumber = 2;  // u16, capture-list form
  static constexpr size_t kControlSystem = 512, kStreamName = 674, kNameBytes = 162;
  static constexpr size_t kStartText = 836, kEndText = 898, kTimeTextBytes = 62;
  static constexpr size_t kDeleted = 960, kRateUs = 964, kColumns = 968, kFilled = 972;
  static constexpr size_t kStartTime = 976, kEndTime = 984, kSizeMb = 992, kRecordOffset = 1000;

  explicit TbcEntryT(Byte* p) : B(p, kSize) {}
  template <class O>
  requires(std::is_const_v<Byte> && !std::is_const_v<O>) TbcEntryT(const TbcEntryT<O>& o) : B(o.data(), o.size()) {}

  std::u16string path() const { return this->get_text(kPath, kPathBytes); }
  uint16_t capture_number() const { return this->template get<uint16_t>(kCaptureNumber); }
  std::u16string control_system() const { return this->get_text(kControlSystem, kNameBytes); }
  std::u16string stream_name() const { return this->get_text(kStreamName, kNameBytes); }
  std::u16string start_text() const { return this->get_text(kStartText, kTimeTextBytes); }
  std::u16string end_text() const { return this->get_text(kEndText, kTimeTextBytes); }
  uint32_t deleted() const { return this->template get<uint32_t>(kDeleted); }
  uint32_t rate_us() const { return this->template get<uint32_t>(kRateUs); }
  uint32_t columns() const { return this->template get<uint32_t>(kColumns); }
  uint32_t filled() const { return this->template get<uint32_t>(kFilled); }
  double start_time() const { return this->template get<double>(kStartTime); }
  double end_time() const { return this->template get<double>(kEndTime); }
  double size_mb() const { return this->template get<double>(kSizeMb); }
  double record_offset() const { return this->template get<double>(kRecordOffset); }

  void set_path(std::u16string_view t) const { this->put_text(kPath, kPathBytes, t); }
  // Capture-list form: the first four bytes hold u16 0 and u16 n.
  void set_capture_number(uint16_t n) const {
    this->put(kPath, uint16_t{0});
    this->put(kCaptureNumber, n);
  }
  void set_control_system(std::u16string_view t) const { this->put_text(kControlSystem, kNameBytes, t); }
  void set_stream_name(std::u16string_view t) const { this->put_text(kStreamName, kNameBytes, t); }
  void set_start_text(std::u16string_view t) const { this->put_text(kStartText, kTimeTextBytes, t); }
  void set_end_text(std::u16string_view t) const { this->put_text(kEndText, kTimeTextBytes, t); }
  void set_deleted(uint32_t v) const { this->put(kDeleted, v); }
  void set_rate_us(uint32_t v) const { this->put(kRateUs, v); }
  void set_columns(uint32_t v) const { this->put(kColumns, v); }
  void set_filled(uint32_t v) const { this->put(kFilled, v); }
  void set_start_time(double v) const { this->put(kStartTime, v); }
  void set_end_time(double v) const { this->put(kEndTime, v); }
  void set_size_mb(double v) const { this->put(kSizeMb, v); }
  void set_record_offset(double v) const { this->put(kRecordOffset, v); }
};
using TbcEntryView = TbcEntryT<const uint8_t>;
using TbcEntryRef = TbcEntryT<uint8_t>;

// The head of a new container (magic and version).
void init_tbc_head(uint8_t head[kTbcHeadSize]);
// Checks the head of a container of `size` bytes: 38 when the magic or the
// version is not there, 5 for another magic.
DWORD check_tbc_head(const uint8_t* data, size_t size);

// Entries a container of `file_size` bytes holds: complete entries only
// (an entry cut short by an interrupted write is not listed).
uint64_t tbc_entry_count(uint64_t file_size);
// File offset of entry k; 38 when the entry does not lie whole in the file.
DWORD tbc_entry_offset(uint64_t file_size, uint64_t k, uint64_t* offset);
// Where the next entry goes: right after the last complete entry (a cut
// entry left by an interrupted write is overwritten, never built upon).
uint64_t tbc_append_offset(uint64_t file_size);

// An entry appended when its capture started and never updated since (the
// update at a capture's end gives every entry a size above 0, the record
// offset alone being more than 0 MB): its capture still runs, or its writer
// stopped before the capture's end. Deleted entries are not.
inline bool tbc_entry_interrupted(TbcEntryView e) { return e.deleted() == 0 && e.size_mb() == 0.0; }

// A container in memory (read whole, or mapped): checked head and entries.
class TbcView {
 public:
  // 38 / 5 as check_tbc_head.
  static DWORD open(std::span<const uint8_t> bytes, TbcView* out);
  uint32_t version() const { return bytes::get<uint32_t>(bytes_, kTbcVersionOffset); }
  uint64_t entry_count() const { return tbc_entry_count(bytes_.size()); }
  // Entry k; 38 when it lies past the end.
  DWORD entry(uint64_t k, const uint8_t** out) const;

 private:
  std::span<const uint8_t> bytes_;
};

// Size in MB of a capture: (records x record size + record offset) / 2^20.
inline double tbc_size_mb(uint64_t records, uint64_t record_size, uint64_t record_offset) {
  return (static_cast<double>(records) * static_cast<double>(record_size) + static_cast<double>(record_offset)) /
         1024.0 / 1024.0;
}

// A new entry for a capture whose header was just filled: zeroed, then the
// path (cut at 255 units), names (cut at 80), the start and end times from
// the header (capture start and end) with their texts (cut at 30; the
// caller formats them), rate, columns, record offset; records, size and
// deleted 0.
void fill_tbc_entry(TbcEntryRef entry, TbsHeaderView header, std::u16string_view tbs_path,
                    std::u16string_view start_text, std::u16string_view end_text);
// The entry of a capture that ended (or moved on): times and their texts,
// records filled and the size in MB from the header, with the record size
// that the header's operation copy gives.
void update_tbc_entry(TbcEntryRef entry, TbsHeaderView header, std::u16string_view start_text,
                      std::u16string_view end_text);

}  // namespace zq::tbs

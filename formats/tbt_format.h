// The TBT ring file: one statement of its format for every writer and reader
// (control system, trend groups, streaming, history).
//
// File layout for S slots (columns) and R records, all numbers little-endian,
// texts UTF-16LE zero-padded:
//
//   0                          header (kHeaderSize bytes)
//   9588 + 512 x i             slot i name text (512 bytes), i = 0 .. S-1
//   9588 + 1024 + 512 x (S+i)  slot i alias text (512 bytes)
//   9588 + 1024 x S            records 0 .. R-1, each 12 + 6 x S bytes
//
// The alias texts of the last two slots (S-2, S-1) would lie over the first
// record: those two slots are never used (index_usable), and no alias is
// ever written there.
//
// Everything here reads and writes the byte image through the byte layer
// (formats/bytes.h); nothing casts the view to a struct. A Ring is
// attached only after validate_header accepted the header against the real
// size of the view, and every record and slot index is checked against the
// geometry taken at that moment (never re-read from the shared header).
//
// Locking: every writer of records or of the ring counters, and every reader
// that copies records while the ring is live, holds the header's spin-lock
// word (offset 186) for the duration of its access: SpinGuard, or
// Ring::lock/unlock. The word may be misaligned; it is exchanged with
// zq::interlocked_exchange_unaligned. Other processes share the word: 0 is
// free, any other value held; a party takes it by exchanging a nonzero value
// in and frees it by exchanging 0 in (the support library's
// SpinLockAcquire/SpinLockRelease follow the same protocol, so both may be
// used on the same word). A wait is bounded (kSpinWaitMs on the platform
// clock, replaceable in tests): a word left set by a killed process makes
// the waiter fail, and the caller answers kSpinBusyError, never hangs. A
// party that waits writes 2 into the held word; whoever frees a word that
// holds 2 lets that waiter in before it takes the word again, so a reader
// that copies in a loop cannot starve the writer (nor the other way round).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "formats/bytes.h"
#include "formats/item_types.h"
#include "platform/types.h"

namespace zq::tbt {

// ---------------------------------------------------------------------------
// Sizes and constants.
inline constexpr uint32_t kMagic = 0x01544254;  // "TBT\x01"
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHeaderSize = 9588;
inline constexpr uint32_t kSlotTextBytes = 512;
inline constexpr uint32_t kSlotTextUnits = kSlotTextBytes / 2;    // 256 UTF-16 units, the last one a terminator
inline constexpr uint32_t kSlotAreaPerSlot = 2 * kSlotTextBytes;  // name + alias per slot
inline constexpr uint32_t kAliasAreaGap = 1024;  // alias i lies at kHeaderSize + kAliasAreaGap + 512 x (S + i)
inline constexpr uint32_t kRecordHeaderSize = 12;
inline constexpr uint32_t kEntrySize = 6;
inline constexpr uint32_t kNameFieldBytes = 162;
inline constexpr uint32_t kNameMaxUnits = 80;
inline constexpr int32_t kUnusableTailSlots = 2;  // slots S-2 and S-1
inline constexpr int32_t kMinRateUs = 1000;
// Largest ring file the control system creates (0x4E8B0000 bytes).
inline constexpr uint64_t kMaxFileSize = 1317732352;

// Header field offsets.
namespace hdr {
inline constexpr size_t kMagic = 0;                // uint32
inline constexpr size_t kVersion = 4;              // uint32
inline constexpr size_t kName = 8;                 // 162 bytes UTF-16, at most 80 units
inline constexpr size_t kRecords = 170;            // int32 R
inline constexpr size_t kSlots = 174;              // int32 S
inline constexpr size_t kUsedSlots = 178;          // int32, start value of a record's countdown
inline constexpr size_t kRateUs = 182;             // int32 update rate in microseconds
inline constexpr size_t kSpinLock = 186;           // uint32 0 free, 1 held
inline constexpr size_t kFilled = 190;             // int32 records filled, 0 .. R
inline constexpr size_t kOldest = 194;             // int32 oldest record index, -1 while empty
inline constexpr size_t kRecord0 = 198;            // int32 offset of record 0
inline constexpr size_t kFirstTimeMs = 202;        // float64 ms since 1970, 0.0 until the first sample
inline constexpr size_t kKeepMinutes = 210;        // int32
inline constexpr size_t kPersistenceMark = 214;    // float32
inline constexpr size_t kPeriodMs = 218;           // float32 rate / 1000
inline constexpr size_t kCorrectedPeriodMs = 222;  // float32
inline constexpr size_t kFileSize = 226;           // uint32
inline constexpr size_t kGroupCounter = 230;       // uint32 (trend groups)
inline constexpr size_t kGroupPeriodMs = 234;      // float32 (trend groups)
inline constexpr size_t kClockCorrection = 238;    // float32 (tag-based family)
inline constexpr size_t kPollPeriodMs = 242;       // uint32 (trend groups)
inline constexpr size_t kTrendAttr1 = 246;         // uint32 (tag-based family)
inline constexpr size_t kTrendAttr8 = 250;         // uint32 (tag-based family)
inline constexpr size_t kLastRead = 254;           // uint32 (trend groups)
inline constexpr size_t kTrendAttr6 = 258;         // uint16 (tag-based family)
inline constexpr size_t kTrendAttrBytes = 260;     // 5 x uint8 (tag-based family: attributes 3, 4, 5, 10, 7)
inline constexpr size_t kTrendAttrByteCount = 5;
inline constexpr size_t kReserved = 265;  // 9323 bytes, zero in a new file
inline constexpr size_t kReservedSize = kHeaderSize - kReserved;
}  // namespace hdr

// Record and entry field offsets.
namespace rec {
inline constexpr size_t kCountdown = 0;  // int32 slots still missing, 0 = complete
inline constexpr size_t kTime = 4;       // float64 ms since 1970
inline constexpr size_t kEntries = 12;   // entry i at 12 + 6 x i
}  // namespace rec
namespace ent {
inline constexpr size_t kType = 0;    // uint8 data type of the item
inline constexpr size_t kStatus = 1;  // uint8 EntryStatus
inline constexpr size_t kValue = 2;   // 4 bytes: float32 when type is kTypeFloat, else int32
}  // namespace ent

inline constexpr uint8_t kTypeFloat = kDataTypeFloat;  // the entry type is the item's data type
enum EntryStatus : uint8_t {
  kStatusGood = 0,
  kStatusMissing = 1,          // value held from the previous record
  kStatusNoCommunication = 2,  // value held
  kStatusPastPersistence = 3,  // gap older than the persistence mark; value not to be used
};

// ---------------------------------------------------------------------------
// Geometry. Sizes are 64-bit; callers check slots > 0 and records > 0.
constexpr uint64_t record_size(int32_t slots) { return kRecordHeaderSize + uint64_t{kEntrySize} * uint32_t(slots); }
constexpr uint64_t record0_offset(int32_t slots) { return kHeaderSize + uint64_t{kSlotAreaPerSlot} * uint32_t(slots); }
constexpr uint64_t file_size(int32_t slots, int32_t records) {
  return uint64_t(uint32_t(records)) * record_size(slots) + record0_offset(slots);
}
constexpr uint64_t name_slot_offset(int32_t i) { return kHeaderSize + uint64_t{kSlotTextBytes} * uint32_t(i); }
constexpr uint64_t alias_slot_offset(int32_t slots, int32_t i) {
  return kHeaderSize + kAliasAreaGap + uint64_t{kSlotTextBytes} * (uint64_t(uint32_t(slots)) + uint32_t(i));
}
// A TBT index whose name and alias texts both lie inside the slot area.
constexpr bool index_usable(int32_t slots, int32_t i) { return i >= 0 && i < slots - kUnusableTailSlots; }

// ---------------------------------------------------------------------------
// Ring order. Record n of the sample grid lies at index n mod R. The first
// record written goes to index 0; filled grows to R, then each further record
// overwrites the oldest and the oldest index moves on by as many.
struct Counters {
  int32_t filled = 0;   // 0 .. R
  int32_t oldest = -1;  // -1 while empty
};
// True when the counters fit a ring of `records` records: filled 0 .. R,
// oldest 0 .. R-1 (-1 .. R-1 while nothing is filled).
constexpr bool counters_fit(Counters c, int64_t records) {
  if (c.filled < 0 || c.filled > records) return false;
  return c.oldest >= (c.filled == 0 ? -1 : 0) && c.oldest < records;
}
// Index of the newest record, -1 when the ring is empty.
constexpr int32_t newest_index(Counters c, int32_t records) {
  if (c.filled <= 0 || records <= 0) return -1;
  return int32_t((int64_t(records) + c.oldest + c.filled - 1) % records);
}
// Index the next record is written to.
constexpr int32_t next_write_index(Counters c, int32_t records) {
  if (c.filled <= 0 || records <= 0) return 0;
  return int32_t((int64_t(c.oldest) + c.filled) % records);
}
// Index of the k-th oldest record (k = 0 is the oldest); -1 outside 0 .. filled-1.
constexpr int32_t index_at_age(Counters c, int32_t records, int32_t k) {
  if (k < 0 || k >= c.filled || records <= 0) return -1;
  return int32_t((int64_t(c.oldest) + k) % records);
}
// Record index of grid record n (n >= 0).
constexpr int32_t grid_index(int64_t n, int32_t records) { return int32_t(n % records); }
// The counters after n more records were written at next_write_index on.
constexpr Counters after_write(Counters c, int32_t records, int64_t n) {
  if (n <= 0 || records <= 0) return c;
  if (c.filled <= 0) c = Counters{0, 0};
  const int64_t total = int64_t(c.filled) + n;
  if (total <= records) return Counters{int32_t(total), c.oldest};
  const int64_t over = total - records;
  return Counters{records, int32_t((int64_t(c.oldest) + over) % records)};
}

// What a reader of a live ring may take. The writers begin a record (its
// time, a countdown of the items still to come) before the counters count
// it: they move when a record is complete. A writer ahead of the others of
// its rate begins records past the newest, and once it has gone round the
// ring those lie in the slots the counters still call the oldest: such a
// slot holds a record that is not complete and is stamped after the newest
// one, and nothing of the record that was there. The records a reader may
// take are the counted ones from the first that is not such a record on
// (the newest record always stays; a newest time no comparison places
// leaves them all). `record_at(index, int32_t* countdown, double* time)`
// reads a record's head, false when it cannot (that record then stays).
template <class HeadAt>
Counters readable_counters(Counters c, int32_t records, HeadAt&& record_at) {
  if (records <= 1 || c.filled < 2 || !counters_fit(c, records)) return c;
  int32_t countdown = 0;
  double newest = 0.0, t = 0.0;
  if (!record_at(newest_index(c, records), &countdown, &newest)) return c;
  int32_t begun = 0;
  while (begun < c.filled - 1 && record_at(index_at_age(c, records, begun), &countdown, &t) && countdown != 0 &&
         t > newest)
    ++begun;
  return Counters{c.filled - begun, int32_t((int64_t(c.oldest) + begun) % records)};
}

// ---------------------------------------------------------------------------
// Validation of a header against the real size of what holds it (the mapped
// view or the file). Every reader calls it before it trusts any field.
enum class Fault {
  none,
  too_small,  // fewer bytes than a header
  bad_magic,
  bad_version,
  bad_geometry,   // S or R not positive, or a geometry beyond kMaxFileSize
  size_mismatch,  // header file size, geometry and real size disagree
  bad_offset,     // offset of record 0 is not 9588 + 1024 x S
  bad_rate,       // rate below 1000 us
  bad_counts,     // filled beyond R, oldest outside the ring, used slots beyond S
};
const char* fault_text(Fault f);
// header: at least the header's bytes (a mapped view, or the header read from
// a file); real_size: the size of the whole view or file.
Fault validate_header(std::span<const uint8_t> header, uint64_t real_size);

// ---------------------------------------------------------------------------
// One value entry.
struct Entry {
  uint8_t type = 0;
  uint8_t status = kStatusGood;
  uint32_t raw = 0;  // the 4 value bytes as stored

  float as_float() const { return std::bit_cast<float>(raw); }
  int32_t as_int() const { return std::bit_cast<int32_t>(raw); }
  static Entry of_float(uint8_t type, uint8_t status, float v) {
    return Entry{type, status, std::bit_cast<uint32_t>(v)};
  }
  static Entry of_int(uint8_t type, uint8_t status, int32_t v) {
    return Entry{type, status, std::bit_cast<uint32_t>(v)};
  }
};

// ---------------------------------------------------------------------------
// One record of an attached ring, its place checked against the geometry
// once, when it is made (RingView::record, Ring::record_mut). Its fields and
// entries are then read and written with only the byte layer's bound of the
// record: a slot outside 0 .. S-1 reads and writes nothing. Valid as long as
// the view is.
static_assert(ent::kStatus == ent::kType + 1 && ent::kValue == ent::kStatus + 1, "entry fields are back to back");
template <class Byte>
class RecordT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  RecordT() : B(nullptr, 0) {}
  RecordT(Byte* p, size_t size) : B(p, size) {}
  bool valid() const { return this->p_ != nullptr; }
  static constexpr size_t entry_offset(int32_t slot) {
    return rec::kEntries + size_t{kEntrySize} * size_t(uint32_t(slot));
  }

  bool countdown(int32_t* out) const { return bytes::load(this->bytes(), rec::kCountdown, out); }
  bool time(double* out) const { return bytes::load(this->bytes(), rec::kTime, out); }
  bool entry(int32_t slot, Entry* out) const {
    const Byte* e = this->at(entry_offset(slot), kEntrySize);
    if (e == nullptr) return false;
    out->type = e[ent::kType];
    out->status = e[ent::kStatus];
    std::memcpy(&out->raw, e + ent::kValue, sizeof out->raw);
    return true;
  }
  // The value bytes of an entry (0 for a slot outside the record).
  uint32_t entry_raw(int32_t slot) const {
    uint32_t raw = 0;
    if (const Byte* e = this->at(entry_offset(slot), kEntrySize)) std::memcpy(&raw, e + ent::kValue, sizeof raw);
    return raw;
  }

  bool set_countdown(int32_t v) const requires(!std::is_const_v<Byte>) {
    return bytes::store(std::span<uint8_t>(this->p_, this->size_), rec::kCountdown, v);
  }
  bool set_time(double v) const requires(!std::is_const_v<Byte>) {
    return bytes::store(std::span<uint8_t>(this->p_, this->size_), rec::kTime, v);
  }
  // Type and status go in one two-byte store, the value in one four-byte store.
  bool set_entry(int32_t slot, uint8_t type, uint8_t status, uint32_t raw) const requires(!std::is_const_v<Byte>) {
    uint8_t* e = this->at(entry_offset(slot), kEntrySize);
    if (e == nullptr) return false;
    const auto type_status = uint16_t(type | unsigned{status} << 8);
    std::memcpy(e + ent::kType, &type_status, sizeof type_status);
    std::memcpy(e + ent::kValue, &raw, sizeof raw);
    return true;
  }
  bool set_entry(int32_t slot, const Entry& e) const requires(!std::is_const_v<Byte>) {
    return set_entry(slot, e.type, e.status, e.raw);
  }
  // Entries the record holds.
  size_t entry_count() const { return this->size_ >= rec::kEntries ? (this->size_ - rec::kEntries) / kEntrySize : 0; }
  // set_entries for slots first, first + 1, ...: each entry but the last in
  // one eight-byte store (its last two bytes the next entry's, written after
  // it). False, writing nothing, when a slot lies outside the record.
  bool set_entry_run(size_t first, size_t count, uint8_t type, uint8_t status, const uint8_t* values) const
      requires(!std::is_const_v<Byte>) {
    const size_t slots = entry_count();
    if (count == 0 || first >= slots || count > slots - first) return false;
    uint8_t* e = this->p_ + rec::kEntries + size_t{kEntrySize} * first;
    const uint64_t head = uint64_t(type) | uint64_t(status) << 8;
    static_assert(ent::kType == 0 && ent::kStatus == 1 && ent::kValue == 2 && kEntrySize == 6 &&
                  std::endian::native == std::endian::little);
    for (size_t k = 0; k + 1 < count; ++k, e += kEntrySize, values += 4) {
      uint32_t v;
      std::memcpy(&v, values, 4);
      const uint64_t packed = head | uint64_t(v) << 16;
      std::memcpy(e, &packed, 8);
    }
    const auto type_status = uint16_t(head);
    std::memcpy(e, &type_status, 2);
    std::memcpy(e + ent::kValue, values, 4);
    return true;
  }
  // set_entry for a run of entries of one type and status, with the record's
  // bound taken once: entry k goes to slot slot_of(k) (an int32_t) with the
  // four value bytes at values + 4 k; a slot outside the record writes
  // nothing, as set_entry's does.
  template <class SlotOf>
  void set_entries(size_t count, SlotOf slot_of, uint8_t type, uint8_t status, const uint8_t* values) const
      requires(!std::is_const_v<Byte>) {
    const size_t slots = entry_count();
    if (slots == 0) return;
    uint8_t* const entries = this->p_ + rec::kEntries;
    const auto type_status = uint16_t(type | unsigned{status} << 8);
    for (size_t k = 0; k < count; ++k) {
      const size_t slot = size_t(uint32_t(int32_t(slot_of(k))));
      if (slot >= slots) continue;
      uint8_t* const e = entries + size_t{kEntrySize} * slot;
      std::memcpy(e + ent::kType, &type_status, sizeof type_status);
      std::memcpy(e + ent::kValue, values + 4 * k, 4);
    }
  }
};
using RecordView = RecordT<const uint8_t>;
using RecordRef = RecordT<uint8_t>;

// Spin-lock protocol on a lock word (any alignment); see "Locking" above.
inline constexpr uint32_t kSpinWaitMs = 5000;  // longest wait for a held word, platform clock
// What a caller answers when the word stayed held past the wait.
inline constexpr DWORD kSpinBusyError = ERROR_LOCK_VIOLATION;
// True once the word is held; false when it stayed held for wait_ms (the word
// is then left as it was: set).
[[nodiscard]] bool spin_acquire(void* word, uint32_t wait_ms = kSpinWaitMs);
[[nodiscard]] bool spin_try_acquire(void* word);
void spin_release(void* word);

// ---------------------------------------------------------------------------
// Read access to an attached ring.
class RingView {
 public:
  RingView() = default;
  // Validates and attaches; on any fault the view stays detached.
  static Fault attach(const void* base, uint64_t size, RingView* out);

  bool attached() const { return base_ != nullptr; }
  const uint8_t* base() const { return base_; }
  uint64_t size() const { return size_; }
  // Geometry as validated at attach time.
  int32_t slots() const { return slots_; }
  int32_t records() const { return records_; }
  uint64_t record_size() const { return record_size_; }
  uint64_t record0_offset() const { return record0_; }

  // Header fields (read live from the view).
  uint32_t magic() const { return get<uint32_t>(hdr::kMagic); }
  uint32_t version() const { return get<uint32_t>(hdr::kVersion); }
  std::u16string name() const;
  int32_t used_slots() const { return get<int32_t>(hdr::kUsedSlots); }
  int32_t rate_us() const { return get<int32_t>(hdr::kRateUs); }
  int32_t filled() const { return get<int32_t>(hdr::kFilled); }
  int32_t oldest() const { return get<int32_t>(hdr::kOldest); }
  double first_time_ms() const { return get<double>(hdr::kFirstTimeMs); }
  int32_t keep_minutes() const { return get<int32_t>(hdr::kKeepMinutes); }
  float persistence_mark() const { return get<float>(hdr::kPersistenceMark); }
  float period_ms() const { return get<float>(hdr::kPeriodMs); }
  float corrected_period_ms() const { return get<float>(hdr::kCorrectedPeriodMs); }
  uint32_t file_size_field() const { return get<uint32_t>(hdr::kFileSize); }
  uint32_t group_counter() const { return get<uint32_t>(hdr::kGroupCounter); }
  float group_period_ms() const { return get<float>(hdr::kGroupPeriodMs); }
  float clock_correction() const { return get<float>(hdr::kClockCorrection); }
  uint32_t poll_period_ms() const { return get<uint32_t>(hdr::kPollPeriodMs); }
  uint32_t trend_attr1() const { return get<uint32_t>(hdr::kTrendAttr1); }
  uint32_t trend_attr8() const { return get<uint32_t>(hdr::kTrendAttr8); }
  uint32_t last_read() const { return get<uint32_t>(hdr::kLastRead); }
  uint16_t trend_attr6() const { return get<uint16_t>(hdr::kTrendAttr6); }
  // k = 0 .. 4 (attributes 3, 4, 5, 10, 7); 0 for k out of range.
  uint8_t trend_attr_byte(size_t k) const {
    return k < hdr::kTrendAttrByteCount ? get<uint8_t>(hdr::kTrendAttrBytes + k) : 0;
  }

  // Ring counters, made safe: values outside the geometry (a writer gone
  // wrong after attach) read as an empty ring.
  Counters counters() const {
    const Counters c{filled(), oldest()};
    return counters_fit(c, records_) ? c : Counters{};
  }
  int32_t newest_index() const { return zq::tbt::newest_index(counters(), records_); }
  int32_t next_write_index() const { return zq::tbt::next_write_index(counters(), records_); }
  int32_t index_at_age(int32_t k) const { return zq::tbt::index_at_age(counters(), records_, k); }
  // The counters less the oldest slots that writers have begun to overwrite
  // (readable_counters): what a reader of the live ring takes. Hold the lock.
  Counters readable_counters() const {
    return zq::tbt::readable_counters(counters(), records_, [this](int32_t index, int32_t* countdown, double* t) {
      const RecordView r = record(index);
      return r.countdown(countdown) && r.time(t);
    });
  }

  // Records: false / empty for an index outside 0 .. R-1 or a slot outside 0 .. S-1.
  RecordView record(int32_t index) const {
    return record_ok(index) ? RecordView(base_ + record_offset(index), size_t(record_size_)) : RecordView();
  }
  bool countdown(int32_t index, int32_t* out) const { return record(index).countdown(out); }
  bool record_time(int32_t index, double* out) const { return record(index).time(out); }
  bool entry(int32_t index, int32_t slot, Entry* out) const { return record(index).entry(slot, out); }
  std::span<const uint8_t> record_bytes(int32_t index) const;
  // Copies `count` records in ring order starting at the k-th oldest into
  // dst (count x record_size bytes). Returns the records copied: fewer when
  // the ring holds fewer or dst is too small. Hold the lock while live.
  int32_t copy_in_order(int32_t first_age, int32_t count, std::span<uint8_t> dst) const;

  // Slot texts: empty for an index outside the geometry; the alias of the
  // last two slots is never read (it lies over the first record).
  std::u16string name_slot(int32_t i) const;
  std::u16string alias_slot(int32_t i) const;
  // A slot is in use when its name is neither empty nor starts with a blank.
  bool slot_in_use(int32_t i) const;

 protected:
  template <class T>
  T get(size_t off) const {
    return bytes::get<T>(image(), off);
  }
  std::span<const uint8_t> image() const { return {base_, size_t(size_)}; }
  std::u16string text_at(uint64_t off, size_t max_units) const;
  bool record_ok(int32_t index) const { return base_ != nullptr && index >= 0 && index < records_; }
  uint64_t record_offset(int32_t index) const { return record0_ + uint64_t(uint32_t(index)) * record_size_; }

  const uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
  int32_t slots_ = 0;
  int32_t records_ = 0;
  uint64_t record_size_ = 0;
  uint64_t record0_ = 0;
};

// What the control system writes when it (re)initialises a header.
struct InitParams {
  std::u16string_view name;  // at most 80 units are kept
  int32_t keep_minutes = 0;
  float persistence_mark = 0.0f;
  int32_t records = 0;
  int32_t slots = 0;
  int32_t used_slots = 0;
  int32_t rate_us = 0;
};

// Read and write access to an attached ring.
class Ring : public RingView {
 public:
  Ring() = default;
  static Fault attach(void* base, uint64_t size, Ring* out);
  // Writes a fresh header over a view of exactly file_size(slots, records)
  // bytes: lock word 0, magic, version, name, keep minutes, mark, R, S, used
  // slots, filled 0, rate, both periods rate / 1000, first time 0.0, oldest
  // -1, record-0 offset, file size; every record gets countdown 0 and time
  // 0.0 (entries are left alone). The trend-group fields and the slot texts
  // are left alone. Then attaches. Refused (nothing written) with
  // bad_geometry / size_mismatch / bad_rate / bad_counts when the parameters
  // do not describe the view.
  static Fault initialize(void* base, uint64_t size, const InitParams& p, Ring* out);

  uint8_t* data() const { return const_cast<uint8_t*>(base_); }

  // The spin lock of the header: false when it stayed held past the wait.
  [[nodiscard]] bool lock(uint32_t wait_ms = kSpinWaitMs) const {
    return spin_acquire(data() + hdr::kSpinLock, wait_ms);
  }
  [[nodiscard]] bool try_lock() const { return spin_try_acquire(data() + hdr::kSpinLock); }
  void unlock() const { spin_release(data() + hdr::kSpinLock); }
  // Sets the word to 0 without the protocol: only before any other user runs.
  void reset_lock() const { put<uint32_t>(hdr::kSpinLock, 0); }

  // Header fields.
  void set_used_slots(int32_t v) const { put(hdr::kUsedSlots, v); }
  // Refused (false) outside the geometry.
  bool set_counters(Counters c) const {
    if (base_ == nullptr || !counters_fit(c, records_)) return false;
    return put(hdr::kFilled, c.filled) && put(hdr::kOldest, c.oldest);
  }
  void set_first_time_ms(double v) const { put(hdr::kFirstTimeMs, v); }
  void set_keep_minutes(int32_t v) const { put(hdr::kKeepMinutes, v); }
  void set_persistence_mark(float v) const { put(hdr::kPersistenceMark, v); }
  void set_corrected_period_ms(float v) const { put(hdr::kCorrectedPeriodMs, v); }
  void set_group_counter(uint32_t v) const { put(hdr::kGroupCounter, v); }
  void set_group_period_ms(float v) const { put(hdr::kGroupPeriodMs, v); }
  void set_clock_correction(float v) const { put(hdr::kClockCorrection, v); }
  void set_poll_period_ms(uint32_t v) const { put(hdr::kPollPeriodMs, v); }
  void set_trend_attr1(uint32_t v) const { put(hdr::kTrendAttr1, v); }
  void set_trend_attr8(uint32_t v) const { put(hdr::kTrendAttr8, v); }
  void set_last_read(uint32_t v) const { put(hdr::kLastRead, v); }
  void set_trend_attr6(uint16_t v) const { put(hdr::kTrendAttr6, v); }
  bool set_trend_attr_byte(size_t k, uint8_t v) const {
    return k < hdr::kTrendAttrByteCount && put(hdr::kTrendAttrBytes + k, v);
  }
  // Moves the counters by n records written (after_write). Hold the lock.
  void commit_records(int64_t n) const;

  // Records. False for an index outside 0 .. R-1 or a slot outside 0 .. S-1.
  RecordRef record_mut(int32_t index) const {
    return record_ok(index) ? RecordRef(data() + record_offset(index), size_t(record_size_)) : RecordRef();
  }
  bool set_countdown(int32_t index, int32_t v) const { return record_mut(index).set_countdown(v); }
  bool set_record_time(int32_t index, double v) const { return record_mut(index).set_time(v); }
  // Begins a record: its time, and its countdown from the used-slot count.
  bool begin_record(int32_t index, double time_ms) const;
  bool set_entry(int32_t index, int32_t slot, const Entry& e) const { return record_mut(index).set_entry(slot, e); }
  // set_entry and lowers the countdown by one (never below 0).
  bool store_entry(int32_t index, int32_t slot, const Entry& e) const;
  std::span<uint8_t> record_bytes_mut(int32_t index) const;

  // Slot texts. Writes are refused for an index that is not usable
  // (index_usable: the last two slots never take texts) and for a text of
  // 256 units or more; the rest of the slot is zero-filled.
  bool set_name_slot(int32_t i, std::u16string_view text) const;
  bool set_alias_slot(int32_t i, std::u16string_view text) const;
  // Zeroes one slot's name, and its alias when that lies in the slot area.
  bool clear_slot(int32_t i) const;
  // Zeroes every name and alias text: the bytes from 9588 up to record 0,
  // never the record area.
  void clear_slot_texts() const;

 private:
  template <class T>
  bool put(size_t off, T v) const {
    return bytes::store(image_mut(), off, v);
  }
  std::span<uint8_t> image_mut() const { return {data(), size_t(size_)}; }
  bool put_text(uint64_t off, std::u16string_view text) const;
};

// RAII holder of a ring's spin lock. A guard whose wait ran out holds
// nothing and frees nothing: check held() before touching what it guards.
class SpinGuard {
 public:
  explicit SpinGuard(const Ring& r, uint32_t wait_ms = kSpinWaitMs) : SpinGuard(r.data() + hdr::kSpinLock, wait_ms) {}
  explicit SpinGuard(void* lock_word, uint32_t wait_ms = kSpinWaitMs)
      : word_(lock_word), held_(spin_acquire(lock_word, wait_ms)) {}
  ~SpinGuard() {
    if (held_) spin_release(word_);
  }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;
  bool held() const { return held_; }

 private:
  void* word_;
  bool held_;
};

}  // namespace zq::tbt

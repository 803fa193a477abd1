/*
 * Reads and checks the layout of stream files: a chain of capture headers, each followed by its
 * name area and records, with an optional user-data trailer after the last capture. scan_tbs_file
 * walks the chain from offset 0 through any ByteSource, a memory buffer or a file handle,
 * validating each header with check_tbs_capture, and yields the TbsFileLayout that the user-data
 * functions need. Item names and aliases are fixed slots in the name area, reached only after the
 * slot is checked against the column count and the bytes at hand.
 */
#include "formats/tbs_format.h"

#include "platform/files/positioned.h"
#include "platform/system/lasterror.h"

namespace zq::tbs {

// Each file kind must carry its own magic; a mismatch, or a file type that is neither, gives
// ERROR_ACCESS_DENIED.
DWORD check_trend_magic(int file_type, uint32_t magic) {
  if (file_type == kTrendFileRing && magic == kTbtMagic) return 0;
  if (file_type == kTrendFileStream && magic == kTbsMagic) return 0;
  return ERROR_ACCESS_DENIED;
}

// ---------------------------------------------------------------------------
// Name area.

namespace {

// Offset of a slot when it lies inside the name area of the header at
// `header` and inside the available bytes; -1 otherwise.
int64_t slot_in_area(const uint8_t* header, size_t available, uint64_t slot_offset) {
  // The header must fit before its column count is read; the slot must then end both before the
  // records start and within the given bytes.
  if (header == nullptr || available < kTbsHeaderSize) return -1;
  const uint64_t columns = TbsHeaderView(header).columns();
  const uint64_t area_end = tbs_record_offset(columns);
  if (slot_offset + kNameSlotSize > area_end || slot_offset + kNameSlotSize > available) return -1;
  return static_cast<int64_t>(slot_offset);
}

int64_t name_slot(const uint8_t* header, size_t available, uint32_t column) {
  if (header == nullptr || available < kTbsHeaderSize) return -1;
  if (column >= TbsHeaderView(header).columns()) return -1;
  return slot_in_area(header, available, tbs_name_slot_offset(column));
}

int64_t alias_slot(const uint8_t* header, size_t available, uint32_t column) {
  if (header == nullptr || available < kTbsHeaderSize) return -1;
  const uint64_t columns = TbsHeaderView(header).columns();
  // Whether an alias slot exists for the column is left to tbs_alias_slot_fits, since alias
  // offsets depend on the column count.
  if (!tbs_alias_slot_fits(columns, column)) return -1;
  return slot_in_area(header, available, tbs_alias_slot_offset(columns, column));
}

}  // namespace

std::u16string tbs_item_name(const uint8_t* header, size_t available, uint32_t column) {
  // A slot out of range yields an empty string, the same result as an empty stored name.
  int64_t off = name_slot(header, available, column);
  return off < 0 ? std::u16string() : bytes::load_text({header, available}, size_t(off), kNameSlotSize);
}

std::u16string tbs_item_alias(const uint8_t* header, size_t available, uint32_t column) {
  int64_t off = alias_slot(header, available, column);
  return off < 0 ? std::u16string() : bytes::load_text({header, available}, size_t(off), kNameSlotSize);
}

bool tbs_set_item_name(uint8_t* header, size_t available, uint32_t column, std::u16string_view name) {
  // False, with nothing written, when the slot is out of range; otherwise the result of the store.
  int64_t off = name_slot(header, available, column);
  if (off < 0) return false;
  return bytes::store_text({header, available}, size_t(off), kNameSlotSize, name);
}

bool tbs_set_item_alias(uint8_t* header, size_t available, uint32_t column, std::u16string_view alias) {
  int64_t off = alias_slot(header, available, column);
  if (off < 0) return false;
  return bytes::store_text({header, available}, size_t(off), kNameSlotSize, alias);
}

// ---------------------------------------------------------------------------
// New headers.

void init_tbs_header(uint8_t* header, const TbsHeaderInit& init) {
  // Only the fixed header is zeroed here; the name area after it is left to the caller, which
  // create_tbs_file supplies already zeroed.
  const std::span<uint8_t> image(header, kTbsHeaderSize);
  bytes::fill(image, 0, kTbsHeaderSize);
  TbsHeaderRef h(header);
  h.set_magic(kTbsMagic);
  h.set_version(kTbsVersion);
  h.set_control_system(init.control_system);
  h.set_columns(init.columns);
  h.set_items(init.items);
  h.set_rate_us(init.rate_us);
  h.set_record_offset(static_cast<uint32_t>(tbs_record_offset(init.columns)));
  h.set_start_trigger_index(-1);
  h.set_end_trigger_index(-1);
  h.set_stream_name(init.stream_name);
  if (init.start_event) bytes::store_bytes(image, TbsHeaderRef::kStartEvent, init.start_event, TbdsEventRef::kSize);
  if (init.end_event) bytes::store_bytes(image, TbsHeaderRef::kEndEvent, init.end_event, TbdsEventRef::kSize);
  if (init.start_action) bytes::store_bytes(image, TbsHeaderRef::kStartAction, init.start_action, TbdsActionRef::kSize);
  if (init.end_action) bytes::store_bytes(image, TbsHeaderRef::kEndAction, init.end_action, TbdsActionRef::kSize);
  if (init.operation) bytes::store_bytes(image, TbsHeaderRef::kOperation, init.operation, TbdsOperationRef::kSize);
  // Must follow the operation copy, which would otherwise overwrite the zero capture size that
  // selects block mode.
  if (init.block_mode) h.operation().set_capture_size(0);
  // A new file holds one capture whose header sits at offset 0 with no neighbours; scan_tbs_file
  // requires exactly these values of the first header.
  h.set_captures(1);
  h.set_next_header(kNoCapture);
  h.set_prev_header(kNoCapture);
  h.set_own_offset(0);
}

// ---------------------------------------------------------------------------
// Checks.

DWORD check_tbs_capture(TbsHeaderView h, uint64_t header_offset, uint64_t file_size, TbsCapture* out) {
  // Wrong magic gives ERROR_ACCESS_DENIED, a header or data cut short by the file end gives
  // ERROR_HANDLE_EOF, and inconsistent fields give ERROR_INVALID_DATA.
  if (h.magic() != kTbsMagic) return ERROR_ACCESS_DENIED;
  if (header_offset > file_size || file_size - header_offset < kTbsHeaderSize) return ERROR_HANDLE_EOF;

  TbsCapture c;
  c.header_offset = header_offset;
  c.columns = h.columns();
  c.items = h.items();
  c.capacity = h.capacity();
  c.filled = h.filled();
  c.oldest = h.oldest();
  c.rate_us = h.rate_us();
  c.outputs = h.outputs();
  c.ring_mode = h.ring_mode();
  c.captures = h.captures();
  c.next_header = h.next_header();
  c.record_offset = tbs_record_offset(c.columns);
  c.record_size = tbs_record_size(c.columns, c.outputs);

  if (h.record_offset() != c.record_offset) return ERROR_INVALID_DATA;
  if (c.record_size == 0) return ERROR_INVALID_DATA;
  if (c.items > c.columns) return ERROR_INVALID_DATA;
  if (c.filled > c.capacity) return ERROR_INVALID_DATA;
  // With records present, the oldest index must lie in 0..capacity-1, and a block-mode capture
  // always fills from index 0.
  if (c.filled > 0 && (c.oldest < 0 || static_cast<uint32_t>(c.oldest) >= c.capacity)) return ERROR_INVALID_DATA;
  if (!c.ring_mode && c.filled > 0 && c.oldest != 0) return ERROR_INVALID_DATA;

  // Name area and records inside the file (all sums stay far below 2^64:
  // columns and counts are 32-bit, record sizes below 2^36).
  const uint64_t room = file_size - header_offset;
  if (c.record_offset > room) return ERROR_HANDLE_EOF;
  const uint64_t records = c.capacity > c.filled ? c.capacity : c.filled;
  // Example: capacity 100 and record size 208 reserve 20800 bytes, which must fit between the end
  // of the name area and the file end.
  const uint64_t bytes = records * c.record_size;
  if (bytes > room - c.record_offset) return ERROR_HANDLE_EOF;
  c.records_end = header_offset + c.record_offset + bytes;
  *out = c;
  return 0;
}

DWORD MemorySource::read_at(uint64_t offset, void* out, size_t size) const {
  if (offset > bytes_.size() || !bytes::load_bytes(bytes_, size_t(offset), out, size)) return ERROR_HANDLE_EOF;
  return 0;
}

// A failed size query is kept and returned by every later read.
HandleSource::HandleSource(HANDLE file) : file_(file) { error_ = zq::file_size(file, &size_); }

DWORD HandleSource::read_at(uint64_t offset, void* out, size_t size) const {
  if (error_) return error_;
  return zq::read_at(file_, offset, out, size);
}

DWORD scan_tbs_file(const ByteSource& file, TbsFileLayout* out) {
  TbsFileLayout layout;
  layout.file_size = file.size();
  std::vector<uint8_t> buf(kTbsHeaderSize);

  uint64_t offset = 0;
  int64_t prev = kNoCapture;
  // expected is the capture count from the first header; the chain must hold exactly that many
  // headers.
  uint32_t expected = 0;
  for (;;) {
    if (DWORD e = file.read_at(offset, buf.data(), buf.size())) return e;
    TbsHeaderView h(buf.data());
    TbsCapture c;
    if (DWORD e = check_tbs_capture(h, offset, layout.file_size, &c)) return e;
    // Each header must record its own offset and its predecessor's, so a link into unrelated data
    // is refused.
    if (h.own_offset() != static_cast<int64_t>(offset) || h.prev_header() != prev) return ERROR_INVALID_DATA;
    if (layout.captures.empty()) {
      expected = c.captures;
      if (expected == 0) return ERROR_INVALID_DATA;
    }
    layout.captures.push_back(c);
    layout.captures_end = c.records_end;
    if (c.next_header == kNoCapture) break;
    // The next header lies past this one's name area, so the walk always
    // moves forward and ends.
    if (layout.captures.size() >= expected) return ERROR_INVALID_DATA;
    // The next header may not start before the end of this capture's name area nor beyond the
    // file; one starting too near the end fails in the next read.
    if (c.next_header < 0 || static_cast<uint64_t>(c.next_header) < offset + c.record_offset) return ERROR_INVALID_DATA;
    if (static_cast<uint64_t>(c.next_header) > layout.file_size) return ERROR_HANDLE_EOF;
    prev = static_cast<int64_t>(offset);
    offset = static_cast<uint64_t>(c.next_header);
  }
  if (layout.captures.size() != expected) return ERROR_INVALID_DATA;
  *out = std::move(layout);
  return 0;
}

// ---------------------------------------------------------------------------
// User data.

DWORD find_user_data(const ByteSource& file, const TbsFileLayout& layout, TbsUserData* out) {
  TbsUserData u;
  const uint64_t size = file.size();
  // The trailer is the user data followed by its u32 length at the very end of the file; no bytes
  // after the captures means no user data.
  if (size < layout.captures_end) return ERROR_HANDLE_EOF;
  const uint64_t tail = size - layout.captures_end;
  if (tail == 0) {
    *out = u;
    return 0;
  }
  if (tail < kUserDataLengthSize) return ERROR_INVALID_DATA;
  uint8_t length[kUserDataLengthSize];
  if (DWORD e = file.read_at(size - kUserDataLengthSize, length, sizeof length)) return e;
  const auto n = bytes::get<uint32_t>(length, 0);
  // The length must account for the whole tail: 10 data bytes need a tail of 10 plus the length
  // word.
  if (static_cast<uint64_t>(n) != tail - kUserDataLengthSize) return ERROR_INVALID_DATA;
  u.present = true;
  u.offset = layout.captures_end;
  u.size = n;
  *out = u;
  return 0;
}

DWORD read_user_data(const ByteSource& file, const TbsFileLayout& layout, std::vector<uint8_t>* out) {
  TbsUserData u;
  if (DWORD e = find_user_data(file, layout, &u)) return e;
  std::vector<uint8_t> data(u.size);
  if (u.size) {
    if (DWORD e = file.read_at(u.offset, data.data(), data.size())) return e;
  }
  *out = std::move(data);
  return 0;
}

DWORD write_user_data(HANDLE file, const TbsFileLayout& layout, const void* data, uint32_t size) {
  if (size > 0 && data == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> trailer(static_cast<size_t>(size) + kUserDataLengthSize);
  bytes::store_bytes(trailer, 0, data, size);
  bytes::store<uint32_t>(trailer, size, size);

  // The trailer always goes right after the captures and the file is then cut to its end, so a
  // longer earlier trailer is removed.
  if (DWORD e = zq::write_at(file, layout.captures_end, trailer.data(), trailer.size())) return e;
  return zq::set_file_size(file, layout.captures_end + trailer.size());
}

// ---------------------------------------------------------------------------
// Positions.

int64_t tbs_newest_index(const TbsCapture& c) {
  // Example: a ring of capacity 10 with oldest 8 and 5 filled gives newest (8+5-1)%10 = 2; a block
  // capture of 5 gives 4; -1 when empty.
  if (c.filled == 0 || c.capacity == 0) return -1;
  if (!c.ring_mode) return static_cast<int64_t>(c.filled) - 1;
  return (static_cast<int64_t>(c.oldest) + c.filled - 1) % c.capacity;
}

int64_t tbs_end_index(const TbsCapture& c) {
  // The slot the next record goes to: the same ring gives (8+5)%10 = 3, a block capture of 5 gives
  // 5.
  if (c.filled == 0) return 0;
  if (!c.ring_mode) return c.filled;
  return (static_cast<int64_t>(c.oldest) + c.filled) % c.capacity;
}

int64_t tbs_record_file_offset(const TbsCapture& c, uint64_t k) {
  // k counts physical record slots from the start of the capture's records, not from the oldest;
  // -1 past the reserved slots.
  const uint64_t records = c.capacity > c.filled ? c.capacity : c.filled;
  if (k >= records) return -1;
  return static_cast<int64_t>(c.header_offset + c.record_offset + k * c.record_size);
}

}  // namespace zq::tbs

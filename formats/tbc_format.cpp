/*
 * Builds and checks the container head, derives entry counts and offsets from the file size alone,
 * and fills or updates one entry from a capture's header. fill_tbc_entry writes an entry with size
 * 0, so tbc_entry_interrupted holds until update_tbc_entry rewrites its times, texts, records
 * filled and size. TbcView checks the head once in open, then hands out entry pointers.
 */
#include "formats/tbc_format.h"
namespace zq::tbs {

void init_tbc_head(uint8_t head[kTbcHeadSize]) {
  const std::span<uint8_t> h(head, kTbcHeadSize);
  bytes::store<uint32_t>(h, kTbcMagicOffset, kTbcMagic);
  bytes::store<uint32_t>(h, kTbcVersionOffset, kTbsVersion);
}

DWORD check_tbc_head(const uint8_t* data, size_t size) {
  uint32_t magic = 0;
  // A null pointer or fewer than 4 bytes gives 38 before the magic is read.
  if (data == nullptr || !bytes::load(std::span<const uint8_t>(data, size), kTbcMagicOffset, &magic))
    return ERROR_HANDLE_EOF;
  // The magic is judged before the length, so a 4 to 7-byte file with a wrong magic gives 5, not
  // 38; the version's value is never checked.
  if (magic != kTbcMagic) return ERROR_ACCESS_DENIED;
  if (size < kTbcHeadSize) return ERROR_HANDLE_EOF;
  return 0;
}

uint64_t tbc_entry_count(uint64_t file_size) {
  // A cut trailing entry is dropped: 8 + 2 × 1008 + 500 = 2524 bytes gives 2516 / 1008 = 2
  // entries.
  return file_size < kTbcHeadSize ? 0 : (file_size - kTbcHeadSize) / kTbcEntrySize;
}

DWORD tbc_entry_offset(uint64_t file_size, uint64_t k, uint64_t* offset) {
  if (k >= tbc_entry_count(file_size)) return ERROR_HANDLE_EOF;
  *offset = kTbcHeadSize + k * kTbcEntrySize;
  return 0;
}

// For 2524 bytes this gives 2024, the start of the cut third entry.
uint64_t tbc_append_offset(uint64_t file_size) { return kTbcHeadSize + tbc_entry_count(file_size) * kTbcEntrySize; }

DWORD TbcView::open(std::span<const uint8_t> bytes, TbcView* out) {
  if (DWORD e = check_tbc_head(bytes.data(), bytes.size())) return e;
  out->bytes_ = bytes;
  return 0;
}

DWORD TbcView::entry(uint64_t k, const uint8_t** out) const {
  uint64_t off = 0;
  if (DWORD e = tbc_entry_offset(bytes_.size(), k, &off)) return e;
  *out = bytes_.data() + off;
  return 0;
}

void fill_tbc_entry(TbcEntryRef e, TbsHeaderView h, std::u16string_view tbs_path, std::u16string_view start_text,
                    std::u16string_view end_text) {
  bytes::fill(std::span<uint8_t>(e.data(), e.size()), 0, e.size());
  e.set_path(tbs_path);
  e.set_control_system(h.control_system());
  e.set_stream_name(h.stream_name());
  e.set_start_text(start_text);
  e.set_end_text(end_text);
  e.set_start_time(h.capture_start());
  e.set_end_time(h.capture_end());
  e.set_rate_us(h.rate_us());
  e.set_columns(h.columns());
  e.set_filled(0);
  e.set_size_mb(0.0);
  e.set_record_offset(static_cast<double>(h.record_offset()));
  e.set_deleted(0);
}

void update_tbc_entry(TbcEntryRef e, TbsHeaderView h, std::u16string_view start_text, std::u16string_view end_text) {
  e.set_start_time(h.capture_start());
  e.set_end_time(h.capture_end());
  e.set_start_text(start_text);
  e.set_end_text(end_text);
  e.set_filled(h.filled());
  e.set_size_mb(tbc_size_mb(h.filled(), h.record_size(), h.record_offset()));
}

}  // namespace zq::tbs

#include "formats/elg_format.h"

#include <bit>

#include "formats/bytes.h"

namespace zq::elg {

// ---------------------------------------------------------------------------
// Header and record images.

bool Header::in_use(uint32_t slot) const {
  if (!slot_ok(slot)) return false;
  return (bitmap[slot / 8] >> (slot % 8)) & 1u;
}

void Header::set_in_use(uint32_t slot, bool used) {
  if (!slot_ok(slot)) return;
  const uint8_t bit = uint8_t(1u << (slot % 8));
  if (used) {
    bitmap[slot / 8] |= bit;
  } else {
    bitmap[slot / 8] &= uint8_t(~bit);
  }
}

int32_t Header::first_free() const {
  for (uint32_t k = 0; k < kBitmapBytes; ++k) {
    if (bitmap[k] != 0xFF) return int32_t(k * 8 + uint32_t(std::countr_one(bitmap[k])));
  }
  return -1;
}

Header new_header(std::u16string_view name) {
  Header h;
  h.name = std::u16string(bytes::cut_text(name, kNameMaxUnits));
  return h;
}

void encode_header(const Header& h, std::span<uint8_t, kHeaderSize> out) {
  const std::span<uint8_t> b(out);
  bytes::fill(b, 0, b.size());
  bytes::store(b, hdr::kMagic, h.magic);
  bytes::store(b, hdr::kVersion, h.version);
  bytes::store_bytes(b, hdr::kBitmap, h.bitmap.data(), kBitmapBytes);
  bytes::store(b, hdr::kOldest, h.oldest);
  bytes::store(b, hdr::kNewest, h.newest);
  bytes::store(b, hdr::kCount, h.count);
  bytes::store_text(b, hdr::kName, kNameFieldBytes, h.name, kNameMaxUnits);
}

bool decode_header(std::span<const uint8_t> in, Header* out) {
  if (in.size() < kHeaderSize) return false;
  out->magic = bytes::get<uint32_t>(in, hdr::kMagic);
  out->version = bytes::get<uint32_t>(in, hdr::kVersion);
  bytes::load_bytes(in, hdr::kBitmap, out->bitmap.data(), kBitmapBytes);
  out->oldest = bytes::get<uint16_t>(in, hdr::kOldest);
  out->newest = bytes::get<uint16_t>(in, hdr::kNewest);
  out->count = bytes::get<uint16_t>(in, hdr::kCount);
  out->name = bytes::load_text(in, hdr::kName, kNameFieldBytes);
  return true;
}

void encode_record(const Record& r, std::span<uint8_t, kRecordSize> out) {
  const std::span<uint8_t> b(out);
  bytes::fill(b, 0, b.size());
  bytes::store(b, rec::kMagic, kMagic);
  bytes::store(b, rec::kSelf, r.self);
  bytes::store(b, rec::kOlder, r.older);
  bytes::store(b, rec::kNewer, r.newer);
  bytes::store(b, rec::kSeverity, r.severity);
  bytes::store(b, rec::kCode, r.code);
  bytes::store(b, rec::kStringId, r.string_id);
  bytes::store(b, rec::kTime, r.time_ms);
  bytes::store_text(b, rec::kPath, kTextFieldBytes, r.path, kTextMaxUnits);
  bytes::store_text(b, rec::kText, kTextFieldBytes, r.text, kTextMaxUnits);
}

bool decode_record(std::span<const uint8_t> in, Record* out) {
  if (in.size() < kRecordSize || bytes::get<uint32_t>(in, rec::kMagic) != kMagic) return false;
  out->self = bytes::get<uint16_t>(in, rec::kSelf);
  out->older = bytes::get<uint16_t>(in, rec::kOlder);
  out->newer = bytes::get<uint16_t>(in, rec::kNewer);
  out->severity = bytes::get<uint16_t>(in, rec::kSeverity);
  out->code = bytes::get<int32_t>(in, rec::kCode);
  out->string_id = bytes::get<int32_t>(in, rec::kStringId);
  out->time_ms = bytes::get<double>(in, rec::kTime);
  out->path = bytes::load_text(in, rec::kPath, kTextFieldBytes);
  out->text = bytes::load_text(in, rec::kText, kTextFieldBytes);
  return true;
}

bool decode_links(std::span<const uint8_t> in, uint16_t slot, Links* out) {
  if (in.size() < rec::kLinksEnd) return false;
  if (bytes::get<uint32_t>(in, rec::kMagic) != kMagic || bytes::get<uint16_t>(in, rec::kSelf) != slot) return false;
  Links l;
  l.older = bytes::get<uint16_t>(in, rec::kOlder);
  l.newer = bytes::get<uint16_t>(in, rec::kNewer);
  if (!link_ok(l.older) || !link_ok(l.newer)) return false;
  *out = l;
  return true;
}

// ---------------------------------------------------------------------------
// Validation.

const char* fault_text(Fault f) {
  switch (f) {
    case Fault::none: return "valid";
    case Fault::too_small: return "shorter than a header";
    case Fault::bad_magic: return "not an error log (magic)";
    case Fault::bad_version: return "unknown format version";
    case Fault::bad_counts: return "oldest, newest or count out of range";
    case Fault::truncated: return "records lie past the end of the file";
  }
  return "?";
}

Fault validate_header(std::span<const uint8_t> header, uint64_t file_size) {
  if (header.size() < kHeaderSize || file_size < kHeaderSize) return Fault::too_small;
  if (bytes::get<uint32_t>(header, hdr::kMagic) != kMagic) return Fault::bad_magic;
  if (bytes::get<uint32_t>(header, hdr::kVersion) != kVersion) return Fault::bad_version;
  const uint16_t oldest = bytes::get<uint16_t>(header, hdr::kOldest);
  const uint16_t newest = bytes::get<uint16_t>(header, hdr::kNewest);
  const uint16_t count = bytes::get<uint16_t>(header, hdr::kCount);
  if (!link_ok(oldest) || !link_ok(newest) || count > kMaxRecords) return Fault::bad_counts;
  const bool empty = oldest == kNone;
  if (empty != (newest == kNone) || empty != (count == 0)) return Fault::bad_counts;
  if ((count == 1) != (oldest == newest) && !empty) return Fault::bad_counts;
  if (empty) return Fault::none;
  const uint64_t slots_in_file = (file_size - kHeaderSize) / kRecordSize;
  if (oldest >= slots_in_file || newest >= slots_in_file || count > slots_in_file) return Fault::truncated;
  return Fault::none;
}

HRESULT fault_code(Fault f) {
  switch (f) {
    case Fault::none: return 0;
    case Fault::too_small:
    case Fault::truncated: return ERROR_HANDLE_EOF;
    default: return ERROR_ACCESS_DENIED;
  }
}

}  // namespace zq::elg

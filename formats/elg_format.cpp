#include "formats/elg_format.h"

#include <array>
#include <bit>
#include <vector>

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
    case Fault::bad_chain: return "links, count and slot bits disagree";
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

Fault check_chain(std::span<const uint8_t> file, Unfinished* finish) {
  if (finish) *finish = Unfinished{};
  if (file.empty()) return Fault::none;
  if (Fault f = validate_header(file, file.size()); f != Fault::none) return f;
  Header h;
  decode_header(file, &h);
  int bits = 0;
  for (uint8_t b : h.bitmap) bits += std::popcount(b);
  if (bits != h.count) return Fault::bad_chain;
  if (h.empty()) return Fault::none;

  // Magic, own slot and links of a record, the record inside the file.
  auto links_of = [&](uint16_t slot, Links* l) {
    if (!slot_ok(slot)) return Fault::bad_chain;
    if (slot_offset(slot) + kRecordSize > file.size()) return Fault::truncated;
    return decode_links(file.subspan(size_t(slot_offset(slot)), rec::kLinksEnd), slot, l) ? Fault::none
                                                                                          : Fault::bad_chain;
  };

  // Forward from the oldest to the header's newest.
  std::array<bool, kMaxRecords> on_chain{};
  std::array<Links, kMaxRecords> links{};
  std::vector<uint16_t> chain;
  chain.reserve(h.count);
  bool ended_early = false;
  for (uint16_t s = h.oldest;;) {
    if (!slot_ok(s) || on_chain[s] || !h.in_use(s) || chain.size() >= h.count) return Fault::bad_chain;
    if (Fault f = links_of(s, &links[s]); f != Fault::none) return f;
    on_chain[s] = true;
    chain.push_back(s);
    if (s == h.newest) break;
    if (links[s].newer == kNone) {
      ended_early = true;
      break;
    }
    s = links[s].newer;
  }

  // Set bits off the chain: records whose acknowledging stopped after the
  // chain was pointed past them (they stay counted until acknowledged again).
  // Each holds a record, and the chain's last newer link does not name it.
  std::array<bool, kMaxRecords> unlinked{};
  for (uint16_t x = 0; x < kMaxRecords; ++x) {
    if (!h.in_use(x) || on_chain[x]) continue;
    if (Fault f = links_of(x, &links[x]); f != Fault::none) return f;
    if (links[chain.back()].newer == x) return Fault::bad_chain;
    unlinked[x] = true;
  }
  // A chain that ends before the header's newest: that record was being
  // acknowledged, and its older neighbour ends the chain.
  if (ended_early && (!unlinked[h.newest] || links[h.newest].older != chain.back() || links[h.newest].newer != kNone))
    return Fault::bad_chain;

  // Older links back along the chain (the oldest's is not read).
  Unfinished found;
  for (size_t i = 1; i < chain.size(); ++i) {
    const uint16_t a = chain[i - 1];
    const uint16_t o = links[chain[i]].older;
    const bool via_off_chain = o != kNone && unlinked[o] && links[o].older == a && links[o].newer == chain[i];
    const bool back = o == a || via_off_chain || (o == kNone && a == h.oldest);
    if (!back) return Fault::bad_chain;
    if (via_off_chain) {
      found.stale_older.push_back(chain[i]);
      found.older_value.push_back(a);
    }
  }
  if (finish) {
    for (uint16_t x = 0; x < kMaxRecords; ++x)
      if (unlinked[x]) found.off_chain.push_back(x);
    found.chain_end = chain.back();
    *finish = std::move(found);
  }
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

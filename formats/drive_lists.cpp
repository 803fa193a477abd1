#include "formats/drive_lists.h"

#include <limits>

namespace zq::drives {

void append_entry(const ItemListEntry& e, std::vector<uint8_t>* out) {
  bytes::Writer w(out);
  w.write(e.station);
  w.write(e.period_ms);
  w.write(e.flags);
  w.write(uint32_t(e.parameters.size()));
  for (int32_t p : e.parameters) w.write(p);
}

std::vector<uint8_t> encode_item_list(std::span<const ItemListEntry> entries) {
  size_t size = kListHeaderSize;
  for (const ItemListEntry& e : entries) size += e.image_size();
  std::vector<uint8_t> out;
  out.reserve(size);
  bytes::Writer(&out).write(uint32_t(entries.size()));
  for (const ItemListEntry& e : entries) append_entry(e, &out);
  return out;
}

bool decode_entry(std::span<const uint8_t> in, ItemListEntry* out, size_t* used) {
  bytes::Reader r(in);
  ItemListEntry e;
  e.station = r.read<uint32_t>();
  e.period_ms = r.read<uint32_t>();
  e.flags = r.read<uint32_t>();
  const uint32_t count = r.read<uint32_t>();
  // The parameters must fit the bytes (and the count an int) before any is
  // allocated.
  if (!r.ok() || count > r.remaining() / kParameterSize || count > uint32_t(std::numeric_limits<int32_t>::max()))
    return false;
  e.parameters.resize(count);
  for (int32_t& p : e.parameters) p = r.read<int32_t>();
  if (!r.ok()) return false;
  if (used) *used = r.position();
  *out = std::move(e);
  return true;
}

bool decode_item_list(std::span<const uint8_t> in, std::vector<ItemListEntry>* out) {
  bytes::Reader r(in);
  const uint32_t count = r.read<uint32_t>();
  // Every entry takes at least its header.
  if (!r.ok() || count > r.remaining() / kEntryHeaderSize) return false;
  std::vector<ItemListEntry> entries(count);
  size_t at = r.position();
  for (ItemListEntry& e : entries) {
    size_t used = 0;
    if (!decode_entry(in.subspan(at), &e, &used)) return false;
    at += used;
  }
  *out = std::move(entries);
  return true;
}

}  // namespace zq::drives

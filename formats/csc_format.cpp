#include "formats/csc_format.h"

#include <limits>
#include <new>

#include "formats/bytes.h"
#include "formats/tbds_records.h"

namespace zq::control::csc {

namespace {

static_assert(kStreamSize == tbs::TbdsInfoView::kSize);
static_assert(kStreamItemCountAt == tbs::TbdsInfoView::kItemCount);

// The text of a field that lies inside `b`; false when the field holds no
// terminator (or does not fit).
bool LoadText(std::span<const uint8_t> b, size_t off, size_t field_bytes, std::u16string* out) {
  out->clear();
  if (!bytes::fits(b.size(), off, field_bytes)) return false;
  *out = bytes::load_text(b, off, field_bytes);
  return out->size() <= bytes::text_capacity(field_bytes);
}

}  // namespace

int32_t stream_item_count(const StreamRecord& r) { return bytes::get<int32_t>(r, kStreamItemCountAt); }
void set_stream_item_count(StreamRecord& r, int32_t count) {
  bytes::store(std::span<uint8_t>(r), kStreamItemCountAt, count);
}

// ---------------------------------------------------------------------------
// writing

HRESULT encode(const Configuration& c, std::vector<uint8_t>* out) {
  out->clear();
  if (c.user_groups.size() > std::numeric_limits<uint16_t>::max() ||
      c.items.size() > std::numeric_limits<int32_t>::max() ||
      c.expressions.size() > std::numeric_limits<int32_t>::max() ||
      c.streams.size() > std::numeric_limits<uint32_t>::max() ||
      c.stream_items.size() > std::numeric_limits<uint32_t>::max())
    return kErrTooMany;

  const uint64_t size = kPrefixSize + uint64_t(c.user_groups.size()) * kUserGroupSize +
                        uint64_t(c.items.size()) * kItemSize + uint64_t(c.expressions.size()) * kExpressionSize +
                        uint64_t(c.streams.size()) * kStreamSize + uint64_t(c.stream_items.size()) * kStreamItemSize;
  try {
    out->reserve(size_t(size));
    bytes::Writer w(out);
    w.write(kMagic);
    w.write(kVersion);
    // Header.
    w.write_text(hdr::kNameBytes, c.name);
    w.write(uint16_t(c.user_groups.size()));
    w.write(c.drive_type);
    w.write(uint32_t(c.items.size()));
    w.write(uint32_t(c.streams.size()));
    w.write(uint32_t(c.stream_items.size()));
    w.write(uint32_t(0));  // event-based streams
    w.write(uint32_t(c.expressions.size()));
    w.write(c.keep_minutes);
    w.write(c.persistence_mark);
    w.write_zeros(kHeaderSize - hdr::kReserved);

    for (const UserGroupRecord& g : c.user_groups) {
      w.write_text(ug::kNameBytes, g.name);
      w.write(g.active);
      w.write(g.requested_rate);
      w.write(g.actual_rate);
      w.write(g.type);
      w.write(g.item_count);
    }
    for (const ItemRecord& i : c.items) {
      w.write_text(it::kTextBytes, i.name);
      w.write_text(it::kTextBytes, i.converted_name);
      w.write_text(it::kTextBytes, i.alias);
      w.write_text(it::kTextBytes, i.access_path);
      w.write(i.expression_index);
      w.write(i.active);
      w.write(i.data_type);
      w.write(i.data_size);
      w.write(i.data_mask);
      w.write(i.tbt_index);
      w.write(i.module_type);
    }
    for (size_t k = 0; k < c.expressions.size(); ++k) {
      w.write(int32_t(k));
      w.write_text(kExpressionTextBytes, c.expressions[k]);
    }
    for (const StreamRecord& s : c.streams) w.write_bytes(s.data(), kStreamSize);
    for (int32_t e : c.stream_items) w.write(e);
  } catch (const std::bad_alloc&) {
    out->clear();
    return E_OUTOFMEMORY;
  }
  return out->size() == size ? S_OK : E_UNEXPECTED;
}

// ---------------------------------------------------------------------------
// reading

HRESULT decode_prefix(std::span<const uint8_t> prefix, Header* out) {
  *out = Header();
  if (prefix.size() < kVersionAt) return kErrShortFile;
  if (bytes::get<uint32_t>(prefix, kMagicAt) != kMagic) return kErrWrongFile;
  if (prefix.size() < kPrefixSize) return kErrShortFile;  // the version is not tested
  const std::span<const uint8_t> h = prefix.subspan(kHeaderAt, kHeaderSize);
  Header r;
  if (!LoadText(h, hdr::kName, hdr::kNameBytes, &r.name)) return kErrWrongFile;
  r.user_groups = bytes::get<uint16_t>(h, hdr::kUserGroups);
  r.drive_type = bytes::get<uint16_t>(h, hdr::kDriveType);
  r.items = bytes::get<uint32_t>(h, hdr::kItems);
  r.streams = bytes::get<uint32_t>(h, hdr::kStreams);
  r.stream_items = bytes::get<uint32_t>(h, hdr::kStreamItems);
  r.event_streams = bytes::get<uint32_t>(h, hdr::kEventStreams);
  r.expressions = bytes::get<uint32_t>(h, hdr::kExpressions);
  r.keep_minutes = bytes::get<int32_t>(h, hdr::kKeepMinutes);
  r.persistence_mark = bytes::get<float>(h, hdr::kPersistence);
  *out = std::move(r);
  return S_OK;
}

uint64_t body_size(const Header& h) {
  // Each product is below 2^32 x 2^14: the sum cannot wrap 64 bits.
  return uint64_t(h.user_groups) * kUserGroupSize + uint64_t(h.items) * kItemSize +
         uint64_t(h.expressions) * kExpressionSize + uint64_t(h.streams) * kStreamSize +
         uint64_t(h.stream_items) * kStreamItemSize + uint64_t(h.event_streams) * kEventStreamSize;
}

HRESULT decode_body(const Header& h, std::span<const uint8_t> body, Configuration* out) {
  if (body.size() < body_size(h)) return kErrShortFile;
  // body_size fits the bytes there are, so every count below is bounded by
  // the file and the vectors never exceed it; the reader checks each record
  // against the bytes all the same.
  Configuration c;
  c.name = h.name;
  c.drive_type = h.drive_type;
  c.keep_minutes = h.keep_minutes;
  c.persistence_mark = h.persistence_mark;
  c.event_streams = h.event_streams;
  bytes::Reader r(body);
  try {
    c.user_groups.resize(h.user_groups);
    uint64_t listed_items = 0;
    for (UserGroupRecord& g : c.user_groups) {
      const std::span<const uint8_t> p = r.take(kUserGroupSize);
      if (!LoadText(p, ug::kName, ug::kNameBytes, &g.name)) return r.ok() ? kErrWrongFile : kErrShortFile;
      g.active = bytes::get<int32_t>(p, ug::kActive);
      g.requested_rate = bytes::get<int32_t>(p, ug::kRequestedRate);
      g.actual_rate = bytes::get<int32_t>(p, ug::kActualRate);
      g.type = bytes::get<int32_t>(p, ug::kType);
      g.item_count = bytes::get<int32_t>(p, ug::kItemCount);
      // The groups' item records must be there.
      if (g.item_count < 0) return kErrWrongFile;
      listed_items += uint64_t(g.item_count);
      if (listed_items > h.items) return kErrWrongFile;
    }

    c.items.resize(h.items);
    for (ItemRecord& i : c.items) {
      const std::span<const uint8_t> p = r.take(kItemSize);
      if (!r.ok()) return kErrShortFile;
      if (!LoadText(p, it::kName, it::kTextBytes, &i.name) ||
          !LoadText(p, it::kConvertedName, it::kTextBytes, &i.converted_name) ||
          !LoadText(p, it::kAlias, it::kTextBytes, &i.alias) ||
          !LoadText(p, it::kAccessPath, it::kTextBytes, &i.access_path))
        return kErrWrongFile;
      i.expression_index = bytes::get<int32_t>(p, it::kExpressionIndex);
      if (i.expression_index < -1 || (i.expression_index >= 0 && uint32_t(i.expression_index) >= h.expressions))
        return kErrWrongFile;
      i.active = bytes::get<int32_t>(p, it::kActive);
      i.data_type = bytes::get<int32_t>(p, it::kDataType);
      i.data_size = bytes::get<int32_t>(p, it::kDataSize);
      i.data_mask = bytes::get<uint32_t>(p, it::kDataMask);
      i.tbt_index = bytes::get<int32_t>(p, it::kTbtIndex);
      i.module_type = bytes::get<int32_t>(p, it::kModuleType);
    }

    c.expressions.resize(h.expressions);
    for (std::u16string& e : c.expressions) {
      const std::span<const uint8_t> p = r.take(kExpressionSize);
      if (!LoadText(p, kExpressionTextAt, kExpressionTextBytes, &e)) return r.ok() ? kErrWrongFile : kErrShortFile;
    }

    c.streams.resize(h.streams);
    uint64_t listed_entries = 0;
    for (StreamRecord& s : c.streams) {
      if (!r.read_bytes(s.data(), kStreamSize)) return kErrShortFile;
      const int32_t n = stream_item_count(s);
      if (n < 0) return kErrWrongFile;
      listed_entries += uint64_t(n);
      if (listed_entries > h.stream_items) return kErrWrongFile;
      std::u16string name;
      if (!LoadText(s, tbs::TbdsInfoView::kName, tbs::TbdsInfoView::kNameBytes, &name)) return kErrWrongFile;
    }

    // An entry names an item record that belongs to a user group, or is -1.
    c.stream_items.resize(h.stream_items);
    for (int32_t& e : c.stream_items) {
      if (!r.read(&e)) return kErrShortFile;
      if (e < -1 || (e >= 0 && uint64_t(e) >= listed_items)) return kErrWrongFile;
    }
    // Event-based stream records are skipped.
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  *out = std::move(c);
  return S_OK;
}

}  // namespace zq::control::csc

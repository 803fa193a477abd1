#include "formats/csc_format.h"

#include <cstring>
#include <limits>
#include <new>

#include "formats/tbds_records.h"

namespace zq::control::csc {

namespace {

static_assert(kStreamSize == tbs::TbdsInfoView::kSize);
static_assert(kStreamItemCountAt == tbs::TbdsInfoView::kItemCount);

template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Writes the text into its field, zero-filled; the caller keeps texts within
// the field's capacity (a longer one is cut so the terminator stays).
void StoreText(uint8_t* p, size_t field_bytes, std::u16string_view text) {
  std::memset(p, 0, field_bytes);
  const size_t n = text.size() < field_bytes / 2 - 1 ? text.size() : field_bytes / 2 - 1;
  if (n) std::memcpy(p, text.data(), n * 2);
}

// Reads the text of a field; false when the field holds no terminator.
bool LoadText(const uint8_t* p, size_t field_bytes, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i + 1 < field_bytes; i += 2) {
    const char16_t c = Load<char16_t>(p + i);
    if (c == 0) return true;
    out->push_back(c);
  }
  return false;
}

}  // namespace

int32_t stream_item_count(const StreamRecord& r) { return Load<int32_t>(r.data() + kStreamItemCountAt); }
void set_stream_item_count(StreamRecord& r, int32_t count) { Store(r.data() + kStreamItemCountAt, count); }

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
    out->assign(size_t(size), 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  uint8_t* p = out->data();

  Store(p + kMagicAt, kMagic);
  Store(p + kVersionAt, kVersion);
  uint8_t* h = p + kHeaderAt;
  StoreText(h + hdr::kName, hdr::kNameBytes, c.name);
  Store(h + hdr::kUserGroups, uint16_t(c.user_groups.size()));
  Store(h + hdr::kDriveType, c.drive_type);
  Store(h + hdr::kItems, uint32_t(c.items.size()));
  Store(h + hdr::kStreams, uint32_t(c.streams.size()));
  Store(h + hdr::kStreamItems, uint32_t(c.stream_items.size()));
  Store(h + hdr::kEventStreams, uint32_t(0));
  Store(h + hdr::kExpressions, uint32_t(c.expressions.size()));
  Store(h + hdr::kKeepMinutes, c.keep_minutes);
  Store(h + hdr::kPersistence, c.persistence_mark);
  p += kPrefixSize;

  for (const UserGroupRecord& g : c.user_groups) {
    StoreText(p + ug::kName, ug::kNameBytes, g.name);
    Store(p + ug::kActive, g.active);
    Store(p + ug::kRequestedRate, g.requested_rate);
    Store(p + ug::kActualRate, g.actual_rate);
    Store(p + ug::kType, g.type);
    Store(p + ug::kItemCount, g.item_count);
    p += kUserGroupSize;
  }
  for (const ItemRecord& i : c.items) {
    StoreText(p + it::kName, it::kTextBytes, i.name);
    StoreText(p + it::kConvertedName, it::kTextBytes, i.converted_name);
    StoreText(p + it::kAlias, it::kTextBytes, i.alias);
    StoreText(p + it::kAccessPath, it::kTextBytes, i.access_path);
    Store(p + it::kExpressionIndex, i.expression_index);
    Store(p + it::kActive, i.active);
    Store(p + it::kDataType, i.data_type);
    Store(p + it::kDataSize, i.data_size);
    Store(p + it::kDataMask, i.data_mask);
    Store(p + it::kTbtIndex, i.tbt_index);
    Store(p + it::kModuleType, i.module_type);
    p += kItemSize;
  }
  for (size_t k = 0; k < c.expressions.size(); ++k) {
    Store(p + kExpressionIndexAt, int32_t(k));
    StoreText(p + kExpressionTextAt, kExpressionTextBytes, c.expressions[k]);
    p += kExpressionSize;
  }
  for (const StreamRecord& s : c.streams) {
    std::memcpy(p, s.data(), kStreamSize);
    p += kStreamSize;
  }
  for (int32_t e : c.stream_items) {
    Store(p, e);
    p += kStreamItemSize;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// reading

HRESULT decode_prefix(std::span<const uint8_t> prefix, Header* out) {
  *out = Header();
  if (prefix.size() < kVersionAt) return kErrShortFile;
  if (Load<uint32_t>(prefix.data() + kMagicAt) != kMagic) return kErrWrongFile;
  if (prefix.size() < kPrefixSize) return kErrShortFile;  // the version is not tested
  const uint8_t* h = prefix.data() + kHeaderAt;
  Header r;
  if (!LoadText(h + hdr::kName, hdr::kNameBytes, &r.name)) return kErrWrongFile;
  r.user_groups = Load<uint16_t>(h + hdr::kUserGroups);
  r.drive_type = Load<uint16_t>(h + hdr::kDriveType);
  r.items = Load<uint32_t>(h + hdr::kItems);
  r.streams = Load<uint32_t>(h + hdr::kStreams);
  r.stream_items = Load<uint32_t>(h + hdr::kStreamItems);
  r.event_streams = Load<uint32_t>(h + hdr::kEventStreams);
  r.expressions = Load<uint32_t>(h + hdr::kExpressions);
  r.keep_minutes = Load<int32_t>(h + hdr::kKeepMinutes);
  r.persistence_mark = Load<float>(h + hdr::kPersistence);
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
  // the file and the vectors never exceed it.
  Configuration c;
  c.name = h.name;
  c.drive_type = h.drive_type;
  c.keep_minutes = h.keep_minutes;
  c.persistence_mark = h.persistence_mark;
  c.event_streams = h.event_streams;
  const uint8_t* p = body.data();
  try {
    c.user_groups.resize(h.user_groups);
    uint64_t listed_items = 0;
    for (UserGroupRecord& g : c.user_groups) {
      if (!LoadText(p + ug::kName, ug::kNameBytes, &g.name)) return kErrWrongFile;
      g.active = Load<int32_t>(p + ug::kActive);
      g.requested_rate = Load<int32_t>(p + ug::kRequestedRate);
      g.actual_rate = Load<int32_t>(p + ug::kActualRate);
      g.type = Load<int32_t>(p + ug::kType);
      g.item_count = Load<int32_t>(p + ug::kItemCount);
      // The groups' item records must be there.
      if (g.item_count < 0) return kErrWrongFile;
      listed_items += uint64_t(g.item_count);
      if (listed_items > h.items) return kErrWrongFile;
      p += kUserGroupSize;
    }

    c.items.resize(h.items);
    for (ItemRecord& i : c.items) {
      if (!LoadText(p + it::kName, it::kTextBytes, &i.name) ||
          !LoadText(p + it::kConvertedName, it::kTextBytes, &i.converted_name) ||
          !LoadText(p + it::kAlias, it::kTextBytes, &i.alias) ||
          !LoadText(p + it::kAccessPath, it::kTextBytes, &i.access_path))
        return kErrWrongFile;
      i.expression_index = Load<int32_t>(p + it::kExpressionIndex);
      if (i.expression_index < -1 || (i.expression_index >= 0 && uint32_t(i.expression_index) >= h.expressions))
        return kErrWrongFile;
      i.active = Load<int32_t>(p + it::kActive);
      i.data_type = Load<int32_t>(p + it::kDataType);
      i.data_size = Load<int32_t>(p + it::kDataSize);
      i.data_mask = Load<uint32_t>(p + it::kDataMask);
      i.tbt_index = Load<int32_t>(p + it::kTbtIndex);
      i.module_type = Load<int32_t>(p + it::kModuleType);
      p += kItemSize;
    }

    c.expressions.resize(h.expressions);
    for (std::u16string& e : c.expressions) {
      if (!LoadText(p + kExpressionTextAt, kExpressionTextBytes, &e)) return kErrWrongFile;
      p += kExpressionSize;
    }

    c.streams.resize(h.streams);
    uint64_t listed_entries = 0;
    for (StreamRecord& s : c.streams) {
      std::memcpy(s.data(), p, kStreamSize);
      const int32_t n = stream_item_count(s);
      if (n < 0) return kErrWrongFile;
      listed_entries += uint64_t(n);
      if (listed_entries > h.stream_items) return kErrWrongFile;
      std::u16string name;
      if (!LoadText(s.data() + tbs::TbdsInfoView::kName, tbs::TbdsInfoView::kNameBytes, &name)) return kErrWrongFile;
      p += kStreamSize;
    }

    // An entry names an item record that belongs to a user group, or is -1.
    c.stream_items.resize(h.stream_items);
    for (int32_t& e : c.stream_items) {
      e = Load<int32_t>(p);
      if (e < -1 || (e >= 0 && uint64_t(e) >= listed_items)) return kErrWrongFile;
      p += kStreamItemSize;
    }
    // Event-based stream records are skipped.
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  *out = std::move(c);
  return S_OK;
}

}  // namespace zq::control::csc

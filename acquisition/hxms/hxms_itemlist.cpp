// Item lists of the drive trend group and their serialised forms.
#include "acquisition/hxms/hxms_itemlist.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/com/oleauto.h"

namespace {

void put_u32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

CBstr byte_bstr(const std::vector<uint8_t>& bytes) { return CBstr::FromBytes(bytes.data(), bytes.size()); }

}  // namespace

// ---------------------------------------------------------------------------
CHXMSItemEntry::CHXMSItemEntry(int station, int period, int flags, int count)
    : m_station(station), m_period(period), m_flags(flags), m_values(size_t(std::max(0, count)), 0) {}

CHXMSItemEntry::CHXMSItemEntry(int id, int count) : CHXMSItemEntry(id, kHXMSDefaultPeriodMs, 0, count) {}

std::unique_ptr<CHXMSItemEntry> CHXMSItemEntry::FromBytes(std::span<const uint8_t> bytes, size_t* used) {
  if (bytes.size() < kHXMSEntryHeaderSize) return nullptr;
  const uint8_t* p = bytes.data();
  const uint32_t count = get_u32(p + 12);
  // The values must fit the bytes (and the count an int).
  if (count > (bytes.size() - kHXMSEntryHeaderSize) / 4 || count > uint32_t(INT32_MAX)) return nullptr;
  auto e = std::make_unique<CHXMSItemEntry>(int(get_u32(p)), int(get_u32(p + 4)), int(get_u32(p + 8)), int(count));
  for (uint32_t k = 0; k < count; ++k) e->m_values[k] = int32_t(get_u32(p + kHXMSEntryHeaderSize + 4 * size_t(k)));
  if (used) *used = e->SerializedSize();
  return e;
}

int CHXMSItemEntry::GetValue(int index) const { return index >= 0 && index < Count() ? m_values[size_t(index)] : -1; }

void CHXMSItemEntry::SetValue(int index, int value) {
  if (index >= 0 && index < Count()) m_values[size_t(index)] = value;
}

void CHXMSItemEntry::AppendBytes(std::vector<uint8_t>* out) const {
  put_u32(out, uint32_t(m_station));
  put_u32(out, uint32_t(m_period));
  put_u32(out, uint32_t(m_flags));
  put_u32(out, uint32_t(m_values.size()));
  for (int32_t v : m_values) put_u32(out, uint32_t(v));
}

CBstr CHXMSItemEntry::Serialize() const {
  std::vector<uint8_t> bytes;
  bytes.reserve(SerializedSize());
  AppendBytes(&bytes);
  return byte_bstr(bytes);
}

// ---------------------------------------------------------------------------
CHXMSItemList::CHXMSItemList(std::unique_ptr<CHXMSItemEntry> entry) { Add(std::move(entry)); }

void CHXMSItemList::Add(std::unique_ptr<CHXMSItemEntry> entry) {
  if (entry) m_entries.push_back(std::move(entry));
}

std::unique_ptr<CHXMSItemList> CHXMSItemList::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHXMSListHeaderSize) return nullptr;
  const uint32_t count = get_u32(bytes.data());
  // Every entry takes at least its header.
  if (count > (bytes.size() - kHXMSListHeaderSize) / kHXMSEntryHeaderSize) return nullptr;
  auto list = std::make_unique<CHXMSItemList>();
  size_t off = kHXMSListHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    size_t used = 0;
    auto e = CHXMSItemEntry::FromBytes(bytes.subspan(off), &used);
    if (!e) return nullptr;
    off += used;
    list->Add(std::move(e));
  }
  return list;
}

std::unique_ptr<CHXMSItemList> CHXMSItemList::FromBstr(BSTR blob) {
  if (!blob) return nullptr;
  return FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blob), SysStringByteLen(blob)));
}

std::vector<uint8_t> CHXMSItemList::Bytes() const {
  std::vector<uint8_t> bytes;
  size_t size = kHXMSListHeaderSize;
  for (const auto& e : m_entries) size += e->SerializedSize();
  bytes.reserve(size);
  put_u32(&bytes, uint32_t(m_entries.size()));
  for (const auto& e : m_entries) e->AppendBytes(&bytes);
  return bytes;
}

CBstr CHXMSItemList::Serialize() const { return byte_bstr(Bytes()); }

// ---------------------------------------------------------------------------
void CHXMSValueList::SetAt(int index, int value) {
  if (index >= 0 && index < Count()) m_values[size_t(index)] = value;
}

int CHXMSValueList::GetAt(int index) const { return index >= 0 && index < Count() ? m_values[size_t(index)] : 0; }

// ---------------------------------------------------------------------------
namespace {

std::unique_ptr<CHXMSItemEntry> copy_of(const CHXMSItemEntry& e) {
  auto c = std::make_unique<CHXMSItemEntry>(e.Station(), e.Period(), e.Flags(), e.Count());
  for (int i = 0; i < e.Count(); ++i) c->SetValue(i, e.GetValue(i));
  return c;
}

bool holds(const CHXMSItemEntry& e, int value) {
  for (int i = 0; i < e.Count(); ++i)
    if (e.GetValue(i) == value) return true;
  return false;
}

// The values of `from` that `other` lacks, as an entry of from's station.
std::unique_ptr<CHXMSItemEntry> lacking(const CHXMSItemEntry& from, const CHXMSItemEntry& other) {
  std::vector<int> values;
  for (int i = 0; i < from.Count(); ++i)
    if (!holds(other, from.GetValue(i))) values.push_back(from.GetValue(i));
  auto e = std::make_unique<CHXMSItemEntry>(from.Station(), int(values.size()));
  for (size_t i = 0; i < values.size(); ++i) e->SetValue(int(i), values[i]);
  return e;
}

}  // namespace

int DiffItemLists(const CHXMSItemEntry* a, const CHXMSItemEntry* b, std::unique_ptr<CHXMSItemEntry>* only_in_a,
                  std::unique_ptr<CHXMSItemEntry>* only_in_b) {
  std::unique_ptr<CHXMSItemEntry> in_a, in_b;
  if (a && b) {
    if (a->Station() != b->Station()) {
      if (only_in_a) only_in_a->reset();
      if (only_in_b) only_in_b->reset();
      return 0;
    }
    in_a = lacking(*a, *b);
    in_b = lacking(*b, *a);
  } else if (a) {
    in_a = copy_of(*a);
  } else if (b) {
    in_b = copy_of(*b);
  }
  if (only_in_a) *only_in_a = std::move(in_a);
  if (only_in_b) *only_in_b = std::move(in_b);
  return 1;
}

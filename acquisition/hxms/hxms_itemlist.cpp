// Item lists of the drive trend group and their serialised forms.
#include "acquisition/hxms/hxms_itemlist.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/com/oleauto.h"

namespace {

// Wraps the bytes in a BSTR of exactly that byte length, so serialised forms are binary images
// rather than text.
CBstr byte_bstr(const std::vector<uint8_t>& bytes) { return CBstr::FromBytes(bytes.data(), bytes.size()); }

}  // namespace

// ---------------------------------------------------------------------------
CHXMSItemEntry::CHXMSItemEntry(int station, int period, int flags, int count)
    : m_entry{uint32_t(station), uint32_t(period), uint32_t(flags),
              std::vector<int32_t>(size_t(std::max(0, count)), 0)} {}

// The id becomes the station, with the default period of 100 ms and flags 0.
CHXMSItemEntry::CHXMSItemEntry(int id, int count) : CHXMSItemEntry(id, kHXMSDefaultPeriodMs, 0, count) {}

std::unique_ptr<CHXMSItemEntry> CHXMSItemEntry::FromBytes(std::span<const uint8_t> bytes, size_t* used) {
  zq::drives::ItemListEntry e;
  if (!zq::drives::decode_entry(bytes, &e, used)) return nullptr;
  return std::make_unique<CHXMSItemEntry>(std::move(e));
}

int CHXMSItemEntry::GetValue(int index) const {
  // For example, with Count 3, index 3 or -1 gives -1 and reads nothing.
  return index >= 0 && index < Count() ? m_entry.parameters[size_t(index)] : -1;
}

void CHXMSItemEntry::SetValue(int index, int value) {
  if (index >= 0 && index < Count()) m_entry.parameters[size_t(index)] = value;
}

void CHXMSItemEntry::AppendBytes(std::vector<uint8_t>* out) const { zq::drives::append_entry(m_entry, out); }

CBstr CHXMSItemEntry::Serialize() const {
  std::vector<uint8_t> bytes;
  // Reserving the image size first (16 + 4 x count, e.g. 28 bytes for 3 values) lets AppendBytes
  // write without regrowing the vector.
  bytes.reserve(SerializedSize());
  AppendBytes(&bytes);
  return byte_bstr(bytes);
}

// ---------------------------------------------------------------------------
CHXMSItemList::CHXMSItemList(std::unique_ptr<CHXMSItemEntry> entry) { Add(std::move(entry)); }

void CHXMSItemList::Add(std::unique_ptr<CHXMSItemEntry> entry) {
  // Null entries are dropped, so the single-entry constructor given null makes an empty list.
  if (entry) m_entries.push_back(std::move(entry));
}

std::unique_ptr<CHXMSItemList> CHXMSItemList::FromBytes(std::span<const uint8_t> bytes) {
  std::vector<zq::drives::ItemListEntry> entries;
  if (!zq::drives::decode_item_list(bytes, &entries)) return nullptr;
  auto list = std::make_unique<CHXMSItemList>();
  // Each decoded entry is moved into its own owned CHXMSItemEntry, keeping the image's order.
  for (zq::drives::ItemListEntry& e : entries) list->Add(std::make_unique<CHXMSItemEntry>(std::move(e)));
  return list;
}

std::unique_ptr<CHXMSItemList> CHXMSItemList::FromBstr(BSTR blob) {
  if (!blob) return nullptr;
  // SysStringByteLen is the byte length, not the character count, so the whole binary image
  // reaches FromBytes. A null blob gives null.
  return FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blob), SysStringByteLen(blob)));
}

std::vector<uint8_t> CHXMSItemList::Bytes() const {
  std::vector<zq::drives::ItemListEntry> entries;
  entries.reserve(m_entries.size());
  // push_back copies each entry's image, so encode_item_list gets one contiguous vector of
  // entries.
  for (const auto& e : m_entries) entries.push_back(e->Image());
  return zq::drives::encode_item_list(entries);
}

CBstr CHXMSItemList::Serialize() const { return byte_bstr(Bytes()); }

// ---------------------------------------------------------------------------
void CHXMSValueList::SetAt(int index, int value) {
  if (index >= 0 && index < Count()) m_values[size_t(index)] = value;
}

// Out of range gives 0 here, unlike the -1 of CHXMSItemEntry::GetValue.
int CHXMSValueList::GetAt(int index) const { return index >= 0 && index < Count() ? m_values[size_t(index)] : 0; }

// ---------------------------------------------------------------------------
namespace {

std::unique_ptr<CHXMSItemEntry> copy_of(const CHXMSItemEntry& e) {
  auto c = std::make_unique<CHXMSItemEntry>(e.Station(), e.Period(), e.Flags(), e.Count());
  // The copy keeps station, period, flags and every value of e.
  for (int i = 0; i < e.Count(); ++i) c->SetValue(i, e.GetValue(i));
  return c;
}

bool holds(const CHXMSItemEntry& e, int value) {
  // This is a linear scan, so lacking costs about from.Count() x other.Count() comparisons.
  for (int i = 0; i < e.Count(); ++i)
    if (e.GetValue(i) == value) return true;
  return false;
}

// The values of `from` that `other` lacks, as an entry of from's station.
std::unique_ptr<CHXMSItemEntry> lacking(const CHXMSItemEntry& from, const CHXMSItemEntry& other) {
  std::vector<int> values;
  for (int i = 0; i < from.Count(); ++i)
    if (!holds(other, from.GetValue(i))) values.push_back(from.GetValue(i));
  // The result has the default period and flags, not those of from.
  auto e = std::make_unique<CHXMSItemEntry>(from.Station(), int(values.size()));
  for (size_t i = 0; i < values.size(); ++i) e->SetValue(int(i), values[i]);
  return e;
}

}  // namespace

int DiffItemLists(const CHXMSItemEntry* a, const CHXMSItemEntry* b, std::unique_ptr<CHXMSItemEntry>* only_in_a,
                  std::unique_ptr<CHXMSItemEntry>* only_in_b) {
  std::unique_ptr<CHXMSItemEntry> in_a, in_b;
  if (a && b) {
    // When the stations differ, both outputs are emptied and 0 tells the caller no difference was
    // made.
    if (a->Station() != b->Station()) {
      if (only_in_a) only_in_a->reset();
      if (only_in_b) only_in_b->reset();
      return 0;
    }
    // For example, a {1,2,3} and b {2,4} give only_in_a {1,3} and only_in_b {4}.
    in_a = lacking(*a, *b);
    in_b = lacking(*b, *a);
  } else if (a) {
    // in_b stays null, so only_in_b is cleared. When both a and b are null, both outputs are
    // cleared and 1 is still returned.
    in_a = copy_of(*a);
  } else if (b) {
    in_b = copy_of(*b);
  }
  // A null output pointer only discards that side's result.
  if (only_in_a) *only_in_a = std::move(in_a);
  if (only_in_b) *only_in_b = std::move(in_b);
  return 1;
}

// Item lists of the drive trend group: what the group hands the drive tools'
// trend data server (one entry per station: its period and its parameter
// numbers), their serialised byte images, and the difference of two entries.
//
// The images are the item lists of formats/drive_lists.h: an entry is
// 16 + 4 x count bytes, a list its entry count followed by the entries. A
// serialised form read back is refused when it is shorter than its counts
// say (a longer one is read to its counts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "formats/drive_lists.h"
#include "platform/types.h"
#include "support/cbstr.h"

inline constexpr int kHXMSDefaultPeriodMs = 100;  // period of an entry made from an id alone
inline constexpr int kHXMSGroupListFlags = 10;    // flags of the lists the group builds

// One station's item list.
class CHXMSItemEntry {
 public:
  // count values, all 0 until set (a negative count gives none).
  CHXMSItemEntry(int station, int period, int flags, int count);
  // An entry of period 100 and flags 0.
  CHXMSItemEntry(int id, int count);
  // The entry of an item-list image.
  explicit CHXMSItemEntry(zq::drives::ItemListEntry entry) : m_entry(std::move(entry)) {}

  // Reads one serialised entry from the front of bytes: null when the bytes
  // are shorter than the header or than the count says. used: the bytes taken.
  static std::unique_ptr<CHXMSItemEntry> FromBytes(std::span<const uint8_t> bytes, size_t* used = nullptr);

  int Station() const { return int(m_entry.station); }
  int Period() const { return int(m_entry.period_ms); }
  int Flags() const { return int(m_entry.flags); }
  int Count() const { return int(m_entry.parameters.size()); }
  // The value at index; -1 outside 0 .. count - 1.
  int GetValue(int index) const;
  // Sets the value at index when it lies inside 0 .. count - 1.
  void SetValue(int index, int value);

  size_t SerializedSize() const { return m_entry.image_size(); }
  const zq::drives::ItemListEntry& Image() const { return m_entry; }
  void AppendBytes(std::vector<uint8_t>* out) const;
  // The serialised entry as a byte BSTR.
  CBstr Serialize() const;

 private:
  zq::drives::ItemListEntry m_entry;  // the values are its parameter numbers
};

// A list of entries (owned).
class CHXMSItemList {
 public:
  CHXMSItemList() = default;
  explicit CHXMSItemList(std::unique_ptr<CHXMSItemEntry> entry);
  CHXMSItemList(const CHXMSItemList&) = delete;
  CHXMSItemList& operator=(const CHXMSItemList&) = delete;

  // Reads a serialised list: null when the bytes are shorter than the counts
  // say or hold no count.
  static std::unique_ptr<CHXMSItemList> FromBytes(std::span<const uint8_t> bytes);
  static std::unique_ptr<CHXMSItemList> FromBstr(BSTR blob);

  int Count() const { return int(m_entries.size()); }
  const CHXMSItemEntry* Entry(int i) const { return i >= 0 && i < Count() ? m_entries[size_t(i)].get() : nullptr; }
  void Add(std::unique_ptr<CHXMSItemEntry> entry);

  std::vector<uint8_t> Bytes() const;
  // The serialised list as a byte BSTR.
  CBstr Serialize() const;

 private:
  std::vector<std::unique_ptr<CHXMSItemEntry>> m_entries;
};

// A plain growable list of ints.
class CHXMSValueList {
 public:
  void Add(int value) { m_values.push_back(value); }
  // Sets the value at index when it lies inside the list.
  void SetAt(int index, int value);
  // The value at index; 0 outside the list.
  int GetAt(int index) const;
  int Count() const { return int(m_values.size()); }

 private:
  std::vector<int> m_values;
};

// The difference of two entries of the same station: only_in_a gets the
// values of a that b lacks, only_in_b those of b that a lacks (new entries of
// period 100 and flags 0, values in the order they appear). A missing side
// gives a copy of the other side (and nothing for itself). Entries of
// different stations give 0 and no outputs; otherwise 1.
int DiffItemLists(const CHXMSItemEntry* a, const CHXMSItemEntry* b, std::unique_ptr<CHXMSItemEntry>* only_in_a,
                  std::unique_ptr<CHXMSItemEntry>* only_in_b);

// The control system's tables of children (user groups, streaming objects,
// trend groups): interface pointers with a copy of each child's name, in
// insertion order. The capacity starts at 10 and grows by 10 entries when an
// insertion finds the table full. Each stored pointer holds one reference.
//
// Names compare ordinally (UTF-16 units, case-sensitive, the whole length).
#pragma once

#include <new>
#include <utility>
#include <vector>

#include "platform/com/comobj.h"
#include "support/cbstr.h"

namespace zq::control {

template <class I>
class ChildTable {
 public:
  static constexpr int kGrowth = 10;

  ChildTable() = default;
  ~ChildTable() { release_all(); }
  ChildTable(const ChildTable&) = delete;
  ChildTable& operator=(const ChildTable&) = delete;

  int count() const { return int(entries_.size()); }
  int capacity() const { return capacity_; }
  bool empty() const { return entries_.empty(); }
  I* at(int i) const { return entries_[size_t(i)].ptr; }
  const CBstr& name(int i) const { return entries_[size_t(i)].name; }

  // Index of the first entry of that name, -1 when none.
  int find(const CBstr& name) const {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (same_name(entries_[i].name, name)) return int(i);
    return -1;
  }
  // Index of the entry holding that pointer, -1 when none.
  int find(const I* p) const {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].ptr == p) return int(i);
    return -1;
  }
  // The first entry of that name with one added reference; null when none.
  ComPtr<I> get(const CBstr& name) const {
    const int i = find(name);
    return i < 0 ? ComPtr<I>() : ComPtr<I>(at(i));
  }

  // Appends the child (one added reference) and a copy of its name.
  // E_OUTOFMEMORY when the table cannot grow (nothing changed).
  HRESULT add(I* p, const CBstr& name) {
    try {
      if (count() == capacity_) {
        entries_.reserve(size_t(capacity_) + kGrowth);
        capacity_ += kGrowth;
      } else if (entries_.capacity() < size_t(capacity_)) {
        entries_.reserve(size_t(capacity_));
      }
      Entry e{p, CBstr(name)};
      if (!name.IsNull() && e.name.IsNull()) return E_OUTOFMEMORY;
      entries_.push_back(std::move(e));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    if (p) p->AddRef();
    return S_OK;
  }

  // Takes entry i out of the table (later entries move down) and hands its
  // reference to the caller.
  ComPtr<I> take(int i) {
    I* p = entries_[size_t(i)].ptr;
    entries_.erase(entries_.begin() + i);
    return ComPtr<I>(p, false);
  }

  // The pointers in table order, each with an added reference (for calls that
  // may change the table while they run).
  std::vector<ComPtr<I>> snapshot() const {
    std::vector<ComPtr<I>> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.emplace_back(e.ptr);
    return out;
  }

  // Releases every child (no other call) and empties the table; with
  // free_storage the storage goes too and the capacity starts again at 10.
  void release_all(bool free_storage = false) {
    std::vector<Entry> old;
    old.swap(entries_);
    for (Entry& e : old)
      if (e.ptr) e.ptr->Release();
    if (free_storage) {
      capacity_ = kGrowth;
    } else {
      old.clear();
      entries_.swap(old);  // keep the storage
    }
  }

  static bool same_name(const CBstr& a, const CBstr& b) {
    if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull();
    return a.View() == b.View();
  }

 private:
  struct Entry {
    I* ptr;
    CBstr name;
  };
  std::vector<Entry> entries_;
  int capacity_ = kGrowth;
};

}  // namespace zq::control

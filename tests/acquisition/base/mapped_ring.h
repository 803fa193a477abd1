// A control system's ring file opened by its mapping name and read through
// the mapping, as streaming and history read it (the system tests of the
// trend group families use it).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "formats/tbt_format.h"
#include "platform/files/mapping.h"
#include "platform/sync/handles.h"

namespace bgtest {

class MappedRing {
 public:
  // The ring of the mapping name (e.g. u"Line1%100"); ring stays detached
  // when no such mapping exists.
  explicit MappedRing(const char16_t* mapping_name) {
    mapping_ = OpenFileMappingW(FILE_MAP_READ, FALSE, mapping_name);
    if (!mapping_) return;
    view_ = static_cast<const uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    if (!view_) return;
    uint32_t size = 0;
    std::memcpy(&size, view_ + zq::tbt::hdr::kFileSize, 4);
    zq::tbt::RingView::attach(view_, size, &ring);
  }
  ~MappedRing() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
  }
  MappedRing(const MappedRing&) = delete;
  MappedRing& operator=(const MappedRing&) = delete;

  // The column whose name slot holds the text (-1 when none does).
  int32_t Column(const std::u16string& name) const {
    for (int32_t i = 0; i < ring.slots(); ++i)
      if (ring.name_slot(i) == name) return i;
    return -1;
  }
  // The record's time (-1 when it cannot be read).
  double Time(int32_t record) const {
    double t = -1;
    ring.record_time(record, &t);
    return t;
  }
  zq::tbt::Entry At(int32_t record, int32_t column) const {
    zq::tbt::Entry e{};
    ring.entry(record, column, &e);
    return e;
  }

  zq::tbt::RingView ring;

 private:
  HANDLE mapping_ = nullptr;
  const uint8_t* view_ = nullptr;
};

}  // namespace bgtest

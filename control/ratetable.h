// The control system's table of update rates: TBT index check-out and
// check-in per rate, and the persistence test.
//
// Each rate in use has one entry with a bitmap of checked-out indexes; the
// same entry carries the handles and view of the rate's ring file
// (ringfiles.h). Rates enter here only as whole milliseconds of at least
// 1000 us, and indexes stay within kMaxTbtIndex, so every index has a slot
// in a ring file within the file size limit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "formats/tbt_format.h"
#include "platform/types.h"

namespace zq::control {

// The highest TBT index handed out: a ring for it (slots by slots_for_highest,
// at least 100 records) stays within the ring file size limit.
inline constexpr int32_t kMaxTbtIndex = 599999;

// Slot count of a ring whose highest checked-out index is `highest` (-1 when
// none): n + max(10, trunc(n x 0.2f)) with n = highest + 1. Every index up to
// `highest` then lies below S - 2 (tbt::index_usable).
constexpr int32_t slots_for_highest(int32_t highest) {
  const int32_t n = highest < 0 ? 0 : highest + 1;
  const int32_t margin = int32_t(float(n) * 0.2f);
  return n + (margin > 10 ? margin : 10);
}
static_assert(tbt::file_size(slots_for_highest(kMaxTbtIndex), 100) <= tbt::kMaxFileSize);
static_assert(tbt::index_usable(slots_for_highest(kMaxTbtIndex), kMaxTbtIndex));

// True for a rate that may enter the system: at least 1000 us and a whole
// number of milliseconds.
constexpr bool rate_acceptable(int32_t rate_us) { return rate_us >= tbt::kMinRateUs && rate_us % 1000 == 0; }

// One update rate in use.
struct UpdateRateEntry {
  int32_t rate_us = 0;
  int32_t high_water = 0;        // one past the highest index ever handed out
  int32_t used = 0;              // indexes checked out
  std::vector<uint32_t> bitmap;  // bit i = index i checked out; size() is the capacity in words
  // The rate's ring file while it is open (ringfiles.h).
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  uint8_t* view = nullptr;
  uint64_t view_size = 0;

  bool has_view() const { return view != nullptr; }
  bool is_out(int32_t index) const;
  // Highest checked-out index, -1 when none.
  int32_t highest_out() const;
  // Slot count this rate's ring needs now.
  int32_t slots_needed() const { return slots_for_highest(highest_out()); }
};

class UpdateRateTable {
 public:
  // Checks out a TBT index of the rate. *index == -1 takes the lowest free
  // index (below the high-water mark first, else the mark); a given index
  // (0 .. kMaxTbtIndex) is taken again and counted once. Creates the rate's
  // entry on its first check-out.
  // S_OK; E_INVALIDARG for a rate that is not acceptable, a null pointer, or
  // an index outside -1 .. kMaxTbtIndex; E_OUTOFMEMORY (nothing checked out).
  HRESULT check_out(int32_t rate_us, int32_t* index);
  // Checks an index in. S_OK (also for an index that was not out); E_FAIL
  // when no entry of the rate covers the index. The entry leaves the table
  // with its last index, unless its ring file is open: then it stays (with
  // used 0) until drop_unused runs after the file is closed.
  HRESULT check_in(int32_t rate_us, int32_t index);
  // Removes entries without checked-out indexes whose ring file is closed.
  void drop_unused();

  UpdateRateEntry* find(int32_t rate_us);
  const UpdateRateEntry* find(int32_t rate_us) const;
  size_t size() const { return entries_.size(); }
  UpdateRateEntry& at(size_t i) { return *entries_[i]; }
  const UpdateRateEntry& at(size_t i) const { return *entries_[i]; }
  // Frees every entry (the ring files must be closed first).
  void clear() { entries_.clear(); }

 private:
  std::vector<std::unique_ptr<UpdateRateEntry>> entries_;
};

// The persistence test: S_OK when difference_ms reaches
// mark x keep minutes x 60000 (double precision), S_FALSE when it does not or
// when the comparison is unordered (NaN).
HRESULT over_persistence_mark(double difference_ms, float mark, int32_t keep_minutes);

// A persistence mark that may enter the system (SetTBTPersistenceMark, the
// registry, a configuration file, a reused ring's header): a finite fraction
// of the keep time, 0 to 1.
bool persistence_mark_acceptable(float mark);

}  // namespace zq::control

// What the capture sources share: the record geometry's sizes and the marks
// of capture records made under the current copy plan.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formats/tbs_format.h"
#include "streaming/stream_engine.h"

namespace zq::stream::capture_detail {

inline constexpr size_t kHead = tbs::kTrendRecordHeadSize, kTagSize = tbs::kTrendTagValueSize;

// Whether the capture record at the group's write position was made under
// the current plan (its entries that are no item's output are empty); marks
// it so from now on.
bool MadeUnderPlan(RateGroup& g);

// Whether the ring record at r is taken: complete, and, where `timed`, before
// the end event's time `at`. *time: the record's time. The caller has
// checked the record's size against the head's.
inline bool TakesRecord(const uint8_t* r, bool timed, double at, double* time) {
  int32_t countdown;
  std::memcpy(&countdown, r + tbt::rec::kCountdown, sizeof countdown);
  std::memcpy(time, r + tbt::rec::kTime, sizeof *time);
  return countdown == 0 && !(timed && *time >= at);
}

}  // namespace zq::stream::capture_detail

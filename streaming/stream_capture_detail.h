// What the capture sources share: the record geometry's sizes and the marks
// of capture records made under the current copy plan.
#pragma once
#include <cstddef>

#include "formats/tbs_format.h"
#include "streaming/stream_engine.h"

namespace zq::stream::capture_detail {

inline constexpr size_t kHead = tbs::kTrendRecordHeadSize, kTagSize = tbs::kTrendTagValueSize;

// Whether the capture record at the group's write position was made under
// the current plan (its entries that are no item's output are empty); marks
// it so from now on.
bool MadeUnderPlan(RateGroup& g);

}  // namespace zq::stream::capture_detail

// The result code of a request builder's or accumulator's CmStatus, as the
// packet servers return it.
#pragma once
#include <cstdint>

#include "platform/types.h"

// Modes of the callers: 0 instance creation and deletion and multiple
// service calls, 1 data reads and writes, 2 attribute services, 3 reply
// accumulators. The mode only matters for the item-check range 528 to 547.
constexpr uint8_t kCmModeInstances = 0;
constexpr uint8_t kCmModeData = 1;
constexpr uint8_t kCmModeAttributes = 2;
constexpr uint8_t kCmModeAccumulators = 3;

extern "C" HRESULT GetHRESULTforCmStatus(uint16_t status, uint8_t mode);

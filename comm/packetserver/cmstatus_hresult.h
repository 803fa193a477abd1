// The result code of a request builder's or accumulator's CmStatus, as the
// packet servers return it. Every nonzero status is a failure code
// (negative), whatever the mode.
#pragma once
#include <cstdint>

#include "comm/messages/cmstatus.h"
#include "platform/types.h"

// Modes of the callers: 0 instance creation and deletion and multiple
// service calls, 1 data reads and writes, 2 attribute services, 3 reply
// accumulators. The mode only matters for the item-check range 528 to 547:
// an invalid item value (0x80042527) in mode 1, an item that failed the
// builder's item check (0x80042521) in every other mode.
constexpr uint8_t kCmModeInstances = 0;
constexpr uint8_t kCmModeData = 1;
constexpr uint8_t kCmModeAttributes = 2;
constexpr uint8_t kCmModeAccumulators = 3;

extern "C" HRESULT GetHRESULTforCmStatus(uint16_t status, uint8_t mode);

// The result of a command, edit or direct-command method whose request
// builder refused (status not 0): 548, a request larger than the connection
// allows, is E_FAIL; every other status is mapped in the instances mode.
HRESULT BuilderRefusalResult(CmStatus status);

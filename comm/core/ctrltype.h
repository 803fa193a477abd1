// The controller model names that displays show for a device identity: the
// catalogue suffix of a programmable logic controller's product code, or the
// product type and code in hex ("000e_0063") for any other device.
#pragma once
#include <cstdint>

constexpr uint16_t kControllerProductType = 14;  // programmable logic controller
constexpr uint32_t kControllerTypeTextSize = 16;

extern "C" {
// The model text of a product type and code. The text lives in a buffer of
// the calling thread, valid until its next call.
char* GetVelmoraControllerTypeString(uint16_t productType, uint16_t productCode);
}

// Start and stop of the message module: they start and stop the
// object-attribute layer, which starts and stops the general services.
#pragma once
#include <cstdint>

extern "C" {
// The object-attribute layer's start status (0 success).
uint16_t cm_Init(const char* logName);
uint16_t cm_Exit();
}

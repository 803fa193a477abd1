// Temporary: float texts arrive with the platform's text layer.
#include "comm/core/valueconv.h"
#include "comm/core/valueconv_internal.h"

uint16_t as_FormatFloat(char* out, const void*, uint16_t, uint32_t outSize, uint32_t) {
  return zq::comm::put_text(out, outSize, "0.0", 3, "as_FormatFloat");
}

const char* as_ParseFloat(void*, QxConvStatus* status, const char* text, uint16_t, bool) {
  *status = QX_CS_SIZE_NOT_FOR_RADIX;
  return text;
}

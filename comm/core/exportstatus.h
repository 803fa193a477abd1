// The two tables that turn the 16-bit status words of the general services
// and the message library into result codes at the library's plain exports.
#pragma once
#include <cstdint>

#include "platform/types.h"

extern "C" {
// 0 -> S_OK; 0xFFFF, 0xFFFE, 0xFFFD, 0xFFFC -> 0x80042517, 0x80042518,
// 0x8004252B, 0x8004252C; any other word -> E_FAIL.
HRESULT GetHresultFromStatus(uint16_t status);
}

namespace zc {
// A conversion status of as_Get_any (as_GetError) as a result code: 0 ->
// S_OK, each error and warning to its own code, any other word -> E_FAIL.
HRESULT conversion_status_hresult(uint16_t status);
}  // namespace zc

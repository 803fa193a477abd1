// Result codes of the control system's rate table and ring file management.
// (The support library's code table maps them to message texts.)
#pragma once

#include "platform/types.h"

namespace zq::control {

inline constexpr HRESULT kErrRefusedWhileTrending = HRESULT(0x8004F00B);  // refused while trending
inline constexpr HRESULT kErrFileSizeLimit = HRESULT(0x8004F00C);         // file size above the system limit
inline constexpr HRESULT kErrBufferTooSmall = HRESULT(0x8004F00F);        // mapped ring smaller than needed
inline constexpr HRESULT kErrCannotRenameOld = HRESULT(0x8004F010);       // unusable file cannot be set aside
inline constexpr HRESULT kRetryOpen = HRESULT(0x8004F064);                // internal: open the ring file again

}  // namespace zq::control

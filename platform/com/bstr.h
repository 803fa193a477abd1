// Internal BSTR allocation for callers inside the project that fill the
// whole text themselves.
#pragma once

#include "platform/com/oleauto.h"

namespace zq {

// A BSTR of `bytes` bytes whose text is left as the allocator gives it
// (only the padding and the terminator after it are zeroed); null when the
// memory is not there or the count does not fit the length prefix. The
// caller writes every one of the `bytes` bytes before the BSTR is handed to
// anyone else: the text may hold bytes of memory freed earlier.
ZQ_API BSTR bstr_alloc_unfilled(size_t bytes);

}  // namespace zq

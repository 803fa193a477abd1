// String resources: string tables per module handle and language, and the
// process-wide "current resource instance".
//
// There is no resource section in our modules. A module that carries strings
// registers its tables at run time under a module handle of its choice: any
// unique non-null value, usually the address of a static object of the module
// (the message table library does so, see server/messages/messages.h). The
// handle is only a key here; it need not come from LoadLibrary.
//
// LoadStringW / LoadStringA pick the table of the calling thread's UI language
// (GetThreadUILanguage). When that table lacks the id, the loader tries, in
// this order: the neutral sublanguage of the same primary language, any other
// table of the same primary language (lowest language id first), English
// (1033), and the neutral language (0).
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace zq {

struct StringEntry {
  UINT id;
  const char16_t* text;  // terminated UTF-16; null counts as an empty text
};

// Registers the string table of one language for a module. The texts are
// copied; once registered they stay for the life of the process (LoadStringW
// with a buffer size of 0 hands out pointers into them).
// FALSE with the last error set for: a null module or a null entry list with a
// non-zero count (ERROR_INVALID_PARAMETER), an id given twice in the list
// (ERROR_INVALID_PARAMETER), a table already registered for that module and
// language (ERROR_ALREADY_EXISTS). Nothing is registered on failure.
ZQ_API BOOL register_string_table(HINSTANCE module, LANGID lang, const StringEntry* entries, size_t count);

// The text of `id` in exactly the table of `lang` (no fallback), or null.
// For checks of a module's tables; callers that show text use LoadString.
ZQ_API const char16_t* find_string(HINSTANCE module, LANGID lang, UINT id);

// The module whose strings the system's texts come from (the host program's
// message table). Null until the host (or a test) sets it.
ZQ_API void set_resource_instance(HINSTANCE module);
ZQ_API HINSTANCE resource_instance();

}  // namespace zq

// Loads string `id` of `module` in the thread's UI language (see above). A null
// module means the current resource instance (the program's own strings).
// - chars > 0: copies at most chars - 1 characters and a terminator; returns
//   the number of characters copied (without the terminator).
// - chars == 0: *(const char16_t**)buffer receives a read-only pointer to the
//   terminated text (null when missing); returns its length.
// - missing string: returns 0, the buffer (chars > 0) holds an empty text and
//   the last error is ERROR_RESOURCE_NAME_NOT_FOUND (ERROR_RESOURCE_TYPE_NOT_FOUND
//   when the module has no string table at all). An empty text also gives 0.
// - null buffer or chars < 0: returns 0, ERROR_INVALID_PARAMETER.
ZQ_API int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int chars);

// As LoadStringW, converted to UTF-8 (the ANSI code page). `chars` counts
// bytes; a text that does not fit is cut at a character boundary, never inside
// a UTF-8 sequence. chars <= 0 or a null buffer: returns 0,
// ERROR_INVALID_PARAMETER (there is no pointer mode in this width).
ZQ_API int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int chars);

// Message texts: the single-pass insert formatter, FormatMessageA/W and the
// local heap calls that FORMAT_MESSAGE_ALLOCATE_BUFFER hands memory out with.
//
// Insert formatter rules:
//   %1 .. %99         insert N as text of the function's width (= %N!s!)
//   %N!conv!          insert N formatted by the printf formatter with "%conv"
//                     (%1!d!, %1!lu!, %2!08lx!, %1!S!, %1!I64u! ...); a "*" in
//                     conv takes the width/precision from the inserts after N
//                     (%1!*s! reads the width from %1 and the text from %2)
//   %0                ends the output (no newline)
//   %n  -> "\r\n"     %r -> "\r"     %t -> tab
//   %%  %.  %!  %<space> and any other %c -> that character
// Inserted text is never scanned again. An insert whose number (or whose "*"
// inserts) lies beyond the arguments given is left in the output exactly as
// written ("%3", "%3!d!"); no argument past the array is ever read.
// Line width (the low byte of the flags, FORMAT_MESSAGE_MAX_WIDTH_MASK):
//   0      line breaks of the text are kept;
//   0xFF   line breaks of the text become one space each (a text ending in
//          "\r\n" ends in " "), no breaks are added;
//   1-254  as 0xFF, then each line is wrapped at that width at blanks; %n
//          breaks are kept (a word longer than the width stays whole).
#pragma once

#include <cstdarg>
#include <span>
#include <string>
#include <string_view>

#include "platform/text/text.h"
#include "platform/types.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu
#define ERROR_MR_MID_NOT_FOUND 317L

using HLOCAL = void*;
#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// Fixed local memory only (LMEM_MOVEABLE fails with ERROR_INVALID_PARAMETER).
// LocalFree returns NULL on success, the block on failure; LocalFree(NULL) is NULL.
ZQ_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
ZQ_API HLOCAL LocalFree(HLOCAL mem);

namespace zq {
// The insert formatter over tagged arguments. `flags` honours
// FORMAT_MESSAGE_IGNORE_INSERTS and the width byte; other bits are ignored.
// A text longer than 16 Mi units is never built: the result is empty, and
// FormatMessage fails with ERROR_NOT_ENOUGH_MEMORY.
ZQ_API std::string format_message(std::string_view fmt, std::span<const FmtArg> args, DWORD flags = 0);
ZQ_API std::u16string format_message(std::u16string_view fmt, std::span<const FmtArg> args, DWORD flags = 0);

// The English system text of a Win32 code or HRESULT (with its trailing
// "\r\n"), or nullptr when there is none.
ZQ_API const char* system_message_text(DWORD id);
}  // namespace zq

// FORMAT_MESSAGE_FROM_STRING (source = the format) or FROM_SYSTEM (English
// texts of the common Win32 codes and COM HRESULTs; other ids, among them the
// system's own 0x8004xxxx codes, fail with ERROR_MR_MID_NOT_FOUND); any
// language id is answered in English. Arguments: a va_list* walked in insert
// order, or with FORMAT_MESSAGE_ARGUMENT_ARRAY a DWORD_PTR array cast to
// va_list* (a raw array carries no count: every insert the text names must
// be there; callers that know their arguments use zq::format_message).
// Inserts with a null argument pointer fail with ERROR_INVALID_PARAMETER
// unless FORMAT_MESSAGE_IGNORE_INSERTS is given. With ALLOCATE_BUFFER,
// `buffer` is really a char** / char16_t** that receives a LocalAlloc block of
// at least `size` units (free with LocalFree); otherwise an output that does
// not fit in `size` units with its terminator fails with
// ERROR_INSUFFICIENT_BUFFER. Returns the units stored without the terminator,
// 0 on failure (GetLastError tells why).
ZQ_API DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR buffer, DWORD size,
                            va_list* args);
ZQ_API DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR buffer, DWORD size,
                            va_list* args);

// UTF-8 <-> UTF-16 conversion, the base of every text call of the platform.
// Invalid input (lone surrogates, bad UTF-8 sequences) becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace zq {

ZQ_API std::u16string utf8_to_utf16(std::string_view text);
ZQ_API std::string utf16_to_utf8(std::u16string_view text);

// One character of UTF-8 text, as every reader of UTF-8 in the platform
// decodes it.
struct Utf8Char {
  char32_t cp;  // the code point; U+FFFD when the bytes are not valid
  size_t len;   // the bytes it takes (1-4 when valid)
  bool valid;
};

// Decodes the character at the front of `text` (not empty). Valid: an ASCII
// byte, or a lead byte with its continuation bytes in the shortest form, at
// most U+10FFFF and not a surrogate. Anything else gives U+FFFD: a stray
// continuation byte or a byte that never leads (0xF8-0xFF) takes that one
// byte; a lead byte whose character is cut short, overlong, a surrogate or
// above U+10FFFF takes itself and the continuation bytes right after it
// (one U+FFFD in utf8_to_utf16). Callers that keep invalid bytes apart take
// one byte of an invalid character at a time.
ZQ_API Utf8Char next_code_point(std::string_view text);

// Length of a terminated UTF-16 text; a null pointer has length 0.
ZQ_API size_t u16len(const char16_t* text);

// Null-safe views of terminated texts.
inline std::u16string_view u16view(const char16_t* text) {
  return text ? std::u16string_view(text, u16len(text)) : std::u16string_view();
}
inline std::string_view u8view(const char* text) { return text ? std::string_view(text) : std::string_view(); }

inline std::string to_utf8(const char16_t* text) { return utf16_to_utf8(u16view(text)); }
inline std::u16string to_utf16(const char* text) { return utf8_to_utf16(u8view(text)); }

}  // namespace zq

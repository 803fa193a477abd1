// Helpers shared by the value conversion sources (not part of the library's
// interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "formats/bytes.h"

namespace zc {

// Copies len characters of text into out (outSize bytes), terminated. A text
// that does not fit is cut at outSize - 1 characters and a warning line naming
// `who` is logged. Returns the characters written (without the terminator).
uint16_t put_text(char* out, uint32_t outSize, const char* text, size_t len, const char* who);

// Logs "WARNING: <who>: ..." about a buffer that is too small.
void warn_small_buffer(const char* who, uint32_t have, uint32_t need);

// The low `bytes` (at most 8) bytes of a little-endian value at an
// unaligned place, through the byte layer.
inline uint64_t load_le(const void* value, unsigned bytes) {
  const size_t n = bytes > 8 ? 8 : bytes;
  uint64_t v = 0;
  zq::bytes::load_bytes(std::span<const uint8_t>(static_cast<const uint8_t*>(value), n), 0, &v, n);
  return v;
}

inline void store_le(void* value, unsigned bytes, uint64_t v) {
  const size_t n = bytes > 8 ? 8 : bytes;
  zq::bytes::store_bytes(std::span<uint8_t>(static_cast<uint8_t*>(value), n), 0, &v, n);
}

// A fixed text buffer for building one converter's output.
struct TextBuf {
  char s[2048];
  size_t n = 0;
  void ch(char c) {
    if (n + 1 < sizeof s) s[n++] = c;
  }
  void str(const char* t) {
    while (*t) ch(*t++);
  }
  void str(const char* t, size_t len) {
    for (size_t i = 0; i < len; ++i) ch(t[i]);
  }
};

// Decimal digits of v (no sign) into buf (at least 21 bytes); returns count.
inline int u64_digits(char* buf, uint64_t v) {
  char tmp[24];
  int k = 0;
  do {
    tmp[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (int i = 0; i < k; ++i) buf[i] = tmp[k - 1 - i];
  return k;
}

}  // namespace zc

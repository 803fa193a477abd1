// The field primitives of the metadata wire forms (metavalue.h): little-endian
// words, 12-byte IOIs and u16-counted texts, appended to a byte array or
// read at an offset. A reader answers false (and leaves its output zero or
// empty) when the field does not lie wholly inside the bytes.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "formats/bytes.h"

namespace zc::meta {

constexpr size_t kIoiBytes = 12;
constexpr size_t kIoiWords = 6;
constexpr size_t kTextCountBytes = 2;

inline void put_u8(std::vector<uint8_t>& out, uint8_t v) { zq::bytes::Writer(&out).write<uint8_t>(v); }
inline void put_u16(std::vector<uint8_t>& out, uint16_t v) { zq::bytes::Writer(&out).write<uint16_t>(v); }
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) { zq::bytes::Writer(&out).write<uint32_t>(v); }
inline void put_ioi(std::vector<uint8_t>& out, const uint16_t* ioi) {
  if (!ioi) return;
  zq::bytes::Writer w(&out);
  for (size_t i = 0; i < kIoiWords; ++i) w.write<uint16_t>(ioi[i]);
}
inline void put_text(std::vector<uint8_t>& out, const std::string& text) {
  zq::bytes::Writer w(&out);
  w.write<uint16_t>(static_cast<uint16_t>(text.size()));
  w.write_bytes(text.data(), text.size());
}

inline bool get_u8(std::span<const uint8_t> b, size_t at, uint8_t* v) {
  *v = 0;
  return zq::bytes::load(b, at, v);
}
inline bool get_u16(std::span<const uint8_t> b, size_t at, uint16_t* v) {
  *v = 0;
  if (zq::bytes::load(b, at, v)) return true;
  *v = 0;
  return false;
}
inline bool get_u32(std::span<const uint8_t> b, size_t at, uint32_t* v) {
  *v = 0;
  if (zq::bytes::load(b, at, v)) return true;
  *v = 0;
  return false;
}
inline bool get_ioi(std::span<const uint8_t> b, size_t at, uint16_t* ioi) {
  std::memset(ioi, 0, kIoiBytes);
  if (!zq::bytes::fits(b.size(), at, kIoiBytes)) return false;
  for (size_t i = 0; i < kIoiWords; ++i) zq::bytes::load(b, at + 2 * i, &ioi[i]);
  return true;
}
// The text at `at`; *used = 2 + its length.
inline bool get_text(std::span<const uint8_t> b, size_t at, std::string* text, size_t* used) {
  text->clear();
  *used = 0;
  uint16_t n = 0;
  if (!zq::bytes::load(b, at, &n) || !zq::bytes::fits(b.size(), at + kTextCountBytes, n)) return false;
  text->assign(reinterpret_cast<const char*>(b.data() + at + kTextCountBytes), n);
  *used = kTextCountBytes + n;
  return true;
}

inline std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string printf_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, format, again);
  va_end(again);
  return s;
}

}  // namespace zc::meta

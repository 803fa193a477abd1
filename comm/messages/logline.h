// Small helpers of the packet displays: formatted log lines and bounded
// little-endian reads of packets given as pointer and length. Every read goes
// through the byte layer, so a field that does not lie inside the length
// given is never touched.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "comm/core/aslog.h"
#include "formats/bytes.h"

namespace zc::disp {

inline constexpr const char* kCheckpoint = "STEP; SHOW CALLS";
inline constexpr const char* kBreak = "\r\n";

inline std::string vfmt(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(static_cast<size_t>(n));
  return big;
}

__attribute__((format(printf, 1, 2))) inline std::string fmt(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  std::string s = vfmt(f, ap);
  va_end(ap);
  return s;
}

// A new line holding the formatted text (LogTextNewLine).
__attribute__((format(printf, 1, 2))) inline void line(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  std::string s = vfmt(f, ap);
  va_end(ap);
  LogTextNewLine(s.c_str());
}
// The formatted text continuing the current line (LogText).
__attribute__((format(printf, 1, 2))) inline void text(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  std::string s = vfmt(f, ap);
  va_end(ap);
  LogText(s.c_str());
}
inline void empty() { LogTextNewLine(nullptr); }

// The packet as a span: nothing when there is no data.
inline std::span<const uint8_t> span_of(const uint8_t* data, size_t length) {
  return data && length ? std::span<const uint8_t>(data, length) : std::span<const uint8_t>();
}

// Whether count bytes at off lie inside the span.
inline bool has(std::span<const uint8_t> s, size_t off, size_t count) { return zq::bytes::fits(s.size(), off, count); }
inline uint8_t u8(std::span<const uint8_t> s, size_t off) { return zq::bytes::get<uint8_t>(s, off); }
inline uint16_t u16(std::span<const uint8_t> s, size_t off) { return zq::bytes::get<uint16_t>(s, off); }
inline uint32_t u32(std::span<const uint8_t> s, size_t off) { return zq::bytes::get<uint32_t>(s, off); }
inline uint64_t u64(std::span<const uint8_t> s, size_t off) { return zq::bytes::get<uint64_t>(s, off); }

// A format built at run time from a width (e.g. "%%-%ds").
inline std::string padded(const std::string& t, size_t width) {
  return t.size() >= width ? t : t + std::string(width - t.size(), ' ');
}

}  // namespace zc::disp

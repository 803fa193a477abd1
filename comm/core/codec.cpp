/*
 * Implements the little-endian codecs on top of the zq::bytes layer, the memory helpers and a
 * table-driven CRC step. Each codec reads or writes exactly sizeof its type at the given pointer
 * and returns that size, so callers move a packet offset by the result. The CRC table is built at
 * compile time, and two of its entries are pinned by an assertion. The extern "C" block only
 * forwards the plain exports to these functions.
 */
#include "comm/core/codec.h"

#include <array>
#include <cstring>
#include <span>

#include "formats/bytes.h"

namespace {

// A value at an unaligned place of a packet, through the byte layer; the
// caller has checked that it fits (the codecs take no length).
template <class T>
uint16_t decode(T* out, const uint8_t* src) {
  *out = zq::bytes::get<T>(std::span<const uint8_t>(src, sizeof(T)), 0);
  // The result is the fixed width of T (1, 2, 4 or 8), whatever value was read.
  return uint16_t(sizeof(T));
}
template <class T>
uint16_t encode(uint8_t* dst, T value) {
  zq::bytes::store(std::span<uint8_t>(dst, sizeof(T)), 0, value);
  return uint16_t(sizeof(T));
}

}  // namespace

uint16_t byte_decode(uint16_t* out, const uint8_t* src) {
  // Decoding through a uint8_t reads only src[0]; the value is then widened, so the upper byte of
  // *out is always 0.
  uint8_t b = 0;
  decode(&b, src);
  *out = b;
  return 1;
}

// Only the low byte is written: a value of 0x1234 stores 0x34 and returns 1.
uint16_t byte_encode(uint8_t* dst, uint16_t value) { return encode(dst, static_cast<uint8_t>(value & 0xFF)); }
uint16_t word_decode(uint16_t* out, const uint8_t* src) { return decode(out, src); }
uint16_t word_encode(uint8_t* dst, uint16_t value) { return encode(dst, value); }
uint16_t long_decode(uint32_t* out, const uint8_t* src) { return decode(out, src); }
uint16_t long_encode(uint8_t* dst, uint32_t value) { return encode(dst, value); }
uint16_t longlong_decode(uint64_t* out, const uint8_t* src) { return decode(out, src); }
uint16_t longlong_encode(uint8_t* dst, uint64_t value) { return encode(dst, value); }

void as_MemClear(void* buffer, uint16_t length) {
  // A zero length skips memset entirely, so buffer is never touched and may be null in that case.
  if (length) std::memset(buffer, 0, length);
}

void as_MemSet(void* buffer, uint16_t length, uint8_t value) {
  if (length) std::memset(buffer, value, length);
}

uint16_t as_MemCopy(const void* source, void* destination, uint16_t length) {
  // memmove is used so that overlapping source and destination ranges copy correctly.
  if (length) std::memmove(destination, source, length);
  return length;
}

namespace {

constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i;
    // 0xA001 is 0x8005 with its bits reversed. Each of the 8 rounds shifts right and XORs when the
    // dropped bit was 1; for i = 1 the rounds give 0xA001, 0xF001, …, 0xC0C1.
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xA001u : (r >> 1);
    t[i] = static_cast<uint16_t>(r);
  }
  return t;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();
// If the generator changes, these two pinned entries stop the build.
static_assert(kCrcTable[1] == 0xC0C1 && kCrcTable[255] == 0x4040);

}  // namespace

void as_CalculateCRC(uint8_t value, uint32_t* running) {
  const uint32_t r = *running;
  *running = kCrcTable[(r ^ value) & 0xFF] ^ (r >> 8);
}

uint16_t as_CRCTableEntry(uint8_t index) { return kCrcTable[index]; }

extern "C" {
void QxCalculateCRC(unsigned char value, uint32_t* running) { as_CalculateCRC(value, running); }
uint16_t abm_byte_decode(uint16_t* out, const uint8_t* src) { return byte_decode(out, src); }
uint16_t abm_byte_encode(uint8_t* dst, uint16_t value) { return byte_encode(dst, value); }
uint16_t abm_word_decode(uint16_t* out, const uint8_t* src) { return word_decode(out, src); }
uint16_t abm_word_encode(uint8_t* dst, uint16_t value) { return word_encode(dst, value); }
uint16_t abm_long_decode(uint32_t* out, const uint8_t* src) { return long_decode(out, src); }
uint16_t abm_long_encode(uint8_t* dst, uint32_t value) { return long_encode(dst, value); }
}

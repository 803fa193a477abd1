#include "comm/core/codec.h"

#include <array>
#include <cstring>

uint16_t byte_decode(uint16_t* out, const uint8_t* src) {
  *out = src[0];
  return 1;
}

uint16_t byte_encode(uint8_t* dst, uint16_t value) {
  dst[0] = static_cast<uint8_t>(value & 0xFF);
  return 1;
}

uint16_t word_decode(uint16_t* out, const uint8_t* src) {
  *out = static_cast<uint16_t>(src[0] | (src[1] << 8));
  return 2;
}

uint16_t word_encode(uint8_t* dst, uint16_t value) {
  dst[0] = static_cast<uint8_t>(value);
  dst[1] = static_cast<uint8_t>(value >> 8);
  return 2;
}

uint16_t long_decode(uint32_t* out, const uint8_t* src) {
  *out = static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8) | (static_cast<uint32_t>(src[2]) << 16) |
         (static_cast<uint32_t>(src[3]) << 24);
  return 4;
}

uint16_t long_encode(uint8_t* dst, uint32_t value) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<uint8_t>(value >> (8 * i));
  return 4;
}

uint16_t longlong_decode(uint64_t* out, const uint8_t* src) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | src[i];
  *out = v;
  return 8;
}

uint16_t longlong_encode(uint8_t* dst, uint64_t value) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<uint8_t>(value >> (8 * i));
  return 8;
}

void as_MemClear(void* buffer, uint16_t length) {
  if (length) std::memset(buffer, 0, length);
}

void as_MemSet(void* buffer, uint16_t length, uint8_t value) {
  if (length) std::memset(buffer, value, length);
}

uint16_t as_MemCopy(const void* source, void* destination, uint16_t length) {
  if (length) std::memmove(destination, source, length);
  return length;
}

namespace {

constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xA001u : (r >> 1);
    t[i] = static_cast<uint16_t>(r);
  }
  return t;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();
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

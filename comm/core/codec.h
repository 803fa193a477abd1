// Little-endian byte codecs, 16-bit memory helpers and the CRC-16 byte step
// of the communication library.
//
// A packet is walked with one running offset: every codec returns the number
// of bytes it read or wrote, so   off += word_encode(pkt + off, v);
// Values may start at any byte (no alignment is assumed). The codecs take no
// length: the caller has checked that the value fits before the call.
#pragma once
#include <cstdint>

// Integer codecs (result: bytes consumed or produced).
uint16_t byte_decode(uint16_t* out, const uint8_t* src);  // out = src[0], upper byte 0
uint16_t byte_encode(uint8_t* dst, uint16_t value);       // low 8 bits
uint16_t word_decode(uint16_t* out, const uint8_t* src);
uint16_t word_encode(uint8_t* dst, uint16_t value);
uint16_t long_decode(uint32_t* out, const uint8_t* src);
uint16_t long_encode(uint8_t* dst, uint32_t value);
uint16_t longlong_decode(uint64_t* out, const uint8_t* src);
uint16_t longlong_encode(uint8_t* dst, uint64_t value);

// Memory helpers with 16-bit lengths (one call covers at most 65,535 bytes).
void as_MemClear(void* buffer, uint16_t length);
void as_MemSet(void* buffer, uint16_t length, uint8_t value);
// Source first; returns the length so it walks a packet like a codec.
uint16_t as_MemCopy(const void* source, void* destination, uint16_t length);

// CRC-16/ARC step (reflected polynomial 0x8005, table driven):
// running = table[(running ^ value) & 0xFF] ^ (running >> 8).
// Start at 0, feed every byte, take the low 16 bits; no final XOR.
void as_CalculateCRC(uint8_t value, uint32_t* running);

// The CRC table entry i (exposed for tests and table dumps).
uint16_t as_CRCTableEntry(uint8_t index);

// Exported forwarders of the library's plain interface.
extern "C" {
void QxCalculateCRC(unsigned char value, uint32_t* running);
uint16_t abm_byte_decode(uint16_t* out, const uint8_t* src);
uint16_t abm_byte_encode(uint8_t* dst, uint16_t value);
uint16_t abm_word_decode(uint16_t* out, const uint8_t* src);
uint16_t abm_word_encode(uint8_t* dst, uint16_t value);
uint16_t abm_long_decode(uint32_t* out, const uint8_t* src);
uint16_t abm_long_encode(uint8_t* dst, uint32_t value);
}

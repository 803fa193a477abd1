// Byte codecs, memory helpers and the CRC-16 step.
#include "comm/core/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// CRC-16/ARC computed bit by bit from the reflected polynomial, independent of
// the table.
uint16_t crc16_bitwise(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

uint16_t crc16_lib(const std::vector<uint8_t>& bytes) {
  uint32_t r = 0;
  for (uint8_t b : bytes) as_CalculateCRC(b, &r);
  EXPECT_LE(r, 0xFFFFu);  // a run started within 16 bits stays within 16 bits
  return static_cast<uint16_t>(r);
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Crc16, MatchesBitwiseReferenceAndKnownValues) {
  EXPECT_EQ(crc16_lib({}), 0);
  EXPECT_EQ(crc16_lib({0x01}), 0xC0C1);
  EXPECT_EQ(crc16_lib(bytes_of("123456789")), 0xBB3D);  // published check value
  EXPECT_EQ(as_CRCTableEntry(1), 0xC0C1);
  EXPECT_EQ(as_CRCTableEntry(255), 0x4040);

  std::vector<std::vector<uint8_t>> inputs = {
      {0x00}, {0xFF}, {0x12, 0x34}, bytes_of("template handle"), {0x80, 0x00, 0x01, 0xFE}};
  std::vector<uint8_t> all(300);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + 3);
  inputs.push_back(all);
  for (const auto& in : inputs) EXPECT_EQ(crc16_lib(in), crc16_bitwise(in)) << in.size();

  // The exported step does the same.
  uint32_t a = 0x1234, b = 0x1234;
  as_CalculateCRC(0x5A, &a);
  QxCalculateCRC(0x5A, &b);
  EXPECT_EQ(a, b);
}

TEST(Codecs, KnownBytes) {
  uint8_t buf[16] = {};
  EXPECT_EQ(byte_encode(buf, 0x1234), 1);
  EXPECT_EQ(buf[0], 0x34);
  EXPECT_EQ(buf[1], 0x00);

  const uint8_t w[] = {0x34, 0x12};
  uint16_t v16 = 0;
  EXPECT_EQ(word_decode(&v16, w), 2);
  EXPECT_EQ(v16, 0x1234);
  const uint8_t l[] = {0x04, 0x03, 0x02, 0x01};
  uint32_t v32 = 0;
  EXPECT_EQ(long_decode(&v32, l), 4);
  EXPECT_EQ(v32, 0x01020304u);
  EXPECT_EQ(longlong_encode(buf, 0x0102030405060708ull), 8);
  const uint8_t want[] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(buf, want, 8), 0);

  const uint8_t hi[] = {0xFF};
  EXPECT_EQ(byte_decode(&v16, hi), 1);
  EXPECT_EQ(v16, 0x00FF);  // widened with zeros
}

// One value of each width written at an odd offset, then read back, the last
// one ending exactly at the end of a heap buffer (the sanitizer catches any
// access past it).
TEST(Codecs, RunningOffsetAtOddOffsetsAndBufferEnd) {
  const size_t size = 1 + 1 + 2 + 4 + 8;
  auto buf = std::make_unique<uint8_t[]>(size);
  uint8_t* p = buf.get();
  size_t off = 1;
  off += byte_encode(p + off, 0xAB);
  off += word_encode(p + off, 0xBEEF);
  off += long_encode(p + off, 0xDEADBEEF);
  off += longlong_encode(p + off, 0x8877665544332211ull);
  EXPECT_EQ(off - 1, 15u);
  EXPECT_EQ(off, size);

  off = 1;
  uint16_t b = 0, w = 0;
  uint32_t l = 0;
  uint64_t ll = 0;
  off += byte_decode(&b, p + off);
  off += word_decode(&w, p + off);
  off += long_decode(&l, p + off);
  off += longlong_decode(&ll, p + off);
  EXPECT_EQ(off, size);
  EXPECT_EQ(b, 0xAB);
  EXPECT_EQ(w, 0xBEEF);
  EXPECT_EQ(l, 0xDEADBEEFu);
  EXPECT_EQ(ll, 0x8877665544332211ull);
  EXPECT_EQ(p[size - 1], 0x88);

  // The exported forwarders walk the same way.
  uint16_t w2 = 0;
  EXPECT_EQ(abm_word_decode(&w2, p + 2), 2);
  EXPECT_EQ(w2, 0xBEEF);
}

TEST(MemHelpers, ClearSetCopy) {
  uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t b[8] = {};
  EXPECT_EQ(as_MemCopy(a, b, 0), 0);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(as_MemCopy(a, b + 3, 5), 5);  // source first
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(b[7], 5);
  as_MemSet(b, 3, 0xEE);
  EXPECT_EQ(b[2], 0xEE);
  EXPECT_EQ(b[3], 1);
  as_MemClear(b, 8);
  for (uint8_t x : b) EXPECT_EQ(x, 0);
}

}  // namespace

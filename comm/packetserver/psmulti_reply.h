// Multiple Service Packet replies as the multiple data point services hold
// them: the device's 16-bit form (u16 count, u16 offsets measured from the
// count word) and the library's 32-bit form of a merged reply that passes
// 65,535 bytes (u16 0xFFFF in place of the count, u32 count, u32 offsets
// measured from the 0xFFFF word). Both begin with the status block of a CIP
// reply and hold the embedded replies back to back.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace zc {

// The parts of a Multiple Service reply: the head (service, reserved byte,
// status block) and views of the embedded replies in the parsed bytes.
struct MultipleReply {
  std::vector<uint8_t> head;
  std::vector<std::span<const uint8_t>> replies;
  bool wide = false;
};

// Parses either form within length bytes. False when the head, the count,
// the offset table or an embedded reply does not fit, an offset points into
// the table or before the previous reply, or an embedded reply is not one
// (reply bit, a zero second byte and a status block that fits).
bool parse_multiple_reply(const uint8_t* bytes, uint32_t length, MultipleReply* out);

// The 16-bit form of a head and replies; false when an offset would not fit
// 16 bits.
bool narrow_multiple_reply(const std::vector<uint8_t>& head, const std::vector<std::span<const uint8_t>>& replies,
                           std::vector<uint8_t>* out);
// The 32-bit form.
std::vector<uint8_t> wide_multiple_reply(const std::vector<uint8_t>& head,
                                         const std::vector<std::span<const uint8_t>>& replies);

// The general status of an embedded reply.
inline uint8_t embedded_status(std::span<const uint8_t> reply) { return reply.size() > 2 ? reply[2] : 0xFF; }

// The offset of the last embedded reply as the 16-bit form records it (0
// without replies).
uint32_t last_narrow_offset(const MultipleReply& m);

}  // namespace zc

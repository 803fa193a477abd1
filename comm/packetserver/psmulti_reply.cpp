/*
 * Splits a Multiple Service Packet reply into its head and its embedded replies, and lays out a
 * head and replies again in either the 16-bit or the 32-bit layout. parse_multiple_reply copies
 * the head but keeps each embedded reply as a span into the caller's bytes. Those bytes must
 * therefore outlive the MultipleReply and stay unchanged while the spans are in use. The two
 * builders take the same head and spans back. last_narrow_offset works out, from the span sizes
 * alone, the offset the 16-bit layout would record for the last reply.
 */
#include "comm/packetserver/psmulti_reply.h"

#include "formats/bytes.h"
#include "formats/enip_wire.h"

namespace zc {

namespace {

namespace zb = zq::bytes;

constexpr uint32_t kHeader = 4;  // service, reserved byte, general status, extended-status word count
constexpr uint16_t kWideCount = 0xFFFF;
constexpr uint32_t kNarrowCount = 2;
constexpr uint32_t kNarrowOffset = 2;
constexpr uint32_t kWideCountWords = 6;  // u16 0xFFFF, u32 count
constexpr uint32_t kWideOffset = 4;

// The size of a reply's status block and header, 0 when it does not fit.
uint32_t head_size(const uint8_t* p, uint32_t length) {
  if (!p || length < kHeader) return 0;
  const uint32_t size = kHeader + 2u * p[3];
  return size <= length ? size : 0;
}

// An embedded reply needs the reply bit in its service byte, a zero reserved byte and a status
// block inside its own span. An empty or short span fails the size test first.
bool embedded_ok(std::span<const uint8_t> r) {
  return r.size() >= kHeader && (r[0] & zq::cip::kReplyBit) && r[1] == 0 &&
         head_size(r.data(), uint32_t(r.size())) != 0;
}

}  // namespace

// Offsets are measured from the count word, which is data[0]. On a false return, out may already
// hold the new head and some of the replies.
bool parse_multiple_reply(const uint8_t* reply, uint32_t length, MultipleReply* out) {
  const uint32_t head = head_size(reply, length);
  if (head == 0) return false;
  const std::span<const uint8_t> data(reply + head, length - head);
  uint16_t count16 = 0;
  if (!zb::load(data, 0, &count16)) return false;
  out->head.assign(reply, reply + head);
  out->replies.clear();
  out->wide = count16 == kWideCount;
  uint32_t count = count16;
  // Narrow: the table starts at 2 with 2-byte entries. Wide: it starts at 6 with 4-byte entries.
  uint32_t tableAt = kNarrowCount, width = kNarrowOffset;
  if (out->wide) {
    if (!zb::load(data, 2, &count)) return false;
    tableAt = kWideCountWords;
    width = kWideOffset;
  }
  // Computed in 64 bits so a wide count near 2^32 cannot wrap. For example, narrow with 3 replies
  // gives tableEnd = 2 + 2*3 = 8, and no reply may start before byte 8.
  const uint64_t tableEnd = tableAt + uint64_t(width) * count;
  if (tableEnd > data.size()) return false;
  std::vector<uint32_t> offsets(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (out->wide) {
      offsets[i] = zb::get<uint32_t>(data, tableAt + size_t(width) * i);
    } else {
      offsets[i] = zb::get<uint16_t>(data, tableAt + size_t(width) * i);
    }
    // Equal offsets pass here, but the empty reply between them then fails embedded_ok below.
    if (offsets[i] < tableEnd || offsets[i] > data.size() || (i && offsets[i] < offsets[i - 1])) return false;
  }
  out->replies.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Each reply runs up to the next offset, and the last one runs to the end of data.
    const uint32_t to = i + 1 < count ? offsets[i + 1] : uint32_t(data.size());
    const std::span<const uint8_t> r = data.subspan(offsets[i], to - offsets[i]);
    if (!embedded_ok(r)) return false;
    out->replies.push_back(r);
  }
  return true;
}

bool narrow_multiple_reply(const std::vector<uint8_t>& head, const std::vector<std::span<const uint8_t>>& replies,
                           std::vector<uint8_t>* out) {
  // A count of 0xFFFF would read as the wide marker, so at most 65,534 replies fit the narrow
  // form.
  if (replies.size() >= kWideCount) return false;
  std::vector<uint8_t> b(head);
  zb::Writer w(&b);
  w.write<uint16_t>(uint16_t(replies.size()));
  // Replies of 10, 20 and 30 bytes get offsets 8, 18 and 38. Only each start is held to 16 bits,
  // so the last reply's bytes may end beyond 0xFFFF.
  uint64_t at = kNarrowCount + uint64_t(kNarrowOffset) * replies.size();
  for (const auto& r : replies) {
    if (at > 0xFFFF) return false;
    w.write<uint16_t>(uint16_t(at));
    at += r.size();
  }
  // out is replaced only after every offset has passed, so a false return leaves it as it was.
  for (const auto& r : replies) w.write_bytes(r.data(), r.size());
  *out = std::move(b);
  return true;
}

std::vector<uint8_t> wide_multiple_reply(const std::vector<uint8_t>& head,
                                         const std::vector<std::span<const uint8_t>>& replies) {
  std::vector<uint8_t> b(head);
  zb::Writer w(&b);
  w.write<uint16_t>(kWideCount);
  w.write<uint32_t>(uint32_t(replies.size()));
  // Offsets start after the marker, the u32 count and 4 bytes per reply: with 2 replies, the first
  // is at 6 + 8 = 14.
  uint64_t at = kWideCountWords + uint64_t(kWideOffset) * replies.size();
  for (const auto& r : replies) {
    w.write<uint32_t>(uint32_t(at));
    at += r.size();
  }
  for (const auto& r : replies) w.write_bytes(r.data(), r.size());
  return b;
}

// Adds the narrow table's size to the sizes of all replies but the last. Sizes 10, 20 and 30 give
// 2 + 6 + 10 + 20 = 38.
uint32_t last_narrow_offset(const MultipleReply& m) {
  if (m.replies.empty()) return 0;
  uint64_t at = kNarrowCount + uint64_t(kNarrowOffset) * m.replies.size();
  for (size_t i = 0; i + 1 < m.replies.size(); ++i) at += m.replies[i].size();
  return uint32_t(at);
}

}  // namespace zc

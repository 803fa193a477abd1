// Request path encoding and decoding, request paths inside packets and the
// target class checks.
#include <cstring>
#include <span>

#include "comm/core/asformat.h"
#include "comm/core/aslog.h"
#include "comm/core/codec.h"
#include "comm/core/ioipath.h"
#include "comm/core/logcontext.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"

namespace {

namespace cip = zq::cip;

// The one label passed to every debug checkpoint in this file.
constexpr const char* kStep = "STEP; SHOW CALLS";
// A port identifier of 0x0F in the type byte means the real port number follows as a 16-bit word:
// the encoder writes it that way for ports 15 and above, and the reader takes the word whenever
// the identifier bits equal this value.
constexpr uint8_t kPortEscape = 0x0F;
constexpr uint16_t kUnconnectedSendEmbedded = 10;  // service, path 20 06 24 01, ticks, time-out, size word

// Writes segments at out (or only counts them when out is NULL).
struct SegmentWriter {
  // NULL makes this a counting pass: pos still advances by every byte, so the counting pass and
  // the writing pass reach the same positions and the length found first is the length written.
  uint8_t* out;
  uint32_t pos = 0;

  void byte(uint8_t v) {
    if (out) out[pos] = v;
    pos += 1;
  }
  void word(uint16_t v) {
    if (out) word_encode(out + pos, v);
    pos += 2;
  }
  void dword(uint32_t v) {
    if (out) long_encode(out + pos, v);
    pos += 4;
  }
  void bytes(const uint8_t* src, uint32_t n) {
    if (out && n) std::memcpy(out + pos, src, n);
    pos += n;
  }

  // Class, instance, connection point, attribute, element: the smallest format.
  void logical(uint8_t type, uint32_t v) {
    // Three formats, picked by the value: type|0 and one value byte (2 bytes), type|1, a pad byte
    // and a word (4 bytes), or type|2, a pad byte and a dword (6 bytes). Class 300, for example,
    // is past 0xFF and takes four bytes: 0x21, 0, then the word 300.
    if (v <= 0xFF) {
      byte(type);
      byte(static_cast<uint8_t>(v));
    } else if (v <= 0xFFFF) {
      byte(static_cast<uint8_t>(type | 1));
      byte(0);
      word(static_cast<uint16_t>(v));
    } else {
      byte(static_cast<uint8_t>(type | 2));
      byte(0);
      dword(v);
    }
  }

  void port(const QxIOI* l) {
    // A port with no link address has no wire form, so nothing is written or counted; the
    // checkpoint only fires on the writing pass, once per omitted port.
    if (l->linkSize == 0) {
      if (out) as_DebugCheckpoint(kStep);
      return;
    }
    // Ports 15 and above do not fit the identifier bits, so the type byte carries 0x0F and the
    // port follows as a word.
    const bool escaped = l->port >= kPortEscape;
    const uint8_t first = escaped ? kPortEscape : l->port;
    // Clamped to the link array's size so the copy below never reads past it.
    const uint8_t size = l->linkSize <= kIoiLinkSize ? l->linkSize : kIoiLinkSize;
    // Short form: type byte, the port word when escaped, then the single link byte. Port 1 with
    // link 2 is two bytes; port 20 with link 2 is four.
    if (size == 1) {
      byte(first);
      if (escaped) word(l->port);
      byte(l->link[0]);
      return;
    }
    // Extended form: flagged type byte, size byte, optional port word, the address, and a pad when
    // the size is odd so the segment stays an even length. Port 2 with a 3-byte address gives 1 +
    // 1 + 3 + 1 = 6 bytes.
    byte(static_cast<uint8_t>(first | cip::kPortExtendedLink));
    byte(size);
    if (escaped) word(l->port);
    bytes(l->link, size);
    if (size & 1) byte(0);
  }

  void symbol(const QxIOI* l) {
    if (l->symbolWidth != 1 && l->symbolWidth != 2) {
      // Only decoding of unusual input gives other widths: no wire form.
      if (out) as_DebugCheckpoint(kStep);
      return;
    }
    uint32_t n = static_cast<uint32_t>(l->symbolLength) * l->symbolWidth;
    // A symbol whose bytes exceed 253 or its own buffer, or whose count does not fit the one-byte
    // count field, is left out of the path rather than written truncated.
    if (!l->symbol || n > kIoiSymbolMaxBytes || n > l->symbolBufferSize || l->symbolLength > 0xFF) {
      if (out) as_DebugCheckpoint(kStep);
      return;
    }
    // 0x91 for single-byte and 0x92 for double-byte characters, then the character count, not the
    // byte count. "Tag" is 0x91, 3, three bytes and a pad: 6 bytes; "Tag1" needs no pad.
    byte(l->symbolWidth == 1 ? 0x91 : 0x92);
    byte(static_cast<uint8_t>(l->symbolLength));
    bytes(l->symbol, n);
    if (n & 1) byte(0);
  }

  void data(const QxIOI* l) {
    // The stored data already begins with its word-count byte, so type byte plus stored bytes is
    // the whole segment; a decoded count of 2 stores 5 bytes, giving 6 here. The length is clamped
    // so a short buffer is never overread.
    byte(0x80);
    uint16_t n = l->dataLength <= l->dataBufferSize ? l->dataLength : l->dataBufferSize;
    if (l->data) bytes(l->data, n);
  }

  // One segment of a level by kind index.
  void segment(const QxIOI* l, uint16_t index) {
    switch (index) {
      // Electronic key: 0x34, key format 4, then vendor, product type and product code words and
      // the two revision bytes, 10 bytes in all.
      case IOI_INDEX_EKEY:
        byte(0x34);
        byte(0x04);
        word(l->keyVendor);
        word(l->keyProductType);
        word(l->keyProductCode);
        byte(l->keyMajorRevision);
        byte(l->keyMinorRevision);
        break;
      case IOI_INDEX_CLASS: logical(0x20, l->classId); break;
      case IOI_INDEX_INSTANCE: logical(0x24, l->instance); break;
      case IOI_INDEX_ELEMENT: logical(0x28, l->element); break;
      case IOI_INDEX_CONNPOINT: logical(0x2C, l->connPoint); break;
      case IOI_INDEX_ATTRIBUTE: logical(0x30, l->attribute); break;
      case IOI_INDEX_PORT: port(l); break;
      // Connection identifier: 0x40 and a pad, type and group narrowed to one byte each, then node
      // and id words, 8 bytes in all.
      case IOI_INDEX_CONNID:
        byte(0x40);
        byte(0x00);
        byte(static_cast<uint8_t>(l->connType));
        byte(static_cast<uint8_t>(l->connGroup));
        word(l->connNode);
        word(l->connId);
        break;
      case IOI_INDEX_DATA: data(l); break;
      case IOI_INDEX_SYMBOL: symbol(l); break;
      // Indexes outside 1 to 10 write nothing.
      default: break;
    }
  }
};

// The structural order of the kinds within a level.
constexpr uint16_t kStructuralOrder[] = {
    IOI_INDEX_EKEY,      IOI_INDEX_CLASS, IOI_INDEX_INSTANCE, IOI_INDEX_ELEMENT, IOI_INDEX_CONNPOINT,
    IOI_INDEX_ATTRIBUTE, IOI_INDEX_PORT,  IOI_INDEX_CONNID,   IOI_INDEX_DATA,    IOI_INDEX_SYMBOL};

// Level by level, each level's kinds in kStructuralOrder; sequence numbers are ignored, so
// segments added out of order come out grouped by level.
void write_structural(SegmentWriter& w, QxIOI* head) {
  for (QxIOI* l = head; l; l = l->next) {
    for (uint16_t index : kStructuralOrder) {
      if (l->kinds & zc::ioi_kind_bit(index)) w.segment(l, index);
    }
  }
}

// Asks for sequence numbers 1, 2, 3 and so on and stops at the first number for which
// as_GethIOIseqIndex gives no level, so segments after a gap are not written; on the writing pass
// a count that differs from seqCount hits the checkpoint.
void write_sequential(SegmentWriter& w, QxIOI* head, bool check) {
  uint16_t written = 0;
  for (uint16_t n = 1;; ++n) {
    uint16_t index = 0;
    QxIOI* l = as_GethIOIseqIndex(head, n, &index);
    if (!l) break;
    w.segment(l, index);
    ++written;
  }
  if (check && written != head->seqCount) as_DebugCheckpoint(kStep);
}

// Encodes in two passes: the length first, so a path that its size field
// cannot state is refused before anything is written.
uint16_t encode(uint8_t* out, QxIOI* head, uint16_t flags, bool sequential) {
  if (!head) return 0;
  // A level that has a predecessor is encoded from that level to the tail only; the levels before
  // it are left out.
  if (out && head->prev) as_DebugCheckpoint(kStep);
  // The byte form states the path size in one byte, the other form in a 16-bit word; both count
  // words, not bytes.
  const bool byte_form = flags & kIoiByteSizeForm;
  SegmentWriter count{nullptr};
  if (sequential) {
    write_sequential(count, head, false);
  } else {
    write_structural(count, head);
  }
  const uint32_t segment_bytes = count.pos;
  const uint32_t total = segment_bytes + (byte_form ? 1 : 2);
  // The byte form holds at most 255 words, so 512 segment bytes (256 words) are refused there; the
  // word form refuses a total, size field included, above 0xFFFF.
  if ((byte_form && segment_bytes / 2 > 0xFF) || total > 0xFFFF) {
    // A length query answers 0 for an oversized path without logging, so callers can probe
    // quietly.
    if (!out) return 0;  // a length query only
    LogTextNewLine(zc::format("IOI ERROR: Path of %u bytes does not fit its size field!", segment_bytes).c_str());
    as_DebugCheckpoint(kStep);
    return 0;
  }
  // The length returned counts the size field too.
  if (!out) return static_cast<uint16_t>(total);
  // The size field states segment_bytes / 2, so an odd count would leave its last byte outside the
  // stated size.
  if (segment_bytes & 1) as_DebugCheckpoint(kStep);  // the position (1 + bytes) must be odd
  SegmentWriter w{out + (byte_form ? 1 : 2)};
  if (sequential) {
    write_sequential(w, head, true);
  } else {
    write_structural(w, head);
  }
  // The size is written after the segments, from the counting pass. Class 1 and instance 1 give
  // four segment bytes, so the byte form writes 2 and returns 5.
  if (byte_form) {
    out[0] = static_cast<uint8_t>(segment_bytes / 2);
  } else {
    word_encode(out, static_cast<uint16_t>(segment_bytes / 2));
  }
  return static_cast<uint16_t>(total);
}

// The kind of a segment type byte, 0 when not recognised.
uint16_t lookup_type(uint8_t t) {
  switch (t) {
    case 0x00: return IOI_PORT;
    case 0x20: return IOI_CLASS;
    case 0x24: return IOI_INSTANCE;
    case 0x28: return IOI_ELEMENT;
    case 0x2C: return IOI_CONNPOINT;
    case 0x30: return IOI_ATTRIBUTE;
    case 0x34: return IOI_EKEY;
    case 0x40: return IOI_CONNID;
    case 0x60: return IOI_SYMBOL;
    case 0x80: return IOI_DATA;
    case 0x90: return IOI_SYMBOL;
    default: return 0;
  }
}

uint16_t recognise(uint8_t type) {
  // Clearing the two low bits folds the format bits away: 0x21 and 0x22 match class, 0x25
  // instance, 0x91 and 0x92 both match 0x90, symbol.
  uint16_t kind = lookup_type(static_cast<uint8_t>(type & 0xFC));
  // A second try with the segment-type mask catches type bytes the first masking leaves unmatched.
  return kind ? kind : lookup_type(static_cast<uint8_t>(type & cip::kSegTypeMask));
}

// From the head, the first level with room for the kind gets it with the
// given sequence number; a new level at the tail when none has room.
QxIOI* place_segment(QxIOI* head, uint16_t kind, uint8_t number) {
  // kind must be a single recognised bit, since index - 1 indexes seqNumbers. A level has room for
  // a kind when that kind's sequence number is 0. Class, instance, class gives level 1 with class
  // #1 and instance #2, and level 2 with class #3.
  const uint16_t index = zc::ioi_kind_index(kind);
  QxIOI* last = nullptr;
  for (QxIOI* l = head; l; l = l->next) {
    last = l;
    if (l->seqNumbers[index - 1] == 0) {
      l->kinds |= kind;
      l->seqNumbers[index - 1] = number;
      return l;
    }
  }
  // No level has room, so a new one is linked behind the last; NULL when it cannot be made.
  QxIOI* l = as_CreateIOI(last);
  if (!l) return nullptr;
  l->kinds |= kind;
  l->seqNumbers[index - 1] = number;
  return l;
}

// Reads the segments of one path. Every field is checked against the path
// (its size) and the bytes available; positions count from the size field's
// last byte as in the wire form.
class PathReader {
 public:
  // The caller limits the view to the path, so every has() check also stops reads at the path's
  // end.
  explicit PathReader(std::span<const uint8_t> view) : view_(view) {}

  bool has(uint32_t pos, uint32_t n) const { return zq::bytes::fits(view_.size(), pos, n); }
  uint8_t u8(uint32_t pos) const { return zq::bytes::get<uint8_t>(view_, pos); }
  uint16_t u16(uint32_t pos) const { return zq::bytes::get<uint16_t>(view_, pos); }
  uint32_t u32(uint32_t pos) const { return zq::bytes::get<uint32_t>(view_, pos); }
  const uint8_t* at(uint32_t pos) const { return view_.data() + pos; }

  // Each returns the position after the segment, 0 when it does not fit.
  uint32_t logical(QxIOI* l, uint16_t kind, uint32_t pos) const {
    uint32_t v = 0;
    uint32_t next = 0;
    // The low two bits of the type byte select the format, as in SegmentWriter::logical.
    switch (u8(pos) & 3) {
      case 0:
        if (!has(pos, 2)) return 0;
        v = u8(pos + 1);
        next = pos + 2;
        break;
      case 1:
        if (!has(pos, 4)) return 0;
        // The 16-bit form skips the pad byte at pos + 1; the 32-bit form below does too.
        v = u16(pos + 2);
        next = pos + 4;
        break;
      case 2:
        if (!has(pos, 6)) return 0;
        v = u32(pos + 2);
        // Only the element field holds 32 bits; for the other kinds the upper half is dropped, so
        // a 32-bit class of 0x00010002 becomes class 2.
        if (kind != IOI_ELEMENT) v &= 0xFFFF;
        next = pos + 6;
        break;
      default: return pos + 1;  // nothing is read
    }
    switch (kind) {
      case IOI_CLASS: l->classId = static_cast<uint16_t>(v); break;
      case IOI_INSTANCE: l->instance = static_cast<uint16_t>(v); break;
      case IOI_ELEMENT: l->element = v; break;
      case IOI_CONNPOINT: l->connPoint = static_cast<uint16_t>(v); break;
      case IOI_ATTRIBUTE: l->attribute = static_cast<uint16_t>(v); break;
      default: break;
    }
    return next;
  }

  uint32_t port(QxIOI* l, uint32_t pos) const {
    const uint8_t type = u8(pos);
    const bool escaped = (type & cip::kPortIdMask) == kPortEscape;
    uint32_t p = pos + 1;
    // Without the extended-link flag exactly one link byte follows the type byte and the optional
    // port word.
    if (!(type & cip::kPortExtendedLink)) {
      l->port = static_cast<uint8_t>(type & cip::kPortIdMask);
      if (escaped) {
        if (!has(p, 2)) return 0;
        l->port = static_cast<uint8_t>(u16(p) & 0xFF);
        p += 2;
      }
      if (!has(p, 1)) return 0;
      l->linkSize = 1;
      l->link[0] = u8(p);
      return p + 1;
    }
    if (!has(p, 1)) return 0;
    const uint8_t size = u8(p++);
    // An extended link address of no bytes is no address: the encoder could
    // not write it back.
    if (size == 0) return 0;
    // The link array holds 60 bytes; a longer address is refused instead of being cut.
    if (size > kIoiLinkSize) {
      LogTextNewLine(zc::format("IOI ERROR: Link Address of %d bytes refused!", size).c_str());
      return 0;
    }
    l->port = static_cast<uint8_t>(type & cip::kPortIdMask);
    if (escaped) {
      if (!has(p, 2)) return 0;
      l->port = static_cast<uint8_t>(u16(p) & 0xFF);
      p += 2;
    }
    // Odd addresses carry a pad byte on the wire: a 3-byte address consumes 4 bytes.
    const uint32_t padded = size + (size & 1u);
    if (!has(p, padded)) return 0;
    l->linkSize = size;
    std::memcpy(l->link, at(p), size);
    return p + padded;
  }

  uint32_t ekey(QxIOI* l, uint32_t pos) const {
    if (!has(pos, 10)) return 0;
    // A key format other than 4 is logged, yet the segment is still read as the 10-byte format.
    if (u8(pos + 1) != 4) {
      LogTextNewLine("IOI ERROR: Bad Electronic Key Size!");
      as_DebugCheckpoint(kStep);
    }
    l->keyVendor = u16(pos + 2);
    l->keyProductType = u16(pos + 4);
    l->keyProductCode = u16(pos + 6);
    l->keyMajorRevision = u8(pos + 8);
    l->keyMinorRevision = u8(pos + 9);
    return pos + 10;
  }

  uint32_t connid(QxIOI* l, uint32_t pos) const {
    if (!has(pos, 8)) return 0;
    // Byte pos + 1 is the pad byte and is skipped.
    l->connType = u8(pos + 2);
    l->connGroup = u8(pos + 3);
    l->connNode = u16(pos + 4);
    l->connId = u16(pos + 6);
    return pos + 8;
  }

  uint32_t symbol(QxIOI* l, uint32_t pos) const {
    if (!has(pos, 2)) return 0;
    // For 0x91 and 0x92 the low nibble is the character width and the next byte the count; a zero
    // nibble takes the packed form, with the width in the top three bits and the count in the low
    // four bits of the next byte.
    uint16_t width = u8(pos) & 0x0F;
    uint16_t count;
    if (width != 0) {
      if (width != 1 && width != 2) as_DebugCheckpoint(kStep);
      count = u8(pos + 1);
    } else {
      as_DebugCheckpoint(kStep);  // extended format
      const uint8_t x = u8(pos + 1);
      width = x >> 5;
      count = x & 0x0F;
    }
    // Only single- and double-byte characters have a wire form: the encoder
    // would leave any other symbol out, and the segments behind it would move
    // into its level on the next round trip (a path to another object).
    if (width != 1 && width != 2) {
      LogTextNewLine(zc::format("IOI ERROR: Symbol of character width %u refused!", width).c_str());
      return 0;
    }
    const uint32_t n = static_cast<uint32_t>(width) * count;
    if (n > kIoiSymbolMaxBytes) {
      LogTextNewLine(zc::format("IOI ERROR: Symbol of %u bytes refused!", n).c_str());
      return 0;
    }
    // Segments start at odd positions, so a symbol ending at an even position is followed by a pad
    // byte. "Tag" at position 1 ends at 6 and takes a pad to 7; "Tag1" ends at 7 and needs none.
    uint32_t p = pos + 2;
    if (!has(p, n)) return 0;
    // The symbol is copied into a new buffer owned by the level; the level's old buffer is
    // released.
    if (!zc::ioi_put_symbol(l, at(p), static_cast<uint16_t>(n), count, width)) return 0;
    p += n;
    if (!(p & 1)) {
      if (!has(p, 1)) return 0;
      ++p;  // pad
    }
    return p;
  }

  uint32_t data(QxIOI* l, uint32_t pos) const {
    if (!has(pos, 2)) return 0;
    // The word-count byte at pos + 1 is kept as part of the data: a count of 2 gives 5 bytes, and
    // the segment ends at pos + 6.
    const uint16_t length = static_cast<uint16_t>(2 * u8(pos + 1) + 1);
    if (!has(pos + 1, length)) return 0;
    if (!zc::ioi_put_data(l, at(pos + 1), length, length)) return 0;
    return pos + 1 + length;
  }

 private:
  std::span<const uint8_t> view_;
};

}  // namespace

extern "C" {

uint16_t as_EncodeIOI(uint8_t* out, QxIOI* head, uint16_t flags) {
  // Follows the head's own mode flag, so a chain built as a tag path is written in insertion
  // order.
  if (!out || !head) return 0;
  return head->sequential ? as_EncodeIOISequential(out, head, flags) : as_EncodeIOIStructural(out, head, flags);
}

uint16_t as_EncodeIOIStructural(uint8_t* out, QxIOI* head, uint16_t flags) {
  if (!out) return 0;
  return encode(out, head, flags, false);
}

uint16_t as_EncodeIOISequential(uint8_t* out, QxIOI* head, uint16_t flags) {
  if (!out) return 0;
  return encode(out, head, flags, true);
}

uint32_t as_EncodeIOILength(QxIOI* head, uint16_t flags) {
  if (!head) return 0;
  // A counting pass only: the total size, size field included, or 0 when the path cannot be
  // stated.
  return encode(nullptr, head, flags, head->sequential != 0);
}

uint16_t as_DecodeIOI(QxIOI* head, const uint8_t* in, uint32_t length, uint16_t flags) {
  if (!head || !in) return 0;
  if (head->prev) as_DebugCheckpoint(kStep);
  // Only a freshly made head may be decoded into; anything already in it is left untouched and 0
  // is returned.
  if (head->next || head->kinds || head->seqCount) {
    // The head must be empty: its numbers would collide with the decoded ones.
    as_DebugCheckpoint(kStep);
    return 0;
  }
  const bool byte_form = flags & kIoiByteSizeForm;
  const uint32_t header = byte_form ? 1 : 2;
  if (length < header) return 0;
  // The size field counts words, so path is its byte length.
  const uint32_t words = byte_form ? in[0] : zq::bytes::get<uint16_t>(std::span<const uint8_t>(in, 2), 0);
  const uint32_t path = 2 * words;
  // Position 0 is the size field's last byte; the segments lie at 1..path.
  const uint8_t* base = in + (header - 1);
  const uint32_t available = length - (header - 1);
  // The view ends at whichever comes first, the stated path or the bytes supplied, so a size field
  // claiming more than was received cannot lead reads past the input.
  PathReader r(std::span<const uint8_t>(base, available < path + 1 ? available : path + 1));

  uint32_t pos = 1;
  uint32_t placed = 0;
  bool ok = true;
  // Byte form input 02 20 01 24 01: path is 4, class is read at 1, instance at 3, pos reaches 5
  // and 5 is returned; in the word form the same path returns 6.
  while (pos < path) {
    if (!r.has(pos, 1)) {
      ok = false;
      break;
    }
    const uint8_t type = r.u8(pos);
    const uint16_t kind = recognise(type);
    // An unrecognised type byte ends decoding with failure, as does a 256th segment, since
    // sequence numbers are 8 bits.
    if (!kind || placed >= kIoiMaxSegments) {
      if (kind) LogTextNewLine("IOI ERROR: Maximum Number of Segments Exceeded!");
      ok = false;
      break;
    }
    // The segment is placed before its bytes are read, so the readers write straight into the
    // level that received it.
    QxIOI* l = place_segment(head, kind, static_cast<uint8_t>(placed + 1));
    if (!l) {
      ok = false;
      break;
    }
    ++placed;
    uint32_t next = 0;
    switch (kind) {
      case IOI_CLASS:
      case IOI_INSTANCE:
      case IOI_ELEMENT:
      case IOI_CONNPOINT:
      case IOI_ATTRIBUTE: next = r.logical(l, kind, pos); break;
      case IOI_PORT: next = r.port(l, pos); break;
      case IOI_EKEY: next = r.ekey(l, pos); break;
      case IOI_CONNID: next = r.connid(l, pos); break;
      case IOI_SYMBOL: next = r.symbol(l, pos); break;
      case IOI_DATA: next = r.data(l, pos); break;
      default: break;
    }
    if (!next) {
      // The segment did not fit: it is not kept.
      l->kinds = static_cast<uint16_t>(l->kinds & ~kind);
      l->seqNumbers[zc::ioi_kind_index(kind) - 1] = 0;
      --placed;
      ok = false;
      break;
    }
    pos = next;
  }
  // seqCount is set in every level even after a failure, matching the numbers that were kept.
  for (QxIOI* l = head; l; l = l->next) l->seqCount = static_cast<uint8_t>(placed);
  if (!ok) return 0;
  // The bytes consumed, size field included.
  return static_cast<uint16_t>(byte_form ? pos : pos + 1);
}

}  // extern "C"

namespace {

// The size form of a request's path (a one-byte size, or 0 for a 16-bit
// one); false when the request holds no path that fits it.
bool request_path_form(const uint8_t* request, uint16_t length, uint16_t* flags) {
  // Byte 0 is the service, byte 1 the path size in words; a reply, or a size of 0, has no path to
  // decode.
  if (length < 2 || (request[0] & cip::kReplyBit) || request[1] == 0) return false;
  *flags = kIoiByteSizeForm;
  // A size byte of 2 means the path ends at byte 6: service, size and four path bytes.
  uint32_t end = 2u + 2u * request[1];
  // A zero third byte selects the 16-bit size form, read from the second and third bytes, and the
  // path then starts at byte 3.
  if (length >= 3 && request[2] == 0) {
    as_DebugIfLoaded();  // a 16-bit path size
    *flags = 0;
    end = 3u + 2u * zq::bytes::get<uint16_t>(std::span<const uint8_t>(request, length), 1);
  }
  if (end > length) {
    // The path does not fit the request: nothing is decoded.
    as_DebugIfLoaded();
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

QxIOI* as_ParseIOIFromASA(const uint8_t* request, uint16_t length) {
  if (!request) {
    LogTextNewLine(zc::format("ERROR: as_ParseIOIFromASA() - ibuf = 0x00000000  length = %d", length).c_str());
    LogTextNewLine("");
    return nullptr;
  }
  uint16_t flags = 0;
  if (!request_path_form(request, length, &flags)) return nullptr;
  QxIOI* head = as_CreateIOI(nullptr);
  if (!head) return nullptr;
  // The decoder is given the request from its size field on, so the service byte is excluded from
  // the length.
  if (!as_DecodeIOI(head, request + 1, length - 1u, flags)) {
    // The chain is freed on failure so a partial decode never reaches the caller.
    as_FreeIOI(head);
    return nullptr;
  }
  return head;
}

// The mask 0xBF ignores bit 6 of the command byte; command 0x0A has an 8-byte header, every other
// command 4.
uint16_t as_GetPCCCHeaderSize(const uint8_t* packet) { return packet && (packet[0] & 0xBF) == 0x0A ? 8 : 4; }

uint16_t as_GetPCCCDataOffset(const uint8_t* packet) { return static_cast<uint16_t>(as_GetPCCCHeaderSize(packet) + 2); }

QxIOI* as_ParseIOIFromPCCC(const uint8_t* packet, uint16_t length) {
  if (!packet || length < 1) return nullptr;
  const uint8_t command = packet[0] & 0xBF;
  // These three commands give no chain without a debug stop; any other command besides 0x0A and
  // 0x0B stops at the debug hook.
  if (command == 0x06 || command == 0x0E || command == 0x0F) return nullptr;
  if (command != 0x0A && command != 0x0B) {
    as_DebugIfLoaded();
    return nullptr;
  }
  const uint16_t header = as_GetPCCCHeaderSize(packet);
  // The header must leave at least one byte for the request behind it.
  if (length <= header) return nullptr;
  return as_ParseIOIFromASA(packet + header, static_cast<uint16_t>(length - header));
}

uint16_t as_GetTargetFromASA(const uint8_t* request, uint16_t length, uint16_t* classId, uint16_t* instance,
                             uint16_t* attribute) {
  // Becomes 1 once an Unconnected Send has been stepped into; nested sends are followed as well.
  uint16_t followed = 0;
  for (;;) {
    uint16_t c = 0, i = 0, a = 0;
    // The outputs are cleared each round, so a request whose path cannot be decoded leaves zeros
    // even after an outer send was read.
    if (classId) *classId = 0;
    if (instance) *instance = 0;
    if (attribute) *attribute = 0;
    if (!request || length < 3) return followed;
    // The path is decoded into a head in this frame: a path of one level
    // takes nothing from the heap.
    QxIOI head;
    zc::ioi_start_held_head(&head);
    uint16_t flags = 0;
    if (!request_path_form(request, length, &flags) || !as_DecodeIOI(&head, request + 1, length - 1u, flags)) {
      zc::ioi_release_held_head(&head);
      as_DebugCheckpoint(kStep);
      return followed;
    }
    // When several levels hold a kind, the value from the last of them wins.
    for (QxIOI* l = &head; l; l = l->next) {
      if (l->kinds & IOI_CLASS) c = l->classId;
      if (l->kinds & IOI_INSTANCE) i = l->instance;
      if (l->kinds & IOI_ATTRIBUTE) a = l->attribute;
    }
    zc::ioi_release_held_head(&head);
    if (classId) *classId = c;
    if (instance) *instance = i;
    if (attribute) *attribute = a;
    // An Unconnected Send to the Connection Manager, instance 1, carries another request 10 bytes
    // in; the loop decodes that request's path instead, as long as at least one byte of it is
    // present.
    if (c == cip::kClassConnectionManager && i == 1 && request[0] == cip::kUnconnectedSend &&
        length >= kUnconnectedSendEmbedded + 1) {
      request += kUnconnectedSendEmbedded;
      length = static_cast<uint16_t>(length - kUnconnectedSendEmbedded);
      followed = 1;
      continue;
    }
    return followed;
  }
}

uint16_t as_GetClassInstanceFromASA(const uint8_t* request, uint16_t length, uint16_t* classId, uint16_t* instance) {
  return as_GetTargetFromASA(request, length, classId, instance, nullptr);
}

void as_RecordPacketTarget(const uint8_t* packet, uint16_t length) {
  QxIOI* chain = as_ParseIOIFromPCCC(packet, length);
  if (!chain) return;
  as_ClearLogContext();
  // The log context is cleared only when a path was parsed; later levels overwrite values set by
  // earlier ones.
  for (QxIOI* l = chain; l; l = l->next) {
    if (l->kinds & IOI_CLASS) as_SetLogContextClass(l->classId);
    if (l->kinds & IOI_INSTANCE) as_SetLogContextInstance(l->instance);
    if (l->kinds & IOI_ELEMENT) as_SetLogContextElement32(l->element);
    if (l->kinds & IOI_ATTRIBUTE) as_SetLogContextAttribute(l->attribute);
  }
  as_FreeIOI(chain);
}

QxIOI* as_CheckIOITargetClass(QxIOI* level, uint16_t classId, const char* caller, uint16_t expectNext) {
  if (!level) {
    as_DebugCheckpoint(kStep);
    return nullptr;
  }
  // A mismatching class is only logged; it neither fails the check nor replaces the class.
  if ((level->kinds & IOI_CLASS) && level->classId != classId) {
    if (caller) {
      LogTextNewLine(zc::format("IOI ERROR: This Class should be %d for %s()!", classId, caller).c_str());
      as_DebugIfLoaded();
    } else {
      LogTextNewLine(
          zc::format("IOI ERROR: Target Class (%d) does not match current Class (%d)!", classId, level->classId)
              .c_str());
      LogTextNewLine("           Class not set in Target IOI!");
    }
  }
  // A level without a class gets the expected class through as_SetIOIValue, starting at this
  // level.
  if (!(level->kinds & IOI_CLASS)) as_SetIOIValue(level, classId, IOI_CLASS);
  // With expectNext nonzero a next level must exist and is returned; with 0 there must be none and
  // the level itself is returned. Either mismatch gives NULL.
  if (level->next) {
    if (expectNext) return level->next;
    if (caller) LogTextNewLine(zc::format("IOI ERROR: NOT Expecting Next Level for %s()!", caller).c_str());
    as_DebugIfLoaded();
    return nullptr;
  }
  if (!expectNext) return level;
  if (caller) LogTextNewLine(zc::format("IOI ERROR: Expecting Next Level for %s()!", caller).c_str());
  as_DebugIfLoaded();
  return nullptr;
}

QxIOI* as_SetTargetClass2(QxIOI* head, uint16_t class1, uint16_t class2, const char* caller, uint16_t expectNext) {
  // The head must have a second level: class1 is checked at the head, class2 at the second level,
  // and the head is returned only when both checks pass.
  QxIOI* next = as_CheckIOITargetClass(head, class1, caller, 1);
  if (!next) return nullptr;
  if (!as_CheckIOITargetClass(next, class2, caller, expectNext)) return nullptr;
  return head;
}

QxIOI* as_SetTailTargetClass(QxIOI* head, uint16_t classId) {
  QxIOI* tail = as_SelectIOILevel(head, IOI_SELECT_TAIL, IOI_CLASS);
  // The tail level is checked with no next level expected; with no caller name, a mismatch logs
  // the generic message.
  return as_CheckIOITargetClass(tail, classId, nullptr, 0);
}

}  // extern "C"

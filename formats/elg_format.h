// The ELG error log of a control system: one statement of its byte image for
// the writer (control/elg.h) and every reader (the history server, tools).
//
// The log holds at most 2000 records in a doubly linked chain from the oldest
// to the newest. File layout (little-endian, texts UTF-16LE zero-padded; the
// file is not pre-sized, it grows as slots are written):
//
//   0                    header, kHeaderSize (426) bytes
//   426 + 1052 x i       record slot i, i = 0 .. 1999
//
// Header:  0 u32 magic 0x034C4F47 ("GOL\x03")   4 u32 version 1
//          8 250 bytes slot bitmap (bit b of byte k = slot 8k+b in use)
//          258 u16 oldest   260 u16 newest   262 u16 count (0xFFFF = none)
//          264 162 bytes control-system name (at most 80 units)
// Record:  0 u32 magic   4 u16 own slot   6 u16 older   8 u16 newer
//          10 u16 severity   12 i32 result code   16 i32 message id
//          20 f64 time (ms since 1970 UTC)
//          28 512 bytes path text, 540 512 bytes message text (255 units each)
//
// Slot order says nothing about age: follow the links. Headers and records
// are read and written through the byte layer (formats/bytes.h).
//
// Validation. A header is checked against the file's real size before any
// field is used (magic, version, oldest/newest/count in range and consistent,
// the records named lying inside the file); a record reached through a link
// is checked (magic, own slot) before it is used or changed. A file that
// fails these checks gives its code (Win32 codes as positive results):
//   ERROR_HANDLE_EOF (38)      shorter than a header, or a record it names
//                              lies past its end (a short read)
//   ERROR_ACCESS_DENIED (5)    wrong or foreign file: magic, version, counts
//                              or links that cannot be, or a chain whose
//                              links, count and slot bits disagree
//
// The chain (check_chain, over the image of the whole file) is checked when a
// log is opened for reading or appending. Its writes are ordered so that a
// writer or acknowledger stopped between any two leaves a chain that still
// passes, and only such states pass:
//   appending    the record in a free slot whose bit is clear, perhaps the
//                newest's newer link at it: the chain ends at the header's
//                newest whatever its newer link says;
//   recycling    the header already drops the oldest: the header's oldest
//                may still name it as its older neighbour;
//   acknowledging  the neighbours are joined before the header drops the
//                record: a record whose bit is set may be off the chain
//                (counted until it is acknowledged again); the chain may end
//                at its older neighbour when it is the header's newest; its
//                newer neighbour's older link may still name it, or be none
//                when it is the header's oldest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace zq::elg {

// ---------------------------------------------------------------------------
// Sizes and constants.
inline constexpr uint32_t kMagic = 0x034C4F47;
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHeaderSize = 426;
inline constexpr uint32_t kRecordSize = 1052;
inline constexpr uint16_t kMaxRecords = 2000;
inline constexpr uint16_t kNone = 0xFFFF;  // no slot (empty log, chain ends)
inline constexpr uint32_t kBitmapBytes = 250;
inline constexpr uint32_t kNameFieldBytes = 162;
inline constexpr uint32_t kNameMaxUnits = 80;
inline constexpr uint32_t kTextFieldBytes = 512;
inline constexpr uint32_t kTextMaxUnits = 255;
inline constexpr uint64_t kMaxFileSize = kHeaderSize + uint64_t{kMaxRecords} * kRecordSize;  // 2,104,426

namespace hdr {
inline constexpr size_t kMagic = 0;     // uint32
inline constexpr size_t kVersion = 4;   // uint32
inline constexpr size_t kBitmap = 8;    // 250 bytes
inline constexpr size_t kOldest = 258;  // uint16
inline constexpr size_t kNewest = 260;  // uint16
inline constexpr size_t kCount = 262;   // uint16
inline constexpr size_t kName = 264;    // 162 bytes UTF-16
}  // namespace hdr

namespace rec {
inline constexpr size_t kMagic = 0;      // uint32
inline constexpr size_t kSelf = 4;       // uint16 own slot
inline constexpr size_t kOlder = 6;      // uint16 next older, kNone for the oldest
inline constexpr size_t kNewer = 8;      // uint16 next newer, kNone for the newest
inline constexpr size_t kSeverity = 10;  // uint16
inline constexpr size_t kCode = 12;      // int32 HRESULT or Win32 code
inline constexpr size_t kStringId = 16;  // int32 message id
inline constexpr size_t kTime = 20;      // float64 ms since 1970 UTC
inline constexpr size_t kPath = 28;      // 512 bytes
inline constexpr size_t kText = 540;     // 512 bytes
inline constexpr size_t kLinksEnd = 10;  // magic, own slot and links: the first 10 bytes
}  // namespace rec

static_assert(kBitmapBytes * 8 == kMaxRecords);
static_assert(hdr::kBitmap + kBitmapBytes == hdr::kOldest);
static_assert(hdr::kName + kNameFieldBytes == kHeaderSize);
static_assert(rec::kPath + kTextFieldBytes == rec::kText);
static_assert(rec::kText + kTextFieldBytes == kRecordSize);

constexpr uint64_t slot_offset(uint32_t slot) { return kHeaderSize + uint64_t{kRecordSize} * slot; }
// A slot of the file (below kMaxRecords), and a link (a slot or kNone).
constexpr bool slot_ok(uint32_t slot) { return slot < kMaxRecords; }
constexpr bool link_ok(uint16_t link) { return link == kNone || link < kMaxRecords; }

// ---------------------------------------------------------------------------
// Header and record as fields; encode/decode work on the byte images.
struct Header {
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  std::array<uint8_t, kBitmapBytes> bitmap{};
  uint16_t oldest = kNone;
  uint16_t newest = kNone;
  uint16_t count = 0;
  std::u16string name;

  bool empty() const { return oldest == kNone; }
  // False for slots at or past kMaxRecords.
  bool in_use(uint32_t slot) const;
  void set_in_use(uint32_t slot, bool used);  // ignored past kMaxRecords
  // The first clear bit (bytes in order, least significant bit first); -1
  // when all 2000 are set.
  int32_t first_free() const;
};

// A new log's header: magic, version 1, empty, the name (cut to 80 units).
Header new_header(std::u16string_view name);
// Writes the whole image (name cut to 80 units, zero-padded).
void encode_header(const Header& h, std::span<uint8_t, kHeaderSize> out);
// Decodes an image of kHeaderSize bytes or more (unchecked: validate first).
// False when fewer bytes are given.
bool decode_header(std::span<const uint8_t> in, Header* out);

struct Record {
  uint16_t self = kNone;
  uint16_t older = kNone;
  uint16_t newer = kNone;
  uint16_t severity = 0;
  int32_t code = 0;
  int32_t string_id = 0;
  double time_ms = 0;
  std::u16string path;  // cut to 255 units when encoded (never inside a surrogate pair)
  std::u16string text;  // likewise
};
// Writes the whole image: zeros, magic, fields, texts cut and zero-padded.
void encode_record(const Record& r, std::span<uint8_t, kRecordSize> out);
// False when fewer than kRecordSize bytes are given or the magic is wrong.
// Texts end at their first zero unit (at most 256 units are read).
bool decode_record(std::span<const uint8_t> in, Record* out);

// The first bytes of a record (magic, own slot, links) as read from a file:
// true when the magic is right, the own slot is `slot` and both links are
// slots or kNone. False too when fewer than rec::kLinksEnd bytes are given.
struct Links {
  uint16_t older = kNone;
  uint16_t newer = kNone;
};
bool decode_links(std::span<const uint8_t> in, uint16_t slot, Links* out);

// ---------------------------------------------------------------------------
// Header validation against the real size of the file.
enum class Fault {
  none,
  too_small,  // fewer bytes than a header
  bad_magic,
  bad_version,
  bad_counts,  // oldest/newest/count out of range or not consistent with each other
  truncated,   // the oldest or newest record, or count records, lie past the end
  bad_chain,   // links, count and slot bits disagree (check_chain)
};
const char* fault_text(Fault f);
Fault validate_header(std::span<const uint8_t> header, uint64_t file_size);
// The header (validate_header) and the chain of a whole log image (the file's
// bytes from offset 0 to its end, or to kMaxFileSize): from the oldest along
// the newer links every record is in the file (truncated otherwise), has the
// right magic and own slot, its bit set, and the older link back; the chain
// reaches the header's newest; the count is the number of set bits, and
// every set bit off the chain holds a record. A state that a stopped writer
// or acknowledger leaves passes (see above). A file of 0 bytes is an empty
// log.
//
// When the chain passes and `finish` is given, it receives what finishes the
// acknowledges that stopped half-way: the records off the chain (their bits
// to clear, the count to lower), the chain's records whose older link still
// names such a record (to point at the record before them on the chain), and
// the chain's last record (the header's newest once they are finished).
struct Unfinished {
  std::vector<uint16_t> off_chain;
  std::vector<uint16_t> stale_older;  // chain records whose older link names a record off the chain
  std::vector<uint16_t> older_value;  // the record before each of them on the chain
  uint16_t chain_end = kNone;
  bool empty() const { return off_chain.empty() && stale_older.empty(); }
};
Fault check_chain(std::span<const uint8_t> file, Unfinished* finish = nullptr);
// 0, ERROR_HANDLE_EOF (too_small, truncated) or ERROR_ACCESS_DENIED.
HRESULT fault_code(Fault f);

}  // namespace zq::elg

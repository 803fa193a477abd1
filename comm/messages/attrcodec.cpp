/*
 * Moves one attribute's value between its stream and structure forms, or copies and measures it
 * stream to stream, by walking the attribute's chain of definition records. Walk keeps one cursor
 * on each side (sp, dp) and remembers the last scalar it moved. Counted arrays, strings, formal
 * types and nested structures take their length from that scalar, so records must be walked
 * strictly in chain order. transfer_value hands structured time synchronization and TCP/IP
 * attributes to their own codecs, runs the counted-list path when that special bit is set, and
 * otherwise walks the chain; the C entry narrows the result to 16 bits.
 */
#include "comm/messages/attrcodec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/valueconv.h"
#include "comm/messages/attroverride.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/structattr.h"
#include "formats/bytes.h"

namespace {

constexpr uint16_t kPointer = 0x800;
// Display modifiers of numbers: the value moves as a plain scalar.
constexpr uint16_t kScalarModifiers = kPointer | QX_MOD_FIXED | QX_MOD_FLOAT_EXP | QX_MOD_FLOAT_DIGITS;

// Debug checkpoint hit on every clamp and on every rejected record, so a stop shows which rule
// applied.
void checkpoint() { as_DebugCheckpoint("STEP; SHOW CALLS"); }

enum class RecordKind { kScalar, kArray, kString, kEPath, kFormal, kStructure, kUnknown };

// Classifies a record format with the signed bit ignored. String, EPATH and formal formats must
// match exactly and win first; the structure bit is tested before the array bit, so a format
// carrying both is a structure. A scalar may carry only the display modifiers in its high byte;
// anything else is unknown and stops the walk.
RecordKind kind_of(uint16_t format) {
  const uint16_t f = format & ~QX_MOD_SIGNED;
  if (f == kFmtString) return RecordKind::kString;
  if (f == kFmtEPath) return RecordKind::kEPath;
  if (f == kFmtFormal) return RecordKind::kFormal;
  if (f & kFmtStructure) return RecordKind::kStructure;
  if (f & kFmtArray) return RecordKind::kArray;
  if ((f & 0xFF00 & ~kScalarModifiers) == 0) return RecordKind::kScalar;
  return RecordKind::kUnknown;
}

// A record count of 0 gives a room of 128 elements; for example a counted array with count 0
// reserves 128 slots on the structure side.
uint32_t count_of(const ap_ADF* r) { return r->count ? r->count : 128u; }

// One walk over a chain. Side "stream" and side "structure": in a parse the
// source is the stream, in a pack the destination is; a copy has streams on
// both sides. A null destination measures.
struct Walk {
  uint16_t type;
  const uint8_t* src;
  size_t srcSize;
  // Bytes consumed from src so far; this becomes the source-used result.
  size_t sp = 0;
  uint8_t* dst;
  size_t dstSize;
  // Bytes produced so far. It advances even when dst is null, so it measures the destination a
  // copy would need.
  size_t dp = 0;
  uint16_t classId, table, attribute;
  // Special format bits for this attribute, read once in transfer_value before the walk.
  uint16_t special = 0;
  // The last scalar moved.
  bool haveLast = false;
  uint64_t last = 0;
  uint16_t lastSize = 0;
  size_t lastAt = 0;  // its place in the destination
  // Rules of format bit 0x0020.
  bool firstCounted = false;
  uint64_t firstCount = 0;
  int level = 0;
  // Guards against runaway recursion through nested structure records; checked against
  // kMaxStructureNesting.
  int depth = 0;  // structures nested behind other records, open now

  bool copy() const { return type == kTransferCopy; }
  bool parse() const { return type == kTransferParse; }
  bool pack() const { return type == kTransferPack; }

  // Copies n bytes and advances both cursors. Both bounds are checked before any byte moves, so a
  // failed move changes nothing.
  bool move(size_t n) {
    if (!zq::bytes::fits(srcSize, sp, n)) return false;
    if (dst) {
      if (!zq::bytes::fits(dstSize, dp, n)) return false;
      if (n) std::memcpy(dst + dp, src + sp, n);
    }
    sp += n;
    dp += n;
    return true;
  }
  bool skipSource(size_t n) {
    if (!zq::bytes::fits(srcSize, sp, n)) return false;
    sp += n;
    return true;
  }
  // The unused part of a slot on the structure side: zeroed when parsing,
  // stepped over when packing.
  bool leaveRoom(size_t n) {
    if (copy()) return true;
    if (parse()) {
      if (dst) {
        if (!zq::bytes::fits(dstSize, dp, n)) return false;
        if (n) std::memset(dst + dp, 0, n);
      }
      dp += n;
      return true;
    }
    return skipSource(n);
  }
  // Rewrites the last scalar moved (a count clamped to its slot).
  void patchLast(uint64_t value) {
    if (!dst || !haveLast) return;
    uint8_t b[8];
    std::memcpy(b, &value, 8);
    if (zq::bytes::fits(dstSize, lastAt, lastSize)) std::memcpy(dst + lastAt, b, lastSize);
    last = value;
  }

  // Moves a scalar record of count elements but records only the final element as the last scalar.
  // For example, es 2 with count 3 moves 4 bytes blindly, then reads and moves the third element.
  // Only 1-, 2-, 4- and 8-byte elements can later serve as counts.
  bool scalar(const ap_ADF* r) {
    const uint16_t es = oa_ElementSize(r->format & ~QX_MOD_SIGNED);
    if (es == 0) return false;
    const uint32_t n = count_of(r);
    if (!move(static_cast<size_t>(es) * (n - 1))) return false;
    const size_t at = dp;
    if (!zq::bytes::fits(srcSize, sp, es)) return false;
    uint64_t v = 0;
    if (es <= 8) std::memcpy(&v, src + sp, es);
    if (!move(es)) return false;
    haveLast = es == 1 || es == 2 || es == 4 || es == 8;
    last = v;
    lastSize = es;
    lastAt = at;
    return true;
  }

  // Moves `n` elements of `es` bytes into a slot of `roomElements`; a longer
  // value is clamped (its count rewritten by patch) and the excess skipped.
  bool sized(uint64_t n, uint16_t es, uint32_t roomElements, bool patchCount, uint64_t patchValue) {
    uint64_t take = n;
    if (!copy() && n > roomElements) {
      checkpoint();
      take = roomElements;
      if (patchCount) patchLast(patchValue);
    }
    // Rejects a length larger than the whole source before narrowing to size_t, so a huge count
    // cannot wrap.
    const uint64_t bytes = take * es;
    if (bytes > srcSize) return false;
    if (!move(static_cast<size_t>(bytes))) return false;
    // Only a parse skips the excess, because there the stream is the source. For example n 10, es
    // 2, room 4: 8 bytes move, the count becomes 4, and 12 stream bytes are skipped.
    if (parse() && n > take && !skipSource(static_cast<size_t>((n - take) * es))) return false;
    if (!copy()) return leaveRoom(static_cast<size_t>(roomElements - take) * es);
    return true;
  }

  // Takes the last scalar as a count and fails if none was moved. An 8-byte count is accepted but
  // flagged.
  bool counted(uint64_t* n) {
    if (!haveLast) {
      checkpoint();
      return false;
    }
    if (lastSize == 8) checkpoint();
    *n = last;
    return true;
  }

  // The element count comes from the first source that applies. A special array size entry and a
  // record count of 0 both mean counted by the last scalar. The bits rule turns the last scalar
  // from bits into bytes (13 bits gives 2 bytes) and, when clamped, writes back room times 8.
  // Otherwise the record's own fixed count is used and no clamp can occur.
  bool array(const ap_ADF* r, uint16_t member) {
    const uint16_t es = oa_ElementSize(r->format & ~QX_MOD_SIGNED & ~kFmtArray);
    if (es == 0) return false;
    const uint32_t room = count_of(r);
    uint16_t specialCount = 0;
    uint64_t n = r->count;
    bool isCounted = false, bits = false;
    if (oa_GetSpecialArraySize(classId, table, attribute, member, &specialCount)) {
      if (specialCount != r->count) checkpoint();
      isCounted = true;
    } else if (special & kSpecialCountInBits) {
      if (!haveLast || lastSize == 8) {
        checkpoint();
        return false;
      }
      n = (last + 7) / 8;
      bits = true;
    } else if (r->count == 0) {
      isCounted = true;
    }
    bool patch = bits;
    uint64_t patchValue = static_cast<uint64_t>(room) * 8;
    if (isCounted) {
      if (!counted(&n)) return false;
      patch = true;
      patchValue = room;
      // With the first-count rules, the first counted array fixes the count that every later
      // counted array reuses without patching. With the max-means-zero bit, 65535 then counts as
      // 0.
      if (special & kSpecialFirstCountRules) {
        if (firstCounted) {
          n = firstCount;
          patch = false;
        } else {
          if ((special & kSpecialMaxMeansZero) && n == 65535) n = 0;
          firstCounted = true;
          firstCount = n;
        }
      }
    }
    return sized(n, es, room, patch, patchValue);
  }

  // A string is bytes counted by the last scalar; clamping rewrites that length to the slot size.
  bool string(const ap_ADF* r) {
    uint64_t n = 0;
    if (!counted(&n)) return false;
    return sized(n, 1, count_of(r), true, count_of(r));
  }

  // An EPATH is a word-count byte, an optional zero pad byte (taken as present when the second
  // byte is 0) and two bytes per word. For example, 3 words with a pad take 8 bytes; in a slot of
  // 6 this becomes (6-1-1)/2 = 2 words, 6 bytes, and the count byte is rewritten to 2.
  bool epath(const ap_ADF* r) {
    if (r->count == 0) checkpoint();
    const uint32_t room = count_of(r);
    if (!zq::bytes::fits(srcSize, sp, 1)) return false;
    uint32_t words = src[sp];
    const bool pad = words > 0 && zq::bytes::fits(srcSize, sp + 1, 1) && src[sp + 1] == 0;
    const uint32_t full = 2 * words + 1 + (pad ? 1 : 0);
    uint32_t take = full;
    if (!copy() && full > room) {
      checkpoint();
      words = room > 1u + (pad ? 1u : 0u) ? (room - 1 - (pad ? 1 : 0)) / 2 : 0;
      take = words ? 2 * words + 1 + (pad ? 1 : 0) : 1;
    }
    const size_t at = dp;
    if (!move(take)) return false;
    if (take != full && dst && zq::bytes::fits(dstSize, at, 1)) dst[at] = static_cast<uint8_t>(words);
    if (parse() && full > take && !skipSource(full - take)) return false;
    if (!copy()) return leaveRoom(room - take);
    return true;
  }

  // The last scalar must be the 2-byte formal type word, which fixes the descriptor length. A
  // descriptor too long for its slot fails instead of being clamped.
  bool formal(const ap_ADF* r) {
    if (r->count != kFormalRoom) {
      LogTextNewLine("ERROR: Bad Formal Type Array Size!");
      checkpoint();
    }
    if (!haveLast || lastSize != 2) {
      checkpoint();
      return false;
    }
    const uint32_t room = count_of(r);
    const uint32_t d = zc::formal_descriptor_bytes(static_cast<uint16_t>(last));
    if (!copy() && d > room) {
      checkpoint();
      return false;
    }
    if (!move(d)) return false;
    if (!copy()) return leaveRoom(room - d);
    return true;
  }

  // A STRUCTURE record behind other records: the rest of the chain repeated
  // (last scalar) times in the stream, (record count) times in the structure.
  // A structure record inside that member set nests the same way, down to
  // kMaxStructureNesting levels; the extra repetition of the special format
  // counts for the outermost one only.
  bool nested(const ap_ADF* r, uint16_t member) {
    if (depth >= kMaxStructureNesting) {
      checkpoint();
      return false;
    }
    if (!haveLast || lastSize == 8) {
      checkpoint();
      return false;
    }
    const bool extra = depth == 0 && (special & kSpecialExtraRepetition);
    const uint64_t reps = last + (extra ? 1 : 0);
    const uint32_t room = r->count;
    const uint32_t setSize = zc::member_set_size(r->next);
    uint64_t take = reps;
    // Clamping patches the count down to the room, minus one when the extra repetition applies.
    // For example, last 5 with extra gives 6 repetitions; in room 4 the count is rewritten to 3.
    if (!copy() && reps > room) {
      checkpoint();
      take = room;
      patchLast(room > 0 && extra ? room - 1 : room);
    }
    ++level;
    ++depth;
    // After two repetitions in a row move nothing, the loop stops early, because the remaining
    // ones would not move anything either.
    int idle = 0;  // repetitions in a row that moved nothing: the rest would not either
    for (uint64_t i = 0; i < take && idle < 2; ++i) {
      const size_t s0 = sp, d0 = dp;
      if (!records(r->next, member + 1)) return false;
      idle = sp == s0 && dp == d0 ? idle + 1 : 0;
    }
    if (parse() && reps > take) {
      // The excess repetitions are only measured in the stream.
      Walk m = *this;
      m.type = kTransferCopy;
      m.src = src + sp;
      m.srcSize = srcSize - sp;
      m.sp = 0;
      m.dst = nullptr;
      m.dstSize = 0;
      m.dp = 0;
      idle = 0;
      for (uint64_t i = take; i < reps && idle < 2; ++i) {
        const size_t s0 = m.sp;
        if (!m.records(r->next, member + 1)) return false;
        idle = m.sp == s0 ? idle + 1 : 0;
      }
      sp += m.sp;
    }
    --level;
    --depth;
    if (!copy()) return leaveRoom(static_cast<size_t>(room - take) * setSize);
    return true;
  }

  // Walks the chain from r, numbering records by member for the special array size lookups. A
  // leading structure record only sets level. A structure record further on hands the rest of the
  // chain to nested, which walks it as the repeated member set, so the walk ends there.
  bool records(const ap_ADF* r, uint16_t member) {
    for (; r; r = r->next, ++member) {
      switch (kind_of(r->format)) {
        case RecordKind::kScalar:
          if (!scalar(r)) return false;
          break;
        case RecordKind::kArray:
          if (!array(r, member)) return false;
          break;
        case RecordKind::kString:
          if (!string(r)) return false;
          break;
        case RecordKind::kEPath:
          if (!epath(r)) return false;
          break;
        case RecordKind::kFormal:
          if (!formal(r)) return false;
          break;
        case RecordKind::kStructure:
          if (member == 0) {
            level = 1;
            break;
          }
          return nested(r, member);
        case RecordKind::kUnknown: checkpoint(); return false;
      }
    }
    return true;
  }

  // A counted list: a STRUCTURE record, the count, then one scalar record per
  // possible element. The stream carries n elements, the structure room for all.
  bool countedList(const ap_ADF* first) {
    const ap_ADF* countRecord = first->next;
    if (!countRecord || kind_of(countRecord->format) != RecordKind::kScalar) return false;
    const uint32_t total = zc::member_set_size(countRecord);
    const size_t structureStart = parse() ? dp : sp;
    if (!scalar(countRecord) || !haveLast || lastSize == 8) return false;
    uint64_t remaining = last;
    const ap_ADF* lastRecord = countRecord;
    uint32_t k = 0;
    for (const ap_ADF* r = countRecord->next; r; r = r->next) ++k;
    for (const ap_ADF* r = countRecord->next; r; r = r->next) {
      lastRecord = r;
      if (remaining == 0) {
        const size_t done = (parse() ? dp : sp) - structureStart;
        return copy() || leaveRoom(total - done);
      }
      if (kind_of(r->format) != RecordKind::kScalar) return false;
      const uint64_t keep = last;
      const size_t keepAt = lastAt;
      if (!scalar(r)) return false;
      --remaining;
      last = keep;
      lastAt = keepAt;
      lastSize = oa_ElementSize(countRecord->format & ~QX_MOD_SIGNED);
    }
    // More stream elements than records is accepted only for 4-byte elements. A copy moves them;
    // otherwise the count is rewritten to the record count k, and a parse skips the excess stream
    // bytes.
    if (remaining == 0) return true;
    const uint16_t es = oa_ElementSize(lastRecord->format & ~QX_MOD_SIGNED);
    if (es != 4) {
      checkpoint();
      return false;
    }
    if (copy()) return move(static_cast<size_t>(remaining * es));
    checkpoint();
    patchLast(k);
    return !parse() || skipSource(static_cast<size_t>(remaining * es));
  }
};

}  // namespace

namespace zc {

uint16_t formal_descriptor_bytes(uint16_t word) {
  const uint8_t type = word & 0xFF;
  return type >= 0xA0 && type <= 0xA3 ? word >> 8 : 0;
}

// Sums item sizes along the chain. A nested structure record adds its count times the size of the
// rest of the chain and ends the sum, since that rest is its member set. For example, a 2-byte
// count then a structure of count 3 over two 4-byte records gives 2 + 3*8 = 26. The total
// saturates at UINT32_MAX.
uint32_t member_set_size(const ap_ADF* first) {
  uint64_t sum = 0;
  bool head = true;
  for (const ap_ADF* r = first; r; r = r->next, head = false) {
    if (r->format & kFmtStructure && kind_of(r->format) == RecordKind::kStructure) {
      if (head) continue;
      sum += static_cast<uint64_t>(r->count) * member_set_size(r->next);
      break;
    }
    sum += oa_ItemSize(r->format & ~QX_MOD_SIGNED, r->count);
  }
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

TransferResult transfer_value(uint16_t classId, uint16_t table, uint16_t attribute, std::span<const uint8_t> source,
                              std::span<uint8_t> destination, uint16_t transferType) {
  TransferResult out;
  // Copy, parse and pack are the only types; a null source always fails, and only a copy may run
  // with no destination.
  if (transferType > kTransferPack) {
    checkpoint();
    return out;
  }
  if (!source.data()) return out;
  if (transferType != kTransferCopy && !destination.data()) return out;
  // The log lock is held for the whole transfer, including the structured codecs and the
  // definition lookups.
  CommLogFileCriticalSection lock;
  if (is_structured_attribute(classId, table, attribute)) {
    uint16_t n = 0;
    if (transferType == kTransferPack) {
      const uint16_t size = structured_attribute_size(classId, attribute);
      // A pack offers the structured codec at most the attribute's structure size of source bytes,
      // and reports exactly that as used.
      const uint32_t given = std::min<uint32_t>(static_cast<uint32_t>(source.size()), size);
      n = classId == kTimeSyncClass
              ? oa_PackTimeSyncAttribute(attribute, destination.data(), destination.size(), source.data(), given,
                                         nullptr)
              : oa_PackTcpIpAttribute(attribute, destination.data(), destination.size(), source.data(), given, nullptr);
      if (n) out = {true, given, n};
    } else if (transferType == kTransferParse) {
      const uint16_t size = structured_attribute_size(classId, attribute);
      const uint32_t given = std::min<uint32_t>(static_cast<uint32_t>(destination.size()), size);
      n = classId == kTimeSyncClass
              ? oa_ParseTimeSyncAttribute(attribute, destination.data(), given, source.data(), source.size(), nullptr)
              : oa_ParseTcpIpAttribute(attribute, destination.data(), given, source.data(), source.size(), nullptr);
      if (n) out = {true, n, given};
    } else {
      // The check: parse, then pack again into the destination (or a
      // scratch buffer when only measuring).
      std::vector<uint8_t> scratch;
      std::span<uint8_t> d = destination;
      if (!d.data()) {
        // When measuring, the check repacks into scratch sized at the source plus two bytes.
        scratch.resize(source.size() + 2);
        d = scratch;
      }
      uint16_t packed = 0;
      n = classId == kTimeSyncClass
              ? oa_CheckTimeSyncAttribute(attribute, d.data(), d.size(), source.data(), source.size(), &packed)
              : oa_CheckTcpIpAttribute(attribute, d.data(), d.size(), source.data(), source.size(), &packed);
      if (n) out = {true, n, packed};
    }
    return out;
  }
  const ap_ADF* first = oa_IAType(classId, table, attribute);
  if (!first) return out;
  Walk w{
      transferType, source.data(), source.size(), 0, destination.data(), destination.data() ? destination.size() : 0, 0,
      classId,      table,         attribute};
  oa_GetSpecialFormat(classId, table, attribute, &w.special);
  bool ok;
  // The counted-list path runs only when the chain starts with a structure record; otherwise the
  // special bit is ignored.
  if ((w.special & kSpecialCountedList) && kind_of(first->format) == RecordKind::kStructure) {
    ok = w.countedList(first);
  } else {
    ok = w.records(first, 0);
  }
  if (!ok) return out;
  out = {true, static_cast<uint32_t>(w.sp), static_cast<uint32_t>(w.dp)};
  return out;
}

}  // namespace zc

extern "C" uint16_t oa_TransferAttributeValue(uint16_t classId, uint16_t table, uint16_t attribute,
                                              const uint8_t* source, uint32_t sourceSize, uint8_t* destination,
                                              uint32_t destinationSize, uint16_t* sourceUsed, uint16_t transferType) {
  // Zeroed first so that every failure reports no source bytes used. Results above 0xFFFF fail
  // because this interface carries 16-bit sizes.
  if (sourceUsed) *sourceUsed = 0;
  const zc::TransferResult r = zc::transfer_value(classId, table, attribute, {source, source ? sourceSize : 0},
                                                  {destination, destination ? destinationSize : 0}, transferType);
  if (!r.ok || r.destination_used > 0xFFFF || r.source_used > 0xFFFF) return 0;
  if (sourceUsed) *sourceUsed = static_cast<uint16_t>(r.source_used);
  return static_cast<uint16_t>(r.destination_used);
}

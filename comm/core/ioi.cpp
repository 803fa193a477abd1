/*
 * Builds, edits and reads chains of QxIOI levels linked by prev and next. Each level can hold
 * several segment kinds, marked in its kinds bitmask, together with their fields. A chain-wide
 * order of segments is kept in sequence numbers: every level stores the chain's segment count in
 * seqCount plus one number per kind, and as_UpdateIOISequence keeps those numbers at 1 to count.
 * as_AddIOISegment places a kind and the setters then fill its fields; the Take calls remove a
 * segment and return its fields; the FLT calls pick a level by selector. Symbol and data buffers
 * come from as_alloc and are released with their stored sizes.
 */
#include "comm/core/ioi.h"

#include <cstring>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/core/aslog.h"
#include "comm/core/claparams.h"

namespace {

// The text passed to as_DebugCheckpoint on every refused or inconsistent call in this file.
constexpr const char* kStep = "STEP; SHOW CALLS";
// The five kinds whose value is a plain number kept in a level field; only these pass
// is_value_kind.
constexpr uint16_t kValueKinds = IOI_CLASS | IOI_INSTANCE | IOI_ELEMENT | IOI_CONNPOINT | IOI_ATTRIBUTE;
// 511 is the largest length as_SetIOIData reads, 2 * data[0] + 1 with data[0] = 255.
constexpr uint16_t kMaxDataBytes = 2 * 255 + 1;

// Kind bit by kind index 1 to 10.
constexpr uint16_t kKindBits[kIoiKinds + 1] = {
    0,        IOI_CLASS,  IOI_INSTANCE, IOI_ELEMENT, IOI_CONNPOINT, IOI_ATTRIBUTE,
    IOI_EKEY, IOI_SYMBOL, IOI_PORT,     IOI_CONNID,  IOI_DATA};

// True only for exactly one bit inside kValueKinds, since kind & (kind - 1) clears the lowest bit.
// IOI_CLASS | IOI_INSTANCE has two bits and is refused.
bool is_value_kind(uint16_t kind) { return kind != 0 && (kind & kValueKinds) == kind && (kind & (kind - 1)) == 0; }

// The slot is seqNumbers[index - 1], and an unknown kind gives index 0. Every caller therefore
// checks ioi_kind_index before calling this.
uint8_t& seq_of(QxIOI* level, uint16_t kind) { return level->seqNumbers[zc::ioi_kind_index(kind) - 1]; }

// Follows prev links back to the first level; a null level gives null.
QxIOI* head_of(QxIOI* level) {
  while (level && level->prev) level = level->prev;
  return level;
}

// A null level holds nothing. Any bit of kind that is set counts as held.
bool holds(const QxIOI* level, uint16_t kind) { return level && (level->kinds & kind); }

// Pointers, sizes and lengths are zeroed so that a later free_buffers or put_ call finds nothing
// to free twice; symbolWidth is left as it was.
void free_buffers(QxIOI* level) {
  if (level->data && level->dataBufferSize) as_free(level->data, level->dataBufferSize);
  if (level->symbol && level->symbolBufferSize) as_free(level->symbol, level->symbolBufferSize);
  level->data = nullptr;
  level->dataBufferSize = 0;
  level->dataLength = 0;
  level->symbol = nullptr;
  level->symbolBufferSize = 0;
  level->symbolLength = 0;
}

// The value of a value kind in a level.
uint32_t value_of(const QxIOI* l, uint16_t kind) {
  // Only the element keeps all 32 bits, because store_value narrows every other value to 16 bits.
  // A kind that is not a value kind reads as 0.
  switch (kind) {
    case IOI_CLASS: return l->classId;
    case IOI_INSTANCE: return l->instance;
    case IOI_ELEMENT: return l->element;
    case IOI_CONNPOINT: return l->connPoint;
    case IOI_ATTRIBUTE: return l->attribute;
    default: return 0;
  }
}

void store_value(QxIOI* l, uint16_t kind, uint32_t value) {
  switch (kind) {
    // Class 0x10005 is stored as 0x0005.
    case IOI_CLASS: l->classId = static_cast<uint16_t>(value); break;
    case IOI_INSTANCE: l->instance = static_cast<uint16_t>(value); break;
    case IOI_ELEMENT: l->element = value; break;
    case IOI_CONNPOINT: l->connPoint = static_cast<uint16_t>(value); break;
    case IOI_ATTRIBUTE: l->attribute = static_cast<uint16_t>(value); break;
    default: break;
  }
}

// Copies a level's symbol bytes and a terminator into out (254 bytes).
uint16_t copy_symbol(const QxIOI* l, char* out) {
  // With no output buffer, the call only reports the stored character count.
  if (!out) return l->symbolLength;
  // symbolLength counts characters and symbolWidth gives bytes per character, with 0 taken as 1.
  // For example, 10 characters of width 2 copy 20 bytes.
  uint32_t bytes = static_cast<uint32_t>(l->symbolLength) * (l->symbolWidth ? l->symbolWidth : 1);
  if (bytes > kIoiSymbolMaxBytes) bytes = kIoiSymbolMaxBytes;
  if (!l->symbol || !l->symbolBufferSize) bytes = 0;
  // The copy is kept one byte short of the buffer size, so it never reads past the buffer's end.
  if (bytes >= l->symbolBufferSize && l->symbolBufferSize) bytes = l->symbolBufferSize - 1u;
  if (bytes) std::memcpy(out, l->symbol, bytes);
  // A terminator is always written, so out must hold kIoiSymbolMaxBytes + 1 bytes.
  out[bytes] = 0;
  // The return value is the character count, not the number of bytes copied.
  return l->symbolLength;
}

// A new symbol buffer holding bytes (at most 253) and a terminator.
bool put_symbol(QxIOI* l, const uint8_t* bytes, uint16_t size, uint16_t count, uint16_t width) {
  // The new buffer is allocated before the old one is freed, so a failed allocation leaves the
  // level's symbol unchanged.
  auto* buffer = static_cast<uint8_t*>(as_alloc(kIoiSymbolBufferSize));
  if (!buffer) return false;
  if (size) std::memcpy(buffer, bytes, size);
  if (l->symbol && l->symbolBufferSize) as_free(l->symbol, l->symbolBufferSize);
  l->symbol = buffer;
  l->symbolBufferSize = kIoiSymbolBufferSize;
  l->symbolLength = count;
  l->symbolWidth = width;
  return true;
}

// A new data buffer of bufferSize bytes holding length bytes.
bool put_data(QxIOI* l, const uint8_t* bytes, uint16_t length, uint16_t bufferSize) {
  // This follows the same order as put_symbol. Callers make sure length is no larger than
  // bufferSize, because the copy is unchecked.
  auto* buffer = static_cast<uint8_t*>(as_alloc(bufferSize));
  if (!buffer) return false;
  std::memcpy(buffer, bytes, length);
  if (l->data && l->dataBufferSize) as_free(l->data, l->dataBufferSize);
  l->data = buffer;
  l->dataBufferSize = bufferSize;
  l->dataLength = length;
  return true;
}

// Undoes an addition whose fields could not be stored.
void undo_add(QxIOI* l, uint16_t kind) {
  // Called when a setter's buffer allocation fails after as_AddIOISegment has already set the bit
  // and a sequence number; both are taken back.
  l->kinds = static_cast<uint16_t>(l->kinds & ~kind);
  as_UpdateIOISequence(l, kind, 0);
}

}  // namespace

namespace zc {

uint16_t ioi_kind_index(uint16_t kind) {
  // Index 0 holds bit 0 and is skipped, so no bit, several bits or an unknown bit all give 0.
  for (uint16_t i = 1; i <= kIoiKinds; ++i) {
    if (kKindBits[i] == kind) return i;
  }
  return 0;
}

// The inverse of ioi_kind_index; an index outside 1 to kIoiKinds gives 0.
uint16_t ioi_kind_bit(uint16_t index) { return index >= 1 && index <= kIoiKinds ? kKindBits[index] : 0; }

bool ioi_put_symbol(QxIOI* level, const uint8_t* bytes, uint16_t size, uint16_t count, uint16_t width) {
  // This checks the size before allocating. It only replaces the buffer: no segment is added and
  // no sequence number changes.
  if (!level || size > kIoiSymbolMaxBytes) return false;
  return put_symbol(level, bytes, size, count, width);
}

bool ioi_put_data(QxIOI* level, const uint8_t* bytes, uint16_t length, uint16_t bufferSize) {
  if (!level || length > bufferSize) return false;
  return put_data(level, bytes, length, bufferSize);
}

void ioi_start_held_head(QxIOI* head) {
  // The head is memory the caller owns, not memory from as_alloc. It must be released with
  // ioi_release_held_head, because as_FreeIOI would pass the head itself to as_free.
  std::memset(head, 0, sizeof *head);
  // The sequential flag comes from the verbose flags, the same way as_CreateIOI sets a new head.
  head->sequential = static_cast<uint16_t>(as_GetVerbose(nullptr) & kIoiSequentialFlag);
}

void ioi_release_held_head(QxIOI* head) {
  // Frees every level after the head, then only the head's own buffers.
  if (head->next) as_FreeIOI(head->next);
  head->next = nullptr;
  free_buffers(head);
}

}  // namespace zc

extern "C" {

// With behind given, the new level is placed right after it and copies seqCount and sequential, so
// every level keeps the same count. Without behind, the level is a new head.
QxIOI* as_CreateIOI(QxIOI* behind) {
  auto* level = static_cast<QxIOI*>(as_alloc(sizeof(QxIOI)));
  if (!level) return nullptr;
  if (behind) {
    level->prev = behind;
    level->next = behind->next;  // a level inserted inside a chain keeps the rest linked
    if (behind->next) behind->next->prev = level;
    behind->next = level;
    level->seqCount = behind->seqCount;
    level->sequential = behind->sequential;
  } else {
    level->sequential = static_cast<uint16_t>(as_GetVerbose(nullptr) & kIoiSequentialFlag);
  }
  return level;
}

// Frees this level and every level after it. Levels before it stay.
void as_FreeIOI(QxIOI* level) {
  if (!level) return;
  // The level before keeps no pointer to what is released.
  if (level->prev && level->prev->next == level) level->prev->next = nullptr;
  while (level) {
    QxIOI* next = level->next;
    free_buffers(level);
    as_free(level, sizeof(QxIOI));
    level = next;
  }
}

// Copies from head to the end of the chain. Each copy level is made behind the previous one,
// filled with a byte copy of its source, and then given its own links and buffers.
QxIOI* as_CopyIOI(QxIOI* head) {
  if (!head) return nullptr;
  // If head is not the first level, only the part from head onward is copied, and a checkpoint
  // marks the call.
  if (head->prev) as_DebugCheckpoint(kStep);
  QxIOI* copy_head = nullptr;
  QxIOI* last = nullptr;
  for (QxIOI* src = head; src; src = src->next) {
    QxIOI* level = as_CreateIOI(last);
    if (!level) {
      as_FreeIOI(copy_head);
      return nullptr;
    }
    // The links are saved because the memcpy below overwrites them with the source's links.
    QxIOI* prev = level->prev;
    QxIOI* next = level->next;
    std::memcpy(level, src, sizeof(QxIOI));
    level->prev = prev;
    level->next = next;
    // The buffers are the source's: the copy gets buffers of its own, copied
    // from the source's with their stored sizes (never through a fixed area).
    level->symbol = nullptr;
    level->symbolBufferSize = 0;
    level->data = nullptr;
    level->dataBufferSize = 0;
    bool ok = true;
    if (src->data && src->dataBufferSize) {
      // The length is clamped to the buffer size, so put_data never copies past either buffer.
      uint16_t length = src->dataLength <= src->dataBufferSize ? src->dataLength : src->dataBufferSize;
      ok = put_data(level, src->data, length, src->dataBufferSize);
    }
    if (ok && src->symbol && src->symbolBufferSize) {
      // The size is capped at kIoiSymbolBufferSize, the size of the buffer put_symbol allocates.
      uint16_t size = src->symbolBufferSize < kIoiSymbolBufferSize ? src->symbolBufferSize : kIoiSymbolBufferSize;
      ok = put_symbol(level, src->symbol, size, src->symbolLength, src->symbolWidth);
    }
    // The level is joined into the copy before ok is checked, so a failed level is freed along
    // with the rest.
    if (!copy_head) copy_head = level;
    last = level;
    if (!ok) {
      as_FreeIOI(copy_head);
      return nullptr;
    }
  }
  return copy_head;
}

// With a null chain, as_AddIOISegment makes a new head, so each Create call returns a one-level
// chain.
QxIOI* as_CreateIOIWithValue(uint16_t value, uint16_t kind) { return as_SetIOIValue(nullptr, value, kind); }
QxIOI* as_CreateIOIWithValueLong(uint32_t value, uint16_t kind) { return as_SetIOIValueLong(nullptr, value, kind); }
QxIOI* as_CreateIOIWithSymbol(const char* text) { return as_SetIOISymbol(nullptr, text); }
QxIOI* as_CreateIOIWithData(const uint8_t* data) { return as_SetIOIData(nullptr, data); }
QxIOI* as_CreateIOIWithPort(uint8_t port, const uint8_t* link, uint8_t linkSize) {
  return as_SetIOIPort(nullptr, port, link, linkSize);
}
QxIOI* as_CreateIOIWithElectronicKey(uint16_t vendor, uint16_t productType, uint16_t productCode, uint8_t major,
                                     uint8_t minor) {
  return as_SetIOIElectronicKey(nullptr, vendor, productType, productCode, major, minor);
}
QxIOI* as_CreateIOIWithConnectionID(uint16_t type, uint16_t group, uint16_t node, uint16_t id) {
  return as_SetIOIConnectionID(nullptr, type, group, node, id);
}

uint16_t as_ReadNext(QxIOI* level, QxIOI** next) {
  // When there is no next level, *next is left untouched and the call returns 0.
  if (!level || !level->next) return 0;
  if (next) *next = level->next;
  return 1;
}

// Counts from level to the end only. A level that has a prev is counted from there, and that fact
// is logged.
uint16_t as_NumberofIOIs(QxIOI* level, QxIOI** last) {
  if (!level) {
    if (last) *last = nullptr;
    return 0;
  }
  if (level->prev) LogTextNewLine("INFO: previous IOI found in as_NumberofIOIs()!");
  uint16_t count = 0;
  QxIOI* tail = level;
  for (QxIOI* l = level; l; l = l->next) {
    ++count;
    tail = l;
    // Each level past the tenth logs an error and calls as_DebugIfLoaded, but counting goes on.
    // Twelve levels log twice and return 12.
    if (count > 10) {
      LogTextNewLine("IOI ERROR: Maximum Number Exceeded");
      as_DebugIfLoaded();
    }
  }
  if (last) *last = tail;
  return count;
}

QxIOI* as_GetLastIOI(QxIOI* level) {
  while (level && level->next) level = level->next;
  return level;
}

uint16_t as_IsSequentialIOI(QxIOI* level) { return level ? level->sequential : 0; }

// Searches from the chain head, whatever level is passed. With a class numbered 1 and an instance
// numbered 2 in level A, and an attribute numbered 3 in level B, n = 3 returns B with *kindIndex =
// 5.
QxIOI* as_GethIOIseqIndex(QxIOI* level, uint16_t n, uint16_t* kindIndex) {
  if (kindIndex) *kindIndex = 0;
  QxIOI* head = head_of(level);
  if (!head || n == 0 || n > head->seqCount) return nullptr;
  for (QxIOI* l = head; l; l = l->next) {
    for (uint16_t i = 1; i <= kIoiKinds; ++i) {
      if (l->seqNumbers[i - 1] == n) {
        if (kindIndex) *kindIndex = i;
        return l;
      }
    }
  }
  return nullptr;
}

// Finds a segment by its sequence number, not by its kinds bit, searching from level onward.
QxIOI* as_FindIOISegment(QxIOI* level, uint16_t kind) {
  if (!zc::ioi_kind_index(kind)) return nullptr;
  for (QxIOI* l = level; l; l = l->next) {
    if (seq_of(l, kind)) return l;
  }
  return nullptr;
}

// Gives the kind's sequence number in this one level, or 0 if the level has none.
uint16_t as_HasIOISegment(QxIOI* level, uint16_t kind) {
  if (!level || !zc::ioi_kind_index(kind)) return 0;
  return seq_of(level, kind);
}

// Adding gives the kind the number seqCount + 1, placing it last. Adding a kind that is already
// numbered, removing one that is not, or going past kIoiMaxSegments each return 0 with a
// checkpoint.
uint16_t as_UpdateIOISequence(QxIOI* level, uint16_t kind, uint16_t add) {
  if (!level || !zc::ioi_kind_index(kind)) {
    as_DebugCheckpoint(kStep);
    return 0;
  }
  uint8_t& number = seq_of(level, kind);
  if ((add && number) || (!add && !number)) {
    as_DebugCheckpoint(kStep);
    return 0;
  }
  if (add && level->seqCount >= kIoiMaxSegments) {
    as_DebugCheckpoint(kStep);
    return 0;
  }
  // Suppose class is 1, instance 2 and attribute 3. Removing instance turns attribute into 2 and
  // the count into 2.
  const uint8_t removed = number;
  number = add ? static_cast<uint8_t>(level->seqCount + 1) : 0;
  for (QxIOI* l = head_of(level); l; l = l->next) {
    // Every level from the head is updated, so seqCount stays the same in all of them.
    l->seqCount = static_cast<uint8_t>(l->seqCount + (add ? 1 : -1));
    // A removed segment closes its gap: the later ones move down by one, so
    // the numbers stay 1..count, the encoder finds every segment and the next
    // segment added gets a number no other holds.
    if (!add) {
      for (uint8_t& n : l->seqNumbers) {
        if (n > removed) --n;
      }
    }
  }
  return 1;
}

// The kind goes to the first level, counting from chain, whose slot for it is empty. Only when
// every level already has it is a new level added after the last one. A null chain creates a new
// head.
QxIOI* as_AddIOISegment(QxIOI* chain, uint16_t kind) {
  if (!zc::ioi_kind_index(kind)) {
    as_DebugCheckpoint(kStep);
    return nullptr;
  }
  if (chain && chain->seqCount >= kIoiMaxSegments) {
    // The sequence count is 8 bits: a 256th segment is refused.
    LogTextNewLine("IOI ERROR: Maximum Number of Segments Exceeded!");
    as_DebugCheckpoint(kStep);
    return nullptr;
  }
  QxIOI* last = nullptr;
  for (QxIOI* l = chain; l; l = l->next) {
    last = l;
    if (seq_of(l, kind) == 0) {
      // A kinds bit without a sequence number, or a number without the bit, is only flagged; the
      // walk goes on.
      if (l->kinds & kind) as_DebugCheckpoint(kStep);
      l->kinds |= kind;
      as_UpdateIOISequence(l, kind, 1);
      return l;
    }
    if (!(l->kinds & kind)) as_DebugCheckpoint(kStep);
  }
  QxIOI* level = as_CreateIOI(last);
  if (!level) return nullptr;
  level->kinds |= kind;
  as_UpdateIOISequence(level, kind, 1);
  return level;
}

// Only the bit and the number are cleared. The level's fields stay in place, so the Take calls can
// read them from the returned level.
QxIOI* as_RemoveIOISegment(QxIOI* chain, uint16_t kind) {
  QxIOI* l = as_FindIOISegment(chain, kind);
  if (!l) return nullptr;
  l->kinds = static_cast<uint16_t>(l->kinds & ~kind);
  as_UpdateIOISequence(l, kind, 0);
  return l;
}

QxIOI* as_SetIOIValue(QxIOI* chain, uint16_t value, uint16_t kind) { return as_SetIOIValueLong(chain, value, kind); }

QxIOI* as_SetIOIValueLong(QxIOI* chain, uint32_t value, uint16_t kind) {
  // The kind is checked before any segment is added, so a refused kind leaves the chain unchanged.
  if (!is_value_kind(kind)) {
    as_DebugCheckpoint(kStep);
    return nullptr;
  }
  QxIOI* l = as_AddIOISegment(chain, kind);
  if (l) store_value(l, kind, value);
  return l;
}

QxIOI* as_SetIOISymbol(QxIOI* chain, const char* text) {
  if (!text) {
    as_DebugCheckpoint(kStep);
    return nullptr;
  }
  // strnlen is bounded at the limit plus one, so a long text is read only that far before it is
  // refused.
  size_t length = strnlen(text, kIoiSymbolMaxBytes + 1);
  if (length > kIoiSymbolMaxBytes) {
    LogTextNewLine(zc::format("IOI ERROR: Symbol longer than %d bytes refused!", kIoiSymbolMaxBytes).c_str());
    as_DebugCheckpoint(kStep);
    return nullptr;
  }
  QxIOI* l = as_AddIOISegment(chain, IOI_SYMBOL);
  if (!l) return nullptr;
  if (!put_symbol(l, reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(length),
                  static_cast<uint16_t>(length), 1)) {
    undo_add(l, IOI_SYMBOL);
    return nullptr;
  }
  return l;
}

QxIOI* as_SetIOIData(QxIOI* chain, const uint8_t* data) {
  if (!data) {
    as_DebugCheckpoint(kStep);
    return nullptr;
  }
  // The first byte is a count: data[0] = 3 reads 7 bytes from data. The buffer is at least
  // kIoiMinDataBuffer bytes.
  const uint16_t length = static_cast<uint16_t>(2 * data[0] + 1);
  QxIOI* l = as_AddIOISegment(chain, IOI_DATA);
  if (!l) return nullptr;
  if (!put_data(l, data, length, length > kIoiMinDataBuffer ? length : kIoiMinDataBuffer)) {
    undo_add(l, IOI_DATA);
    return nullptr;
  }
  return l;
}

QxIOI* as_SetIOIPort(QxIOI* chain, uint8_t port, const uint8_t* link, uint8_t linkSize) {
  if (link && linkSize > kIoiLinkSize) {
    LogTextNewLine(zc::format("IOI ERROR: Link Address longer than %d bytes refused!", kIoiLinkSize).c_str());
    as_DebugCheckpoint(kStep);
    return nullptr;
  }
  QxIOI* l = as_AddIOISegment(chain, IOI_PORT);
  if (!l) return nullptr;
  l->port = port;
  std::memset(l->link, 0, sizeof l->link);
  // With no link, one zero byte is recorded. A link of size 0 copies one byte from link.
  if (!link) {
    l->linkSize = 1;
  } else {
    l->linkSize = linkSize ? linkSize : 1;
    std::memcpy(l->link, link, l->linkSize);
  }
  return l;
}

QxIOI* as_SetIOIElectronicKey(QxIOI* chain, uint16_t vendor, uint16_t productType, uint16_t productCode, uint8_t major,
                              uint8_t minor) {
  QxIOI* l = as_AddIOISegment(chain, IOI_EKEY);
  if (!l) return nullptr;
  l->keyVendor = vendor;
  l->keyProductType = productType;
  l->keyProductCode = productCode;
  l->keyMajorRevision = major;
  l->keyMinorRevision = minor;
  return l;
}

QxIOI* as_SetIOIConnectionID(QxIOI* chain, uint16_t type, uint16_t group, uint16_t node, uint16_t id) {
  QxIOI* l = as_AddIOISegment(chain, IOI_CONNID);
  if (!l) return nullptr;
  l->connType = type;
  l->connGroup = group;
  l->connNode = node;
  l->connId = id;
  return l;
}

// The value read is narrowed to 16 bits, so a long element comes back truncated.
uint16_t as_ReadIOIValue(QxIOI* level, uint16_t* out, uint16_t kind) {
  uint32_t v = 0;
  if (!as_ReadIOIValueLong(level, &v, kind)) return 0;
  if (out) *out = static_cast<uint16_t>(v);
  return 1;
}

// Reads only this level, without walking the chain. out may be null, which just tests whether the
// value is present.
uint16_t as_ReadIOIValueLong(QxIOI* level, uint32_t* out, uint16_t kind) {
  if (!is_value_kind(kind)) {
    as_DebugCheckpoint(kStep);
    return 0;
  }
  if (!holds(level, kind)) return 0;
  if (out) *out = value_of(level, kind);
  return 1;
}

uint16_t as_ReadIOIPort(QxIOI* level, uint8_t* port, uint8_t* link, uint8_t* linkSize) {
  if (!holds(level, IOI_PORT)) return 0;
  if (port) *port = level->port;
  // The copy is capped at kIoiLinkSize, while *linkSize reports the stored size.
  if (link) std::memcpy(link, level->link, level->linkSize <= kIoiLinkSize ? level->linkSize : kIoiLinkSize);
  if (linkSize) *linkSize = level->linkSize;
  return 1;
}

uint16_t as_ReadIOISymbol(QxIOI* level, char* out) {
  if (!holds(level, IOI_SYMBOL)) return 0;
  return copy_symbol(level, out);
}

uint16_t as_TakeIOIValue(QxIOI* chain, uint16_t kind) {
  return static_cast<uint16_t>(as_TakeIOIValueLong(chain, kind));
}

// Takes the first numbered segment of kind in the chain. An absent segment and a stored 0 both
// return 0.
uint32_t as_TakeIOIValueLong(QxIOI* chain, uint16_t kind) {
  if (!is_value_kind(kind)) {
    as_DebugCheckpoint(kStep);
    return 0;
  }
  QxIOI* l = as_RemoveIOISegment(chain, kind);
  return l ? value_of(l, kind) : 0;
}

uint16_t as_TakeIOISymbol(QxIOI* chain, char* out) {
  QxIOI* l = as_RemoveIOISegment(chain, IOI_SYMBOL);
  return l ? copy_symbol(l, out) : 0;
}

uint16_t as_TakeIOIData(QxIOI* chain, uint8_t* out) {
  QxIOI* l = as_RemoveIOISegment(chain, IOI_DATA);
  if (!l) return 0;
  // Clamped to both the buffer size and 511 bytes, so out must hold 511 bytes.
  uint16_t length = l->dataLength <= l->dataBufferSize ? l->dataLength : l->dataBufferSize;
  if (length > kMaxDataBytes) length = kMaxDataBytes;
  if (out && l->data && length) std::memcpy(out, l->data, length);
  return length;
}

uint16_t as_TakeIOIPort(QxIOI* chain, uint8_t* port, uint8_t* link, uint8_t* linkSize) {
  QxIOI* l = as_RemoveIOISegment(chain, IOI_PORT);
  if (!l) return 0;
  if (port) *port = l->port;
  if (link) std::memcpy(link, l->link, l->linkSize <= kIoiLinkSize ? l->linkSize : kIoiLinkSize);
  if (linkSize) *linkSize = l->linkSize;
  // The result is the number of output values: 3 here, 5 for the key and 4 for the connection.
  return 3;
}

uint16_t as_TakeIOIElectronicKey(QxIOI* chain, uint16_t* vendor, uint16_t* productType, uint16_t* productCode,
                                 uint8_t* major, uint8_t* minor) {
  QxIOI* l = as_RemoveIOISegment(chain, IOI_EKEY);
  if (!l) return 0;
  if (vendor) *vendor = l->keyVendor;
  if (productType) *productType = l->keyProductType;
  if (productCode) *productCode = l->keyProductCode;
  if (major) *major = l->keyMajorRevision;
  if (minor) *minor = l->keyMinorRevision;
  return 5;
}

uint16_t as_TakeIOIConnectionID(QxIOI* chain, uint16_t* type, uint16_t* group, uint16_t* node, uint16_t* id) {
  QxIOI* l = as_RemoveIOISegment(chain, IOI_CONNID);
  if (!l) return 0;
  if (type) *type = l->connType;
  if (group) *group = l->connGroup;
  if (node) *node = l->connNode;
  if (id) *id = l->connId;
  return 4;
}

// FIRST gives the first level holding kind and LAST the last one. TAIL gives the last level
// whatever it holds. Any other selector gives null.
QxIOI* as_SelectIOILevel(QxIOI* chain, uint16_t selector, uint16_t kind) {
  switch (selector) {
    case IOI_SELECT_FIRST:
      for (QxIOI* l = chain; l; l = l->next) {
        if (holds(l, kind)) return l;
      }
      return nullptr;
    case IOI_SELECT_LAST: {
      QxIOI* found = nullptr;
      for (QxIOI* l = chain; l; l = l->next) {
        if (holds(l, kind)) found = l;
      }
      return found;
    }
    case IOI_SELECT_TAIL: return as_GetLastIOI(chain);
    default: return nullptr;
  }
}

}  // extern "C"

namespace {
uint32_t read_flt(QxIOI* chain, uint16_t selector, uint16_t kind) {
  QxIOI* l = as_SelectIOILevel(chain, selector, kind);
  // A TAIL level that lacks the kind reads 0.
  return holds(l, kind) ? value_of(l, kind) : 0;
}

QxIOI* write_flt(QxIOI* chain, uint32_t value, uint16_t selector, uint16_t kind) {
  QxIOI* l = as_SelectIOILevel(chain, selector, kind);
  if (!l) return nullptr;
  // On a TAIL level without the kind, the segment is added there. FIRST or LAST on a chain without
  // the kind writes nothing and returns null. Overwriting keeps the sequence number.
  if (selector == IOI_SELECT_TAIL && !holds(l, kind)) return as_SetIOIValueLong(l, value, kind);
  store_value(l, kind, value);
  return l;
}
}  // namespace

extern "C" {

uint16_t as_ReadClassFromFLT(QxIOI* chain, uint16_t selector) {
  return static_cast<uint16_t>(read_flt(chain, selector, IOI_CLASS));
}
uint16_t as_ReadInstanceFromFLT(QxIOI* chain, uint16_t selector) {
  return static_cast<uint16_t>(read_flt(chain, selector, IOI_INSTANCE));
}
uint16_t as_ReadElementFromFLT(QxIOI* chain, uint16_t selector) {
  return static_cast<uint16_t>(read_flt(chain, selector, IOI_ELEMENT));
}
uint32_t as_ReadElementLongFromFLT(QxIOI* chain, uint16_t selector) { return read_flt(chain, selector, IOI_ELEMENT); }
uint16_t as_ReadAttributeFromFLT(QxIOI* chain, uint16_t selector) {
  return static_cast<uint16_t>(read_flt(chain, selector, IOI_ATTRIBUTE));
}

uint16_t as_ReadSymbolFromFLT(QxIOI* chain, uint16_t selector, char* out) {
  QxIOI* l = as_SelectIOILevel(chain, selector, IOI_SYMBOL);
  return holds(l, IOI_SYMBOL) ? copy_symbol(l, out) : 0;
}

QxIOI* as_WriteClassToFLT(QxIOI* chain, uint16_t classId, uint16_t selector) {
  // TAIL is refused for class, so a class is never added through this call.
  if (selector == IOI_SELECT_TAIL) return nullptr;
  return write_flt(chain, classId, selector, IOI_CLASS);
}
QxIOI* as_WriteInstanceToFLT(QxIOI* chain, uint16_t instance, uint16_t selector) {
  return write_flt(chain, instance, selector, IOI_INSTANCE);
}
QxIOI* as_WriteElementToFLT(QxIOI* chain, uint16_t element, uint16_t selector) {
  return write_flt(chain, element, selector, IOI_ELEMENT);
}
QxIOI* as_WriteElementLongToFLT(QxIOI* chain, uint32_t element, uint16_t selector) {
  return write_flt(chain, element, selector, IOI_ELEMENT);
}
QxIOI* as_WriteAttributeToFLT(QxIOI* chain, uint16_t attribute, uint16_t selector) {
  return write_flt(chain, attribute, selector, IOI_ATTRIBUTE);
}

void as_GetClassInstanceFromIOI(QxIOI* chain, uint16_t* classId, uint16_t* instance) {
  uint16_t c = 0, i = 0;
  // Keeps the last class and the last instance found by kinds bit. Only these values are returned.
  for (QxIOI* l = chain; l; l = l->next) {
    if (holds(l, IOI_CLASS)) c = l->classId;
    if (holds(l, IOI_INSTANCE)) i = l->instance;
  }
  // Cross-checks: the tail's values and a walk by the sequence numbers.
  if (chain) {
    // A mismatch with the tail's values, or with the walk by sequence numbers, only sets a
    // checkpoint and leaves the result unchanged.
    if (as_ReadClassFromFLT(chain, IOI_SELECT_TAIL) != c || as_ReadInstanceFromFLT(chain, IOI_SELECT_TAIL) != i) {
      as_DebugCheckpoint(kStep);
    }
    uint16_t c2 = 0, i2 = 0;
    for (QxIOI* l = chain; l; l = l->next) {
      if (QxIOI* f = as_FindIOISegment(l, IOI_CLASS)) c2 = f->classId;
      if (QxIOI* f = as_FindIOISegment(l, IOI_INSTANCE)) i2 = f->instance;
    }
    if (c2 != c || i2 != i) as_DebugCheckpoint(kStep);
  }
  if (classId) *classId = c;
  if (instance) *instance = i;
}

}  // extern "C"

#include "comm/messages/dataaccess.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/core/aslog.h"
#include "comm/core/classrev.h"
#include "comm/core/ioipath.h"
#include "comm/core/numfmt.h"
#include "comm/messages/attrcodec.h"
#include "comm/messages/attrlist.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/createinst.h"
#include "comm/messages/generic.h"
#include "comm/messages/itemmask.h"
#include "comm/messages/objdata.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"

namespace {

namespace bytes = zq::bytes;
using Bytes = std::vector<uint8_t>;

// Service codes placed in byte 0 of each request built here; kRevisionRead also serves as the
// service of a class 0x72 write by memory address.
constexpr uint8_t kRead = 0x4C;
constexpr uint8_t kWrite = 0x4D;
constexpr uint8_t kReadModifyWrite = 0x4E;
constexpr uint8_t kOffsetRead = 0x4F;
constexpr uint8_t kOffsetWrite = 0x50;
constexpr uint8_t kOffsetReadModifyWrite = 0x51;
constexpr uint8_t kMemoryRead = 0x53;
constexpr uint8_t kMemoryWrite = 0x54;
constexpr uint8_t kFileRead = 0x60;
constexpr uint8_t kFileWrite = 0x61;
constexpr uint8_t kRevisionRead = 0x4B;
// Reply service of Get Attribute List: when two parts of such a reply are joined, their leading
// u16 counts are added rather than the second count being copied.
constexpr uint8_t kGetAttributeListReply = 0x03 | kCmReplyBit;
// General status that ends a class 0xAC read at once and, on the first packet of a multiple read,
// is handed back with no reply counted.
constexpr uint16_t kGeneralStatusNoConnection = 12;

// Called where a value is out of the expected shape but the build still goes on.
void checkpoint() { as_DebugCheckpoint("STEP; SHOW CALLS"); }

// Owns a library copy of a store and frees it on scope exit; copying is deleted so the copy is
// freed once only.
struct RwdCopy {
  RWDItemStore* store;
  explicit RwdCopy(const RWDItemStore* s) : store(cm_CopyRWD(s)) {}
  ~RwdCopy() { cm_FreeRWD(store); }
  RwdCopy(const RwdCopy&) = delete;
  RwdCopy& operator=(const RwdCopy&) = delete;
};

// The request buffer and its length are both needed because send writes the request into one and
// its size (or the size needed) into the other.
bool context_ok(const CmMsgContext* ctx) { return ctx && ctx->requestLength && ctx->request; }

// Room for request data once the path's encoded size and kCmRoomMargin are taken off, e.g.
// capacity 500 and a 6-byte path leave 494 less the margin; a capacity no larger than those two is
// returned whole.
uint32_t room_of(uint32_t capacity, QxIOI* path) {
  const uint32_t p = as_EncodeIOILength(path, kIoiByteSizeForm);
  return capacity <= p + kCmRoomMargin ? capacity : capacity - p - kCmRoomMargin;
}

// The status block size of a reply (from its byte 2), 0 when it does not fit.
uint32_t status_block(const uint8_t* reply, uint32_t length) {
  // A reply starts with its service byte, a reserved byte and the status block at byte 2, so the
  // data begins at 2 plus the block size.
  if (!reply || length < kCmReplyHeaderSize) return 0;
  uint8_t general = 0;
  return as_DecodeReplyStatus(&general, reply + 2, length - 2);
}

// The data of the merged reply of a partial read, when the message resumes.
struct Resume {
  // Set only while ctx->status is kCmPartialTransfer and a merged reply is held.
  bool active = false;
  const uint8_t* merged = nullptr;
  uint32_t mergedLength = 0;
  // The merged reply's data after its status block: what the earlier parts of the read have
  // delivered.
  std::span<const uint8_t> data;
};
// false: the merged reply cannot be one the accumulators made.
bool resume_of(const CmMsgContext* ctx, Resume* r) {
  // Not resuming is no error: the result stays inactive and true is returned.
  if (!ctx->status || *ctx->status != kCmPartialTransfer || !ctx->accumulated || !*ctx->accumulated ||
      !ctx->accumulatedLength)
    return true;
  const uint32_t block = status_block(*ctx->accumulated, *ctx->accumulatedLength);
  // A held reply whose status block does not decode makes every builder answer kCmUnreadableReply.
  if (block == 0) return false;
  r->active = true;
  r->merged = *ctx->accumulated;
  r->mergedLength = *ctx->accumulatedLength;
  r->data = std::span<const uint8_t>(r->merged + 2 + block, r->mergedLength - 2 - block);
  return true;
}

// Sends service and data through the context. Data that a block cannot count
// never wraps: it does not fit.
CmStatus send(uint8_t service, QxIOI* path, const Bytes& data, CmMsgContext* ctx) {
  // The data block counts its bytes in a u16, so more than 0xFFFF bytes are refused, and the
  // request length reports the size a request would need: service byte, path and data, e.g. 70000
  // data bytes after a 6-byte path give 70007.
  if (data.size() > 0xFFFF) {
    const uint64_t needed = 1ull + as_EncodeIOILength(path, kIoiByteSizeForm) + data.size();
    *ctx->requestLength = uint32_t(std::min<uint64_t>(needed, UINT32_MAX));
    return CM_REQUEST_TOO_LARGE;
  }
  // The block is the u16 byte count followed by the data; an empty data vector still sends a count
  // of 0.
  Bytes block(kCmDataBlockCountSize + data.size());
  bytes::store<uint16_t>(block, 0, uint16_t(data.size()));
  if (!data.empty()) std::memcpy(block.data() + kCmDataBlockCountSize, data.data(), data.size());
  return cm_GenericServiceCall(service, path, block.data(), ctx->request, ctx->requestLength);
}

// Item check of a store's first mask against the (class, service) row.
CmStatus check_items(uint16_t cls, uint8_t service, uint16_t given) {
  // A store whose mask equals the required one passes at once; any other mask is judged by
  // cm_CheckItemMasks.
  const uint16_t required = cm_RequiredMask(cls, service);
  if (required == given) return CM_SUCCESS;
  return cm_CheckItemMasks(kCmReadWriteStore, required, given);
}

// The byte size of a Set Attribute List point's value image: the structure
// of the table its path's instance selects.
uint32_t image_size(QxIOI* ioi) {
  // Without a path, class and instance stay 0 and the table size is looked up for (0, 0).
  uint16_t cls = 0, instance = 0;
  if (ioi) as_GetClassInstanceFromIOI(ioi, &cls, &instance);
  return oa_TableSize(cls, instance);
}

// Element size of a data type, taken from DTType_decode with none of its other outputs.
uint16_t type_size(uint16_t type) { return DTType_decode(type, nullptr, nullptr, nullptr); }

// Moves a 16-bit length down by an amount taken from a merged reply.
bool shrink(uint16_t* length, uint32_t by) {
  // A merged reply holding more than was asked for cannot belong to this read: callers answer
  // kCmUnreadableReply. With length 10 and 4 already received, 6 remain.
  if (by > *length) return false;
  *length = uint16_t(*length - by);
  return true;
}

// The merged-reply buffer: allocated by the library, the old one released
// when the library owned it.
CmStatus set_merged(CmMsgContext* ctx, const Bytes& merged) {
  // At least one byte is allocated so that an empty reply still gets a block.
  const uint32_t size = std::max<uint32_t>(uint32_t(merged.size()), 1);
  uint8_t* block = static_cast<uint8_t*>(as_alloc(size));
  if (!block) {
    if (ctx->status) *ctx->status = CM_MERGE_NO_MEMORY;
    return CM_MERGE_NO_MEMORY;
  }
  if (!merged.empty()) std::memcpy(block, merged.data(), merged.size());
  // The old block is released only when the library allocated it, with the same max(length, 1)
  // size it was allocated with; on allocation failure the old block stays in place.
  if (*ctx->accumulated && ctx->accumulatedOwned && *ctx->accumulatedOwned && ctx->accumulatedLength)
    as_free(*ctx->accumulated, std::max<uint32_t>(*ctx->accumulatedLength, 1));
  *ctx->accumulated = block;
  if (ctx->accumulatedLength) *ctx->accumulatedLength = uint32_t(merged.size());
  if (ctx->accumulatedOwned) *ctx->accumulatedOwned = 1;
  return CM_SUCCESS;
}

// Every pointer the accumulate functions dereference.
bool merge_context_ok(const CmMsgContext* ctx) {
  return ctx && ctx->reply && ctx->replyLength && ctx->accumulated && ctx->accumulatedLength && ctx->status;
}

// ---- Multiple Service replies ----

struct Multiple {
  // The first 2 plus status-block bytes of the reply, kept as they were read.
  Bytes head;  // service, reserved byte, status block
  std::vector<Bytes> replies;
};

// The data holds a u16 count, count u16 offsets from the start of the data, then the replies; each
// reply runs from its offset to the next one, the last to the end. With count 2 the table is 6
// bytes; offsets 6 and 20 over 35 data bytes give replies of 14 and 15 bytes.
bool parse_multiple(const uint8_t* p, uint32_t n, Multiple* out) {
  const uint32_t block = status_block(p, n);
  if (block == 0) return false;
  const uint32_t at = 2 + block;
  std::span<const uint8_t> data(p + at, n - at);
  uint16_t count = 0;
  if (!bytes::load(data, 0, &count)) return false;
  // The offset table must lie inside the data before any offset is read.
  const uint32_t table = 2u + 2u * count;
  if (table > data.size()) return false;
  out->head.assign(p, p + at);
  out->replies.clear();
  uint32_t previous = table;
  for (uint16_t i = 0; i < count; ++i) {
    const uint32_t from = bytes::get<uint16_t>(data, 2 + 2u * i);
    const uint32_t to = i + 1 < count ? bytes::get<uint16_t>(data, 2 + 2u * (i + 1)) : uint32_t(data.size());
    // Offsets must not go back, the first may not point into the table, and each reply needs a
    // full header with a decodable status block; any failure rejects the whole reply, though head
    // may already be written.
    if (from < previous || to < from || to > data.size() || to - from < kCmReplyHeaderSize ||
        status_block(data.data() + from, to - from) == 0)
      return false;
    out->replies.emplace_back(data.begin() + from, data.begin() + to);
    previous = from;
  }
  return true;
}

// Lays the merged reply out again; the first offset that cannot be carried
// in 16 bits is reported (and written as 0, as are the ones after it).
Bytes build_multiple(const Multiple& m, uint32_t* overflow, uint32_t* dataLength) {
  // Offsets start just after the table (2 plus 2 per reply) and grow by each reply's size; for
  // replies of 14 and 15 bytes they are 6 and 20, and dataLength becomes 35.
  Bytes out(m.head);
  const uint32_t k = uint32_t(m.replies.size());
  const size_t countAt = out.size();
  out.resize(countAt + 2 + 2 * size_t(k), 0);
  bytes::store<uint16_t>(out, countAt, uint16_t(k));
  // Kept in 64 bits so that the sum of reply sizes cannot wrap before it is compared with the
  // limit.
  uint64_t offset = 2 + 2ull * k;
  *overflow = 0;
  for (uint32_t i = 0; i < k; ++i) {
    // An offset at or past kCmMergedOffsetLimit is left as the 0 the resize wrote, but its reply
    // is still appended.
    if (offset >= kCmMergedOffsetLimit) {
      if (*overflow == 0) *overflow = uint32_t(std::min<uint64_t>(offset, UINT32_MAX));
    } else {
      bytes::store<uint16_t>(out, countAt + 2 + 2 * i, uint16_t(offset));
    }
    out.insert(out.end(), m.replies[i].begin(), m.replies[i].end());
    offset += m.replies[i].size();
  }
  *dataLength = uint32_t(out.size() - countAt);
  return out;
}

// A reply too short to carry a status byte reads as status 0.
uint8_t reply_status(const Bytes& reply) { return reply.size() > 2 ? reply[2] : 0; }
// True when bytes remain after the status block, i.e. the reply carries data.
bool reply_has_data(const Bytes& reply) {
  return reply.size() > 2 + status_block(reply.data(), uint32_t(reply.size()));
}

// An embedded service error: keep the replies up to the first partial one.
void walk_embedded(Multiple* m) {
  // A partial reply ends the list: kept when it carries data, dropped when it does not, and all
  // replies after it go. Statuses 0, 5 and a partial reply with data keep all three and mark the
  // head with the embedded error; a nonzero status is counted only before the partial reply.
  bool failed = false;
  size_t keep = m->replies.size();
  for (size_t i = 0; i < m->replies.size(); ++i) {
    const uint8_t st = reply_status(m->replies[i]);
    if (st == kCmPartialTransfer) {
      keep = reply_has_data(m->replies[i]) ? i + 1 : i;
      break;
    }
    if (st != 0) failed = true;
  }
  // The head's byte 2 is the packet's general status.
  m->replies.resize(keep);
  m->head[2] = failed ? kCmStatusEmbeddedError : 0;
}

}  // namespace

// Logs a bytes-per-element item that disagrees with the size its data type decodes to.
extern "C" void cm_DisplayReadDataInfo(uint16_t formalType, uint16_t bytesPerElement, uint16_t decoded) {
  LogTextNewLine(zc::format("INFO: cm_AifReadData Table: FormalType %04x - BytesPerElement %d - bpeValue "
                            "(DTType_decode) %d",
                            formalType, bytesPerElement, decoded)
                     .c_str());
}

// Size of the type header at the front of class 0x6A read data, found by transfer_value over at
// most kCmDataTypeHeaderScan bytes. A match of 1 or 2 bytes means a 2-byte header with the type at
// byte 0; 4 bytes a 4-byte header with the type at byte 2; no match hits a checkpoint and gives 0
// with type 0. Null data also gives 0.
extern "C" uint16_t cm_GetDataTypeHeader(const uint8_t* data, uint32_t length, uint16_t* type) {
  if (type) *type = 0;
  if (!data) return 0;
  const uint32_t scan = std::min(length, kCmDataTypeHeaderScan);
  // A failed transfer counts as 0 bytes used.
  const zc::TransferResult m = zc::transfer_value(0x6A, 1, 4, std::span<const uint8_t>(data, scan), {}, kTransferCopy);
  const uint32_t r = m.ok ? m.source_used : 0;
  std::span<const uint8_t> in(data, scan);
  // The type is loaded only when the scanned bytes hold it; otherwise it stays 0.
  if (r == 1 || r == 2) {
    if (type) bytes::load(in, 0, type);
    return 2;
  }
  if (r == 4) {
    if (type) bytes::load(in, 2, type);
    return 4;
  }
  // Any other match size is returned unchanged with type 0.
  if (r == 0) checkpoint();
  return uint16_t(r);
}

// ---- Reads ----

extern "C" CmStatus cm_ReadData16(QxIOI* ioi, const RWDItemStore* store, CmMsgContext* ctx) {
  // Checked before anything is allocated, so a bad context costs nothing.
  if (!context_ok(ctx)) return CM_MISSING_ITEM;
  zc::IoiCopy path(ioi);
  if (!path.chain) return CM_NO_MEMORY;
  RwdCopy copy(store);
  if (!copy.store) return CM_NO_MEMORY;
  RWDItemStore* s = copy.store;
  // The class of the path's last level selects the service and the layout of the data block.
  const uint16_t cls = as_ReadClassFromFLT(path.chain, IOI_SELECT_TAIL);
  const bool hasAddress = cm_CheckMemoryAddress(s);
  uint8_t service = kRead, maskService = kRead;
  // Class 0x72 reads by memory address use plain Read; without an address they use Memory Read.
  if (cls == 0x72 && !hasAddress) service = maskService = kMemoryRead;
  // Class 0xAC picks Read below revision 3, kRevisionRead at revisions 3 and 4 and Offset Read
  // above, but its mask is always checked against the kRevisionRead row.
  if (cls == 0xAC) {
    const uint16_t revision = as_GetSpecialClassRevision(cls);
    service = revision < 3 ? kRead : revision <= 4 ? kRevisionRead : kOffsetRead;
    maskService = kRevisionRead;
  }
  if (const CmStatus c = check_items(cls, maskService, s->firstMask); c != CM_SUCCESS) return c;
  uint16_t length = 0;
  const bool hasLength = cm_GetLength(s, &length);
  // Only classes 0xAC and 0xB2 may go without a length item.
  if (!hasLength && cls != 0xAC && cls != 0xB2) return CM_MISSING_ITEM;
  Resume r;
  // A resume leaves the length and the position of a new part at what the merged reply does not
  // yet hold.
  if (!resume_of(ctx, &r)) return kCmUnreadableReply;
  const uint32_t received = uint32_t(r.data.size());

  Bytes data;
  bytes::Writer w(&data);
  switch (cls) {
    case 0x6A: {
      uint16_t bpe = 0;
      cm_GetBytesPerElement(s, &bpe);
      uint32_t offset = 0;
      // The offset item becomes the path's element only when the path has no element segment of
      // its own.
      if (cm_GetOffset32(s, &offset) && !as_FindIOISegment(path.chain, IOI_ELEMENT))
        as_WriteElementLongToFLT(path.chain, offset, IOI_SELECT_TAIL);
      // Resuming counts the elements already held: the data less its type header, divided by the
      // element size.
      if (r.active) {
        uint16_t type = 0;
        const uint16_t header = cm_GetDataTypeHeader(r.data.data(), received, &type);
        uint16_t structure = 0;
        const uint16_t decoded = DTType_decode(type, nullptr, nullptr, &structure);
        const uint32_t element = bpe ? bpe : decoded;
        // The mismatch is logged only for types that are not structures.
        if (bpe && bpe != decoded && !structure) cm_DisplayReadDataInfo(type, bpe, decoded);
        // With bpe 0, a type decoding to 4, a 2-byte header and 42 bytes received, 10 elements are
        // held: a length of 25 drops to 15 and a tail element of 100 moves to 110.
        const uint32_t elements = element && received > header ? (received - header) / element : 0;
        if (!shrink(&length, elements)) return kCmUnreadableReply;
        const uint32_t tail = as_ReadElementLongFromFLT(path.chain, IOI_SELECT_TAIL);
        as_WriteElementLongToFLT(path.chain, tail + elements, IOI_SELECT_TAIL);
      }
      as_SetTailTargetClass(path.chain, cls);
      // Class 0x6A sends only the element count; the position travels in the path.
      w.write<uint16_t>(length);
      break;
    }
    case 0x6C:
    case 0x6E:
    case 0x72:
    case 0x8E: {
      uint32_t where = 0;
      // Class 0x8E always addresses memory, class 0x72 only when the store has an address, and
      // both then require the address item.
      const bool byAddress = cls == 0x8E || (cls == 0x72 && hasAddress);
      if (byAddress) {
        if (!cm_GetMemoryAddress(s, &where)) return CM_MISSING_ITEM;
      } else {
        cm_GetOffset32(s, &where);
      }
      if (r.active) {
        // Class 0x6C counts bytes, so length and position move by the bytes received.
        if (cls == 0x6C) {
          if (!shrink(&length, received)) return kCmUnreadableReply;
          where += received;
        } else {
          // Class 0x6E counts 4-byte words; a received size that is not a multiple of 4 hits a
          // checkpoint and its remainder is dropped.
          if (cls == 0x6E && received % 4) checkpoint();
          // For 40 bytes received the length drops by 10, and the position moves by 40 when
          // addressed by memory, else by 10 words.
          if (!shrink(&length, received / 4)) return kCmUnreadableReply;
          where += byAddress ? received : received / 4;
        }
      }
      as_SetTailTargetClass(path.chain, cls);
      // The data block is the u32 position followed by the u16 length.
      w.write<uint32_t>(where);
      w.write<uint16_t>(length);
      break;
    }
    case 0xAC: {
      // A status 12 left in the context means no connection: no further part is built.
      if (ctx->status && *ctx->status == kGeneralStatusNoConnection) return kCmUnreadableReply;
      uint16_t offset = 0, generation = 0;
      cm_GetOffset(s, &offset);
      if (!cm_GetGeneration(s, &generation)) return CM_MISSING_ITEM;
      // The last 4 bytes of the merged data hold the offset and generation to ask for next, and
      // the new part repeats the service of the merged reply with its reply bit cleared.
      if (r.active) {
        if (received < 4) return kCmUnreadableReply;
        std::span<const uint8_t> tail = r.data.subspan(received - 4);
        offset = bytes::get<uint16_t>(tail, 0);
        generation = bytes::get<uint16_t>(tail, 2);
        // The merged reply's byte 0 is its service.
        service = uint8_t(r.merged[0] & ~kCmReplyBit);
      }
      as_SetTailTargetClass(path.chain, cls);
      w.write<uint16_t>(offset);
      w.write<uint16_t>(generation);
      break;
    }
    // Class 0xB2 sends an empty data block, so only the byte count 0 goes after the path.
    case 0xB2: as_SetTailTargetClass(path.chain, cls); break;
    // Other classes take the element of the path's first level as position: 16 bits when that
    // level's class is 0x6D, else 32; a resume does not change it.
    default: {
      QxIOI* first = as_SelectIOILevel(path.chain, IOI_SELECT_FIRST, IOI_CLASS);
      const uint32_t element = as_ReadElementLongFromFLT(path.chain, IOI_SELECT_FIRST);
      if (first && first->classId == 0x6D) {
        w.write<uint16_t>(uint16_t(element));
      } else {
        w.write<uint32_t>(element);
      }
      w.write<uint16_t>(length);
      break;
    }
  }
  return send(service, path.chain, data, ctx);
}

extern "C" CmStatus cm_OffsetReadData16(QxIOI* ioi, const RWDItemStore* store, CmMsgContext* ctx) {
  if (!context_ok(ctx)) return CM_MISSING_ITEM;
  zc::IoiCopy path(ioi);
  if (!path.chain) return CM_NO_MEMORY;
  RwdCopy copy(store);
  if (!copy.store) return CM_NO_MEMORY;
  RWDItemStore* s = copy.store;
  const uint16_t cls = as_ReadClassFromFLT(path.chain, IOI_SELECT_TAIL);
  // File classes use File Read and also carry the continuation word.
  const bool file = cls == 0x331 || cls == 0x332;
  const uint8_t service = file ? kFileRead : kOffsetRead;
  if (const CmStatus c = check_items(cls, service, s->firstMask); c != CM_SUCCESS) return c;
  uint16_t length = 0;
  if (!cm_GetLength(s, &length)) return CM_MISSING_ITEM;
  // Checked only after the mask and length checks, so those statuses come first.
  if (cls != 0x6A && cls != 0x31A && !file) return CM_CLASS_NOT_SERVED;
  uint32_t offset = 0;
  cm_GetOffset32(s, &offset);
  uint16_t continuation = 0;
  cm_GetContinuationWord(s, &continuation);
  Resume r;
  if (!resume_of(ctx, &r)) return kCmUnreadableReply;
  const uint32_t received = uint32_t(r.data.size());
  if (r.active) {
    // Class 0x31A's merged data keeps the 2 leading bytes of its first reply (the merge skips them
    // in later replies), so they are not counted, and its offset stays where it was.
    if (cls == 0x31A) {
      if (received < 2 || !shrink(&length, received - 2)) return kCmUnreadableReply;
    } else {
      // Other classes move length and offset by every byte received.
      if (!shrink(&length, received)) return kCmUnreadableReply;
      offset += received;
    }
  }
  Bytes data;
  bytes::Writer w(&data);
  // The data block is the u32 offset and u16 length, with the continuation word after them for
  // files.
  w.write<uint32_t>(offset);
  w.write<uint16_t>(length);
  if (file) w.write<uint16_t>(continuation);
  return send(service, path.chain, data, ctx);
}

// Appends one reply of a data read to the merged reply in ctx->accumulated and stores the reply's
// general status in ctx->status, which the next call of the read builder checks to resume.
extern "C" CmStatus cm_AccumulateReadDataReply(CmMsgContext* ctx) {
  if (!merge_context_ok(ctx)) return CM_MISSING_ITEM;
  const uint8_t* reply = ctx->reply;
  const uint32_t length = *ctx->replyLength;
  const uint32_t block = status_block(reply, length);
  if (block == 0) return kCmUnreadableReply;
  // The reply's general status: partial transfer here is what makes the next build resume.
  const uint8_t general = reply[2];
  *ctx->status = general;

  // The class and service of the request just sent.
  uint16_t cls = 0, instance = 0;
  uint8_t service = 0;
  // The class and service are recovered by parsing the request still held in ctx->request, so it
  // must be the one this reply answers.
  if (ctx->request && ctx->requestLength && *ctx->requestLength > 1) {
    service = ctx->request[0];
    // The parser takes at most 0xFFFF bytes of the request.
    QxIOI* sent = as_ParseIOIFromASA(ctx->request, uint16_t(std::min<uint32_t>(*ctx->requestLength, 0xFFFF)));
    if (sent) {
      as_GetClassInstanceFromIOI(sent, &cls, &instance);
      as_FreeIOI(sent);
    }
  }
  const bool file = cls == 0x331 || cls == 0x332;
  const uint32_t at = 2 + block;
  std::span<const uint8_t> data(reply + at, length - at);

  // The first reply is stored whole, except that a file reply loses its 2 leading data bytes.
  if (!*ctx->accumulated) {
    Bytes merged(reply, reply + length);
    // Only a file reply carrying at least 2 data bytes is trimmed.
    if (file && data.size() >= 2) merged.erase(merged.begin() + at, merged.begin() + at + 2);
    return set_merged(ctx, merged);
  }
  // An error other than partial transfer or no more data replaces the merged reply with this one.
  if (general != 0 && general != kCmPartialTransfer && general != kCmStatusNoMoreData)
    return set_merged(ctx, Bytes(reply, reply + length));

  const uint32_t old = *ctx->accumulatedLength;
  const uint32_t mergedBlock = status_block(*ctx->accumulated, old);
  if (mergedBlock == 0) return kCmUnreadableReply;
  size_t skip = 0;
  uint32_t trim = 0;
  // Before appending, a class 0x6A read (not Offset Read) skips each later reply's type header,
  // files and class 0x31A skip 2 bytes, and class 0xAC drops the 4-byte offset and generation tail
  // of the merged reply, since the new reply brings its own.
  if (cls == 0x6A && service != kOffsetRead) {
    uint16_t type = 0;
    skip = cm_GetDataTypeHeader(data.data(), uint32_t(data.size()), &type);
  } else if (file || cls == 0x31A) {
    skip = 2;
  } else if (cls == 0xAC) {
    // The merged reply must still hold its tail: header, status block and 4 bytes.
    if (old < 2 + mergedBlock + 4) return kCmUnreadableReply;
    trim = 4;
  }
  // The skip never runs past the data.
  skip = std::min(skip, data.size());
  // The merged reply grows in place where its block has room, else moves to
  // a block with room for as much again: a read of many parts copies each
  // byte a bounded number of times.
  const std::span<const uint8_t> added = data.subspan(skip);
  // For class 0xAC, a 40-byte merged reply keeps 36 bytes before the new data goes after them.
  const uint32_t keep = old - trim;
  const uint64_t total = uint64_t(keep) + added.size();
  // Totals above half the 32-bit range are refused, so that doubling the room below cannot wrap.
  if (total > UINT32_MAX / 2) {
    *ctx->status = CM_MERGE_NO_MEMORY;
    return CM_MERGE_NO_MEMORY;
  }
  const bool owned = ctx->accumulatedOwned && *ctx->accumulatedOwned;
  uint8_t* out = *ctx->accumulated;
  // A block grows in place only when the library owns it; otherwise a new block gets room for
  // twice the total, e.g. 1000 kept and 500 added give 1500 bytes in a block with room for 3000.
  if (!(owned && zc::grow_block(out, old, uint32_t(total)))) {
    out = static_cast<uint8_t*>(zc::alloc_with_room(std::max<uint32_t>(uint32_t(total), 1), uint32_t(2 * total)));
    if (!out) {
      *ctx->status = CM_MERGE_NO_MEMORY;
      return CM_MERGE_NO_MEMORY;
    }
    // The kept bytes are copied before an owned old block is freed.
    std::memcpy(out, *ctx->accumulated, keep);
    if (owned) as_free(*ctx->accumulated, std::max<uint32_t>(old, 1));
  }
  // The merged reply's own status byte is cleared, while ctx->status keeps this reply's status.
  out[2] = 0;
  if (!added.empty()) std::memcpy(out + keep, added.data(), added.size());
  *ctx->accumulated = out;
  *ctx->accumulatedLength = uint32_t(total);
  // The merged block now belongs to the library in either case.
  if (ctx->accumulatedOwned) *ctx->accumulatedOwned = 1;
  return CM_SUCCESS;
}

// ---- Writes ----

namespace {

// The count a split write may carry: at most what remains, at most what the
// room takes.
struct Split {
  uint32_t count = 0;
  bool partial = false;
};
// A length of 100 with room for 40 gives a count of 40, marked partial.
Split split(uint16_t length, uint32_t fits) {
  Split sp;
  sp.count = std::min<uint32_t>(length, fits);
  sp.partial = sp.count < length;
  return sp;
}

// The result of building a write: a first part answers 548 only once it is
// built; a write of which nothing can be built answers 552.
CmStatus finish_write(CmStatus built, const Split& sp, uint16_t length) {
  // Sending too large a first part turns into CM_FIRST_PART_NOT_BUILT.
  if (built == CM_REQUEST_TOO_LARGE) return CM_FIRST_PART_NOT_BUILT;
  if (built != CM_SUCCESS) return built;
  (void)length;
  // A built part that leaves units behind answers CM_REQUEST_TOO_LARGE, the signal for the caller
  // to send it and then call the Continue function.
  return sp.partial ? CM_REQUEST_TOO_LARGE : CM_SUCCESS;
}

// A null source is accepted only with size 0, and more than 0xFFFF bytes are refused.
bool append_data(bytes::Writer& w, const uint8_t* source, uint64_t size) {
  if (!source && size) return false;
  if (size > 0xFFFF) return false;
  w.write_bytes(source, size_t(size));
  return true;
}

// The symbol operand as request data: its u16 length, then its bytes.
Bytes symbol_bytes(RWDItemStore* s) {
  // A store with no symbol operand gives an empty vector, so nothing is written for it.
  Bytes out;
  const char* symbol = cm_GetSymbolOperand(s);
  if (!symbol) return out;
  // The length never exceeds the store's text field less one byte.
  const size_t n = strnlen(symbol, kItemStoreTextField - 1);
  bytes::Writer w(&out);
  w.write<uint16_t>(uint16_t(n));
  w.write_bytes(symbol, n);
  return out;
}

// The count of the request just sent: the u16 behind the path and `skip`
// bytes of data. false when the request cannot hold it.
bool sent_count(const CmMsgContext* ctx, uint32_t skip, uint16_t* count) {
  // Byte 1 of the request is taken as the path's size in 16-bit words.
  if (!ctx->request || !ctx->requestLength || *ctx->requestLength < 2) return false;
  std::span<const uint8_t> req(ctx->request, *ctx->requestLength);
  // The count is loaded only when it lies inside the request's length.
  const uint32_t at = 2u + 2u * req[1] + skip;
  return bytes::load(req, at, count);
}

// The part just sent must have a full reply with general status 0 before the store moves on.
bool reply_ok(const CmMsgContext* ctx) {
  return ctx->reply && ctx->replyLength && *ctx->replyLength >= kCmReplyHeaderSize && ctx->reply[2] == 0;
}

}  // namespace

extern "C" CmStatus cm_WriteData16(QxIOI* ioi, const RWDItemStore* store, CmMsgContext* ctx) {
  if (!context_ok(ctx)) return CM_MISSING_ITEM;
  zc::IoiCopy path(ioi);
  if (!path.chain) return CM_NO_MEMORY;
  RwdCopy copy(store);
  if (!copy.store) return CM_NO_MEMORY;
  RWDItemStore* s = copy.store;
  const uint16_t cls = as_ReadClassFromFLT(path.chain, IOI_SELECT_TAIL);
  const bool masks = cm_CheckOrMasks(s) || cm_CheckAndMasks(s);
  const bool hasAddress = cm_CheckMemoryAddress(s);
  // Masks make a read-modify-write; class 0x72 without a memory address uses Memory Write;
  // anything else uses Write.
  uint8_t service = masks ? kReadModifyWrite : (cls == 0x72 && !hasAddress) ? kMemoryWrite : kWrite;
  if (const CmStatus c = check_items(cls, service, s->firstMask); c != CM_SUCCESS) return c;
  uint16_t length = 0;
  if (!cm_GetLength(s, &length)) return CM_MISSING_ITEM;
  // Room is taken from the request capacity the caller passes in.
  const uint32_t room = room_of(*ctx->requestLength, path.chain);
  uint8_t* source = nullptr;
  uint32_t offset = 0;
  Bytes data;
  bytes::Writer w(&data);
  Split sp;
  sp.count = length;

  // A class 0x6A read-modify-write sends length OR-mask words then as many AND-mask words, counted
  // in bytes; length 2 gives a count of 8 followed by four words, and the request is never split.
  if (cls == 0x6A && service == kReadModifyWrite) {
    uint32_t orm[kCmMaskWords], andm[kCmMaskWords];
    if (!cm_GetOrMasks(s, orm) || !cm_GetAndMasks(s, andm)) return CM_MISSING_ITEM;
    // Only logged: the length check below is what refuses.
    if (4u * length > kCmMaskBytesLimit) {
      LogTextNewLine("ERROR: Length param too large!");
      checkpoint();
    }
    // Both mask arrays hold kCmMaskWords words, so a longer length would read past them.
    if (length > kCmMaskWords) return CM_MISSING_ITEM;  // the masks hold three words each
    w.write<uint16_t>(uint16_t(4 * length));
    for (uint16_t i = 0; i < length; ++i) w.write<uint32_t>(orm[i]);
    for (uint16_t i = 0; i < length; ++i) w.write<uint32_t>(andm[i]);
    return finish_write(send(service, path.chain, data, ctx), sp, length);
  }
  // A class 0x6A write carries the type, the element count and the element bytes, split by how
  // many elements fit the room.
  if (cls == 0x6A) {
    uint16_t type = 0, bpe = 0;
    if (!cm_GetType(s, &type) || !cm_GetDataAddress(s, &source) || !source) return CM_MISSING_ITEM;
    // Only the low 12 bits of the type are sent.
    type &= 0x0FFF;
    if (cm_GetOffset32(s, &offset) && !as_FindIOISegment(path.chain, IOI_ELEMENT))
      as_WriteElementLongToFLT(path.chain, offset, IOI_SELECT_TAIL);
    cm_GetBytesPerElement(s, &bpe);
    const uint16_t decoded = type_size(type);
    const uint32_t element = bpe ? bpe : decoded;
    if (bpe && bpe != decoded) checkpoint();
    if (element == 0) return CM_MISSING_ITEM;
    // With room 400, 4-byte elements and length 150, 100 elements go in the first part.
    sp = split(length, room / element);
    // Not even one element fits: no part is built.
    if (sp.count == 0 && length > 0) return CM_FIRST_PART_NOT_BUILT;
    const uint64_t size = uint64_t(sp.count) * element;
    if (size > kCmWriteDataCheckLimit) checkpoint();
    w.write<uint16_t>(type);
    w.write<uint16_t>(uint16_t(sp.count));
    if (!append_data(w, source, size)) return CM_FIRST_PART_NOT_BUILT;
    as_SetTailTargetClass(path.chain, cls);
    return finish_write(send(service, path.chain, data, ctx), sp, length);
  }
  if (!cm_GetDataAddress(s, &source) || !source) return CM_MISSING_ITEM;
  // Other classes count 4-byte words unless a case below says otherwise.
  uint32_t unit = 4;  // bytes per counted unit
  switch (cls) {
    case 0x6C:
      cm_GetOffset32(s, &offset);
      unit = 1;
      // Class 0x6C counts bytes; 6 bytes of room go to the u32 offset and u16 count.
      sp = split(length, room > 6 ? room - 6 : 0);
      break;
    case 0x6E:
      cm_GetOffset32(s, &offset);
      // Class 0x6E fits whole words in the room less 6: room 407 gives 401, cut to 400, so 100
      // words.
      sp = split(length, room > 6 ? ((room - 6) & ~3u) / 4 : 0);
      break;
    case 0x72:
      // With a memory address, class 0x72 writes by address under the kRevisionRead service.
      if (hasAddress) {
        cm_GetMemoryAddress(s, &offset);
        service = kRevisionRead;
      } else {
        cm_GetOffset32(s, &offset);
      }
      sp = split(length, room / 4);
      // A Memory Write of kCmMemoryWriteWordLimit words or more is refused after a checkpoint.
      if (!hasAddress && sp.count >= kCmMemoryWriteWordLimit) {
        checkpoint();
        return kCmUnreadableReply;
      }
      break;
    case 0x8E:
      if (!cm_GetMemoryAddress(s, &offset)) return CM_MISSING_ITEM;
      sp = split(length, room / 4);
      break;
    // Other classes send the whole length without splitting.
    default: cm_GetOffset32(s, &offset); break;
  }
  if (sp.count == 0 && length > 0) return CM_FIRST_PART_NOT_BUILT;
  if (cls == 0x6C || cls == 0x6E || cls == 0x72 || cls == 0x8E) as_SetTailTargetClass(path.chain, cls);
  w.write<uint32_t>(offset);
  w.write<uint16_t>(uint16_t(sp.count));
  // The data bytes are the count times the unit size.
  if (!append_data(w, source, uint64_t(sp.count) * unit)) return CM_FIRST_PART_NOT_BUILT;
  return finish_write(send(service, path.chain, data, ctx), sp, length);
}

// Moves the caller's store past the part just written, using the count read back from the request
// that was sent, so it must follow a cm_WriteData16 part whose reply is in ctx.
extern "C" CmStatus cm_WriteData16Continue(QxIOI* ioi, RWDItemStore* store, CmMsgContext* ctx) {
  if (!ctx || !store || !ioi) return CM_MISSING_ITEM;
  const uint16_t cls = as_ReadClassFromFLT(ioi, IOI_SELECT_TAIL);
  const bool hasAddress = cm_CheckMemoryAddress(store);
  // The service only selects the mask row; read-modify-writes are never split, so they have no
  // continuation.
  const uint8_t service = (cls == 0x72 && !hasAddress) ? kMemoryWrite : kWrite;
  if (const CmStatus c = check_items(cls, service, store->firstMask); c != CM_SUCCESS) return c;
  if (!reply_ok(ctx)) return CM_SPLIT_CANNOT_CONTINUE;
  const bool known = cls == 0x6A || cls == 0x6C || cls == 0x6E || cls == 0x72 || cls == 0x8E;
  // For classes that are not split there is nothing to move on.
  if (!known) return CM_SUCCESS;
  uint16_t count = 0;
  // The count sits 2 bytes further in for class 0x6A, after its type, and 4 bytes further for the
  // others, after their offset.
  if (!sent_count(ctx, cls == 0x6A ? 2 : 4, &count)) return kCmUnreadableReply;
  // A part larger than what remains cannot have come from this store.
  if (count > store->length) return kCmUnreadableReply;
  uint32_t advance = 4u * count;
  // Class 0x6A advances the path's tail element by the count and the data address by the count
  // times the element size.
  if (cls == 0x6A) {
    const uint32_t tail = as_ReadElementLongFromFLT(ioi, IOI_SELECT_TAIL);
    if (tail != as_ReadElementLongFromFLT(ioi, IOI_SELECT_FIRST)) checkpoint();
    as_WriteElementLongToFLT(ioi, tail + count, IOI_SELECT_TAIL);
    const uint32_t element = store->bytesPerElement && cm_CheckBytesPerElement(store) ? store->bytesPerElement
                                                                                      : type_size(store->type & 0x0FFF);
    advance = element * count;
    cm_SetType(store, store->type);
  } else if (cls == 0x6C) {
    // Class 0x6C moves offset and data address by the count in bytes.
    advance = count;
    cm_SetOffset32(store, store->offset + count);
  } else if (hasAddress && (cls == 0x72 || cls == 0x8E)) {
    // Writes by memory address move the address by 4 bytes per word.
    cm_SetMemoryAddress(store, store->memoryAddress + 4u * count);
  } else {
    // Otherwise the offset moves in words, e.g. 100 words move it by 100 and the data address by
    // 400.
    cm_SetOffset32(store, store->offset + count);
  }
  // The remaining length always drops by the count.
  cm_SetLength32(store, store->length - count);
  cm_SetDataAddress(store, store->dataAddress + advance);
  return CM_SUCCESS;
}

// Builds an offset write (or File Write) whose counts are in bytes; class 0x6A also carries a
// log-change byte and the symbol operand.
extern "C" CmStatus cm_OffsetWriteData16(QxIOI* ioi, const RWDItemStore* store, CmMsgContext* ctx) {
  if (!context_ok(ctx)) return CM_MISSING_ITEM;
  zc::IoiCopy path(ioi);
  if (!path.chain) return CM_NO_MEMORY;
  RwdCopy copy(store);
  if (!copy.store) return CM_NO_MEMORY;
  RWDItemStore* s = copy.store;
  const uint16_t cls = as_ReadClassFromFLT(path.chain, IOI_SELECT_TAIL);
  const bool file = cls == 0x331 || cls == 0x332;
  const bool masks = cm_CheckOrMasks(s) || cm_CheckAndMasks(s);
  const uint8_t service = file ? kFileWrite : masks ? kOffsetReadModifyWrite : kOffsetWrite;
  uint16_t given = s->firstMask;
  // For class 0x6A the log-change and symbol items are optional, so they are left out of the mask
  // check.
  if (cls == 0x6A) given &= uint16_t(~(RWD_LOG_CHANGE_VALUE | RWD_SYMBOL_OPERAND));
  if (const CmStatus c = check_items(cls, service, given); c != CM_SUCCESS) return c;
  uint16_t length = 0;
  if (!cm_GetLength(s, &length)) return CM_MISSING_ITEM;
  if (cls != 0x6A && cls != 0x31A && !file) return CM_CLASS_NOT_SERVED;
  const uint32_t room = room_of(*ctx->requestLength, path.chain);
  uint32_t offset = 0;
  cm_GetOffset32(s, &offset);
  Bytes data;
  bytes::Writer w(&data);
  Split sp;
  sp.count = length;
  // The masked form sends length bytes of each mask, at most the 12 bytes the arrays hold, and is
  // never split.
  if (cls == 0x6A && service == kOffsetReadModifyWrite) {
    uint32_t orm[kCmMaskWords], andm[kCmMaskWords];
    if (!cm_GetOrMasks(s, orm) || !cm_GetAndMasks(s, andm)) return CM_MISSING_ITEM;
    if (length > sizeof orm) return CM_MISSING_ITEM;  // the masks hold twelve bytes each
    uint8_t change = 0;
    cm_GetLogChangeValue(s, &change);
    const Bytes symbol = symbol_bytes(s);
    // Layout: u32 offset, log-change byte, u16 length, OR bytes, AND bytes, then the symbol.
    w.write<uint32_t>(offset);
    w.write<uint8_t>(change);
    w.write<uint16_t>(length);
    w.write_bytes(orm, length);
    w.write_bytes(andm, length);
    w.write_bytes(symbol.data(), symbol.size());
    return finish_write(send(service, path.chain, data, ctx), sp, length);
  }
  uint8_t* source = nullptr;
  if (!cm_GetDataAddress(s, &source) || !source) return CM_MISSING_ITEM;
  Bytes symbol;
  uint8_t change = 0;
  if (cls == 0x6A) {
    cm_GetLogChangeValue(s, &change);
    symbol = symbol_bytes(s);
  }
  // The symbol operand travels in every part: it takes room too.
  const uint32_t fixed = 10 + uint32_t(symbol.size());
  // 10 bytes are reserved beside the symbol: room 200 with a 6-byte symbol leaves 184 data bytes.
  sp = split(length, room > fixed ? room - fixed : 0);
  if (sp.count == 0 && length > 0) return CM_FIRST_PART_NOT_BUILT;
  w.write<uint32_t>(offset);
  if (cls == 0x6A) w.write<uint8_t>(change);
  w.write<uint16_t>(uint16_t(sp.count));
  // Offset writes count single bytes.
  if (!append_data(w, source, sp.count)) return CM_FIRST_PART_NOT_BUILT;
  w.write_bytes(symbol.data(), symbol.size());
  return finish_write(send(service, path.chain, data, ctx), sp, length);
}

// Moves the store past an offset write part by the byte count that was sent.
extern "C" CmStatus cm_OffsetWriteData16Continue(QxIOI* ioi, RWDItemStore* store, CmMsgContext* ctx) {
  if (!ctx || !store || !ioi) return CM_MISSING_ITEM;
  const uint16_t cls = as_ReadClassFromFLT(ioi, IOI_SELECT_TAIL);
  const bool file = cls == 0x331 || cls == 0x332;
  const uint8_t service = file ? kFileWrite : kOffsetWrite;
  uint16_t given = store->firstMask;
  if (cls == 0x6A) given &= uint16_t(~(RWD_LOG_CHANGE_VALUE | RWD_SYMBOL_OPERAND));
  if (const CmStatus c = check_items(cls, service, given); c != CM_SUCCESS) return c;
  if (!reply_ok(ctx)) return CM_SPLIT_CANNOT_CONTINUE;
  if (cls != 0x6A && cls != 0x31A && !file) return CM_CLASS_NOT_SERVED;
  uint16_t count = 0;
  // In a class 0x6A request the count follows the offset and the log-change byte, 5 bytes in.
  if (!sent_count(ctx, cls == 0x6A ? 5 : 4, &count)) return kCmUnreadableReply;
  if (count > store->length) return kCmUnreadableReply;
  cm_SetLength32(store, store->length - count);
  cm_SetDataAddress(store, store->dataAddress + count);
  // Class 0x31A keeps its offset; only length and data address move.
  if (cls != 0x31A) cm_SetOffset32(store, store->offset + count);
  return CM_SUCCESS;
}

// ---- Multiple data points ----

namespace {

// The kinds a list of reads accepts.
bool read_kind(uint16_t kind) {
  return kind == kPointReadData || kind == kPointGetAttributeList || kind == kPointOffsetRead;
}
// The kinds a list of writes accepts.
bool write_kind(uint16_t kind) {
  return kind == kPointWriteData || kind == kPointSetAttributeList || kind == kPointOffsetWrite;
}

// Collects embedded requests while they fit one packet of the capacity.
struct Packer {
  // Request capacity of the whole Multiple Service packet.
  uint32_t capacity;
  std::vector<Bytes> requests;
  uint64_t packed = 0;
  // false: the request does not fit beside those packed.
  bool add(const uint8_t* request, uint32_t size) {
    // The header counts the packet header, the u16 count and one u16 offset for each request
    // including this one.
    const uint64_t header = kCmMultipleHeaderSize + 2 + 2ull * (requests.size() + 1);
    // A refused request leaves the packer unchanged.
    if (header + packed + size > capacity) return false;
    requests.emplace_back(request, request + size);
    packed += size;
    return true;
  }
};

}  // namespace

// Builds one Multiple Service packet of read points, resuming after the points the merged reply
// already answers; CM_PACKET_FULL tells the caller that points remain for another packet.
extern "C" CmStatus cm_ReadMultipleDataPoints16(const QxDataPoint* points, uint16_t count, CmMsgContext* ctx) {
  if (!context_ok(ctx) || (!points && count)) return CM_MISSING_ITEM;
  for (uint16_t i = 0; i < count; ++i) {
    if (!read_kind(points[i].kind)) return CM_CLASS_NOT_SERVED;  // a list of reads takes reads only
  }
  const uint32_t capacity = *ctx->requestLength;
  uint32_t first = 0;
  const uint8_t* embedded = nullptr;
  uint32_t embeddedLength = 0;
  // Resumes after a partial transfer or an embedded error, when a merged reply is held.
  const bool partial = ctx->status && (*ctx->status == kCmPartialTransfer || *ctx->status == kCmStatusEmbeddedError);
  if (partial && ctx->accumulated && *ctx->accumulated && ctx->accumulatedLength) {
    const uint8_t* merged = *ctx->accumulated;
    const uint32_t mergedLength = *ctx->accumulatedLength;
    Multiple m;
    if (!parse_multiple(merged, mergedLength, &m) || m.replies.empty()) return kCmUnreadableReply;
    const uint32_t held = uint32_t(m.replies.size());
    // A last reply that is still partial makes its point the first again, with that reply handed
    // to its builder as the held reply; otherwise the first point not yet answered comes next.
    // Three replies with the last partial start at point 2.
    if (reply_status(m.replies.back()) == kCmPartialTransfer) {
      first = held - 1;
      const uint32_t at = mergedLength - uint32_t(m.replies.back().size());
      embedded = merged + at;
      embeddedLength = mergedLength - at;
    } else {
      first = held;
    }
    // The merged reply names points of the caller's list only.
    if (first >= count) return kCmUnreadableReply;
  }
  // Each point is built into scratch through its own context, with the full capacity as its
  // request length.
  Packer packer{capacity, {}, 0};
  Bytes scratch(capacity ? capacity : 1);
  CmStatus result = CM_SUCCESS;
  for (uint32_t i = first; i < count; ++i) {
    const QxDataPoint& p = points[i];
    uint16_t status = 0;
    uint8_t* view = nullptr;
    uint32_t viewLength = 0, owned = 0, size = capacity;
    if (i == first && embedded) {
      status = kCmPartialTransfer;
      view = const_cast<uint8_t*>(embedded);
      viewLength = embeddedLength;
    }
    // Each builder sees its own status and owned flag, so none of the caller's context is touched.
    CmMsgContext one{&status, scratch.data(), nullptr, &view, &size, nullptr, &viewLength, &owned};
    CmStatus built = CM_MISSING_ITEM;
    switch (p.kind) {
      case kPointReadData: built = cm_ReadData16(p.ioi, static_cast<const RWDItemStore*>(p.item), &one); break;
      case kPointOffsetRead: built = cm_OffsetReadData16(p.ioi, static_cast<const RWDItemStore*>(p.item), &one); break;
      case kPointGetAttributeList: built = cm_GetAttributesList(p.ioi, static_cast<uint16_t*>(p.item), &one); break;
    }
    // A point too large beside those already packed waits for the next packet.
    if (built == CM_REQUEST_TOO_LARGE && !packer.requests.empty()) {
      result = CM_PACKET_FULL;
      break;
    }
    if (built != CM_SUCCESS) {
      // A point too large on its own reports the size a packet holding it would need.
      if (built == CM_REQUEST_TOO_LARGE) *ctx->requestLength = kCmMultipleHeaderSize + 4 + size;
      return built;
    }
    // A built point that does not fit beside the others ends the packet; a lone one reports its
    // needed size.
    if (!packer.add(scratch.data(), size)) {
      if (packer.requests.empty()) {
        *ctx->requestLength = kCmMultipleHeaderSize + 4 + size;
        return CM_REQUEST_TOO_LARGE;
      }
      result = CM_PACKET_FULL;
      break;
    }
  }
  // Whatever was packed is laid into the caller's request.
  const CmStatus laid = zc::pack_multiple_service(packer.requests, ctx->request, ctx->requestLength);
  return laid != CM_SUCCESS ? laid : result;
}

// Merges one Multiple Service reply into the merged reply, joining a held partial reply with its
// continuation, and reports how many points are answered and whether the last one is still
// partial.
extern "C" CmStatus cm_AccumulateReadMultipleDataPointsReply(CmMsgContext* ctx, uint32_t* answered,
                                                             uint16_t* lastStatus) {
  if (!merge_context_ok(ctx)) return CM_MISSING_ITEM;
  const uint8_t* reply = ctx->reply;
  const uint32_t length = *ctx->replyLength;
  const uint8_t general = length > 2 ? reply[2] : 0;
  *ctx->status = general;
  const bool firstPacket = !*ctx->accumulated;
  // On the first packet these statuses are returned as they are; the counts are filled only for
  // status 12.
  if (firstPacket && (general == zq::cip::kServiceNotSupported || general == kGeneralStatusNoConnection)) {
    if (general == kGeneralStatusNoConnection) {
      if (answered) *answered = 0;
      if (lastStatus) *lastStatus = kGeneralStatusNoConnection;
    }
    return general;
  }
  // A first reply with nothing after its header reports its status, or kCmEmptyReplyStatus when
  // that is 0.
  if (firstPacket && length <= kCmReplyHeaderSize) {
    const CmStatus st = general ? general : kCmEmptyReplyStatus;
    if (answered) *answered = 0;
    if (lastStatus) *lastStatus = st;
    return st;
  }
  Multiple packet;
  // The packet is parsed before anything in the context changes.
  if (!parse_multiple(reply, length, &packet)) return kCmUnreadableReply;
  // An embedded error keeps only the replies up to the first partial one.
  if (general == kCmStatusEmbeddedError) walk_embedded(&packet);

  Multiple merged;
  if (firstPacket) {
    merged = std::move(packet);
  } else {
    if (!parse_multiple(*ctx->accumulated, *ctx->accumulatedLength, &merged)) return kCmUnreadableReply;
    size_t next = 0;
    // The packet's first reply continues the held partial one only when the last held reply is
    // partial.
    if (!merged.replies.empty() && reply_status(merged.replies.back()) == kCmPartialTransfer &&
        !packet.replies.empty()) {
      // The packet's first reply continues the held partial one.
      Bytes& held = merged.replies.back();
      const Bytes& more = packet.replies.front();
      const uint32_t heldData = 2 + status_block(held.data(), uint32_t(held.size()));
      uint32_t moreData = 2 + status_block(more.data(), uint32_t(more.size()));
      // Get Attribute List parts add their counts, e.g. 3 and 2 give 5, and the second count is
      // not copied.
      if (held[0] == kGetAttributeListReply) {
        uint16_t heldCount = 0, moreCount = 0;
        if (!bytes::load(held, heldData, &heldCount) || !bytes::load(more, moreData, &moreCount))
          return kCmUnreadableReply;
        bytes::store<uint16_t>(held, heldData, uint16_t(heldCount + moreCount));
        moreData += 2;
      }
      // The joined reply takes the status of its newest part.
      held[2] = more[2];
      held.insert(held.end(), more.begin() + moreData, more.end());
      next = 1;
    }
    for (size_t i = next; i < packet.replies.size(); ++i) merged.replies.push_back(std::move(packet.replies[i]));
    // The merged head takes the packet's general status.
    merged.head[2] = packet.head[2];
  }
  // Each merged reply answers one point, including a partial one.
  if (answered) *answered = uint32_t(merged.replies.size());
  if (lastStatus)
    *lastStatus =
        !merged.replies.empty() && reply_status(merged.replies.back()) == kCmPartialTransfer ? kCmPartialTransfer : 0;
  uint32_t overflow = 0, dataLength = 0;
  const Bytes out = build_multiple(merged, &overflow, &dataLength);
  if (const CmStatus st = set_merged(ctx, out); st != CM_SUCCESS) return st;
  // The merged reply is stored even when an offset overflowed; the caller gets CM_PACKET_FULL with
  // the overflow status in ctx->status.
  if (overflow) {
    LogTextNewLine(
        zc::format("\r\nERROR - 16 bit offset (%d) too large! Data Length = %d bytes", int(overflow), int(dataLength))
            .c_str());
    LogTextNewLine("Use Lower RMDP Offset Threshold value\r\n\r\n");
    *ctx->status = kCmOffsetOverflowStatus;
    return CM_PACKET_FULL;
  }
  return CM_SUCCESS;
}

// Builds one Multiple Service packet of write points; a Set Attribute List point can be resumed at
// an entry index passed through resume.
extern "C" CmStatus cm_WriteMultipleDataPoints(const QxDataPoint* points, uint16_t count, CmMsgContext* ctx,
                                               uint16_t* resume) {
  if (!context_ok(ctx) || (!points && count)) return CM_MISSING_ITEM;
  for (uint16_t i = 0; i < count; ++i) {
    if (!write_kind(points[i].kind)) return CM_CLASS_NOT_SERVED;  // a list of writes takes writes only
  }
  const uint32_t capacity = *ctx->requestLength;
  // Without a resume pointer every list starts at its first entry.
  const uint16_t resumeAt = resume ? *resume : 0;
  Packer packer{capacity, {}, 0};
  Bytes scratch(capacity ? capacity : 1);
  CmStatus result = CM_SUCCESS;
  for (uint16_t i = 0; i < count; ++i) {
    const QxDataPoint& p = points[i];
    uint16_t status = 0;
    uint8_t* none = nullptr;
    uint32_t noneLength = 0, owned = 0, size = capacity;
    CmMsgContext one{&status, scratch.data(), nullptr, &none, &size, nullptr, &noneLength, &owned};
    CmStatus built = CM_MISSING_ITEM;
    bool endsPacket = false;
    uint16_t sentNow = 0;
    switch (p.kind) {
      case kPointWriteData: built = cm_WriteData16(p.ioi, static_cast<const RWDItemStore*>(p.item), &one); break;
      case kPointOffsetWrite:
        built = cm_OffsetWriteData16(p.ioi, static_cast<const RWDItemStore*>(p.item), &one);
        break;
      case kPointSetAttributeList: {
        const uint16_t* list = static_cast<const uint16_t*>(p.item);
        if (!list) break;
        // A resume index beyond the list cannot come from this list.
        if (resumeAt >= list[0] && resumeAt != 0) return kCmUnreadableReply;
        // A list is its count followed by its entries; resuming at 2 turns {5, a, b, c, d, e} into
        // {3, c, d, e}.
        std::vector<uint16_t> rest(list + resumeAt, list + 1 + list[0]);
        rest[0] = uint16_t(list[0] - resumeAt);
        built = cm_SetAttributesList(p.ioi, rest.data(), p.values, image_size(p.ioi), &sentNow, scratch.data(), &size);
        // A resumed list or one not sent whole is the last point of its packet.
        endsPacket = resumeAt != 0 || (built == CM_SUCCESS && sentNow < rest[0]);
        break;
      }
    }
    // A write that must be split is not packed; it waits for a packet of its own.
    if (built != CM_SUCCESS) {
      // A point that cannot be built ends the packet without it.
      if (packer.requests.empty()) return built == CM_REQUEST_TOO_LARGE ? CmStatus(CM_FIRST_PART_NOT_BUILT) : built;
      // Too large or not built ends the packet at this point; any other error is returned at once
      // and the points already packed are dropped.
      result = (built == CM_REQUEST_TOO_LARGE || built == CM_FIRST_PART_NOT_BUILT) ? CmStatus(CM_PACKET_FULL) : built;
      if (result != CM_PACKET_FULL) return result;
      break;
    }
    // A point that does not fit beside those packed waits for the next packet.
    if (!packer.add(scratch.data(), size)) {
      if (packer.requests.empty()) return CM_FIRST_PART_NOT_BUILT;
      result = CM_PACKET_FULL;
      break;
    }
    // The resume index becomes the number of entries this point sent when it sent fewer than it
    // was offered, else 0.
    if (p.kind == kPointSetAttributeList && resume) {
      const uint16_t offered = uint16_t(static_cast<const uint16_t*>(p.item)[0] - resumeAt);
      *resume = sentNow < offered ? sentNow : 0;
    }
    // Nothing follows a point that ends the packet.
    if (endsPacket) break;
  }
  // The packet is laid out from the points collected, and its error takes precedence over
  // CM_PACKET_FULL.
  const CmStatus laid = zc::pack_multiple_service(packer.requests, ctx->request, ctx->requestLength);
  return laid != CM_SUCCESS ? laid : result;
}

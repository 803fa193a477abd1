#include "comm/messages/resume.h"

#include <cstring>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/aslog.h"
#include "comm/core/ioipath.h"
#include "comm/core/numfmt.h"
#include "comm/messages/generic.h"
#include "comm/messages/requests.h"
#include "formats/bytes.h"

namespace {

namespace bytes = zq::bytes;

constexpr uint32_t kStatusAt = 2;     // general status byte of a reply
constexpr uint32_t kWordCountAt = 3;  // its extended status word count
constexpr uint32_t kAddressWordSize = 4;
constexpr uint8_t kInstancesListService = 0x4B;
constexpr uint8_t kReadRegionsService = 0x4C;
constexpr uint8_t kReadRegionByIdService = 0x52;
constexpr uint8_t kNeutralTextService = 0x58;
constexpr uint8_t kTagMappingService = 0x58;
constexpr uint8_t kTagEntryEnd = 0x80;

bool context_ok(const CmMsgContext* ctx) { return ctx && ctx->request && ctx->requestLength; }

CmStatus send(uint8_t service, QxIOI* path, const std::vector<uint8_t>& data, const CmMsgContext* ctx) {
  if (!path) return CM_NO_MEMORY;
  const CmStatus result =
      zc::cm_send_data(service, path, data.data(), uint32_t(data.size()), ctx->request, ctx->requestLength);
  as_FreeIOI(path);
  return result;
}

// The data of the merged reply when a partial reply is pending; false when
// it is missing or cannot be read.
bool pending_data(const CmMsgContext* ctx, zc::ReplyHeader* view, const uint8_t** merged) {
  uint32_t length = 0;
  *merged = zc::merged_reply(ctx, &length);
  return *merged && zc::read_reply(*merged, length, view);
}

bool is_region_mark(uint32_t word) {
  const uint8_t top = uint8_t(word >> 24);
  return top == 0x78 || top == 0x7D || top == 0x7E || top == 0x7F;
}

void set_status(const CmMsgContext* ctx, uint16_t status) {
  if (ctx->status) *ctx->status = status;
}

// The packet of a context read within its length; a packet too short is
// refused and marks the status word so that no resume follows.
bool packet_of(const CmMsgContext* ctx, zc::ReplyHeader* view) {
  const uint32_t length = ctx->replyLength ? *ctx->replyLength : 0;
  if (!zc::read_reply(ctx->reply, length, view)) {
    set_status(ctx, kCmUnreadableReply);
    return false;
  }
  set_status(ctx, view->generalStatus);
  return true;
}

bool accumulator_ok(const CmMsgContext* ctx) {
  return ctx && ctx->accumulated && ctx->accumulatedLength && ctx->accumulatedOwned;
}

// The list merge shared by the instance and tag mapping lists; skip: the
// leading data bytes of a later packet that repeat what is held.
CmStatus merge_list(const CmMsgContext* ctx, uint32_t skip) {
  if (!accumulator_ok(ctx)) return CM_MISSING_ITEM;
  zc::ReplyHeader packet;
  if (!packet_of(ctx, &packet)) return kCmUnreadableReply;
  const uint8_t* reply = ctx->reply;
  uint32_t heldLength = 0;
  const uint8_t* held = zc::merged_reply(ctx, &heldLength);
  bool ok = true;
  if (!held || (packet.generalStatus != 0 && packet.generalStatus != kCmPartialTransfer)) {
    ok = zc::replace_merged(ctx, {{reply, packet.length}});  // the failing reply is what the caller sees
  } else {
    zc::ReplyHeader merged;
    if (!zc::read_reply(held, heldLength, &merged)) return kCmUnreadableReply;
    uint8_t header[kCmReplyHeaderSize];
    zc::success_header(held, header);
    const uint32_t drop = packet.dataSize() < skip ? packet.dataSize() : skip;
    ok = zc::replace_merged(ctx, {{header, kCmReplyHeaderSize},
                                  {held + merged.dataAt, merged.dataSize()},
                                  {reply + packet.dataAt + drop, packet.dataSize() - drop}});
  }
  if (!ok) {
    set_status(ctx, CM_MERGE_NO_MEMORY);
    return CM_NO_MEMORY;
  }
  return CM_SUCCESS;
}

}  // namespace

namespace zc {

bool read_reply(const uint8_t* reply, uint32_t length, ReplyHeader* view) {
  if (!reply || length < kCmReplyHeaderSize) return false;
  uint8_t status = 0;
  const uint16_t block = as_DecodeReplyStatus(&status, reply + kStatusAt, length - kStatusAt);
  if (block == 0) return false;
  view->generalStatus = status;
  view->dataAt = kStatusAt + block;
  view->length = length;
  return true;
}

const uint8_t* merged_reply(const CmMsgContext* ctx, uint32_t* length) {
  *length = 0;
  if (!ctx || !ctx->accumulated || !*ctx->accumulated || !ctx->accumulatedLength) return nullptr;
  *length = *ctx->accumulatedLength;
  return *length ? *ctx->accumulated : nullptr;
}

bool partial_pending(const CmMsgContext* ctx) { return ctx->status && *ctx->status == kCmPartialTransfer; }

bool replace_merged(const CmMsgContext* ctx, std::initializer_list<Part> parts) {
  uint64_t total = 0;
  for (const Part& p : parts) total += p.size;
  uint8_t* fresh = total && total <= UINT32_MAX ? static_cast<uint8_t*>(as_alloc(uint32_t(total))) : nullptr;
  if (fresh) {
    uint32_t at = 0;
    for (const Part& p : parts) {
      if (p.size) std::memcpy(fresh + at, p.data, p.size);
      at += p.size;
    }
  }
  if (*ctx->accumulated && *ctx->accumulatedOwned == 1 && *ctx->accumulatedLength)
    as_free(*ctx->accumulated, *ctx->accumulatedLength);
  *ctx->accumulated = fresh;
  *ctx->accumulatedLength = fresh ? uint32_t(total) : 0;
  *ctx->accumulatedOwned = fresh ? 1 : 0;
  return fresh != nullptr;
}

void success_header(const uint8_t* reply, uint8_t out[4]) {
  out[0] = reply[0];
  out[1] = reply[1];
  out[kStatusAt] = 0;
  out[kWordCountAt] = 0;
}

}  // namespace zc

extern "C" {

CmStatus cm_ReadRegionsInternal(uint16_t cc, uint16_t ci, uint16_t routine, uint16_t firstRegion, uint16_t regionCount,
                                const CmMsgContext* ctx) {
  if (!context_ok(ctx)) return CM_MISSING_ITEM;
  uint32_t resumeWord = 0;
  if (zc::partial_pending(ctx)) {
    zc::ReplyHeader view;
    const uint8_t* merged = nullptr;
    if (!pending_data(ctx, &view, &merged)) return kCmUnreadableReply;
    // The words are counted from the first data byte: a partial reply may
    // carry extended status words, which would put every word counted from
    // the header off its boundary (and the merge drops them with the next
    // packet, so the count would move between continuations).
    uint32_t marks = 0, running = 1;
    for (uint32_t at = view.dataAt; at + 4 <= view.length; at += 4) {
      const uint32_t word = bytes::get<uint32_t>(std::span<const uint8_t>(merged, view.length), at);
      if (is_region_mark(word)) {
        ++marks;
        running = 1;
      } else {
        ++running;
      }
    }
    if (running > kCmRegionWordCountWarning) as_DebugCheckpoint("STEP; SHOW CALLS");
    // The request starts again in the last region begun; it must lie inside
    // the caller's range and the word count inside its field.
    if (marks == 0 || running > UINT16_MAX) return kCmUnreadableReply;
    const uint32_t advance = marks - 1;
    if (regionCount != 0 && advance >= regionCount) return kCmUnreadableReply;
    if (uint32_t(firstRegion) + advance > UINT16_MAX) return kCmUnreadableReply;
    firstRegion = uint16_t(firstRegion + advance);
    if (regionCount != 0) regionCount = uint16_t(regionCount - advance);
    resumeWord = running;
  }
  std::vector<uint8_t> data;
  bytes::Writer w(&data);
  w.write<uint16_t>(firstRegion);
  w.write<uint16_t>(regionCount);
  w.write<uint16_t>(uint16_t(resumeWord));
  return send(kReadRegionsService, cm_RoutineIOI(cc, ci, routine, 1), data, ctx);
}

CmStatus cm_ReadRegionByIDInternal(uint16_t cc, uint16_t ci, uint16_t routine, uint32_t first, uint32_t second,
                                   const CmMsgContext* ctx) {
  if (!context_ok(ctx)) return CM_MISSING_ITEM;
  uint32_t resume = 0;
  if (zc::partial_pending(ctx)) {
    zc::ReplyHeader view;
    const uint8_t* merged = nullptr;
    if (!pending_data(ctx, &view, &merged) || view.dataSize() < kAddressWordSize) return kCmUnreadableReply;
    resume = (view.dataSize() - kAddressWordSize) / 4;
    if (resume > UINT16_MAX) return kCmUnreadableReply;
  }
  std::vector<uint8_t> data;
  bytes::Writer w(&data);
  w.write<uint32_t>(first);
  w.write<uint16_t>(uint16_t(resume));
  w.write<uint32_t>(second);
  return send(kReadRegionByIdService, cm_RoutineIOI(cc, ci, routine, 0), data, ctx);
}

CmStatus cm_ReadNeutralTextByIDInternal(uint16_t cc, uint16_t ci, uint16_t routine, uint32_t first, uint32_t second,
                                        uint16_t third, const CmMsgContext* ctx) {
  if (!context_ok(ctx)) return CM_MISSING_ITEM;
  uint32_t resume = 0;
  if (zc::partial_pending(ctx)) {
    zc::ReplyHeader view;
    const uint8_t* merged = nullptr;
    if (!pending_data(ctx, &view, &merged) || view.dataSize() < kAddressWordSize) return kCmUnreadableReply;
    resume = view.dataSize() - kAddressWordSize;
    if (resume > UINT16_MAX) return kCmUnreadableReply;
  }
  std::vector<uint8_t> data;
  bytes::Writer w(&data);
  w.write<uint32_t>(first);
  w.write<uint16_t>(uint16_t(resume));
  w.write<uint32_t>(second);
  w.write<uint16_t>(third);
  return send(kNeutralTextService, cm_RoutineIOI(cc, ci, routine, 0), data, ctx);
}

CmStatus cm_GetInstancesList(QxIOI* ioi, const CmMsgContext* ctx) {
  if (!context_ok(ctx)) return CM_MISSING_ITEM;
  if (!ioi) return CM_NO_MEMORY;
  uint32_t last = 0;
  const bool resume = zc::partial_pending(ctx);
  if (resume) {
    zc::ReplyHeader view;
    const uint8_t* merged = nullptr;
    if (!pending_data(ctx, &view, &merged) || view.dataSize() < 4) return kCmUnreadableReply;
    last = bytes::get<uint32_t>(std::span<const uint8_t>(merged, view.length), view.length - 4);
    if (last > UINT16_MAX) return kCmUnreadableReply;  // a path instance is 16 bits
  }
  QxIOI* copy = as_CopyIOI(ioi);
  if (!copy) return CM_NO_MEMORY;
  if (resume && !as_WriteInstanceToFLT(copy, uint16_t(last), IOI_SELECT_TAIL)) {
    as_FreeIOI(copy);
    return CM_NO_MEMORY;
  }
  return send(kInstancesListService, copy, {}, ctx);
}

CmStatus cm_GetTagMappingList(uint16_t instance, uint16_t startEntry, const CmMsgContext* ctx) {
  if (!context_ok(ctx)) return CM_MISSING_ITEM;
  uint32_t start = startEntry;
  if (zc::partial_pending(ctx)) {
    zc::ReplyHeader view;
    const uint8_t* merged = nullptr;
    if (!pending_data(ctx, &view, &merged)) return kCmUnreadableReply;
    uint32_t entries = 0;
    for (uint32_t at = view.dataAt; at < view.length;) {
      const uint8_t n = merged[at];
      // An entry length with the top bit set, or an entry running past the
      // merged reply, ends the continuation.
      if (n & kTagEntryEnd) return kCmUnreadableReply;
      if (view.length - at - 1 < 2u * n) return kCmUnreadableReply;
      at += 1 + 2u * n;
      ++entries;
    }
    if (entries & 1) as_DebugCheckpoint("STEP; SHOW CALLS");
    start += entries / 2;
    if (start > UINT16_MAX) return kCmUnreadableReply;
  }
  QxIOI* path = as_CreateIOI(nullptr);
  if (path && (!as_SetIOIValue(path, kCmTagMappingClass, IOI_CLASS) || !as_SetIOIValue(path, instance, IOI_INSTANCE))) {
    as_FreeIOI(path);
    path = nullptr;
  }
  std::vector<uint8_t> data;
  bytes::Writer w(&data);
  w.write<uint16_t>(uint16_t(start));
  return send(kTagMappingService, path, data, ctx);
}

CmStatus cm_AccumulateInstancesListReply(const CmMsgContext* ctx) { return merge_list(ctx, 4); }

CmStatus cm_AccumulateTagMappingListReply(const CmMsgContext* ctx) { return merge_list(ctx, 0); }

CmStatus cm_AccumulateReadRegionsReply(const CmMsgContext* ctx, uint16_t skipExtraWord, uint32_t* address) {
  if (!accumulator_ok(ctx)) return CM_MISSING_ITEM;
  zc::ReplyHeader packet;
  if (!packet_of(ctx, &packet)) return kCmUnreadableReply;
  const uint8_t* reply = ctx->reply;
  const std::span<const uint8_t> bytesOf(reply, packet.length);
  uint32_t heldLength = 0;
  const uint8_t* held = zc::merged_reply(ctx, &heldLength);
  bool ok = true;
  if (!held) {
    if (packet.dataSize() <= kAddressWordSize) {
      if (address) *address = 0;
      ok = zc::replace_merged(ctx, {{reply, packet.length}});
    } else {
      // The address word goes to the caller; what follows it is kept (also
      // when the data is exactly two words long).
      if (address) *address = bytes::get<uint32_t>(bytesOf, packet.dataAt);
      ok = zc::replace_merged(ctx, {{reply, packet.dataAt},
                                    {reply + packet.dataAt + kAddressWordSize, packet.dataSize() - kAddressWordSize}});
    }
  } else if (packet.generalStatus != 0 && packet.generalStatus != kCmPartialTransfer) {
    // The failing packet's header and status block, zero-filled to the
    // packet's length less its address word.
    const uint32_t size = packet.dataSize() > kAddressWordSize ? packet.length - kAddressWordSize : packet.length;
    std::vector<uint8_t> zeros(size - packet.dataAt, 0);
    ok = zc::replace_merged(ctx, {{reply, packet.dataAt}, {zeros.data(), uint32_t(zeros.size())}});
  } else {
    zc::ReplyHeader merged;
    if (!zc::read_reply(held, heldLength, &merged)) return kCmUnreadableReply;
    if (address && packet.dataSize() >= kAddressWordSize) *address = bytes::get<uint32_t>(bytesOf, packet.dataAt);
    uint32_t drop = kAddressWordSize + (skipExtraWord ? 4 : 0);
    if (drop > packet.dataSize()) drop = packet.dataSize();
    uint8_t header[kCmReplyHeaderSize];
    zc::success_header(held, header);
    ok = zc::replace_merged(ctx, {{header, kCmReplyHeaderSize},
                                  {held + merged.dataAt, merged.dataSize()},
                                  {reply + packet.dataAt + drop, packet.dataSize() - drop}});
  }
  if (!ok) {
    set_status(ctx, CM_MERGE_NO_MEMORY);
    return CM_MERGE_NO_MEMORY;
  }
  return CM_SUCCESS;
}

}  // extern "C"

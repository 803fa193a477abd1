// Services a controller answers in parts (general status 6): the builders
// that work out from the merged reply so far where the next request starts,
// and the accumulators that merge each reply packet into one reply. Both
// take the message's CmMsgContext.
//
// Every merged reply and packet is read within its length: a packet shorter
// than its 4-byte header and status block, or a merged reply that does not
// hold the position a builder must resume from, is refused with
// kCmUnreadableReply and nothing is built or merged. A resume position that
// would leave the caller's range (or a 16-bit field) is refused the same way.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "comm/core/ioi.h"
#include "comm/messages/cmstatus.h"

// An accumulator here that refuses a packet writes kCmUnreadableReply into
// the status word too, so that no resume follows. The tag mapping
// continuation also answers it to an entry length of 0x80 or more.
constexpr uint16_t kCmTagMappingClass = 0x70;
constexpr uint32_t kCmRegionWordCountWarning = 65520;

extern "C" {

// Resuming builders: with the message's general status 6 they continue from
// the merged reply, otherwise they send the caller's start values. The
// request goes to ctx->request with ctx->requestLength (capacity in, request
// length out).
CmStatus cm_ReadRegionsInternal(uint16_t containerClass, uint16_t containerInstance, uint16_t routine,
                                uint16_t firstRegion, uint16_t regionCount, const CmMsgContext* ctx);
CmStatus cm_ReadRegionByIDInternal(uint16_t containerClass, uint16_t containerInstance, uint16_t routine,
                                   uint32_t first, uint32_t second, const CmMsgContext* ctx);
CmStatus cm_ReadNeutralTextByIDInternal(uint16_t containerClass, uint16_t containerInstance, uint16_t routine,
                                        uint32_t first, uint32_t second, uint16_t third, const CmMsgContext* ctx);
CmStatus cm_GetInstancesList(QxIOI* ioi, const CmMsgContext* ctx);
CmStatus cm_GetTagMappingList(uint16_t instance, uint16_t startEntry, const CmMsgContext* ctx);

// Accumulators: merge ctx->reply (ctx->replyLength bytes) into the merged
// reply, write the packet's general status into the status word. 0, 551 or
// 769 when memory runs out, kCmUnreadableReply for a packet too short.
CmStatus cm_AccumulateInstancesListReply(const CmMsgContext* ctx);
CmStatus cm_AccumulateTagMappingListReply(const CmMsgContext* ctx);
// Each packet's data begins with a u32 address word, handed out through
// address when given; with skipExtraWord one more u32 is dropped from the
// later packets.
CmStatus cm_AccumulateReadRegionsReply(const CmMsgContext* ctx, uint16_t skipExtraWord, uint32_t* address);
}

namespace zc {

// A reply read within its length: general status and where its data begins
// (past the 4-byte header and the extended status words). False when the
// bytes are shorter than that.
struct ReplyHeader {
  uint8_t generalStatus = 0;
  uint32_t dataAt = 0;
  uint32_t length = 0;
  uint32_t dataSize() const { return length - dataAt; }
};
bool read_reply(const uint8_t* reply, uint32_t length, ReplyHeader* view);

// The merged reply of a context (null pointer or length 0: none).
const uint8_t* merged_reply(const CmMsgContext* ctx, uint32_t* length);
// True when the message's general status says a partial reply came before.
bool partial_pending(const CmMsgContext* ctx);
// Replaces the merged reply by the concatenation of the parts (allocated from
// the library allocator, owned flag set), freeing an old one the library
// owns. False without memory: the merged reply is then gone.
struct Part {
  const uint8_t* data;
  uint32_t size;
};
bool replace_merged(const CmMsgContext* ctx, std::initializer_list<Part> parts);
// The 4-byte header of a merged reply whose status became 0: service,
// reserved, status 0, no extended words.
void success_header(const uint8_t* reply, uint8_t out[4]);

}  // namespace zc

/*
 * Client side of the attribute services: it builds the request data for get, set and apply
 * services, sends it through the generic request senders, and parses replies into instance
 * structures. A Get Attribute List reply may come in partial packets.
 * cm_AccumulateAttributesListReply merges each packet into the held reply, and
 * cm_GetAttributesList, while a partial transfer is pending, resends only the attributes the
 * merged reply still lacks. cm_SetAttributesList fills the request room attribute by attribute and
 * reports how many list entries it consumed, so the caller can send the rest.
 */
#include "comm/messages/attrlist.h"

#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/ioipath.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/generic.h"
#include "comm/messages/instance.h"
#include "comm/messages/requests.h"
#include "comm/messages/resume.h"
#include "formats/bytes.h"

namespace {

namespace bytes = zq::bytes;

constexpr uint8_t kGetAttributesAll = 0x01;
constexpr uint8_t kSetAttributesAll = 0x02;
constexpr uint8_t kGetAttributeList = 0x03;
constexpr uint8_t kSetAttributeList = 0x04;
constexpr uint8_t kApplyAttributes = 0x0D;
constexpr uint8_t kGetAttributeSingle = 0x0E;
constexpr uint8_t kSetAttributeSingle = 0x10;
constexpr uint16_t kIdentityClass = 1;
constexpr uint16_t kIdentityAttributes = 7;
constexpr uint32_t kStaging = UINT16_MAX;  // the most a data block can carry
constexpr uint32_t kStatusAt = 2;

// The request room left after the reserve for the set request's overhead; 0 when the capacity is
// smaller.
uint32_t room_of(uint32_t capacity) { return capacity > kCmSetRequestReserve ? capacity - kCmSetRequestReserve : 0; }

// Sends the service to a copy of the path with the attribute written at its tail, so the caller's
// path is left as it was. A failed copy or attribute write reports no memory.
CmStatus with_attribute(uint8_t service, QxIOI* ioi, uint16_t attribute, const uint8_t* data, uint32_t size,
                        uint8_t* dest, uint32_t* length) {
  if (!length) return CM_MISSING_ITEM;
  QxIOI* copy = ioi ? as_CopyIOI(ioi) : nullptr;
  if (!copy) return CM_NO_MEMORY;
  CmStatus result = CM_NO_MEMORY;
  if (as_WriteAttributeToFLT(copy, attribute, IOI_SELECT_TAIL))
    result = zc::cm_send_data(service, copy, data, size, dest, length);
  as_FreeIOI(copy);
  return result;
}

// Logs the two lines under the log lock, then hits the checkpoint after the lock is released.
void staging_overflow(const char* what, uint32_t limit, uint32_t size) {
  {
    CommLogFileCriticalSection lock;
    LogTextNewLine(what);
    LogTextNewLine(
        zc::format("         Buffer Size is %d bytes - Data Size is %d bytes", int(limit), int(size)).c_str());
  }
  as_DebugCheckpoint("STEP; SHOW CALLS");
}

}  // namespace

extern "C" {

// Fills list with the count in list[0] and the attribute numbers after it. For example, a capacity
// of 4 holds at most 3 entries. The identity class is built in: table 0 lists attribute 1, any
// other table lists 1 to 7, and none are listed when only settable ones are asked for. Other
// classes are capped at kMaxListedAttributes, with one spare entry in the lookup buffer.
void cm_CreateAttrList(uint16_t classId, uint16_t table, uint16_t* list, uint16_t capacity, uint16_t settableOnly) {
  if (!list || capacity == 0) return;
  list[0] = 0;
  std::vector<uint16_t> found;
  if (classId == kIdentityClass) {
    if (settableOnly) return;
    const uint16_t last = table == 0 ? 1 : kIdentityAttributes;
    for (uint16_t a = 1; a <= last; ++a) found.push_back(a);
  } else {
    CommLogFileCriticalSection lock;
    std::vector<uint16_t> all(kMaxListedAttributes + 1);
    const uint16_t n = std::min<uint16_t>(oa_GetAllListSkipUnused(classId, table, all.data()), kMaxListedAttributes);
    for (uint16_t i = 0; i < n; ++i)
      if (!settableOnly || oa_IsAttributeSettable(classId, table, all[i])) found.push_back(all[i]);
  }
  const uint16_t k = uint16_t(std::min<size_t>(found.size(), capacity - 1u));
  for (uint16_t i = 0; i < k; ++i) list[1 + i] = found[i];
  list[0] = k;
}

CmStatus cm_GetAttributesAll(QxIOI* ioi, uint8_t* dest, uint32_t* length) {
  return cm_GenericServiceCall(kGetAttributesAll, ioi, nullptr, dest, length);
}

CmStatus cm_ApplyAttributes(QxIOI* ioi, uint8_t* dest, uint32_t* length) {
  return cm_GenericServiceCall(kApplyAttributes, ioi, nullptr, dest, length);
}

CmStatus cm_GetAttributeSingle(QxIOI* ioi, uint16_t attribute, uint8_t* dest, uint32_t* length) {
  return with_attribute(kGetAttributeSingle, ioi, attribute, nullptr, 0, dest, length);
}

// On resume, the merged reply's leading count says how many attributes already came. That list
// entry is overwritten with the number still owed and becomes the count word sent. For example, a
// list of 5 with 2 held sets list[2] to 3 and sends list[2..5]. This changes the caller's list.
CmStatus cm_GetAttributesList(QxIOI* ioi, uint16_t* list, const CmMsgContext* ctx) {
  if (!ctx || !ctx->request || !ctx->requestLength || !list) return CM_MISSING_ITEM;
  uint16_t from = 0;  // the list entry that becomes the count
  if (zc::partial_pending(ctx)) {
    uint32_t length = 0;
    const uint8_t* merged = zc::merged_reply(ctx, &length);
    if (merged) {
      zc::ReplyHeader view;
      if (!zc::read_reply(merged, length, &view) || view.dataSize() < 2) return kCmUnreadableReply;
      const uint16_t held = bytes::get<uint16_t>(std::span<const uint8_t>(merged, length), view.dataAt);
      // What the reply holds must lie inside the list, with attributes still to come.
      if (held >= list[0]) return kCmUnreadableReply;
      from = held;
      list[from] = uint16_t(list[0] - held);
    }
  }
  const uint32_t words = 1u + list[from];
  std::vector<uint8_t> data(2 * words);
  for (uint32_t i = 0; i < words; ++i) bytes::store<uint16_t>(data, 2 * i, list[from + i]);
  return zc::cm_send_data(kGetAttributeList, ioi, data.data(), uint32_t(data.size()), ctx->request, ctx->requestLength);
}

CmStatus cm_AccumulateAttributesListReply(const CmMsgContext* ctx) {
  if (!ctx || !ctx->accumulated || !ctx->accumulatedLength || !ctx->accumulatedOwned) return CM_MISSING_ITEM;
  const uint32_t packetLength = ctx->replyLength ? *ctx->replyLength : 0;
  zc::ReplyHeader packet;
  if (!zc::read_reply(ctx->reply, packetLength, &packet)) {
    if (ctx->status) *ctx->status = kCmUnreadableReply;
    return kCmUnreadableReply;
  }
  if (ctx->status) *ctx->status = packet.generalStatus;
  const uint8_t* reply = ctx->reply;
  uint32_t heldLength = 0;
  const uint8_t* held = zc::merged_reply(ctx, &heldLength);
  bool ok = true;
  // On the first packet a partial reply is stored with a success header in front of its data, so
  // the merged reply carries a success status; any other reply is stored whole.
  if (!held) {
    if (packet.generalStatus == kCmPartialTransfer) {
      uint8_t header[kCmReplyHeaderSize];
      zc::success_header(reply, header);
      ok = zc::replace_merged(ctx, {{header, kCmReplyHeaderSize}, {reply + packet.dataAt, packet.dataSize()}});
    } else {
      ok = zc::replace_merged(ctx, {{reply, packet.length}});
    }
  } else {
    zc::ReplyHeader merged;
    if (!zc::read_reply(held, heldLength, &merged) || merged.dataSize() < 2) return kCmUnreadableReply;
    const std::span<const uint8_t> heldBytes(held, heldLength);
    // Later packets add their count to the held count and append their entries after the held
    // ones, without their own count word. A count that would pass 65535 makes the reply
    // unreadable.
    uint32_t count = bytes::get<uint16_t>(heldBytes, merged.dataAt);
    uint32_t entriesAt = packet.length;  // a packet without a count adds nothing
    if (packet.dataSize() >= 2) {
      count += bytes::get<uint16_t>(std::span<const uint8_t>(reply, packet.length), packet.dataAt);
      entriesAt = packet.dataAt + 2;
    }
    if (count > UINT16_MAX) return kCmUnreadableReply;
    std::vector<uint8_t> head(held, held + merged.dataAt + 2);
    bytes::store<uint16_t>(head, merged.dataAt, uint16_t(count));
    // A packet that failed outright marks the merged reply's general status byte as partial, so
    // the failure is not lost.
    if (packet.generalStatus != 0 && packet.generalStatus != kCmPartialTransfer)
      head[kStatusAt] = kGeneralStatusPartial;
    ok = zc::replace_merged(ctx, {{head.data(), uint32_t(head.size())},
                                  {held + merged.dataAt + 2, merged.dataSize() - 2},
                                  {reply + entriesAt, packet.length - entriesAt}});
  }
  if (!ok) {
    if (ctx->status) *ctx->status = CM_MERGE_NO_MEMORY;
    return CM_MERGE_NO_MEMORY;
  }
  return CM_SUCCESS;
}

// Returns only the parse failure count. The consumed size found by repacking into a staging buffer
// is compared with the reply length, and a mismatch is only logged.
uint16_t cm_ParseAttributesAllReply(uint16_t classId, uint16_t table, uint8_t* structure, uint32_t structureSize,
                                    const uint8_t* reply, uint32_t replyLength) {
  if (!structure || !reply || replyLength == 0) return 0;
  uint16_t failures = 0;
  const uint16_t written = oa_ParseGetAllReply(classId, table, reply, replyLength, structure, structureSize, &failures);
  // The bytes the values took: the identity record without a table is copied
  // as it comes, any other structure is measured by packing it again.
  uint32_t used = written;
  if (!(classId == kIdentityClass && table != 0 && ap_NumberofGetAllAttributes(classId, 0, table) == 0)) {
    std::vector<uint8_t> packed(kStaging);
    uint16_t unpacked = 0;
    used = oa_PackGetAllData(classId, table, structure, structureSize, packed.data(), kStaging, &unpacked);
  }
  if (used != replyLength) LogTextNewLine("WARNING:  Get Attributes All data size mismatch!");
  return failures;
}

uint16_t cm_ParseAttributesListReply(uint16_t classId, uint16_t table, uint8_t* structure, uint32_t structureSize,
                                     const uint8_t* reply, uint32_t replyLength) {
  if (!reply || replyLength < 2) return CM_NO_ATTRIBUTE_DATA;
  // Staged at the reply's size: copied values and status blocks never take
  // more bytes than the entries they come from (the status buffer adds its
  // length word).
  std::vector<uint8_t> values(replyLength), status(replyLength + 4u);
  // One entry per attribute the reply announces in its first word, plus the count entry.
  std::vector<uint16_t> present(1u + bytes::get<uint16_t>(std::span<const uint8_t>(reply, replyLength), 0));
  const uint16_t valueBytes =
      oa_ParseGetListReply(classId, table, reply, replyLength, values.data(), uint32_t(values.size()), status.data(),
                           uint32_t(status.size()), present.data(), uint32_t(present.size()));
  if (valueBytes == 0) return CM_NO_ATTRIBUTE_DATA;
  // The status block's own 2-byte length word plus the length it gives.
  const uint32_t statusBytes = 2u + bytes::get<uint16_t>(status, 0);
  bool overflow = false;
  if (valueBytes >= kCmListValueStaging) {
    staging_overflow("WARNING: Internal Attribute DATA Buffer Overflow!", kCmListValueStaging, valueBytes);
    overflow = true;
  }
  if (statusBytes >= kCmListStatusStaging) {
    staging_overflow("WARNING: Internal Attribute STATUS DATA Buffer Overflow!", kCmListStatusStaging, statusBytes);
    overflow = true;
  }
  // A block that reaches its staging limit drops the whole reply's data. A null structure only
  // validates the reply.
  if (overflow) return CM_NO_ATTRIBUTE_DATA;
  if (!structure) return CM_SUCCESS;
  uint32_t at = 0;
  // Values lie back to back. Each parse reports how many bytes it read, which locates the next
  // value; parsing stops at the first value whose size is unknown.
  for (uint16_t i = 1; i <= present[0]; ++i) {
    uint16_t read = 0;
    oa_Parse_AnySingle(classId, table, present[i], values.data() + at, valueBytes - at, structure, structureSize,
                       &read);
    if (read == 0) break;  // the next value's place is unknown
    at += read;
  }
  return CM_SUCCESS;
}

uint16_t cm_ParseAttributeSingleReply(uint16_t classId, uint16_t table, uint16_t attribute, uint8_t* structure,
                                      uint32_t structureSize, const uint8_t* reply, uint32_t replyLength) {
  // Missing inputs count as success with nothing parsed.
  if (!structure || !reply || replyLength == 0) return CM_SUCCESS;
  uint16_t failed = 0;
  oa_ParseSingleAttribute(classId, table, attribute, reply, replyLength, structure, structureSize, &failed);
  return failed ? kCmValueNotParsed : CmStatus(CM_SUCCESS);
}

CmStatus cm_SetAttributesAll(QxIOI* ioi, const uint8_t* image, uint32_t imageSize, uint8_t* dest, uint32_t* length) {
  if (!length) return CM_MISSING_ITEM;
  if (!ioi) return CM_NO_MEMORY;
  uint16_t classId = 0, instance = 0;
  as_GetClassInstanceFromIOI(ioi, &classId, &instance);
  std::vector<uint8_t> data(kStaging);
  uint16_t failures = 0;
  // The class and instance come from the path, and the image is packed into a staging block of the
  // largest data size.
  const uint16_t size = oa_PackSetAllData(classId, instance, image, imageSize, data.data(), kStaging, &failures);
  if (failures || !image) {
    as_DebugCheckpoint("STEP; SHOW CALLS");
    return CM_ATTRIBUTE_NOT_PACKED;
  }
  // The packed data must be strictly smaller than the room left after the request reserve.
  if (size >= room_of(*length)) return CM_INSTANCE_DATA_TOO_LARGE;
  return zc::cm_send_data(kSetAttributesAll, ioi, data.data(), size, dest, length);
}

CmStatus cm_SetAttributeSingle(QxIOI* ioi, uint16_t attribute, const uint8_t* image, uint32_t imageSize, uint8_t* dest,
                               uint32_t* length) {
  if (!length) return CM_MISSING_ITEM;
  if (!ioi) return CM_NO_MEMORY;
  uint16_t classId = 0, instance = 0;
  as_GetClassInstanceFromIOI(ioi, &classId, &instance);
  std::vector<uint8_t> data(kStaging);
  const uint16_t size = oa_PackAttribute(classId, instance, attribute, image, imageSize, data.data(), kStaging);
  // Nothing packed means the attribute could not be found or packed; it is reported as a missing
  // item.
  if (size == 0) return CM_MISSING_ITEM;
  return with_attribute(kSetAttributeSingle, ioi, attribute, data.data(), size, dest, length);
}

CmStatus cm_SetAttributesList(QxIOI* ioi, const uint16_t* list, const uint8_t* image, uint32_t imageSize,
                              uint16_t* sent, uint8_t* dest, uint32_t* length) {
  if (!length || !sent || !list || !image) return CM_MISSING_ITEM;
  *sent = 0;
  if (!ioi) return CM_NO_MEMORY;
  const uint32_t room = room_of(*length);
  uint16_t classId = 0, instance = 0;
  as_GetClassInstanceFromIOI(ioi, &classId, &instance);
  CommLogFileCriticalSection lock;
  std::vector<uint8_t> data(kStaging);
  const uint16_t whole = oa_PackAttributeList(classId, instance, list, image, imageSize, data.data(), kStaging);
  // The whole list goes in one request when it packs to at least its count word and fits the room;
  // sent then reports every entry.
  if (whole >= 2 && whole < room) {
    *sent = list[0];
    return zc::cm_send_data(kSetAttributeList, ioi, data.data(), whole, dest, length);
  }
  // Attribute by attribute, in list order, as many as the room takes.
  std::vector<uint8_t> one(kStaging);
  // Starts after the 2-byte count word, which is stored once the appended count is known.
  uint32_t used = 2;
  uint16_t appended = 0, consumed = 0;
  for (uint16_t i = 1; i <= list[0]; ++i) {
    const uint16_t single[] = {1, list[i]};
    // Each attribute is packed as a one-entry list; its 2-byte count is dropped and only the value
    // is appended.
    const uint16_t size = oa_PackAttributeList(classId, instance, single, image, imageSize, one.data(), kStaging);
    // When even the first attribute cannot fit, length returns what a request would need (one
    // byte, the encoded path and the value) so the caller can retry with a larger buffer.
    if (i == 1 && size > room) {
      const uint64_t need = 1ull + as_EncodeIOILength(ioi, kIoiByteSizeForm) + size;
      *length = need > UINT32_MAX ? UINT32_MAX : uint32_t(need);
      return CM_REQUEST_TOO_LARGE;
    }
    const uint32_t value = size > 2 ? size - 2u : 0;
    // Stops at the first value that does not fit. For example, with room 20 and values of 8 bytes
    // each, 2 + 8 + 8 = 18 fits and the third would need 26, so two are sent and sent is 2.
    if (used + value > room) break;
    if (value) {
      std::copy(one.begin() + 2, one.begin() + size, data.begin() + used);
      used += value;
      ++appended;
    }
    ++consumed;  // an attribute that packs nothing is passed over, not offered again
  }
  bytes::store<uint16_t>(data, 0, appended);
  *sent = consumed;
  return zc::cm_send_data(kSetAttributeList, ioi, data.data(), used, dest, length);
}

}  // extern "C"

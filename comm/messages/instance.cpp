#include "comm/messages/instance.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <unordered_map>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/classrev.h"
#include "comm/core/numfmt.h"
#include "comm/messages/attrcodec.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classobj.h"
#include "comm/messages/structattr.h"
#include "formats/bytes.h"

namespace bytes = zq::bytes;

namespace {

constexpr uint16_t kPaddedAllClass = 0x66;

void checkpoint() { as_DebugCheckpoint("STEP; SHOW CALLS"); }

uint16_t to_u16(size_t v) { return v > 0xFFFF ? 0 : static_cast<uint16_t>(v); }

// The structure-side size of one member of an attribute.
uint32_t member_stride(uint16_t classId, uint16_t table, uint16_t attribute, uint32_t attributeSize) {
  if (zc::is_structured_attribute(classId, table, attribute)) return attributeSize;
  const ap_ADF* first = oa_IAType(classId, table, attribute);
  return first ? zc::member_set_size(first) : 0;
}

// The place of each attribute in the instance structure of a table, for the
// functions that walk many attributes.
struct Slot {
  uint32_t offset, size;
};
std::unordered_map<uint16_t, Slot> slots_of(uint16_t classId, uint16_t table) {
  std::unordered_map<uint16_t, Slot> out;
  const ap_CIA* rows = ap_GetAttributeTable(classId, 0, table);
  uint64_t at = 0;
  for (const ap_CIA* r = rows; r && !ap_isEndOfTable(r) && at <= UINT32_MAX; ++r) {
    const uint32_t s = oa_ChainSize(&r->record);
    out.emplace(r->attribute, Slot{static_cast<uint32_t>(at), s});
    at += s;
  }
  return out;
}

// Walks every member of one attribute. The wire bytes, or false.
bool transfer_attribute(uint16_t classId, uint16_t table, uint16_t attribute, std::span<const uint8_t> instanceIn,
                        std::span<uint8_t> instanceOut, std::span<const uint8_t> wireIn, std::span<uint8_t> wireOut,
                        uint16_t type, uint32_t* wireBytes, uint32_t* instanceBytes,
                        const std::unordered_map<uint16_t, Slot>* slots = nullptr) {
  uint32_t offset = 0, size = 0;
  if (slots) {
    const auto it = slots->find(attribute);
    if (it == slots->end()) {
      checkpoint();
      return false;
    }
    offset = it->second.offset;
    size = it->second.size;
  } else if (!zc::attribute_offset(classId, table, attribute, &offset, &size)) {
    checkpoint();
    return false;
  }
  const size_t instanceSize = type == kTransferPack ? instanceIn.size() : instanceOut.size();
  if (!bytes::fits(instanceSize, offset, size)) return false;
  uint16_t members = 0;
  oa_GetMemberCount(classId, table, attribute, &members);
  const uint32_t stride = member_stride(classId, table, attribute, size);
  size_t wp = 0;
  uint32_t written = 0;
  for (uint16_t m = 0; m < members; ++m) {
    const uint64_t at = static_cast<uint64_t>(offset) + static_cast<uint64_t>(m) * stride;
    if (at >= static_cast<uint64_t>(offset) + size && size > 0) {
      checkpoint();
      return false;
    }
    const size_t slot = static_cast<size_t>(static_cast<uint64_t>(offset) + size - at);
    zc::TransferResult r;
    if (type == kTransferPack) {
      r = zc::transfer_value(classId, table, attribute, instanceIn.subspan(static_cast<size_t>(at), slot),
                             wireOut.subspan(std::min(wp, wireOut.size())), type);
    } else {
      r = zc::transfer_value(classId, table, attribute, wireIn.subspan(std::min(wp, wireIn.size())),
                             instanceOut.subspan(static_cast<size_t>(at), slot), type);
    }
    if (!r.ok) return false;
    if (type == kTransferPack) {
      wp += r.destination_used;
    } else {
      wp += r.source_used;
      written += r.destination_used;
    }
  }
  *wireBytes = static_cast<uint32_t>(wp);
  if (instanceBytes) *instanceBytes = written;
  return true;
}

uint32_t pack_all(uint16_t classId, uint16_t table, const uint8_t* instance, uint32_t instanceSize, uint8_t* wire,
                  uint32_t wireSize, uint16_t* failures, bool settableOnly) {
  if (failures) *failures = 0;
  if (!instance || !wire) return 0;
  std::vector<uint16_t> list(kMaxListedAttributes + 1);
  const uint16_t n = std::min<uint16_t>(oa_GetAllList(classId, table, list.data()), kMaxListedAttributes);
  const auto slots = slots_of(classId, table);
  size_t wp = 0;
  for (uint16_t i = 0; i < n; ++i) {
    const uint16_t a = list[i];
    if (settableOnly && !oa_IsAttributeSettable(classId, table, a)) continue;
    uint32_t used = 0;
    if (!transfer_attribute(classId, table, a, {instance, instanceSize}, {}, {}, {wire + wp, wireSize - wp},
                            kTransferPack, &used, nullptr, &slots) ||
        used == 0) {
      if (failures) ++*failures;
      continue;
    }
    wp += used;
  }
  if (classId == kPaddedAllClass && (wp & 1)) {
    if (!bytes::fill({wire, wireSize}, wp, 1)) return 0;
    ++wp;
  }
  return static_cast<uint32_t>(wp);
}

bool listed(const uint16_t* countedList, uint16_t attribute) {
  if (!countedList) return true;
  for (uint16_t i = 1; i <= countedList[0]; ++i) {
    if (countedList[i] == attribute) return true;
  }
  return false;
}

// The identity record of a Get Attributes All reply of class 1 without a
// definition file.
uint16_t parse_identity(const uint8_t* reply, uint32_t replyLength, uint8_t* instance, uint32_t instanceSize) {
  if (instanceSize < kIdentityRecordSize || replyLength < kIdentityRecordNameAt) return 0;
  const uint8_t length = reply[kIdentityRecordFixed];
  if (replyLength < static_cast<uint32_t>(kIdentityRecordNameAt) + length) return 0;
  std::memset(instance, 0, kIdentityRecordSize);
  std::memcpy(instance, reply, kIdentityRecordFixed);
  const uint8_t kept = static_cast<uint8_t>(std::min<uint32_t>(length, kIdentityRecordSize - kIdentityRecordNameAt));
  if (kept != length) checkpoint();
  instance[kIdentityRecordFixed] = kept;
  std::memcpy(instance + kIdentityRecordNameAt, reply + kIdentityRecordNameAt, kept);
  return static_cast<uint16_t>(kIdentityRecordNameAt + length);
}

// The status buffer's writer and the list's.
struct ListOutputs {
  std::span<uint8_t> values, status;
  uint16_t* list;
  uint32_t listCapacity;
  size_t vp = 0, stp = 4;
  uint16_t listed = 0;
};

void empty_outputs(ListOutputs& o) {
  bytes::store<uint16_t>(o.status, 0, 0);
  bytes::store<uint16_t>(o.status, 2, 0);
  if (o.list && o.listCapacity) o.list[0] = 0;
}

}  // namespace

namespace zc {

bool attribute_offset(uint16_t classId, uint16_t table, uint16_t attribute, uint32_t* offset, uint32_t* size) {
  const ap_CIA* rows = ap_GetAttributeTable(classId, 0, table);
  if (!rows) return false;
  uint64_t at = 0;
  for (const ap_CIA* r = rows; !ap_isEndOfTable(r); ++r) {
    const uint32_t s = oa_ChainSize(&r->record);
    if (r->attribute == attribute) {
      if (at > UINT32_MAX) return false;
      *offset = static_cast<uint32_t>(at);
      *size = s;
      return true;
    }
    at += s;
  }
  return false;
}

}  // namespace zc

extern "C" {

uint16_t oa_GetMemberCount(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t* count) {
  const ap_ADF* first = oa_IAType(classId, table, attribute);
  if (!first) {
    if (count) *count = 0;
    return 0;
  }
  uint16_t n = 1;
  if ((first->format & kFmtStructure) && !zc::is_structured_attribute(classId, table, attribute)) n = first->count;
  if (count) *count = n;
  return 1;
}

uint8_t* oa_GetMemberAddress(uint8_t* instance, uint32_t instanceSize, uint16_t classId, uint16_t table,
                             uint16_t attribute, uint16_t member) {
  uint32_t offset = 0, size = 0;
  if (!instance || !zc::attribute_offset(classId, table, attribute, &offset, &size)) return nullptr;
  const uint64_t at = offset + static_cast<uint64_t>(member) * member_stride(classId, table, attribute, size);
  if (at >= static_cast<uint64_t>(offset) + size || at >= instanceSize) return nullptr;
  return instance + at;
}

uint16_t oa_PackAttribute(uint16_t classId, uint16_t table, uint16_t attribute, const uint8_t* instance,
                          uint32_t instanceSize, uint8_t* wire, uint32_t wireSize) {
  if (!instance || !wire) return 0;
  uint32_t used = 0;
  if (!transfer_attribute(classId, table, attribute, {instance, instanceSize}, {}, {}, {wire, wireSize}, kTransferPack,
                          &used, nullptr)) {
    return 0;
  }
  return to_u16(used);
}

uint16_t oa_Parse_AnySingle(uint16_t classId, uint16_t table, uint16_t attribute, const uint8_t* wire,
                            uint32_t wireSize, uint8_t* instance, uint32_t instanceSize, uint16_t* wireRead) {
  if (wireRead) *wireRead = 0;
  if (!instance || !wire) return 0;
  uint32_t used = 0, written = 0;
  if (!transfer_attribute(classId, table, attribute, {}, {instance, instanceSize}, {wire, wireSize}, {}, kTransferParse,
                          &used, &written)) {
    return 0;
  }
  if (wireRead) *wireRead = to_u16(used);
  return to_u16(written);
}

uint16_t oa_PackGetAllData(uint16_t classId, uint16_t table, const uint8_t* instance, uint32_t instanceSize,
                           uint8_t* wire, uint32_t wireSize, uint16_t* failures) {
  return to_u16(pack_all(classId, table, instance, instanceSize, wire, wireSize, failures, false));
}

uint16_t oa_PackSetAllData(uint16_t classId, uint16_t table, const uint8_t* instance, uint32_t instanceSize,
                           uint8_t* wire, uint32_t wireSize, uint16_t* failures) {
  return to_u16(pack_all(classId, table, instance, instanceSize, wire, wireSize, failures, true));
}

uint16_t oa_PackAttributeList(uint16_t classId, uint16_t table, const uint16_t* countedList, const uint8_t* instance,
                              uint32_t instanceSize, uint8_t* wire, uint32_t wireSize) {
  if (!countedList || !instance || !wire || wireSize < 2) return 0;
  std::span<uint8_t> out(wire, wireSize);
  size_t wp = 2;
  uint16_t count = 0;
  for (uint16_t i = 1; i <= countedList[0]; ++i) {
    const uint16_t a = countedList[i];
    if (!bytes::store<uint16_t>(out, wp, a)) break;
    uint32_t used = 0;
    if (!transfer_attribute(classId, table, a, {instance, instanceSize}, {}, {}, out.subspan(wp + 2), kTransferPack,
                            &used, nullptr) ||
        used == 0) {
      continue;
    }
    wp += 2 + used;
    ++count;
  }
  bytes::store<uint16_t>(out, 0, count);
  return to_u16(wp);
}

uint16_t oa_ParseAttributeListReply(uint16_t classId, uint16_t table, const uint16_t* countedList, const uint8_t* reply,
                                    uint32_t replyLength, uint8_t* instance, uint32_t instanceSize,
                                    uint16_t* failures) {
  if (failures) *failures = 0;
  if (!reply || !instance) return 0;
  std::span<const uint8_t> in(reply, replyLength);
  uint16_t count = 0;
  if (!bytes::load(in, 0, &count)) return 0;
  size_t rp = 2;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t a = 0;
    if (!bytes::load(in, rp, &a)) return 0;
    rp += 2;
    uint8_t general = 0;
    const uint16_t block = as_DecodeReplyStatus(&general, reply + rp, replyLength - static_cast<uint32_t>(rp));
    if (block == 0) return 0;
    rp += block;
    if (general != 0) continue;
    if (listed(countedList, a)) {
      uint32_t used = 0, written = 0;
      if (transfer_attribute(classId, table, a, {}, {instance, instanceSize}, in.subspan(rp), {}, kTransferParse, &used,
                             &written) &&
          used > 0) {
        rp += used;
        continue;
      }
    }
    // Not asked for, or not parsed: step over the value as the codec measures it.
    if (failures) ++*failures;
    const zc::TransferResult m = zc::transfer_value(classId, table, a, in.subspan(rp), {}, kTransferCopy);
    if (!m.ok || m.source_used == 0) return 0;
    rp += m.source_used;
  }
  return to_u16(rp);
}

uint16_t oa_ParseGetAllReply(uint16_t classId, uint16_t table, const uint8_t* reply, uint32_t replyLength,
                             uint8_t* instance, uint32_t instanceSize, uint16_t* failures) {
  if (failures) *failures = 0;
  if (!reply || !instance) return 0;
  if (classId == 1 && table == 1 && ap_NumberofGetAllAttributes(classId, 0, table) == 0) {
    return parse_identity(reply, replyLength, instance, instanceSize);
  }
  std::vector<uint16_t> list(kMaxListedAttributes + 1);
  const uint16_t n = std::min<uint16_t>(oa_GetAllList(classId, table, list.data()), kMaxListedAttributes);
  const auto slots = slots_of(classId, table);
  size_t rp = 0;
  uint32_t written = 0;
  for (uint16_t i = 0; i < n; ++i) {
    uint32_t used = 0, w = 0;
    if (!transfer_attribute(classId, table, list[i], {}, {instance, instanceSize},
                            std::span<const uint8_t>(reply, replyLength).subspan(rp), {}, kTransferParse, &used, &w,
                            &slots)) {
      if (failures) ++*failures;
      return 0;
    }
    if (used == 0 && failures) ++*failures;
    rp += used;
    written += w;
  }
  return to_u16(written);
}

uint16_t oa_ParseGetListReply(uint16_t classId, uint16_t table, const uint8_t* reply, uint32_t replyLength,
                              uint8_t* values, uint32_t valuesSize, uint8_t* status, uint32_t statusSize,
                              uint16_t* list, uint32_t listCapacity) {
  CommLogFileCriticalSection lock;
  ListOutputs o{{values, values ? valuesSize : 0}, {status, status ? statusSize : 0}, list, list ? listCapacity : 0};
  empty_outputs(o);
  if (!reply || !values || !status || !list || listCapacity == 0 || statusSize < 4) return 0;
  std::span<const uint8_t> in(reply, replyLength);
  uint16_t count = 0;
  if (!bytes::load(in, 0, &count)) return 0;
  bytes::store<uint16_t>(o.status, 2, count);
  size_t rp = 2;
  uint16_t previous = 0;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t a = 0;
    if (!bytes::load(in, rp, &a)) {
      empty_outputs(o);
      return 0;
    }
    rp += 2;
    if (a == 0) {
      LogTextNewLine(zc::format("ERROR: CIP Object %s : Attribute Number = %5d - Previous = %5d",
                                as_LookupClassName(classId), 0, previous)
                         .c_str());
      empty_outputs(o);
      return 0;
    }
    uint8_t general = 0;
    const uint16_t block = as_DecodeReplyStatus(&general, reply + rp, replyLength - static_cast<uint32_t>(rp));
    if (block == 0 || !bytes::store<uint16_t>(o.status, o.stp, a) ||
        !bytes::store_bytes(o.status, o.stp + 2, reply + rp, block)) {
      empty_outputs(o);
      return 0;
    }
    o.stp += 2 + block;
    rp += block;
    previous = a;
    if (general != 0) continue;
    const zc::TransferResult r =
        zc::transfer_value(classId, table, a, in.subspan(rp), o.values.subspan(o.vp), kTransferCopy);
    if (!r.ok || r.destination_used == 0 || o.listed + 1u >= listCapacity) {
      if (count > 1 && oa_isClassObjectRegistered(classId)) {
        LogTextNewLine(zc::format("ERROR: CIP Object %s : Attribute Number = %5d - Previous = %5d",
                                  as_LookupClassName(classId), a, previous)
                           .c_str());
      }
      empty_outputs(o);
      return 0;
    }
    rp += r.source_used;
    o.vp += r.destination_used;
    list[1 + o.listed++] = a;
  }
  list[0] = o.listed;
  bytes::store<uint16_t>(o.status, 0, static_cast<uint16_t>(o.stp - 2));
  return to_u16(o.vp);
}

uint16_t oa_ParseSingleAttribute(uint16_t classId, uint16_t table, uint16_t attribute, const uint8_t* reply,
                                 uint32_t replyLength, uint8_t* instance, uint32_t instanceSize, uint16_t* failed) {
  uint16_t read = 0;
  const uint16_t n = oa_Parse_AnySingle(classId, table, attribute, reply, replyLength, instance, instanceSize, &read);
  if (failed) *failed = n == 0 ? 1 : 0;
  return n;
}

uint16_t oa_GetCreateListSize(uint16_t classId, uint16_t table, const uint8_t* createList, uint32_t createListSize) {
  if (!createList) return 0;
  std::span<const uint8_t> in(createList, createListSize);
  uint16_t count = 0;
  if (!bytes::load(in, 0, &count)) return 0;
  size_t p = 2;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t a = 0;
    if (!bytes::load(in, p, &a)) return 0;
    p += 2;
    const zc::TransferResult m = zc::transfer_value(classId, table, a, in.subspan(p), {}, kTransferCopy);
    if (!m.ok || m.source_used == 0) return 0;
    p += m.source_used;
  }
  if (p > kCreateListLimit) checkpoint();
  return to_u16(p);
}

uint16_t oa_Pack_CreateList(uint16_t classId, uint16_t table, uint16_t attribute, const uint8_t* instance,
                            uint32_t instanceSize, uint8_t* createList, uint32_t createListCapacity) {
  CommLogFileCriticalSection lock;
  const uint16_t size = oa_GetCreateListSize(classId, table, createList, createListCapacity);
  if (size == 0 || !instance) return size;
  std::span<uint8_t> out(createList, createListCapacity);
  if (!bytes::store<uint16_t>(out, size, attribute)) return size;
  uint32_t used = 0;
  if (!transfer_attribute(classId, table, attribute, {instance, instanceSize}, {}, {}, out.subspan(size + 2u),
                          kTransferPack, &used, nullptr) ||
      used == 0 || size + 2u + used > 0xFFFF) {
    return size;
  }
  bytes::store<uint16_t>(out, 0, static_cast<uint16_t>(bytes::get<uint16_t>(out, 0) + 1));
  return static_cast<uint16_t>(size + 2 + used);
}

uint16_t oa_ParseAdditionalErrorInfo(uint16_t classId, uint16_t table, const uint8_t* reply, uint32_t replyLength,
                                     uint8_t expectedStatus, uint16_t* attribute, uint8_t* status, uint16_t* extended,
                                     uint16_t entryIndex) {
  if (!attribute || !status || !extended || !reply) return kErrorInfoOutputMissing;
  *attribute = 0;
  *status = 0;
  *extended = 0;
  if (replyLength < 2) {
    checkpoint();
    return kErrorInfoInconsistent;
  }
  uint8_t general = 0;
  const uint16_t block = as_DecodeReplyStatus(&general, reply + 2, replyLength - 2);
  if (block == 0) {
    checkpoint();
    return kErrorInfoInconsistent;
  }
  if (general != expectedStatus) return kErrorInfoOtherStatus;
  if (general != kGeneralStatusPartial) return 0;
  const uint32_t at = 2u + block;
  const uint32_t rest = replyLength - at;
  std::vector<uint8_t> values(rest + 1), statusBuffer(4 + 2 * static_cast<size_t>(rest) + 4);
  std::vector<uint16_t> list(rest / 2 + 2);
  CommLogFileCriticalSection lock;
  oa_ParseGetListReply(classId, table, reply + at, rest, values.data(), static_cast<uint32_t>(values.size()),
                       statusBuffer.data(), static_cast<uint32_t>(statusBuffer.size()), list.data(),
                       static_cast<uint32_t>(list.size()));
  std::span<const uint8_t> s(statusBuffer);
  const uint16_t length = bytes::get<uint16_t>(s, 0);
  const uint16_t entries = bytes::get<uint16_t>(s, 2);
  if (entries == 0 || length == 0) {
    checkpoint();
    return kErrorInfoInconsistent;
  }
  size_t p = 4;
  for (uint16_t i = 1; i <= entries; ++i) {
    if (p + 4 > 2u + length) {
      checkpoint();
      return kErrorInfoInconsistent;
    }
    const uint16_t a = bytes::get<uint16_t>(s, p);
    const uint8_t g = bytes::get<uint8_t>(s, p + 2);
    const uint8_t words = bytes::get<uint8_t>(s, p + 3);
    if (p + 4 + 2u * words > 2u + length) {
      checkpoint();
      return kErrorInfoInconsistent;
    }
    const bool hit = entryIndex == 0 ? g != 0 : i == entryIndex;
    if (hit) {
      *attribute = a;
      *status = g;
      *extended = words ? bytes::get<uint16_t>(s, p + 4) : 0;
      return 0;
    }
    p += 4 + 2u * words;
  }
  checkpoint();
  return kErrorInfoInconsistent;
}

uint16_t oa_ParseFileManagerInfoData(const uint8_t* reply, uint32_t length, uint32_t* first, uint32_t* second,
                                     uint32_t* at8, uint32_t* at12, uint16_t* at16, uint32_t* at18, uint32_t* at22,
                                     uint32_t* at26, uint32_t* at30, uint16_t* at34, uint16_t* wordCount,
                                     uint16_t* words) {
  if (!reply) length = 0;
  std::span<const uint8_t> in(reply, length);
  // Each field is read only when its end lies in the data.
  if (length < 8) return 1;
  if (first) *first = bytes::get<uint32_t>(in, 0);
  if (second) *second = bytes::get<uint32_t>(in, 4);
  if (length < 12) return 2;
  if (at8) *at8 = bytes::get<uint32_t>(in, 8);
  if (length < 16) return 3;
  if (at12) *at12 = bytes::get<uint32_t>(in, 12);
  if (length < 18) return 4;
  if (at16) *at16 = bytes::get<uint16_t>(in, 16);
  if (length < 26) return 5;
  if (at18) *at18 = bytes::get<uint32_t>(in, 18);
  if (at22) *at22 = bytes::get<uint32_t>(in, 22);
  if (length < 34) return 6;
  if (at26) *at26 = bytes::get<uint32_t>(in, 26);
  if (at30) *at30 = bytes::get<uint32_t>(in, 30);
  if (length < 36) return 7;
  if (at34) *at34 = bytes::get<uint16_t>(in, 34);
  if (length < kFileInfoWordsAt) return 8;
  if (!wordCount) return 0;
  const uint16_t capacity = *wordCount;
  const uint16_t count = bytes::get<uint16_t>(in, kFileInfoWordCountAt);
  *wordCount = count;
  if (!bytes::fits(length, kFileInfoWordsAt, 2u * count)) {
    if (words && capacity) words[0] = 0;
    *wordCount = 0;
    return 9;
  }
  if (words) {
    const uint16_t n = std::min(count, capacity);
    std::memcpy(words, reply + kFileInfoWordsAt, 2u * n);
  }
  return 0;
}

uint16_t oa_ParseFileManagerSafetyInfoData(const uint8_t* reply, uint32_t length, uint8_t* flag1, uint8_t* flag2,
                                           uint16_t* dataLength, uint8_t* data) {
  if (!reply || length == 0) return 1;
  if (flag1) *flag1 = reply[0];
  if (length < 2) return 2;
  if (flag2) *flag2 = reply[1];
  if (!dataLength) return 0;
  const uint16_t capacity = *dataLength;
  const uint32_t rest = length - 2;
  if (rest >= 2 && bytes::get<uint16_t>(std::span<const uint8_t>(reply, length), 2) == 0) {
    *dataLength = 0;
    if (data && capacity >= 2) std::memset(data, 0, 2);
    return 0;
  }
  *dataLength = static_cast<uint16_t>(std::min<uint32_t>(rest, 0xFFFF));
  if (data) std::memcpy(data, reply + 2, std::min<uint32_t>(rest, capacity));
  return 0;
}

}  // extern "C"

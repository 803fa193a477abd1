// Reply data accessors over a handle's record (see msgaccess.h).
#include "comm/messaging/msgaccess.h"

#include <cstring>
#include <span>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/ioi.h"
#include "comm/core/ioipath.h"
#include "comm/messages/attrlist.h"
#include "comm/messages/createinst.h"
#include "comm/messages/instance.h"
#include "comm/messages/logvalue.h"
#include "comm/messages/motion.h"
#include "comm/messages/objdata.h"
#include "comm/messages/pktdecode.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"

namespace {

namespace bytes = zq::bytes;
namespace cip = zq::cip;

// Returned by QxParseDirectCommandReplyParameters and the change-log accessors for missing or
// unusable arguments.
constexpr HRESULT kInvalidParameter = ZQ_HR(0x80042518);
// The status the cm_ attribute parsers return when the list cannot be parsed; the accessors report
// it as kQxEIndexOutOfRange.
constexpr uint16_t kListParseFailed = 550;
// The Set_Attribute_List service with the CIP reply bit, the exact service byte the error-code
// accessors demand.
constexpr uint8_t kSetAttributeListReply = cip::kSetAttributeList | cip::kReplyBit;
constexpr uint8_t kDirectCommandExecuteReply = 0xCC;
constexpr uint8_t kDirectCommandPollReply = 0xCD;
constexpr uint8_t kSearchReply = 0xD0;

// A reply as the accessors see it: its bytes, service, general status and
// where its data start (inside the reply, after the extended words).
struct Reply {
  // The whole reply: byte 0 is the service, byte 2 the general status, byte 3 the count of
  // extended status words.
  std::span<const uint8_t> bytes;
  uint8_t service = 0;
  uint8_t general = 0;
  // The offset 4 + 2 × the extended word count; for example, one extended word puts the data at 6.
  size_t dataAt = 0;
  std::span<const uint8_t> data() const { return bytes.subspan(dataAt); }
};

// The common checks: a record, a reply of a nonzero service whose status
// block lies inside it.
HRESULT view(const QxMsgHandle* handle, Reply* out) {
  // A missing handle and a handle without a record both give kQxENoRecord. A missing buffer, fewer
  // than 4 bytes, or service byte 0 means no reply.
  const QxMSGHANDLE* r = handle ? handle->record() : nullptr;
  if (!r) return kQxENoRecord;
  if (!r->ReplyBuf || r->ReplySize < 4 || r->ReplyBuf[0] == 0) return kQxENoReply;
  out->bytes = std::span<const uint8_t>(r->ReplyBuf, r->ReplySize);
  out->service = r->ReplyBuf[0];
  out->general = r->ReplyBuf[2];
  out->dataAt = 4 + size_t(r->ReplyBuf[3]) * 2;
  // A status block that claims more words than the reply holds, such as byte 3 = 1 in a 5-byte
  // reply, counts as no reply.
  if (out->dataAt > r->ReplySize) return kQxENoReply;
  return S_OK;
}

HRESULT view(const QxMsgHandle* handle, uint8_t service, Reply* out) {
  if (HRESULT hr = view(handle, out); hr != S_OK) return hr;
  // The service byte must match exactly, reply bit included.
  return out->service == service ? S_OK : kQxENoReply;
}

// The target class and instance of the handle's request.
bool target(const QxMsgHandle* handle, uint16_t* classId, uint16_t* instance) {
  const QxMSGHANDLE* r = handle->record();
  // Lengths above 0xFFFF are refused because the path parser takes a 16-bit length. The result is
  // true only when that parser returns 0.
  if (!r->SendBuf || r->SendSize == 0 || r->SendSize > 0xFFFF) return false;
  return as_GetClassInstanceFromASA(r->SendBuf, static_cast<uint16_t>(r->SendSize), classId, instance) == 0;
}

// Clears every given output first, so each failure leaves the id at 0xFFFF and the counts at 0.
// The id is read from the data's first two bytes before the remaining data is parsed.
HRESULT direct_command(const QxMsgHandle* handle, uint8_t service, uint16_t type, uint16_t* id, uint32_t* header,
                       uint32_t* values) {
  if (id) *id = 0xFFFF;
  if (header) header[0] = 0;
  if (values) values[0] = 0;
  Reply r;
  if (HRESULT hr = view(handle, service, &r); hr != S_OK) return hr;
  if (r.general != 0) return kQxECipStatus;
  const std::span<const uint8_t> data = r.data();
  if (data.empty()) return E_FAIL;
  if (id) *id = bytes::get<uint16_t>(data, 0, 0xFFFF);
  if (data.size() > 0xFFFF) return kQxENoReply;
  return QxParseDirectCommandReplyParameters(header, values, data.data(), static_cast<uint16_t>(data.size()), nullptr,
                                             type);
}

}  // namespace

namespace {

// The Create service with the reply bit, accepted by both create-instance accessors.
constexpr uint8_t kCreateReply = cip::kCreate | cip::kReplyBit;
// The request service byte and class that GetCreateInstanceData recognises as a template resize,
// whose reply is parsed like a Create reply.
constexpr uint8_t kTemplateResize = 0x4E;
constexpr uint8_t kTemplateClass = 0x6C;
constexpr uint8_t kClassSegment = 0x20;
constexpr uint8_t kGetAttributeListReply = cip::kGetAttributeList | cip::kReplyBit;
constexpr uint8_t kBifListReply = 0xFF;
constexpr uint8_t kInstancesListReply = 0xCB;
constexpr uint8_t kTagMappingReply = 0xD8;
constexpr uint8_t kRegisteredTerminalsReply = 0xD0;
constexpr uint8_t kDirectoryReply = 0xDC;
constexpr uint8_t kIOMapPollReply = 0xD1;
// An extra general status that GetFileData accepts alongside 0 and kEmbeddedServiceError.
constexpr uint8_t kFileStatusSuccess = 0xE1;
// Returned by GetTagMappingListData for any malformed path entry or an odd entry count.
constexpr HRESULT kNoPath = ZQ_HR(0x80042515);
constexpr uint8_t kFileManagerInfoReply = 0xCE;
constexpr uint8_t kFileManagerSafetyReply = 0xDF;
constexpr uint8_t kRungInfoReply = 0xD3;
// The value cm_ParseRungInfoReply returns on failure.
constexpr uint16_t kRungInfoFailed = 0xFFFF;
// Read replies whose data start with what the target puts before them.
constexpr uint16_t kTagClass = 0x6A;
constexpr uint8_t kTagService4F = 0x4F;
constexpr uint16_t kMemoryClass = 0x6D;
constexpr uint8_t kMemoryRead52 = 0x52;
constexpr uint8_t kMemoryRead58 = 0x58;
// The formal type: attribute 4 of the tag table, over at most this many bytes.
constexpr uint16_t kFormalTypeAttribute = 4;
constexpr size_t kFormalTypeBytes = 20;
// The self-check's option sets and embedded reply sizes.
constexpr uint32_t kSelfCheckSets = 4;
constexpr uint32_t kSelfCheckEntry = 12;
constexpr uint32_t kSelfCheckErrorEntry = 14;
// Room a file reply may pass the caller's buffer by and still fill it.
constexpr uint32_t kFileSlack = 3;

// A reply held in bytes (an embedded one) as the accessors see it.
bool view_bytes(std::span<const uint8_t> bytes, Reply* out) {
  // Same checks as view, but over bytes already in hand and with no service test. It gives false
  // when fewer than 4 bytes remain or the status block runs past them.
  if (bytes.size() < 4) return false;
  out->bytes = bytes;
  out->service = bytes[0];
  out->general = bytes[2];
  out->dataAt = 4 + size_t(bytes[3]) * 2;
  return out->dataAt <= bytes.size();
}

// The index-th embedded reply of the handle's Multiple Service Packet
// reply, up to the next one's offset.
HRESULT embedded(const QxMsgHandle* handle, uint32_t index, Reply* out) {
  // Offsets and sizes come from zc::find_embedded_reply over the whole Multiple Service Packet
  // reply.
  Reply packet;
  if (HRESULT hr = view(handle, kMultipleServiceReply, &packet); hr != S_OK) return hr;
  uint32_t at = 0, size = 0;
  switch (zc::find_embedded_reply(packet.bytes.data(), uint32_t(packet.bytes.size()), index, &at, &size)) {
    case zc::EmbeddedReply::not_multiple: return kQxENoReply;
    case zc::EmbeddedReply::out_of_range: return kQxEIndexOutOfRange;
    case zc::EmbeddedReply::found: break;
  }
  uint32_t next = 0, rest = 0;
  // When a next reply exists past this one, the size runs up to its offset; for example, at 10 and
  // next at 24 give 14 bytes.
  if (zc::find_embedded_reply(packet.bytes.data(), uint32_t(packet.bytes.size()), index + 1, &next, &rest) ==
          zc::EmbeddedReply::found &&
      next > at) {
    size = next - at;
  }
  if (!view_bytes(packet.bytes.subspan(at, size), out)) return kQxEIndexOutOfRange;
  return S_OK;
}

// The number of embedded replies (0 when the count does not fit).
uint32_t embedded_count(const Reply& packet) {
  // GetNumberOfMultipleServices zeroes the count before any check, so a malformed packet gives 0
  // and the loops that use it run no times.
  uint32_t count = 0;
  int wide = 0;
  qxmsg::GetNumberOfMultipleServices(&count, &wide, packet.bytes.data(), uint32_t(packet.bytes.size()));
  return count;
}

// The first failing attribute of a Set_Attribute_List reply.
HRESULT set_list_error(const Reply& r, uint8_t* status, uint16_t* extended, uint16_t* attribute) {
  // Byte 1 of the reply must be 0. Any general status other than kAttributeListError means no
  // attribute failed, so the outputs are left as they are.
  if (r.bytes[1] != 0) return kQxENoReply;
  if (r.general != cip::kAttributeListError) return S_OK;
  bytes::Reader in(r.data());
  // Each entry is an attribute id (u16), a status (u8), an extended word count (u8), then that
  // many 16-bit words. The reader's ok flag turns false on any short read.
  const uint16_t count = in.read<uint16_t>();
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t id = in.read<uint16_t>();
    const uint8_t st = in.read<uint8_t>();
    const uint8_t words = in.read<uint8_t>();
    const std::span<const uint8_t> ext = in.take(size_t(words) * 2);
    if (!in.ok()) return kQxEBufferTooSmall;
    // The first entry with a nonzero status is reported. Its extended status is filled only when
    // it carries exactly one word.
    if (st != 0) {
      if (status) *status = st;
      if (extended && words == 1) *extended = bytes::get<uint16_t>(ext, 0);
      if (attribute) *attribute = id;
      return S_OK;
    }
  }
  return in.ok() ? S_OK : kQxEBufferTooSmall;
}

// Copies data under the size protocol: all of it when it fits (and out is
// given), else *size = the length needed and 0x80042000.
HRESULT copy_sized(std::span<const uint8_t> data, uint8_t* out, uint32_t* size) {
  // *size goes in as the room and comes out as the data's length. With a null out and data that
  // fits, only the length is reported. For example, 10 bytes against room 8 give *size = 10 and
  // kQxEBufferTooSmall.
  const uint32_t room = *size;
  *size = uint32_t(data.size());
  if (data.size() > room) return kQxEBufferTooSmall;
  if (out && !data.empty()) std::memcpy(out, data.data(), data.size());
  return S_OK;
}

// u32 entries of data under the size protocol (count in entries).
HRESULT copy_u32_list(std::span<const uint8_t> data, uint32_t* list, uint32_t* count) {
  // Only whole 4-byte entries count, so 7 data bytes give 1 entry. A null list reports the count
  // alone, whatever the room.
  const auto n = uint32_t(data.size() / 4);
  const uint32_t room = *count;
  *count = n;
  if (!list) return S_OK;
  if (n > room) return kQxEBufferTooSmall;
  for (uint32_t i = 0; i < n; ++i) list[i] = bytes::get<uint32_t>(data, size_t(i) * 4);
  return S_OK;
}

}  // namespace

extern "C" HRESULT QxParseDirectCommandReplyParameters(uint32_t* header, uint32_t* values, const uint8_t* reply,
                                                       uint16_t replyLength, uint16_t* position, uint16_t commandType) {
  // values[0] receives the parameter count and values[1..] the parameters; header, when given, has
  // the same layout for the trailer.
  if (!reply || !values || replyLength == 0) return kInvalidParameter;
  values[0] = 0;
  if (header) header[0] = 0;
  // The command id is the reply's first two bytes; with commandType it selects how many parameters
  // the reply has.
  const uint16_t id = bytes::get<uint16_t>(std::span<const uint8_t>(reply, replyLength), 0);
  // Room for exactly the command's reply parameters: a reply that carries
  // more is not written past them.
  uint16_t count = 0, size = 0;
  if (oa_GetDirectCommandReplyParamCount(id, commandType, &count, &size) != kDcOk) return kInvalidParameter;
  // parsed is a fixed array of kDcMaxParams, so a larger count from the table is refused before
  // parsing.
  if (count > kDcMaxParams) return kInvalidParameter;
  uint64_t parsed[kDcMaxParams] = {};
  uint16_t got = 0;
  DcTrailer trailer{};
  const uint16_t st =
      oa_ParseDirectCommandReplyData(parsed, count, &got, &trailer, reply, replyLength, id, commandType);
  if (st != kDcOk) return E_FAIL;
  if (header) {
    header[0] = kDcTrailerCount;
    for (uint16_t i = 0; i < kDcTrailerCount; ++i) header[i + 1] = static_cast<uint32_t>(trailer.values[i]);
  }
  // The parser's count is trimmed to the table's, so values is never written past count + 1
  // entries.
  got = std::min(got, count);
  for (uint16_t i = 0; i < got; ++i) values[i + 1] = static_cast<uint32_t>(parsed[i]);
  values[0] = got;
  // Reports how far the parameters reach, but never past the reply's own length.
  if (position) *position = static_cast<uint16_t>(std::min<uint32_t>(replyLength, size));
  return S_OK;
}

namespace qxmsg {

HRESULT GetAttributeData(const QxMsgHandle* handle, const uint16_t* list, void* record, uint32_t recordSize) {
  Reply r;
  if (HRESULT hr = view(handle, &r); hr != S_OK) return hr;
  uint16_t classId = 0, instance = 0;
  if (!target(handle, &classId, &instance)) return kQxENoReply;
  // Instance 0 addresses the class, so table 0 is used; any other instance uses table 1.
  const uint16_t table = instance == 0 ? 0 : 1;
  auto* out = static_cast<uint8_t*>(record);
  const std::span<const uint8_t> data = r.data();
  uint16_t st = 0;
  // An attribute list, or a record marked with attribReplyType 1, is parsed as a
  // Get_Attribute_List reply; anything else is parsed as a get-all-attributes reply.
  if (list || handle->record()->attribReplyType == 1) {
    st = cm_ParseAttributesListReply(classId, table, out, recordSize, data.data(), uint32_t(data.size()));
  } else {
    st = cm_ParseAttributesAllReply(classId, table, out, recordSize, data.data(), uint32_t(data.size()));
  }
  // Any parser status other than kListParseFailed counts as success.
  return st == kListParseFailed ? kQxEIndexOutOfRange : S_OK;
}

HRESULT GetSingleAttributeData(const QxMsgHandle* handle, uint16_t attribute, void* value, uint32_t valueSize) {
  Reply r;
  if (HRESULT hr = view(handle, &r); hr != S_OK) return hr;
  uint16_t classId = 0, instance = 0;
  if (!target(handle, &classId, &instance)) return kQxENoReply;
  const std::span<const uint8_t> data = r.data();
  const uint16_t st =
      cm_ParseAttributeSingleReply(classId, instance == 0 ? 0 : 1, attribute, static_cast<uint8_t*>(value), valueSize,
                                   data.data(), uint32_t(data.size()));
  return st == kCmValueNotParsed ? kQxECipStatus : S_OK;
}

HRESULT GetDirectCommandExecuteData(const QxMsgHandle* handle, uint16_t* id, uint32_t* header, uint32_t* values) {
  return direct_command(handle, kDirectCommandExecuteReply, kDcExecute, id, header, values);
}

HRESULT GetDirectCommandPollData(const QxMsgHandle* handle, uint16_t* id, uint32_t* header, uint32_t* values) {
  return direct_command(handle, kDirectCommandPollReply, kDcPoll, id, header, values);
}

// The record size follows the reply's service with the reply bit masked: 0x4C gives 12, 0x4B gives
// 16, 0x4F gives 32.
HRESULT GetChangeLogData(const QxMsgHandle* handle, uint8_t* records, uint32_t* count, uint16_t* first,
                         uint16_t* second, uint32_t* recordSize) {
  if (records && !count) return kInvalidParameter;
  if (first) *first = 0;
  if (second) *second = 0;
  if (recordSize) *recordSize = 0;
  Reply r;
  if (HRESULT hr = view(handle, &r); hr != S_OK) return hr;
  uint32_t size = 0;
  switch (r.service & ~cip::kReplyBit) {
    case 0x4C: size = 12; break;
    case 0x4B: size = 16; break;
    case 0x4F: size = 32; break;
    default: return kQxENoReply;
  }
  if (r.general != 0) return kQxECipStatus;
  const std::span<const uint8_t> data = r.data();
  if (data.size() < 4) return E_FAIL;
  // The data is whole records followed by a 4-byte trailer of two u16 values. For example, with
  // service 0x4C, 28 data bytes give 2 records with the trailer at 24 and 26, while 36 bytes fail
  // because 32 is not a multiple of 12.
  const size_t recordBytes = data.size() - 4;
  if (recordBytes % size != 0) return E_FAIL;
  const auto n = static_cast<uint32_t>(recordBytes / size);
  if (first) *first = bytes::get<uint16_t>(data, data.size() - 4);
  if (second) *second = bytes::get<uint16_t>(data, data.size() - 2);
  // The trailer values are already written when the room check fails; *count and *recordSize
  // change only on success.
  if (count && records && n > *count) return kQxEBufferTooSmall;
  if (records && n) std::memcpy(records, data.data(), recordBytes);
  if (count) *count = n;
  if (recordSize) *recordSize = size;
  return S_OK;
}

HRESULT GetChangeLogSearchData(const QxMsgHandle* handle, uint8_t* record, uint32_t* size, uint16_t* first,
                               uint16_t* second) {
  if (record && !size) return kInvalidParameter;
  Reply r;
  if (HRESULT hr = view(handle, &r); hr != S_OK) return hr;
  uint32_t recordSize = 0;
  // Record size by masked service: 0x4D gives 12 and 0x4E gives 16. The data must be exactly two
  // u16 values and then one record.
  switch (r.service & ~cip::kReplyBit) {
    case 0x4D: recordSize = 12; break;
    case 0x4E: recordSize = 16; break;
    default: return kQxENoReply;
  }
  if (first) *first = 0;
  if (second) *second = 0;
  const uint32_t room = size ? *size : 0;
  // *size reports recordSize + 4 even on a later failure, while the copy needs room for the record
  // alone.
  if (size) *size = recordSize + 4;
  if (r.general != 0) return kQxECipStatus;
  const std::span<const uint8_t> data = r.data();
  if (data.empty()) return E_FAIL;
  if (data.size() != recordSize + 4) return E_FAIL;
  if (first) *first = bytes::get<uint16_t>(data, 0);
  if (second) *second = bytes::get<uint16_t>(data, 2);
  if (record) {
    if (room < recordSize) return kQxEBufferTooSmall;
    std::memcpy(record, data.data() + 4, recordSize);
  }
  return S_OK;
}

HRESULT GetSetAttributesListErrorCodes(const QxMsgHandle* handle, uint8_t* status, uint16_t* extended,
                                       uint16_t* attribute) {
  if (status) *status = 0;
  if (extended) *extended = 0;
  if (attribute) *attribute = 0;
  Reply r;
  if (HRESULT hr = view(handle, kSetAttributeListReply, &r); hr != S_OK) return hr;
  return set_list_error(r, status, extended, attribute);
}

HRESULT GetSearchResults(const QxMsgHandle* handle, uint16_t* result) {
  if (!result) return E_INVALIDARG;
  Reply r;
  if (HRESULT hr = view(handle, kSearchReply, &r); hr != S_OK) return hr;
  // The result is the data's first u16; shorter data gives kQxENoReply.
  if (r.general != 0) return kQxECipStatus;
  if (!bytes::load(r.data(), 0, result)) return kQxENoReply;
  return S_OK;
}

HRESULT GetNumberOfMultipleServices(uint32_t* count, int* wide, const uint8_t* reply, uint32_t length) {
  if (count) *count = 0;
  if (wide) *wide = 0;
  // reply[0] must be the Multiple Service Packet reply service, with the count at the start of the
  // data.
  if (!reply || length < 4 || reply[0] != kMultipleServiceReply) return kQxENoReply;
  const std::span<const uint8_t> b(reply, length);
  const size_t at = 4 + size_t(reply[3]) * 2;
  uint16_t n16 = 0;
  if (!bytes::load(b, at, &n16)) return kQxEBufferTooSmall;
  // A 16-bit count equal to kMultipleServiceWideCount marks the wide form, in which the real count
  // is the u32 that follows it and *wide becomes 1.
  if (n16 != kMultipleServiceWideCount) {
    if (count) *count = n16;
    return S_OK;
  }
  uint32_t n32 = 0;
  if (!bytes::load(b, at + 2, &n32)) return kQxEBufferTooSmall;
  if (count) *count = n32;
  if (wide) *wide = 1;
  return S_OK;
}

}  // namespace qxmsg

namespace qxmsg {

HRESULT GetEmbeddedReply(const QxMsgHandle* handle, uint32_t index, const uint8_t** reply, uint32_t* length) {
  if (!reply || !length) return E_INVALIDARG;
  *reply = nullptr;
  *length = 0;
  if (!handle) return E_INVALIDARG;
  Reply r;
  if (HRESULT hr = embedded(handle, index, &r); hr != S_OK) return hr;
  *reply = r.bytes.data();
  *length = uint32_t(r.bytes.size());
  return S_OK;
}

HRESULT GetSingleDataPoint(const QxMsgHandle* handle, uint32_t index, uint8_t* data, uint32_t* size, uint32_t skip) {
  if (!size) return E_INVALIDARG;
  Reply r;
  if (HRESULT hr = embedded(handle, index, &r); hr != S_OK) return hr;
  if (r.general != 0) return kQxECipStatus;
  const std::span<const uint8_t> all = r.data();
  // skip drops the data's leading bytes; a skip at or past the end leaves nothing.
  const std::span<const uint8_t> rest = skip < all.size() ? all.subspan(skip) : std::span<const uint8_t>{};
  const uint32_t room = *size;
  *size = uint32_t(rest.size());
  if (!data) return S_OK;
  // Copies as much as fits and still returns kQxEBufferTooSmall with the full length. For example,
  // 10 bytes against room 6 copy 6 and set *size to 10.
  const size_t copied = std::min<size_t>(room, rest.size());
  if (copied) std::memcpy(data, rest.data(), copied);
  return rest.size() > room ? kQxEBufferTooSmall : S_OK;
}

HRESULT GetDataPointFailureList(const QxMsgHandle* handle, uint8_t* list, uint32_t* size) {
  if (!size) return E_INVALIDARG;
  Reply packet;
  if (HRESULT hr = view(handle, kMultipleServiceReply, &packet); hr != S_OK) return hr;
  std::vector<uint8_t> failed;
  const uint32_t count = embedded_count(packet);
  for (uint32_t i = 0; i < count; ++i) {
    Reply r;
    if (HRESULT hr = embedded(handle, i, &r); hr != S_OK) return hr;
    // One byte per embedded reply whose general status is nonzero, holding its index.
    if (r.general != 0) failed.push_back(static_cast<uint8_t>(i));
  }
  return copy_sized(failed, list, size);
}

HRESULT GetSetAttributesListErrorCodes(const QxMsgHandle* handle, uint8_t* status, uint16_t* extended,
                                       uint16_t* attribute, uint32_t index) {
  if (status) *status = 0;
  if (extended) *extended = 0;
  if (attribute) *attribute = 0;
  Reply packet;
  if (HRESULT hr = view(handle, kMultipleServiceReply, &packet); hr != S_OK) return hr;
  // A packet whose general status is not kEmbeddedServiceError has no failing embedded reply, so
  // the zeroed outputs stand.
  if (packet.general != cip::kEmbeddedServiceError) return S_OK;
  Reply r;
  if (HRESULT hr = embedded(handle, index, &r); hr != S_OK) return hr;
  if (r.service != kSetAttributeListReply) return kQxENoReply;
  return set_list_error(r, status, extended, attribute);
}

HRESULT GetCreateMultiInstanceData(const QxMsgHandle* handle, uint32_t* instances, uint32_t* firsts, uint32_t* seconds,
                                   uint32_t* count) {
  if (!instances || !firsts || !seconds || !count) return E_INVALIDARG;
  const uint32_t room = *count;
  *count = 0;
  Reply packet;
  if (HRESULT hr = view(handle, kMultipleServiceReply, &packet); hr != S_OK) return hr;
  // Only the first *count embedded replies are read. *count grows after each one parsed, so on an
  // early failure it still tells how many entries were filled.
  const uint32_t n = std::min(room, embedded_count(packet));
  for (uint32_t i = 0; i < n; ++i) {
    Reply r;
    if (HRESULT hr = embedded(handle, i, &r); hr != S_OK) return hr;
    if (r.service != kCreateReply) return kQxENoReply;
    if (r.general != 0) return kQxECipStatus;
    instances[i] = 0;
    if (cm_ParseCreateInstanceReply(r.bytes.data(), uint32_t(r.bytes.size()), &instances[i], &firsts[i], &seconds[i]) !=
        kCmCreateReplyParsed) {
      return kQxENoReply;
    }
    *count = i + 1;
  }
  return S_OK;
}

HRESULT GetSingleAttributePoint(const QxMsgHandle* handle, uint32_t index, QxASAInternalObjectID* path,
                                const uint16_t* list, void* record, uint32_t recordSize) {
  if (!path || !path->ioi()) return E_INVALIDARG;
  Reply r;
  if (HRESULT hr = embedded(handle, index, &r); hr != S_OK) return hr;
  if (r.service != kGetAttributeListReply) return kQxEIndexOutOfRange;
  if (r.general != 0) return kQxECipStatus;
  (void)list;  // the entries carry their own attribute numbers
  uint16_t classId = 0, instance = 0;
  // The class and instance come from the given path's IOI rather than from the handle's request.
  as_GetClassInstanceFromIOI(path->ioi(), &classId, &instance);
  const std::span<const uint8_t> data = r.data();
  const uint16_t st = cm_ParseAttributesListReply(classId, instance == 0 ? 0 : 1, static_cast<uint8_t*>(record),
                                                  recordSize, data.data(), uint32_t(data.size()));
  return st == kListParseFailed ? kQxEIndexOutOfRange : S_OK;
}

HRESULT GetCreateInstanceData(const QxMsgHandle* handle, uint32_t* first, uint32_t* instance, uint32_t* second) {
  if (!first || !instance || !second) return E_INVALIDARG;
  *instance = 0;
  Reply r;
  if (HRESULT hr = view(handle, &r); hr != S_OK) return hr;
  if (r.service != kCreateReply) {
    // A template resize answers with the instance as a Create does.
    const QxMSGHANDLE* rec = handle->record();
    const std::span<const uint8_t> q =
        rec->SendBuf ? std::span<const uint8_t>(rec->SendBuf, rec->SendSize) : std::span<const uint8_t>{};
    // A template resize is recognised from the request bytes (service 0x4E, byte 1 of 2 or 3,
    // class segment 0x20, class 0x6C) together with a 0x4E reply.
    const bool resize = q.size() >= 4 && q[0] == kTemplateResize && (q[1] == 2 || q[1] == 3) && q[2] == kClassSegment &&
                        q[3] == kTemplateClass && r.service == (kTemplateResize | cip::kReplyBit);
    if (!resize) return kQxENoReply;
  }
  if (r.general != 0) return kQxECipStatus;
  cm_ParseCreateInstanceReply(r.bytes.data(), uint32_t(r.bytes.size()), instance, first, second);
  return S_OK;
}

HRESULT GetBifListData(const QxMsgHandle* handle, uint32_t* list, uint16_t* count) {
  if (!list || !count) return E_INVALIDARG;
  Reply r;
  if (HRESULT hr = view(handle, kBifListReply, &r); hr != S_OK) return hr;
  // The 16-bit count is widened for copy_u32_list and clamped back to 0xFFFF on the way out.
  uint32_t n = *count;
  const HRESULT hr = copy_u32_list(r.data(), list, &n);
  *count = static_cast<uint16_t>(std::min<uint32_t>(n, 0xFFFF));
  return hr;
}

HRESULT GetInstancesListData(const QxMsgHandle* handle, uint32_t* list, uint32_t* count) {
  // Unlike GetUDTMCPAListData, this needs a list and a nonzero room, so it cannot be used as a
  // size query.
  if (!list || !count || *count == 0) return E_INVALIDARG;
  Reply r;
  if (HRESULT hr = view(handle, kInstancesListReply, &r); hr != S_OK) return hr;
  return copy_u32_list(r.data(), list, count);
}

HRESULT GetUDTMCPAListData(const QxMsgHandle* handle, uint32_t* list, uint32_t* count) {
  if (!count) return E_INVALIDARG;
  Reply r;
  if (HRESULT hr = view(handle, kInstancesListReply, &r); hr != S_OK) return hr;
  return copy_u32_list(r.data(), list, count);
}

HRESULT GetTagMappingListData(const QxMsgHandle* handle, uint32_t* list, uint32_t* count) {
  if (!count) return E_INVALIDARG;
  Reply r;
  if (HRESULT hr = view(handle, kTagMappingReply, &r); hr != S_OK) return hr;
  const std::span<const uint8_t> data = r.data();
  const uint32_t room = list ? *count : 0;
  uint32_t n = 0;
  size_t at = 0;
  // Each entry is one byte of word count (below 0x80) followed by that many 16-bit words, so a
  // first byte of 2 gives a 5-byte entry. Entries past the room are still counted.
  while (at < data.size()) {
    const size_t words = data[at];
    if (words >= 0x80) return kNoPath;
    const size_t length = 1 + words * 2;
    if (at + length > data.size()) return kNoPath;
    uint32_t tag = 0;
    if (QxDecodeTagEPATH(&tag, data.data() + at, uint32_t(length)) != S_OK) return kNoPath;
    if (n < room) list[n] = tag;
    ++n;
    at += length;
  }
  // Entries must come in pairs; an odd total is malformed.
  if (n % 2 != 0) return kNoPath;
  *count = n;
  return list && n > room ? kQxEBufferTooSmall : S_OK;
}

HRESULT GetRegisteredTerminalsData(const QxMsgHandle* handle, std::vector<uint32_t>* ids,
                                   std::vector<uint16_t>* kinds) {
  if (!ids || !kinds) return E_INVALIDARG;
  Reply r;
  if (HRESULT hr = view(handle, kRegisteredTerminalsReply, &r); hr != S_OK) return hr;
  bytes::Reader in(r.data());
  // A u16 count, then that many entries of a u32 id and a u16 kind. They are appended to the
  // vectors without clearing them, and entries read before a short read stay appended.
  const uint16_t count = in.read<uint16_t>();
  if (!in.ok()) return kQxEBufferTooSmall;
  for (uint16_t i = 0; i < count; ++i) {
    const uint32_t id = in.read<uint32_t>();
    const uint16_t kind = in.read<uint16_t>();
    if (!in.ok()) return kQxEBufferTooSmall;
    ids->push_back(id);
    kinds->push_back(kind);
  }
  return S_OK;
}

HRESULT GetACDFileData(const QxMsgHandle* handle, uint8_t* data, uint32_t* size) {
  if (!data || !size) return E_INVALIDARG;
  Reply r;
  if (HRESULT hr = view(handle, &r); hr != S_OK) return hr;
  if (r.general != 0 && r.general != cip::kEmbeddedServiceError) return kQxECipStatus;
  const std::span<const uint8_t> all = r.data();
  // A reply at most kFileSlack bytes longer than the buffer fills it and succeeds with *size
  // unchanged; for example, room 100 and 102 data bytes copy 100.
  if (all.size() > *size && all.size() <= size_t(*size) + kFileSlack) {
    if (*size) std::memcpy(data, all.data(), *size);
    return S_OK;
  }
  return copy_sized(all, data, size);
}

HRESULT GetFileData(const QxMsgHandle* handle, uint8_t* data, uint32_t* size) {
  if (!data || !size) return E_INVALIDARG;
  Reply r;
  if (HRESULT hr = view(handle, &r); hr != S_OK) return hr;
  if (r.general != 0 && r.general != cip::kEmbeddedServiceError && r.general != kFileStatusSuccess)
    return kQxECipStatus;
  const std::span<const uint8_t> all = r.data();
  // The first two data bytes are skipped.
  if (all.size() < 2) return kQxENoReply;
  // When too large, *size reports the whole data length, those two bytes included: 12 data bytes
  // against room 8 give *size = 12.
  if (all.size() - 2 > *size) {
    *size = uint32_t(all.size());
    return kQxEBufferTooSmall;
  }
  return copy_sized(all.subspan(2), data, size);
}

HRESULT GetFileManagerDirectory(const QxMsgHandle* handle, uint8_t* data, uint32_t* size, uint16_t* first) {
  if (!size) return E_INVALIDARG;
  if (first) *first = 0;
  Reply r;
  if (HRESULT hr = view(handle, kDirectoryReply, &r); hr != S_OK) return hr;
  const std::span<const uint8_t> all = r.data();
  if (all.size() < 2) return kQxENoReply;
  if (first) *first = bytes::get<uint16_t>(all, 0);
  // A null data pointer makes the call a size query for what follows the leading u16.
  if (!data) {
    *size = uint32_t(all.size() - 2);
    return S_OK;
  }
  return copy_sized(all.subspan(2), data, size);
}

HRESULT GetIOMapReconfigurePollData(const QxMsgHandle* handle, uint16_t* status, uint16_t* errorCode,
                                    uint32_t* errorInfo) {
  Reply r;
  if (HRESULT hr = view(handle, kIOMapPollReply, &r); hr != S_OK) return hr;
  if (r.general != 0) return kQxECipStatus;
  const std::span<const uint8_t> data = r.data();
  HRESULT result = S_OK;
  // The lock object spans the three log writes that follow.
  CommLogFileCriticalSection lock;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  // Status, error code and error info sit at offsets 0, 2 and 4. Each one present is stored and
  // logged, and any missing one makes the result kQxENoReply without stopping the others.
  if (bytes::load(data, 0, &u16)) {
    if (status) *status = u16;
    LogTextNewLine(zc::format("ReConfigure Status = 0x%04x", u16).c_str());
  } else {
    result = kQxENoReply;
  }
  if (bytes::load(data, 2, &u16)) {
    if (errorCode) *errorCode = u16;
    LogText(zc::format("   Error Code = 0x%04x", u16).c_str());
  } else {
    result = kQxENoReply;
  }
  if (bytes::load(data, 4, &u32)) {
    if (errorInfo) *errorInfo = u32;
    LogText(zc::format("   Error Info = 0x%08x", u32).c_str());
  } else {
    result = kQxENoReply;
  }
  return result;
}

HRESULT GetReadData(const QxMsgHandle* handle, uint8_t* data, uint32_t* size, uint16_t* dataType, uint32_t* extra,
                    const uint8_t* device, uint32_t deviceSize) {
  if (!size) return E_INVALIDARG;
  Reply r;
  if (HRESULT hr = view(handle, &r); hr != S_OK) return hr;
  const uint8_t service = r.service & ~cip::kReplyBit;
  const QxMSGHANDLE* rec = handle->record();
  if (!rec->SendBuf || rec->SendSize == 0 || rec->SendSize > 0xFFFF) return kQxENoReply;
  // The request's IOI chain is parsed only to read the class from its tail, and is freed at once.
  QxIOI* chain = as_ParseIOIFromASA(rec->SendBuf, static_cast<uint16_t>(rec->SendSize));
  if (!chain) return kQxENoReply;
  const uint16_t classId = as_ReadClassFromFLT(chain, IOI_SELECT_TAIL);
  as_FreeIOI(chain);
  std::span<const uint8_t> rest = r.data();
  if (dataType) *dataType = 0;
  if (extra) *extra = 0;
  // Tag-class reads other than service 0x4F start with a 2-byte data type, which goes to *dataType
  // and is not copied.
  if (classId == kTagClass && service != kTagService4F) {
    uint16_t type = 0;
    if (!bytes::load(rest, 0, &type)) return kQxENoReply;
    if (dataType) *dataType = type;
    rest = rest.subspan(2);
  }
  // Memory-class reads 0x52 or 0x58 to a device that oa_IsReadByIdPhysicalAddress accepts carry a
  // 4-byte address in front, which goes to *extra.
  if (classId == kMemoryClass && (service == kMemoryRead52 || service == kMemoryRead58) && device &&
      oa_IsReadByIdPhysicalAddress(device, deviceSize)) {
    uint32_t address = 0;
    if (!bytes::load(rest, 0, &address)) return kQxENoReply;
    if (extra) *extra = address;
    rest = rest.subspan(4);
  }
  return copy_sized(rest, data, size);
}

HRESULT GetFileManagerInfoData(const QxMsgHandle* handle, uint32_t* first, uint32_t* second, uint32_t* at8,
                               uint32_t* at12, uint16_t* at16, uint32_t* at18, uint32_t* at22, uint32_t* at26,
                               uint32_t* at30, uint16_t* at34, uint16_t* wordCount, uint16_t* words) {
  Reply r;
  if (HRESULT hr = view(handle, kFileManagerInfoReply, &r); hr != S_OK) return hr;
  if (r.general != 0) return kQxECipStatus;
  const std::span<const uint8_t> data = r.data();
  if (oa_ParseFileManagerInfoData(data.data(), uint32_t(data.size()), first, second, at8, at12, at16, at18, at22, at26,
                                  at30, at34, wordCount, words) != 0) {
    return kQxENoReply;
  }
  return S_OK;
}

HRESULT GetFileManagerSafetyInfoData(const QxMsgHandle* handle, uint8_t* flag1, uint8_t* flag2, uint16_t* dataLength,
                                     uint8_t* data) {
  Reply r;
  if (HRESULT hr = view(handle, kFileManagerSafetyReply, &r); hr != S_OK) return hr;
  if (r.general != 0) return kQxECipStatus;
  const std::span<const uint8_t> d = r.data();
  if (oa_ParseFileManagerSafetyInfoData(d.data(), uint32_t(d.size()), flag1, flag2, dataLength, data) != 0) {
    return kQxENoReply;
  }
  return S_OK;
}

HRESULT GetRungInfoData(const QxMsgHandle* handle, uint16_t* sor, uint32_t* rungUid, uint16_t* rungOffset,
                        uint16_t* levels) {
  Reply r;
  if (HRESULT hr = view(handle, kRungInfoReply, &r); hr != S_OK) return hr;
  if (r.general != 0) return kQxECipStatus;
  const std::span<const uint8_t> d = r.data();
  if (d.size() > 0xFFFF) return kQxENoReply;
  if (cm_ParseRungInfoReply(d.data(), uint16_t(d.size()), sor, rungUid, rungOffset, levels) == kRungInfoFailed) {
    return kQxENoReply;
  }
  return S_OK;
}

HRESULT GetAdditionalErrorInfo(const QxMsgHandle* handle, uint16_t entryIndex, uint16_t* attribute, uint8_t* status,
                               uint16_t* extended, uint8_t expectedStatus) {
  Reply r;
  if (HRESULT hr = view(handle, &r); hr != S_OK) return hr;
  uint16_t classId = 0, instance = 0;
  if (!target(handle, &classId, &instance)) return kQxENoReply;
  uint16_t a = 0, e = 0;
  uint8_t st = 0;
  const uint16_t result =
      oa_ParseAdditionalErrorInfo(classId, instance == 0 ? 0 : 1, r.bytes.data(), uint32_t(r.bytes.size()),
                                  expectedStatus, &a, &st, &e, entryIndex);
  // The outputs are written whatever the parser returned.
  if (attribute) *attribute = a;
  if (status) *status = st;
  if (extended) *extended = e;
  // Results above kErrorInfoOtherStatus mean the entry index is out of range; any other nonzero
  // result gives E_FAIL.
  if (result > kErrorInfoOtherStatus) return kQxEIndexOutOfRange;
  return result == 0 ? S_OK : E_FAIL;
}

HRESULT GetMsgFormalTypeSize(const QxMsgHandle* handle, uint32_t* size, uint16_t* type) {
  if (size) *size = 0;
  if (type) *type = 0;
  Reply r;
  if (HRESULT hr = view(handle, &r); hr != S_OK) return hr;
  const std::span<const uint8_t> d = r.data();
  if (d.empty()) return kQxENoReply;
  // The size comes from formatting attribute 4 of the tag class over at most 20 data bytes.
  const uint16_t k = oa_Format_Attribute(kTagClass, 1, kFormalTypeAttribute, d.data(),
                                         static_cast<uint16_t>(std::min<size_t>(d.size(), kFormalTypeBytes)));
  uint32_t bytesOf = k;
  uint16_t formal = 0;
  // Sizes 1 and 2 report 2 bytes with the type in bytes 0–1. Size 4 takes the type from bytes 2–3.
  // Any other size is reported as it is, with type 0.
  if (k == 1 || k == 2) {
    bytesOf = 2;
    bytes::load(d, 0, &formal);
  } else if (k == 4) {
    bytes::load(d, 2, &formal);
  }
  if (size) *size = bytesOf;
  if (type) *type = formal;
  return S_OK;
}

uint32_t GetNumberOfMultipleServiceTests() { return kSelfCheckSets; }

HRESULT GetMultipleServiceTestOptions(uint32_t set, int* wide, int* withErrors, HRESULT* expected,
                                      uint32_t* entrySize) {
  if (set >= kSelfCheckSets) return E_FAIL;
  // Sets 0 and 1 carry errors and sets 2 and 3 do not; odd sets use the wide count form.
  const bool errors = set < 2;
  if (wide) *wide = set % 2;
  if (withErrors) *withErrors = errors ? 1 : 0;
  if (expected) *expected = errors ? kQxECipStatus : S_OK;
  if (entrySize) *entrySize = errors ? kSelfCheckErrorEntry : kSelfCheckEntry;
  return S_OK;
}

void GetMultipleServiceTestDataValues(uint16_t* attribute, uint16_t* value, uint8_t* byte) {
  if (attribute) *attribute = 1;
  if (value) *value = 1;
  if (byte) *byte = 1;
}

HRESULT GenerateMultipleServiceReplyTestData(uint8_t* buffer, uint32_t* size, uint8_t service, uint32_t count,
                                             int withErrors, int wide) {
  if (!size) return E_INVALIDARG;
  if (service != (kSetAttributeListReply & ~cip::kReplyBit)) return E_FAIL;
  const uint64_t entry = withErrors ? kSelfCheckErrorEntry : kSelfCheckEntry;
  // Narrow table: a u16 count and a u16 offset per entry. Wide table: the u16 marker, a u32 count
  // and a u32 offset per entry. Sizes are computed in 64 bits so large counts cannot wrap.
  const uint64_t table = wide ? 6 + 4ull * count : 2 + 2ull * count;
  const uint64_t need = 4 + table + entry * count;
  // The narrow form cannot hold the wide marker as a count, or offsets past 16 bits.
  if (!wide && (count >= kMultipleServiceWideCount || table + entry * count > 0xFFFF)) return E_INVALIDARG;
  if (need > UINT32_MAX) return E_INVALIDARG;
  // A null buffer or too little room reports the needed size. For example, 2 narrow entries
  // without errors need 4 + 6 + 2 × 12 = 34 bytes.
  if (!buffer || need > *size) {
    *size = uint32_t(need);
    return kQxEBufferTooSmall;
  }
  std::vector<uint8_t> out;
  out.reserve(size_t(need));
  bytes::Writer w(&out);
  w.write<uint8_t>(kMultipleServiceReply);
  w.write<uint8_t>(0);
  w.write<uint8_t>(cip::kEmbeddedServiceError);
  w.write<uint8_t>(0);
  if (wide) {
    w.write<uint16_t>(kMultipleServiceWideCount);
    w.write<uint32_t>(count);
  } else {
    w.write<uint16_t>(static_cast<uint16_t>(count));
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Offsets are counted from the count field; in the 2-entry narrow example they are 6 and 18.
    const uint64_t offset = table + entry * i;
    if (wide) {
      w.write<uint32_t>(uint32_t(offset));
    } else {
      w.write<uint16_t>(uint16_t(offset));
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Each entry i carries i + 1 as its extended status (with errors), attribute status and
    // attribute extended status, so every attribute status is nonzero.
    const auto word = static_cast<uint16_t>(i + 1);
    w.write<uint8_t>(kSetAttributeListReply);
    w.write<uint8_t>(0);
    w.write<uint8_t>(withErrors ? cip::kAttributeListError : cip::kSuccess);
    w.write<uint8_t>(withErrors ? 1 : 0);
    if (withErrors) w.write<uint16_t>(word);
    w.write<uint16_t>(1);  // attribute count
    w.write<uint16_t>(1);  // attribute id
    w.write<uint8_t>(static_cast<uint8_t>(word));
    w.write<uint8_t>(1);
    w.write<uint16_t>(word);
  }
  std::memcpy(buffer, out.data(), out.size());
  *size = uint32_t(out.size());
  return S_OK;
}

HRESULT GetMultipleServiceTestDataPacketStatus(uint16_t* statuses, const uint8_t* reply, uint32_t length,
                                               uint32_t index) {
  if (!statuses || !reply) return E_INVALIDARG;
  for (int i = 0; i < 4; ++i) statuses[i] = 0;
  uint32_t at = 0, size = 0;
  switch (zc::find_embedded_reply(reply, length, index, &at, &size)) {
    case zc::EmbeddedReply::not_multiple: return kQxENoReply;
    case zc::EmbeddedReply::out_of_range: return kQxEIndexOutOfRange;
    case zc::EmbeddedReply::found: break;
  }
  Reply r;
  // The embedded reply is taken from the raw bytes at its offset, without a handle.
  if (!view_bytes(std::span<const uint8_t>(reply + at, size), &r)) return kQxENoReply;
  if (r.service != kSetAttributeListReply || (r.general != 0 && r.general != cip::kAttributeListError))
    return kQxENoReply;
  const size_t words = r.bytes[3];
  // Only zero or one extended status word is accepted.
  if (words > 1) return kQxENoReply;
  bytes::Reader in(r.data());
  const uint16_t count = in.read<uint16_t>();
  const uint16_t id = in.read<uint16_t>();
  const uint8_t status = in.read<uint8_t>();
  const uint8_t extendedSize = in.read<uint8_t>();
  const uint16_t extended = in.read<uint16_t>();
  // Only the generator's shape is accepted: one attribute, id 1, one extended word.
  if (!in.ok() || count != 1 || id != 1 || extendedSize != 1) return kQxENoReply;
  // statuses receives the general status, the general extended word (or 0), the attribute status
  // and the attribute extended word.
  statuses[0] = r.general;
  statuses[1] = words ? bytes::get<uint16_t>(r.bytes, 4) : 0;
  statuses[2] = status;
  statuses[3] = extended;
  return S_OK;
}

HRESULT GetFailureList(const QxMsgHandle* /*handle*/) { return E_NOTIMPL; }

}  // namespace qxmsg

// Reply data accessors over a handle's record (see msgaccess.h).
#include "comm/messaging/msgaccess.h"

#include <cstring>
#include <span>
#include <vector>

#include "comm/core/ioipath.h"
#include "comm/messages/attrlist.h"
#include "comm/messages/motion.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "formats/bytes.h"

namespace {

namespace bytes = zq::bytes;

constexpr HRESULT kInvalidParameter = ZQ_HR(0x80042518);
constexpr uint8_t kReplyBit = 0x80;
constexpr uint16_t kListParseFailed = 550;
constexpr uint8_t kSetAttributeListReply = 0x84;
constexpr uint8_t kAttributeListError = 0x0A;
constexpr uint8_t kDirectCommandExecuteReply = 0xCC;
constexpr uint8_t kDirectCommandPollReply = 0xCD;
constexpr uint8_t kSearchReply = 0xD0;

// A reply as the accessors see it: its bytes, service, general status and
// where its data start (inside the reply, after the extended words).
struct Reply {
  std::span<const uint8_t> bytes;
  uint8_t service = 0;
  uint8_t general = 0;
  size_t dataAt = 0;
  std::span<const uint8_t> data() const { return bytes.subspan(dataAt); }
};

// The common checks: a record, a reply of a nonzero service whose status
// block lies inside it.
HRESULT view(const QxMsgHandle* handle, Reply* out) {
  const QxMSGHANDLE* r = handle ? handle->record() : nullptr;
  if (!r) return kQxENoRecord;
  if (!r->ReplyBuf || r->ReplySize < 4 || r->ReplyBuf[0] == 0) return kQxENoReply;
  out->bytes = std::span<const uint8_t>(r->ReplyBuf, r->ReplySize);
  out->service = r->ReplyBuf[0];
  out->general = r->ReplyBuf[2];
  out->dataAt = 4 + size_t(r->ReplyBuf[3]) * 2;
  if (out->dataAt > r->ReplySize) return kQxENoReply;
  return S_OK;
}

HRESULT view(const QxMsgHandle* handle, uint8_t service, Reply* out) {
  if (HRESULT hr = view(handle, out); hr != S_OK) return hr;
  return out->service == service ? S_OK : kQxENoReply;
}

// The target class and instance of the handle's request.
bool target(const QxMsgHandle* handle, uint16_t* classId, uint16_t* instance) {
  const QxMSGHANDLE* r = handle->record();
  if (!r->SendBuf || r->SendSize == 0 || r->SendSize > 0xFFFF) return false;
  return as_GetClassInstanceFromASA(r->SendBuf, static_cast<uint16_t>(r->SendSize), classId, instance) == 0;
}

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

extern "C" HRESULT QxParseDirectCommandReplyParameters(uint32_t* header, uint32_t* values, const uint8_t* reply,
                                                       uint16_t replyLength, uint16_t* position, uint16_t commandType) {
  if (!reply || !values || replyLength == 0) return kInvalidParameter;
  values[0] = 0;
  if (header) header[0] = 0;
  const uint16_t id = bytes::get<uint16_t>(std::span<const uint8_t>(reply, replyLength), 0);
  // Room for exactly the command's reply parameters: a reply that carries
  // more is not written past them.
  uint16_t count = 0, size = 0;
  if (oa_GetDirectCommandReplyParamCount(id, commandType, &count, &size) != kDcOk) return kInvalidParameter;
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
  got = std::min(got, count);
  for (uint16_t i = 0; i < got; ++i) values[i + 1] = static_cast<uint32_t>(parsed[i]);
  values[0] = got;
  if (position) *position = static_cast<uint16_t>(std::min<uint32_t>(replyLength, size));
  return S_OK;
}

namespace qxmsg {

HRESULT GetAttributeData(const QxMsgHandle* handle, const uint16_t* list, void* record, uint32_t recordSize) {
  Reply r;
  if (HRESULT hr = view(handle, &r); hr != S_OK) return hr;
  uint16_t classId = 0, instance = 0;
  if (!target(handle, &classId, &instance)) return kQxENoReply;
  const uint16_t table = instance == 0 ? 0 : 1;
  auto* out = static_cast<uint8_t*>(record);
  const std::span<const uint8_t> data = r.data();
  uint16_t st = 0;
  if (list || handle->record()->attribReplyType == 1) {
    st = cm_ParseAttributesListReply(classId, table, out, recordSize, data.data(), uint32_t(data.size()));
  } else {
    st = cm_ParseAttributesAllReply(classId, table, out, recordSize, data.data(), uint32_t(data.size()));
  }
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

HRESULT GetChangeLogData(const QxMsgHandle* handle, uint8_t* records, uint32_t* count, uint16_t* first,
                         uint16_t* second, uint32_t* recordSize) {
  if (records && !count) return kInvalidParameter;
  if (first) *first = 0;
  if (second) *second = 0;
  if (recordSize) *recordSize = 0;
  Reply r;
  if (HRESULT hr = view(handle, &r); hr != S_OK) return hr;
  uint32_t size = 0;
  switch (r.service & ~kReplyBit) {
    case 0x4C: size = 12; break;
    case 0x4B: size = 16; break;
    case 0x4F: size = 32; break;
    default: return kQxENoReply;
  }
  if (r.general != 0) return kQxECipStatus;
  const std::span<const uint8_t> data = r.data();
  if (data.size() < 4) return E_FAIL;
  const size_t recordBytes = data.size() - 4;
  if (recordBytes % size != 0) return E_FAIL;
  const auto n = static_cast<uint32_t>(recordBytes / size);
  if (first) *first = bytes::get<uint16_t>(data, data.size() - 4);
  if (second) *second = bytes::get<uint16_t>(data, data.size() - 2);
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
  switch (r.service & ~kReplyBit) {
    case 0x4D: recordSize = 12; break;
    case 0x4E: recordSize = 16; break;
    default: return kQxENoReply;
  }
  if (first) *first = 0;
  if (second) *second = 0;
  const uint32_t room = size ? *size : 0;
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
  if (r.bytes[1] != 0) return kQxENoReply;
  if (r.general != kAttributeListError) return S_OK;
  bytes::Reader in(r.data());
  const uint16_t count = in.read<uint16_t>();
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t id = in.read<uint16_t>();
    const uint8_t st = in.read<uint8_t>();
    const uint8_t words = in.read<uint8_t>();
    const std::span<const uint8_t> ext = in.take(size_t(words) * 2);
    if (!in.ok()) return kQxEBufferTooSmall;
    if (st != 0) {
      if (status) *status = st;
      if (extended && words == 1) *extended = bytes::get<uint16_t>(ext, 0);
      if (attribute) *attribute = id;
      return S_OK;
    }
  }
  return in.ok() ? S_OK : kQxEBufferTooSmall;
}

HRESULT GetSearchResults(const QxMsgHandle* handle, uint16_t* result) {
  if (!result) return E_INVALIDARG;
  Reply r;
  if (HRESULT hr = view(handle, kSearchReply, &r); hr != S_OK) return hr;
  if (r.general != 0) return kQxECipStatus;
  if (!bytes::load(r.data(), 0, result)) return kQxENoReply;
  return S_OK;
}

HRESULT GetNumberOfMultipleServices(uint32_t* count, int* wide, const uint8_t* reply, uint32_t length) {
  if (count) *count = 0;
  if (wide) *wide = 0;
  if (!reply || length < 4 || reply[0] != kMultipleServiceReply) return kQxENoReply;
  const std::span<const uint8_t> b(reply, length);
  const size_t at = 4 + size_t(reply[3]) * 2;
  uint16_t n16 = 0;
  if (!bytes::load(b, at, &n16)) return kQxEBufferTooSmall;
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

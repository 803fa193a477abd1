// Trend object services of the controller packet server: start, stop,
// clear and trigger a trend object instance, add, remove and read its trend
// drivers, read its trigger. Each request goes to class 0xB2 and the given
// instance through GenericServiceCall on the caller's handle.
#include <memory>
#include <new>
#include <vector>

#include "comm/core/aslog.h"
#include "comm/messages/objdata.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/packetserver.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"

namespace {

namespace cip = zq::cip;

// Every request in this file addresses this class; instance_path sets it on the path before the
// instance number.
constexpr uint16_t kTrendClass = cip::kClassTrend;
// Encoding mode of the entries' paths: a one-byte size in words.
constexpr uint16_t kPathSizeByte = 1;
// Where a type-1 request must end before a mask is written, and a type-2
// request before an entry starts.
constexpr uint32_t kType1MaskLimit = kTrendDriverRequestRoom - 4;
// With a room of R bytes, type 1 stops once the request has reached R-4 bytes, so a mask is
// written only at R-5 or less and ends by R-1; type 2 stops once it passes R-3, so a length word
// is written only at R-3 or less and also ends by R-1.
constexpr uint32_t kType2EntryLimit = kTrendDriverRequestRoom - 3;

// Appends the entry's path in its wire form; kPsRequestTooLarge when it would
// not end inside the request room.
HRESULT append_path(QxASAInternalObjectID* path, std::vector<uint8_t>* out) {
  // A null path fails the whole build and leaves out holding the bytes already appended.
  if (!path) return E_INVALIDARG;
  uint16_t length = 0;
  // The first call passes no buffer and only asks for the encoded length. kIoiBufferTooSmall is
  // accepted as the answer to that size query; any other error is returned.
  HRESULT hr = path->EncodeIOI(nullptr, kPathSizeByte, &length);
  if (hr != S_OK && hr != zc::kIoiBufferTooSmall) return hr;
  // The test is >=, so the path must end at least one byte short of the room. For example, with a
  // room of 16, 10 bytes already written and a 6-byte path, the request is refused.
  if (out->size() + length >= kTrendDriverRequestRoom) return kPsRequestTooLarge;
  const size_t at = out->size();
  // The vector grows by the reported length, the path is encoded in place, and then the vector is
  // cut back to the size the second call leaves in room.
  out->resize(at + length);
  uint16_t room = length;
  hr = path->EncodeIOI(out->data() + at, kPathSizeByte, &room);
  if (hr != S_OK) return hr;
  out->resize(at + room);
  return S_OK;
}

// Little-endian: 0x1234 is appended as 0x34, then 0x12.
void put_u16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(uint8_t(v));
  out->push_back(uint8_t(v >> 8));
}

}  // namespace

// Layout: a two-byte type word, the compare flag, the count, and then for each entry its path
// followed by a four-byte little-endian mask. A count of zero gives only the four header bytes. On
// any failure out keeps the partial request.
HRESULT QxASAAcPacketServer::BuildTrendDriverType1(uint8_t compareFlag, uint8_t count, const QxTrendDataID1* entries,
                                                   std::vector<uint8_t>* out) {
  // entries may be null only when count is zero.
  if (!out || (count && !entries)) return E_INVALIDARG;
  out->clear();
  // reserve and the appends can throw std::bad_alloc; AddTrendDriverType1 maps that to
  // E_OUTOFMEMORY.
  out->reserve(kTrendDriverRequestRoom);
  put_u16(out, cip::kTrendDriverType1);
  out->push_back(compareFlag);
  out->push_back(count);
  for (uint8_t i = 0; i < count; ++i) {
    if (HRESULT hr = append_path(entries[i].path, out); hr != S_OK) return hr;
    // This is checked after the path and before the mask, so an entry is refused only once its
    // path is already in place.
    if (out->size() >= kType1MaskLimit) return kPsRequestTooLarge;
    const uint32_t m = entries[i].mask;
    for (int b = 0; b < 4; ++b) out->push_back(uint8_t(m >> (8 * b)));
  }
  return S_OK;
}

// Layout: a two-byte type word, the compare flag, the time-stamp flag and the count (five bytes),
// then for each entry a two-byte little-endian data length followed by its path.
HRESULT QxASAAcPacketServer::BuildTrendDriverType2(uint8_t compareFlag, uint8_t timeStampFlag, uint8_t count,
                                                   const QxTrendDataID2* entries, std::vector<uint8_t>* out) {
  if (!out || (count && !entries)) return E_INVALIDARG;
  out->clear();
  out->reserve(kTrendDriverRequestRoom);
  put_u16(out, cip::kTrendDriverType2);
  out->push_back(compareFlag);
  out->push_back(timeStampFlag);
  out->push_back(count);
  for (uint8_t i = 0; i < count; ++i) {
    // This is checked before the length word, while append_path checks the path's own end against
    // the room.
    if (out->size() > kType2EntryLimit) return kPsRequestTooLarge;
    put_u16(out, entries[i].dataLength);
    if (HRESULT hr = append_path(entries[i].path, out); hr != S_OK) return hr;
  }
  return S_OK;
}

namespace {

// The path of the trend object instance.
HRESULT instance_path(uint32_t instance, std::unique_ptr<QxASAInternalObjectID>* out) {
  QxASAInternalObjectID* p = nullptr;
  HRESULT hr = QxCreateIOI(&p);
  if (hr != S_OK) return hr;
  out->reset(p);
  if ((hr = p->SetClass(kTrendClass)) != S_OK) return hr;
  return p->SetInstance(instance);
}

}  // namespace

namespace {
// One trend object request with its data.
HRESULT trend_call(QxASAAcPacketServer* server, QxMsgHandle* handle, uint32_t instance, uint8_t service,
                   const uint8_t* data, uint32_t length) {
  // The path object lives only for this call; GenericServiceCall receives a raw pointer to it.
  std::unique_ptr<QxASAInternalObjectID> path;
  if (HRESULT hr = instance_path(instance, &path); hr != S_OK) return hr;
  return server->GenericServiceCall(handle, service, path.get(), data, length);
}
}  // namespace

// The communication check comes first, so a server that is not communicating returns
// kPsNotCommunicating even for a null handle. Instance 0 is always rejected.
#define ZQ_TREND_CHECKS()                               \
  do {                                                  \
    if (!IsCommunicating()) return kPsNotCommunicating; \
    if (!handle || instance == 0) return E_INVALIDARG;  \
  } while (0)

// StartTrend, StopTrend, ClearTrend, TriggerTrend and ReadTrendTrigger differ only in their
// service code, and none sends request data.
HRESULT QxASAAcPacketServer::StartTrend(QxMsgHandle* handle, uint32_t instance) {
  ZQ_TREND_CHECKS();
  return trend_call(this, handle, instance, cip::kStartTrend, nullptr, 0);
}

HRESULT QxASAAcPacketServer::StopTrend(QxMsgHandle* handle, uint32_t instance) {
  ZQ_TREND_CHECKS();
  return trend_call(this, handle, instance, cip::kStopTrend, nullptr, 0);
}

HRESULT QxASAAcPacketServer::ClearTrend(QxMsgHandle* handle, uint32_t instance) {
  ZQ_TREND_CHECKS();
  return trend_call(this, handle, instance, cip::kClearTrend, nullptr, 0);
}

HRESULT QxASAAcPacketServer::TriggerTrend(QxMsgHandle* handle, uint32_t instance) {
  ZQ_TREND_CHECKS();
  return trend_call(this, handle, instance, cip::kTriggerTrend, nullptr, 0);
}

HRESULT QxASAAcPacketServer::ReadTrendTrigger(QxMsgHandle* handle, uint32_t instance) {
  ZQ_TREND_CHECKS();
  return trend_call(this, handle, instance, cip::kReadTrendTrigger, nullptr, 0);
}

HRESULT QxASAAcPacketServer::AddTrendDriverType1(QxMsgHandle* handle, uint32_t instance, uint8_t compareFlag,
                                                 uint8_t count, const QxTrendDataID1* entries) {
  ZQ_TREND_CHECKS();
  // This repeats the builder's own check, but makes it before any buffer is allocated.
  if (count && !entries) return E_INVALIDARG;
  std::vector<uint8_t> data;
  // Only std::bad_alloc from building the request is turned into E_OUTOFMEMORY; any other
  // exception passes through.
  try {
    if (HRESULT hr = BuildTrendDriverType1(compareFlag, count, entries, &data); hr != S_OK) return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // The request bytes are logged before the call, so they appear in the log even when the call
  // fails.
  if (isTextLogging()) oa_DisplayTrendDriver(data.data(), uint32_t(data.size()));
  return trend_call(this, handle, instance, cip::kAddTrendDriver, data.data(), uint32_t(data.size()));
}

HRESULT QxASAAcPacketServer::AddTrendDriverType2(QxMsgHandle* handle, uint32_t instance, uint8_t compareFlag,
                                                 uint8_t timeStampFlag, uint8_t count, const QxTrendDataID2* entries) {
  ZQ_TREND_CHECKS();
  if (count && !entries) return E_INVALIDARG;
  std::vector<uint8_t> data;
  try {
    if (HRESULT hr = BuildTrendDriverType2(compareFlag, timeStampFlag, count, entries, &data); hr != S_OK) return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (isTextLogging()) oa_DisplayTrendDriver(data.data(), uint32_t(data.size()));
  return trend_call(this, handle, instance, cip::kAddTrendDriver, data.data(), uint32_t(data.size()));
}

HRESULT QxASAAcPacketServer::RemoveTrendDriver(QxMsgHandle* handle, uint32_t instance, uint16_t driverId) {
  ZQ_TREND_CHECKS();
  // The driver id is sent as two little-endian bytes.
  const uint8_t data[2] = {uint8_t(driverId), uint8_t(driverId >> 8)};
  return trend_call(this, handle, instance, cip::kRemoveTrendDriver, data, sizeof data);
}

HRESULT QxASAAcPacketServer::ReadTrendDriver(QxMsgHandle* handle, uint32_t instance, uint16_t driverId) {
  ZQ_TREND_CHECKS();
  const uint8_t data[2] = {uint8_t(driverId), uint8_t(driverId >> 8)};
  const HRESULT hr = trend_call(this, handle, instance, cip::kReadTrendDriver, data, sizeof data);
  if (hr == S_OK && isTextLogging()) {
    // The reply is read back only when the call succeeded and text logging is on. The buffer is
    // sized to the request room, and size goes in as that capacity and comes back as the bytes
    // read. A failed read only skips the display and does not change hr.
    std::vector<uint8_t> reply(kTrendDriverRequestRoom);
    uint32_t size = uint32_t(reply.size());
    if (handle->GetMsgDataRaw(reply.data(), &size, nullptr) == S_OK) oa_DisplayTrendDriver(reply.data(), size);
  }
  return hr;
}

#undef ZQ_TREND_CHECKS

// The helpers of the controller service set (psctlutil.h).
#include "comm/packetserver/psctlutil.h"

#include <cstring>
#include <new>
#include <utility>

#include "comm/core/asalloc.h"
#include "comm/messaging/globals.h"
#include "formats/controller_files.h"

namespace zc {

namespace ctl = zq::ctlfiles;

HRESULT make_request_path(OwnPath* out, uint16_t class1, uint32_t instance1, uint16_t class2, uint32_t instance2) {
  QxASAInternalObjectID* p = nullptr;
  if (HRESULT hr = QxCreateIOI(&p); hr != S_OK) return hr;
  // The path is owned by out as soon as it exists, so it is freed even when a later set step
  // fails.
  out->reset(p);
  if (HRESULT hr = p->SetClass(class1); hr != S_OK) return hr;
  if (HRESULT hr = p->SetInstance(instance1); hr != S_OK) return hr;
  // A zero class2 stops after the first level and instance2 is ignored.
  if (!class2) return S_OK;
  if (HRESULT hr = p->SetClass(class2); hr != S_OK) return hr;
  return p->SetInstance(instance2);
}

void exchange_replies(QxMsgHandle* a, QxMsgHandle* b) {
  // Null handles, a handle with itself, or a missing record leave both untouched.
  if (!a || !b || a == b || !a->record() || !b->record()) return;
  QxMSGHANDLE* x = a->record();
  QxMSGHANDLE* y = b->record();
  // Only the reply side is swapped; allocatedByCM moves with its buffer, so each buffer is later
  // freed the way it was allocated.
  std::swap(x->status, y->status);
  std::swap(x->ReplyBuf, y->ReplyBuf);
  std::swap(x->ReplySize, y->ReplySize);
  std::swap(x->allocatedByCM, y->allocatedByCM);
  std::swap(x->ReplyRoom, y->ReplyRoom);
  std::swap(x->ReplyCapacity, y->ReplyCapacity);
  std::swap(x->VaroStatus, y->VaroStatus);
  std::swap(x->PacketID, y->PacketID);
}

uint16_t general_status(QxMsgHandle* handle) {
  if (!handle || !handle->record()) return 0;
  const QxMSGHANDLE* r = handle->record();
  // Zero when there is no buffer, fewer than 4 bytes, or a zero first byte; otherwise the third
  // byte.
  if (!r->ReplyBuf || r->ReplySize < 4 || r->ReplyBuf[0] == 0) return 0;
  return r->ReplyBuf[2];
}

uint16_t extended_status(QxMsgHandle* handle) {
  uint8_t bytes[2] = {};
  uint32_t size = sizeof bytes;
  // Zero when the read fails or gives fewer than two bytes; otherwise the first two bytes,
  // little-endian.
  if (!handle || handle->GetExtendedStatus(bytes, &size) != S_OK || size < 2) return 0;
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

HRESULT set_reply(QxMsgHandle* handle, const std::vector<uint8_t>& bytes) {
  QxMSGHANDLE* r = handle->record();
  // At least one byte is allocated, so even an empty reply leaves a non-null buffer; the copy is
  // made before the old buffer is freed, so a failed allocation leaves the old reply in place.
  auto* copy = new (std::nothrow) uint8_t[bytes.empty() ? 1 : bytes.size()];
  if (!copy) return E_OUTOFMEMORY;
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  if (r->ReplyBuf) {
    // The old buffer is freed the way it was allocated: as_free for one the library allocated,
    // delete[] for one set here.
    if (r->allocatedByCM) {
      as_free(r->ReplyBuf, r->ReplySize);
    } else {
      delete[] r->ReplyBuf;
    }
  }
  r->ReplyBuf = copy;
  r->ReplyRoom = nullptr;
  r->ReplySize = static_cast<uint32_t>(bytes.size());
  r->allocatedByCM = 0;
  // The status is taken from byte 2 when the reply has more than two bytes, else 0.
  r->status = bytes.size() > 2 ? bytes[2] : 0;
  return S_OK;
}

void copy_reply(QxMsgHandle* to, QxMsgHandle* from) {
  const QxMSGHANDLE* r = from->record();
  // An empty source reply leaves the target's reply as it is.
  if (!r->ReplyBuf || !r->ReplySize) return;
  set_reply(to, std::vector<uint8_t>(r->ReplyBuf, r->ReplyBuf + r->ReplySize));
}

std::span<const uint8_t> reply_bytes(QxMsgHandle* handle) {
  const QxMSGHANDLE* r = handle->record();
  if (!r->ReplyBuf || r->ReplySize < 4) return {};
  // The data starts after a 4-byte header plus byte 3 counted in 2-byte words; e.g. byte 3 = 2
  // gives offset 8, so a 10-byte reply has 2 data bytes.
  const uint32_t at = 4u + 2u * r->ReplyBuf[3];
  if (at > r->ReplySize) return {};
  return {r->ReplyBuf + at, r->ReplySize - at};
}

HRESULT reply_data(QxMsgHandle* handle, uint32_t area, std::vector<uint8_t>* out) {
  // The area is zero-filled first and its size passed in/out, then the vector is cut to the size
  // actually read; on failure it is left empty.
  out->assign(area, 0);
  uint32_t size = area;
  const HRESULT hr = handle->GetMsgDataRaw(out->data(), &size, nullptr);
  if (hr != S_OK) {
    out->clear();
    return hr;
  }
  out->resize(size);
  return S_OK;
}

std::u16string_view wide_view(const char16_t* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

HRESULT put_counted(std::vector<uint8_t>* request, uint32_t area, std::u16string_view text) {
  // The room is what the area has left after the bytes already written; e.g. area 80 with 70 used
  // leaves 10, so 4 characters (8 bytes) fit but 5 (10 bytes) do not.
  const size_t room = request->size() < area ? area - request->size() : 0;
  if (room < ctl::kCountSize || text.size() * 2 >= room || text.size() > 0xFFFF) return kQxEBufferTooSmall;
  zq::bytes::Writer w(request);
  w.write(static_cast<uint16_t>(text.size()));
  w.write_units(text);
  return S_OK;
}

HRESULT read_counted(zq::bytes::Reader* reader, uint16_t* capacity, char16_t* text) {
  const uint16_t count = reader->read<uint16_t>();
  if (!reader->ok()) return kQxEBufferTooSmall;
  const uint16_t room = capacity ? *capacity : 0;
  // The capacity is set to count + 1 as soon as the count is read, so a caller whose buffer is too
  // small still learns the size needed.
  if (capacity) *capacity = static_cast<uint16_t>(count + 1);
  const std::span<const uint8_t> chars = reader->take(size_t{count} * 2);
  if (!reader->ok()) return kQxEBufferTooSmall;
  // A buffer of room characters takes at most room - 2 of them; e.g. capacity 10 allows a count up
  // to 8, and no terminator is written.
  if (!text || room < 2 || count > room - 2) return kQxEBufferTooSmall;
  if (count) std::memcpy(text, chars.data(), chars.size());
  return S_OK;
}

bool read_file_record(zq::bytes::Reader* reader, QxFileInfo* info) {
  // The whole record is consumed before any field is read; a null info only skips it and still
  // returns true.
  const std::span<const uint8_t> record = reader->take(ctl::kRecordSize);
  if (!reader->ok()) return false;
  QxFileInfo in;
  in.attributes = zq::bytes::get<uint32_t>(record, ctl::kRecordAttributesAt);
  for (uint32_t i = 0; i < 3; ++i) in.values[i] = zq::bytes::get<uint64_t>(record, ctl::kRecordValuesAt + 8 * i);
  in.fileSize = zq::bytes::get<uint64_t>(record, ctl::kRecordSizeAt);
  for (uint32_t i = 0; i < 3; ++i) in.words[i] = zq::bytes::get<uint32_t>(record, ctl::kRecordWordsAt + 4 * i);
  if (info) *info = in;
  return true;
}

}  // namespace zc

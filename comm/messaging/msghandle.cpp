/*
 * Keeps one request and its reply in a record behind a reference-counted handle, and answers
 * questions about that reply without reading past ReplySize. The factories allocate the handle and
 * its zeroed record together and give the handle one reference; an asynchronous handle also gets a
 * completion object, whose event goes to the caller. The status accessors use two helpers:
 * reply_header finds where the reply's data starts, and find_embedded_reply locates one reply
 * inside a Multiple Service Packet reply. copy_out then hands the bytes out using the size-query
 * protocol. Application references are counted apart from handle references, so ReleaseMsgHandle
 * can refuse an unbalanced release.
 */
#include "comm/messaging/msghandle.h"

#include <cstring>
#include <new>
#include <span>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/numfmt.h"
#include "comm/messaging/completion.h"
#include "comm/messaging/globals.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"

namespace {

// Every reply starts with four bytes. GetGeneralStatus reads the general status at byte 2, and the
// extended status is copied from byte 4 on.
constexpr uint32_t kReplyHeaderSize = 4;
// Dump prints this as the upper bound of the PacketID range; nothing else here is limited by it.
constexpr uint16_t kPacketIdSlots = 256;

using zq::bytes::fits;
using zq::bytes::get;

// The reply's status block: general status and the offset of the data
// (4 + 2n). False when the reply is missing, its first byte is 0, or the
// header and its extended words do not fit its length.
bool reply_header(const uint8_t* reply, uint32_t length, uint8_t* general, uint32_t* dataOffset) {
  // A zero first byte is treated as no reply, both here and in GetReplyRaw.
  if (!reply || length < kReplyHeaderSize || reply[0] == 0) return false;
  // The status block is decoded from byte 2 on, so its length counts from there. A zero result
  // means the block did not fit, and 2 is added back to make the offset absolute.
  const uint16_t block = as_DecodeReplyStatus(general, reply + 2, length - 2);
  if (block == 0) return false;
  *dataOffset = 2u + block;
  return true;
}

// Frees the buffer with the allocator that made it. as_free takes ReplySize, so ReplySize must
// still hold the allocated size here; ReplySize itself is left for callers to reset.
void free_reply(QxMSGHANDLE* rec) {
  if (!rec->ReplyBuf) return;
  if (rec->allocatedByCM) {
    as_free(rec->ReplyBuf, rec->ReplySize);
  } else {
    delete[] rec->ReplyBuf;
  }
  rec->ReplyBuf = nullptr;
  // ReplyRoom is cleared with the buffer so the reuse rule never points at freed memory. The flag
  // is cleared so that a later new[] buffer is freed with delete[].
  rec->ReplyRoom = nullptr;
  rec->allocatedByCM = 0;
}

// On a failed allocation this returns null, which callers report as E_OUTOFMEMORY.
uint8_t* copy_of(const uint8_t* bytes, uint32_t length) {
  auto* p = new (std::nothrow) uint8_t[length];
  if (p) std::memcpy(p, bytes, length);
  return p;
}

// Copies `length` bytes at `from` with the buffer-size protocol.
HRESULT copy_out(const uint8_t* from, uint32_t length, uint8_t* buffer, uint32_t* size) {
  if (!size) return E_INVALIDARG;
  // When the buffer is too small or missing, the needed length goes back in *size so the caller
  // can allocate and call again. For example, 10 bytes with *size 6 give kQxEBufferTooSmall and
  // *size 10. A zero length succeeds even with a null buffer.
  if (length > *size || (length && !buffer)) {
    *size = length;
    return kQxEBufferTooSmall;
  }
  if (length) std::memcpy(buffer, from, length);
  *size = length;
  return S_OK;
}

}  // namespace

namespace zc {

// The offset table follows the count at the data offset, and each entry is measured from that
// count, not from the reply start. A count of 0xFFFF switches to a 32-bit count at data+2 and
// 32-bit entries at data+6+4*index; otherwise entries are 16-bit at data+2+2*index. Example: with
// data 4, a narrow count and index 1, the entry is read at 8, and an entry of 10 puts the embedded
// reply at 14.
EmbeddedReply find_embedded_reply(const uint8_t* reply, uint32_t length, uint32_t index, uint32_t* offset,
                                  uint32_t* size) {
  uint8_t general = 0;
  uint32_t data = 0;
  if (!reply_header(reply, length, &general, &data) || reply[0] != kMultipleServiceReply) {
    return EmbeddedReply::not_multiple;
  }
  const std::span<const uint8_t> bytes(reply, length);
  uint16_t count16 = 0;
  if (!zq::bytes::load(bytes, data, &count16)) return EmbeddedReply::out_of_range;
  uint32_t count = count16;
  uint32_t entry = 0;
  uint32_t at = 0;
  if (count16 == kMultipleServiceWideCount) {
    if (!zq::bytes::load(bytes, data + 2, &count) || index >= count) return EmbeddedReply::out_of_range;
    if (!zq::bytes::load(bytes, data + 6 + size_t{4} * index, &entry)) return EmbeddedReply::out_of_range;
  } else {
    uint16_t e = 0;
    if (index >= count || !zq::bytes::load(bytes, data + 2 + size_t{2} * index, &e)) {
      return EmbeddedReply::out_of_range;
    }
    entry = e;
  }
  at = data + entry;
  // The embedded reply must hold its own four-byte header. Its size runs from its offset to the
  // end of the whole reply, so it includes any replies after it.
  if (entry > length || !fits(length, at, kReplyHeaderSize)) return EmbeddedReply::out_of_range;
  *offset = at;
  *size = length - at;
  return EmbeddedReply::found;
}

CmMsgContext msg_context(QxMsgHandle* handle) {
  QxMSGHANDLE* r = handle ? handle->record() : nullptr;
  // A null handle, or a handle whose record is not yet set, yields an empty context.
  if (!r) return CmMsgContext{};
  return {&r->status,   r->SendBuf,     r->tmpBuf,     &r->ReplyBuf,
          &r->SendSize, &r->tmpBufSize, &r->ReplySize, &r->allocatedByCM};
}

}  // namespace zc

HRESULT make_handle(QxMsgHandle** out, bool asynchronous, HANDLE* event) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (event) *event = nullptr;
  // The constructor is protected, so a local derived type is instantiated instead.
  struct Made : QxMsgHandle {};
  auto* h = new (std::nothrow) Made;
  if (!h) return E_OUTOFMEMORY;
  // The braces zero every field, so buffers start null and sizes start at zero before the defaults
  // below are set.
  auto* rec = new (std::nothrow) QxMSGHANDLE{};
  if (!rec) {
    delete h;
    return E_OUTOFMEMORY;
  }
  rec->attribReplyType = kDefaultAttribReplyType;
  rec->PacketID = kNoPacketId;
  rec->decodeReply = 1;
  if (asynchronous) {
    const HRESULT hr = QxCreateASYNC(&rec->pAsync);
    // On failure both allocations are undone and the creator's result is returned; *out and *event
    // stay null.
    if (hr != S_OK) {
      delete rec;
      delete h;
      return hr;
    }
    if (event) *event = rec->pAsync->event;
  }
  h->m_hMsg = rec;
  // The count starts at zero, so this is the one reference the caller owns.
  h->AddRef();
  *out = h;
  return S_OK;
}

QxMsgHandle::~QxMsgHandle() {
  if (QxMSGHANDLE* rec = m_hMsg) {
    if (rec->pAsync) QxDestroyASYNC(rec->pAsync);
    delete[] rec->SendBuf;
    free_reply(rec);
    delete[] rec->tmpBuf;
    delete rec;
  }
  delete m_pMetadataValues;
  delete m_pDataLogTagTrigger;
}

void QxMsgHandle::SetDataLogTagTrigger(QxDataLogTagTrigger* trigger) {
  // Setting the same pointer again must not delete it, or the handle would keep a dangling
  // pointer.
  if (trigger == m_pDataLogTagTrigger) return;
  delete m_pDataLogTagTrigger;
  m_pDataLogTagTrigger = trigger;
}

uint32_t QxMsgHandle::AddRef() { return ++m_refCount; }

uint32_t QxMsgHandle::Release() {
  const uint32_t left = --m_refCount;
  // The last Release deletes the handle, so the caller must not touch it after a zero return.
  if (left == 0) delete this;
  return left;
}

uint32_t QxMsgHandle::GetTelvaroStatus() const { return m_hMsg ? m_hMsg->VaroStatus : 0; }

uint16_t QxMsgHandle::GetGeneralStatus() const {
  // The general status is byte 2, so having no reply or fewer than three bytes gives
  // kNoGeneralStatus.
  if (!m_hMsg || !m_hMsg->ReplyBuf || m_hMsg->ReplySize < 3) return kNoGeneralStatus;
  return m_hMsg->ReplyBuf[2];
}

uint16_t QxMsgHandle::GetGeneralStatus(uint32_t index) const {
  if (!m_hMsg) return kNoGeneralStatus;
  uint32_t at = 0, size = 0;
  if (zc::find_embedded_reply(m_hMsg->ReplyBuf, m_hMsg->ReplySize, index, &at, &size) != zc::EmbeddedReply::found) {
    return kNoGeneralStatus;
  }
  // find_embedded_reply guarantees four bytes at at, so at+2 is in range.
  return m_hMsg->ReplyBuf[at + 2];
}

HRESULT QxMsgHandle::GetExtendedStatus(uint8_t* buffer, uint32_t* size) const {
  uint8_t general = 0;
  uint32_t data = 0;
  if (!m_hMsg || !reply_header(m_hMsg->ReplyBuf, m_hMsg->ReplySize, &general, &data)) return kQxENoReply;
  // The extended status lies between the four-byte header and the data offset.
  return copy_out(m_hMsg->ReplyBuf + kReplyHeaderSize, data - kReplyHeaderSize, buffer, size);
}

HRESULT QxMsgHandle::GetExtendedStatus(uint8_t* buffer, uint32_t* size, uint32_t index) const {
  if (!m_hMsg) return kQxENoReply;
  uint32_t at = 0, length = 0;
  // A reply that is not a Multiple Service reply counts as no reply; every other lookup failure is
  // an index error.
  switch (zc::find_embedded_reply(m_hMsg->ReplyBuf, m_hMsg->ReplySize, index, &at, &length)) {
    case zc::EmbeddedReply::not_multiple: return kQxENoReply;
    case zc::EmbeddedReply::out_of_range: return kQxEIndexOutOfRange;
    case zc::EmbeddedReply::found: break;
  }
  const uint8_t* embedded = m_hMsg->ReplyBuf + at;
  uint8_t general = 0;
  uint32_t data = 0;
  // The embedded header is parsed with the length that runs to the end of the outer reply, so its
  // status words stay inside the outer buffer.
  if (!reply_header(embedded, length, &general, &data)) return kQxEIndexOutOfRange;
  return copy_out(embedded + kReplyHeaderSize, data - kReplyHeaderSize, buffer, size);
}

HRESULT QxMsgHandle::GetMsgDataRaw(uint8_t* buffer, uint32_t* size, uint16_t* /*ignored*/) const {
  uint8_t general = 0;
  uint32_t data = 0;
  if (!m_hMsg || !reply_header(m_hMsg->ReplyBuf, m_hMsg->ReplySize, &general, &data)) return kQxENoReply;
  // Data are still returned for the attribute-list and embedded-service error statuses, as those
  // replies carry per-item results. Any other nonzero status gives kQxECipStatus.
  if (general != 0 && general != zq::cip::kAttributeListError && general != zq::cip::kEmbeddedServiceError)
    return kQxECipStatus;
  return copy_out(m_hMsg->ReplyBuf + data, m_hMsg->ReplySize - data, buffer, size);
}

HRESULT QxMsgHandle::GetReplyRaw(uint8_t* buffer, uint32_t* size) const {
  // No status block is parsed here, so any nonempty reply with a nonzero first byte is copied
  // whole.
  if (!m_hMsg || !m_hMsg->ReplyBuf || m_hMsg->ReplySize == 0 || m_hMsg->ReplyBuf[0] == 0) return kQxENoReply;
  return copy_out(m_hMsg->ReplyBuf, m_hMsg->ReplySize, buffer, size);
}

uint16_t QxMsgHandle::GetNumberOfFragments() const { return m_hMsg ? m_hMsg->numFragments : 0; }

int QxMsgHandle::SetAttributeDataAddress(void* /*address*/) { return 1; }

HRESULT QxMsgHandle::Dump() const {
  if (!m_hMsg) return kQxENoRecord;
  const QxMSGHANDLE* r = m_hMsg;
  auto address = [](const void* p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); };
  // The log-file section is held across all the lines so that no other log line can land inside
  // the dump.
  as_EnterLogFileCS();
  LogTextNewLine(nullptr);
  LogTextNewLine("Dump of MsgHandle Structure:");
  LogTextNewLine(zc::format("pHandle               = 0x%016llx", address(r)).c_str());
  LogTextNewLine(zc::format("pAsync                = 0x%016llx", address(r->pAsync)).c_str());
  LogTextNewLine(zc::format("status                = 0x%04x", r->status).c_str());
  LogTextNewLine(zc::format("SendBuf               = 0x%016llx", address(r->SendBuf)).c_str());
  LogTextNewLine(zc::format("SendSize              = 0x%08x", r->SendSize).c_str());
  LogTextNewLine(zc::format("ReplyBuf              = 0x%016llx", address(r->ReplyBuf)).c_str());
  LogTextNewLine(zc::format("ReplySize             = 0x%08x", r->ReplySize).c_str());
  LogTextNewLine(zc::format("tmpBuf                = 0x%016llx", address(r->tmpBuf)).c_str());
  LogTextNewLine(zc::format("tmpBufSize            = 0x%08x", r->tmpBufSize).c_str());
  LogTextNewLine(zc::format("VaroStatus            = 0x%08x", r->VaroStatus).c_str());
  LogTextNewLine(zc::format("allocatedByCM         = 0x%08x", r->allocatedByCM).c_str());
  LogTextNewLine(zc::format("attribReplyType       = 0x%02x", r->attribReplyType).c_str());
  LogTextNewLine(zc::format("pTimeOut              = 0x%016llx", address(r->pTimeOut)).c_str());
  LogTextNewLine(
      zc::format("PacketID              = 0x%04x      (0-%d are valid)", r->PacketID, kPacketIdSlots).c_str());
  as_LeaveLogFileCS();
  return S_OK;
}

HRESULT QxMsgHandle::InitHandleForTesting(const uint8_t* request, uint32_t requestLength, const uint8_t* reply,
                                          uint32_t replyLength) {
  if (!m_hMsg) return kQxENoRecord;
  QxMSGHANDLE* r = m_hMsg;
  delete[] r->SendBuf;
  r->SendBuf = nullptr;
  if (request && requestLength) {
    r->SendBuf = copy_of(request, requestLength);
    // A failure here leaves SendBuf null and the old reply in place.
    if (!r->SendBuf) return E_OUTOFMEMORY;
    r->SendSize = requestLength;
    // The copy also becomes the send room, with its length as the capacity, so the next request
    // build can reuse it.
    r->SendRoom = r->SendBuf;
    r->SendCapacity = requestLength;
  }
  // free_reply clears allocatedByCM, so the new[] copy below is later freed with delete[].
  // ReplySize is zeroed because free_reply leaves it as it was.
  free_reply(r);
  r->ReplySize = 0;
  if (reply && replyLength) {
    r->ReplyBuf = copy_of(reply, replyLength);
    if (!r->ReplyBuf) return E_OUTOFMEMORY;
    r->ReplySize = replyLength;
  }
  return S_OK;
}

HRESULT QxCreateSyncMsgHandle(QxMsgHandle** out) { return make_handle(out, false, nullptr); }

HRESULT QxCreateAsyncMsgHandle(QxMsgHandle** out, HANDLE* event) { return make_handle(out, true, event); }

HRESULT QxResetSyncMsgHandle(QxMsgHandle** handle) {
  if (!handle) return E_INVALIDARG;
  // A null *handle just gets a new handle. Otherwise the sole reference is released, which deletes
  // the old handle, before the new one is made.
  if (*handle) {
    // While another holder still has the handle, it is neither released nor replaced.
    if ((*handle)->ref_count() > 1) return kQxEHandleInUse;
    (*handle)->Release();
    *handle = nullptr;
  }
  return QxCreateSyncMsgHandle(handle);
}

HRESULT QxResetAsyncMsgHandle(QxMsgHandle** handle, HANDLE* event) {
  if (!handle) return E_INVALIDARG;
  if (*handle) {
    if ((*handle)->ref_count() > 1) return kQxEHandleInUse;
    (*handle)->Release();
    *handle = nullptr;
  }
  return QxCreateAsyncMsgHandle(handle, event);
}

void AddrefMsgHandle(QxMsgHandle* handle) {
  if (!handle) return;
  // Both counts rise together, so a matching ReleaseMsgHandle can give both back.
  ++handle->m_appRefCount;
  handle->AddRef();
}

void ReleaseMsgHandle(QxMsgHandle* handle) {
  if (!handle) return;
  uint32_t app = handle->m_appRefCount.load();
  // The loop lowers the application count only while it is nonzero. A failed exchange reloads app,
  // so the zero test runs again on the new value. An unbalanced release is logged and keeps the
  // handle reference.
  do {
    if (app == 0) {
      as_EnterLogFileCS();
      LogTextNewLine(nullptr);
      LogTextNewLine("ZOLTRACOMM ATTEMPTED TO DELETE THE MESSAGE HANDLE!");
      as_LeaveLogFileCS();
      return;
    }
  } while (!handle->m_appRefCount.compare_exchange_weak(app, app - 1));
  handle->Release();
}

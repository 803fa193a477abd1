// Data reads and writes of the packet server: one request of at most
// kDataPieceElements elements continued over as many reply packets as the
// device needs (general status 6), and longer transfers cut into pieces of
// that size on copies of the path and the descriptor.
//
// Every continuation runs on the requesting thread: a read asks again while
// the merged reply ends in a partial transfer, a write sends its next part
// after the reply to the last one. An asynchronous handle gets the first
// packet only (its reply is not there when the method returns).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/ioi.h"
#include "comm/messages/dataaccess.h"
#include "comm/messages/objdata.h"
#include "comm/messages/pktdecode.h"
#include "comm/messages/postproc.h"
#include "comm/messages/resume.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/cmstatus_hresult.h"
#include "comm/packetserver/packetserver.h"
#include "comm/packetserver/psdata_internal.h"
#include "formats/enip_wire.h"

namespace {

// The addresses a one-piece transfer starts from, for the verbose log: the
// caller's data (writes) and the controller memory address, each when given.
void log_addresses(QxASAReadWriteData* data, bool withDataAddress) {
  // The entries are written between as_EnterLogFileCS and as_LeaveLogFileCS, so the two lines stay
  // together in the log file.
  as_EnterLogFileCS();
  // Only WriteData asks for the data address, and a null data address is left out.
  if (withDataAddress && data->GetDataAddress()) {
    // The pointer goes through uintptr_t to unsigned long long so that %llx matches the argument
    // on every pointer width, padded to 16 hex digits.
    LogTextNewLine(zc::format("0x%016llx - pDataAddress",
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data->GetDataAddress())))
                       .c_str());
  }
  if (data->CheckMemoryAddress()) {
    LogTextNewLine(zc::format("0x%08x - MemoryAddress", data->GetMemoryAddress()).c_str());
  }
  as_LeaveLogFileCS();
}

using zc::builder_result;
using zc::packet_skipped;
using zc::PacketContext;

// These class codes are compared with the path's class, and the service codes with the first byte
// of a built read request.
constexpr uint16_t kClassTag = 0x6A;
constexpr uint16_t kClassTemplate = 0x6C;
constexpr uint16_t kClassUserMemory = 0x72;
constexpr uint16_t kClassControllerData = 0x8E;
constexpr uint16_t kClassChangeLogData = 0xAC;
// A refused newer read falls back along this chain: kServiceOffsetRead to kServiceRevisionRead,
// and kServiceRevisionRead to kServiceRead.
constexpr uint8_t kServiceOffsetRead = 0x4F;
constexpr uint8_t kServiceRevisionRead = 0x4B;
constexpr uint8_t kServiceRead = 0x4C;

// Merges a read reply packet into the handle's reply.
int recv_read_packet(QxASYNC* /*async*/, uintptr_t context) {
  // The context is the uintptr_t that ReadData16 gave SendRoad.
  auto* c = reinterpret_cast<PacketContext*>(context);
  {
    std::lock_guard guard(c->lock);
    // The handle is touched only while the sender still owns it; once let_go has set handleGone (a
    // synchronous send that returned, for example after a time-out), the routine only drops its
    // reference.
    if (!c->handleGone) {
      QxMSGHANDLE* r = c->handle->record();
      // Every reply packet counts, partial ones too, and ReadData adds up the counts of its
      // pieces.
      ++r->numFragments;
      CmMsgContext m = zc::msg_context(c->handle);
      // cm_AccumulateReadDataReply merges the packet into the handle's reply; a failing status is
      // kept as an HRESULT in result, which let_go hands to the sender.
      if (const CmStatus st = cm_AccumulateReadDataReply(&m); st != 0) {
        c->result = GetHRESULTforCmStatus(st, kCmModeData);
      }
    }
  }
  // The drop comes after the guard's scope has closed, because the last drop deletes the context
  // and with it the mutex, which must not be held then.
  c->drop();
  return 0;
}

// The reply to one part of a split write (a plain or an offset write): a
// refused part ends the write, else the descriptor moves past the part just
// written.
int recv_write_part(QxASYNC* /*async*/, uintptr_t context) {
  auto* c = reinterpret_cast<PacketContext*>(context);
  {
    std::lock_guard guard(c->lock);
    if (!c->handleGone) {
      QxMSGHANDLE* r = c->handle->record();
      // WriteData16 passes true and counts each part here when its reply comes; OffsetWriteData16
      // passes false, and WriteInParts counts the part after the send.
      if (c->countWhenAnswered) ++r->numFragments;
      r->status = zc::reply_status(r);
      // Any nonzero general status ends the write as kPsCipError, and no further part is built.
      if (r->status != 0) {
        c->result = kPsCipError;
      } else if (!c->storeGone) {
        CmMsgContext m = zc::msg_context(c->handle);
        // The builder gets this reply through m's reply and replyLength.
        m.reply = r->ReplyBuf;
        m.replyLength = &r->ReplySize;
        if (const CmStatus st = c->nextPart(c->path, c->store, &m); st != 0) {
          c->result = GetHRESULTforCmStatus(st, kCmModeData);
        }
      }
    }
  }
  c->drop();
  return 0;
}

using HandlePtr = MsgHandlePtr;

}  // namespace

namespace zc {

HRESULT builder_result(CmStatus st) {
  const HRESULT hr = GetHRESULTforCmStatus(st, kCmModeData);
  return hr == kPsInvalidParameter ? kPsInvalidItemValue : hr;
}

// Dropping the routine's reference is enough: refs starts at 2, so the context is freed once the
// sender has let go too.
int packet_skipped(QxASYNC* /*async*/, uintptr_t context) {
  reinterpret_cast<PacketContext*>(context)->drop();
  return 0;
}

// The lock orders this against a routine that is running: after it is released, the routine sees
// storeGone, and for a send that is not pending it also sees handleGone.
HRESULT let_go(PacketContext* c, HRESULT sent, uint32_t* answered) {
  HRESULT result = S_OK;
  {
    std::lock_guard guard(c->lock);
    c->storeGone = true;
    // A pending send keeps handleGone false, so the asynchronous reply can still be merged into
    // the handle, which the context holds a reference to.
    if (sent != kPsAsyncPending) c->handleGone = true;
    // result and answered are copied before the drop, because the drop may free the context.
    result = c->result.load();
    if (answered) *answered = c->answered;
  }
  c->drop();
  return result;
}

uint16_t reply_status(const QxMSGHANDLE* r) {
  // The status is byte 2 of the reply, read only when the reply holds at least kCmReplyHeaderSize
  // bytes.
  return r->ReplyBuf && r->ReplySize >= kCmReplyHeaderSize ? r->ReplyBuf[2] : kNoGeneralStatus;
}

void start_merged_reply(QxMSGHANDLE* r) {
  // A buffer from the CM allocator goes back through as_free with a size of at least 1; buffers
  // made by set_reply and append_reply come from new[] and go to delete[].
  if (r->allocatedByCM) {
    if (r->ReplyBuf) as_free(r->ReplyBuf, std::max<uint32_t>(r->ReplySize, 1));
  } else {
    delete[] r->ReplyBuf;
  }
  r->ReplyBuf = nullptr;
  r->ReplyRoom = nullptr;
  r->ReplySize = 0;
  // Clearing allocatedByCM keeps later frees on delete[], the allocator that every merged reply
  // uses.
  r->allocatedByCM = 0;
  r->status = 0;
  r->numFragments = 0;
}

bool set_reply(QxMSGHANDLE* r, const uint8_t* bytes, uint32_t length) {
  // At least one byte is allocated so that a zero-length reply still gets a buffer of its own; the
  // copy is made before the old reply is freed.
  uint8_t* copy = new (std::nothrow) uint8_t[std::max<uint32_t>(length, 1)];
  if (!copy) return false;
  if (length) std::memcpy(copy, bytes, length);
  // start_merged_reply zeroes the status and the packet count, so both are saved around it.
  const uint16_t status = r->status;
  const uint16_t fragments = r->numFragments;
  start_merged_reply(r);
  r->ReplyBuf = copy;
  r->ReplySize = length;
  r->status = status;
  r->numFragments = fragments;
  return true;
}

bool append_reply(QxMSGHANDLE* r, const uint8_t* bytes, uint32_t length) {
  if (!length) return true;
  const uint32_t old = r->ReplyBuf ? r->ReplySize : 0;
  // This guards against overflow: with old = 0xFFFFFFF0 and length = 0x20 the sum would wrap, so
  // the append is refused and the reply stays as it was.
  if (length > UINT32_MAX - old) return false;
  // A new buffer is filled and the old one is freed through start_merged_reply, so a CM-allocated
  // first reply is released by as_free while the merged one moves to new[].
  uint8_t* grown = new (std::nothrow) uint8_t[old + length];
  if (!grown) return false;
  if (old) std::memcpy(grown, r->ReplyBuf, old);
  std::memcpy(grown + old, bytes, length);
  const uint16_t status = r->status;
  const uint16_t fragments = r->numFragments;
  start_merged_reply(r);
  r->ReplyBuf = grown;
  r->ReplyRoom = nullptr;
  r->ReplySize = old + length;
  r->status = status;
  r->numFragments = fragments;
  return true;
}

void take_request(QxMSGHANDLE* to, QxMSGHANDLE* from) {
  // All four request fields are swapped together, so each handle keeps a buffer with its own size,
  // room and capacity.
  std::swap(to->SendBuf, from->SendBuf);
  std::swap(to->SendSize, from->SendSize);
  std::swap(to->SendRoom, from->SendRoom);
  std::swap(to->SendCapacity, from->SendCapacity);
}

bool read_data_of(const uint8_t* reply, uint32_t length, bool typeHeader, const uint8_t** data, uint32_t* size) {
  zc::ReplyHeader view;
  // read_reply checks the status block and gives dataAt, where the data starts.
  if (!reply || !zc::read_reply(reply, length, &view)) return false;
  uint32_t at = view.dataAt;
  if (typeHeader) {
    uint16_t type = 0;
    // The type header's length is clamped to the bytes left: with length 10, dataAt 4 and a header
    // said to be 8 bytes, at becomes 10 and size 0, and nothing runs past the end.
    at += std::min<uint32_t>(cm_GetDataTypeHeader(reply + at, length - at, &type), length - at);
  }
  *data = reply + at;
  *size = length - at;
  return true;
}

uint16_t target_class(QxIOI* chain) {
  // A null chain gives class 0.
  if (!chain) return 0;
  const QxIOI* level = chain->next ? chain->next : chain;
  return level->classId;
}

}  // namespace zc

// One read of at most kDataPieceElements elements: each pass builds a request, sends it through
// SendRoad and merges the reply; a partial transfer asks again, and a change log read refused for
// its service retries with an older one.
HRESULT QxASAPacketServer::ReadData16(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data,
                                      uint32_t pieceNumber) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  // A pieceNumber of 1 is a direct read; ReadData numbers its pieces from 2, and only piece 1
  // post-processes the reply.
  if (!handle || !path || !data || pieceNumber == 0) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  if (!data->store()) return kPsNoReadWriteData;
  // A read without a length is not checked here; longer reads go through ReadData.
  if (data->CheckLength() && data->GetLength() > kDataPieceElements) return kPsInvalidItemValue;
  if (HRESULT hr = InitMsgHandle(handle, 1); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  // The reply is emptied once, before the loop, so the packets of every pass merge into it.
  zc::start_merged_reply(r);
  // The class comes from the path's tail, which may differ from the second level that ReadData
  // reads through target_class.
  const uint16_t cls = as_ReadClassFromFLT(path->ioi(), IOI_SELECT_TAIL);
  uint8_t serviceOverride = 0;
  uint32_t mergedBefore = 0;
  for (;;) {
    if (HRESULT hr = InitMsgHandle(handle, 1); hr != S_OK) return hr;
    CmMsgContext m = zc::msg_context(handle);
    if (const CmStatus st = cm_ReadData16(path->ioi(), data->store(), &m); st != 0) return builder_result(st);
    // The fallback service overwrites the first byte of the built request on every pass,
    // continuations after a partial transfer included.
    if (serviceOverride) r->SendBuf[0] = serviceOverride;
    auto* c = new (std::nothrow) PacketContext;
    if (!c) return E_OUTOFMEMORY;
    c->hold(handle);
    const HRESULT sent = SendRoad(handle, 1, recv_read_packet, packet_skipped, reinterpret_cast<uintptr_t>(c), 0);
    // let_go runs whatever the send returned, and it releases the sender's reference.
    const HRESULT merged = zc::let_go(c, sent);
    if (sent == kPsAsyncPending) return sent;
    // A merge failure outranks the send's result.
    if (merged != S_OK) return merged;
    // Trace: a change log read built as kServiceOffsetRead and refused with kServiceNotSupported
    // is retried as kServiceRevisionRead; if refused again, as kServiceRead; a refusal of that
    // falls through, since kServiceRead is in neither test.
    if (sent == kPsCipError && cls == kClassChangeLogData && r->status == zq::cip::kServiceNotSupported) {
      // A device without the newer read service is asked with the older one.
      const uint8_t service = r->SendBuf[0];
      if (service == kServiceOffsetRead || service == kServiceRevisionRead) {
        serviceOverride = service == kServiceOffsetRead ? kServiceRevisionRead : kServiceRead;
        // The refused reply is dropped so that it is not merged into the retry.
        zc::start_merged_reply(r);
        mergedBefore = 0;
        continue;
      }
    }
    // Partial transfers of the trend class are not continued; they are post-processed and returned
    // as kPsCipError.
    if (sent == kPsCipError && r->status == kCmPartialTransfer && cls != zq::cip::kClassTrend) {
      // A partial reply that brought nothing would be asked for again and
      // again: the device is not answering the read.
      if (!r->ReplyBuf || r->ReplySize <= mergedBefore) return kPsNoReply;
      if (cls == kClassTag) {
        const uint8_t* rest = nullptr;
        uint32_t size = 0;
        // If a tag read's merged reply holds no data behind its type header, the loop stops and
        // kPsCipError is returned without post-processing.
        if (!zc::read_data_of(r->ReplyBuf, r->ReplySize, true, &rest, &size) || size == 0) return sent;
      }
      // mergedBefore is the size that the next pass must exceed.
      mergedBefore = r->ReplySize;
      continue;
    }
    // Pieces of ReadData skip this step, because ReadData post-processes the whole merged reply
    // once.
    if (pieceNumber == 1 && r->ReplyBuf) {
      uint16_t c2 = 0, instance = 0;
      as_GetClassInstanceFromIOI(path->ioi(), &c2, &instance);
      CmUserMemoryAddress address{};
      if (cls == kClassUserMemory && r->SendBuf) {
        // The user memory address is read from the request just sent, with its size clamped to 16
        // bits.
        cm_GetUserMemoryReadAddress(r->SendBuf, uint16_t(std::min<uint32_t>(r->SendSize, 0xFFFF)), &address);
      }
      AiProcessReply32(cls, instance, 0, address.address, r->ReplyBuf, r->ReplySize);
    }
    return sent;
  }
}

HRESULT QxASAPacketServer::ReadData(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || !data) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  if (!data->store()) return kPsNoReadWriteData;
  const uint16_t cls = zc::target_class(path->ioi());
  const bool hasLength = data->CheckLength() != 0;
  // Change log and trend reads always go to ReadData16 as one piece, whatever their length;
  // ReadData16 then refuses a length above kDataPieceElements.
  if (cls == kClassChangeLogData || cls == zq::cip::kClassTrend ||
      (hasLength && data->GetLength() <= kDataPieceElements)) {
    if (ZoltraCommVerbose(m_pCLA)) log_addresses(data, false);
    return ReadData16(handle, path, data, 1);
  }
  // Other reads without a length cannot be cut into pieces.
  if (!hasLength) return kPsInvalidItemValue;
  if (HRESULT hr = InitMsgHandle(handle, 1); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  zc::start_merged_reply(r);
  // The pieces change length, offset, address and element on copies, so the caller's path and
  // descriptor stay as they were.
  std::unique_ptr<QxASAInternalObjectID> pathCopy(new (std::nothrow) QxASAInternalObjectID(path));
  std::unique_ptr<QxASAReadWriteData> dataCopy(new (std::nothrow) QxASAReadWriteData(data));
  if (!pathCopy || !pathCopy->ioi() || !dataCopy || !dataCopy->store()) return E_OUTOFMEMORY;
  QxMsgHandle* raw = nullptr;
  // One synchronous handle, reset before each piece, carries every piece, so the pieces run one
  // after another on this thread.
  if (HRESULT hr = QxCreateSyncMsgHandle(&raw); hr != S_OK) return hr;
  HandlePtr temp(raw);

  const uint32_t total = data->GetLength();
  const bool hasAddress = data->CheckMemoryAddress() != 0;
  // Template reads, and user memory reads without an address, step by offset.
  const bool byOffset = cls == kClassTemplate || (cls == kClassUserMemory && !hasAddress);
  uint32_t offset = data->CheckOffset() ? data->GetOffset() : 0;
  uint32_t address = hasAddress ? data->GetMemoryAddress() : 0;
  uint32_t element = cls == kClassTag ? as_ReadElementLongFromFLT(pathCopy->ioi(), IOI_SELECT_TAIL) : 0;
  // A tag path with no element segment but with an offset starts at that offset as its element.
  if (cls == kClassTag && data->CheckOffset() && !as_FindIOISegment(pathCopy->ioi(), IOI_ELEMENT)) element = offset;
  uint32_t done = 0;
  uint16_t fragments = 0;
  HRESULT result = S_OK;
  // Pieces are numbered from 2 so that ReadData16 leaves the post-processing to this method.
  for (uint32_t piece = 2; done < total; ++piece) {
    // With total = 2 * kDataPieceElements + 5, the pieces hold kDataPieceElements,
    // kDataPieceElements and 5 elements.
    const uint32_t n = std::min(kDataPieceElements, total - done);
    raw = temp.release();
    // QxResetSyncMsgHandle takes the pointer by address and may replace it, so ownership leaves
    // temp for the call.
    if (HRESULT hr = QxResetSyncMsgHandle(&raw); hr != S_OK) return hr;
    temp.reset(raw);
    dataCopy->SetLength(n);
    if (byOffset) dataCopy->SetOffset(offset);
    if (hasAddress) dataCopy->SetMemoryAddress(address);
    if (cls == kClassTag) as_WriteElementLongToFLT(pathCopy->ioi(), element, IOI_SELECT_TAIL);
    result = ReadData16(temp.get(), pathCopy.get(), dataCopy.get(), piece);
    QxMSGHANDLE* t = temp->record();
    // The packet count of all pieces is a 16-bit sum and wraps past 65535.
    fragments = uint16_t(fragments + t->numFragments);
    // Only kPsCipError lets the loop merge or keep anything; any other failure returns at once.
    if (result != S_OK && result != kPsCipError) return result;
    r->status = t->status;
    r->numFragments = fragments;
    if (result == kPsCipError && done > 0) break;  // the data merged so far stays
    // The first piece's reply is copied whole, status block included; later pieces add only their
    // data.
    if (done == 0) {
      if (!zc::set_reply(r, t->ReplyBuf, t->ReplyBuf ? t->ReplySize : 0)) {
        result = E_OUTOFMEMORY;
        break;
      }
    } else {
      const uint8_t* bytes = nullptr;
      uint32_t size = 0;
      // The reply of each tag piece has its own type header, which is left out of the merged data.
      if (!zc::read_data_of(t->ReplyBuf, t->ReplySize, cls == kClassTag, &bytes, &size)) {
        result = kPsNoReply;
        break;
      }
      if (!zc::append_reply(r, bytes, size)) {
        result = E_OUTOFMEMORY;
        break;
      }
      // The caller's handle ends up with the last piece's request, and its previous one is freed
      // with temp.
      zc::take_request(r, t);
    }
    // A CIP error in the first piece keeps that reply and stops.
    if (result == kPsCipError) break;
    done += n;
    offset += n;
    // Memory addresses step 4 bytes per element, so a piece of n elements moves the address by 4 *
    // n.
    address += 4 * n;
    element += n;
  }
  // The merged reply is post-processed once, with the caller's own memory address.
  if (r->ReplyBuf) {
    uint16_t c2 = 0, instance = 0;
    as_GetClassInstanceFromIOI(path->ioi(), &c2, &instance);
    AiProcessReply32(cls, instance, 0, hasAddress ? data->GetMemoryAddress() : 0, r->ReplyBuf, r->ReplySize);
  }
  if (ZoltraCommVerbose(m_pCLA)) {
    handle->Dump();
    temp->Dump();
  }
  return result;
}

// A write goes out part by part: each pass builds from the descriptor's current position, and the
// reply routine moves the descriptor past the part just written, so the next pass starts after it.
HRESULT QxASAPacketServer::WriteInParts(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data,
                                        FirstPartBuilder first, NextPartBuilder next, bool countWhenAnswered) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || !data) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  if (!data->store()) return kPsNoReadWriteData;
  // Longer writes are cut into pieces by WriteData and OffsetWriteData.
  if (data->CheckLength() && data->GetLength() > kDataPieceElements) return kPsInvalidItemValue;
  QxMSGHANDLE* r = handle->record();
  if (!r) return kPsNoRecord;
  // The count starts at 0 on every call; the callers that split a write add up the counts of their
  // pieces.
  r->numFragments = 0;
  for (;;) {
    if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
    CmMsgContext m = zc::msg_context(handle);
    const CmStatus st = first(path->ioi(), data->store(), &m);
    if (st == CM_SUCCESS) {
      // The rest fits one request.
      const HRESULT sent = SendMessageA(handle, 0u);
      // A last part sent without a routine is counted here unless it is still pending.
      if (sent != kPsAsyncPending) ++r->numFragments;
      return sent;
    }
    // Only a first part that was built is sent; a write of which nothing
    // could be built is refused unsent.
    if (st != CM_REQUEST_TOO_LARGE) return builder_result(st);
    auto* c = new (std::nothrow) PacketContext;
    if (!c) return E_OUTOFMEMORY;
    c->hold(handle);
    // The routine receives the path, the descriptor and the builder, so it can move the descriptor
    // when the reply comes.
    c->path = path->ioi();
    c->store = data->store();
    c->nextPart = next;
    c->countWhenAnswered = countWhenAnswered;
    const HRESULT sent = SendRoad(handle, 0, recv_write_part, packet_skipped, reinterpret_cast<uintptr_t>(c), 0);
    const HRESULT routineResult = zc::let_go(c, sent);
    if (sent == kPsAsyncPending) return sent;
    if (!countWhenAnswered) ++r->numFragments;
    // A failed send outranks the routine's result.
    if (sent != S_OK) return sent;
    if (routineResult != S_OK) return routineResult;
  }
}

// Plain writes count each part when its reply arrives.
HRESULT QxASAPacketServer::WriteData16(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data) {
  return WriteInParts(handle, path, data, cm_WriteData16, cm_WriteData16Continue, true);
}

HRESULT QxASAPacketServer::WriteData(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || !data) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  if (!data->store()) return kPsNoReadWriteData;
  // A write needs a length to choose between one piece and several.
  if (!data->CheckLength()) return kPsInvalidItemValue;
  const uint32_t total = data->GetLength();
  const bool verbose = ZoltraCommVerbose(m_pCLA) != 0;
  if (total <= kDataPieceElements) {
    if (verbose) log_addresses(data, true);
    return WriteData16(handle, path, data);
  }
  std::unique_ptr<QxASAInternalObjectID> pathCopy(new (std::nothrow) QxASAInternalObjectID(path));
  std::unique_ptr<QxASAReadWriteData> dataCopy(new (std::nothrow) QxASAReadWriteData(data));
  if (!pathCopy || !pathCopy->ioi() || !dataCopy || !dataCopy->store()) return E_OUTOFMEMORY;
  const uint16_t cls = zc::target_class(path->ioi());
  const bool hasAddress = data->CheckMemoryAddress() != 0;
  const bool byOffset = cls == kClassTemplate || (cls == kClassUserMemory && !hasAddress);
  // elementSize steps the caller's buffer and the memory address: 4 bytes for user memory and
  // controller data, and for a tag its bytes per element (or the size DTType_decode gives for the
  // low 12 bits of its type) when that is 2, 4 or 8, else 1.
  uint32_t elementSize = 1;
  if (cls == kClassUserMemory || cls == kClassControllerData) {
    elementSize = 4;
  } else if (cls == kClassTag) {
    uint32_t size = data->CheckBytesPerElement() ? data->GetBytesPerElement() : 0;
    if (!size) size = DTType_decode(uint16_t(data->GetTypeRaw() & 0x0FFF), nullptr, nullptr, nullptr);
    if (size == 2 || size == 4 || size == 8) elementSize = size;
  }
  uint32_t offset = data->CheckOffset() ? data->GetOffset() : 0;
  uint32_t address = hasAddress ? data->GetMemoryAddress() : 0;
  // When the caller's buffer is null, no data address is set on the copy, which keeps the one it
  // copied from data.
  auto* source = static_cast<uint8_t*>(data->GetDataAddress());
  uint32_t element = cls == kClassTag ? as_ReadElementLongFromFLT(pathCopy->ioi(), IOI_SELECT_TAIL) : 0;
  if (cls == kClassTag && data->CheckOffset() && !as_FindIOISegment(pathCopy->ioi(), IOI_ELEMENT)) element = offset;
  uint32_t done = 0;
  uint16_t fragments = 0;
  while (done < total) {
    const uint32_t n = std::min(kDataPieceElements, total - done);
    dataCopy->SetLength(n);
    if (byOffset) dataCopy->SetOffset(offset);
    if (hasAddress) dataCopy->SetMemoryAddress(address);
    // With elementSize 8 and done = 2 * kDataPieceElements, the piece starts 16 *
    // kDataPieceElements bytes in; the product is taken in 64 bits.
    if (source) dataCopy->SetDataAddress(source + uint64_t(done) * elementSize);
    if (cls == kClassTag) as_WriteElementLongToFLT(pathCopy->ioi(), element, IOI_SELECT_TAIL);
    if (verbose) handle->Dump();
    // Unlike reads, the pieces go on the caller's handle itself, so an asynchronous handle returns
    // kPsAsyncPending after the first part of the first piece.
    const HRESULT hr = WriteData16(handle, pathCopy.get(), dataCopy.get());
    // WriteInParts zeroes the count for each piece, so the running total is written back after
    // every piece.
    fragments = uint16_t(fragments + handle->record()->numFragments);
    handle->record()->numFragments = fragments;
    // Any result but S_OK ends the loop, and the pieces already written stay written.
    if (hr != S_OK) return hr;
    done += n;
    offset += n;
    // The memory address moves by n * elementSize bytes, unlike the fixed 4 of ReadData.
    address += n * elementSize;
    element += n;
  }
  if (verbose) handle->Dump();
  return S_OK;
}

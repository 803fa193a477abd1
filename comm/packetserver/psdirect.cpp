// Direct commands and offset reads and writes of the packet servers. The
// caller (or the file manager services) prepares the data; these methods
// carry it: a direct command in one request, offset transfers of up to
// kDataPieceElements bytes continued packet by packet (on the requesting
// thread), longer ones in pieces on copies of the path and the descriptor.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "comm/core/ioi.h"
#include "comm/messages/dataaccess.h"
#include "comm/messages/postproc.h"
#include "comm/messages/requests.h"
#include "comm/messages/resume.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/cmstatus_hresult.h"
#include "comm/packetserver/packetserver.h"
#include "comm/packetserver/psdata_internal.h"

namespace {

using zc::builder_result;
using zc::packet_skipped;
using zc::PacketContext;

// These are the classes for which OffsetReadData and OffsetWriteData accept a transfer of more
// than one piece; the two sandbox classes also carry continuation words.
constexpr uint16_t kClassOffsetObject = 0x6A;
constexpr uint16_t kClassFile = 0x31A;
constexpr uint16_t kClassSandboxFirst = 0x331;
constexpr uint16_t kClassSandboxSecond = 0x332;
// A later piece refused with this status still has its data merged.
constexpr uint8_t kStatusEndOfFile = 0xE1;

bool sandbox(uint16_t cls) { return cls == kClassSandboxFirst || cls == kClassSandboxSecond; }
bool offset_class(uint16_t cls) { return cls == kClassOffsetObject || cls == kClassFile || sandbox(cls); }

// Merges an offset read's reply packet; a partial reply of the alarm
// sandbox hands its continuation word to the next request.
int recv_offset_read(QxASYNC* /*async*/, uintptr_t context) {
  auto* c = reinterpret_cast<PacketContext*>(context);
  {
    std::lock_guard guard(c->lock);
    if (!c->handleGone) {
      QxMSGHANDLE* r = c->handle->record();
      ++r->numFragments;
      // The packet just received is read from tmpBuf, before it is merged into ReplyBuf.
      const uint8_t* packet = r->tmpBuf;
      zc::ReplyHeader view;
      const bool readable = packet && zc::read_reply(packet, r->tmpBufSize, &view);
      // A partial reply of a sandbox class gives its first two data bytes as the continuation word
      // that the next request, built from the descriptor, carries; this is skipped once the sender
      // has let go of the descriptor.
      if (readable && view.generalStatus == kCmPartialTransfer && !c->storeGone &&
          sandbox(as_ReadClassFromFLT(c->path, IOI_SELECT_TAIL))) {
        uint16_t word = 0;
        // Fewer than two data bytes set kPsNoReply and keep this packet out of the merged reply.
        if (view.dataSize() < 2) {
          c->result = kPsNoReply;
        } else {
          // memcpy reads the word without any alignment requirement, in host byte order.
          std::memcpy(&word, packet + view.dataAt, sizeof word);
          cm_SetContinuationWord(c->store, word);
        }
      }
      CmMsgContext m = zc::msg_context(c->handle);
      if (c->result == S_OK) {
        if (const CmStatus st = cm_AccumulateReadDataReply(&m); st != 0) {
          c->result = GetHRESULTforCmStatus(st, kCmModeData);
        }
      }
      // The dump comes after the merge, so the log shows the handle with this packet in it.
      if (c->dumpHandle) c->handle->Dump();
    }
  }
  // The drop follows the end of the guard's scope, because the last drop frees the mutex.
  c->drop();
  return 0;
}

using HandlePtr = MsgHandlePtr;

using DirectBuilder = CmStatus (*)(QxIOI*, const uint8_t*, uint32_t, uint8_t*, uint32_t*);

// Both direct commands share this body and differ only in the builder, which writes the request
// into SendBuf, taking the handle's SendSize in and giving the built length back.
HRESULT direct_command(QxASAAcPacketServer* s, DirectBuilder build, QxMsgHandle* handle, QxASAInternalObjectID* target,
                       uint16_t length, const void* data) {
  if (!s->IsCommunicating()) return kPsNotCommunicating;
  // The 16-bit length must be nonzero.
  if (!handle || !target || !data || length == 0) return E_INVALIDARG;
  if (!target->ioi()) return kPsNoPath;
  // Only a failing HRESULT stops here, so other success codes go on.
  if (HRESULT hr = s->InitMsgHandle(handle, 0); hr < 0) return hr;
  QxMSGHANDLE* r = handle->record();
  uint32_t size = r->SendSize;
  const CmStatus st = build(target->ioi(), static_cast<const uint8_t*>(data), length, r->SendBuf, &size);
  if (st != 0) return BuilderRefusalResult(st);
  r->SendSize = size;
  // The request is sent as one message, without a reply routine.
  return s->SendMessageA(handle, 0u);
}

}  // namespace

HRESULT QxASAAcPacketServer::DirectCommandExecute(QxMsgHandle* handle, QxASAInternalObjectID* target, uint16_t length,
                                                  const void* data) {
  return direct_command(this, cm_DirectCommandExecute, handle, target, length, data);
}

HRESULT QxASAAcPacketServer::DirectCommandPoll(QxMsgHandle* handle, QxASAInternalObjectID* target, uint16_t length,
                                               const void* data) {
  return direct_command(this, cm_DirectCommandPoll, handle, target, length, data);
}

// This is the same continuation loop as ReadData16, but with a routine that also passes sandbox
// continuation words, no service fallback, and partial transfers continued for every class.
HRESULT QxASAAcPacketServer::OffsetReadData16(QxMsgHandle* handle, QxASAInternalObjectID* path,
                                              QxASAReadWriteData* data) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || !data) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  if (!data->store()) return kPsNoReadWriteData;
  if (data->CheckLength() && data->GetLength() > kDataPieceElements) return kPsInvalidItemValue;
  if (HRESULT hr = InitMsgHandle(handle, 1); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  zc::start_merged_reply(r);
  uint32_t mergedBefore = 0;
  for (;;) {
    // Each pass rebuilds the request from the descriptor, which for a sandbox class now holds the
    // continuation word of the last reply.
    if (HRESULT hr = InitMsgHandle(handle, 1); hr != S_OK) return hr;
    CmMsgContext m = zc::msg_context(handle);
    if (const CmStatus st = cm_OffsetReadData16(path->ioi(), data->store(), &m); st != 0) return builder_result(st);
    auto* c = new (std::nothrow) PacketContext;
    if (!c) return E_OUTOFMEMORY;
    c->hold(handle);
    c->path = path->ioi();
    c->store = data->store();
    c->dumpHandle = ZoltraCommVerbose(m_pCLA) != 0;
    const HRESULT sent = SendRoad(handle, 1, recv_offset_read, packet_skipped, reinterpret_cast<uintptr_t>(c), 0);
    const HRESULT merged = zc::let_go(c, sent);
    if (sent == kPsAsyncPending) return sent;
    // A routine failure, such as kPsNoReply from a short sandbox packet, outranks the send's
    // result.
    if (merged != S_OK) return merged;
    if (sent == kPsCipError && r->status == kCmPartialTransfer) {
      // A partial reply that brought nothing would be asked for again and again.
      if (!r->ReplyBuf || r->ReplySize <= mergedBefore) return kPsNoReply;
      mergedBefore = r->ReplySize;
      continue;
    }
    // There is no piece number here, so each piece of OffsetReadData is also post-processed on its
    // temporary handle, with memory address 0.
    if (r->ReplyBuf) {
      uint16_t cls = 0, instance = 0;
      as_GetClassInstanceFromIOI(path->ioi(), &cls, &instance);
      AiProcessReply32(cls, instance, 0, 0, r->ReplyBuf, r->ReplySize);
    }
    return sent;
  }
}

HRESULT QxASAAcPacketServer::OffsetReadData(QxMsgHandle* handle, QxASAInternalObjectID* path,
                                            QxASAReadWriteData* data) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || !data) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  if (!data->store()) return kPsNoReadWriteData;
  if (!data->CheckLength()) return kPsInvalidItemValue;
  const uint32_t total = data->GetLength();
  // A read of one piece skips the class check.
  if (total <= kDataPieceElements) return OffsetReadData16(handle, path, data);
  const uint16_t cls = zc::target_class(path->ioi());
  // Longer reads are cut only for the offset classes; others get kPsInvalidParameter.
  if (!offset_class(cls)) return kPsInvalidParameter;
  if (HRESULT hr = InitMsgHandle(handle, 1); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  zc::start_merged_reply(r);
  std::unique_ptr<QxASAInternalObjectID> pathCopy(new (std::nothrow) QxASAInternalObjectID(path));
  std::unique_ptr<QxASAReadWriteData> dataCopy(new (std::nothrow) QxASAReadWriteData(data));
  if (!pathCopy || !pathCopy->ioi() || !dataCopy || !dataCopy->store()) return E_OUTOFMEMORY;
  QxMsgHandle* raw = nullptr;
  if (HRESULT hr = QxCreateSyncMsgHandle(&raw); hr != S_OK) return hr;
  HandlePtr temp(raw);
  uint32_t offset = data->CheckOffset() ? data->GetOffset() : 0;
  uint32_t done = 0;
  uint16_t fragments = 0;
  HRESULT result = S_OK;
  while (done < total) {
    const uint32_t n = std::min(kDataPieceElements, total - done);
    raw = temp.release();
    if (HRESULT hr = QxResetSyncMsgHandle(&raw); hr != S_OK) return hr;
    temp.reset(raw);
    dataCopy->SetLength(n);
    // The offset is set on every piece, so a descriptor without one starts at 0.
    dataCopy->SetOffset(offset);
    result = OffsetReadData16(temp.get(), pathCopy.get(), dataCopy.get());
    QxMSGHANDLE* t = temp->record();
    fragments = uint16_t(fragments + t->numFragments);
    if (result != S_OK && result != kPsCipError) return result;
    r->status = t->status;
    r->numFragments = fragments;
    // With three pieces and the second refused with kStatusEndOfFile, its data is still appended
    // and the loop then stops, returning kPsCipError.
    const bool endOfFile = result == kPsCipError && t->status == kStatusEndOfFile;
    if (result == kPsCipError && done > 0 && !endOfFile) break;  // the data merged so far stays
    if (done == 0) {
      // The first piece's reply is copied whole; later pieces add only their data.
      if (!zc::set_reply(r, t->ReplyBuf, t->ReplyBuf ? t->ReplySize : 0)) return E_OUTOFMEMORY;
    } else {
      const uint8_t* bytes = nullptr;
      uint32_t size = 0;
      if (!zc::read_data_of(t->ReplyBuf, t->ReplySize, false, &bytes, &size)) return kPsNoReply;
      // Every file read reply starts with its count; the merged reply keeps the first only.
      const uint32_t skip = cls == kClassFile ? std::min<uint32_t>(2, size) : 0;
      if (!zc::append_reply(r, bytes + skip, size - skip)) return E_OUTOFMEMORY;
      // The caller's handle keeps the last piece's request.
      zc::take_request(r, t);
    }
    if (result != S_OK) break;
    done += n;
    // For the file class every piece is sent with the same offset; other classes step it by n.
    if (cls != kClassFile) offset += n;
  }
  if (ZoltraCommVerbose(m_pCLA)) {
    handle->Dump();
    temp->Dump();
  }
  return result;
}

// Offset writes count each part when it is sent.
HRESULT QxASAPacketServer::OffsetWriteData16(QxMsgHandle* handle, QxASAInternalObjectID* path,
                                             QxASAReadWriteData* data) {
  return WriteInParts(handle, path, data, cm_OffsetWriteData16, cm_OffsetWriteData16Continue, false);
}

HRESULT QxASAPacketServer::OffsetWriteData(QxMsgHandle* handle, QxASAInternalObjectID* path, QxASAReadWriteData* data) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || !data) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  if (!data->store()) return kPsNoReadWriteData;
  if (!data->CheckLength()) return kPsInvalidItemValue;
  const uint32_t total = data->GetLength();
  // A write of one piece goes straight through, whatever its class.
  if (total <= kDataPieceElements) return OffsetWriteData16(handle, path, data);
  const uint16_t cls = zc::target_class(path->ioi());
  if (!offset_class(cls)) return kPsInvalidParameter;
  std::unique_ptr<QxASAInternalObjectID> pathCopy(new (std::nothrow) QxASAInternalObjectID(path));
  std::unique_ptr<QxASAReadWriteData> dataCopy(new (std::nothrow) QxASAReadWriteData(data));
  if (!pathCopy || !pathCopy->ioi() || !dataCopy || !dataCopy->store()) return E_OUTOFMEMORY;
  uint32_t offset = data->CheckOffset() ? data->GetOffset() : 0;
  auto* source = static_cast<uint8_t*>(data->GetDataAddress());
  uint32_t done = 0;
  uint16_t fragments = 0;
  HRESULT hr = S_OK;
  while (done < total) {
    const uint32_t n = std::min(kDataPieceElements, total - done);
    dataCopy->SetLength(n);
    dataCopy->SetOffset(offset);
    // The caller's buffer steps one byte per element.
    if (source) dataCopy->SetDataAddress(source + done);
    // The caller's handle carries every piece, so an asynchronous one stops after its first part
    // with kPsAsyncPending.
    hr = OffsetWriteData16(handle, pathCopy.get(), dataCopy.get());
    fragments = uint16_t(fragments + handle->record()->numFragments);
    // The running total is written back because WriteInParts zeroes the count for each piece.
    handle->record()->numFragments = fragments;
    // A failure ends the loop but still reaches the dump below.
    if (hr != S_OK) break;
    done += n;
    if (cls != kClassFile) offset += n;
  }
  if (ZoltraCommVerbose(m_pCLA)) handle->Dump();
  return hr;
}

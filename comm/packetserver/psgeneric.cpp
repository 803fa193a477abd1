// The general request methods of the packet server: any service on any path,
// raw packets, instance creation and deletion and the fixed device services.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "comm/core/ioi.h"
#include "comm/messages/createinst.h"
#include "comm/messages/generic.h"
#include "comm/messaging/channel.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/cmstatus_hresult.h"
#include "comm/packetserver/packetserver.h"

namespace {

constexpr uint16_t kControllerClass = 0x8E;

// The counted data block of one request, in a buffer the thread keeps, so
// the steady road allocates nothing for it.
const uint8_t* counted_block(const uint8_t* data, uint32_t length) {
  thread_local std::vector<uint8_t> block;
  block.resize(size_t(length) + 2);
  block[0] = static_cast<uint8_t>(length);
  block[1] = static_cast<uint8_t>(length >> 8);
  if (length && data) std::memcpy(block.data() + 2, data, length);
  return block.data();
}

struct PathDeleter {
  void operator()(QxASAInternalObjectID* p) const { delete p; }
};
using PathPtr = std::unique_ptr<QxASAInternalObjectID, PathDeleter>;

HRESULT make_path(PathPtr* out, uint16_t class1, uint32_t instance1, uint16_t class2, uint32_t instance2,
                  uint16_t class3, uint32_t instance3) {
  QxASAInternalObjectID* p = nullptr;
  if (HRESULT hr = QxCreateIOI(&p); hr != S_OK) return hr;
  out->reset(p);
  auto level = [&](uint16_t c, uint32_t i) -> HRESULT {
    if (HRESULT hr = p->SetClass(c); hr != S_OK) return hr;
    return p->SetInstance(i);
  };
  if (HRESULT hr = level(class1, instance1); hr != S_OK) return hr;
  if (!class2) return S_OK;
  if (HRESULT hr = level(class2, instance2); hr != S_OK) return hr;
  if (!class3) return S_OK;
  return level(class3, instance3);
}

}  // namespace

HRESULT QxASAPacketServer::GenericServiceCall(QxMsgHandle* handle, uint8_t service, QxASAInternalObjectID* path,
                                              const uint8_t* data, uint32_t dataLength) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || (dataLength && !data) || dataLength > 0xFFFF) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  uint32_t length = r->SendSize;
  const CmStatus st = cm_GenericServiceCall(service, path->ioi(), counted_block(data, dataLength), r->SendBuf, &length);
  if (st == 548) return kPsTooLarge;
  if (st != 0) return GetHRESULTforCmStatus(st, kCmModeInstances);
  r->SendSize = length;
  uint32_t timeOut = 0;
  if (as_ReadClassFromFLT(path->ioi(), 7) == kControllerClass && (service == 0x57 || service == 0x59)) {
    timeOut = GetTransactionTimeOut();
  }
  return SendMessageA(handle, timeOut);
}

HRESULT QxASAPacketServer::GenericServiceCall_Ex(QxMsgHandle* handle, uint8_t service, uint16_t dataLength,
                                                 const uint8_t* data, uint16_t class1, uint32_t instance1,
                                                 uint16_t class2, uint32_t instance2, uint16_t class3,
                                                 uint32_t instance3) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !class1) return E_INVALIDARG;
  PathPtr path;
  if (HRESULT hr = make_path(&path, class1, instance1, class2, instance2, class3, instance3); hr != S_OK) return hr;
  return GenericServiceCall(handle, service, path.get(), data, dataLength);
}

HRESULT QxASAPacketServer::GenericPacketSend(QxMsgHandle* handle, const uint8_t* packet, uint32_t length,
                                             int decodeReply) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !packet || !length) return E_INVALIDARG;
  QxMSGHANDLE* r = handle->record();
  if (!r) return kPsNoRecord;
  r->decodeReply = decodeReply ? 1 : 0;
  if (!r->ReplyBuf) {
    const uint32_t size = Channel::GetMaxMsgReplySize(as_GetCommType(m_pCLA));
    r->ReplyBuf = new (std::nothrow) uint8_t[size]();
    if (!r->ReplyBuf) return E_OUTOFMEMORY;
    r->ReplySize = size;
    r->allocatedByCM = 0;
  }
  // The send buffer's capacity is not recorded apart from the last
  // request's length; a buffer that held a shorter request is replaced.
  if (!r->SendBuf || r->SendSize < length) {
    delete[] r->SendBuf;
    r->SendBuf = new (std::nothrow) uint8_t[length];
    if (!r->SendBuf) {
      r->SendSize = 0;
      return E_OUTOFMEMORY;
    }
  }
  std::memcpy(r->SendBuf, packet, length);
  r->SendSize = length;
  r->ReplySize = Channel::GetMaxMsgReplySize(as_GetCommType(m_pCLA));
  return SendMessageA(handle, 0u);
}

HRESULT QxASAPacketServer::CreateInstance(QxMsgHandle* handle, QxASAInternalObjectID* path,
                                          QxASACreateDeleteInstance* descriptor) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || !descriptor) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  if (!descriptor->store()) return kPsNoInstanceData;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  uint32_t length = r->SendSize;
  const CmStatus st = cm_CreateInstance(path->ioi(), descriptor->store(), r->SendBuf, &length);
  if (st != 0) return GetHRESULTforCmStatus(st, kCmModeInstances);
  r->SendSize = length;
  return SendMessageA(handle, 0u);
}

HRESULT QxASAPacketServer::DeleteInstance(QxMsgHandle* handle, QxASAInternalObjectID* path,
                                          QxASACreateDeleteInstance* descriptor) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || !descriptor) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  if (!descriptor->store()) return kPsNoInstanceData;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  uint32_t length = r->SendSize;
  const CmStatus st = cm_DeleteInstance(path->ioi(), descriptor->store(), r->SendBuf, &length);
  if (st != 0) return GetHRESULTforCmStatus(st, kCmModeInstances);
  r->SendSize = length;
  return SendMessageA(handle, 0u);
}

HRESULT QxASAPacketServer::GetDeviceSemaphore(QxMsgHandle* handle, uint8_t value) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  return GenericServiceCall_Ex(handle, 0x4B, 1, &value, kControllerClass, 1, 0x74, 1);
}

HRESULT QxASAPacketServer::ReleaseDeviceSemaphore(QxMsgHandle* handle) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  return GenericServiceCall_Ex(handle, 0x4C, 0, nullptr, kControllerClass, 1, 0x74, 1);
}

HRESULT QxASAPacketServer::GetAndClear(QxMsgHandle* handle, uint16_t attribute) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  PathPtr path;
  if (HRESULT hr = make_path(&path, 0xF6, 1, 0, 0, 0, 0); hr != S_OK) return hr;
  if (HRESULT hr = path->SetAttribute(attribute); hr != S_OK) return hr;
  return GenericServiceCall(handle, 0x4C, path.get(), nullptr, 0);
}

HRESULT QxASAPacketServer::VerifyFaultLocation(QxMsgHandle* handle) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  return GenericServiceCall_Ex(handle, 0x4B, 0, nullptr, 0x47, 1);
}

HRESULT QxASAPacketServer::ClearRapidFaults(QxMsgHandle* handle) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  return GenericServiceCall_Ex(handle, 0x4C, 0, nullptr, 0x47, 1);
}

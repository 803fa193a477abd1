// The general request methods of the packet server: any service on any path,
// raw packets, instance creation and deletion and the fixed device services.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/ioi.h"
#include "comm/messages/createinst.h"
#include "comm/messages/generic.h"
#include "comm/messages/resume.h"
#include "comm/messaging/channel.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/cmstatus_hresult.h"
#include "comm/packetserver/packetserver.h"

namespace {

// The class checked when choosing a transaction timeout, and the first level of the device
// semaphore path.
constexpr uint16_t kControllerClass = 0x8E;

// The counted data block of one request, in a buffer the thread keeps, so
// the steady road allocates nothing for it.
const uint8_t* counted_block(const uint8_t* data, uint32_t length) {
  // A per-thread buffer: the returned pointer stays valid only until this thread's next call. The
  // prefix is the length low byte first; for example, 0x0123 gives 0x23 then 0x01. Callers keep
  // the length within 0xFFFF.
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

// The new chain is owned by out before any level is set, so a failing SetClass or SetInstance
// still frees it. A zero class2 ends the path after one level, and a zero class3 ends it after
// two.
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

// The path of a generic call in the caller's frame: its levels (one for
// each class) are linked before the segments go in, so the chain takes them
// as a new chain takes the levels it makes, and nothing comes from the heap.
class FramePath {
 public:
  // Levels are counted up to the first zero class after the first. For example, class2 = 0 gives
  // one level even when class3 is nonzero.
  FramePath(uint16_t class1, uint32_t instance1, uint16_t class2, uint32_t instance2, uint16_t class3,
            uint32_t instance3) {
    const uint16_t classes[] = {class1, class2, class3};
    const uint32_t instances[] = {instance1, instance2, instance3};
    while (count_ < 3 && (count_ == 0 || classes[count_])) ++count_;
    for (uint16_t i = 0; i < count_; ++i) {
      zc::ioi_start_held_head(&levels_[i]);
      if (i) {
        levels_[i].prev = &levels_[i - 1];
        levels_[i - 1].next = &levels_[i];
      }
    }
    for (uint16_t i = 0; i < count_ && result_ == S_OK; ++i) {
      // As QxASAInternalObjectID::SetClass and SetInstance.
      if (!as_SetIOIValue(levels_, classes[i], IOI_CLASS) || instances[i] > 0xFFFF ||
          !as_SetIOIValue(levels_, static_cast<uint16_t>(instances[i]), IOI_INSTANCE)) {
        result_ = zc::kIoiBadArgument;
      }
    }
  }
  ~FramePath() {
    // Anything the chain took behind the held levels goes back first.
    for (uint16_t i = count_; i-- > 0;) {
      // For every level but the last, the forward link is cut, so releasing it cannot reach the
      // level released just before. The last level keeps its link.
      if (i + 1 < count_) levels_[i].next = nullptr;
      zc::ioi_release_held_head(&levels_[i]);
    }
  }
  // The levels point at each other by address inside this object, so a copy would link into the
  // original.
  FramePath(const FramePath&) = delete;
  FramePath& operator=(const FramePath&) = delete;
  HRESULT result() const { return result_; }
  QxIOI* chain() { return levels_; }

 private:
  QxIOI levels_[3];
  uint16_t count_ = 0;
  HRESULT result_ = S_OK;
};

// What an instance-list send and its reply routine share; the last of the
// two to let go frees it.
struct InstancesListContext {
  // One reference belongs to the sender and one to whichever routine runs, reply or skip.
  std::atomic<int> refs{2};
  QxMsgHandle* handle = nullptr;
  std::atomic<HRESULT> result{S_OK};
  void drop() {
    if (--refs == 0) delete this;
  }
};

// Merges a reply packet of an instance list into the handle's reply.
int recv_instances_list(QxASYNC* /*async*/, uintptr_t context) {
  auto* c = reinterpret_cast<InstancesListContext*>(context);
  const CmMsgContext m = zc::msg_context(c->handle);
  // A failed merge is mapped in accumulator mode and recorded for the sender. The routine returns
  // 0 either way.
  const CmStatus st = cm_AccumulateInstancesListReply(&m);
  if (st != 0) c->result = GetHRESULTforCmStatus(st, kCmModeAccumulators);
  c->drop();
  return 0;
}

int instances_list_skipped(QxASYNC* /*async*/, uintptr_t context) {
  // The skip routine only releases its reference; nothing is merged.
  reinterpret_cast<InstancesListContext*>(context)->drop();
  return 0;
}

// Frees the handle's reply so that the first packet of a merged reply starts
// a new one.
void drop_reply(QxMSGHANDLE* r) {
  // The buffer is freed by the allocator that made it: as_free for buffers the message layer
  // allocated, and delete[] for those GenericPacketSend allocates.
  if (r->allocatedByCM) {
    if (r->ReplyBuf) as_free(r->ReplyBuf, r->ReplySize);
  } else {
    delete[] r->ReplyBuf;
  }
  r->ReplyBuf = nullptr;
  r->ReplyRoom = nullptr;
  r->ReplySize = 0;
  r->allocatedByCM = 0;
}

}  // namespace

HRESULT QxASAPacketServer::GenericServiceCall(QxMsgHandle* handle, uint8_t service, QxASAInternalObjectID* path,
                                              const uint8_t* data, uint32_t dataLength) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  // The data length must fit the block's two-byte count.
  if (!handle || !path || (dataLength && !data) || dataLength > 0xFFFF) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  return GenericServiceCallOn(handle, service, path->ioi(), data, dataLength);
}

HRESULT QxASAPacketServer::GenericServiceCallOn(QxMsgHandle* handle, uint8_t service, QxIOI* path, const uint8_t* data,
                                                uint32_t dataLength) {
  // SendSize goes in as the buffer's room, and the built length comes back in the same variable.
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  uint32_t length = r->SendSize;
  const CmStatus st = cm_GenericServiceCall(service, path, counted_block(data, dataLength), r->SendBuf, &length);
  // Status 548 is mapped straight to kPsTooLarge rather than through GetHRESULTforCmStatus.
  if (st == 548) return kPsTooLarge;
  if (st != 0) return GetHRESULTforCmStatus(st, kCmModeInstances);
  r->SendSize = length;
  uint32_t timeOut = 0;
  // Only services 0x57 and 0x59 to a path whose class read at level 7 is kControllerClass get the
  // transaction timeout; every other call passes 0.
  if (as_ReadClassFromFLT(path, 7) == kControllerClass && (service == 0x57 || service == 0x59)) {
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
  // The path lives in this frame and is released when the function returns.
  FramePath path(class1, instance1, class2, instance2, class3, instance3);
  if (path.result() != S_OK) return path.result();
  // The data check comes after the path is built; dataLength is already 16 bits, so no size limit
  // is needed.
  if (dataLength && !data) return E_INVALIDARG;
  return GenericServiceCallOn(handle, service, path.chain(), data, dataLength);
}

HRESULT QxASAPacketServer::GenericPacketSend(QxMsgHandle* handle, const uint8_t* packet, uint32_t length,
                                             int decodeReply) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  // This path does not call InitMsgHandle, so the handle must already have a record.
  if (!handle || !packet || !length) return E_INVALIDARG;
  QxMSGHANDLE* r = handle->record();
  if (!r) return kPsNoRecord;
  r->decodeReply = decodeReply ? 1 : 0;
  // A reply buffer is made once, at the channel's maximum reply size, and marked as not allocated
  // by the message layer so that drop_reply frees it with delete[].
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
  // The reply room is reset to the maximum on every send, since an earlier exchange may have left
  // a smaller size.
  r->ReplySize = Channel::GetMaxMsgReplySize(as_GetCommType(m_pCLA));
  return SendMessageA(handle, 0u);
}

HRESULT QxASAPacketServer::CreateInstance(QxMsgHandle* handle, QxASAInternalObjectID* path,
                                          QxASACreateDeleteInstance* descriptor) {
  // Create and delete differ only in the builder passed to SendInstanceRequest.
  return SendInstanceRequest(cm_CreateInstance, handle, path, descriptor);
}

HRESULT QxASAPacketServer::DeleteInstance(QxMsgHandle* handle, QxASAInternalObjectID* path,
                                          QxASACreateDeleteInstance* descriptor) {
  return SendInstanceRequest(cm_DeleteInstance, handle, path, descriptor);
}

// Builds a create or delete request from the descriptor's store into the
// handle and sends it.
HRESULT QxASAPacketServer::SendInstanceRequest(InstanceBuilder build, QxMsgHandle* handle, QxASAInternalObjectID* path,
                                               QxASACreateDeleteInstance* descriptor) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || !descriptor) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  if (!descriptor->store()) return kPsNoInstanceData;
  // All argument checks happen before the handle is initialised. The builder receives SendSize as
  // its room and returns the built length.
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  uint32_t length = r->SendSize;
  const CmStatus st = build(path->ioi(), descriptor->store(), r->SendBuf, &length);
  if (st != 0) return GetHRESULTforCmStatus(st, kCmModeInstances);
  r->SendSize = length;
  return SendMessageA(handle, 0u);
}

HRESULT QxASAPacketServer::GetDeviceSemaphore(QxMsgHandle* handle, uint8_t value) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  // GenericServiceCallOn initialises the handle again before building the request.
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  // One data byte, the value, is sent to the path kControllerClass instance 1, class 0x74 instance
  // 1. The release call uses service 0x4C with no data.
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
  // The heap path is freed by PathPtr on every return, including when SetAttribute fails.
  PathPtr path;
  if (HRESULT hr = make_path(&path, 0xF6, 1, 0, 0, 0, 0); hr != S_OK) return hr;
  if (HRESULT hr = path->SetAttribute(attribute); hr != S_OK) return hr;
  return GenericServiceCall(handle, 0x4C, path.get(), nullptr, 0);
}

HRESULT QxASAPacketServer::VerifyFaultLocation(QxMsgHandle* handle) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  // A one-level path, class 0x47 instance 1. ClearRapidFaults uses the same path with service
  // 0x4C.
  return GenericServiceCall_Ex(handle, 0x4B, 0, nullptr, 0x47, 1);
}

HRESULT QxASAPacketServer::ClearRapidFaults(QxMsgHandle* handle) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  return GenericServiceCall_Ex(handle, 0x4C, 0, nullptr, 0x47, 1);
}

HRESULT QxASAPacketServer::MultipleGenericServiceCalls(QxMsgHandle* handle, const QxServiceRequest* requests,
                                                       int* count) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !requests || !count || *count < 1) return E_INVALIDARG;
  // Only the low 16 bits of the count are used; for example, 70000 offers 4464 requests. The count
  // is zeroed first, so any failure reports that none were sent.
  const uint16_t offered = static_cast<uint16_t>(*count & 0xFFFF);
  *count = 0;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  std::vector<uint8_t> services(offered);
  std::vector<QxIOI*> paths(offered);
  // Each block gets its own buffer because all of them must exist at once; counted_block's single
  // per-thread buffer would be overwritten.
  std::vector<std::vector<uint8_t>> blocks(offered);
  std::vector<const uint8_t*> blockPointers(offered);
  for (uint16_t k = 0; k < offered; ++k) {
    const QxServiceRequest& q = requests[k];
    if (!q.path) return kPsNoPath;
    if ((q.dataLength && !q.data) || q.dataLength > 0xFFFF) return E_INVALIDARG;
    services[k] = static_cast<uint8_t>(q.service);
    paths[k] = q.path;
    blocks[k].resize(size_t(q.dataLength) + 2);
    blocks[k][0] = static_cast<uint8_t>(q.dataLength);
    blocks[k][1] = static_cast<uint8_t>(q.dataLength >> 8);
    if (q.dataLength) std::memcpy(blocks[k].data() + 2, q.data, q.dataLength);
    blockPointers[k] = blocks[k].data();
  }
  QxMSGHANDLE* r = handle->record();
  uint32_t length = r->SendSize;
  // On input this is the number offered; on return it is how many fit in the send buffer.
  uint16_t packed = offered;
  const CmStatus st =
      cm_MultipleGenericServiceCalls(services.data(), paths.data(), blockPointers.data(), &packed, r->SendBuf, &length);
  const HRESULT built = GetHRESULTforCmStatus(st, kCmModeInstances);
  // A too-large status still sends the requests that fit. For example, if 7 of 10 fit, the count
  // becomes 7 and the caller can resend the rest.
  if (built != S_OK && built != kPsTooLarge) return built;
  if (packed == 0) return kPsTooLarge;
  r->SendSize = length;
  *count = packed;
  return SendMessageA(handle, 0u);
}

HRESULT QxASAPacketServer::CreateMultiInstance(QxMsgHandle* handle, QxInstanceEntry* entries, int* count) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !entries || !count || *count < 1) return E_INVALIDARG;
  const uint16_t offered = static_cast<uint16_t>(*count & 0xFFFF);
  *count = 0;
  // Each entry's buildStatus receives the builder's status for that entry. Every entry is checked
  // before the handle is initialised.
  std::vector<QxIOI*> paths(offered);
  std::vector<const CDIItemStore*> stores(offered);
  std::vector<uint32_t*> results(offered);
  for (uint16_t k = 0; k < offered; ++k) {
    QxInstanceEntry& e = entries[k];
    if (!e.path || !e.path->ioi()) return kPsNoPath;
    if (!e.descriptor || !e.descriptor->store()) return kPsNoInstanceData;
    paths[k] = e.path->ioi();
    stores[k] = e.descriptor->store();
    results[k] = &e.buildStatus;
  }
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  uint32_t length = r->SendSize;
  uint16_t packed = offered;
  const CmStatus st = cm_CreateMultiInstance(paths.data(), stores.data(), &packed, r->SendBuf, &length, results.data());
  const HRESULT built = GetHRESULTforCmStatus(st, kCmModeInstances);
  // As in MultipleGenericServiceCalls, a partial fit sends what was packed and reports that number
  // through the count.
  if (built != S_OK && built != kPsTooLarge) return built;
  if (packed == 0) return kPsTooLarge;
  r->SendSize = length;
  *count = packed;
  return SendMessageA(handle, 0u);
}

HRESULT QxASAPacketServer::ModifyTemplateInstance(QxMsgHandle* handle, QxASAInternalObjectID* path,
                                                  QxASACreateDeleteInstance* descriptor) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || !descriptor) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  if (!descriptor->store()) return kPsNoInstanceData;
  constexpr uint16_t kTemplateClass = 0x6C;
  const uint16_t cls = as_ReadClassFromFLT(path->ioi(), 7);
  const uint32_t instance = as_ReadInstanceFromFLT(path->ioi(), 7);
  uint32_t size = 0;
  // The path's class read at level 7 must be kTemplateClass with a nonzero instance, and the
  // store's allocation size must be available. Otherwise the call returns kPsInvalidParameter.
  if (cls != kTemplateClass || instance == 0 || !cm_GetAllocationSize(descriptor->store(), &size)) {
    return kPsInvalidParameter;
  }
  // The size goes in low byte first; for example, 0x00012345 gives 45 23 01 00. Only the class and
  // instance are reused, and no other level of the given path is sent.
  const uint8_t data[8] = {1, 0, 4, 0, uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
  return GenericServiceCall_Ex(handle, 0x4E, sizeof data, data, kTemplateClass, instance);
}

HRESULT QxASAPacketServer::GetInstancesList(QxMsgHandle* handle, QxASAInternalObjectID* path) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  // Unlike the other methods, the handle is initialised with 1 here.
  if (HRESULT hr = InitMsgHandle(handle, 1); hr != S_OK) return hr;
  QxMSGHANDLE* r = handle->record();
  // The old reply is dropped so that the first merged packet starts a new one. numFragments then
  // counts the packets sent.
  drop_reply(r);
  r->status = 0;
  r->numFragments = 0;
  // One packet per pass; a partial reply (status 6) asks again from the
  // last instance received.
  for (;;) {
    // Without a channel, the room left by the previous pass is reused.
    const uint32_t capacity = m_pChannel ? m_pChannel->GetMaxMsgSize(as_GetCommType(m_pCLA), 0) : r->SendSize;
    r->SendSize = capacity;
    const CmMsgContext m = zc::msg_context(handle);
    if (const CmStatus st = cm_GetInstancesList(path->ioi(), &m); st != 0) {
      return GetHRESULTforCmStatus(st, kCmModeAttributes);
    }
    auto* c = new (std::nothrow) InstancesListContext;
    if (!c) return E_OUTOFMEMORY;
    c->handle = handle;
    ++r->numFragments;
    // After the send, the sender drops its reference. The context is freed by whichever of the
    // sender and the routine lets go last.
    const HRESULT sent =
        SendRoad(handle, 1, recv_instances_list, instances_list_skipped, reinterpret_cast<uintptr_t>(c), 0);
    const HRESULT merged = c->result.load();
    c->drop();
    // A merge failure wins unless the send is still pending, in which case the merge may not have
    // run yet.
    if (merged != S_OK && sent != kPsAsyncPending) return merged;
    if (sent == kPsCipError && r->status == kCmPartialTransfer) continue;
    return sent;
  }
}

// The attribute set services of the packet server: Set_Attribute_Single,
// Set_Attribute_List and Set_Attributes_All, with the values packed from the
// caller's instance image in the layout of the class's attribute tables.
//
// A list that does not fit one request is sent in as many requests as it
// takes (the builder packs what fits) and their replies are merged into one
// list reply; a device without Set_Attribute_List is asked attribute by
// attribute and the answers are built into a list reply; a device without
// Set_Attributes_All is sent the table's settable attributes as a list; a
// device without Set_Attribute_Single is sent a one-attribute list, whose
// reply is turned back into a single reply. The caller always finds one
// reply of the service it asked for in its handle.
#include <algorithm>
#include <vector>

#include "comm/messages/attrlist.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/cmstatus.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/cmstatus_hresult.h"
#include "comm/packetserver/packetserver.h"
#include "comm/packetserver/psattr_internal.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"

namespace {

namespace bytes = zq::bytes;
namespace cip = zq::cip;
using zc::attr::ListReply;
using zc::attr::ReplyView;

constexpr uint8_t kSetAttributesAll = 0x02;
// Room of the settable-attribute list the tables give for Set_Attributes_All.
constexpr uint16_t kSettableListCapacity = 256;
constexpr uint8_t kReplyKindAll = 0;
constexpr uint8_t kReplyKindList = 1;
constexpr uint8_t kReplyKindSingle = 2;
constexpr uint8_t kApplyAttributes = 0x0D;
constexpr uint16_t kRouterClass = 2;
// EncodeIOI's mode for a path whose size is one byte.
constexpr uint16_t kOneByteSize = 1;
// An entry of the Multiple Service body is at least its offset word, the
// service, the size byte and a class and instance segment of two bytes each.
constexpr uint32_t kSmallestApplyEntry = 8;
// The request around the body: service, path size and the router's path.
constexpr uint32_t kMultipleRequestHeader = 6;
// One packet's offsets are 16-bit: far fewer objects fit it.
constexpr uint32_t kMaxApplyObjects = 0x7FFF;

using zc::attr::PathPtr;

// Class 2 instance 1, the message router.
HRESULT router_path(PathPtr* out) {
  QxASAInternalObjectID* p = nullptr;
  if (HRESULT hr = QxCreateIOI(&p); hr != S_OK) return hr;
  out->reset(p);
  if (HRESULT hr = p->SetClass(kRouterClass); hr != S_OK) return hr;
  return p->SetInstance(1);
}

// The image the values are packed from: the table of the path's class, the
// class table for instance 0.
uint32_t image_size(QxASAInternalObjectID* path) {
  uint16_t classId = 0, instance = 0;
  zc::attr::class_and_instance(path, &classId, &instance);
  return oa_TableSize(classId, instance == 0 ? 0 : 1);
}

// With diagnostics on: the reply the caller finds, beside the last request.
void log_reply(uint8_t service, QxMsgHandle* handle) {
  QxASADiagnostics* d = zc::process_diagnostics();
  const QxMSGHANDLE* r = handle->record();
  if (!d || !r || !r->ReplyBuf) return;
  d->LogModifiedReceiveBuffer(service, r->SendBuf, r->SendBuf ? r->SendSize : 0, r->ReplyBuf, r->ReplySize);
}

// A single-attribute reply made from a one-attribute list reply: the
// entry's status block when the list succeeded or failed per attribute,
// else the list's own status block.
std::vector<uint8_t> single_from_list(const ListReply& list) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(cip::kSetAttributeSingle | cip::kReplyBit), 0};
  const uint8_t general = list.statusBlock[2];
  ReplyView entry;
  // The entry: u16 id, then a status block like a reply's from byte 2 on.
  const bool hasEntry =
      list.count >= 1 && list.entries.size() >= 4 && (general == 0 || general == cip::kAttributeListError);
  if (hasEntry && zc::attr::view_reply(list.entries.data(), uint32_t(list.entries.size()), &entry)) {
    // view_reply reads the status at byte 2 and the extended size at byte 3,
    // which are the entry's status and size behind its u16 id.
    out.insert(out.end(), list.entries.begin() + 2, list.entries.begin() + std::ptrdiff_t(entry.statusBlock));
    return out;
  }
  out.insert(out.end(), list.statusBlock.begin() + 2, list.statusBlock.end());
  return out;
}

// Each attribute by Set_Attribute_Single, built into a list reply: a failed
// single marks the list 0x0A; a failure of the road (not of the attribute)
// ends the loop and is returned.
HRESULT set_attributes_by_singles(QxASAPacketServer* server, QxMsgHandle* handle, QxASAInternalObjectID* path,
                                  const uint16_t* ids, uint16_t count, const void* values, uint16_t* setCount) {
  ListReply merged;
  merged.statusBlock = {static_cast<uint8_t>(cip::kSetAttributeList | cip::kReplyBit), 0, 0, 0};
  HRESULT result = S_OK;
  for (uint16_t i = 0; i < count; ++i) {
    const HRESULT hr = server->SetAttributeSingle(handle, path, ids[i], values);
    if (hr != S_OK && hr != kPsCipError) {
      result = hr;
      break;
    }
    const std::vector<uint8_t> single = zc::attr::reply_bytes(handle);
    ReplyView v;
    if (!zc::attr::view_reply(single.data(), uint32_t(single.size()), &v)) {
      result = kQxENoReply;
      break;
    }
    bytes::Writer w(&merged.entries);
    w.write<uint16_t>(ids[i]);
    merged.entries.insert(merged.entries.end(), single.begin() + 2, single.begin() + std::ptrdiff_t(v.statusBlock));
    ++merged.count;
    if (v.general != 0) {
      merged.statusBlock[2] = cip::kAttributeListError;
      result = kPsCipError;
    } else if (setCount) {
      ++*setCount;
    }
  }
  if (HRESULT hr = zc::attr::put_reply(handle, zc::attr::join_list_reply(merged)); hr != S_OK) return hr;
  return result;
}

}  // namespace

HRESULT QxASAPacketServer::SetAttributeSingle(QxMsgHandle* handle, QxASAInternalObjectID* path, uint16_t attribute,
                                              const void* values) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || !values) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  QxMSGHANDLE* r = handle->record();
  if (!r) return kPsNoRecord;
  if (r->attribReplyType == kDefaultAttribReplyType) r->attribReplyType = kReplyKindSingle;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  uint32_t length = r->SendSize;
  const CmStatus st = cm_SetAttributeSingle(path->ioi(), attribute, static_cast<const uint8_t*>(values),
                                            image_size(path), r->SendBuf, &length);
  if (st == CM_REQUEST_TOO_LARGE) return kPsTooLarge;
  if (st != CM_SUCCESS) return GetHRESULTforCmStatus(st, kCmModeInstances);
  r->SendSize = length;
  HRESULT hr = SendMessageA(handle, 0u);
  if (hr == kPsCipError && r->attribReplyType == kReplyKindSingle &&
      handle->GetGeneralStatus() == cip::kServiceNotSupported) {
    // Asked as a one-attribute list; the list turns its reply into a single one.
    uint16_t list[2] = {1, attribute};
    hr = SetAttributesList(handle, path, list, values, nullptr);
  }
  log_reply(cip::kSetAttributeSingle, handle);
  return hr;
}

HRESULT QxASAPacketServer::SetAttributesList(QxMsgHandle* handle, QxASAInternalObjectID* path, const uint16_t* list,
                                             const void* values, uint16_t* setCount) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || !list || !values) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  if (list[0] == 0) return kPsInvalidParameter;
  if (list[0] >= kMaxSetAttributes) return kPsTooLarge;
  QxMSGHANDLE* r = handle->record();
  if (!r) return kPsNoRecord;
  if (r->attribReplyType == kDefaultAttribReplyType) r->attribReplyType = kReplyKindList;
  const bool singleMode = r->attribReplyType == kReplyKindSingle;
  const std::vector<uint16_t> ids(list + 1, list + 1 + list[0]);
  const uint32_t imageSize = image_size(path);
  ListReply merged;
  bool first = true;
  size_t at = 0;
  while (at < ids.size()) {
    if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
    std::vector<uint16_t> rest{static_cast<uint16_t>(ids.size() - at)};
    rest.insert(rest.end(), ids.begin() + std::ptrdiff_t(at), ids.end());
    uint32_t length = r->SendSize;
    uint16_t packed = 0;
    const CmStatus st = cm_SetAttributesList(path->ioi(), rest.data(), static_cast<const uint8_t*>(values), imageSize,
                                             &packed, r->SendBuf, &length);
    if (st == CM_REQUEST_TOO_LARGE) return kPsTooLarge;
    if (st != CM_SUCCESS) return GetHRESULTforCmStatus(st, kCmModeInstances);
    if (packed == 0) return kPsInvalidParameter;
    // The rest would follow this reply, which an asynchronous handle does
    // not hold yet: a list longer than one request is not started.
    if (packed < rest[0] && zc::attr::asynchronous(handle)) return E_INVALIDARG;
    r->SendSize = length;
    const HRESULT hr = SendMessageA(handle, 0u);
    if (hr != S_OK && hr != kPsCipError) return hr;
    ListReply part;
    if (!zc::attr::split_list_reply(zc::attr::reply_bytes(handle), &part)) return kQxENoReply;
    const uint8_t general = part.statusBlock[2];
    if (first && general == cip::kServiceNotSupported && !singleMode) {
      const uint16_t count = static_cast<uint16_t>(ids.size());
      const HRESULT bySingles = set_attributes_by_singles(this, handle, path, ids.data(), count, values, setCount);
      log_reply(cip::kSetAttributeList, handle);
      return bySingles;
    }
    // A part's own count never passes what it was sent.
    if (part.count > packed) return kQxENoReply;
    if (first) {
      merged = std::move(part);
    } else {
      zc::attr::merge_list(&merged, part);
    }
    first = false;
    if (setCount && !singleMode) ++*setCount;
    at += packed;
    // An attribute that failed, or a device short of room for the list,
    // ends the request; so does a reply that set nothing.
    if (general == cip::kAttributeListError || general == zc::attr::kStatusAttributeListShortage) break;
    if (part.count == 0) break;
  }
  std::vector<uint8_t> reply = singleMode ? single_from_list(merged) : zc::attr::join_list_reply(merged);
  if (HRESULT hr = zc::attr::put_reply(handle, reply); hr != S_OK) return hr;
  log_reply(cip::kSetAttributeList, handle);
  return reply[2] == 0 ? S_OK : kPsCipError;
}

HRESULT QxASAPacketServer::SetAttributesAll(QxMsgHandle* handle, QxASAInternalObjectID* path, const void* values) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || !values) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  QxMSGHANDLE* r = handle->record();
  if (!r) return kPsNoRecord;
  if (r->attribReplyType == kDefaultAttribReplyType) r->attribReplyType = kReplyKindAll;
  // The attributes Set_Attributes_All covers, for a device without it.
  uint16_t classId = 0, instance = 0;
  zc::attr::class_and_instance(path, &classId, &instance);
  std::vector<uint16_t> settable(kSettableListCapacity, 0);
  cm_CreateAttrList(classId, instance == 0 ? 0 : 1, settable.data(), kSettableListCapacity, 1);
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  uint32_t length = r->SendSize;
  const CmStatus st =
      cm_SetAttributesAll(path->ioi(), static_cast<const uint8_t*>(values), image_size(path), r->SendBuf, &length);
  if (st == CM_INSTANCE_DATA_TOO_LARGE || st == CM_REQUEST_TOO_LARGE) return kPsTooLarge;
  if (st != CM_SUCCESS) return GetHRESULTforCmStatus(st, kCmModeInstances);
  r->SendSize = length;
  HRESULT hr = SendMessageA(handle, 0u);
  if (hr == kPsCipError && handle->GetGeneralStatus() == cip::kServiceNotSupported && settable[0] != 0) {
    hr = SetAttributesList(handle, path, settable.data(), values, nullptr);
  }
  log_reply(kSetAttributesAll, handle);
  return hr;
}

HRESULT QxASAPacketServer::ApplyAttributesMultipleObjects(QxMsgHandle* handle, QxASAInternalObjectID** paths,
                                                          uint32_t count, uint32_t* applied) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !paths || count == 0) return E_INVALIDARG;
  if (applied) *applied = 0;
  if (count > kMaxApplyObjects) return kPsInvalidParameter;
  if (HRESULT hr = InitMsgHandle(handle, 0); hr != S_OK) return hr;
  // Each object's embedded request: the service and the path with its
  // size in words (one byte).
  std::vector<std::vector<uint8_t>> requests(count);
  for (uint32_t k = 0; k < count; ++k) {
    if (!paths[k] || !paths[k]->ioi()) return kPsInvalidParameter;
    uint16_t length = 0;
    // The length alone (a null buffer is "too small" for the path).
    if (HRESULT hr = paths[k]->EncodeIOI(nullptr, kOneByteSize, &length); hr != S_OK && hr != kPsBufferTooSmall) {
      return hr;
    }
    std::vector<uint8_t>& q = requests[k];
    q.resize(size_t(length) + 1);
    q[0] = kApplyAttributes;
    if (HRESULT hr = paths[k]->EncodeIOI(q.data() + 1, kOneByteSize, &length); hr != S_OK) return hr;
  }
  PathPtr router;
  if (HRESULT hr = router_path(&router); hr != S_OK) return hr;
  // Objects are dropped from the end until the packet fits: as many as the
  // overflow takes at the smallest entry, and one more.
  uint32_t n = count;
  for (;;) {
    std::vector<uint8_t> body;
    bytes::Writer w(&body);
    w.write<uint16_t>(static_cast<uint16_t>(n));
    uint32_t offset = 2 + 2 * n;
    for (uint32_t k = 0; k < n; ++k) {
      w.write<uint16_t>(static_cast<uint16_t>(offset));
      offset += uint32_t(requests[k].size());
    }
    for (uint32_t k = 0; k < n; ++k) w.write_bytes(requests[k].data(), requests[k].size());
    if (body.size() > 0xFFFF) {
      n = n / 2;
      continue;
    }
    const uint32_t room = handle->record()->SendSize;
    HRESULT hr =
        GenericServiceCall(handle, cip::kMultipleServicePacket, router.get(), body.data(), uint32_t(body.size()));
    if (hr == kPsTooLarge) {
      const uint32_t overflow = uint32_t(body.size()) + kMultipleRequestHeader > room
                                    ? uint32_t(body.size()) + kMultipleRequestHeader - room
                                    : 0;
      const uint32_t drop = overflow / kSmallestApplyEntry + 1;
      if (drop >= n) return kPsTooLarge;
      n -= drop;
      if (HRESULT init = InitMsgHandle(handle, 0); init != S_OK) return init;
      continue;
    }
    if (applied && (hr == S_OK || (hr == kPsCipError && handle->GetGeneralStatus() == cip::kEmbeddedServiceError))) {
      *applied = n;
    }
    return hr;
  }
}

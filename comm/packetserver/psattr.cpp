// The attribute services of the packet server: Get_Attribute_Single,
// Get_Attribute_List and Get_Attributes_All. A list too long for one request
// is sent in chunks whose replies are merged into one list reply; a partial
// reply (general status 6) is continued with the attributes not yet
// received; a device without the list service is asked attribute by
// attribute and the answers are built into a list reply; a device without
// Get_Attributes_All is asked for the table's attribute list instead. The
// caller always finds one reply of the service it asked for in its handle.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/ioi.h"
#include "comm/messages/attrlist.h"
#include "comm/messages/diagnostics.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/packetserver.h"
#include "comm/packetserver/psattr_internal.h"
#include "formats/bytes.h"
#include "formats/enip_wire.h"

namespace {

namespace bytes = zq::bytes;
namespace cip = zq::cip;

// Room of the attribute list the tables give for Get_Attributes_All.
constexpr uint16_t kAllListCapacity = 256;

using namespace zc::attr;

// A copy of path with attribute as its last segment.
HRESULT path_with_attribute(QxASAInternalObjectID* path, uint16_t attribute, PathPtr* out) {
  auto* p = new (std::nothrow) QxASAInternalObjectID(path);
  if (!p) return E_OUTOFMEMORY;
  out->reset(p);
  if (!p->ioi()) return kPsNoPath;
  return p->SetAttribute(attribute);
}

std::vector<uint8_t> list_request(const uint16_t* ids, size_t count) {
  std::vector<uint8_t> data;
  bytes::Writer w(&data);
  w.write<uint16_t>(static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) w.write<uint16_t>(ids[i]);
  return data;
}

void log_attribute_fallback(uint16_t general, const CommTimeOut* timeOut) {
  as_EnterLogFileCS();
  LogTextNewLine(zc::format("RecvGetAttrAllData() - pHandle->status   = 0x%04x", general).c_str());
  LogTextNewLine(
      zc::format("                       pHandle->pTimeOut = 0x%08x", unsigned(reinterpret_cast<uintptr_t>(timeOut)))
          .c_str());
  LogTextNewLine("                       new CommTimeOut not allocated!");
  LogTextNewLine("                       calling GetAttributesList()");
  as_LeaveLogFileCS();
}

}  // namespace

HRESULT QxASAPacketServer::GetAttributeSingle(QxMsgHandle* handle, QxASAInternalObjectID* path, uint16_t attribute) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  PathPtr single;
  if (HRESULT hr = path_with_attribute(path, attribute, &single); hr != S_OK) return hr;
  return GenericServiceCall(handle, cip::kGetAttributeSingle, single.get(), nullptr, 0);
}

// Each attribute by Get_Attribute_Single, built into a list reply: a failed
// single contributes only its status block and marks the list 0x0A.
HRESULT QxASAPacketServer::GetAttributesBySingles(QxMsgHandle* handle, QxASAInternalObjectID* path, const uint16_t* ids,
                                                  uint16_t count) {
  ListReply merged;
  merged.statusBlock = {static_cast<uint8_t>(cip::kGetAttributeList | cip::kReplyBit), 0, 0, 0};
  HRESULT result = S_OK;
  for (uint16_t i = 0; i < count; ++i) {
    const HRESULT hr = GetAttributeSingle(handle, path, ids[i]);
    if (hr != S_OK && hr != kPsCipError) return hr;
    const std::vector<uint8_t> single = reply_bytes(handle);
    ReplyView v;
    if (!view_reply(single.data(), uint32_t(single.size()), &v)) return kQxENoReply;
    bytes::Writer w(&merged.entries);
    w.write<uint16_t>(ids[i]);
    if (v.general != 0) {
      merged.statusBlock[2] = cip::kAttributeListError;
      merged.entries.insert(merged.entries.end(), single.begin() + 2, single.begin() + std::ptrdiff_t(v.statusBlock));
      result = kPsCipError;
    } else {
      merged.entries.insert(merged.entries.end(), single.begin() + 2, single.end());
    }
    ++merged.count;
  }
  if (HRESULT hr = put_reply(handle, join_list_reply(merged)); hr != S_OK) return hr;
  handle->record()->attribReplyType = 1;
  return result;
}

// One Get_Attribute_List of ids that fits a request, continued over
// partial replies, with the singles when the device lacks the service.
HRESULT QxASAPacketServer::GetAttributesListOnce(QxMsgHandle* handle, QxASAInternalObjectID* path, const uint16_t* ids,
                                                 uint16_t count) {
  ListReply merged;
  bool first = true;
  uint16_t received = 0;
  while (received < count) {
    const std::vector<uint8_t> data = list_request(ids + received, count - received);
    const HRESULT hr = GenericServiceCall(handle, cip::kGetAttributeList, path, data.data(), uint32_t(data.size()));
    if (hr != S_OK && hr != kPsCipError) return hr;
    ListReply part;
    if (!split_list_reply(reply_bytes(handle), &part)) return kQxENoReply;
    const uint8_t general = part.statusBlock[2];
    if (first && general == cip::kServiceNotSupported) return GetAttributesBySingles(handle, path, ids, count);
    // A part's own count never passes what it was asked for.
    if (part.count > count - received) return kQxENoReply;
    received = static_cast<uint16_t>(received + part.count);
    if (general == cip::kReplyDataTooLarge) part.statusBlock[2] = 0;
    if (first) {
      merged = std::move(part);
    } else {
      merge_list(&merged, part);
    }
    first = false;
    if (general != cip::kReplyDataTooLarge) break;
    if (part.count == 0) {
      // A partial packet without attributes cannot be continued.
      merged.statusBlock[2] = cip::kReplyTooLargeForTransport;
      break;
    }
  }
  if (HRESULT hr = put_reply(handle, join_list_reply(merged)); hr != S_OK) return hr;
  return merged.statusBlock[2] == 0 ? S_OK : kPsCipError;
}

HRESULT QxASAPacketServer::GetAttributesList(QxMsgHandle* handle, QxASAInternalObjectID* path, uint16_t* list) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path || !list) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  if (list[0] == 0) return kPsInvalidParameter;
  QxMSGHANDLE* r = handle->record();
  if (!r) return kPsNoRecord;
  if (r->attribReplyType == kDefaultAttribReplyType) r->attribReplyType = 1;
  const std::vector<uint16_t> ids(list + 1, list + 1 + list[0]);
  const auto total = static_cast<uint16_t>(ids.size());
  // The largest chunk the request takes: halved until the builder accepts.
  uint16_t chunk = total;
  HRESULT hr = S_OK;
  for (;;) {
    hr = GetAttributesListOnce(handle, path, ids.data(), chunk);
    if (hr != kPsTooLarge) break;
    if (chunk == 1) return kPsTooLarge;
    // The rest would follow in chunks after this reply, which an
    // asynchronous handle does not hold yet: nothing is sent.
    if (asynchronous(handle)) return E_INVALIDARG;
    chunk = static_cast<uint16_t>((chunk + 1) / 2);
  }
  if (chunk == total || (hr != S_OK && hr != kPsCipError)) return hr;
  ListReply merged;
  if (!split_list_reply(reply_bytes(handle), &merged)) return kQxENoReply;
  HRESULT result = hr;
  for (uint16_t at = chunk; at < total; at = static_cast<uint16_t>(at + chunk)) {
    const uint16_t n = std::min<uint16_t>(chunk, static_cast<uint16_t>(total - at));
    hr = GetAttributesListOnce(handle, path, ids.data() + at, n);
    if (hr != S_OK && hr != kPsCipError) {
      result = hr;
      break;
    }
    if (hr == kPsCipError) result = hr;
    ListReply part;
    if (!split_list_reply(reply_bytes(handle), &part)) return kQxENoReply;
    merge_list(&merged, part);
  }
  if (HRESULT put = put_reply(handle, join_list_reply(merged)); put != S_OK) return put;
  return result;
}

HRESULT QxASAPacketServer::GetAttributesAll(QxMsgHandle* handle, QxASAInternalObjectID* path) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !path) return E_INVALIDARG;
  if (!path->ioi()) return kPsNoPath;
  QxMSGHANDLE* r = handle->record();
  if (!r) return kPsNoRecord;
  if (r->attribReplyType == kDefaultAttribReplyType) r->attribReplyType = 0;
  const HRESULT hr = GenericServiceCall(handle, cip::kGetAttributeAll, path, nullptr, 0);
  if (hr != kPsCipError) return hr;
  const uint16_t general = handle->GetGeneralStatus();
  if (general != cip::kServiceNotSupported && general != cip::kReplyDataTooLarge &&
      general != cip::kReplyTooLargeForTransport) {
    return hr;
  }
  // The attributes Get_Attributes_All covers, asked as a list.
  uint16_t classId = 0, instance = 0;
  class_and_instance(path, &classId, &instance);
  std::vector<uint16_t> list(kAllListCapacity, 0);
  cm_CreateAttrList(classId, instance == 0 ? 0 : 1, list.data(), kAllListCapacity, 0);
  if (list[0] == 0) return hr;
  log_attribute_fallback(general, r->pTimeOut);
  r->attribReplyType = 1;
  return GetAttributesList(handle, path, list.data());
}

namespace zc::attr {

bool view_reply(const uint8_t* reply, uint32_t size, ReplyView* out) {
  if (!reply || size < 4) return false;
  const size_t block = 4 + size_t(reply[3]) * 2;
  if (block > size) return false;
  out->general = reply[2];
  out->statusBlock = block;
  return true;
}

std::vector<uint8_t> reply_bytes(QxMsgHandle* handle) {
  const QxMSGHANDLE* r = handle->record();
  if (!r || !r->ReplyBuf || !r->ReplySize) return {};
  return std::vector<uint8_t>(r->ReplyBuf, r->ReplyBuf + r->ReplySize);
}

HRESULT put_reply(QxMsgHandle* handle, const std::vector<uint8_t>& bytes) {
  QxMSGHANDLE* r = handle->record();
  if (!r) return kPsNoRecord;
  auto* fresh = new (std::nothrow) uint8_t[bytes.size() ? bytes.size() : 1];
  if (!fresh) return E_OUTOFMEMORY;
  if (!bytes.empty()) std::memcpy(fresh, bytes.data(), bytes.size());
  if (r->ReplyBuf) {
    if (r->allocatedByCM) {
      as_free(r->ReplyBuf, r->ReplySize);
    } else {
      delete[] r->ReplyBuf;
    }
  }
  r->ReplyBuf = fresh;
  r->ReplyRoom = nullptr;
  r->ReplySize = static_cast<uint32_t>(bytes.size());
  r->allocatedByCM = 0;
  r->status = bytes.size() >= 3 ? bytes[2] : 0;
  return S_OK;
}

bool split_list_reply(const std::vector<uint8_t>& reply, ListReply* out) {
  ReplyView v;
  if (!view_reply(reply.data(), uint32_t(reply.size()), &v)) return false;
  out->statusBlock.assign(reply.begin(), reply.begin() + std::ptrdiff_t(v.statusBlock));
  out->count = 0;
  out->entries.clear();
  if (reply.size() < v.statusBlock + 2) return true;  // a failed reply carries no list
  out->count = bytes::get<uint16_t>(std::span<const uint8_t>(reply), v.statusBlock);
  out->entries.assign(reply.begin() + std::ptrdiff_t(v.statusBlock) + 2, reply.end());
  return true;
}

std::vector<uint8_t> join_list_reply(const ListReply& l) {
  std::vector<uint8_t> out = l.statusBlock;
  out.push_back(static_cast<uint8_t>(l.count));
  out.push_back(static_cast<uint8_t>(l.count >> 8));
  out.insert(out.end(), l.entries.begin(), l.entries.end());
  return out;
}

void merge_list(ListReply* target, const ListReply& part) {
  const bool partWins = part.statusBlock.size() > target->statusBlock.size() ||
                        (part.statusBlock.size() == target->statusBlock.size() && target->statusBlock.size() >= 3 &&
                         target->statusBlock[2] == 0 && part.statusBlock[2] != 0);
  if (partWins) target->statusBlock = part.statusBlock;
  target->count = static_cast<uint16_t>(target->count + part.count);
  target->entries.insert(target->entries.end(), part.entries.begin(), part.entries.end());
}

void class_and_instance(QxASAInternalObjectID* path, uint16_t* classId, uint16_t* instance) {
  *classId = 0;
  *instance = 0;
  if (path && path->ioi()) as_GetClassInstanceFromIOI(path->ioi(), classId, instance);
}

bool asynchronous(const QxMsgHandle* handle) { return handle->record() && handle->record()->pAsync != nullptr; }

void PathDeleter::operator()(QxASAInternalObjectID* p) const { delete p; }

}  // namespace zc::attr

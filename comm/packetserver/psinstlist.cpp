// Instance collections (one attribute of every instance of a class, left in
// the caller's handle as one reply of their own making), tag mapping and the
// controller object's transactions.
#include <cstring>
#include <new>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/asformat.h"
#include "comm/messages/diagnostics.h"
#include "comm/messages/resume.h"
#include "comm/messaging/globals.h"
#include "comm/packetserver/cmstatus_hresult.h"
#include "comm/packetserver/psctlutil.h"
#include "formats/controller_files.h"
#include "formats/enip_wire.h"

namespace {

namespace ctl = zq::ctlfiles;
namespace rec = zq::ctlrecords;
using zq::bytes::Reader;
using zq::bytes::Writer;

// Classes addressed in this file: BIF, UDT code, tag mapping and the controller object.
constexpr uint16_t kBifClass = 0x7F, kUdtCodeClass = 0x6C, kTagMappingClass = 0x70, kControllerObject = 0x8E;
constexpr uint16_t kBifAttribute = 2, kUdtAttribute = 7;
constexpr uint8_t kAddMapping = 0x56, kDeleteMapping = 0x57, kModifyMapping = 0x59;
constexpr uint8_t kTransactionStart = 0x55, kTransactionAbort = 0x57, kTransactionPoll = 0x58,
                  kTransactionCommit = 0x59;
// The failure collect_one's BIF callers pass for an attribute that did not read.
constexpr HRESULT kAttributeFailed = ZQ_HR(0x80042529);
// Room in bytes for the encoded tag paths of two or four tags.
constexpr uint32_t kTwoTagsRoom = 128, kFourTagsRoom = 256;
constexpr uint32_t kMaxInstance = 0xFFFF;  // the tag mapping builder's path instance is 16 bits

// The instances of a class from instance 1 on; a controller error's reply
// goes into the caller's handle.
HRESULT instances_of(QxASAAcPacketServer* server, QxMsgHandle* handle, uint16_t classId, std::vector<uint32_t>* out) {
  zc::OwnPath path;
  if (HRESULT hr = zc::make_request_path(&path, classId, 1); hr != S_OK) return hr;
  zc::OwnHandle second;
  if (HRESULT hr = second.make(); hr != S_OK) return hr;
  // A separate handle is used, so the caller's handle receives this reply only when it is a CIP
  // error.
  const HRESULT hr = server->GetInstancesList(second.get(), path.get());
  if (hr == kPsCipError) zc::copy_reply(handle, second.get());
  if (hr != S_OK) return hr;
  Reader r(zc::reply_bytes(second.get()));
  out->clear();
  while (r.remaining() >= 4) out->push_back(r.read<uint32_t>());
  return S_OK;
}

// One instance's attribute into the collected pairs; a failing read's reply
// goes into the caller's handle.
HRESULT collect_one(QxASAAcPacketServer* server, QxMsgHandle* handle, uint16_t classId, uint32_t instance,
                    uint16_t attribute, HRESULT attributeFailure, std::vector<uint8_t>* collected) {
  zc::OwnPath path;
  if (HRESULT hr = zc::make_request_path(&path, classId, instance); hr != S_OK) return hr;
  zc::OwnHandle own;
  if (HRESULT hr = own.make(); hr != S_OK) return hr;
  // The first entry is the attribute count.
  uint16_t list[2] = {1, attribute};
  HRESULT hr = server->GetAttributesList(own.get(), path.get(), list);
  uint32_t value = 0;
  // An attribute list error still carries the attribute's own status.
  if (hr == S_OK || (hr == kPsCipError && zc::general_status(own.get()) == zq::cip::kAttributeListError)) {
    hr = zc::read_listed_u32(own.get(), &value);
    // The attribute's own failure is reported as the code the caller chose.
    if (hr == kPsCipError) hr = attributeFailure;
  }
  if (hr == S_OK) {
    // Each success appends an 8-byte pair: the instance, then its u32 value.
    Writer w(collected);
    w.write(instance);
    w.write(value);
  }
  // Only these failures leave their reply in the caller's handle, so the caller can inspect the
  // failing status.
  if (hr == kPsCipError || hr == kAttributeFailed) zc::copy_reply(handle, own.get());
  return hr;
}

// Reply code, then zero bytes. Byte 3, the extended status size, is 0, so the pairs follow
// straight after the 4-byte block.
std::vector<uint8_t> collected_header() { return {rec::kCollectedReplyCode, 0, 0, 0}; }

}  // namespace

HRESULT QxASAAcPacketServer::GetBifList(QxMsgHandle* handle) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  std::vector<uint32_t> instances;
  if (HRESULT hr = instances_of(this, handle, kBifClass, &instances); hr != S_OK) return hr;
  QxASADiagnostics* diagnostics = zc::process_diagnostics();
  bool quieted = false;
  if (diagnostics) {
    diagnostics->LogGenericMessage(
        zc::format("Getting %d BIF Instance Attributes...", static_cast<int>(instances.size())).c_str(), 1);
    // Enable is called later only when this Disable returned 0.
    quieted = diagnostics->Disable() == 0;
  }
  std::vector<uint8_t> collected = collected_header();
  HRESULT result = S_OK;
  // result keeps the outcome of the latest instance, and only that outcome decides whether the
  // collected reply is set.
  for (uint32_t instance : instances) {
    result = collect_one(this, handle, kBifClass, instance, kBifAttribute, kAttributeFailed, &collected);
    if (result == kPsTimedOut) break;  // the controller is gone; other failures go on
  }
  if (result == S_OK) result = zc::set_reply(handle, collected);
  if (quieted) diagnostics->Enable();
  return result;
}

HRESULT QxASAAcPacketServer::GetBifSingle(QxMsgHandle* handle, uint32_t instance) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle || !instance) return E_INVALIDARG;
  std::vector<uint8_t> collected = collected_header();
  HRESULT result = collect_one(this, handle, kBifClass, instance, kBifAttribute, kAttributeFailed, &collected);
  if (result == S_OK) result = zc::set_reply(handle, collected);
  return result;
}

// Unlike GetBifList, the first failing instance ends the whole list.
HRESULT QxASAAcPacketServer::GetUDTMultiplyCodePhysicalAddressList(QxMsgHandle* handle, int /*useMultiplePoints*/) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  if (!handle) return E_INVALIDARG;
  std::vector<uint32_t> instances;
  if (HRESULT hr = instances_of(this, handle, kUdtCodeClass, &instances); hr != S_OK) return hr;
  if (QxASADiagnostics* d = zc::process_diagnostics()) {
    d->LogGenericMessage(
        zc::format("Getting %d UDT Instance Attributes...", static_cast<int>(instances.size())).c_str(), 1);
  }
  // Instance by instance (the points form reads the same values).
  std::vector<uint8_t> collected = collected_header();
  for (uint32_t instance : instances) {
    if (HRESULT hr = collect_one(this, handle, kUdtCodeClass, instance, kUdtAttribute, kPsCipError, &collected);
        hr != S_OK) {
      return hr;
    }
  }
  // The collected header is relabelled with the instances list reply code.
  collected[0] = rec::kInstancesListReplyCode;
  return zc::set_reply(handle, collected);
}

HRESULT QxASAAcPacketServer::GetTagMappingList(QxMsgHandle* handle, uint32_t instance, uint16_t start) {
  if (!m_bCommunicating) return kPsNotCommunicating;
  // The instance must fit 16 bits, because the builder below takes it as uint16_t.
  if (!handle || !instance || instance > kMaxInstance) return E_INVALIDARG;
  // Every continuation passes the start the caller gave: the library's
  // builder adds half the paths merged so far (two per mapping).
  return ContinuedRead(
      handle, [&](const CmMsgContext* m) { return cm_GetTagMappingList(static_cast<uint16_t>(instance), start, m); },
      kCmModeAttributes, [](const CmMsgContext* m) { return cm_AccumulateTagMappingListReply(m); });
}

HRESULT QxASAAcPacketServer::AddDeleteTagMapping(QxMsgHandle* handle, uint32_t instance, uint32_t tag1, uint32_t tag2,
                                                 uint8_t service) {
  if (service != kAddMapping && service != kDeleteMapping) return E_INVALIDARG;
  if (!handle || !instance || !tag1 || !tag2) return E_INVALIDARG;
  // Each tag is encoded into the room left: length goes in as the space free and comes back as the
  // bytes used.
  std::vector<uint8_t> d(kTwoTagsRoom);
  uint16_t used = 0;
  for (uint32_t tag : {tag1, tag2}) {
    uint16_t length = static_cast<uint16_t>(d.size() - used);
    if (HRESULT hr = QxEncodeTagEPATH(d.data() + used, &length, tag); hr != S_OK) return hr;
    used = static_cast<uint16_t>(used + length);
  }
  return GenericServiceCall_Ex(handle, service, used, d.data(), kTagMappingClass, instance);
}

HRESULT QxASAAcPacketServer::AddTagMapping(QxMsgHandle* handle, uint32_t instance, uint32_t tag1, uint32_t tag2) {
  return AddDeleteTagMapping(handle, instance, tag1, tag2, kAddMapping);
}

HRESULT QxASAAcPacketServer::DeleteTagMapping(QxMsgHandle* handle, uint32_t instance, uint32_t tag1, uint32_t tag2) {
  return AddDeleteTagMapping(handle, instance, tag1, tag2, kDeleteMapping);
}

HRESULT QxASAAcPacketServer::ModifyTagMapping(QxMsgHandle* handle, uint32_t instance, uint32_t tag1, uint32_t tag2,
                                              uint32_t tag3, uint32_t tag4) {
  // Takes four tags with the same encoding as the add and delete calls.
  if (!handle || !instance || !tag1 || !tag2 || !tag3 || !tag4) return E_INVALIDARG;
  std::vector<uint8_t> d(kFourTagsRoom);
  uint16_t used = 0;
  for (uint32_t tag : {tag1, tag2, tag3, tag4}) {
    uint16_t length = static_cast<uint16_t>(d.size() - used);
    if (HRESULT hr = QxEncodeTagEPATH(d.data() + used, &length, tag); hr != S_OK) return hr;
    used = static_cast<uint16_t>(used + length);
  }
  return GenericServiceCall_Ex(handle, kModifyMapping, used, d.data(), kTagMappingClass, instance);
}

HRESULT QxASAAcPacketServer::TransactionStart(QxMsgHandle* handle, uint32_t* id) {
  if (!id) return E_INVALIDARG;
  *id = 0;
  const HRESULT hr = GenericServiceCall_Ex(handle, kTransactionStart, 0, nullptr, kControllerObject, 1);
  if (hr != S_OK) return hr;
  std::vector<uint8_t> data;
  if (HRESULT rd = zc::reply_data(handle, 4, &data); rd != S_OK) return rd;
  Reader r(data);
  const uint32_t v = r.read<uint32_t>();
  // Fewer than 4 reply data bytes give kQxENoReply.
  if (!r.ok()) return kQxENoReply;
  *id = v;
  return S_OK;
}

HRESULT QxASAAcPacketServer::TransactionCommit(QxMsgHandle* handle, uint32_t id) {
  std::vector<uint8_t> d;
  // The transaction id from TransactionStart is the only request data.
  Writer(&d).write(id);
  return GenericServiceCall_Ex(handle, kTransactionCommit, static_cast<uint16_t>(d.size()), d.data(), kControllerObject,
                               1);
}

HRESULT QxASAAcPacketServer::TransactionAbort(QxMsgHandle* handle) {
  return GenericServiceCall_Ex(handle, kTransactionAbort, 0, nullptr, kControllerObject, 1);
}

// Sends the poll with no request data; its reply stays in the caller's handle.
HRESULT QxASAAcPacketServer::TransactionPoll(QxMsgHandle* handle) {
  return GenericServiceCall_Ex(handle, kTransactionPoll, 0, nullptr, kControllerObject, 1);
}

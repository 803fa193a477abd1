// The attribute server over the message library's class attribute tables.
#include "comm/packetserver/attrserver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "comm/core/classrev.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classobj.h"
#include "comm/messaging/globals.h"
#include "comm/packetserver/packetserver.h"

namespace {

// True when the table holds the attribute: its index is known and the id
// found at that index is one.
bool known(uint16_t classId, uint16_t table, uint16_t id) {
  // Both lookups must succeed: an index found for the id, and an id present at that index.
  const uint16_t index = oa_GetAttributeIndex(classId, table, id);
  return index != kAttrNotFound && oa_GetAttributeID(classId, table, index) != kAttrNotFound;
}

}  // namespace

uint16_t QxASAAttributeServer::GetClassID(const char* name) const { return as_GetClassID(name); }

HRESULT QxASAAttributeServer::GetASAClassName(char* out, uint16_t size, uint16_t classId, uint16_t flag) const {
  // Zero room is refused because the result always needs a terminator.
  if (!out || size == 0) return kPsInvalidParameter;
  // Zero-filled, so an unknown class with a nonzero flag yields an empty text.
  char unknown[24] = {};
  const char* name = as_LookupClassName(classId);
  if (!name) {
    if (!flag) std::snprintf(unknown, sizeof unknown, "Class(%d)", classId);
    name = unknown;
  }
  // The name is cut to fit: with size 5, "Program" comes out as "Prog".
  const size_t n = std::min<size_t>(std::strlen(name), size_t(size) - 1);
  std::memcpy(out, name, n);
  out[n] = '\0';
  return S_OK;
}

HRESULT QxASAAttributeServer::GetAttributeCount(uint16_t classId, Table table, uint16_t* count) const {
  if (!count) return E_INVALIDARG;
  *count = oa_NumberofAttributes(classId, table);
  // A count of 0, from an unknown class or an empty table, is reported as an invalid parameter.
  return *count ? S_OK : kPsInvalidParameter;
}

HRESULT QxASAAttributeServer::GetAttributeID(uint16_t classId, Table table, uint16_t index, uint16_t* id) const {
  if (!id) return E_INVALIDARG;
  *id = oa_GetAttributeID(classId, table, index);
  return *id != kAttrNotFound ? S_OK : kPsInvalidParameter;
}

HRESULT QxASAAttributeServer::GetAttributeIndex(uint16_t classId, Table table, uint16_t id, uint16_t* index) const {
  if (!index) return E_INVALIDARG;
  *index = oa_GetAttributeIndex(classId, table, id);
  if (!known(classId, table, id)) return kPsInvalidParameter;
  return S_OK;
}

HRESULT QxASAAttributeServer::GetAttributeSize(uint16_t classId, Table table, uint16_t id, uint32_t* size) const {
  if (!size) return E_INVALIDARG;
  // Unknown attributes leave *size unwritten.
  if (!known(classId, table, id)) return kPsInvalidParameter;
  *size = oa_GetAttributeSize(classId, table, id);
  return S_OK;
}

HRESULT QxASAAttributeServer::GetAttributeName(uint16_t classId, Table table, uint16_t id, const char** name) const {
  if (!name) return E_INVALIDARG;
  if (!known(classId, table, id)) return kPsInvalidParameter;
  *name = oa_GetAttributeName(classId, table, id);
  return S_OK;
}

HRESULT QxASAAttributeServer::GetAttributeMemberName(uint16_t classId, Table table, uint16_t id, uint16_t member,
                                                     uint16_t* count, const char** name) const {
  if (!count || !name) return E_INVALIDARG;
  if (!known(classId, table, id)) return kPsInvalidParameter;
  *name = oa_GetAttributeMemberName(classId, table, id, member, count);
  return S_OK;
}

HRESULT QxASAAttributeServer::GetAttributeMemberSize(uint16_t classId, Table table, uint16_t id, uint16_t member,
                                                     uint16_t* count, uint32_t* size) const {
  if (!count || !size) return E_INVALIDARG;
  if (!known(classId, table, id)) return kPsInvalidParameter;
  *size = oa_GetAttributeMemberSize(classId, table, id, member, count);
  // A member equal to the count is accepted; only a larger one is refused, and a zero count skips
  // the check.
  if (*count && member > *count) {
    *size = 0;
    return kPsInvalidParameter;
  }
  return S_OK;
}

int QxASAAttributeServer::IsAttributeInGetAllList(uint16_t c, Table t, uint16_t a) const {
  return oa_IsAttributeInGetAllList(c, t, a);
}
int QxASAAttributeServer::IsAttributeSettableOnlyOnce(uint16_t c, Table t, uint16_t a) const {
  return oa_IsAttributeSettableOnlyOnce(c, t, a);
}
int QxASAAttributeServer::IsAttributeSettable(uint16_t c, Table t, uint16_t a) const {
  return oa_IsAttributeSettable(c, t, a);
}
int QxASAAttributeServer::IsControllerSemaphoreNeededToSetAttribute(uint16_t c, Table t, uint16_t a) const {
  return oa_IsControllerSemaphoreNeededToSetAttribute(c, t, a);
}
int QxASAAttributeServer::IsProgramSemaphoreNeededToSetAttribute(uint16_t c, Table t, uint16_t a) const {
  return oa_IsProgramSemaphoreNeededToSetAttribute(c, t, a);
}
int QxASAAttributeServer::IsAttributeEPath(uint16_t c, Table t, uint16_t a) const {
  return oa_IsAttributeEPath(c, t, a);
}
int QxASAAttributeServer::IsAttributeSizedTypedefArray(uint16_t c, Table t, uint16_t a) const {
  return oa_IsAttributeSizedTypedefArray(c, t, a, nullptr, nullptr, nullptr);
}
int QxASAAttributeServer::IsAttributeString(uint16_t c, Table t, uint16_t a) const {
  // The class-attribute table answers 0 without a lookup, and so does the physical-address query
  // below.
  return t == QxASAAttributeTable::ClassAttributes ? 0 : oa_IsAttributeString(c, t, a);
}
int QxASAAttributeServer::IsAttributePhysicalAddress(uint16_t c, Table t, uint16_t a) const {
  // The table lookup for physical addresses takes only the class, so the table argument serves
  // only to exclude class attributes.
  return t == QxASAAttributeTable::ClassAttributes ? 0 : oa_IsAttributePhysicalAddress(c, a);
}
int QxASAAttributeServer::IsAttributeSizedString(uint16_t c, Table t, uint16_t a, const char** name, uint32_t* size,
                                                 uint16_t* format) const {
  return oa_IsAttributeSizedString(c, t, a, name, size, format);
}
int QxASAAttributeServer::IsAttributeSizedArray(uint16_t c, Table t, uint16_t a, const char** name, uint32_t* size,
                                                uint16_t* format) const {
  return oa_IsAttributeSizedArray(c, t, a, name, size, format);
}
int QxASAAttributeServer::IsAttributeFormalType(uint16_t c, Table t, uint16_t a, const char** name, uint32_t* size,
                                                uint16_t* format) const {
  return oa_IsAttributeFormalType(c, t, a, name, size, format);
}

HRESULT QxASAAttributeServer::GetPhysicalAddressAttribute(uint16_t classId, Table table, uint16_t* id) const {
  if (!id) return E_INVALIDARG;
  *id = 0;
  // For the class-attribute table the id stays 0 and the result is still S_OK.
  if (table != QxASAAttributeTable::ClassAttributes) oa_GetPhysicalAddressAttribute(classId, id);
  return S_OK;
}

int QxASAAttributeServer::CheckOperationsTable(uint32_t operation, uint16_t classId, Table table, uint16_t id) const {
  return oa_CheckOperationsTable(operation, classId, table, id);
}

int QxASAAttributeServer::CheckOperationsTable(uint32_t operation, uint16_t classId, Table table,
                                               const uint16_t* countedList) const {
  // A null list answers 0, so it is never treated as a permitted list.
  if (!countedList) return 0;
  return oa_CheckOperationsTableList(operation, classId, table, countedList);
}

HRESULT QxASAAttributeServer::GetAttributeIdListFromBitMask(uint16_t classId, Table table, uint16_t* list,
                                                            uint64_t mask) const {
  if (!list) return E_INVALIDARG;
  // The room is read before the call because the call overwrites element 0 with the number of ids
  // found.
  const uint16_t room = list[0];
  const uint16_t found = oa_GetAttributeIdListFromBitMask(classId, table, list, mask);
  return found > room ? kAsListTooSmall : S_OK;
}

HRESULT QxASAAttributeServer::GetBitMaskFromAttributeIdList(uint16_t classId, Table table, const uint16_t* countedList,
                                                            uint64_t* mask) const {
  if (!countedList || !mask) return E_INVALIDARG;
  *mask = oa_GetBitMaskFromAttributeIdList(classId, table, countedList);
  return S_OK;
}

HRESULT QxASAAttributeServer::GetOperationsTableAttributeIdList(uint16_t classId, Table table, uint16_t* list,
                                                                uint32_t operation) const {
  if (!list) return E_INVALIDARG;
  // Room for kMaxListedAttributes ids plus the count in element 0.
  std::vector<uint16_t> all(size_t(kMaxListedAttributes) + 1);
  const uint16_t n = oa_GetAttributeList(classId, table, all.data());
  std::vector<uint16_t> matching;
  for (uint16_t k = 0; k < n; ++k) {
    if (oa_CheckOperationsTable(operation, classId, table, all[k])) matching.push_back(all[k]);
  }
  // Checked before writing, so a list with too little room comes back untouched.
  if (matching.size() > list[0]) return kAsListTooSmall;
  list[0] = static_cast<uint16_t>(matching.size());
  std::copy(matching.begin(), matching.end(), list + 1);
  return S_OK;
}

HRESULT QxCreateAttributeServer(QxASAAttributeServer** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // Creation fails until the library is started.
  if (!zc::library_started()) return kPsNotStarted;
  *out = new (std::nothrow) QxASAAttributeServer;
  return *out ? S_OK : E_OUTOFMEMORY;
}

extern "C" {
// The class id is cut to 16 bits, so 65537 is looked up as class 1.
int QxGetCIPClassRevision(int classId) { return as_GetCIPClassRevision(static_cast<uint16_t>(classId), 1); }
int QxGetSoftwareCIPRevision(int classId) { return as_GetSoftwareCIPRevision(static_cast<uint16_t>(classId), 1); }
}

// The plain exports that forward to the general services and the message
// library, and the few that add a default, a lock or a result code.
#include "comm/messaging/exports.h"

#include <cstdlib>
#include <cstring>
#include <span>

#include "comm/core/asregistry.h"
#include "comm/core/classrev.h"
#include "comm/core/ctrltype.h"
#include "comm/core/exportstatus.h"
#include "comm/core/ioi.h"
#include "comm/core/ioipath.h"
#include "comm/core/valueconv.h"
#include "comm/messages/attrlist.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classdefs.h"
#include "comm/messages/classlist.h"
#include "comm/messages/createinst.h"
#include "comm/messages/devinfo.h"
#include "comm/messages/instance.h"
#include "comm/messages/objdata.h"
#include "comm/messages/testdata.h"
#include "comm/messages/testudt.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/objectid.h"
#include "formats/bytes.h"

namespace {

namespace bytes = zq::bytes;

// Returned by read_change_log for every argument it refuses, so all three QxParseChangeLogRecord
// overloads pass it through unchanged.
constexpr HRESULT kBadArgument = ZQ_HR(0x80042518);

QxIOI* ioi(void* p) { return static_cast<QxIOI*>(p); }
const uint8_t* u8(const void* p) { return static_cast<const uint8_t*>(p); }

// The image size of the revision of class 0x8D the library talks to.
uint32_t obj141_size() { return as_GetCIPClassRevision(0x8D, 1) < kObj141Rev3 ? kObj141Size : kObj141SizeRev3; }

// The getter's in/out size holds the room on entry and the key's reported length on return, so
// only a length strictly below the room counts as fitting. For example, room 32 and a reported 32
// gives kQxEBufferTooSmall even though the getter succeeded. This helper passes 1 as the getter's
// last argument; key_value passes 0 to the same getters.
HRESULT key_string(uint16_t (*get)(char*, uint16_t*, uint16_t), char* key, uint16_t* size) {
  if (!key || !size) return E_INVALIDARG;
  const uint16_t room = *size;
  if (get(key, size, 1) != 0) return E_FAIL;
  return *size < room ? S_OK : kQxEBufferTooSmall;
}

// Resolves the item name with the getter first, then reads that item's text and converts it. A
// name that fills its buffer fails as too small before anything is read.
HRESULT key_value(uint16_t (*get)(char*, uint16_t*, uint16_t), uint16_t* value) {
  if (!value) return E_INVALIDARG;
  char name[kRegItemNameSize] = "";
  uint16_t size = sizeof name;
  if (get(name, &size, 0) != 0 || size >= sizeof name) return kQxEBufferTooSmall;
  char text[kRegItemTextSize] = "";
  uint32_t textSize = sizeof text;
  // On a failed read the caller's value is zeroed, so it never keeps a stale number.
  if (as_ReadRegKeyString(name, text, &textSize) != 0) {
    *value = 0;
    return E_FAIL;
  }
  // Forces termination in case the read filled the whole buffer, so atol cannot run past it.
  text[sizeof text - 1] = 0;
  *value = static_cast<uint16_t>(std::atol(text));
  return S_OK;
}

// The fields of one change-log record, 0 where the size has none.
struct ChangeLogFields {
  uint32_t w[6] = {};
  uint32_t tail = 0;
  uint16_t x0 = 0, x1 = 0;
  _metadata_guid_data guid{};
};

// recordNumber is 1-based, and records must hold recordCount records of recordSize bytes each.
// Only the three listed sizes are accepted.
HRESULT read_change_log(const void* records, uint32_t recordSize, uint32_t recordCount, uint32_t recordNumber,
                        ChangeLogFields* f) {
  if (!records || recordCount == 0 || recordNumber == 0 || recordNumber > recordCount) return kBadArgument;
  if (recordSize != kChangeLogRecord12 && recordSize != kChangeLogRecord16 && recordSize != kChangeLogRecord32)
    return kBadArgument;
  // The record's offset is (recordNumber - 1) * recordSize, computed in size_t. For example,
  // record 3 of size 16 starts at byte 32.
  const std::span<const uint8_t> r(u8(records) + size_t(recordNumber - 1) * recordSize, recordSize);
  // The smallest size carries four 16-bit words at offsets 0 to 6 and a 32-bit tail at offset 8.
  // w[4] and w[5] stay 0.
  if (recordSize == kChangeLogRecord12) {
    for (size_t i = 0; i < 4; ++i) f->w[i] = bytes::get<uint16_t>(r, 2 * i);
    f->tail = bytes::get<uint32_t>(r, 8);
    return S_OK;
  }
  for (size_t i = 0; i < 6; ++i) f->w[i] = bytes::get<uint16_t>(r, 2 * i);
  f->tail = bytes::get<uint32_t>(r, 12);
  if (recordSize == kChangeLogRecord32) {
    // x0 and x1 are the low and high 16-bit halves of the same four bytes that tail was read from.
    // Only the largest size fills them, together with the guid bytes from offset 16.
    f->x0 = bytes::get<uint16_t>(r, 12);
    f->x1 = bytes::get<uint16_t>(r, 14);
    std::memcpy(f->guid.bytes, r.data() + 16, sizeof f->guid.bytes);
  }
  return S_OK;
}

template <class T>
void put(T* out, T value) {
  if (out) *out = value;
}

// The seven-output reading: a 12-byte record has no w2, w4 (0 there).
void seven(const ChangeLogFields& f, bool shortRecord, uint32_t* o1, uint32_t* o2, uint32_t* o3, uint32_t* o4,
           uint32_t* o5, uint32_t* o6, uint32_t* o7) {
  put(o1, f.w[0]);
  put(o2, f.w[1]);
  // For the short record the third and fourth words move into o4 and o6, the slots that w[3] and
  // w[5] fill for longer records. o3 and o5 get 0 instead.
  put(o3, shortRecord ? 0u : f.w[2]);
  put(o4, shortRecord ? f.w[2] : f.w[3]);
  put(o5, shortRecord ? 0u : f.w[4]);
  put(o6, shortRecord ? f.w[3] : f.w[5]);
  put(o7, f.tail);
}

}  // namespace

extern "C" {

void* CopyIOI(void* path) { return as_CopyIOI(ioi(path)); }
void SetSRWarningCount(uint16_t count) { as_SetSRWarningCountValue(count); }
void CreateAttrList(uint16_t classId, uint16_t table, uint16_t* list, int settableOnly, uint16_t capacity) {
  // settableOnly is collapsed to 0 or 1, and capacity moves ahead of the flag in the callee's
  // argument order.
  cm_CreateAttrList(classId, table, list, capacity, static_cast<uint16_t>(settableOnly != 0));
}
uint16_t PutDescriptionAttribute(uint16_t classId, void* image, char* text, uint16_t padFlag) {
  return cm_PutDescriptionAttribute(classId, static_cast<uint8_t*>(image), text, padFlag);
}
uint16_t GetDescriptionAttribute(uint16_t classId, void* image, char* text, uint16_t* lengthWord, uint32_t textSize) {
  // textSize and lengthWord swap places for the callee.
  return cm_GetDescriptionAttribute(classId, static_cast<uint8_t*>(image), text, textSize, lengthWord);
}
char* abm_GetVelmoraControllerTypeString(uint16_t productType, uint16_t productCode) {
  return GetVelmoraControllerTypeString(productType, productCode);
}
// The callee gets the fixed device-info length only for a non-null pointer. A null pointer arrives
// with length 0, and the verify forwarders below follow the same rule.
int abm_oa_GetUDTHeaderSize(void* device) { return oa_GetUDTHeaderSize(u8(device), device ? kDeviceInfoSize : 0); }
int abm_oa_IsReadByIdPhysicalAddress(void* device) {
  return oa_IsReadByIdPhysicalAddress(u8(device), device ? kDeviceInfoSize : 0);
}
int abm_oa_Obj133VerifyData(void* data) { return oa_Obj133VerifyData(u8(data), data ? kObj133Size : 0); }
// The length checked depends on the revision of class 0x8D that the library talks to, through
// obj141_size.
int abm_oa_Obj141VerifyData(void* data) { return oa_Obj141VerifyData(u8(data), data ? obj141_size() : 0); }
int abm_oa_Obj164VerifyData(void* data) { return oa_Obj164VerifyData(u8(data), data ? kObj164Size : 0); }
int abm_oa_Obj240VerifyData(void* data) { return oa_Obj240VerifyData(u8(data), data ? kObj240Size : 0); }
int abm_isOaDeviceProductName(char* text) { return isOaDeviceProductName(text); }
uint16_t abm_oa_GetAllList(uint16_t classId, uint16_t table, uint16_t* list) {
  return oa_GetAllList(classId, table, list);
}
uint16_t abm_oa_GetAllListSkipUnused(uint16_t classId, uint16_t table, uint16_t* list) {
  return oa_GetAllListSkipUnused(classId, table, list);
}
int abm_oa_isACgsv(uint16_t classId, uint16_t instance, uint16_t attribute) {
  // The attribute is passed as the address of this by-value copy, so anything the callee writes
  // there never reaches the caller.
  return oa_isACgsv(classId, instance, &attribute, 0);
}
int abm_oa_isACssv(uint16_t classId, uint16_t instance, uint16_t attribute) {
  return oa_isACssv(classId, instance, &attribute, 0);
}
char** abm_ap_GetOpsTableName(uint32_t bit) { return const_cast<char**>(ap_GetOpsTableName(bit)); }
int abm_oa_isChangeLoggedObject(uint16_t classId) { return oa_isChangeLoggedObject(classId); }
uint16_t abm_PackUDT_Data(void* buffer, uint16_t size, uint16_t* count, uint32_t* structureSize, uint16_t* handle,
                          uint16_t row) {
  return PackUDT_Data(static_cast<uint8_t*>(buffer), size, count, structureSize, handle, row);
}
uint16_t abm_PackLargeUDT_Data(void* buffer, uint16_t size, uint16_t count, uint32_t* structureSize, uint16_t* handle,
                               uint16_t type, uint16_t memberSize) {
  return PackLargeUDT_Data(static_cast<uint8_t*>(buffer), size, count, structureSize, handle, type, memberSize);
}
uint16_t abm_oa_GetDirectCommandTestData(uint16_t id, uint16_t use, void* out, uint16_t* size) {
  return oa_GetDirectCommandTestData(id, use, static_cast<uint8_t*>(out), size);
}
void abm_oa_MessageRouter(void* objectList) { oa_MessageRouter(static_cast<const uint16_t*>(objectList)); }
uint16_t abm_oa_Parse_AnySingle(uint16_t classId, uint16_t table, uint16_t attribute, void* wire, void* instance,
                                uint16_t* wireRead, uint32_t wireSize, uint32_t instanceSize) {
  // Wire and instance sizes are moved next to their buffers, and wireRead goes last.
  return oa_Parse_AnySingle(classId, table, attribute, u8(wire), wireSize, static_cast<uint8_t*>(instance),
                            instanceSize, wireRead);
}
uint16_t abm_oa_TableSize(uint16_t classId, uint16_t table) {
  // The callee's table size is narrowed to 16 bits here. abm_oa_ItemSize below narrows the same
  // way.
  return static_cast<uint16_t>(oa_TableSize(classId, table));
}
uint16_t abm_oa_NumberofAttributes(uint16_t classId, uint16_t table) { return oa_NumberofAttributes(classId, table); }
uint16_t abm_oa_ItemSize(uint16_t format, uint16_t count) { return static_cast<uint16_t>(oa_ItemSize(format, count)); }
uint16_t abm_as_ReadClassFromFLT(void* path, uint16_t selector) { return as_ReadClassFromFLT(ioi(path), selector); }
uint16_t abm_as_ReadInstanceFromFLT(void* path, uint16_t selector) {
  return as_ReadInstanceFromFLT(ioi(path), selector);
}
uint16_t abm_as_ReadElementFromFLT(void* path, uint16_t selector) { return as_ReadElementFromFLT(ioi(path), selector); }
uint16_t abm_oa_ItemType(uint16_t dataType) { return oa_ItemType(dataType); }
void* abm_oa_IAData(void* record, char** name, uint16_t* count, uint16_t* format) {
  return const_cast<ap_ADF*>(
      oa_IAData(static_cast<const ap_ADF*>(record), const_cast<const char**>(name), count, format));
}
void* abm_oa_IAType(uint16_t classId, uint16_t table, uint16_t attribute) {
  return oa_IAType(classId, table, attribute);
}
uint16_t abm_as_ReadSymbolFromFLT(void* path, uint16_t selector, uint8_t* out) {
  return as_ReadSymbolFromFLT(ioi(path), selector, reinterpret_cast<char*>(out));
}
void* abm_as_GethIOIseqIndex(void* path, uint16_t n, uint16_t* kindIndex) {
  return as_GethIOIseqIndex(ioi(path), n, kindIndex);
}
uint16_t abm_as_IsSequentialIOI(void* path) { return as_IsSequentialIOI(ioi(path)); }
uint16_t abm_as_ReadNext(void* path, void** next) {
  // The next path comes back only when the caller gave somewhere to put it. The result code is
  // returned either way.
  QxIOI* n = nullptr;
  const uint16_t result = as_ReadNext(ioi(path), &n);
  if (next) *next = n;
  return result;
}
uint16_t abm_oa_Pack_CreateList(uint16_t classId, uint16_t table, uint16_t attribute, void* instance,
                                uint8_t* createList, uint32_t instanceSize, uint32_t createListCapacity) {
  return oa_Pack_CreateList(classId, table, attribute, u8(instance), instanceSize, createList, createListCapacity);
}

uint16_t abm_as_hIOI_Format(char* text, uint32_t size, QxASAInternalObjectID* path) {
  // A null object id formats as a null path.
  return as_hIOI_Format(text, size, path ? path->ioi() : nullptr);
}
uint32_t abm_ap_GetOperationsTableMask(uint16_t classId, uint16_t table, uint16_t attribute) {
  // Zero is supplied as the callee's second argument.
  return ap_GetOperationsTableMask(classId, 0, table, attribute);
}
uint16_t abm_as_isClassRegistered(uint16_t classId) { return as_isClassRegistered(classId, 0, nullptr); }
const char* abm_GetClassName(uint16_t classId, uint16_t formatUnknown) {
  // A registered name is returned first. Otherwise the formatted unknown-class name is returned
  // when formatUnknown is nonzero, else null.
  if (const char* name = as_LookupClassName(classId)) return name;
  return formatUnknown ? as_FormatUnknownClassName(classId) : nullptr;
}
char* abm_fgets(char* buffer, void* stream) {
  if (!buffer || !stream) return nullptr;
  // The line length is fixed at kFgetsLine, so buffer must hold that many chars. A null buffer or
  // stream returns null without reading.
  return std::fgets(buffer, kFgetsLine, static_cast<FILE*>(stream));
}
void abm_ClassNames() { oa_DisplayClassNames(0, 1); }
// Returns the callee's result plus one, cut to 16 bits, so 0xFFFF wraps to 0.
uint16_t abm_GetNextAcObjClass(uint16_t classId) { return static_cast<uint16_t>(as_FindNextAcObjClass(classId) + 1); }

HRESULT QxStringtoValue(void* value, const char* text, uint16_t format, uint32_t valueSize) {
  // Success is judged by the library's last error after the conversion, not by the call itself,
  // and conversion_status_hresult maps that error to a result.
  as_Get_any(value, text, format, valueSize);
  return zc::conversion_status_hresult(as_GetError());
}

HRESULT QxValuetoString(char* text, const void* value, uint16_t format, uint32_t textSize, uint32_t valueSize) {
  if (!text || textSize == 0) return E_FAIL;
  // The text is emptied first, so an empty result after the call is taken as a failed conversion.
  // A null text or zero size fails before anything is written.
  text[0] = 0;
  as_ValuetoString(text, value, format, textSize, valueSize);
  return text[0] ? S_OK : E_FAIL;
}

HRESULT QxGetDataTypeRegKeyString(char* key, uint16_t* size) {
  return key_string(as_GetDataTypeRegKeyString, key, size);
}
HRESULT QxGetConnectionWatchDogRegKeyString(char* key, uint16_t* size) {
  return key_string(as_GetConnectionWatchDogRegKeyString, key, size);
}
// The value getters reuse the key-string getters to find the registry item, then read and convert
// its text.
HRESULT QxGetDataTypeRegKeyValue(uint16_t* value) { return key_value(as_GetDataTypeRegKeyString, value); }
HRESULT QxGetConnectionWatchDogRegKeyValue(uint16_t* value) {
  return key_value(as_GetConnectionWatchDogRegKeyString, value);
}

}  // extern "C"

HRESULT QxParseChangeLogRecord(const void* records, uint32_t recordSize, uint32_t recordCount, uint32_t recordNumber,
                               uint32_t* o1, uint32_t* o2, uint32_t* o3, uint32_t* o4, uint32_t* o5) {
  ChangeLogFields f;
  const HRESULT hr = read_change_log(records, recordSize, recordCount, recordNumber, &f);
  if (hr != S_OK) return hr;
  // Five outputs take the same words as the seven-output reading's o1, o2, o4, o6 and o7. The
  // longer record's w[2] and w[4] have no output here.
  const bool shortRecord = recordSize == kChangeLogRecord12;
  put(o1, f.w[0]);
  put(o2, f.w[1]);
  put(o3, shortRecord ? f.w[2] : f.w[3]);
  put(o4, shortRecord ? f.w[3] : f.w[5]);
  put(o5, f.tail);
  return S_OK;
}

HRESULT QxParseChangeLogRecord(const void* records, uint32_t recordSize, uint32_t recordCount, uint32_t recordNumber,
                               uint32_t* o1, uint32_t* o2, uint32_t* o3, uint32_t* o4, uint32_t* o5, uint32_t* o6,
                               uint32_t* o7) {
  ChangeLogFields f;
  const HRESULT hr = read_change_log(records, recordSize, recordCount, recordNumber, &f);
  if (hr != S_OK) return hr;
  seven(f, recordSize == kChangeLogRecord12, o1, o2, o3, o4, o5, o6, o7);
  return S_OK;
}

HRESULT QxParseChangeLogRecord(const void* records, uint32_t recordSize, uint32_t recordCount, uint32_t recordNumber,
                               uint32_t* o1, uint32_t* o2, uint32_t* o3, uint32_t* o4, uint32_t* o5, uint32_t* o6,
                               uint32_t* o7, uint16_t* o8, uint16_t* o9, _metadata_guid_data* guid) {
  ChangeLogFields f;
  const HRESULT hr = read_change_log(records, recordSize, recordCount, recordNumber, &f);
  if (hr != S_OK) return hr;
  seven(f, recordSize == kChangeLogRecord12, o1, o2, o3, o4, o5, o6, o7);
  // x0, x1 and guid remain 0 unless recordSize is kChangeLogRecord32. The guid is copied only when
  // its pointer is not null.
  put(o8, f.x0);
  put(o9, f.x1);
  if (guid) *guid = f.guid;
  return S_OK;
}

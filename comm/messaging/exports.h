// The library's plain exports that reach the general services and the
// message library from outside: forwarders, the few that add a default, a
// lock or a status translation, value conversion with result codes, the
// registry item names, and the change-log record reader.
//
// Where an operation needs the size of a caller's buffer and the plain form
// has none, the size comes as an extra argument after the usual ones
// (nothing is read or written past it). Records of a fixed size (the device
// record, the test objects' images) are taken whole at their size.
#pragma once
#include <cstdint>
#include <cstdio>

#include "platform/types.h"

class QxASAInternalObjectID;

// A metadata identifier as the controller sends it (16 bytes).
struct _metadata_guid_data {
  uint8_t bytes[16];
};

// Change-log record sizes the reader accepts.
constexpr uint32_t kChangeLogRecord12 = 12;
constexpr uint32_t kChangeLogRecord16 = 16;
constexpr uint32_t kChangeLogRecord32 = 32;
// The longest line abm_fgets reads (terminator included).
constexpr int kFgetsLine = 256;
// The registry item name buffer and the item text the value readers take.
constexpr uint16_t kRegItemNameSize = 512;
constexpr uint32_t kRegItemTextSize = 16;

extern "C" {
// Forwarders.
void* CopyIOI(void* path);
void SetSRWarningCount(uint16_t count);
void CreateAttrList(uint16_t classId, uint16_t table, uint16_t* list, int settableOnly, uint16_t capacity);
uint16_t PutDescriptionAttribute(uint16_t classId, void* image, char* text, uint16_t padFlag);
uint16_t GetDescriptionAttribute(uint16_t classId, void* image, char* text, uint16_t* lengthWord, uint32_t textSize);
char* abm_GetVelmoraControllerTypeString(uint16_t productType, uint16_t productCode);
int abm_oa_GetUDTHeaderSize(void* device);
int abm_oa_IsReadByIdPhysicalAddress(void* device);
int abm_oa_Obj133VerifyData(void* data);
int abm_oa_Obj141VerifyData(void* data);
int abm_oa_Obj164VerifyData(void* data);
int abm_oa_Obj240VerifyData(void* data);
int abm_isOaDeviceProductName(char* text);
uint16_t abm_oa_GetAllList(uint16_t classId, uint16_t table, uint16_t* list);
uint16_t abm_oa_GetAllListSkipUnused(uint16_t classId, uint16_t table, uint16_t* list);
int abm_oa_isACgsv(uint16_t classId, uint16_t instance, uint16_t attribute);
int abm_oa_isACssv(uint16_t classId, uint16_t instance, uint16_t attribute);
char** abm_ap_GetOpsTableName(uint32_t bit);
int abm_oa_isChangeLoggedObject(uint16_t classId);
uint16_t abm_PackUDT_Data(void* buffer, uint16_t size, uint16_t* count, uint32_t* structureSize, uint16_t* handle,
                          uint16_t row);
uint16_t abm_PackLargeUDT_Data(void* buffer, uint16_t size, uint16_t count, uint32_t* structureSize, uint16_t* handle,
                               uint16_t type, uint16_t memberSize);
uint16_t abm_oa_GetDirectCommandTestData(uint16_t id, uint16_t use, void* out, uint16_t* size);
void abm_oa_MessageRouter(void* objectList);
uint16_t abm_oa_Parse_AnySingle(uint16_t classId, uint16_t table, uint16_t attribute, void* wire, void* instance,
                                uint16_t* wireRead, uint32_t wireSize, uint32_t instanceSize);
uint16_t abm_oa_TableSize(uint16_t classId, uint16_t table);
uint16_t abm_oa_NumberofAttributes(uint16_t classId, uint16_t table);
uint16_t abm_oa_ItemSize(uint16_t format, uint16_t count);
uint16_t abm_as_ReadClassFromFLT(void* path, uint16_t selector);
uint16_t abm_as_ReadInstanceFromFLT(void* path, uint16_t selector);
uint16_t abm_as_ReadElementFromFLT(void* path, uint16_t selector);
uint16_t abm_oa_ItemType(uint16_t dataType);
void* abm_oa_IAData(void* record, char** name, uint16_t* count, uint16_t* format);
void* abm_oa_IAType(uint16_t classId, uint16_t table, uint16_t attribute);
uint16_t abm_as_ReadSymbolFromFLT(void* path, uint16_t selector, uint8_t* out);
void* abm_as_GethIOIseqIndex(void* path, uint16_t n, uint16_t* kindIndex);
uint16_t abm_as_IsSequentialIOI(void* path);
uint16_t abm_as_ReadNext(void* path, void** next);
uint16_t abm_oa_Pack_CreateList(uint16_t classId, uint16_t table, uint16_t attribute, void* instance,
                                uint8_t* createList, uint32_t instanceSize, uint32_t createListCapacity);

// Exports that add something.
uint16_t abm_as_hIOI_Format(char* text, uint32_t size, QxASAInternalObjectID* path);
uint32_t abm_ap_GetOperationsTableMask(uint16_t classId, uint16_t table, uint16_t attribute);
uint16_t abm_as_isClassRegistered(uint16_t classId);
// The class's name; without one, "Class(n)" when formatUnknown is not 0,
// else null.
const char* abm_GetClassName(uint16_t classId, uint16_t formatUnknown);
// One line of at most kFgetsLine - 1 characters from a runtime stream.
char* abm_fgets(char* buffer, void* stream);
void abm_ClassNames();
// The next controller object class above classId; 1280 when there is none.
uint16_t abm_GetNextAcObjClass(uint16_t classId);

// Value conversion with result codes. valueSize and textSize are the
// caller's buffer sizes in bytes.
HRESULT QxStringtoValue(void* value, const char* text, uint16_t format, uint32_t valueSize);
// E_FAIL when the value formats to the empty text.
HRESULT QxValuetoString(char* text, const void* value, uint16_t format, uint32_t textSize, uint32_t valueSize);

// The full registry key of an item; *size: in the room, out the length
// needed (terminator not counted); 0x80042000 when it does not fit.
HRESULT QxGetDataTypeRegKeyString(char* key, uint16_t* size);
HRESULT QxGetConnectionWatchDogRegKeyString(char* key, uint16_t* size);
// The item's decimal value; 0 and E_FAIL when it cannot be read.
HRESULT QxGetDataTypeRegKeyValue(uint16_t* value);
HRESULT QxGetConnectionWatchDogRegKeyValue(uint16_t* value);
}

// A change-log record (number counts from 1) out of a block of recordCount
// records of recordSize bytes (12, 16 or 32); each output may be null.
// Fields a record size does not have read 0.
HRESULT QxParseChangeLogRecord(const void* records, uint32_t recordSize, uint32_t recordCount, uint32_t recordNumber,
                               uint32_t* o1, uint32_t* o2, uint32_t* o3, uint32_t* o4, uint32_t* o5);
HRESULT QxParseChangeLogRecord(const void* records, uint32_t recordSize, uint32_t recordCount, uint32_t recordNumber,
                               uint32_t* o1, uint32_t* o2, uint32_t* o3, uint32_t* o4, uint32_t* o5, uint32_t* o6,
                               uint32_t* o7);
HRESULT QxParseChangeLogRecord(const void* records, uint32_t recordSize, uint32_t recordCount, uint32_t recordNumber,
                               uint32_t* o1, uint32_t* o2, uint32_t* o3, uint32_t* o4, uint32_t* o5, uint32_t* o6,
                               uint32_t* o7, uint16_t* o8, uint16_t* o9, _metadata_guid_data* guid);

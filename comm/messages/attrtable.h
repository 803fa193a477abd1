// Attribute tables: per class revision a class-attribute table (table 0) and
// an instance-attribute table (table 1), loaded from the class revision's
// attribute definition file (comm/messages/adf.h) the first time a query
// asks for them. Queries never fail loudly: a class, revision or attribute
// that no table holds gives 0, null, false or 65535.
//
// The ap_ forms take a class revision (0: the current one); the oa_ forms
// always use the current revision.
#pragma once
#include <cstddef>
#include <cstdint>

#include "comm/messages/adf.h"

constexpr uint16_t kAttrNotFound = 65535;
constexpr uint16_t kAttrListEnd = 0x7FFF;
constexpr uint16_t kMaxListedAttributes = 800;
constexpr uint16_t kMaxMemberNames = 39;

// Operations mask flags.
enum : uint32_t {
  kOpsGA = 0x1,
  kOpsSO = 0x2,
  kOpsNS = 0x4,
  kOpsCS = 0x8,
  kOpsPS = 0x10,
  kOpsHR = 0x20,
  kOpsRR = 0x40,
  kOpsHP = 0x80,
  kOpsRP = 0x100,
  kOpsFT = 0x200,
  kOpsPA = 0x400,
  kOpsUN = 0x800,
  kOpsGS = 0x1000,
  kOpsDY = 0x2000,
  kOpsSV = 0x4000,
  kOpsOS = 0x8000,
  kOpsOG = 0x10000,
  kOpsST = 0x20000,
  kOpsGroupField = 0x1F000000,
  kOpsCategoryField = 0xE0000000,
};

// Data format words the tables test for.
enum : uint16_t {
  kFmtStructure = 0x400,
  kFmtArray = 0x100,
  kFmtString = 0x151,
  kFmtFormal = 0x2041,
  kFmtEPath = 0x1F1,
};

extern "C" {
// Rows and records.
uint16_t ap_isEndOfTable(const ap_CIA* row);
ap_CIA* ap_GetAttributeTable(uint16_t classId, uint16_t revision, uint16_t table);
uint16_t ap_NumberofAttributes(uint16_t classId, uint16_t revision, uint16_t table);
uint16_t ap_NumberofGetAllAttributes(uint16_t classId, uint16_t revision, uint16_t table);
uint32_t ap_GetOperationsTableMask(uint16_t classId, uint16_t revision, uint16_t table, uint16_t attribute);
uint64_t ap_GetNotifyMask(uint16_t classId, uint16_t revision, uint16_t table, uint16_t attribute);
uint16_t oa_FindAttributeRow(const ap_CIA* rows, uint16_t attribute);
ap_ADF* oa_GetAttributeRecord(uint16_t classId, uint16_t revision, uint16_t table, uint16_t attribute);
ap_ADF* oa_IAType(uint16_t classId, uint16_t table, uint16_t attribute);
// The record's name ("" for none), element count and format; answers the
// next record of the chain.
const ap_ADF* oa_IAData(const ap_ADF* record, const char** name, uint16_t* count, uint16_t* format);
uint16_t oa_GetAttributeAtIndex(const ap_CIA* rows, uint16_t k);
uint16_t oa_GetAttributeAtGetAllPosition(const ap_CIA* rows, uint16_t k);

// Lists (u16 attribute numbers).
uint16_t oa_GetAllListRevision(uint16_t classId, uint16_t revision, uint16_t table, uint16_t* list);
uint16_t oa_GetAllList(uint16_t classId, uint16_t table, uint16_t* list);
uint16_t oa_GetAllListSkipUnusedRevision(uint16_t classId, uint16_t revision, uint16_t table, uint16_t* list);
uint16_t oa_GetAllListSkipUnused(uint16_t classId, uint16_t table, uint16_t* list);
uint16_t oa_GetAttributeListRevision(uint16_t classId, uint16_t revision, uint16_t table, uint16_t* list);
uint16_t oa_GetAttributeList(uint16_t classId, uint16_t table, uint16_t* list);
uint16_t oa_GetAttributeListSkipUnusedRevision(uint16_t classId, uint16_t revision, uint16_t table, uint16_t* list);
uint16_t oa_GetAttributeListSkipUnused(uint16_t classId, uint16_t table, uint16_t* list);
uint64_t oa_GetBitMaskFromAttributeIdList(uint16_t classId, uint16_t table, const uint16_t* countedList);
// list[0] is the capacity on entry and the number found on return.
uint16_t oa_GetAttributeIdListFromBitMask(uint16_t classId, uint16_t table, uint16_t* list, uint64_t mask);

// Per-attribute queries (current revision).
uint16_t oa_NumberofAttributes(uint16_t classId, uint16_t table);
uint16_t oa_NumberofGetAllAttributes(uint16_t classId, uint16_t table);
uint16_t oa_GetAttributeID(uint16_t classId, uint16_t table, uint16_t index);
uint16_t oa_GetAttributeIndex(uint16_t classId, uint16_t table, uint16_t attribute);
uint32_t oa_GetAttributeSize(uint16_t classId, uint16_t table, uint16_t attribute);
const char* oa_GetAttributeName(uint16_t classId, uint16_t table, uint16_t attribute);
const char* oa_GetAttributeMemberName(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t member,
                                      uint16_t* memberCount);
uint32_t oa_GetAttributeMemberSize(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t member,
                                   uint16_t* memberCount);
uint16_t oa_IsAttributeEPath(uint16_t classId, uint16_t table, uint16_t attribute);
uint16_t oa_IsAttributeInGetAllList(uint16_t classId, uint16_t table, uint16_t attribute);
uint16_t oa_IsAttributeSettableOnlyOnce(uint16_t classId, uint16_t table, uint16_t attribute);
uint16_t oa_IsAttributeSettable(uint16_t classId, uint16_t table, uint16_t attribute);
uint16_t oa_IsControllerSemaphoreNeededToSetAttribute(uint16_t classId, uint16_t table, uint16_t attribute);
uint16_t oa_IsProgramSemaphoreNeededToSetAttribute(uint16_t classId, uint16_t table, uint16_t attribute);
uint16_t oa_IsAttributeUnused(uint16_t classId, uint16_t table, uint16_t attribute);
uint16_t oa_IsAttributePhysicalAddress(uint16_t classId, uint16_t attribute);
uint16_t oa_GetPhysicalAddressAttribute(uint16_t classId, uint16_t* attribute);
uint16_t oa_GetSizedDataType(uint16_t classId, uint16_t table, uint16_t attribute);
uint16_t oa_IsAttributeSizedArray(uint16_t classId, uint16_t table, uint16_t attribute, const char** name,
                                  uint32_t* size, uint16_t* format);
uint16_t oa_IsAttributeSizedString(uint16_t classId, uint16_t table, uint16_t attribute, const char** name,
                                   uint32_t* size, uint16_t* format);
uint16_t oa_IsAttributeFormalType(uint16_t classId, uint16_t table, uint16_t attribute, const char** name,
                                  uint32_t* size, uint16_t* format);
uint16_t oa_IsAttributeSizedTypedefArray(uint16_t classId, uint16_t table, uint16_t attribute, const char** name,
                                         uint32_t* size, uint16_t* format);
uint32_t oa_TestOperationsTableFlag(uint16_t classId, uint16_t table, uint16_t attribute, uint32_t mask);
uint32_t oa_TestOperationsTableFlagList(uint16_t classId, uint16_t table, const uint16_t* countedList, uint32_t mask);
uint16_t oa_CheckOperationsTable(uint32_t mask, uint16_t classId, uint16_t table, uint16_t attribute);
uint16_t oa_CheckOperationsTableList(uint32_t mask, uint16_t classId, uint16_t table, const uint16_t* countedList);
uint16_t oa_isChangeLoggedObject(uint16_t classId);

// Name searches: pairs (attribute, member) into out (2 u16 each, capacity
// in pairs); the result is the number found.
uint16_t oa_FindAttributesByName(const ap_CIA* rows, const char* text, uint16_t* pairs, uint16_t capacity);
uint16_t oa_FindAttributesByNameInClass(uint16_t classId, const char* text, uint16_t* pairs, uint16_t capacity,
                                        uint16_t* table);
uint16_t oa_FindAttributeByName(uint16_t classId, uint16_t table, const char* text);

// The failed attributes of an attribute-list reply: list[0] receives their
// number, list[1..capacity-1] the attribute numbers (capacity counts list[0]).
uint16_t oa_GetFailedAttributes(const uint8_t* reply, uint32_t length, uint16_t* list, uint16_t capacity);
uint16_t oa_GetStringElementCount(const char* text, uint16_t format);

// A string attribute's value in instance data (value: the attribute's place):
// a length field of one byte when the attribute's byte size is odd, else of
// two (little-endian), then the characters; the capacity is the size less
// the length field. Get copies the text into text (textSize bytes with the
// terminator; a stored length above the capacity is read as the capacity)
// and answers the characters copied, 0 for an attribute that is not in the
// table. Set stores the text and zeroes the rest of the capacity: 1, or 0
// with the value unchanged when the attribute is not in the table or the
// text is longer than the capacity.
uint16_t oa_GetStringAttributeValue(uint16_t classId, uint16_t table, uint16_t attribute, const uint8_t* value,
                                    char* text, uint16_t textSize);
uint16_t oa_SetStringAttributeValue(uint16_t classId, uint16_t table, uint16_t attribute, uint8_t* value,
                                    const char* text);

// Sizes.
uint16_t oa_ElementSize(uint16_t format);
uint32_t oa_ItemSize(uint16_t format, uint16_t count);
uint32_t oa_TableSize(uint16_t classId, uint16_t table);
uint32_t oa_ChainSize(const ap_ADF* record);

// The operations mask texts.
const char* const* ap_GetOpsTableName(uint32_t bit);
const char* ap_GetOpsTableMaskText(uint32_t mask);
}

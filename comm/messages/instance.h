// Attribute values in instance structures and the parsers of attribute
// replies. An instance structure is a byte image in which the attributes of
// one table lie back to back in table order, each taking its attribute size;
// a structured attribute holds (first record's count) member sets one after
// the other. Values move through the attribute value codec (attrcodec.h).
//
// Every function takes the byte count of each buffer it reads or writes
// (instance structures, wire data, replies, outputs) and never goes past it:
// data that ends inside a field, or a count or length that runs past the
// data, fails the call.
#pragma once
#include <cstdint>

constexpr uint16_t kIdentityRecordSize = 90;  // ZoltraCommDeviceInfo
constexpr uint16_t kIdentityRecordNameAt = 15;
constexpr uint16_t kIdentityRecordFixed = 14;  // vendor .. serial number
constexpr uint32_t kCreateListLimit = 8192;
constexpr uint16_t kGeneralStatusPartial = 10;  // attribute list error

// File manager information reply.
constexpr uint16_t kFileInfoWordCountAt = 36;
constexpr uint16_t kFileInfoWordsAt = 38;

// Answers of the additional error information parser.
constexpr uint16_t kErrorInfoOutputMissing = 65533;
constexpr uint16_t kErrorInfoOtherStatus = 65534;
constexpr uint16_t kErrorInfoInconsistent = 65535;

extern "C" {
uint16_t oa_GetMemberCount(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t* count);
// The member's place inside the structure; null when the attribute is absent
// or the member does not lie inside instanceSize bytes.
uint8_t* oa_GetMemberAddress(uint8_t* instance, uint32_t instanceSize, uint16_t classId, uint16_t table,
                             uint16_t attribute, uint16_t member);

// One attribute (all its members): wire bytes written / instance bytes written.
uint16_t oa_PackAttribute(uint16_t classId, uint16_t table, uint16_t attribute, const uint8_t* instance,
                          uint32_t instanceSize, uint8_t* wire, uint32_t wireSize);
uint16_t oa_Parse_AnySingle(uint16_t classId, uint16_t table, uint16_t attribute, const uint8_t* wire,
                            uint32_t wireSize, uint8_t* instance, uint32_t instanceSize, uint16_t* wireRead);

// Get/Set Attributes All data. failures: attributes that packed 0 bytes.
uint16_t oa_PackGetAllData(uint16_t classId, uint16_t table, const uint8_t* instance, uint32_t instanceSize,
                           uint8_t* wire, uint32_t wireSize, uint16_t* failures);
uint16_t oa_PackSetAllData(uint16_t classId, uint16_t table, const uint8_t* instance, uint32_t instanceSize,
                           uint8_t* wire, uint32_t wireSize, uint16_t* failures);
// Attribute list request data: u16 count, then per attribute its number and
// value; attributes that pack nothing are left out of data and count.
uint16_t oa_PackAttributeList(uint16_t classId, uint16_t table, const uint16_t* countedList, const uint8_t* instance,
                              uint32_t instanceSize, uint8_t* wire, uint32_t wireSize);

// Get Attribute List reply (u16 count, then per entry u16 attribute, status
// block and, with general status 0, the value) into an instance structure:
// the reply bytes read, 0 on failure. Entries of attributes outside the
// counted list are stepped over and counted as failures, as are values that
// parse to nothing.
uint16_t oa_ParseAttributeListReply(uint16_t classId, uint16_t table, const uint16_t* countedList, const uint8_t* reply,
                                    uint32_t replyLength, uint8_t* instance, uint32_t instanceSize, uint16_t* failures);
// Get Attributes All reply into an instance structure: instance bytes written.
uint16_t oa_ParseGetAllReply(uint16_t classId, uint16_t table, const uint8_t* reply, uint32_t replyLength,
                             uint8_t* instance, uint32_t instanceSize, uint16_t* failures);
// Get Attribute List reply into three outputs: the values of the entries
// with status 0 (back to back), a status buffer (u16 byte length of what
// follows, u16 entry count, per entry u16 attribute and its status block)
// and a list (u16 count, then the attributes with values; listCapacity in
// u16 words). The value bytes; 0 and empty outputs on an error.
uint16_t oa_ParseGetListReply(uint16_t classId, uint16_t table, const uint8_t* reply, uint32_t replyLength,
                              uint8_t* values, uint32_t valuesSize, uint8_t* status, uint32_t statusSize,
                              uint16_t* list, uint32_t listCapacity);
uint16_t oa_ParseSingleAttribute(uint16_t classId, uint16_t table, uint16_t attribute, const uint8_t* reply,
                                 uint32_t replyLength, uint8_t* instance, uint32_t instanceSize, uint16_t* failed);

// Create attribute list: u16 count, then per entry u16 attribute and value.
// The bytes of the list (0 when the list is not whole inside its size).
uint16_t oa_GetCreateListSize(uint16_t classId, uint16_t table, const uint8_t* createList, uint32_t createListSize);
// Appends the attribute's value from the instance structure; the new size,
// or the old one when the value packs to nothing or does not fit.
uint16_t oa_Pack_CreateList(uint16_t classId, uint16_t table, uint16_t attribute, const uint8_t* instance,
                            uint32_t instanceSize, uint8_t* createList, uint32_t createListCapacity);

// The reply (from its two header bytes on) of a request that failed with
// general status 10: the attribute and statuses of one failed entry.
// entryIndex 0: the first entry with a nonzero status, else the entry of that
// 1-based index. extended receives the first extended status word (0: none).
uint16_t oa_ParseAdditionalErrorInfo(uint16_t classId, uint16_t table, const uint8_t* reply, uint32_t replyLength,
                                     uint8_t expectedStatus, uint16_t* attribute, uint8_t* status, uint16_t* extended,
                                     uint16_t entryIndex);

// File manager information reply; every output may be null. wordCount: the
// capacity of words on entry, the reply's count on return.
uint16_t oa_ParseFileManagerInfoData(const uint8_t* reply, uint32_t length, uint32_t* first, uint32_t* second,
                                     uint32_t* at8, uint32_t* at12, uint16_t* at16, uint32_t* at18, uint32_t* at22,
                                     uint32_t* at26, uint32_t* at30, uint16_t* at34, uint16_t* wordCount,
                                     uint16_t* words);
// dataLength: the capacity of data on entry, the reply's data length on return.
uint16_t oa_ParseFileManagerSafetyInfoData(const uint8_t* reply, uint32_t length, uint8_t* flag1, uint8_t* flag2,
                                           uint16_t* dataLength, uint8_t* data);
}

namespace zc {
// Offset of an attribute in the instance structure of its table; false when
// the table does not hold it.
bool attribute_offset(uint16_t classId, uint16_t table, uint16_t attribute, uint32_t* offset, uint32_t* size);
}  // namespace zc

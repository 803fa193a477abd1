// Value formatting for the log: attribute values written as indented
// name/value lines, driven by the attribute records the definition files
// give each class; the identity table; texts of CIP formal data type
// descriptors and of template type words; the online device display.
//
// The formatter runs under LogFileCS (every entry point holds it for its
// whole run). Every function takes the length of its data and reads inside it
// only: a record or count that does not fit the data ends the walk with a
// checkpoint and the size walked so far.
#pragma once
#include <cstdint>
#include <string>

#include "comm/messages/devinfo.h"

constexpr uint16_t kLogNameColumn = 40;
constexpr uint32_t kFormalTypeRoom = 21;     // room kept free behind every part
constexpr uint32_t kFormalTypeText = 0x800;  // text buffer of a typed value
constexpr uint16_t kFormalTypeDepth = 8;     // deepest nesting walked
constexpr uint16_t kLogStructureDepth = 8;   // structures inside arrays of structures, deepest level written

// Get Attribute List reply display.
constexpr uint32_t kGetListValueRoom = 0x2000;  // value buffer the reply is parsed into
constexpr uint32_t kGetListStatusMax = 0xC7F;   // largest status list shown

// Identity reply / device record.
constexpr uint32_t kDeviceInfoShownBase = 58;

extern "C" {
uint16_t oa_Format_Attribute(uint16_t classId, uint16_t table, uint16_t attribute, const uint8_t* data,
                             uint16_t length);
uint16_t oa_Format_AttributeList(uint16_t classId, uint16_t instance, const uint8_t* data, uint16_t length);
// list: u16 count, then the attribute numbers.
uint16_t oa_Format_AttributeSequence(uint16_t classId, uint16_t table, const uint16_t* list, const uint8_t* data,
                                     uint16_t length);
uint16_t oa_Format_GetAll(uint16_t classId, uint16_t instance, const uint8_t* data, uint16_t length);
// A Get Attribute List reply (u16 count, then per entry u16 attribute, status
// block and, with general status 0, the value): the failed entries with their
// statuses, then the values. Returns the value bytes written.
uint16_t oa_Format_GetList(uint16_t classId, uint16_t instance, const uint8_t* data, uint16_t length);
// Per instance a u32 instance number and the values of the attributes of
// countedList (u16 count, then the numbers) back to back. Returns the bytes
// used.
uint16_t oa_Format_InstanceAttributeLists(uint16_t classId, uint16_t table, const uint16_t* countedList,
                                          const uint8_t* data, uint16_t length);
// length 0: no limit is not accepted here; the fields shown stop before the
// first that is not all present.
void oa_Format_Identity(const uint8_t* data, uint16_t length);
// Appends the descriptor's text (parts joined by ';') to the buffer of `size`
// bytes. Returns the bytes of the descriptor walked.
uint32_t oa_FormalTypeText(char* buffer, uint32_t size, const uint8_t* descriptor, uint32_t length, uint16_t flags);
// The packet server's device record (kDeviceInfoSize bytes) or null.
void oa_DisplayOnlineDeviceInfo(const uint8_t* deviceInfo);
}

namespace zc {
// Text of a template member's CIP type word.
std::string type_word_text(uint16_t type);
}  // namespace zc

// UDT templates: a template buffer holds one 8-byte slot per member (info
// word, CIP type word, offset word), then the template's name and the
// members' names, each NUL-terminated, zero bytes to a multiple of 4, and
// 0xFF bytes for the unused rest of the buffer. The packer, the parser, the
// template handle (CRC-16 over the members' type and info words) and the
// template listing for the log.
//
// Every function takes the buffer's length and reads and writes inside it
// only: a name that runs past the end reads as an empty text, and a packer
// call whose data does not fit reports the size it needs.
#pragma once
#include <cstdint>

constexpr uint16_t kTemplateSlotSize = 8;
constexpr uint16_t kTemplateSlotInfoAt = 0;
constexpr uint16_t kTemplateSlotTypeAt = 2;
constexpr uint16_t kTemplateSlotOffsetAt = 4;
constexpr uint32_t kTemplateOffsetMask = 0x0FFFFFFF;
constexpr uint16_t kTemplateTypeArray = 0x2000;
constexpr uint16_t kTemplateTypeStruct = 0x8000;
constexpr uint16_t kTemplateFail = 65535;
constexpr uint16_t kTemplateNameColumn = 40;

extern "C" {
// 0 or 65535. *size: in the buffer's size, out the size needed (or packed).
uint16_t oa_PackTemplateName(uint8_t* buffer, uint16_t* size, const char* name, uint16_t count);
uint16_t oa_PackTemplateMember(uint8_t* buffer, uint16_t* size, uint16_t info, uint16_t type, uint32_t offset,
                               uint16_t sixth, uint16_t seventh, const char* name, uint16_t index, uint16_t count);
// The name points into the buffer (an empty text when it is not terminated
// within the length).
uint16_t oa_ParseTemplateName(const uint8_t* buffer, uint32_t length, const char** name, uint16_t* count);
uint16_t oa_ParseTemplateMember(const uint8_t* buffer, uint32_t length, uint16_t* info, uint16_t* type,
                                uint32_t* offset, uint16_t* sixth, uint16_t* seventh, const char** name, uint16_t index,
                                uint16_t count);
// 0 (handle written) or 65535 (no buffer or output).
uint16_t oa_CalculateTemplateHandle(const uint8_t* buffer, uint32_t length, uint16_t* handle);
// Members before the first slot that reads as text (0 when there is none).
uint16_t oa_GetTemplateMemberCount(const uint8_t* buffer, uint32_t length);
// Length without the trailing 0xFF bytes; 0 (with a checkpoint) when below 8
// or not a multiple of 4.
uint32_t oa_GetTemplateSize(const uint8_t* buffer, uint32_t length);
// Logs the template; count 0: the count found in the buffer.
void oa_DisplayTemplate(const uint8_t* buffer, uint32_t length, uint16_t count);
// Two members: info 0 type 0x00C4, then a nonzero info with type 0x20C2.
uint16_t oa_IsStringTemplate(const uint8_t* buffer, uint32_t length);

// Exports: 0, or 0x80004005 for any failure.
int32_t QxPackTemplateName(uint8_t* buffer, uint16_t* size, const char* name, uint16_t count);
int32_t QxPackTemplateMember(uint8_t* buffer, uint16_t* size, uint16_t info, uint16_t type, uint32_t offset,
                             uint16_t sixth, uint16_t seventh, const char* name, uint16_t index, uint16_t count);
int32_t QxParseTemplateName(const uint8_t* buffer, uint32_t length, const char** name, uint16_t* count);
int32_t QxParseTemplateMember(const uint8_t* buffer, uint32_t length, uint16_t* info, uint16_t* type, uint32_t* offset,
                              uint16_t* sixth, uint16_t* seventh, const char** name, uint16_t index, uint16_t count);
// 0x80042518 for a null buffer, a zero length or a null output.
int32_t QxCalculateTemplateHandle(const uint8_t* buffer, uint32_t length, uint32_t* handle);
}

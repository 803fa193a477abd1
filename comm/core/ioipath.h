// Request paths on the wire and as text: a chain of QxIOI levels (ioi.h)
// encoded as a CIP path and decoded back, tag texts (Program:Main.Recipe[3])
// parsed with an audit and formatted back, the request path and the
// addressed object of request packets, and the class checks made before a
// request is built.
//
// Wire form: a size in 16-bit words, then the segments. Flag bit 0 chooses
// the size form: set = one size byte, clear = a 16-bit size.
#pragma once
#include <cstdint>

#include "comm/core/ioi.h"

constexpr uint16_t kIoiByteSizeForm = 0x0001;
constexpr uint32_t kIoiFormatWorkArea = 1024;  // the longest tag text is 1023 characters

// Tag audit codes.
enum : uint16_t {
  TAG_ACCEPTED = 0,
  TAG_ARRAY_DIMENSIONS = 101,
  TAG_EXPECT_ALPHA = 102,
  TAG_EXPECT_DIGIT = 103,
  TAG_EXPECT_PERIOD = 104,
  TAG_MISSING_FIELD = 105,
  TAG_MISSING_LEFT_BRACKET = 106,
  TAG_TOO_MANY_RIGHT_BRACKETS = 107,
  TAG_TOO_MANY_LEFT_BRACKETS = 108,
  TAG_TOO_MANY_COMMAS = 109,
  TAG_MEMBER_TOO_LARGE = 110,
  TAG_TOO_MANY_MEMBERS = 111,
};

extern "C" {

// Encoding. Returns the bytes written, size field included; 0 when the path
// cannot be written (a head with a previous level is written all the same,
// after a checkpoint). The caller provides room (as_EncodeIOILength tells).
uint16_t as_EncodeIOI(uint8_t* out, QxIOI* head, uint16_t flags);
uint16_t as_EncodeIOIStructural(uint8_t* out, QxIOI* head, uint16_t flags);
uint16_t as_EncodeIOISequential(uint8_t* out, QxIOI* head, uint16_t flags);
// The number of bytes as_EncodeIOI would write (0 when it writes nothing).
uint32_t as_EncodeIOILength(QxIOI* head, uint16_t flags);

// Decoding into an empty head from the length bytes available at in. Returns
// the bytes consumed, size field included; 0 when a segment type is not
// recognised or a field does not fit the path or the bytes available (the
// chain keeps the segments decoded before it).
uint16_t as_DecodeIOI(QxIOI* head, const uint8_t* in, uint32_t length, uint16_t flags);

// Tag text of a chain. With no buffer or outSize 0 only the length is given;
// otherwise the text is cut to outSize - 1 characters and the length copied
// is returned.
uint16_t as_hIOI_Format(char* out, uint32_t outSize, QxIOI* head);
uint16_t as_hIOI_Format_SequentialMB(char* out, uint32_t outSize, QxIOI* head);
uint16_t as_hIOI_Format_StructuralMB(char* out, uint32_t outSize, QxIOI* head);

// Tag texts.
uint16_t as_AuditTagString(const char* text);
const char* as_GetTagAuditText(uint16_t code);
void as_ShowTagAuditResult(uint16_t code);
QxIOI* as_ParseIOITagString(const char* text);

// Request paths in packets (request: service byte, path size, path).
QxIOI* as_ParseIOIFromASA(const uint8_t* request, uint16_t length);
uint16_t as_GetPCCCHeaderSize(const uint8_t* packet);
uint16_t as_GetPCCCDataOffset(const uint8_t* packet);
QxIOI* as_ParseIOIFromPCCC(const uint8_t* packet, uint16_t length);
uint16_t as_GetTargetFromASA(const uint8_t* request, uint16_t length, uint16_t* classId, uint16_t* instance,
                             uint16_t* attribute);
uint16_t as_GetClassInstanceFromASA(const uint8_t* request, uint16_t length, uint16_t* classId, uint16_t* instance);
void as_RecordPacketTarget(const uint8_t* packet, uint16_t length);

// Target class checks.
QxIOI* as_CheckIOITargetClass(QxIOI* level, uint16_t classId, const char* caller, uint16_t expectNext);
QxIOI* as_SetTargetClass2(QxIOI* head, uint16_t class1, uint16_t class2, const char* caller, uint16_t expectNext);
QxIOI* as_SetTailTargetClass(QxIOI* head, uint16_t classId);

}  // extern "C"

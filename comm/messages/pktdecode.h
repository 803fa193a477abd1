// Packet-log decoding of requests and replies: the data read display with
// run suppression and wrapping, created instances, rung information, the
// multiple-service dump, the instance list in columns, and the decoding of a
// whole request/reply pair into the log (title, dumps, status and the
// service's own display).
//
// Every display only reads the packets it is given, inside the lengths given,
// and writes through LogText / LogTextNewLine; multi-line blocks run under
// LogFileCS.
#pragma once
#include <cstdint>

// Formal data type word: low 13 bits the code, 0x6000 array dimensions,
// 0x8000 structure.
constexpr uint16_t kDtCodeMask = 0x1FFF;
constexpr uint16_t kDtStructFlag = 0x8000;
constexpr uint16_t kDtStructShownAs = 0x20C2;  // structures shown as 8-bit integers
// Runs longer than this many bytes (or elements) are summarised.
constexpr uint32_t kRunSuppressAbove = 25;
// A value line is wrapped when it would exceed this many characters.
constexpr uint32_t kValueLineLimit = 82;
// Rung information reply: three fixed fields, then a count and three levels.
constexpr uint16_t kRungFixedBytes = 8;
constexpr uint16_t kRungMaxLevels = 3;
// Reply of one service of a multiple-service packet: service, reserved.
constexpr uint16_t kMultiServiceLongMarker = 0xFFFF;
// The smallest Unconnected Send that carries an embedded request.
constexpr uint16_t kUnconnectedSendHeader = 10;
constexpr uint16_t kUnconnectedSendMinimum = 11;

struct CmUserMemoryAddress {
  uint32_t address;
  uint16_t words;
};

extern "C" {
void cm_DisplayData(uint16_t command, uint32_t address, uint16_t formalType, const uint8_t* data, uint32_t length);
void abm_cm_DisplayData(uint16_t command, uint32_t address, uint16_t formalType, const uint8_t* data, uint32_t length);
void cm_DisplayCreatedInstance(uint16_t classId, uint16_t instance, uint32_t address, uint32_t valueAddress);
uint16_t cm_ParseRungInfoReply(const uint8_t* reply, uint16_t length, uint16_t* sor, uint32_t* rungUid,
                               uint16_t* rungOffset, uint16_t* levels);
void cm_DisplayRungInfoReply(const uint8_t* reply, uint16_t length);
void cm_DisplayMultipleService32(const uint8_t* reply, uint32_t replyLength, const uint8_t* request,
                                 uint16_t requestLength);
void cm_DisplayInstanceList(const uint32_t* instances, uint32_t count);
void cm_GetUserMemoryReadAddress(const uint8_t* request, uint16_t requestLength, CmUserMemoryAddress* out);

// The whole pair into the log: an empty line, the title (service, path and
// instance), the request and the reply as hex dumps, the reply's status, then
// the service's display through the reply post-processing
// (AiProcessRequestReply32, with the start address of memory reads as its
// context value). An Unconnected Send to the connection manager is
// followed to its embedded request when that has at least one byte. Either
// side may be absent (null or length 0).
void cm_LogRequestReply(const uint8_t* request, uint32_t requestLength, const uint8_t* reply, uint32_t replyLength);
}

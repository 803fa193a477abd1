// CIP status texts and packet dumps: texts for the general and extended
// status of a reply, the status block written into the log as readable text,
// hex dumps, PCCC command type texts, short descriptions of command packets
// and request paths, and the listing of loaded class revisions.
//
// Dump and path texts are built in bounded areas of the calling thread; a
// dump longer than its area is written in pieces.
#pragma once
#include <cstdint>

#include "comm/core/ioi.h"

constexpr uint16_t kNoStatusNumber = 0xFFFF;
constexpr uint32_t kDumpAreaSize = 2048;
constexpr uint32_t kPathTextSize = 80;
constexpr uint16_t kStatusTextSize = 120;

extern "C" {
// Both copy the text into buffer when it fits (its length below size), else
// the too-small text when that fits, else leave it empty; size 0 leaves the
// buffer untouched. Both return the buffer.
char* as_GetGeneralStatusText(uint16_t classId, uint16_t service, uint16_t status, char* buffer, uint16_t size);
char* as_GetExtendedStatusText(uint16_t status, uint16_t extended, char* buffer, uint16_t size);

// The status block of a reply (from its general status byte on; length is
// the reply's byte count from there) as text in the log; the number of
// characters counted. number 0xFFFF: none.
uint16_t as_Dump_STSEXT_Errors(const uint8_t* block, uint16_t length, uint16_t number, uint16_t classId,
                               uint16_t service);
uint16_t abm_as_Dump_STSEXT_Errors(const uint8_t* block, uint16_t length, uint16_t number, uint16_t classId,
                                   uint16_t service);

// Hex dumps.
uint16_t as_HexDumpBytes(const uint8_t* bytes, uint16_t count);
uint16_t as_HexDumpWords(const uint16_t* words, uint16_t count);
uint16_t as_TREHexDump(char prefix, const uint8_t* bytes, uint16_t count);
uint16_t as_TREDumpError(const uint8_t* bytes, uint16_t count);
uint16_t as_TREDumpReply(const uint8_t* bytes, uint16_t count);
uint16_t as_TREDumpPlain(const uint8_t* bytes, uint16_t count);

// Packets of the PCCC protocol (command byte first, function code fifth).
const char* as_GetPCCCCommandTypeText(uint8_t command);
// Appends "->" and the class name or "TAG:" symbol of each level to text
// (a buffer of textSize bytes; the text is cut there).
void as_FormatIOIPath(QxIOI* level, char* text, uint32_t textSize);
void as_FormatPacketPath(const uint8_t* packet, uint16_t length, char* text, uint32_t textSize);
uint16_t as_DisplayCommandPacket(uint8_t* packet, uint16_t length);
uint16_t as_DumpPCCCStatus(const uint8_t* reply, uint16_t length);

// The registered class table.
void as_DisplayClassTableEntry(uint16_t row);
void as_DisplayClassTable();

// Whether command packets carry internal service numbers in place of codes.
uint16_t as_SetInternalServiceDisplay();
uint16_t as_ClearInternalServiceDisplay();
uint16_t as_isInternalServiceDisplay();
}

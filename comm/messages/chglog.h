// Change-log (class 0xAC) and remote I/O autoscan (class 0xA8) displays, and
// the class-name and operation-name texts the change-log lines use.
#pragma once
#include <cstdint>

constexpr uint16_t kChangeLogShortEntry = 12;  // services 59, 76
constexpr uint16_t kChangeLogEntry = 16;       // services 37, 75
constexpr uint16_t kChangeLogGuidEntry = 32;   // services 79, 163
constexpr uint16_t kChangeLogWords = 4;        // ending index, generation
constexpr uint16_t kChangeLogOpColumn = 29;
constexpr uint16_t kChangeLogColumn = 13;
constexpr uint16_t kChangeLogOperations = 32;

extern "C" {
// Words at the end of the reply; the entry form by internal service number.
void oa_DisplayChangeLogReply(const uint8_t* data, uint32_t length, uint16_t service);
// Words at the start; 16-byte entries from change-log class revision 3 on.
void oa_DisplayChangeLogRead(const uint8_t* data, uint32_t length);
uint16_t oa_IsChangeLogGuidEntry(uint16_t service);
uint16_t oa_GetChangeLogEntrySize(uint16_t service);
// The class name, or "Class(%d)"; cut to the buffer of length bytes.
void oa_GetClassNameText(uint16_t classId, char* text, uint32_t length);
// The operation text (static or per-thread storage).
const char* oa_GetOperationName(uint16_t operation, uint16_t classId);
// The bytes used.
uint16_t oa_DisplayAutoscanData(const uint8_t* data, uint32_t length);
}

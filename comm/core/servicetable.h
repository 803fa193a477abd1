// The CIP service table: every pair (external service code, CIP class) has a
// stable internal service number and a display name. Codes below 0x4B are
// common services (the same on every class); from 0x4B on a code means
// different services on different classes. Request builders work with
// internal numbers, channels turn them back into codes, packet logs print
// the names.
//
// The table is built once from rows fixed in the library (at library start,
// or by the first name or code look-up that finds it empty) under ASLibCS,
// and freed at the last library stop; look-ups take no lock. A bad fixed row
// (a duplicate code and class, a duplicate internal number, a code that does
// not match its registration) ends the process with its message.
#pragma once
#include <cstdint>

constexpr uint16_t kCommonServiceClass = 0xFFFF;
constexpr uint8_t kFirstClassSpecificCode = 0x4B;
constexpr uint16_t kServiceTableGrowth = 200;
constexpr uint16_t kServiceAutoNumberBase = 1690;  // the last built-in internal number
constexpr uint16_t kBuiltInServiceRows = 294;
constexpr uint16_t kBuiltInServiceNames = 213;
constexpr uint16_t kBuiltInServiceNumbers = 214;

struct QxServiceEntry {
  uint16_t externalCode;
  uint16_t internalNumber;
  uint16_t classId;
  uint16_t nameIndex;
};

extern "C" {
uint16_t as_BuildServiceTable();
void as_FreeServiceTable();
void as_AddService(uint16_t externalCode, const char* name, uint16_t classId, uint16_t internalNumber);
void as_AddCommonService(uint16_t externalCode, const char* name, uint16_t internalNumber);
void as_RegisterService(uint16_t externalCode, uint16_t definedCode, uint16_t classId, uint16_t internalNumber,
                        const char* name);
void as_AddServiceAutoNumber(uint16_t externalCode, const char* name, uint16_t classId);
uint16_t as_CheckServiceDefine(uint16_t externalCode, uint16_t definedCode, uint16_t classId, const char* name);

uint16_t as_LookupInternalService(uint16_t classKnown, uint16_t classId, uint16_t externalCode);
uint16_t as_GetInternalServiceNumber(uint16_t classId, const uint8_t* serviceByte, uint16_t* externalCode);
// Packets framed for the PCCC protocol carrying a CIP request (commands 0x0A
// and 0x0B, reply bit 0x40 ignored); length is the packet's length.
uint16_t as_GetPCCCInternalService(const uint8_t* packet, uint16_t length, uint16_t* externalCode);
const char* as_GetPCCCServiceName(const uint8_t* packet, uint16_t length);
const char* as_GetServiceName(uint16_t classId, uint16_t externalCode);
uint16_t as_GetServiceCode(uint16_t internalNumber);
const char* as_GetInternalServiceName(uint16_t internalNumber);
uint32_t as_GetServiceTableCapacity();
// The distinct internal numbers, grouped by external code; *count is the
// array's size on entry and the number of distinct numbers on return.
// 0, or -1 when they do not fit (the array then holds the first ones).
int16_t as_ListInternalServices(uint16_t* out, uint16_t* count);
void as_DisplayServiceTable(const uint16_t* skip, uint16_t skipCount, uint16_t toLog);
void as_DisplayAsaScns(const uint16_t* skip, uint16_t skipCount);
void abm_as_DisplayAsaScns(const uint16_t* skip, uint16_t skipCount);
void as_DumpServiceTable();

// Self-tests of the table's checks (the first three end the process).
void as_TestDuplicateInternalEntry();
void as_TestDuplicateExternalEntry();
void as_TestBadExternalEntry();
void as_TestTooManyEntries();
}

namespace zc {
// The table's counts (rows, names, distinct internal numbers) and error flag.
struct ServiceTableCounts {
  uint16_t rows, names, numbers, error;
};
ServiceTableCounts service_table_counts();
// Row i, false beyond the last row.
bool service_table_row(uint16_t index, QxServiceEntry* row, const char** name);
}  // namespace zc

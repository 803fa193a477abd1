// Controller time: LTIME (u64 microseconds since 1 January of the first
// year), DATE_AND_TIME (u32 milliseconds of the day, u16 days since 1 January
// of the first year), FILETIME (100 ns since 1601), the broken-down date-time
// record (the instance image of the time object, class 0x8B) and text in five
// styles, with the calendar arithmetic, the range limits and the status codes.
//
// The date-time record is a byte image of kDateTimeSize bytes: every function
// that takes one reads or writes exactly that many bytes at the pointer.
// Texts are written into buffers of the size given (always terminated); a
// text that does not fit leaves an empty text and the status 4.
#pragma once
#include <cstdint>

#include "platform/types.h"

// The date-time record (packed, little-endian).
constexpr uint32_t kDateTimeSize = 181;
constexpr uint32_t kDtLtime1At = 0;  // u64 LTIME of attribute 1
constexpr uint32_t kDtYearAt = 20;   // seven u32: year, month, day, hour, minute, second, microseconds
constexpr uint32_t kDtMonthAt = 24;
constexpr uint32_t kDtDayAt = 28;
constexpr uint32_t kDtHourAt = 32;
constexpr uint32_t kDtMinuteAt = 36;
constexpr uint32_t kDtSecondAt = 40;
constexpr uint32_t kDtMicroAt = 44;
constexpr uint32_t kDtLtime6At = 48;      // u64 LTIME of attribute 6
constexpr uint32_t kDtSecondDateAt = 56;  // seven u32 of a second broken-down date
constexpr uint32_t kDtZoneLengthAt = 84;  // u32 length of the time zone text
constexpr uint32_t kDtZoneTextAt = 88;    // time zone text (attribute 8)
constexpr uint32_t kDtZoneTextBytes = 82;
constexpr uint32_t kDtLtime11At = 173;  // u64 LTIME of attribute 11

constexpr uint32_t kDateAndTimeSize = 6;
constexpr uint64_t kLtimeMax = 0x00141DD75FFFFC18ULL;         // 65535 days + 86,399,999 ms
constexpr uint64_t kTimeFileTimeMax = 0x026919EB86CBD8F0ULL;  // 6 June 2151 23:59:59.999
constexpr uint32_t kMsPerDayTime = 86400000;
constexpr uint32_t kTimeTextWork = 128;  // longest text the parser takes, with its terminator

// Statuses of the conversions.
enum : uint16_t {
  kTimeOk = 0,
  kTimeBadStyle = 1,
  kTimeYearAfter2151 = 2,
  kTimeYearBefore1601 = 3,
  kTimeBadFormat = 4,
  kTimeBadMonth = 5,
  kTimeBadDay = 6,
  kTimeBadDayNotLeap = 7,
  kTimeBadHours = 8,
  kTimeBadMinutes = 9,
  kTimeBadSeconds = 10,
  kTimeBadMilliseconds = 11,
  kTimeBadMonth2151 = 12,
  kTimeBadDayJun2151 = 13,
  kTimeLtimeCut = 14,
  kTimeFileTimeCut = 15,
  kTimeDateAndTimeCut = 16,
  kTimeEmptyStatus = 17,
  kTimeTooManyDays = 20,
};

extern "C" {
const char* oa_GetTimeStatusText(uint16_t status);

// LTIME of the record's date and time (sub-millisecond digits dropped);
// all bits set when the year is before the first year.
void oa_GetLTIMEFromDateTime(uint64_t* ltime, const uint8_t* record, uint16_t firstYear);
// 0, 14 (cut to kLtimeMax) or 20.
uint16_t oa_GetDateTimeFromLTIME(uint8_t* record, uint64_t ltime, uint16_t firstYear);
// 0, 1 (style unsupported: the text is "01-Jan-1601 00:00:00.000") or the
// validation status (empty text).
uint16_t oa_GetASCIIFromDateTime(char* text, uint32_t textSize, const uint8_t* record, uint16_t style);
// LTIME -> record -> text: the text's status, else the LTIME's (0, 14, 20).
uint16_t oa_GetASCIIFromLTIME(char* text, uint32_t textSize, uint64_t ltime, uint16_t style, uint16_t firstYear);
// 0, 1, 4 (field count, or a text of kTimeTextWork bytes or more), 5 (month
// name) or the validation status; the record is written only on success.
uint16_t oa_GetDateTimeFromASCII(uint8_t* record, const char* text, uint16_t style);
// The validation status of a record (0 when valid).
uint16_t oa_ValidateDateTime(const uint8_t* record);
// Weekday of a date, 0 = Sunday; 7 to 11 when it cannot be computed.
uint16_t oa_GetWeekday(uint32_t year, uint32_t month, uint32_t day);

// Epoch year of an attribute of the time object: 1972 when its special
// format has bit 0x80, else 1970.
uint16_t oa_GetTimeFirstYear(uint16_t attribute);

// DATE_AND_TIME (6 bytes) <-> record.
uint16_t oa_GetDateTimeFromDateAndTime(const uint8_t* dateAndTime, uint16_t firstYear, uint8_t* record);
void oa_GetDateAndTimeFromDateTime(uint16_t firstYear, const uint8_t* record, uint8_t* dateAndTime);

// Text -> binary.
uint16_t oa_GetLTIMEFromASCII(uint64_t* ltime, const char* text, uint16_t style, uint16_t firstYear);
uint16_t oa_GetDateAndTimeFromASCII(uint8_t* dateAndTime, const char* text, uint16_t style, uint16_t firstYear);
uint16_t oa_GetFILETIMEFromASCII(FILETIME* out, const char* text, uint16_t style);
// Binary -> text. FILETIME values above kTimeFileTimeMax are cut (15).
uint16_t oa_GetASCIIFromFILETIME(char* text, uint32_t textSize, const FILETIME* in, uint16_t style);
uint16_t oa_GetASCIIFromDateAndTime(char* text, uint32_t textSize, const uint8_t* dateAndTime, uint16_t style,
                                    uint16_t firstYear);

// Logs "<label><text>" for the LTIME in the first 8 of `length` bytes
// (nothing when fewer): "*" appended for a value cut to kLtimeMax, a blank and
// the status text for any other nonzero status.
void oa_DisplayLTIME(const uint8_t* bytes, uint16_t length, uint16_t style, const char* label, uint16_t firstYear);

// Exports (texts of at most 64 bytes with their terminator). An LTIME
// crosses them by address (8 bytes); a null one does nothing (the text
// forms give 65535).
void abm_oa_GetLTIMEFromDateTime(uint64_t* ltime, const uint8_t* record, uint16_t firstYear);
void abm_oa_GetDateTimeFromLTIME(uint8_t* record, const void* ltime, uint16_t firstYear);
int abm_oa_GetASCIIFromDateTime(char* text, const uint8_t* record, uint16_t style);
int abm_oa_GetASCIIFromLTIME(char* text, const void* ltime, uint16_t style, uint16_t firstYear);
int abm_oa_GetDateTimeFromASCII(uint8_t* record, const char* text, uint16_t style);
}

constexpr uint32_t kTimeTextExportSize = 64;

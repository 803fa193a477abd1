// Per-radix converters behind the value front ends (valueconv.h): integer
// texts in binary, octal, decimal and hexadecimal for 8- to 64-bit values,
// the "DT#" date-time text, path (EPATH) bytes as hexadecimal pairs, the text
// limits, digit helpers, the log-header date text and the reply status block.
//
// Parsers take the value buffer's size (valueSize) and never write past it;
// formatters take the output size (outSize) and cut a longer text there
// (always terminated, with a warning line).
#pragma once
#include <cstdint>

#include "comm/core/valueconv.h"

// The status block at the start of a CIP reply: byte 0 general status, byte 1
// the count N of extended status words, then N words. Returns the block size
// 2 + 2N, or 0 when the reply (replyLength bytes) is shorter than 2 bytes or
// than its block (malformed; *generalStatus is then reply[0], or 0 if empty).
uint16_t as_DecodeReplyStatus(uint8_t* generalStatus, const uint8_t* reply, uint32_t replyLength);

// Most characters a text may have and the value stored when a text cannot be
// represented, by radix index and size code. Returns false for a size code
// without limits (0 characters, default 0).
bool as_GetTextLimits(uint16_t radixIndex, uint16_t sizeCode, uint16_t* maxChars, uint64_t* defaultValue);

// Parsers: value, status, text, format, size of the value buffer. Each returns
// the position in the text where it stopped.
const char* as_ParseValue8(void* value, uint16_t* status, const char* text, uint16_t format, uint32_t valueSize);
const char* as_ParseValue16(void* value, uint16_t* status, const char* text, uint16_t format, uint32_t valueSize);
const char* as_ParseValue32(void* value, uint16_t* status, const char* text, uint16_t format, uint32_t valueSize);
const char* as_ParseValue64(void* value, uint16_t* status, const char* text, uint16_t format, uint32_t valueSize);
const char* as_ParseValue64Ex(void* value, uint16_t* status, const char* text, uint16_t format, uint32_t valueSize);
// Hex pairs separated by single spaces into bytes 1.. of the value; byte 0
// receives the number of whole 16-bit words.
const char* as_ParsePathBytes(void* value, uint16_t* status, const char* text, uint16_t format, uint32_t valueSize);
// "DT#yyyy-mm-dd-hh:mm:ss.ffffff" (UTC, the form as_Format_DateTime writes)
// or a 64-bit hexadecimal number -> seconds since 1970 (8 bytes).
const char* as_ParseDateTime(void* value, uint16_t* status, const char* text, uint16_t format, uint32_t valueSize);

// Formatters: output, value, format, output size, value buffer size; each
// returns the text length (as_Format_Ascii: including the terminator).
uint16_t as_Format_UDecimal(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);
uint16_t as_Format_SDecimal(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);
uint16_t as_Format_Octal(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);
uint16_t as_Format_Hex(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);
uint16_t as_Format_Binary(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);
uint16_t as_Format_Ascii(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);
uint16_t as_Format_EPath(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);
uint16_t as_Format_DateTime(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);

// Position of the first character within length that is not a digit of the
// radix (signed decimal also accepts a leading sign); status 0xFFFE when there
// is one, 0xFFFA for ASCII and float (not checked), 0xFFFD for no radix.
const char* as_CheckRadixDigits(uint16_t* status, const char* text, uint16_t radixIndex, uint16_t length);
// Digit conversion in 32 and 64 bits; returns the position after the digits.
const char* as_ConvertDigits(uint32_t* value, uint16_t* status, const char* text, uint16_t radixIndex);
const char* as_ConvertDigits64(uint64_t* value, uint16_t* status, const char* text, uint16_t radixIndex);
// Position of the upper-cased c in "0123456789ABCDEF", -1 when absent or not
// below base.
int as_DigitValue(char c, uint16_t base);
// -1 when the text starts with '-', else 1.
int as_TextSign(const char* text);
// Sorts count words in place, rising.
void as_SortWords(uint16_t* words, uint16_t count);
// "Thu Dec 10, 2026 at 4:50:17 am" of the local time now (per-thread buffer).
const char* as_GetDateTimeText();
// The same text of a given broken-down local time (fields as in struct tm).
void as_FormatDateTimeText(char* out, uint32_t outSize, int year, int month0, int day, int weekday, int hour,
                           int minute, int second);

// Value conversion of the communication library: the data format word, the
// conversion status with its log messages, text -> value (as_Get_any and its
// shortcuts), value -> text (as_FormatValue, as_ValuetoString), the float
// display settings and float texts in the original runtime's form.
//
// Sizes: every function that writes into a caller's buffer takes its size
// (outSize / valueSize, in bytes). A text longer than its destination is cut
// at the destination's size (always terminated) and a warning line is logged.
#pragma once
#include <cstdint>

using QxDataFormat = uint16_t;
using QxConvStatus = uint16_t;

// Radix field (bits 4-7) of QxDataFormat.
constexpr uint16_t QX_RADIX_DECIMAL = 0x10;
constexpr uint16_t QX_RADIX_BINARY = 0x20;
constexpr uint16_t QX_RADIX_OCTAL = 0x30;
constexpr uint16_t QX_RADIX_HEX = 0x40;
constexpr uint16_t QX_RADIX_ASCII = 0x50;
constexpr uint16_t QX_RADIX_FLOAT = 0x60;
constexpr uint16_t QX_RADIX_DATETIME = 0x70;
constexpr uint16_t QX_RADIX_PATH = 0xF0;
constexpr uint16_t QX_FORMAT_FLAG80 = 0x80;
// Modifiers.
constexpr uint16_t QX_MOD_ARRAY = 0x100;
constexpr uint16_t QX_MOD_SIGNED = 0x200;
constexpr uint16_t QX_MOD_STRUCT = 0x400;
constexpr uint16_t QX_MOD_FIXED = 0x1000;
constexpr uint16_t QX_MOD_FLOAT_EXP = 0x4000;
constexpr uint16_t QX_MOD_FLOAT_DIGITS = 0x8000;
// Size codes (bits 0-3) with a special meaning.
constexpr uint16_t QX_SIZE_BOOL = 7;
constexpr uint16_t QX_SIZE_64EX = 14;

// Radix index: 0 ASCII, 1 BINARY, 2 OCTAL, 3 SIGNED DECIMAL, 4 UNSIGNED
// DECIMAL (also date-time), 5 HEX (also path), 6 FLOAT; 0xFFFF: not a radix.
constexpr uint16_t QX_RI_ASCII = 0, QX_RI_BINARY = 1, QX_RI_OCTAL = 2, QX_RI_SIGNED = 3, QX_RI_UNSIGNED = 4,
                   QX_RI_HEX = 5, QX_RI_FLOAT = 6, QX_RI_NONE = 0xFFFF;

// Conversion statuses. 0xEFF4..0xEFFF are warnings (a value was stored).
constexpr QxConvStatus QX_CS_OK = 0;
constexpr QxConvStatus QX_CS_UNKNOWN_SIZE = 0x0BAD;
constexpr QxConvStatus QX_CS_FLOAT_NEG_IND = 0xEFF4;
constexpr QxConvStatus QX_CS_FLOAT_NEG_NAN = 0xEFF5;
constexpr QxConvStatus QX_CS_FLOAT_NAN = 0xEFF6;
constexpr QxConvStatus QX_CS_FLOAT_NEG_INF = 0xEFF7;
constexpr QxConvStatus QX_CS_FLOAT_INF = 0xEFF8;
constexpr QxConvStatus QX_CS_FP_DENORMAL = 0xEFF9;
constexpr QxConvStatus QX_CS_FP_TOO_SMALL = 0xEFFA;
constexpr QxConvStatus QX_CS_FP_TOO_LARGE = 0xEFFB;
constexpr QxConvStatus QX_CS_W_SIGNED_TOO_SMALL = 0xEFFC;
constexpr QxConvStatus QX_CS_W_UNSIGNED_TOO_LARGE = 0xEFFD;
constexpr QxConvStatus QX_CS_W_SIGNED_TOO_LARGE = 0xEFFE;
constexpr QxConvStatus QX_CS_W_TOO_LARGE = 0xEFFF;
constexpr QxConvStatus QX_CS_OUT_OF_RANGE = 0xFFF8;
constexpr QxConvStatus QX_CS_TOO_SMALL = 0xFFF9;
constexpr QxConvStatus QX_CS_SIZE_NOT_FOR_RADIX = 0xFFFA;
constexpr QxConvStatus QX_CS_UNSIGNED_TOO_LARGE = 0xFFFB;
constexpr QxConvStatus QX_CS_SIGNED_TOO_LARGE = 0xFFFC;
constexpr QxConvStatus QX_CS_UNKNOWN_RADIX = 0xFFFD;
constexpr QxConvStatus QX_CS_EXPECTING = 0xFFFE;
constexpr QxConvStatus QX_CS_TOO_LARGE = 0xFFFF;

inline bool as_IsConvWarning(QxConvStatus s) { return s >= 0xEFF4 && s <= 0xEFFF; }
inline bool as_IsConvOk(QxConvStatus s) { return s == 0 || as_IsConvWarning(s); }

// Splits a format word. size = bits 0-3; radix = bits 4-7 with 0x80 removed
// unless the field is 0xF0; modifiers = bits 8-15 (each output may be NULL).
// Returns 1 when bit 0x80 is set (never for the path radix 0xF0).
uint16_t as_DataFormat(uint16_t* size, uint16_t* radix, uint16_t* modifiers, uint16_t format);
// The size-code table: byte size of a size code, 0 for an unknown code.
constexpr uint16_t size_code_bytes(uint16_t sizeCode) {
  switch (sizeCode) {
    case 1:
    case QX_SIZE_BOOL:
    case 8: return 1;
    case 2:
    case 9: return 2;
    case 3:
    case 10: return 4;
    case 4:
    case QX_SIZE_64EX: return 8;
    case 11:
    case 12:
    case 13: return 12;
    default: return 0;
  }
}
// Byte size of a size code (0 with a checkpoint for an unknown code).
uint16_t as_data_size(uint16_t sizeCode);
// Bit width shown in messages: bytes x 8, 1 for BOOL.
uint16_t as_data_bits(uint16_t sizeCode);
// Radix index of a radix field, with the signed modifier 0x200 (see above).
uint16_t as_RadixIndex(uint16_t radixAndModifiers);
// Name of a radix index ("HEX", ...); "UNKNOWN" for anything else.
const char* as_RadixName(uint16_t radixIndex);

// Stores the last conversion status; a nonzero status logs its message.
void as_SetError(QxConvStatus status, uint16_t sizeCode, uint16_t radix);
QxConvStatus as_GetError();
// The message text of a status (without the leading line break).
void as_ConvStatusText(char* out, uint32_t outSize, QxConvStatus status, uint16_t sizeCode, uint16_t radix);

// Text -> value. valueSize is the size of the value buffer in bytes. Returns
// the position in the text where conversion stopped, or NULL on an error
// status (as_GetError tells which).
const char* as_Get_any(void* value, const char* text, uint16_t format, uint32_t valueSize);
const char* as_Get_ascii(void* value, const char* text, uint16_t format, uint32_t valueSize);
const char* as_Get_binary(void* value, const char* text, uint16_t format, uint32_t valueSize);
const char* as_Get_float(void* value, const char* text, uint16_t format, uint32_t valueSize);
const char* as_Get_hex(void* value, const char* text, uint16_t format, uint32_t valueSize);
const char* as_Get_octal(void* value, const char* text, uint16_t format, uint32_t valueSize);
const char* as_Get_decimal(void* value, const char* text, uint16_t format, uint32_t valueSize);
const char* as_Get_signed(void* value, const char* text, uint16_t format, uint32_t valueSize);
const char* as_Get_unsigned(void* value, const char* text, uint16_t format, uint32_t valueSize);
const char* as_Get_datetime(void* value, const char* text, uint16_t format, uint32_t valueSize);

// Value -> text. Return the text length (ASCII: including its terminator).
// as_FormatValue shows binary, octal and hexadecimal at fixed width;
// as_ValuetoString appends 'd' to decimal texts.
uint16_t as_FormatValue(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);
uint16_t as_ValuetoString(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);
// as_FormatValue with the size code forced to 1, 2, 3 or 4.
uint16_t as_FormatValue8(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);
uint16_t as_FormatValue16(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);
uint16_t as_FormatValue32(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);
uint16_t as_FormatValue64(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);

// Float display settings (constants; the setters only log that they are gone).
void as_GetFloatFieldWidth(uint16_t* out);
void as_GetFloatFormat_e(uint16_t* width, uint16_t* precision);
void as_GetFloatFormat_f(uint16_t* width, uint16_t* precision);
void as_GetFloatDisplayWidth(uint16_t* out, uint16_t sizeCode);
void as_SetFloatFieldWidth(uint16_t width);
void as_SetFloatFormat_e(uint16_t width, uint16_t precision);
void as_SetFloatFormat_f(uint16_t width, uint16_t precision);

// Float text of a 32-bit (size code 3 or 10) or 64-bit (4 or 14) value;
// size code 1 and 2 show the raw byte/word. Returns the length.
uint16_t as_FormatFloat(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize);
// Float text -> value of 4 or 8 bytes (valueBytes). Accepts the original
// runtime's forms only. With logReplacements, every clamped value is logged.
const char* as_ParseFloat(void* value, QxConvStatus* status, const char* text, uint16_t valueBytes,
                          bool logReplacements);

// Exported forms of the plain interface.
extern "C" {
uint16_t abm_as_DataFormat(uint16_t* size, uint16_t* radix, uint16_t* modifiers, uint16_t format);
uint16_t abm_as_data_size(uint16_t sizeCode);
void abm_as_SetError(uint16_t status, uint16_t sizeCode, uint16_t radix);
uint16_t abm_as_GetError();
const char* abm_as_Get_any(void* value, const char* text, uint16_t format, uint32_t valueSize);
void QxGetFloatFieldWidth(uint16_t* out);
void QxGetFloatFormat_e(uint16_t* width, uint16_t* precision);
void QxGetFloatFormat_f(uint16_t* width, uint16_t* precision);
void QxSetFloatFieldWidth(uint16_t width);
void QxSetFloatFormat_e(uint16_t width, uint16_t precision);
void QxSetFloatFormat_f(uint16_t width, uint16_t precision);
}

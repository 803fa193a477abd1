/*
 * Converts between text and values described by a 16-bit format word, which as_DataFormat splits
 * into size code, radix and modifiers. Parsing goes through as_Get_any, which picks a parser by
 * size code and records the result in one shared last-status slot that as_SetError logs and
 * as_GetError reads. Formatting goes through format_value, which picks a formatter by radix into a
 * 2048-byte scratch area. Every copy into a caller's buffer ends in put_text, which cuts,
 * terminates and warns. The float settings, the setters that only log, and the extern "C" names
 * forward to these functions.
 */
#include "comm/core/valueconv.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "comm/core/aslog.h"
#include "comm/core/numfmt.h"
#include "comm/core/valueconv_internal.h"

namespace zc {

// Copies at most outSize-1 and at most 0xFFFF characters, always terminates, and returns the count
// copied. For example, len 10 with outSize 8 logs "buffer of 8 bytes, 11 needed" and keeps 7
// characters.
uint16_t put_text(char* out, uint32_t outSize, const char* text, size_t len, const char* who) {
  // With no buffer nothing is written and 0 is returned; a warning is logged only when there was
  // text to lose.
  if (!out || outSize == 0) {
    if (len) warn_small_buffer(who, 0, static_cast<uint32_t>(len + 1));
    return 0;
  }
  size_t n = len;
  if (n + 1 > outSize) {
    warn_small_buffer(who, outSize, static_cast<uint32_t>(std::min<size_t>(len + 1, 0xFFFFFFFF)));
    n = outSize - 1;
  }
  // The count must fit the uint16_t return value.
  n = std::min<size_t>(n, 0xFFFF);
  if (n) std::memmove(out, text, n);
  out[n] = '\0';
  return static_cast<uint16_t>(n);
}

void warn_small_buffer(const char* who, uint32_t have, uint32_t need) {
  std::string line = "WARNING: ";
  line += who ? who : "value conversion";
  line += ": buffer of " + std::to_string(have) + " bytes, " + std::to_string(need) + " needed - text cut";
  LogTextNewLine(line.c_str());
}

}  // namespace zc

using namespace zc;

namespace {

// Holds the status of the most recent conversion on any thread, so the last writer wins;
// as_Get_any clears it before each parse.
std::atomic<uint16_t> g_lastStatus{0};

struct Split {
  uint16_t size, radix, mods;
};

// Gives all three fields of a format word in one value.
Split split(uint16_t format) {
  Split s{};
  as_DataFormat(&s.size, &s.radix, &s.mods, format);
  return s;
}

}  // namespace

// Example: 0x0243 gives size 3, radix 0x40 and modifiers 0x0200, and returns 0. 0x00C2 gives radix
// 0x40 and returns 1. 0x00F4 keeps radix 0xF0 and returns 0.
uint16_t as_DataFormat(uint16_t* size, uint16_t* radix, uint16_t* modifiers, uint16_t format) {
  const uint16_t field = format & 0xF0;
  const bool path = field == QX_RADIX_PATH;
  if (size) *size = format & 0x0F;
  if (radix) *radix = path ? field : static_cast<uint16_t>(field & ~QX_FORMAT_FLAG80);
  if (modifiers) *modifiers = format & 0xFF00;
  return (!path && (format & QX_FORMAT_FLAG80)) ? 1 : 0;
}

uint16_t as_data_size(uint16_t sizeCode) {
  const uint16_t bytes = size_code_bytes(sizeCode);
  // An unknown size code (for example 0, 5 or 15) stops at a debug checkpoint but still returns 0.
  if (bytes == 0) as_DebugCheckpoint("STEP; SHOW CALLS");
  return bytes;
}

uint16_t as_data_bits(uint16_t sizeCode) {
  // Size 3 gives 32. An unknown code gives 0, so messages would show "0 Bit".
  return sizeCode == QX_SIZE_BOOL ? 1 : static_cast<uint16_t>(as_data_size(sizeCode) * 8);
}

uint16_t as_RadixIndex(uint16_t r) {
  uint16_t field = r & 0xF0;
  // Bit 0x80 is dropped, so 0xC0 is read as 0x40 (HEX). Fields 0x00 and 0x80 become 0 and give
  // QX_RI_NONE.
  if (field != QX_RADIX_PATH) field &= 0x70;
  switch (field) {
    case QX_RADIX_ASCII: return QX_RI_ASCII;
    case QX_RADIX_BINARY: return QX_RI_BINARY;
    case QX_RADIX_OCTAL: return QX_RI_OCTAL;
    case QX_RADIX_DECIMAL: return (r & QX_MOD_SIGNED) ? QX_RI_SIGNED : QX_RI_UNSIGNED;
    case QX_RADIX_DATETIME: return QX_RI_UNSIGNED;
    case QX_RADIX_HEX:
    case QX_RADIX_PATH: return QX_RI_HEX;
    case QX_RADIX_FLOAT: return QX_RI_FLOAT;
    default: return QX_RI_NONE;
  }
}

const char* as_RadixName(uint16_t ri) {
  static constexpr const char* kNames[] = {"ASCII", "BINARY", "OCTAL", "SIGNED DECIMAL", "UNSIGNED DECIMAL",
                                           "HEX",   "FLOAT"};
  // The table order must match the QX_RI_ values 0 to 6.
  return ri <= QX_RI_FLOAT ? kNames[ri] : "UNKNOWN";
}

void as_ConvStatusText(char* out, uint32_t outSize, QxConvStatus status, uint16_t sizeCode, uint16_t radix) {
  const char* msg = nullptr;
  bool bits = false;
  // Each case marked bits carries one "%d" that is replaced by the bit width further down. Status
  // 0 gives an empty text.
  switch (status) {
    case 0: msg = ""; break;
    case 0x0BAD: msg = "Unknown Data Size."; break;
    case 0xEFF4:
      msg = "Warning: %d Bit FLOAT Negative Indefinite.";
      bits = true;
      break;
    case 0xEFF5:
      msg = "Warning: %d Bit FLOAT Negative NAN (Not-A-Number).";
      bits = true;
      break;
    case 0xEFF6:
      msg = "Warning: %d Bit FLOAT NAN (Not-A-Number).";
      bits = true;
      break;
    case 0xEFF7:
      msg = "Warning: %d Bit FLOAT Negative Infinity.";
      bits = true;
      break;
    case 0xEFF8:
      msg = "Warning: %d Bit FLOAT Infinity.";
      bits = true;
      break;
    case 0xEFF9:
      msg = "Warning: FP Number denormalized for %d Bit Word.";
      bits = true;
      break;
    case 0xEFFA:
      msg = "Warning: FP Number Too Small for %d Bit Word.";
      bits = true;
      break;
    case 0xEFFB:
      msg = "Warning: FP Number Too Large for %d Bit Word.";
      bits = true;
      break;
    case 0xEFFC:
      msg = "Warning: Number Too Small for %d Bit SIGNED Word - Using default value.";
      bits = true;
      break;
    case 0xEFFD:
      msg = "Warning: Number Too Large for %d Bit UNSIGNED Word - Using default value.";
      bits = true;
      break;
    case 0xEFFE:
      msg = "Warning: Number Too Large for %d Bit SIGNED Word - Using default value.";
      bits = true;
      break;
    case 0xEFFF:
      msg = "Warning: Number Too Large for %d Bit Word - Using default value.";
      bits = true;
      break;
    case 0xFFF8: msg = "Value Out of Range."; break;
    case 0xFFF9:
      msg = "Number Too Small for %d Bit Word.";
      bits = true;
      break;
    case 0xFFFA: msg = "Word Size Not Supported for this Radix."; break;
    case 0xFFFB:
      msg = "Number Too Large for %d Bit UNSIGNED Word.";
      bits = true;
      break;
    case 0xFFFC:
      msg = "Number Too Large for %d Bit SIGNED word.";
      bits = true;
      break;
    case 0xFFFD: msg = "Unknown Data Radix."; break;
    case 0xFFFE: break;
    case 0xFFFF:
      msg = "Number Too Large for %d Bit Word.";
      bits = true;
      break;
    default: break;
  }
  std::string text;
  // The expected radix is named, for example radix 0x40 gives "Expecting HEX.".
  if (status == 0xFFFE) {
    text = std::string("Expecting ") + as_RadixName(as_RadixIndex(radix)) + ".";
  } else if (!msg) {
    // Any status not listed is shown as four lowercase hex digits, for example 0x1234 gives
    // "Unknown Status Code - 0x1234.".
    static constexpr char kHex[] = "0123456789abcdef";
    text = "Unknown Status Code - 0x";
    for (int i = 3; i >= 0; --i) text += kHex[(status >> (4 * i)) & 15];
    text += ".";
  } else if (bits) {
    text = msg;
    const size_t at = text.find("%d");
    // With size code 2 this gives "Number Too Large for 16 Bit Word.".
    text.replace(at, 2, std::to_string(as_data_bits(sizeCode)));
  } else {
    text = msg;
  }
  put_text(out, outSize, text.data(), text.size(), "as_ConvStatusText");
}

void as_SetError(QxConvStatus status, uint16_t sizeCode, uint16_t radix) {
  // The status is stored even when it is 0, so a successful call clears an earlier error.
  g_lastStatus.store(status);
  if (status == 0) return;
  // The line starts with CR LF, and the 158 bytes after it bound the message; put_text cuts
  // anything longer.
  char line[160] = "\r\n";
  as_ConvStatusText(line + 2, sizeof line - 2, status, sizeCode, radix);
  LogText(line);
}

QxConvStatus as_GetError() { return g_lastStatus.load(); }

const char* as_Get_any(void* value, const char* text, uint16_t format, uint32_t valueSize) {
  const Split f = split(format);
  // The signed modifier is added to the radix so that as_RadixIndex can tell signed decimal from
  // unsigned decimal.
  const uint16_t radix = static_cast<uint16_t>(f.radix | (f.mods & QX_MOD_SIGNED));
  const uint16_t ri = as_RadixIndex(radix);
  // A path radix with only the array modifier is parsed as a byte path, which keeps its leading
  // zeros.
  const bool pathBytes = f.radix == QX_RADIX_PATH && f.mods == QX_MOD_ARRAY;
  g_lastStatus.store(0);
  uint16_t status = 0;
  const char* p = text ? text : "";
  // The parsers are still called, but with a value size of 0.
  if (!value) {
    LogTextNewLine("WARNING: as_Get_any() without a value buffer");
    valueSize = 0;
  }
  // A leading minus sign is skipped for unsigned decimal text.
  if (ri == QX_RI_UNSIGNED && *p == '-') ++p;
  // Leading zeros are dropped but the last character is kept, so "0007" becomes "7" and "0" stays
  // "0".
  if (!pathBytes && (ri == QX_RI_BINARY || ri == QX_RI_OCTAL || ri == QX_RI_HEX))
    while (p[0] == '0' && p[1] != '\0') ++p;
  // Size codes 11 to 13 have 12 bytes in the size table but no parser here, so they end with
  // QX_CS_UNKNOWN_SIZE.
  switch (f.size) {
    case 14: p = as_ParseValue64Ex(value, &status, p, format, valueSize); break;
    case 4: p = as_ParseValue64(value, &status, p, format, valueSize); break;
    case 3:
    case 10: p = as_ParseValue32(value, &status, p, format, valueSize); break;
    case 2:
    case 9: p = as_ParseValue16(value, &status, p, format, valueSize); break;
    case 1:
    case 7:
    case 8:
      p = pathBytes ? as_ParsePathBytes(value, &status, p, format, valueSize)
                    : as_ParseValue8(value, &status, p, format, valueSize);
      break;
    default: status = QX_CS_UNKNOWN_SIZE; break;
  }
  // A BOOL parsed as 2 or more is stored as 1 with a warning. A warning still counts as success,
  // so the text position is returned.
  if (f.size == QX_SIZE_BOOL && ri != QX_RI_ASCII && as_IsConvOk(status) && valueSize >= 1 &&
      *static_cast<uint8_t*>(value) >= 2) {
    *static_cast<uint8_t*>(value) = 1;
    status = QX_CS_W_TOO_LARGE;
  }
  as_SetError(status, f.size, radix);
  return as_IsConvOk(status) ? p : nullptr;
}

namespace {
// Replaces bits 4 to 7 of the format word and keeps the size code and the modifiers.
uint16_t with_radix(uint16_t format, uint16_t radix) { return static_cast<uint16_t>((format & ~0xF0) | radix); }
}  // namespace

const char* as_Get_ascii(void* v, const char* t, uint16_t f, uint32_t n) {
  return as_Get_any(v, t, with_radix(f, QX_RADIX_ASCII), n);
}
const char* as_Get_binary(void* v, const char* t, uint16_t f, uint32_t n) {
  return as_Get_any(v, t, with_radix(f, QX_RADIX_BINARY), n);
}
const char* as_Get_float(void* v, const char* t, uint16_t f, uint32_t n) {
  return as_Get_any(v, t, with_radix(f, QX_RADIX_FLOAT), n);
}
const char* as_Get_hex(void* v, const char* t, uint16_t f, uint32_t n) {
  return as_Get_any(v, t, with_radix(f, QX_RADIX_HEX), n);
}
const char* as_Get_octal(void* v, const char* t, uint16_t f, uint32_t n) {
  return as_Get_any(v, t, with_radix(f, QX_RADIX_OCTAL), n);
}
const char* as_Get_decimal(void* v, const char* t, uint16_t f, uint32_t n) {
  return as_Get_any(v, t, with_radix(f, QX_RADIX_DECIMAL), n);
}
const char* as_Get_signed(void* v, const char* t, uint16_t f, uint32_t n) {
  return as_Get_any(v, t, static_cast<uint16_t>(with_radix(f, QX_RADIX_DECIMAL) | QX_MOD_SIGNED), n);
}
const char* as_Get_unsigned(void* v, const char* t, uint16_t f, uint32_t n) {
  // The signed modifier is cleared, so a leading '-' is skipped in as_Get_any.
  return as_Get_any(v, t, static_cast<uint16_t>(with_radix(f, QX_RADIX_DECIMAL) & ~QX_MOD_SIGNED), n);
}
const char* as_Get_datetime(void* v, const char* t, uint16_t f, uint32_t n) {
  return as_Get_any(v, t, with_radix(f, QX_RADIX_DATETIME), n);
}

namespace {

uint16_t format_value(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize,
                      bool toString) {
  const Split f = split(format);
  if (!value) valueSize = 0;
  // Only as_FormatValue asks for fixed width, and only for binary, octal and hex; BOOL in binary
  // never gets it.
  const uint16_t fixed = toString ? 0 : QX_MOD_FIXED;
  char buf[2048];
  uint16_t n = 0;
  char suffix = 0;
  switch (f.radix) {
    case QX_RADIX_DECIMAL:
      // A decimal BOOL is formatted by the binary formatter but still gets the 'd' suffix.
      if (f.size == QX_SIZE_BOOL)
        n = as_Format_Binary(buf, value, format, sizeof buf, valueSize);
      else if (f.mods & QX_MOD_SIGNED)
        n = as_Format_SDecimal(buf, value, format, sizeof buf, valueSize);
      else
        n = as_Format_UDecimal(buf, value, format, sizeof buf, valueSize);
      if (toString) suffix = 'd';
      break;
    case QX_RADIX_BINARY:
      n = as_Format_Binary(buf, value, static_cast<uint16_t>(format | (f.size == QX_SIZE_BOOL ? 0 : fixed)), sizeof buf,
                           valueSize);
      suffix = 'b';
      break;
    case QX_RADIX_OCTAL:
      n = as_Format_Octal(buf, value, static_cast<uint16_t>(format | fixed), sizeof buf, valueSize);
      suffix = 'o';
      break;
    case QX_RADIX_HEX:
      n = as_Format_Hex(buf, value, static_cast<uint16_t>(format | fixed), sizeof buf, valueSize);
      suffix = 'h';
      break;
    // ASCII text is written straight into the caller's buffer, with no scratch area and no suffix,
    // and that formatter's count is returned.
    case QX_RADIX_ASCII: return as_Format_Ascii(out, value, format, outSize, valueSize);
    case QX_RADIX_FLOAT: n = as_FormatFloat(buf, value, format, sizeof buf, valueSize); break;
    case QX_RADIX_DATETIME: n = as_Format_DateTime(buf, value, format, sizeof buf, valueSize); break;
    case QX_RADIX_PATH: n = as_Format_EPath(buf, value, format, sizeof buf, valueSize); break;
    // A radix that is not handled here gives an empty text and 0.
    default: put_text(out, outSize, "", 0, "as_FormatValue"); return 0;
  }
  // A count of 0 still copies whatever text the formatter left in the scratch area, but 0 is
  // returned.
  if (n == 0) {
    put_text(out, outSize, buf, std::strlen(buf), "as_FormatValue");
    return 0;
  }
  // The suffix is added only while the scratch area has room for it and the terminator; put_text
  // may still cut it.
  if (suffix && n + 1u < sizeof buf) buf[n++] = suffix;
  return put_text(out, outSize, buf, n, "as_FormatValue");
}

// Replaces the size code in bits 0 to 3 and keeps radix and modifiers.
uint16_t with_size(uint16_t format, uint16_t size) { return static_cast<uint16_t>((format & ~0x0F) | size); }

}  // namespace

uint16_t as_FormatValue(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize) {
  return format_value(out, value, format, outSize, valueSize, false);
}

uint16_t as_ValuetoString(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize) {
  return format_value(out, value, format, outSize, valueSize, true);
}

uint16_t as_FormatValue8(char* out, const void* v, uint16_t f, uint32_t o, uint32_t n) {
  return as_FormatValue(out, v, with_size(f, 1), o, n);
}
uint16_t as_FormatValue16(char* out, const void* v, uint16_t f, uint32_t o, uint32_t n) {
  return as_FormatValue(out, v, with_size(f, 2), o, n);
}
uint16_t as_FormatValue32(char* out, const void* v, uint16_t f, uint32_t o, uint32_t n) {
  return as_FormatValue(out, v, with_size(f, 3), o, n);
}
uint16_t as_FormatValue64(char* out, const void* v, uint16_t f, uint32_t o, uint32_t n) {
  return as_FormatValue(out, v, with_size(f, 4), o, n);
}

void as_GetFloatFieldWidth(uint16_t* out) {
  if (out) *out = 15;
}
void as_GetFloatFormat_e(uint16_t* width, uint16_t* precision) {
  if (width) *width = 0;
  if (precision) *precision = 8;
}
void as_GetFloatFormat_f(uint16_t* width, uint16_t* precision) {
  if (width) *width = 0;
  if (precision) *precision = 8;
}
void as_GetFloatDisplayWidth(uint16_t* out, uint16_t sizeCode) {
  // Only size codes 3 and 4 have a width; 10, 14 and every other code give 0.
  if (out) *out = sizeCode == 3 ? 16 : sizeCode == 4 ? 24 : 0;
}

namespace {
// Logs the warning and stops at a debug checkpoint. The callers ignore their arguments, so no
// setting changes.
void no_longer_supported(const char* name) {
  std::string line = std::string("WARNING:  ") + name + "() no longer supported!  see Tqz00029668";
  LogTextNewLine(line.c_str());
  as_DebugCheckpoint("STEP; SHOW CALLS");
}
}  // namespace

void as_SetFloatFieldWidth(uint16_t) { no_longer_supported("as_SetFloatFieldWidth"); }
void as_SetFloatFormat_e(uint16_t, uint16_t) { no_longer_supported("as_SetFloatFormat_e"); }
void as_SetFloatFormat_f(uint16_t, uint16_t) { no_longer_supported("as_SetFloatFormat_f"); }

extern "C" {
// The extern "C" names below only forward their arguments and return values unchanged.
uint16_t abm_as_DataFormat(uint16_t* size, uint16_t* radix, uint16_t* modifiers, uint16_t format) {
  return as_DataFormat(size, radix, modifiers, format);
}
uint16_t abm_as_data_size(uint16_t sizeCode) { return as_data_size(sizeCode); }
void abm_as_SetError(uint16_t status, uint16_t sizeCode, uint16_t radix) { as_SetError(status, sizeCode, radix); }
uint16_t abm_as_GetError() { return as_GetError(); }
const char* abm_as_Get_any(void* value, const char* text, uint16_t format, uint32_t valueSize) {
  return as_Get_any(value, text, format, valueSize);
}
void QxGetFloatFieldWidth(uint16_t* out) { as_GetFloatFieldWidth(out); }
void QxGetFloatFormat_e(uint16_t* w, uint16_t* p) { as_GetFloatFormat_e(w, p); }
void QxGetFloatFormat_f(uint16_t* w, uint16_t* p) { as_GetFloatFormat_f(w, p); }
void QxSetFloatFieldWidth(uint16_t w) { as_SetFloatFieldWidth(w); }
void QxSetFloatFormat_e(uint16_t w, uint16_t p) { as_SetFloatFormat_e(w, p); }
void QxSetFloatFormat_f(uint16_t w, uint16_t p) { as_SetFloatFormat_f(w, p); }
}

#include "comm/core/numfmt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "comm/core/aslog.h"
#include "comm/core/valueconv_internal.h"
#include "platform/sync/calendar.h"

using namespace zc;

using zq::civil_from_days;
using zq::days_from_civil;

namespace {

constexpr const char* kCheckpointTag = "STEP; SHOW CALLS";

uint16_t base_of(uint16_t ri) {
  switch (ri) {
    case QX_RI_BINARY: return 2;
    case QX_RI_OCTAL: return 8;
    case QX_RI_SIGNED:
    case QX_RI_UNSIGNED:
    case QX_RI_FLOAT: return 10;
    case QX_RI_HEX: return 16;
    default: return 0;
  }
}

struct Split {
  uint16_t size, radix, mods, ri;
};

Split split(uint16_t format) {
  Split s{};
  as_DataFormat(&s.size, &s.radix, &s.mods, format);
  s.ri = as_RadixIndex(static_cast<uint16_t>(s.radix | (s.mods & QX_MOD_SIGNED)));
  return s;
}

// Value buffer too small for the value's size: refused (nothing stored).
bool room_for(uint32_t valueSize, unsigned need, uint16_t* status, const char* who) {
  if (valueSize >= need) return true;
  warn_small_buffer(who, valueSize, need);
  *status = QX_CS_UNKNOWN_SIZE;
  return false;
}

void store_default(void* value, uint32_t valueSize, unsigned bytes, uint64_t def) {
  store_le(value, std::min<uint32_t>(bytes, valueSize), def);
}

// ASCII: the text with its terminator, cut at the value buffer's size.
const char* copy_ascii(void* value, const char* text, size_t len, uint32_t valueSize) {
  put_text(static_cast<char*>(value), valueSize, text, len, "ASCII value");
  return text + len;
}

// A float text of a value: the whole text must be a number in the original
// runtime's form (a text with anything after the number is refused, and the
// value is left as it was).
const char* parse_float_text(void* value, uint16_t* status, const char* text, unsigned bytes) {
  uint8_t tmp[8];
  const char* p = as_ParseFloat(tmp, status, text, static_cast<uint16_t>(bytes), true);
  if (as_IsConvOk(*status) && *p != '\0') *status = QX_CS_EXPECTING;
  if (as_IsConvOk(*status)) std::memcpy(value, tmp, bytes);
  return p;
}

// Shared body of the 8-, 16- and 32-bit parsers.
const char* parse_small(void* value, uint16_t* status, const char* text, uint16_t format, uint32_t valueSize,
                        unsigned bytes, const char* who) {
  const Split f = split(format);
  const size_t len = std::strlen(text);
  if (f.ri == QX_RI_NONE) {
    *status = QX_CS_UNKNOWN_RADIX;
    return text;
  }
  if (!room_for(valueSize, f.ri == QX_RI_ASCII ? 1 : bytes, status, who)) return text;
  const char* p = as_CheckRadixDigits(status, text, f.ri, static_cast<uint16_t>(std::min<size_t>(len, 0xFFFF)));
  if (*status == QX_CS_EXPECTING) return p;
  *status = 0;
  uint16_t maxc = 0;
  uint64_t def = 0;
  as_GetTextLimits(f.ri, f.size, &maxc, &def);
  if (f.ri == QX_RI_ASCII || f.ri == QX_RI_FLOAT) {
    if (len > maxc) {
      *status = QX_CS_W_TOO_LARGE;
      store_default(value, valueSize, bytes, def);
      return text + len;
    }
    if (f.ri == QX_RI_ASCII) return copy_ascii(value, text, len, valueSize);
    if (bytes == 4) return parse_float_text(value, status, text, 4);
    *status = QX_CS_W_TOO_LARGE;
    store_le(value, bytes, 0);
    return text + len;
  }
  uint32_t v = 0;
  p = as_ConvertDigits(&v, status, text, f.ri);
  if (*status == QX_CS_EXPECTING) return p;
  if (*status == 0 && bytes < 4) {
    const uint32_t umax = bytes == 1 ? 0xFFu : 0xFFFFu;
    if (f.ri == QX_RI_SIGNED) {
      const int32_t sv = static_cast<int32_t>(v);
      const int32_t smax = bytes == 1 ? 127 : 32767;
      if (sv > smax)
        *status = QX_CS_W_SIGNED_TOO_LARGE;
      else if (sv < -smax - 1)
        *status = QX_CS_W_SIGNED_TOO_SMALL;
    } else if (v > umax) {
      *status = f.ri == QX_RI_UNSIGNED ? QX_CS_W_UNSIGNED_TOO_LARGE : QX_CS_W_TOO_LARGE;
    }
  }
  if (*status != 0) {
    if (as_IsConvWarning(*status)) store_default(value, valueSize, bytes, def);
    return p;
  }
  store_le(value, bytes, v);
  return p;
}

void put_padded(TextBuf& b, uint64_t v, int width, char pad = '0') {
  char d[24];
  const int k = u64_digits(d, v);
  for (int i = k; i < width; ++i) b.ch(pad);
  b.str(d, static_cast<size_t>(k));
}

uint16_t finish(char* out, uint32_t outSize, const TextBuf& b, const char* who) {
  return put_text(out, outSize, b.s, b.n, who);
}

// The fallback text of an unsupported size code: "0" with length 0.
uint16_t zero_text(char* out, uint32_t outSize) {
  put_text(out, outSize, "0", 1, "value text");
  return 0;
}

bool value_room(uint32_t valueSize, unsigned bytes, const char* who) {
  if (valueSize >= bytes) return true;
  warn_small_buffer(who, valueSize, bytes);
  return false;
}

}  // namespace

uint16_t as_DecodeReplyStatus(uint8_t* generalStatus, const uint8_t* reply, uint32_t replyLength) {
  uint8_t gs = 0;
  uint16_t size = 0;
  if (reply && replyLength >= 1) gs = reply[0];
  if (reply && replyLength >= 2) {
    const uint32_t need = 2u + 2u * reply[1];
    if (need <= replyLength) size = static_cast<uint16_t>(need);
  }
  if (generalStatus) *generalStatus = gs;
  return size;
}

bool as_GetTextLimits(uint16_t radixIndex, uint16_t sizeCode, uint16_t* maxChars, uint64_t* defaultValue) {
  struct L {
    uint16_t n;
    uint64_t def;
  };
  static constexpr L kLimits[7][4] = {
      {{256, 255}, {256, 65535}, {256, 0xFFFFFFFF}, {0, 0}},                  // ASCII
      {{8, 255}, {16, 65535}, {32, 0xFFFFFFFF}, {64, ~0ull}},                 // binary
      {{3, 255}, {6, 65535}, {11, 0xFFFFFFFF}, {22, 0x7FFFFFFFFFFFFFFFull}},  // octal
      {{4, 127}, {6, 32767}, {11, 0x7FFFFFFF}, {21, 0}},                      // signed
      {{3, 255}, {5, 65535}, {10, 0xFFFFFFFF}, {20, 0}},                      // unsigned
      {{2, 255}, {4, 65535}, {8, 0xFFFFFFFF}, {16, ~0ull}},                   // hex
      {{0, 0}, {0, 0}, {256, 0}, {256, 0}},                                   // float
  };
  uint16_t n = 0;
  uint64_t def = 0;
  bool ok = false;
  int col = -1;
  switch (size_code_bytes(sizeCode)) {
    case 1: col = 0; break;
    case 2: col = 1; break;
    case 4: col = 2; break;
    case 8: col = 3; break;
    default: break;
  }
  if (radixIndex <= QX_RI_FLOAT && col >= 0) {
    n = kLimits[radixIndex][col].n;
    def = kLimits[radixIndex][col].def;
    if (sizeCode == QX_SIZE_64EX && radixIndex == QX_RI_SIGNED) def = 0x8000000000000000ull;
    if (sizeCode == QX_SIZE_64EX && radixIndex == QX_RI_UNSIGNED) def = ~0ull;
    ok = true;
  }
  if (maxChars) *maxChars = n;
  if (defaultValue) *defaultValue = def;
  return ok;
}

const char* as_ParseValue8(void* value, uint16_t* status, const char* text, uint16_t format, uint32_t valueSize) {
  return parse_small(value, status, text, format, valueSize, 1, "as_ParseValue8");
}

const char* as_ParseValue16(void* value, uint16_t* status, const char* text, uint16_t format, uint32_t valueSize) {
  return parse_small(value, status, text, format, valueSize, 2, "as_ParseValue16");
}

const char* as_ParseValue32(void* value, uint16_t* status, const char* text, uint16_t format, uint32_t valueSize) {
  return parse_small(value, status, text, format, valueSize, 4, "as_ParseValue32");
}

const char* as_ParseValue64(void* value, uint16_t* status, const char* text, uint16_t format, uint32_t valueSize) {
  const Split f = split(format);
  const size_t len = std::strlen(text);
  if (f.ri == QX_RI_NONE) {
    *status = QX_CS_UNKNOWN_RADIX;
    return text;
  }
  if (!room_for(valueSize, f.ri == QX_RI_ASCII ? 1 : 8, status, "as_ParseValue64")) return text;
  if (f.ri == QX_RI_FLOAT) return parse_float_text(value, status, text, 8);
  const char* p = as_CheckRadixDigits(status, text, f.ri, static_cast<uint16_t>(std::min<size_t>(len, 0xFFFF)));
  if (*status == QX_CS_EXPECTING) return p;
  *status = 0;
  uint16_t maxc = 0;
  uint64_t def = 0;
  as_GetTextLimits(f.ri, f.size, &maxc, &def);
  if (len > maxc) {
    *status = QX_CS_W_TOO_LARGE;
    store_default(value, valueSize, 8, def);
    return text + len;
  }
  if (f.ri == QX_RI_ASCII) return copy_ascii(value, text, len, valueSize);
  uint64_t v = 0;
  if (f.ri == QX_RI_SIGNED || f.ri == QX_RI_UNSIGNED) {
    p = as_ConvertDigits64(&v, status, text, f.ri);
  } else {
    // Binary, octal, hexadecimal: the whole value must fit in 64 bits.
    const uint16_t base = base_of(f.ri);
    p = text;
    int d = as_DigitValue(*p, base);
    if (d < 0) {
      *status = QX_CS_EXPECTING;
      return p;
    }
    for (; (d = as_DigitValue(*p, base)) >= 0; ++p) {
      if (*status) continue;
      if (v > (~0ull - static_cast<uint64_t>(d)) / base)
        *status = QX_CS_W_TOO_LARGE;
      else
        v = v * base + static_cast<uint64_t>(d);
    }
  }
  if (*status == QX_CS_EXPECTING) return p;
  if (*status) {
    store_default(value, valueSize, 8, def);
    return p;
  }
  store_le(value, 8, v);
  return p;
}

const char* as_ParseValue64Ex(void* value, uint16_t* status, const char* text, uint16_t format, uint32_t valueSize) {
  const Split f = split(format);
  if (f.radix == QX_RADIX_DATETIME) return as_ParseDateTime(value, status, text, format, valueSize);
  if (f.ri != QX_RI_SIGNED && f.ri != QX_RI_UNSIGNED) return as_ParseValue64(value, status, text, format, valueSize);
  if (!room_for(valueSize, 8, status, "as_ParseValue64Ex")) return text;
  const size_t len = std::strlen(text);
  uint16_t maxc = 0;
  uint64_t def = 0;
  as_GetTextLimits(f.ri, f.size, &maxc, &def);
  *status = 0;
  if (len > maxc) {
    *status = QX_CS_W_TOO_LARGE;
    store_le(value, 8, def);
    return text + len;
  }
  uint64_t v = 0;
  const char* p = as_ConvertDigits64(&v, status, text, f.ri);
  if (*status == QX_CS_EXPECTING) return p;
  store_le(value, 8, *status ? def : v);
  return p;
}

const char* as_ParsePathBytes(void* value, uint16_t* status, const char* text, uint16_t, uint32_t valueSize) {
  *status = 0;
  if (!room_for(valueSize, 1, status, "as_ParsePathBytes")) return text;
  auto* out = static_cast<uint8_t*>(value);
  // Byte 0 counts whole words in one byte: at most 510 path bytes.
  const uint32_t room = std::min<uint32_t>(valueSize - 1, 510);
  uint32_t n = 0;
  const char* p = text;
  while (*p) {
    const int hi = as_DigitValue(p[0], 16);
    if (hi < 0) break;
    int lo = 0;
    const char* next = p + 1;
    if (p[1]) {
      lo = as_DigitValue(p[1], 16);
      if (lo < 0) break;
      next = p + 2;
    }
    if (*next != ' ' && *next != '\0') break;
    if (n >= room) {
      LogTextNewLine("WARNING: as_ParsePathBytes() path cut at the destination's size");
      break;
    }
    out[1 + n++] = static_cast<uint8_t>(hi * 16 + lo);
    p = *next ? next + 1 : next;
  }
  if (n == 0 && *text) *status = QX_CS_EXPECTING;
  out[0] = static_cast<uint8_t>(n / 2);
  return p;
}

const char* as_ParseDateTime(void* value, uint16_t* status, const char* text, uint16_t format, uint32_t valueSize) {
  *status = 0;
  if (!room_for(valueSize, 8, status, "as_ParseDateTime")) return text;
  if (std::strncmp(text, "DT#", 3) != 0) {
    if (as_DigitValue(*text, 16) >= 0) {
      const uint16_t hexFormat = static_cast<uint16_t>((format & 0xFF00 & ~QX_MOD_SIGNED) | QX_RADIX_HEX | 4);
      const char* p = as_ParseValue64(value, status, text, hexFormat, valueSize);
      if (as_IsConvOk(*status)) return p;
    }
    *status = QX_CS_OUT_OF_RANGE;
    return text;
  }
  // Fields not given keep the current date and time (UTC, as formatted).
  const time_t now = time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  int64_t field[6] = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
  static constexpr char kSep[6] = {'\0', '-', '-', '-', ':', ':'};
  const char* p = text + 3;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (*p != kSep[i] || as_DigitValue(p[1], 10) < 0) break;
      ++p;
    }
    if (as_DigitValue(*p, 10) < 0) break;
    int64_t v = 0;
    for (; as_DigitValue(*p, 10) >= 0; ++p)
      if (v < 1000000000) v = v * 10 + (*p - '0');
    field[i] = v;
    if (i == 5 && *p == '.') {
      for (++p; as_DigitValue(*p, 10) >= 0; ++p) {
      }
    }
  }
  const int64_t year = field[0];
  const int64_t month = std::clamp<int64_t>(field[1], 1, 12);
  const int64_t day = std::clamp<int64_t>(field[2], 1, 31);
  const int64_t hour = std::clamp<int64_t>(field[3], 0, 23);
  const int64_t minute = std::clamp<int64_t>(field[4], 0, 59);
  const int64_t second = std::clamp<int64_t>(field[5], 0, 59);
  int64_t secs = 0;
  if (year >= 1970 && year <= 3000) {
    secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second;
    if (secs < 0) secs = 0;
  }
  store_le(value, 8, static_cast<uint64_t>(secs));
  return p;
}

uint16_t as_Format_UDecimal(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize) {
  const unsigned bytes = size_code_bytes(format & 0x0F);
  static constexpr int kWidth[9] = {0, 3, 5, 0, 10, 0, 0, 0, 20};
  if (bytes == 0 || bytes > 8) {
    as_DebugCheckpoint(kCheckpointTag);
    return zero_text(out, outSize);
  }
  if (!value_room(valueSize, bytes, "as_Format_UDecimal")) return zero_text(out, outSize);
  TextBuf b;
  put_padded(b, load_le(value, bytes), (format & QX_MOD_FIXED) ? kWidth[bytes] : 0);
  return finish(out, outSize, b, "as_Format_UDecimal");
}

uint16_t as_Format_SDecimal(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize) {
  const unsigned bytes = size_code_bytes(format & 0x0F);
  static constexpr int kWidth[9] = {0, 3, 5, 0, 10, 0, 0, 0, 20};
  if (bytes == 0 || bytes > 8) {
    as_DebugCheckpoint(kCheckpointTag);
    return zero_text(out, outSize);
  }
  if (!value_room(valueSize, bytes, "as_Format_SDecimal")) return zero_text(out, outSize);
  uint64_t raw = load_le(value, bytes);
  const unsigned shift = 64 - 8 * bytes;
  const int64_t sv = static_cast<int64_t>(raw << shift) >> shift;
  TextBuf b;
  uint64_t mag = static_cast<uint64_t>(sv);
  if (sv < 0) {
    b.ch('-');
    mag = 0 - mag;
  }
  put_padded(b, mag, (format & QX_MOD_FIXED) ? kWidth[bytes] : 0);
  return finish(out, outSize, b, "as_Format_SDecimal");
}

uint16_t as_Format_Octal(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize) {
  const uint16_t size = format & 0x0F;
  const unsigned bytes = size_code_bytes(size);
  const bool fixed = (format & QX_MOD_FIXED) != 0;
  if (bytes == 0 || bytes > 8) {
    as_DebugCheckpoint(kCheckpointTag);
    return zero_text(out, outSize);
  }
  if (!value_room(valueSize, bytes, "as_Format_Octal")) return zero_text(out, outSize);
  TextBuf b;
  if (size == QX_SIZE_BOOL) {
    b.str(fixed ? "00" : "");
    b.ch(load_le(value, 1) ? '1' : '0');
    return finish(out, outSize, b, "as_Format_Octal");
  }
  static constexpr int kDigits[9] = {0, 3, 6, 0, 11, 0, 0, 0, 22};
  const uint64_t v = load_le(value, bytes);
  const int n = kDigits[bytes];
  bool started = fixed;
  for (int i = n - 1; i >= 0; --i) {
    const unsigned d = static_cast<unsigned>((v >> (3 * i)) & 7);
    if (d) started = true;
    if (started || i == 0) b.ch(static_cast<char>('0' + d));
  }
  return finish(out, outSize, b, "as_Format_Octal");
}

uint16_t as_Format_Hex(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize) {
  static constexpr char kHex[] = "0123456789abcdef";
  const uint16_t size = format & 0x0F;
  const unsigned bytes = size_code_bytes(size);
  const bool fixed = (format & QX_MOD_FIXED) != 0;
  if (bytes == 0) {
    as_DebugCheckpoint(kCheckpointTag);
    return zero_text(out, outSize);
  }
  if (!value_room(valueSize, bytes, "as_Format_Hex")) return zero_text(out, outSize);
  const auto* v = static_cast<const uint8_t*>(value);
  TextBuf b;
  if (size == QX_SIZE_BOOL) {
    if (fixed) b.ch('0');
    b.ch(v[0] ? '1' : '0');
    return finish(out, outSize, b, "as_Format_Hex");
  }
  bool started = fixed;
  for (int i = static_cast<int>(bytes) - 1; i >= 0; --i) {
    const uint8_t x = v[i];
    if (started) {
      b.ch(kHex[x >> 4]);
      b.ch(kHex[x & 15]);
    } else if (x) {
      if (x >> 4) b.ch(kHex[x >> 4]);
      b.ch(kHex[x & 15]);
      started = true;
    }
  }
  if (b.n == 0) b.ch('0');
  return finish(out, outSize, b, "as_Format_Hex");
}

uint16_t as_Format_Binary(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize) {
  const uint16_t size = format & 0x0F;
  const unsigned bytes = size_code_bytes(size);
  const bool fixed = (format & QX_MOD_FIXED) != 0;
  if (bytes == 0) {
    as_DebugCheckpoint(kCheckpointTag);
    return zero_text(out, outSize);
  }
  if (!value_room(valueSize, bytes, "as_Format_Binary")) return zero_text(out, outSize);
  const auto* v = static_cast<const uint8_t*>(value);
  TextBuf b;
  if (size == QX_SIZE_BOOL) {
    if (fixed) b.str("0000000");
    b.ch(v[0] ? '1' : '0');
    return finish(out, outSize, b, "as_Format_Binary");
  }
  bool started = fixed;
  for (int i = static_cast<int>(bytes) - 1; i >= 0; --i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool one = (v[i] >> bit) & 1;
      if (one) started = true;
      if (started) b.ch(one ? '1' : '0');
    }
  }
  if (b.n == 0) b.ch('0');
  return finish(out, outSize, b, "as_Format_Binary");
}

uint16_t as_Format_Ascii(char* out, const void* value, uint16_t, uint32_t outSize, uint32_t valueSize) {
  const char* s = static_cast<const char*>(value);
  const size_t len = valueSize ? strnlen(s, valueSize) : 0;
  if (len == valueSize && valueSize)
    LogTextNewLine("WARNING: as_Format_Ascii() value text not terminated within its buffer");
  const uint16_t n = put_text(out, outSize, s, len, "as_Format_Ascii");
  return outSize ? static_cast<uint16_t>(n + 1) : 0;
}

uint16_t as_Format_EPath(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize) {
  if ((format & 0x0F) != 1) {
    LogTextNewLine("ERROR in as_Format_EPath()!");
    return zero_text(out, outSize);
  }
  if (!value_room(valueSize, 1, "as_Format_EPath")) return zero_text(out, outSize);
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* v = static_cast<const uint8_t*>(value);
  uint32_t n = 2u * v[0] + 1;
  if (v[0] >= 1 && valueSize >= 2 && v[1] == 0) ++n;
  if (n > valueSize) {
    warn_small_buffer("as_Format_EPath", valueSize, n);
    n = valueSize;
  }
  TextBuf b;
  for (uint32_t i = 0; i < n; ++i) {
    b.ch(kHex[v[i] >> 4]);
    b.ch(kHex[v[i] & 15]);
    b.ch(' ');
  }
  return finish(out, outSize, b, "as_Format_EPath");
}

uint16_t as_Format_DateTime(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize) {
  if ((format & 0x0F) != QX_SIZE_64EX) {
    LogTextNewLine("ERROR in as_Format_DateTime()!");
    return zero_text(out, outSize);
  }
  if (!value_room(valueSize, 8, "as_Format_DateTime")) return zero_text(out, outSize);
  const uint64_t raw = load_le(value, 8);
  const int64_t secs = static_cast<int64_t>(raw);
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  TextBuf b;
  b.str("DT#");
  if (y < 0) {
    char tmp[24];
    b.ch('-');
    const int k = u64_digits(tmp, static_cast<uint64_t>(-y));
    for (int i = k + 1; i < 4; ++i) b.ch(' ');
    b.str(tmp, static_cast<size_t>(k));
  } else {
    put_padded(b, static_cast<uint64_t>(y), 4, ' ');
  }
  b.ch('-');
  put_padded(b, m, 2);
  b.ch('-');
  put_padded(b, d, 2);
  b.ch('-');
  put_padded(b, static_cast<uint64_t>(rem / 3600), 2);
  b.ch(':');
  put_padded(b, static_cast<uint64_t>(rem / 60 % 60), 2);
  b.ch(':');
  put_padded(b, static_cast<uint64_t>(rem % 60), 2);
  b.str(".000000  ");
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) b.ch(kHex[(raw >> (4 * i)) & 15]);
  b.ch('h');
  return finish(out, outSize, b, "as_Format_DateTime");
}

const char* as_CheckRadixDigits(uint16_t* status, const char* text, uint16_t radixIndex, uint16_t length) {
  if (radixIndex == QX_RI_ASCII || radixIndex == QX_RI_FLOAT) {
    *status = QX_CS_SIZE_NOT_FOR_RADIX;
    return text;
  }
  const uint16_t base = base_of(radixIndex);
  if (base == 0) {
    *status = QX_CS_UNKNOWN_RADIX;
    return text;
  }
  uint16_t i = 0;
  for (; i < length && text[i]; ++i) {
    if (i == 0 && radixIndex == QX_RI_SIGNED && (text[0] == '+' || text[0] == '-')) continue;
    if (as_DigitValue(text[i], base) < 0) {
      *status = QX_CS_EXPECTING;
      return text + i;
    }
  }
  *status = 0;
  return text + i;
}

namespace {

template <typename U>
const char* convert_digits(U* value, uint16_t* status, const char* text, uint16_t ri) {
  constexpr unsigned kBits = sizeof(U) * 8;
  const uint16_t base = base_of(ri);
  *status = 0;
  if (base == 0 || ri == QX_RI_FLOAT) {
    *status = base == 0 ? QX_CS_UNKNOWN_RADIX : QX_CS_SIZE_NOT_FOR_RADIX;
    return text;
  }
  const char* p = text;
  bool neg = false;
  if (base == 10) {
    if (*p == '-') {
      if (ri == QX_RI_UNSIGNED) {
        *status = QX_CS_EXPECTING;
        return p;
      }
      neg = true;
      ++p;
    } else if (*p == '+') {
      ++p;
    }
  }
  if (as_DigitValue(*p, base) < 0) {
    *status = QX_CS_EXPECTING;
    return p;
  }
  const U umax = static_cast<U>(~U(0));
  const U negMax = static_cast<U>(U(1) << (kBits - 1));
  // Binary, octal, hexadecimal stop once another digit would not fit.
  const U stopAbove = static_cast<U>(umax / base);
  U acc = 0;
  bool overflow = false;
  int d;
  for (; (d = as_DigitValue(*p, base)) >= 0; ++p) {
    if (overflow) continue;
    if (base != 10) {
      if (acc > stopAbove)
        overflow = true;
      else
        acc = static_cast<U>(acc * base + static_cast<U>(d));
    } else {
      U next;
      if (__builtin_mul_overflow(acc, U(10), &next) || __builtin_add_overflow(next, static_cast<U>(d), &next) ||
          (neg && next > negMax)) {
        overflow = true;
      } else {
        acc = next;
      }
    }
  }
  if (overflow) {
    if (ri == QX_RI_UNSIGNED)
      *status = QX_CS_W_UNSIGNED_TOO_LARGE;
    else if (ri == QX_RI_SIGNED)
      *status = neg ? QX_CS_W_SIGNED_TOO_SMALL : QX_CS_W_SIGNED_TOO_LARGE;
    else
      *status = QX_CS_W_TOO_LARGE;
  } else if (ri == QX_RI_SIGNED && !neg && acc >= negMax) {
    *status = QX_CS_W_SIGNED_TOO_LARGE;
  }
  *value = neg ? static_cast<U>(U(0) - acc) : acc;
  return p;
}

}  // namespace

const char* as_ConvertDigits(uint32_t* value, uint16_t* status, const char* text, uint16_t radixIndex) {
  return convert_digits<uint32_t>(value, status, text, radixIndex);
}

const char* as_ConvertDigits64(uint64_t* value, uint16_t* status, const char* text, uint16_t radixIndex) {
  return convert_digits<uint64_t>(value, status, text, radixIndex);
}

int as_DigitValue(char c, uint16_t base) {
  int v;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else
    return -1;
  return v < base ? v : -1;
}

int as_TextSign(const char* text) { return text && text[0] == '-' ? -1 : 1; }

void as_SortWords(uint16_t* words, uint16_t count) {
  if (words && count > 1) std::sort(words, words + count);
}

void as_FormatDateTimeText(char* out, uint32_t outSize, int year, int month0, int day, int weekday, int hour,
                           int minute, int second) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  TextBuf b;
  if (weekday != -1) {
    b.str(weekday >= 0 && weekday <= 6 ? kDays[weekday] : "???");
    b.ch(' ');
  }
  b.str(month0 >= 0 && month0 <= 11 ? kMonths[month0] : "???");
  b.ch(' ');
  if (day >= 1 && day <= 31)
    put_padded(b, static_cast<uint64_t>(day), 0);
  else
    b.str("??");
  b.str(", ");
  if (year >= 1900 && year <= 9999)
    put_padded(b, static_cast<uint64_t>(year), 0);
  else
    b.str("????");
  b.str(" at ");
  if (hour < 0 || hour > 23) {
    b.str("??");
  } else {
    const int h12 = hour == 0 ? 12 : (hour > 12 ? hour - 12 : hour);
    put_padded(b, static_cast<uint64_t>(h12), 0);
  }
  for (int part : {minute, second}) {
    b.ch(':');
    if (part < 0 || part > 59)
      b.str("??");
    else
      put_padded(b, static_cast<uint64_t>(part), 2);
  }
  if (hour >= 0 && hour <= 23) b.str(hour < 12 ? " am" : " pm");
  put_text(out, outSize, b.s, b.n, "as_GetDateTimeText");
}

const char* as_GetDateTimeText() {
  thread_local char text[100];
  const time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  as_FormatDateTimeText(text, sizeof text, t.tm_year + 1900, t.tm_mon, t.tm_mday, t.tm_wday, t.tm_hour, t.tm_min,
                        t.tm_sec);
  return text;
}

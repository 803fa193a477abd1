// Float texts in the original runtime's form, both ways. Texts are made by the
// platform's formatter (three-digit exponents, "1.#INF") and read by its float
// reader, which takes only the original forms.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "comm/core/aslog.h"
#include "comm/core/valueconv.h"
#include "comm/core/valueconv_internal.h"
#include "platform/text/text.h"

using namespace zq::comm;

namespace {

constexpr uint64_t kNegIndefinite64 = 0xFFF8000000000000ull;
constexpr uint32_t kNegIndefinite32 = 0xFFC00000u;

uint64_t bits64(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
uint32_t bits32(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

enum class Special { None, PosInf, NegInf, QNaN, SNaN, NegQNaN, NegSNaN, NegInd };

// Bit patterns of the special values (stored bit by bit, never through
// arithmetic, so a signalling NaN stays signalling).
void store_special(void* value, uint16_t bytes, Special s) {
  if (bytes == 8) {
    uint64_t b = 0;
    switch (s) {
      case Special::PosInf: b = 0x7FF0000000000000ull; break;
      case Special::NegInf: b = 0xFFF0000000000000ull; break;
      case Special::QNaN: b = 0x7FF8000000000000ull; break;
      case Special::SNaN: b = 0x7FF0000000000001ull; break;
      case Special::NegQNaN: b = 0xFFF8000000000001ull; break;
      case Special::NegSNaN: b = 0xFFF0000000000001ull; break;
      case Special::NegInd: b = kNegIndefinite64; break;
      case Special::None: break;
    }
    std::memcpy(value, &b, 8);
  } else {
    uint32_t b = 0;
    switch (s) {
      case Special::PosInf: b = 0x7F800000u; break;
      case Special::NegInf: b = 0xFF800000u; break;
      case Special::QNaN: b = 0x7FC00000u; break;
      case Special::SNaN: b = 0x7F800001u; break;
      case Special::NegQNaN: b = 0xFFC00001u; break;
      case Special::NegSNaN: b = 0xFF800001u; break;
      case Special::NegInd: b = kNegIndefinite32; break;
      case Special::None: break;
    }
    std::memcpy(value, &b, 4);
  }
}

// The special text of an infinity or NaN given its sign, quiet bit and whether
// it is the negative indefinite.
const char* special_text(bool neg, bool inf, bool quiet, bool indefinite) {
  if (inf) return neg ? "-1.#INF" : "1.#INF";
  if (indefinite) return "-1.#IND";
  if (quiet) return neg ? "-1.#QNAN" : "1.#QNAN";
  return neg ? "-1.#SNAN" : "1.#SNAN";
}

// The value's 16-bit words in hexadecimal, most significant first.
std::string words_text(const void* value, uint16_t bytes) {
  if (bytes == 8) {
    uint64_t b;
    std::memcpy(&b, value, 8);
    return zq::format("%04x%04x %04x%04x", static_cast<unsigned>(b >> 48) & 0xFFFF,
                      static_cast<unsigned>(b >> 32) & 0xFFFF, static_cast<unsigned>(b >> 16) & 0xFFFF,
                      static_cast<unsigned>(b) & 0xFFFF);
  }
  uint32_t b;
  std::memcpy(&b, value, 4);
  return zq::format("%04x %04x", (b >> 16) & 0xFFFF, b & 0xFFFF);
}

void log_replacement(const char* caption, const std::string& input, const void* parsed, const char* replacement,
                     const void* replaced, uint16_t bytes) {
  const int width = static_cast<int>(std::max(input.size(), std::strlen(replacement)));
  const std::string fmt = zq::format("%%s **  %%-%ds  -->  %%s", width);
  LogTextNewLine(
      zq::vformat(fmt, std::initializer_list<zq::FmtArg>{caption, input, words_text(parsed, bytes)}).c_str());
  LogTextNewLine(
      zq::vformat(fmt, std::initializer_list<zq::FmtArg>{"changing value to", replacement, words_text(replaced, bytes)})
          .c_str());
}

struct Replacement {
  double value;
  const char* text;
  QxConvStatus status;
  const char* caption;
};

}  // namespace

const char* as_ParseFloat(void* value, QxConvStatus* status, const char* text, uint16_t valueBytes,
                          bool logReplacements) {
  *status = 0;
  if (valueBytes != 4 && valueBytes != 8) {
    *status = QX_CS_UNKNOWN_SIZE;
    return text;
  }
  if (!text || *text == ' ') {
    *status = QX_CS_EXPECTING;
    return text;
  }
  static constexpr struct {
    const char* text;
    Special kind;
    QxConvStatus status;
  } kSpecials[] = {
      {"1.$", Special::PosInf, QX_CS_FLOAT_INF},           {"1.#INF", Special::PosInf, QX_CS_FLOAT_INF},
      {"-1.$", Special::NegInf, QX_CS_FLOAT_NEG_INF},      {"-1.#INF", Special::NegInf, QX_CS_FLOAT_NEG_INF},
      {"1.#QNAN", Special::QNaN, QX_CS_FLOAT_NAN},         {"1.#SNAN", Special::SNaN, QX_CS_FLOAT_NAN},
      {"-1.#QNAN", Special::NegQNaN, QX_CS_FLOAT_NEG_NAN}, {"-1.#SNAN", Special::NegSNaN, QX_CS_FLOAT_NEG_NAN},
      {"-1.#IND", Special::NegInd, QX_CS_FLOAT_NEG_IND},
  };
  for (const auto& s : kSpecials) {
    const size_t n = std::strlen(s.text);
    if (std::strncmp(text, s.text, n) == 0) {
      store_special(value, valueBytes, s.kind);
      *status = s.status;
      const char* p = text + n;
      while (*p == '0') ++p;                         // "1.#INF00" as the fixed form prints it
      if (std::strncmp(p, "e+000", 5) == 0) p += 5;  // and the exponential form
      return p;
    }
  }
  const zq::ParsedDouble r = zq::parse_double(std::string_view(text));
  if (r.used == 0 || std::isnan(r.value)) {
    *status = QX_CS_EXPECTING;
    return text;
  }
  const char* end = text + r.used;
  double v = r.value;
  const bool neg = std::signbit(v);
  Replacement rep{0, nullptr, 0, nullptr};
  if (valueBytes == 8) {
    if (v == 0 && r.out_of_range) {
      rep = {neg ? -DBL_MIN : DBL_MIN, neg ? "-2.2250738585072014e-308" : "2.2250738585072014e-308", QX_CS_FP_TOO_SMALL,
             "WARNING: 64 bit FP Underflow"};
    } else if (v > DBL_MAX) {
      rep = {DBL_MAX, "1.7976931348623157e+308", QX_CS_FP_TOO_LARGE, "WARNING: 64 bit FP Overflow"};
    } else if (v < -DBL_MAX) {
      rep = {-DBL_MAX, "-1.7976931348623157e+308", QX_CS_FP_TOO_SMALL, "WARNING: 64 bit FP Overflow"};
    } else if (v != 0 && std::fabs(v) < DBL_MIN) {
      rep = {neg ? -DBL_MIN : DBL_MIN, neg ? "-2.2250738585072014e-308" : "2.2250738585072014e-308", QX_CS_FP_TOO_SMALL,
             "WARNING: 64 bit FP Underflow"};
    }
    if (rep.text) {
      if (logReplacements) log_replacement(rep.caption, std::string(text, end), &v, rep.text, &rep.value, 8);
      v = rep.value;
      *status = rep.status;
    }
    std::memcpy(value, &v, 8);
    return end;
  }
  const float denormMin = std::numeric_limits<float>::denorm_min();
  float f = static_cast<float>(v);
  if (v == 0 && r.out_of_range) {
    rep = {neg ? -denormMin : denormMin, neg ? "-1.4012985e-045" : "1.4012985e-045", QX_CS_FP_TOO_SMALL,
           "WARNING: 32 bit FP Underflow"};
  } else if (v > 3.4028235e38) {
    rep = {FLT_MAX, "3.4028235e+038", QX_CS_FP_TOO_LARGE, "WARNING: 32 bit FP Overflow"};
  } else if (v < -3.4028235e38) {
    rep = {-FLT_MAX, "-3.4028235e+038", QX_CS_FP_TOO_SMALL, "WARNING: 32 bit FP Overflow"};
  } else if (v != 0 && f == 0) {
    rep = {neg ? -denormMin : denormMin, neg ? "-1.4012985e-045" : "1.4012985e-045", QX_CS_FP_DENORMAL,
           "WARNING: 32 bit FP denormalized"};
  }
  if (rep.text) {
    const float parsed = f;
    f = static_cast<float>(rep.value);
    if (logReplacements) log_replacement(rep.caption, std::string(text, end), &parsed, rep.text, &f, 4);
    *status = rep.status;
  } else if (logReplacements && f != 0 && std::fabs(f) < FLT_MIN) {
    // Kept, but only with the few digits a denormal holds.
    LogTextNewLine(
        zq::format("CAUTION: 32 bit FP denormalized **  %s  -->  %s", std::string(text, end), words_text(&f, 4))
            .c_str());
  }
  std::memcpy(value, &f, 4);
  return end;
}

namespace {

// Reads a text back at the value's size and tells whether it gives the same
// bits (NaNs of the same kind count as equal).
bool reads_back(const char* text, bool is64, uint64_t bits, bool acceptTooSmall) {
  QxConvStatus st = 0;
  if (is64) {
    double d = 0;
    as_ParseFloat(&d, &st, text, 8, false);
    if (!as_IsConvOk(st)) return false;
    if (st == QX_CS_FP_TOO_SMALL && !acceptTooSmall) return false;
    return bits64(d) == bits;
  }
  float f = 0;
  as_ParseFloat(&f, &st, text, 4, false);
  if (!as_IsConvOk(st)) return false;
  return bits32(f) == static_cast<uint32_t>(bits);
}

// Fills the mantissa of an exponential text with zeros to `decimals` digits.
std::string fill_exp(const std::string& t, int decimals) {
  const size_t e = t.find('e');
  const size_t dot = t.find('.');
  if (e == std::string::npos || dot == std::string::npos || dot > e) return t;
  const int have = static_cast<int>(e - dot - 1);
  if (have >= decimals) return t;
  std::string r = t.substr(0, e);
  r.append(static_cast<size_t>(decimals - have), '0');
  r += t.substr(e);
  return r;
}

// Raises the last mantissa digit by one, carrying into at most two digits.
std::string bump_last_digit(std::string t) {
  size_t i = t.find('e');
  if (i == std::string::npos || i == 0) return t;
  --i;
  for (int carried = 0; carried <= 2; ++carried) {
    if (t[i] < '0' || t[i] > '9') break;
    if (t[i] != '9') {
      ++t[i];
      break;
    }
    t[i] = '0';
    if (i == 0) break;
    --i;
    if (t[i] == '.') {
      if (i == 0) break;
      --i;
    }
  }
  return t;
}

bool all_zero_text(const std::string& t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c == '0' || c == '.' || c == '-'; });
}

std::string float_text(double d, bool is64, uint64_t bits, uint16_t format, uint32_t bits32v) {
  const int expDecimals = is64 ? 16 : 8;
  const uint16_t displayWidth = is64 ? 24 : 16;
  char buf[512];

  // Exponential text: the most precise that reads back.
  std::string exp;
  {
    const int first = is64 ? 13 : 5;
    std::string mostPrecise;
    for (int k = 0; k < 4; ++k) {
      const int prec = first + k;
      sprintf_s(buf, sizeof buf, "%.*e", prec, d);
      mostPrecise = buf;
      if (reads_back(buf, is64, bits, k == 3)) exp = fill_exp(buf, expDecimals);
    }
    if (exp.empty()) {
      const std::string bumped = bump_last_digit(mostPrecise);
      exp = fill_exp(reads_back(bumped.c_str(), is64, bits, true) ? bumped : mostPrecise, expDecimals);
    }
  }
  if (format & QX_MOD_FLOAT_EXP) return exp;

  // Fixed text: the digits follow the magnitude.
  const double a = std::fabs(d);
  int n = 0, dec = 0;
  if (is64 && a >= 1e16) {
    n = 1;
    dec = 7;
  } else if (!is64 && a >= 1e7) {
    n = 8;
    dec = 1;
  } else {
    for (double p = 1; a >= p && n < 17; p *= 10) ++n;
    dec = (is64 ? 17 : 9) - n;
  }
  std::string fixed;
  const uint32_t hi = bits32v >> 16, lo = bits32v & 0xFFFF;
  if (!is64 && lo != 0 && (hi < 0x3089 || (hi >= 0xD018 && hi <= 0xFF7F))) {
    fixed = "0.000000000";
  } else {
    for (int prec = std::max(1, dec - 3); prec <= std::max(1, dec); ++prec) {
      sprintf_s(buf, sizeof buf, "%*.*f", n, prec, d);
      fixed = buf;
      if (reads_back(buf, is64, bits, true)) break;
    }
  }
  if (fixed.size() > displayWidth || (all_zero_text(fixed) && d != 0)) return exp;

  const size_t dot = fixed.find('.');
  if (dot != std::string::npos) {
    if (format & QX_MOD_FLOAT_DIGITS) {
      const size_t digits = fixed.size() - (fixed[0] == '-' ? 2 : 1);
      const size_t want = is64 ? 18 : 10;
      if (digits < want) fixed.append(want - digits, '0');
    } else {
      size_t last = fixed.find_last_not_of('0');
      if (last == dot) ++last;
      fixed.erase(last + 1);
    }
  }
  if (fixed[0] == '-' && all_zero_text(fixed)) fixed.erase(0, 1);
  if (d != 0 && !reads_back(fixed.c_str(), is64, bits, true)) return exp;
  return fixed;
}

}  // namespace

uint16_t as_FormatFloat(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize) {
  const uint16_t size = format & 0x0F;
  const unsigned need = size == 1                   ? 1
                        : size == 2                 ? 2
                        : (size == 3 || size == 10) ? 4
                        : (size == 4 || size == 14) ? 8
                                                    : 0;
  std::string text = "0.0";
  if (need && (!value || valueSize < need)) {
    warn_small_buffer("as_FormatFloat", value ? valueSize : 0, need);
  } else if (need == 1) {
    text = zq::format("8 Bit Float Value %02x", *static_cast<const uint8_t*>(value));
  } else if (need == 2) {
    uint16_t w;
    std::memcpy(&w, value, 2);
    text = zq::format("16 Bit Float Value %04x", w);
  } else if (need == 4 || need == 8) {
    const bool is64 = need == 8;
    double d;
    uint64_t bits;
    uint32_t b32 = 0;
    if (is64) {
      std::memcpy(&d, value, 8);
      bits = bits64(d);
    } else {
      float f;
      std::memcpy(&f, value, 4);
      b32 = bits32(f);
      bits = b32;
      d = f;
    }
    if (std::isinf(d) || std::isnan(d)) {
      const bool neg = is64 ? (bits >> 63) != 0 : (b32 >> 31) != 0;
      const bool quiet = is64 ? ((bits >> 51) & 1) != 0 : ((b32 >> 22) & 1) != 0;
      const bool ind = is64 ? bits == kNegIndefinite64 : b32 == kNegIndefinite32;
      text = special_text(neg, std::isinf(d), quiet, ind);
      if (format & QX_MOD_FLOAT_EXP) {
        const int decimals = is64 ? 16 : 8;
        const int have = static_cast<int>(text.size() - text.find('.') - 1);
        if (have < decimals) text.append(static_cast<size_t>(decimals - have), '0');
        text += "e+000";
      }
    } else {
      text = float_text(d, is64, bits, format, b32);
    }
  }
  return put_text(out, outSize, text.data(), text.size(), "as_FormatFloat");
}

// Float texts in the original runtime's form, both ways. Texts are laid out
// in the platform formatter's forms (three-digit exponents, "1.#INF") from
// its 17 digits of the value, and read by its float reader, which takes only
// the original forms.
#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "comm/core/aslog.h"
#include "comm/core/valueconv.h"
#include "comm/core/valueconv_internal.h"
#include "platform/text/text.h"

using namespace zc;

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

// ---------------------------------------------------------------------------
// Value -> text. The texts are those of the formatter's "%.*e" and "%*.*f"
// (digits past the 17th significant one are zeros, rounding is half up on
// the digit text), and of each form the first precision whose text reads
// back as the value's bits. All of them are roundings of the value's 17
// digits, so they are built from those digits (zq::float_digits17) without a
// format string; whether one reads back is mostly plain from its distance to
// the 17 digits, and otherwise decided by reading it.

// A decimal of at most 17 significant digits: `whole` holds them as one
// 17-digit number (trailing zeros included), its first digit standing at
// 10^exp; whole = 0 is zero.
struct Decimal {
  uint64_t whole = 0;
  int exp = 0;
};

// Keeps k significant digits, rounding half up on the digit text (the
// formatter's rounding).
Decimal round_digits(Decimal v, long long k) {
  v.whole = zq::round_digits17(v.whole, &v.exp, k);
  return v;
}

// "%.<prec>e" of the value: its digits kept to prec + 1.
Decimal exp_rounding(const Decimal& v, int prec) { return round_digits(v, static_cast<long long>(prec) + 1); }
// "%.<prec>f" of the value: its digits kept down to 10^-prec.
Decimal fixed_rounding(const Decimal& v, int prec) {
  return round_digits(v, v.whole == 0 ? 0 : static_cast<long long>(v.exp) + 1 + prec);
}

// "[-]d.<decimals digits>e+XXX" of a rounded decimal (the exponent with at
// least three digits). `out` holds at least 32 characters.
size_t put_exp_text(char* out, bool neg, const Decimal& v, int decimals) {
  char c[17];
  zq::digits17_text(v.whole, c);
  size_t k = 0;
  if (neg) out[k++] = '-';
  out[k++] = c[0];
  out[k++] = '.';
  for (int m = 1; m <= decimals; ++m) out[k++] = m < 17 ? c[m] : '0';
  const int e = v.whole ? v.exp : 0;
  out[k++] = 'e';
  out[k++] = e < 0 ? '-' : '+';
  const unsigned u = static_cast<unsigned>(e < 0 ? -e : e);
  out[k++] = static_cast<char>('0' + u / 100 % 10);
  out[k++] = static_cast<char>('0' + u / 10 % 10);
  out[k++] = static_cast<char>('0' + u % 10);
  return k;
}

// "[-]<integer digits>.<prec digits>" of a rounded decimal; returns 0 when the
// text would be longer than `cap`.
size_t put_fixed_text(char* out, size_t cap, bool neg, const Decimal& v, int prec) {
  const bool below_one = v.whole == 0 || v.exp < 0;
  const size_t ints = below_one ? 1 : static_cast<size_t>(v.exp) + 1;
  const size_t len = (neg ? 1 : 0) + ints + 1 + static_cast<size_t>(prec);
  if (len > cap) return 0;
  char c[17];
  zq::digits17_text(v.whole, c);
  auto digit = [&c](long j) { return (j >= 0 && j < 17) ? c[j] : '0'; };
  size_t k = 0;
  if (neg) out[k++] = '-';
  if (below_one) {
    out[k++] = '0';
  } else {
    for (long j = 0; j <= v.exp; ++j) out[k++] = digit(j);
  }
  out[k++] = '.';
  for (long m = 1; m <= prec; ++m) out[k++] = digit(static_cast<long>(v.exp) + m);
  return k;
}

// The value being shown, with what decides whether a text reads back.
struct Shown {
  bool is64;
  uint64_t bits;  // of the value at its own size
  bool neg;
  Decimal digits;    // its 17 digits
  bool exact_reads;  // the 17 digits read back
  // Where reading a text can neither clamp nor underflow, a text reads back
  // when it lies closer to the value than half the gap to the neighbour on
  // its side. In units of the 17th digit (the 17 digits lie within half a
  // unit of the value); `blur` is how far a 32-bit read may move a text
  // before it rounds to the float (its first rounding, to a double).
  bool quick;
  double half_up = 0, half_down = 0, blur = 0;
};

Shown make_shown(double d, bool is64, uint64_t bits) {
  Shown x{};
  x.is64 = is64;
  x.bits = bits;
  x.neg = std::signbit(d);
  x.digits.whole = zq::float_digits17(d, &x.digits.exp);
  const int e = x.digits.exp;
  // The value is m * 2^q with m of 53 (24) bits; the gap to the neighbours is
  // 2^q, half of it below the first value of a binade. In units of the 17th
  // digit, 2^q / 2 = whole / (2m) to within far less than a unit.
  uint64_t m = 0;
  bool binade_start = false;
  if (is64) {
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    m = (bits & ((1ull << 52) - 1)) | (1ull << 52);
    binade_start = m == (1ull << 52) && biased > 1;
    x.exact_reads = biased != 0;  // a denormal is read back as the smallest normal
    x.quick = biased != 0 && e >= -300 && e <= 300;
  } else {
    const int biased = static_cast<int>((bits >> 23) & 0xFF);
    m = (bits & ((1u << 23) - 1)) | (1u << 23);
    binade_start = m == (1u << 23) && biased > 1;
    x.exact_reads = true;
    x.quick = biased != 0 && e >= -37 && e <= 36;
  }
  if (x.quick) {
    const double whole = static_cast<double>(x.digits.whole);
    x.half_up = whole / static_cast<double>(2 * m);
    x.half_down = binade_start ? x.half_up / 2 : x.half_up;
    if (!is64) x.blur = (whole + x.half_up + 1) * 0x1p-52;
  }
  return x;
}

// Reads a text back at the value's size and tells whether it gives the same
// bits (NaNs of the same kind count as equal).
bool text_reads_back(const char* text, bool is64, uint64_t bits, bool acceptTooSmall) {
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

// Whether the text of a rounding of the value's digits reads back.
bool reads_back(const Shown& x, const Decimal& t, bool acceptTooSmall) {
  if (t.whole == 0) return x.digits.whole == 0;  // a zero text, with the value's sign
  if (t.whole == x.digits.whole && t.exp == x.digits.exp) return x.exact_reads;
  if (x.quick) {
    // A rounding keeps the exponent or, carried, is the next power of ten.
    const uint64_t scaled = t.exp == x.digits.exp ? t.whole : t.whole * 10;
    const bool above = scaled > x.digits.whole;
    const double dist = static_cast<double>(above ? scaled - x.digits.whole : x.digits.whole - scaled);
    const double half = above ? x.half_up : x.half_down;
    const double margin = 0.5 + x.blur + half * 0x1p-40;
    if (dist + margin < half) return true;
    if (dist - margin > half) return false;
    // Too close to the middle between two values to tell: read it.
    char buf[32];
    zq::digits17_text(t.whole, buf);
    buf[17] = 'e';
    const char* end = std::to_chars(buf + 18, buf + sizeof buf, t.exp - 16).ptr;
    double v = 0;
    std::from_chars(buf, end, v);
    if (x.neg) v = -v;
    return x.is64 ? bits64(v) == x.bits : bits32(static_cast<float>(v)) == static_cast<uint32_t>(x.bits);
  }
  char text[32];
  text[put_exp_text(text, x.neg, t, 16)] = '\0';
  return text_reads_back(text, x.is64, x.bits, acceptTooSmall);
}

// Raises the last mantissa digit of an exponential text by one, carrying
// into at most two digits.
void bump_last_digit(char* t, size_t len) {
  const char* ep = static_cast<const char*>(std::memchr(t, 'e', len));
  if (!ep || ep == t) return;
  size_t i = static_cast<size_t>(ep - t) - 1;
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
}

// The exponential text: the most precise of "%.13e".."%.16e" (64 bits) or
// "%.5e".."%.8e" (32 bits) that reads back, its mantissa filled with zeros to
// 16 or 8 decimals. `out` holds at least 32 characters.
size_t exp_text(char* out, const Shown& x) {
  // The 17 digits of a normal double always read back, and nothing reads
  // back as a denormal: either way the text is the 17 digits.
  if (x.is64) return put_exp_text(out, x.neg, x.digits, 16);
  for (int prec = 8; prec >= 5; --prec) {
    const Decimal t = exp_rounding(x.digits, prec);
    if (reads_back(x, t, prec == 8)) return put_exp_text(out, x.neg, t, 8);
  }
  const size_t len = put_exp_text(out, x.neg, exp_rounding(x.digits, 8), 8);
  char bumped[32];
  std::memcpy(bumped, out, len);
  bumped[len] = '\0';
  bump_last_digit(bumped, len);
  if (text_reads_back(bumped, false, x.bits, true)) std::memcpy(out, bumped, len);
  return len;
}

// The text of a finite value: the fixed text with the digits its size holds
// (the first of up to four precisions that reads back), unless that is too
// wide, all zeros or does not read back; then the exponential text.
size_t float_text(char* out, double d, bool is64, uint64_t bits, uint16_t format, uint32_t bits32v) {
  const Shown x = make_shown(d, is64, bits);
  if (format & QX_MOD_FLOAT_EXP) return exp_text(out, x);

  // Fixed text: the digits follow the magnitude.
  static constexpr double kPow10[17] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7, 1e8,
                                        1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
  const double a = std::fabs(d);
  int n = 0, dec = 0;
  if (is64 && a >= 1e16) {
    n = 1;
    dec = 7;
  } else if (!is64 && a >= 1e7) {
    n = 8;
    dec = 1;
  } else {
    while (n < 17 && a >= kPow10[n]) ++n;
    dec = (is64 ? 17 : 9) - n;
  }
  const uint32_t hi = bits32v >> 16, lo = bits32v & 0xFFFF;
  if (!is64 && lo != 0 && (hi < 0x3089 || (hi >= 0xD018 && hi <= 0xFF7F))) return exp_text(out, x);
  for (int prec = std::max(1, dec - 3); prec <= std::max(1, dec); ++prec) {
    const Decimal t = fixed_rounding(x.digits, prec);
    if (!reads_back(x, t, true)) continue;
    // Wider than the display (or a value that shows as zeros): exponential.
    const size_t displayWidth = is64 ? 24 : 16;
    size_t len = put_fixed_text(out, displayWidth, x.neg, t, prec);
    if (len == 0 || (t.whole == 0 && d != 0)) return exp_text(out, x);
    if (format & QX_MOD_FLOAT_DIGITS) {
      const size_t digits = len - (x.neg ? 2 : 1);
      const size_t want = is64 ? 18 : 10;
      for (size_t i = digits; i < want; ++i) out[len++] = '0';
    } else {
      size_t last = len - 1;
      while (out[last] == '0') --last;
      if (out[last] == '.') ++last;
      len = last + 1;
    }
    if (x.neg && t.whole == 0) {  // negative zero shows without its sign
      std::memmove(out, out + 1, len - 1);
      --len;
    }
    return len;
  }
  // No fixed text reads back.
  return exp_text(out, x);
}

}  // namespace

uint16_t as_FormatFloat(char* out, const void* value, uint16_t format, uint32_t outSize, uint32_t valueSize) {
  const uint16_t size = format & 0x0F;
  const unsigned need = size == 1                   ? 1
                        : size == 2                 ? 2
                        : (size == 3 || size == 10) ? 4
                        : (size == 4 || size == 14) ? 8
                                                    : 0;
  if (need && (!value || valueSize < need)) {
    warn_small_buffer("as_FormatFloat", value ? valueSize : 0, need);
  } else if (need == 1) {
    const std::string text = zq::format("8 Bit Float Value %02x", *static_cast<const uint8_t*>(value));
    return put_text(out, outSize, text.data(), text.size(), "as_FormatFloat");
  } else if (need == 2) {
    uint16_t w;
    std::memcpy(&w, value, 2);
    const std::string text = zq::format("16 Bit Float Value %04x", w);
    return put_text(out, outSize, text.data(), text.size(), "as_FormatFloat");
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
    char text[48];
    size_t len = 0;
    if (std::isinf(d) || std::isnan(d)) {
      const bool neg = is64 ? (bits >> 63) != 0 : (b32 >> 31) != 0;
      const bool quiet = is64 ? ((bits >> 51) & 1) != 0 : ((b32 >> 22) & 1) != 0;
      const bool ind = is64 ? bits == kNegIndefinite64 : b32 == kNegIndefinite32;
      const char* special = special_text(neg, std::isinf(d), quiet, ind);
      len = std::strlen(special);
      std::memcpy(text, special, len);
      if (format & QX_MOD_FLOAT_EXP) {
        const size_t decimals = is64 ? 16 : 8;
        const size_t have = len - static_cast<size_t>(std::strchr(special, '.') - special) - 1;
        for (size_t i = have; i < decimals; ++i) text[len++] = '0';
        std::memcpy(text + len, "e+000", 5);
        len += 5;
      }
    } else {
      len = float_text(text, d, is64, bits, format, b32);
    }
    return put_text(out, outSize, text, len, "as_FormatFloat");
  }
  return put_text(out, outSize, "0.0", 3, "as_FormatFloat");
}

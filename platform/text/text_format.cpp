// The one printf-style formatter of both widths (rules in text.h) and the
// CRT-style entry points over it. Float digits come from digits17
// (text_float.cpp).
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "platform/text/text.h"
#include "platform/text/text_format_impl.h"
#include "platform/text/utf.h"

namespace zq::fmt {

namespace {

// The parsed flags, width, precision and length of one conversion; format_core fills a fresh one
// for each '%', and format_float builds one with only width and precision set.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, hash = false;
  int width = 0;
  // -1 means no precision was given: put_float then uses 6, put_integer adds no leading zeros and
  // put_text cuts nothing.
  int prec = -1;
  // 8 for hh, 16 for h, 64 for ll, j, z, t and I64, pointer width for a bare I; put_integer cuts
  // the raw argument to this size, and VaSource reads a long long above 32.
  int bits = 32;      // integer size
  char size_mod = 0;  // 'h', 'l' or 'w' for texts and characters; 0 = none
};

// Widths and precisions, from the format or from '*', saturate here so they always fit an int.
constexpr int kLimit = INT_MAX;

// ---------------------------------------------------------------------------
// Floats: a decimal digit string with the exponent of its first digit. Finite
// values carry 17 significant digits (as the original runtime produced them);
// the special values carry their text ("1#INF") and round like digits.
struct Dec {
  // Digit text with no terminator; a special value's text such as "1#SNAN" is stored here as if it
  // were digits.
  char d[40];
  int n = 0;    // digits held; 0 = the value zero
  int exp = 0;  // d[0] stands at 10^exp
};

// The 17 digits of a finite value, rounded already to `keep` significant
// digits when keep(exp) says how many; the digits after the kept ones are
// zeros, so the layouts' own rounding keeps them as they are.
template <class Keep>
void dec_from_double(double v, Keep keep, Dec& out) {
  // digits17 gives the value's 17 significant digits as an integer and the exponent of the first;
  // round17 then cuts them to keep(exp) digits, so the layouts find the digits already rounded.
  int exp = 0;
  uint64_t whole = digits17(v, &exp);
  // keep is asked only for a nonzero value; zero leaves n at 0.
  const long long k = whole != 0 ? keep(exp) : 0;
  if (whole != 0) whole = round17(whole, &exp, k);
  out.exp = exp;
  out.n = 0;
  if (whole == 0) return;
  text17(whole, out.d);
  // k is limited to 1..17, so at most 17 digits are held and at least one whenever the rounded
  // value is nonzero.
  out.n = static_cast<int>(std::clamp(k, 1LL, 17LL));
}

// With exp 0 the text rounds like digits: %.2f of infinity keeps 3 units "1#I", the dropped 'N' is
// at least '5', so 'I' becomes 'J' and lay_fixed prints "1.#J".
void dec_special(const char* text, Dec& out) {
  out.n = 0;
  for (const char* p = text; *p; ++p) out.d[out.n++] = *p;
  out.exp = 0;
}

// Keeps k significant digits, rounding half up on the digit text.
void dec_round(Dec& v, long long k) {
  // k >= n keeps everything; k < 0 leaves the value zero. With k 0, 0.6 (digits "6", exp -1, as
  // %.0f asks with k = -1+1+0) rounds up to "1" at exp 0.
  if (v.n == 0 || k >= v.n) return;
  if (k < 0) {
    v.n = 0;
    return;
  }
  // Only the first dropped digit decides; the digits after it are never looked at.
  bool up = v.d[k] >= '5';
  v.n = static_cast<int>(k);
  if (!up) {
    while (v.n > 0 && v.d[v.n - 1] == '0') --v.n;
    if (v.n == 0) v.exp = 0;
    return;
  }
  // The carry drops trailing nines instead of writing zeros: "1299" kept to 3 becomes "13" at the
  // same exp, that is 1300.
  int i = static_cast<int>(k) - 1;
  while (i >= 0 && v.d[i] == '9') --i;
  // All kept digits were nines: "99" of 99.6 kept to 2 becomes "1" with exp one higher, that is
  // 100.
  if (i < 0) {
    v.d[0] = '1';
    v.n = 1;
    v.exp += 1;
    return;
  }
  v.d[i] = static_cast<char>(v.d[i] + 1);
  v.n = i + 1;
}

// A float's text: `zeros` trailing zeros stand between head and tail (the
// exponent), so that a huge precision is counted, never built. The head
// holds at most the 309 integer digits of the largest double, the point and
// the fraction down to the 17th digit of the smallest.
struct FloatText {
  char head[680];
  size_t hn = 0;
  // Number of '0's between head and tail; they are written by fill, so %.100000f stores none of
  // them.
  size_t zeros = 0;
  // The exponent text: the e character, a sign and at least three digits, for example "e+308".
  char tail[8];
  size_t tn = 0;
  void push(char c) { head[hn++] = c; }
  // Byte by byte: the digits were just stored in pairs, and a wider load of
  // them would wait for those stores.
  void put(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) head[hn + i] = s[i];
    hn += n;
  }
  void put_zeros(size_t n) {
    std::memset(head + hn, '0', n);
    hn += n;
  }
};

// Writes p fraction digits; rounding at k = exp+1+p keeps digits down to 10^-p. For 3.14159 with p
// 2: k 3 gives "314", the integer part "3", the point, last = 2, before = 0, then "14", zeros 0,
// so "3.14".
void lay_fixed(FloatText& t, Dec& v, int p, bool hash) {
  // A zero value passes k 0, which dec_round returns from at once because n is 0.
  dec_round(v, v.n == 0 ? 0 : static_cast<long long>(v.exp) + 1 + p);
  // Below 1 (exp < 0) the integer part is the single digit '0'.
  if (v.n == 0 || v.exp < 0) {
    t.push('0');
  } else {
    // the integer digits, zeros past the digits held
    const size_t ints = static_cast<size_t>(v.exp) + 1;
    // For 1.5e20 (digits "15", exp 20): held 2 writes "15" and put_zeros adds the other 19 integer
    // digits.
    const size_t held = std::min(ints, static_cast<size_t>(v.n));
    t.put(v.d, held);
    t.put_zeros(ints - held);
  }
  // '#' keeps the point even with no fraction digits, so %#.0f of 3 prints "3.".
  if (p > 0 || hash) t.push('.');
  if (v.n == 0) {
    t.zeros = static_cast<size_t>(p);
    return;
  }
  // Fraction digit m (1-based) stands at 10^-m, index exp + m (a zero before
  // the first digit). Written up to the last digit held, counted after it.
  const long last = std::min(static_cast<long>(p), static_cast<long>(v.n) - 1 - v.exp);
  if (last >= 1) {
    const long before = std::clamp(-static_cast<long>(v.exp) - 1, 0L, last);
    t.put_zeros(static_cast<size_t>(before));
    t.put(v.d + v.exp + 1 + before, static_cast<size_t>(last - before));
  }
  // When no fraction digit is held, last is below 1 and all p places are counted: 1500 with p 2
  // gives last -2 and zeros 2, so "1500.00".
  t.zeros = static_cast<size_t>(p - std::max(last, 0L));
}

// Exponents get at least three digits: 5 prints "e+005", -12 prints "e-012", 308 prints "e+308".
void put_exponent(FloatText& t, int e, char echar) {
  char* s = t.tail;
  size_t n = 0;
  s[n++] = echar;
  s[n++] = e < 0 ? '-' : '+';
  unsigned u = static_cast<unsigned>(e < 0 ? -e : e);
  if (u < 100) s[n++] = '0';
  if (u < 10) s[n++] = '0';
  // At most four units come before the digits, so the digits always fit tail; tn is measured from
  // its start.
  auto r = std::to_chars(s + n, t.tail + sizeof t.tail, u);
  t.tn = static_cast<size_t>(r.ptr - s);
}

// p digits after the first, so p+1 significant digits. 12345 with p 2 rounds to "123" at exp 4:
// "1", ".", "23", then "e+004".
void lay_exp(FloatText& t, Dec& v, int p, bool hash, char echar) {
  dec_round(v, static_cast<long long>(p) + 1);
  // Zero prints a '0' and exponent 0: %e gives "0.000000e+000".
  t.push(v.n ? v.d[0] : '0');
  if (p > 0 || hash) t.push('.');
  // n - 1 is -1 for zero, so held is clamped to 0 and all p places become counted zeros.
  const int held = std::max(0, std::min(p, v.n - 1));  // digits after the first
  t.put(v.d + 1, static_cast<size_t>(held));
  t.zeros = static_cast<size_t>(p - held);
  // The exponent is read after rounding: 9.99 with p 1 rounds to "1" at exp 1, giving "1.0e+001".
  put_exponent(t, v.n ? v.exp : 0, echar);
}

// p significant digits, rounded before the style is chosen. 0.0001234 with p 6 has x = -4, so
// fixed with 6-1+4 = 9 places: "0.000123400", trimmed below to "0.0001234".
void lay_general(FloatText& t, Dec& v, int p, bool hash, char echar) {
  // A precision of 0 counts as 1.
  if (p == 0) p = 1;
  dec_round(v, p);
  // After rounding: 999999.5 with p 6 becomes "1" at exp 6, x equals p, so the exponent style
  // prints "1e+006".
  int x = v.n ? v.exp : 0;
  if (x < -4 || x >= p)
    lay_exp(t, v, p - 1, hash, echar);
  else
    lay_fixed(t, v, p - 1 - x, hash);
  // '#' keeps the trailing zeros and the point.
  if (hash) return;
  // no trailing zeros, and no point without digits after it
  t.zeros = 0;
  const char* dot = static_cast<const char*>(std::memchr(t.head, '.', t.hn));
  if (!dot) return;
  const size_t at = static_cast<size_t>(dot - t.head);
  size_t end = t.hn;
  while (end > at + 1 && t.head[end - 1] == '0') --end;
  // Nothing left after the point: "2." becomes "2".
  if (end == at + 1) end = at;
  t.hn = end;
}

// The sign is not part of this text; put_float adds '-' from signbit, so negative infinity prints
// "-1#INF".
const char* special_text(double v) {
  if (std::isinf(v)) return "1#INF";
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const uint64_t quiet = 0x0008000000000000ull;
  const uint64_t mant = bits & 0x000FFFFFFFFFFFFFull;
  if (!(mant & quiet)) return "1#SNAN";
  if ((bits >> 63) && mant == quiet) return "1#IND";
  return "1#QNAN";
}

// ---------------------------------------------------------------------------

template <class Ch>
void pad_and_put(Sink<Ch>& out, const Spec& sp, const char* prefix, size_t plen, const Ch* body, size_t blen,
                 bool zero_pad) {
  // Spaces go before the prefix, zeros between prefix and body, spaces after when '-' is set:
  // width 6, prefix "-", body "42" prints "-00042" with zero_pad and "   -42" without.
  size_t total = plen + blen;
  size_t w = static_cast<size_t>(sp.width);
  size_t pad = w > total ? w - total : 0;
  if (pad && !sp.minus && !zero_pad) out.fill(Ch(' '), pad);
  out.put_ascii(prefix, plen);
  if (pad && !sp.minus && zero_pad) out.fill(Ch('0'), pad);
  out.put(body, blen);
  if (pad && sp.minus) out.fill(Ch(' '), pad);
}

template <class Ch>
void pad_and_put_ascii(Sink<Ch>& out, const Spec& sp, const char* prefix, size_t plen, const char* body, size_t blen,
                       bool zero_pad) {
  // Wide output widens the ASCII body unit by unit: on the stack up to 128 units, in a string
  // above that (integer bodies reach 600).
  if constexpr (sizeof(Ch) == 1) {
    pad_and_put(out, sp, prefix, plen, body, blen, zero_pad);
  } else {
    char16_t small[128];
    if (blen <= 128) {
      for (size_t k = 0; k < blen; ++k) small[k] = static_cast<unsigned char>(body[k]);
      pad_and_put(out, sp, prefix, plen, small, blen, zero_pad);
    } else {
      std::u16string tmp(body, body + blen);
      pad_and_put(out, sp, prefix, plen, tmp.data(), tmp.size(), zero_pad);
    }
  }
}

template <class Ch>
void put_integer(Sink<Ch>& out, const Spec& sp, uint64_t raw, char conv) {
  // The raw bits are cut to sp.bits, and for d and i sign-extended: %hhd of 0xFF is -1.
  bool is_signed = conv == 'd' || conv == 'i';
  uint64_t mag;
  bool neg = false;
  if (is_signed) {
    int64_t v;
    switch (sp.bits) {
      case 8: v = static_cast<int8_t>(raw); break;
      case 16: v = static_cast<int16_t>(raw); break;
      case 32: v = static_cast<int32_t>(raw); break;
      default: v = static_cast<int64_t>(raw); break;
    }
    neg = v < 0;
    // Negating in unsigned arithmetic gives INT64_MIN the magnitude 2^63 without signed overflow.
    mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  } else {
    switch (sp.bits) {
      case 8: mag = static_cast<uint8_t>(raw); break;
      case 16: mag = static_cast<uint16_t>(raw); break;
      case 32: mag = static_cast<uint32_t>(raw); break;
      default: mag = raw; break;
    }
  }
  int base = (conv == 'x' || conv == 'X') ? 16 : conv == 'o' ? 8 : 10;
  char digits[72];
  size_t nd = 0;
  // Zero with precision 0 prints no digits at all: "%.0d" of 0 gives only width padding.
  if (mag != 0 || sp.prec != 0) {
    auto r = std::to_chars(digits, digits + sizeof digits, mag, base);
    nd = static_cast<size_t>(r.ptr - digits);
    if (conv == 'X')
      for (size_t i = 0; i < nd; ++i)
        if (digits[i] >= 'a') digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
  }
  // The precision is a minimum digit count: %.5d of 42 adds 3 zeros, "00042".
  size_t zeros = sp.prec > 0 && static_cast<size_t>(sp.prec) > nd ? static_cast<size_t>(sp.prec) - nd : 0;
  // '#' with octal makes the first digit a 0: 8 prints "010", and 0 with precision 0 prints "0".
  if (conv == 'o' && sp.hash && zeros == 0 && (nd == 0 || digits[0] != '0')) zeros = 1;
  char prefix[3];
  size_t plen = 0;
  if (is_signed) {
    if (neg)
      prefix[plen++] = '-';
    else if (sp.plus)
      prefix[plen++] = '+';
    else if (sp.space)
      prefix[plen++] = ' ';
  } else if (sp.hash && base == 16 && mag != 0) {
    prefix[plen++] = '0';
    prefix[plen++] = conv;
  }
  char body[600];
  if (zeros + nd <= sizeof body) {
    std::memset(body, '0', zeros);
    std::memcpy(body + zeros, digits, nd);
    // The '0' flag pads only without '-' and without a precision, so "%08.3d" of 5 pads with
    // spaces: "     005".
    pad_and_put_ascii(out, sp, prefix, plen, body, zeros + nd, sp.zero && !sp.minus && sp.prec < 0);
  } else {  // a huge precision
    size_t total = plen + zeros + nd;
    size_t w = static_cast<size_t>(sp.width);
    size_t pad = w > total ? w - total : 0;
    if (pad && !sp.minus) out.fill(Ch(' '), pad);
    out.put_ascii(prefix, plen);
    out.fill(Ch('0'), zeros);
    out.put_ascii(digits, nd);
    if (pad && sp.minus) out.fill(Ch(' '), pad);
  }
}

template <class Ch>
void put_float(Sink<Ch>& out, const Spec& sp, double v, char conv) {
  int p = sp.prec < 0 ? 6 : sp.prec;
  // signbit also catches -0.0, which prints "-0.000000", and a NaN with its sign bit set.
  bool neg = std::signbit(v);
  Dec dec;
  if (!std::isfinite(v)) {
    dec_special(special_text(v), dec);
  } else if (conv == 'f' || conv == 'F') {
    // For %f: 0.5 with p 0 has exp -1, so keep is 0 digits.
    dec_from_double(
        std::fabs(v), [p](int exp) { return static_cast<long long>(exp) + 1 + p; }, dec);
  } else if (conv == 'e' || conv == 'E') {
    dec_from_double(
        std::fabs(v), [p](int) { return static_cast<long long>(p) + 1; }, dec);
  } else {
    dec_from_double(
        std::fabs(v), [p](int) { return static_cast<long long>(p == 0 ? 1 : p); }, dec);
  }
  FloatText text;
  switch (conv) {
    case 'f':
    case 'F': lay_fixed(text, dec, p, sp.hash); break;
    case 'e':
    case 'E': lay_exp(text, dec, p, sp.hash, conv); break;
    default: lay_general(text, dec, p, sp.hash, conv == 'G' ? 'E' : 'e'); break;
  }
  char prefix[1] = {0};
  size_t plen = 0;
  if (neg)
    prefix[plen++] = '-';
  else if (sp.plus)
    prefix[plen++] = '+';
  else if (sp.space)
    prefix[plen++] = ' ';
  size_t total = plen + text.hn + text.zeros + text.tn;
  size_t w = static_cast<size_t>(sp.width);
  size_t pad = w > total ? w - total : 0;
  // Unlike integers, a precision does not turn zero padding off.
  bool zero_pad = sp.zero && !sp.minus;
  if (pad && !sp.minus && !zero_pad) out.fill(Ch(' '), pad);
  out.put_ascii(prefix, plen);
  if (pad && zero_pad) out.fill(Ch('0'), pad);
  out.put_ascii(text.head, text.hn);
  out.fill(Ch('0'), text.zeros);
  out.put_ascii(text.tail, text.tn);
  if (pad && sp.minus) out.fill(Ch(' '), pad);
}

// Cuts a text to at most `max` units without splitting a character.
size_t cut_len(const char* s, size_t len, size_t max) {
  // Backs off while s[cut], the first unit dropped, is a UTF-8 continuation byte: "aé" (61 C3 A9)
  // cut to 2 ends on A9, so cut becomes 1 and only "a" is kept.
  if (len <= max) return len;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}
size_t cut_len(const char16_t* s, size_t len, size_t max) {
  if (len <= max) return len;
  size_t cut = max;
  // A kept high surrogate whose low half falls past the cut is dropped too.
  if (cut > 0 && s[cut - 1] >= 0xD800 && s[cut - 1] <= 0xDBFF && s[cut] >= 0xDC00 && s[cut] <= 0xDFFF) --cut;
  return cut;
}

size_t bounded_len(const char* s, size_t max) {
  // Reads no more than max units, finding the terminator if it comes first.
  const void* z = std::memchr(s, 0, max);
  return z ? static_cast<size_t>(static_cast<const char*>(z) - s) : max;
}
size_t bounded_len(const char16_t* s, size_t max) {
  size_t i = 0;
  while (i < max && s[i]) ++i;
  return i;
}

// Drops an incomplete character at the end of a text read up to a precision.
size_t trim_partial(const char* s, size_t len) {
  // Walks back over at most 4 continuation bytes to the lead byte, whose top bits say how many
  // must follow: a text ending in C3 alone drops the C3, while C3 A9 is complete and kept.
  size_t i = len;
  size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  // Nothing but continuation bytes: the length is left as it is.
  if (i == 0) return len;
  unsigned char lead = static_cast<unsigned char>(s[i - 1]);
  size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  return need > back ? i - 1 : len;
}
size_t trim_partial(const char16_t* s, size_t len) {
  return len > 0 && s[len - 1] >= 0xD800 && s[len - 1] <= 0xDBFF ? len - 1 : len;
}

template <class Ch>
void put_text(Sink<Ch>& out, const Spec& sp, const ArgSource::Text& t) {
  // A null text prints "(null)", cut like any text: "%.3s" prints "(nu".
  static constexpr char kNull[] = "(null)";
  const size_t max = sp.prec >= 0 ? static_cast<size_t>(sp.prec) : FmtArg::npos;
  if (!t.s8 && !t.s16) {
    size_t n = max < 6 ? max : 6;
    Ch tmp[6];
    for (size_t k = 0; k < n; ++k) tmp[k] = static_cast<Ch>(kNull[k]);
    pad_and_put(out, sp, "", 0, tmp, n, false);
    return;
  }
  // Reads no further than the precision needs.
  auto src_len = [&](auto* s, size_t bound) {
    // A length given with the argument is used as it is, capped to the bound.
    if (t.len != FmtArg::npos) return t.len < bound ? t.len : bound;
    return bounded_len(s, bound);
  };
  const Ch* own = nullptr;
  if constexpr (sizeof(Ch) == 2)
    own = t.s16;
  else
    own = t.s8;
  if (own) {
    size_t len = src_len(own, max);
    // Only a text cut right at the precision can end inside a character.
    if (max != FmtArg::npos && len == max) len = trim_partial(own, len);
    pad_and_put(out, sp, "", 0, own, len, false);
    return;
  }
  if constexpr (sizeof(Ch) == 2) {
    // Each UTF-16 unit comes from at most three UTF-8 bytes, so max*3+3 bytes give the first max
    // units; the bound becomes npos where that product would overflow size_t.
    size_t bound = max > (SIZE_MAX - 3) / 3 ? FmtArg::npos : max * 3 + 3;
    std::u16string w = utf8_to_utf16(std::string_view(t.s8, src_len(t.s8, bound)));
    pad_and_put(out, sp, "", 0, w.data(), cut_len(w.data(), w.size(), max), false);
  } else {
    // Each UTF-16 unit gives at least one UTF-8 byte, so max units of source are enough for max
    // bytes.
    std::string n = utf16_to_utf8(std::u16string_view(t.s16, src_len(t.s16, max)));
    pad_and_put(out, sp, "", 0, n.data(), cut_len(n.data(), n.size(), max), false);
  }
}

template <class Ch>
void put_char(Sink<Ch>& out, const Spec& sp, uint64_t raw, bool wide_char) {
  constexpr bool own_wide = sizeof(Ch) == 2;
  if (wide_char == own_wide) {
    Ch c = static_cast<Ch>(raw);
    pad_and_put(out, sp, "", 0, &c, 1, false);
    return;
  }
  if constexpr (own_wide) {
    char c = static_cast<char>(raw);
    std::u16string w = c ? utf8_to_utf16(std::string_view(&c, 1)) : std::u16string(1, u'\0');
    pad_and_put(out, sp, "", 0, w.data(), w.size(), false);
  } else {
    char16_t c = static_cast<char16_t>(raw);
    std::string n = c ? utf16_to_utf8(std::u16string_view(&c, 1)) : std::string(1, '\0');
    pad_and_put(out, sp, "", 0, n.data(), n.size(), false);
  }
}

template <class Ch>
void put_pointer(Sink<Ch>& out, const Spec& sp, const void* p) {
  char digits[24];
  uint64_t v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Two uppercase hex digits for each byte of a pointer, zero-filled and with no "0x": 16 digits
  // when pointers are 8 bytes.
  constexpr int n = static_cast<int>(sizeof(void*) * 2);
  for (int i = n - 1; i >= 0; --i) {
    digits[i] = kHex[v & 0xF];
    v >>= 4;
  }
  pad_and_put_ascii(out, sp, "", 0, digits, static_cast<size_t>(n), false);
}

template <class Ch>
bool is_digit(Ch c) {
  return c >= Ch('0') && c <= Ch('9');
}

template <class Ch>
int read_number(const Ch* f, size_t n, size_t& i) {
  int64_t v = 0;
  while (i < n && is_digit(f[i])) {
    v = v * 10 + (f[i] - Ch('0'));
    if (v > kLimit) v = kLimit;
    ++i;
  }
  return static_cast<int>(v);
}

}  // namespace

// Literal runs go out in one put each; every conversion parses flags, width, precision and length
// in that order, then takes its arguments from src one after another, '*' values first.
template <class Ch>
void format_core(Sink<Ch>& out, const Ch* f, size_t n, ArgSource& src) {
  constexpr bool own_wide = sizeof(Ch) == 2;
  size_t i = 0;
  while (i < n) {
    if (f[i] != Ch('%')) {
      size_t j = i;
      while (j < n && f[j] != Ch('%')) ++j;
      out.put(f + i, j - i);
      i = j;
      continue;
    }
    size_t start = i++;
    if (i >= n) break;  // a lone '%' at the end prints nothing
    if (f[i] == Ch('%')) {
      out.put(Ch('%'));
      ++i;
      continue;
    }
    Spec sp;
    // Flags come in any order and may repeat.
    for (; i < n; ++i) {
      Ch c = f[i];
      if (c == Ch('-'))
        sp.minus = true;
      else if (c == Ch('+'))
        sp.plus = true;
      else if (c == Ch(' '))
        sp.space = true;
      else if (c == Ch('0'))
        sp.zero = true;
      else if (c == Ch('#'))
        sp.hash = true;
      else
        break;
    }
    if (i < n && f[i] == Ch('*')) {
      ++i;
      // A negative '*' width sets '-' and uses its magnitude; as int64, INT_MIN negates to
      // 2147483648 and is then capped to kLimit.
      int64_t w = static_cast<int32_t>(src.next_int(32));
      if (w < 0) {
        sp.minus = true;
        w = -w;
      }
      sp.width = static_cast<int>(w > kLimit ? kLimit : w);
    } else {
      sp.width = read_number(f, n, i);
    }
    if (i < n && f[i] == Ch('.')) {
      ++i;
      if (i < n && f[i] == Ch('*')) {
        ++i;
        int32_t p = static_cast<int32_t>(src.next_int(32));
        // A negative '*' precision counts as no precision.
        sp.prec = p < 0 ? -1 : p;
      } else {
        sp.prec = read_number(f, n, i);
      }
    }
    // length
    if (i < n) {
      Ch c = f[i];
      if (c == Ch('h')) {
        ++i;
        sp.size_mod = 'h';
        sp.bits = 16;
        if (i < n && f[i] == Ch('h')) {
          ++i;
          sp.bits = 8;
        }
      } else if (c == Ch('l')) {
        ++i;
        // A single 'l' leaves bits at 32; 'l' and 'w' otherwise only choose wide texts and
        // characters.
        sp.size_mod = 'l';
        if (i < n && f[i] == Ch('l')) {
          ++i;
          sp.bits = 64;
        }
      } else if (c == Ch('w')) {
        ++i;
        sp.size_mod = 'l';
      } else if (c == Ch('L')) {
        ++i;
      } else if (c == Ch('j') || c == Ch('z') || c == Ch('t')) {
        ++i;
        sp.bits = 64;
      } else if (c == Ch('I')) {
        ++i;
        if (i + 1 < n && f[i] == Ch('6') && f[i + 1] == Ch('4')) {
          i += 2;
          sp.bits = 64;
        } else if (i + 1 < n && f[i] == Ch('3') && f[i + 1] == Ch('2')) {
          i += 2;
          sp.bits = 32;
        } else {
          sp.bits = static_cast<int>(sizeof(void*) * 8);
        }
      }
    }
    // A conversion cut off by the end of the format consumes no argument.
    if (i >= n) break;  // a cut-off conversion prints nothing
    Ch conv = f[i++];
    switch (conv) {
      case Ch('d'):
      case Ch('i'):
      case Ch('u'):
      case Ch('x'):
      case Ch('X'):
      case Ch('o'): put_integer(out, sp, src.next_int(sp.bits), static_cast<char>(conv)); break;
      case Ch('c'):
      case Ch('C'): {
        // Without a length, lowercase c takes the output's own width and uppercase C the other: in
        // a char16_t format %c is wide and %C narrow.
        bool wide = sp.size_mod == 'l' ? true : sp.size_mod == 'h' ? false : (conv == Ch('c')) == own_wide;
        put_char(out, sp, src.next_int(32), wide);
        break;
      }
      case Ch('s'):
      case Ch('S'): {
        bool wide = sp.size_mod == 'l' ? true : sp.size_mod == 'h' ? false : (conv == Ch('s')) == own_wide;
        put_text(out, sp, src.next_text(wide));
        break;
      }
      case Ch('p'): put_pointer(out, sp, src.next_ptr()); break;
      // The pointer is still consumed so that later conversions stay aligned with their arguments.
      case Ch('n'): (void)src.next_ptr(); break;  // refused: never written
      case Ch('f'):
      case Ch('F'):
      case Ch('e'):
      case Ch('E'):
      case Ch('g'):
      case Ch('G'): put_float(out, sp, src.next_double(), static_cast<char>(conv)); break;
      // The whole text from '%' is copied, flags and all ("%5q" prints "%5q"), and no argument is
      // consumed.
      default: out.put(f + start, i - start); break;  // unknown: copied as written
    }
  }
}

template void format_core<char>(Sink<char>&, const char*, size_t, ArgSource&);
template void format_core<char16_t>(Sink<char16_t>&, const char16_t*, size_t, ArgSource&);

}  // namespace zq::fmt

// ---------------------------------------------------------------------------
namespace zq {

namespace {
// A result that passed kMaxBuilt is returned as an empty string, never a partial one.
template <class Ch>
std::basic_string<Ch> run_string(const Ch* f, size_t n, fmt::ArgSource& src) {
  std::basic_string<Ch> s;
  s.reserve(n + 32);
  fmt::Sink<Ch> sink;
  sink.str = &s;
  fmt::format_core(sink, f, n, src);
  if (sink.too_long) return {};
  return s;
}

template <class Ch>
int64_t run_buffer(Ch* buf, size_t cap, const Ch* f, va_list ap) {
  fmt::Sink<Ch> sink;
  sink.buf = buf;
  // A null buffer gets capacity 0, so the sink only counts.
  sink.cap = buf ? cap : 0;
  // VaSource works on a va_copy of ap and ends that copy itself, leaving ap for the caller's
  // va_end.
  fmt::VaSource src(ap);
  fmt::format_core(sink, f, std::char_traits<Ch>::length(f), src);
  // The count is the full length even when the buffer held less; above INT_MAX it becomes -1.
  return sink.count > static_cast<uint64_t>(INT_MAX) ? -1 : static_cast<int64_t>(sink.count);
}
}  // namespace

std::string vformat(const char* f, va_list ap) {
  if (!f) return {};
  fmt::VaSource src(ap);
  return run_string(f, std::strlen(f), src);
}
std::u16string vformat(const char16_t* f, va_list ap) {
  if (!f) return {};
  fmt::VaSource src(ap);
  return run_string(f, u16len(f), src);
}
// Arguments missing from the array read as 0 or null.
std::string vformat(std::string_view f, std::span<const FmtArg> args) {
  fmt::ArraySource src(args);
  return run_string(f.data(), f.size(), src);
}
std::u16string vformat(std::u16string_view f, std::span<const FmtArg> args) {
  fmt::ArraySource src(args);
  return run_string(f.data(), f.size(), src);
}

// Writes at most cap chars, adds no terminator and returns the full length; all flags are off, and
// a conv other than f, F, e or E takes the general layout.
size_t format_float(char* out, size_t cap, double v, char conv, int width, int prec) {
  fmt::Sink<char> sink;
  sink.buf = out;
  sink.cap = out ? cap : 0;
  fmt::Spec sp;
  sp.width = width < 0 ? 0 : width;
  sp.prec = prec;
  fmt::put_float(sink, sp, v, conv);
  return static_cast<size_t>(sink.count);
}

int64_t format_to(char* buf, size_t cap, const char* f, va_list ap) { return f ? run_buffer(buf, cap, f, ap) : -1; }
int64_t format_to(char16_t* buf, size_t cap, const char16_t* f, va_list ap) {
  return f ? run_buffer(buf, cap, f, ap) : -1;
}

}  // namespace zq

// ---------------------------------------------------------------------------
// CRT-style entry points.
namespace {

template <class Ch>
int snprintf_like(Ch* buf, size_t count, const Ch* f, va_list ap) {
  // With buf null and count 0 nothing is written, and the result is -1 unless the output is empty.
  if (!f || (!buf && count)) {
    errno = EINVAL;
    return -1;
  }
  int64_t len = zq::format_to(buf, count, f, ap);
  if (len < 0) return -1;
  size_t ulen = static_cast<size_t>(len);
  // The terminator is written only when there is room after the text.
  if (ulen < count) {
    buf[ulen] = Ch(0);
    return static_cast<int>(len);
  }
  // Output of count units or more leaves no terminator; only the exact fit returns its length.
  if (ulen == count) return static_cast<int>(len);  // fits exactly: no terminator, as the original
  return -1;                                        // cut: the first count units, no terminator
}

template <class Ch>
int sprintf_s_like(Ch* buf, size_t size, const Ch* f, va_list ap) {
  // Every failure empties the buffer when it exists, so it never holds a partial text.
  if (!buf || size == 0 || !f) {
    if (buf && size) buf[0] = Ch(0);
    errno = EINVAL;
    return -1;
  }
  int64_t len = zq::format_to(buf, size, f, ap);
  // The text was already written up to size units; emptying it afterwards is what the caller sees.
  if (len < 0 || static_cast<size_t>(len) >= size) {
    buf[0] = Ch(0);
    errno = ERANGE;
    return -1;
  }
  buf[len] = Ch(0);
  return static_cast<int>(len);
}

template <class Ch>
int count_like(const Ch* f, va_list ap) {
  if (!f) {
    errno = EINVAL;
    return -1;
  }
  // A null buffer with capacity 0 only counts.
  int64_t len = zq::format_to(static_cast<Ch*>(nullptr), 0, f, ap);
  return len < 0 ? -1 : static_cast<int>(len);
}

template <class Ch>
int iso_swprintf_like(Ch* buf, size_t count, const Ch* f, va_list ap) {
  if (!buf || count == 0 || !f) {
    errno = EINVAL;
    return -1;
  }
  int64_t len = zq::format_to(buf, count, f, ap);
  // A cut text keeps its first count-1 units and a terminator in the last slot, without setting
  // errno.
  if (len < 0 || static_cast<size_t>(len) >= count) {
    buf[count - 1] = Ch(0);
    return -1;
  }
  buf[len] = Ch(0);
  return static_cast<int>(len);
}

}  // namespace

int _vsnprintf(char* buf, size_t count, const char* fmt, va_list args) { return snprintf_like(buf, count, fmt, args); }
int _snprintf(char* buf, size_t count, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = snprintf_like(buf, count, fmt, ap);
  va_end(ap);
  return r;
}
int _vsnwprintf(char16_t* buf, size_t count, const char16_t* fmt, va_list args) {
  return snprintf_like(buf, count, fmt, args);
}
int _snwprintf(char16_t* buf, size_t count, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = snprintf_like(buf, count, fmt, ap);
  va_end(ap);
  return r;
}
int vsprintf_s(char* buf, size_t size, const char* fmt, va_list args) { return sprintf_s_like(buf, size, fmt, args); }
int sprintf_s(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = sprintf_s_like(buf, size, fmt, ap);
  va_end(ap);
  return r;
}
int vswprintf_s(char16_t* buf, size_t size, const char16_t* fmt, va_list args) {
  return sprintf_s_like(buf, size, fmt, args);
}
int swprintf_s(char16_t* buf, size_t size, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = sprintf_s_like(buf, size, fmt, ap);
  va_end(ap);
  return r;
}
int _vscprintf(const char* fmt, va_list args) { return count_like(fmt, args); }
int _scprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = count_like(fmt, ap);
  va_end(ap);
  return r;
}
int _vscwprintf(const char16_t* fmt, va_list args) { return count_like(fmt, args); }
int _scwprintf(const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = count_like(fmt, ap);
  va_end(ap);
  return r;
}
int vswprintf(char16_t* buf, size_t count, const char16_t* fmt, va_list args) {
  return iso_swprintf_like(buf, count, fmt, args);
}
int swprintf(char16_t* buf, size_t count, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = iso_swprintf_like(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

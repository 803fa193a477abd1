// Float digits for the formatter, and reading float texts in the original
// runtime's forms only (see text.h). The form is checked here;
// std::from_chars turns the checked digits into the value.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/text/text.h"
#include "platform/text/text_format_impl.h"
#include "platform/text/utf.h"

namespace {

template <class Ch>
bool blank(Ch c) {
  return c == Ch(' ') || (c >= Ch('\t') && c <= Ch('\r'));
}
template <class Ch>
bool digit(Ch c) {
  return c >= Ch('0') && c <= Ch('9');
}

// Sets every exponent bit plus the payload and sign; the callers here always pass a nonzero
// payload, which makes the result a NaN.
double make_nan(bool neg, uint64_t payload_bits) {
  uint64_t bits = 0x7FF0000000000000ull | payload_bits | (neg ? 0x8000000000000000ull : 0);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

template <class Ch>
bool match(const Ch* p, const Ch* end, const char* word) {
  for (; *word; ++word, ++p)
    if (p >= end || *p != Ch(*word)) return false;
  return true;
}

template <class Ch>
zq::ParsedDouble parse(const Ch* s, size_t n) {
  zq::ParsedDouble r;
  const Ch* end = s + n;
  const Ch* p = s;
  while (p < end && blank(*p)) ++p;
  bool neg = false;
  if (p < end && (*p == Ch('+') || *p == Ch('-'))) neg = *p++ == Ch('-');

  // The special texts the original runtime prints.
  if (match(p, end, "1.#")) {
    struct Special {
      const char* word;
      double value;
    };
    const Special specials[] = {
        {"INF", neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity()},
        // a negative QNAN keeps a payload so that it never reads as the indefinite NaN
        {"QNAN", make_nan(neg, 0x0008000000000000ull | (neg ? 1u : 0u))},
        {"SNAN", make_nan(neg, 0x0000000000000001ull)},
        {"IND", make_nan(neg, 0x0008000000000000ull)},
    };
    for (const Special& sp : specials) {
      if (match(p + 3, end, sp.word)) {
        const Ch* q = p + 3 + std::strlen(sp.word);
        while (q < end && *q == Ch('0')) ++q;  // "1.#INF00" as %f prints it
        r.value = sp.value;
        // used is counted from s, so it includes the skipped blanks and the sign.
        r.used = static_cast<size_t>(q - s);
        return r;
      }
    }
  }

  // digits [. digits] [e|E [sign] digits]; at least one digit in the mantissa
  std::string buf;
  const Ch* q = p;
  int mant_digits = 0;
  bool seen_nonzero = false;
  long long int_digits = 0;  // integer digits from the first non-zero one
  long long frac_zeros = 0;  // zeros after the point before the first non-zero digit
  while (q < end && digit(*q)) {
    buf.push_back(static_cast<char>(*q));
    if (*q != Ch('0')) seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
    ++mant_digits;
    ++q;
  }
  if (q < end && *q == Ch('.')) {
    const Ch* dot = q++;
    buf.push_back('.');
    while (q < end && digit(*q)) {
      buf.push_back(static_cast<char>(*q));
      if (!seen_nonzero) {
        if (*q == Ch('0'))
          ++frac_zeros;
        else
          seen_nonzero = true;
      }
      ++mant_digits;
      ++q;
    }
    // A point with no digit on either side is not a number.
    if (mant_digits == 0) q = dot;
  }
  if (mant_digits == 0) return r;  // no number
  long long exp_value = 0;
  if (q < end && (*q == Ch('e') || *q == Ch('E'))) {
    const Ch* e = q + 1;
    bool eneg = false;
    if (e < end && (*e == Ch('+') || *e == Ch('-'))) eneg = *e++ == Ch('-');
    if (e < end && digit(*e)) {  // "1e" and "1e+" end before the 'e'
      while (e < end && digit(*e)) {
        // Exponent digits stop accumulating at 100000, which keeps exp_value from overflowing; the
        // remaining digits are still consumed.
        if (exp_value < 100000) exp_value = exp_value * 10 + (*e - Ch('0'));
        ++e;
      }
      if (eneg) exp_value = -exp_value;
      q = e;
    }
  }
  // used ends after the exponent only when the exponent had digits; otherwise it ends after the
  // mantissa.
  r.used = static_cast<size_t>(q - s);
  // An all-zero mantissa gives a signed zero whatever the exponent, never a range error; "-0e999"
  // gives -0.0.
  if (!seen_nonzero) {
    r.value = neg ? -0.0 : 0.0;
    return r;
  }
  // Decimal exponent of the first non-zero digit: decides overflow against
  // underflow, and keeps absurd exponents away from from_chars.
  long long magnitude = (int_digits > 0 ? int_digits - 1 : -frac_zeros - 1) + exp_value;
  // Doubles span roughly 1e-324 to 1.8e308, so a first digit beyond ±400 is surely out of range:
  // HUGE_VAL for large values, zero for tiny ones, with the sign applied.
  if (magnitude > 400 || magnitude < -400) {
    r.out_of_range = true;
    r.value = magnitude > 0 ? HUGE_VAL : 0.0;
    if (neg) r.value = -r.value;
    return r;
  }
  // buf already holds the mantissa digits and point; the exponent is appended as 'e' and its
  // decimal text, so "1.5E+3" becomes "1.5e3".
  if (exp_value != 0) {
    buf.push_back('e');
    char tmp[24];
    auto t = std::to_chars(tmp, tmp + sizeof tmp, exp_value);
    buf.append(tmp, t.ptr);
  }
  double v = 0.0;
  auto fc = std::from_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::general);
  // from_chars stores nothing when the value is out of range, so the result is chosen here from
  // the magnitude.
  if (fc.ec == std::errc::result_out_of_range) {
    r.out_of_range = true;
    v = magnitude > 0 ? HUGE_VAL : 0.0;
  } else if (fc.ec != std::errc()) {
    v = 0.0;
  }
  r.value = neg ? -v : v;
  return r;
}

// ---------------------------------------------------------------------------
// The 17 significant digits of a double. Values from 1e-11 up to 1e17 (the
// ones that print in full) are scaled exactly in 128-bit integers: the value
// m * 2^q times 10^(16-e) is m * 5^(16-e) * 2^(q+16-e), rounded half to even
// at the binary point. Others take std::to_chars, which rounds the same way.
constexpr uint64_t kPow5[28] = {1ull,
                                5ull,
                                25ull,
                                125ull,
                                625ull,
                                3125ull,
                                15625ull,
                                78125ull,
                                390625ull,
                                1953125ull,
                                9765625ull,
                                48828125ull,
                                244140625ull,
                                1220703125ull,
                                6103515625ull,
                                30517578125ull,
                                152587890625ull,
                                762939453125ull,
                                3814697265625ull,
                                19073486328125ull,
                                95367431640625ull,
                                476837158203125ull,
                                2384185791015625ull,
                                11920928955078125ull,
                                59604644775390625ull,
                                298023223876953125ull,
                                1490116119384765625ull,
                                7450580596923828125ull};
// Powers of ten up to 10^17; 10^17 is the exclusive bound on 17-digit results.
constexpr uint64_t kPow10u[18] = {1ull,
                                  10ull,
                                  100ull,
                                  1000ull,
                                  10000ull,
                                  100000ull,
                                  1000000ull,
                                  10000000ull,
                                  100000000ull,
                                  1000000000ull,
                                  10000000000ull,
                                  100000000000ull,
                                  1000000000000ull,
                                  10000000000000ull,
                                  100000000000000ull,
                                  1000000000000000ull,
                                  10000000000000000ull,
                                  100000000000000000ull};
constexpr uint64_t k1e17 = kPow10u[17];

// v / 10^e for e in 1..17, each a division by a constant (no divide
// instruction).
uint64_t divide_by_pow10(uint64_t v, int e) {
  switch (e) {
    case 1: return v / kPow10u[1];
    case 2: return v / kPow10u[2];
    case 3: return v / kPow10u[3];
    case 4: return v / kPow10u[4];
    case 5: return v / kPow10u[5];
    case 6: return v / kPow10u[6];
    case 7: return v / kPow10u[7];
    case 8: return v / kPow10u[8];
    case 9: return v / kPow10u[9];
    case 10: return v / kPow10u[10];
    case 11: return v / kPow10u[11];
    case 12: return v / kPow10u[12];
    case 13: return v / kPow10u[13];
    case 14: return v / kPow10u[14];
    case 15: return v / kPow10u[15];
    case 16: return v / kPow10u[16];
    default: return v / kPow10u[17];
  }
}
// Two-character texts "00" to "99" placed back to back; the pair for n starts at 2 * n.
constexpr char kPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
    "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";

// Precision 16 in scientific form gives 17 significant digits, gathered into one integer with the
// point skipped. For example, 1.5e300 gives 15000000000000000 and exp 300.
uint64_t digits_by_to_chars(double v, int* exp) {
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 16);
  // "d.dddddddddddddddde+XX"
  uint64_t whole = 0;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') whole = whole * 10 + static_cast<uint64_t>(*p - '0');
  int e = 0;
  // from_chars accepts no leading '+', so it is skipped; a '-' stays to give the sign.
  if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e);
  *exp = e;
  return whole;
}

// Eight digits of v (below 10^8).
[[gnu::always_inline]] inline void put8(char* o, uint32_t v) {
  // Splits v into two four-digit halves, then each half into two pairs; 12345678 writes "12",
  // "34", "56", "78".
  const uint32_t a = v / 10000, b = v % 10000;
  std::memcpy(o, kPairs + 2 * (a / 100), 2);
  std::memcpy(o + 2, kPairs + 2 * (a % 100), 2);
  std::memcpy(o + 4, kPairs + 2 * (b / 100), 2);
  std::memcpy(o + 6, kPairs + 2 * (b % 100), 2);
}

}  // namespace

namespace zq {
namespace fmt {
// Returns the magnitude as a 17-digit integer with *exp the decimal exponent of its first digit,
// so |v| ≈ whole × 10^(exp − 16). Zero, infinities and NaNs give 0 with exp 0.
uint64_t digits17(double v, int* exp) {
  using u128 = unsigned __int128;
  *exp = 0;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits &= ~(1ull << 63);
  const int biased = static_cast<int>(bits >> 52);
  if (bits == 0 || biased == 0x7FF) return 0;
  // Subnormals, with a biased exponent of 0, go straight to to_chars.
  if (biased != 0) {
    // With the hidden bit restored, a normal value is m × 2^q with m in [2^52, 2^53).
    const uint64_t m = (bits & ((1ull << 52) - 1)) | (1ull << 52);
    const int q = biased - 1075;
    // floor(log10(2^(q+52))): the decimal exponent or one below
    for (int e = ((q + 52) * 315653) >> 20; e >= -11 && e <= 16; ++e) {
      const int j = 16 - e;
      // Since m < 2^53 and 5^27 < 2^63, the product fits in 128 bits.
      const u128 p = static_cast<u128>(m) * kPow5[j];
      // 10^j = 5^j × 2^j, so the power of two merges with q into one shift.
      const int s = q + j;
      u128 x = 0;
      if (s >= 0) {
        x = p << s;
      } else {
        // The right shift drops the fraction: rest is the dropped part and half is its midpoint,
        // so ties round to the even x.
        x = p >> -s;
        const u128 rest = p & ((static_cast<u128>(1) << -s) - 1);
        const u128 half = static_cast<u128>(1) << (-s - 1);
        if (rest > half || (rest == half && (x & 1))) ++x;
      }
      // Fewer than 18 digits means e is the exponent of the first digit; otherwise the loop tries
      // e + 1.
      if (x < k1e17) {
        *exp = e;
        return static_cast<uint64_t>(x);
      }
    }
  }
  // Values outside the exact range, including subnormals, take to_chars.
  return digits_by_to_chars(std::fabs(v), exp);
}

// Rounds whole to keep significant digits, with a first dropped digit of 5 or more rounding up,
// and leaves zeros in the dropped places. For example, 12345000000000000 with keep 3 drops 14
// digits; the remainder 4.5e13 is under 5e13, so the result is 12300000000000000.
uint64_t round17(uint64_t whole, int* exp, long long keep) {
  if (whole == 0 || keep >= 17) return whole;
  // A negative keep rounds everything away, giving zero.
  if (keep < 0) {
    *exp = 0;
    return 0;
  }
  const int drop = static_cast<int>(17 - keep);
  const uint64_t unit = kPow10u[drop];
  uint64_t kept = divide_by_pow10(whole, drop);
  if (whole - kept * unit >= unit / 2) ++kept;  // the first dropped digit is 5 or more
  whole = kept * unit;
  // A result of zero resets the exponent as well.
  if (whole == 0) {
    *exp = 0;
  } else if (whole == kPow10u[17]) {  // carried into a new first digit
    whole = kPow10u[16];
    ++*exp;
  }
  return whole;
}

// Writes whole, which is below 10^17, as exactly 17 digits, leading zeros included and no
// terminator.
void text17(uint64_t whole, char* out) {
  const uint64_t high = whole / 100000000;  // nine digits, then eight
  put8(out, static_cast<uint32_t>(high / 10));
  out[8] = static_cast<char>('0' + high % 10);
  put8(out + 9, static_cast<uint32_t>(whole % 100000000));
}

}  // namespace fmt

uint64_t float_digits17(double v, int* exp) { return fmt::digits17(v, exp); }
uint64_t round_digits17(uint64_t whole, int* exp, long long keep) { return fmt::round17(whole, exp, keep); }
void digits17_text(uint64_t whole, char* out) { fmt::text17(whole, out); }

ParsedDouble parse_double(std::string_view text) { return parse(text.data(), text.size()); }
ParsedDouble parse_double(std::u16string_view text) { return parse(text.data(), text.size()); }
}  // namespace zq

// Null text sets EINVAL and returns 0. Otherwise end is text plus the characters parse consumed,
// and an out-of-range result sets ERANGE while returning HUGE_VAL or zero with its sign.
double zq_strtod(const char* text, char** end) {
  if (!text) {
    if (end) *end = nullptr;
    errno = EINVAL;
    return 0.0;
  }
  zq::ParsedDouble r = zq::parse_double(std::string_view(text));
  if (end) *end = const_cast<char*>(text) + r.used;
  if (r.out_of_range) errno = ERANGE;
  return r.value;
}
double zq_atof(const char* text) { return zq_strtod(text, nullptr); }
// Same contract as zq_strtod, for UTF-16 text.
double wcstod(const char16_t* text, char16_t** end) {
  if (!text) {
    if (end) *end = nullptr;
    errno = EINVAL;
    return 0.0;
  }
  zq::ParsedDouble r = zq::parse_double(zq::u16view(text));
  if (end) *end = const_cast<char16_t*>(text) + r.used;
  if (r.out_of_range) errno = ERANGE;
  return r.value;
}
double _wtof(const char16_t* text) { return wcstod(text, nullptr); }

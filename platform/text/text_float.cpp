// Reading float texts in the original runtime's forms only (see text.h).
// The form is checked here; std::from_chars turns the checked digits into
// the value.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/text/text.h"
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
        if (exp_value < 100000) exp_value = exp_value * 10 + (*e - Ch('0'));
        ++e;
      }
      if (eneg) exp_value = -exp_value;
      q = e;
    }
  }
  r.used = static_cast<size_t>(q - s);
  if (!seen_nonzero) {
    r.value = neg ? -0.0 : 0.0;
    return r;
  }
  // Decimal exponent of the first non-zero digit: decides overflow against
  // underflow, and keeps absurd exponents away from from_chars.
  long long magnitude = (int_digits > 0 ? int_digits - 1 : -frac_zeros - 1) + exp_value;
  if (magnitude > 400 || magnitude < -400) {
    r.out_of_range = true;
    r.value = magnitude > 0 ? HUGE_VAL : 0.0;
    if (neg) r.value = -r.value;
    return r;
  }
  if (exp_value != 0) {
    buf.push_back('e');
    char tmp[24];
    auto t = std::to_chars(tmp, tmp + sizeof tmp, exp_value);
    buf.append(tmp, t.ptr);
  }
  double v = 0.0;
  auto fc = std::from_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::general);
  if (fc.ec == std::errc::result_out_of_range) {
    r.out_of_range = true;
    v = magnitude > 0 ? HUGE_VAL : 0.0;
  } else if (fc.ec != std::errc()) {
    v = 0.0;
  }
  r.value = neg ? -v : v;
  return r;
}

}  // namespace

namespace zq {
ParsedDouble parse_double(std::string_view text) { return parse(text.data(), text.size()); }
ParsedDouble parse_double(std::u16string_view text) { return parse(text.data(), text.size()); }
}  // namespace zq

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

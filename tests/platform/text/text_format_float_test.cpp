// The formatter's float conversions (%f %F %e %E %g %G with every flag, width
// and precision) give exactly the texts of the reference below: the
// implementation that the faster one replaced, kept here verbatim (digits
// from std::to_chars with 17 significant digits, rounded half up on the
// digit text, laid out through std::string).
#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/text/text.h"

namespace {

namespace reference {

// Decimal digits of a magnitude: d holds n ASCII digits with an implied point after the first, so
// the value is d[0].d[1]... times 10^exp; n 0 stands for zero.
struct Dec {
  char d[40];
  int n = 0;
  int exp = 0;
};

// Prints 17 significant digits in scientific form, copies them without the point, reads the
// exponent after 'e' (skipping a '+', which from_chars does not take), and drops trailing zeros;
// e.g. 0.125 prints as "1.2500000000000000e-01" and gives d "125", n 3, exp -1.
void dec_from_double(double v, Dec& out) {
  out.n = 0;
  out.exp = 0;
  // Zero keeps n and exp at 0, the form every layout treats as zero.
  if (v == 0.0) return;
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 16);
  const char* p = buf;
  out.d[out.n++] = *p++;
  if (*p == '.') ++p;
  while (p < r.ptr && *p != 'e') out.d[out.n++] = *p++;
  int e = 0;
  if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e);
  out.exp = e;
  while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
}

// A special's text becomes its digits with exp 0, so rounding and cutting act on it as on numbers:
// for "1#INF" at "%.2f", rounding keeps 3 characters, 'N' is above '5', so 'I' becomes 'J' and the
// output is "1.#J".
void dec_special(const char* text, Dec& out) {
  out.n = 0;
  for (const char* p = text; *p; ++p) out.d[out.n++] = *p;
  out.exp = 0;
}

// Keeps k digits and rounds half up on the text: digit k at '5' or above adds one to digit k-1,
// carrying through '9's; "999" at k 2 carries out of the first digit into "1" with exp raised by
// 1. If there is no round-up, trailing zeros go, and an empty result is zero with exp 0; k below 0
// cuts every digit.
void dec_round(Dec& v, long long k) {
  // Nothing changes when the value is zero or has no more than k digits.
  if (v.n == 0 || k >= v.n) return;
  if (k < 0) {
    v.n = 0;
    return;
  }
  bool up = v.d[k] >= '5';
  v.n = static_cast<int>(k);
  if (!up) {
    while (v.n > 0 && v.d[v.n - 1] == '0') --v.n;
    if (v.n == 0) v.exp = 0;
    return;
  }
  int i = static_cast<int>(k) - 1;
  while (i >= 0 && v.d[i] == '9') --i;
  if (i < 0) {
    v.d[0] = '1';
    v.n = 1;
    v.exp += 1;
    return;
  }
  v.d[i] = static_cast<char>(v.d[i] + 1);
  v.n = i + 1;
}

// Positions outside the stored digits read as '0', both leading ones (j below 0) and those past
// the 17th.
char dec_digit(const Dec& v, long j) { return (j >= 0 && j < v.n) ? v.d[j] : '0'; }

// head is the text before a run of padding zeros, zeros is how many '0's that run holds, and tail
// is what follows it, the exponent.
struct FloatText {
  std::string head;
  size_t zeros = 0;
  std::string tail;
};

void lay_fixed(FloatText& t, Dec v, int p, bool hash) {
  std::string& s = t.head;
  // For zero, k 0 leaves it as it is, since n is already 0.
  dec_round(v, v.n == 0 ? 0 : static_cast<long long>(v.exp) + 1 + p);
  if (v.n == 0 || v.exp < 0) {
    s.push_back('0');
  } else {
    for (long j = 0; j <= v.exp; ++j) s.push_back(dec_digit(v, j));
  }
  if (p > 0 || hash) s.push_back('.');
  if (v.n == 0) {
    t.zeros = static_cast<size_t>(p);
    return;
  }
  long m = 1;
  for (; m <= p; ++m) {
    long j = static_cast<long>(v.exp) + m;
    if (j >= v.n) break;
    s.push_back(dec_digit(v, j));
  }
  // The loop stopped at the first place with no stored digit, so places m to p are zeros: p - m +
  // 1 of them.
  if (m <= p) t.zeros = static_cast<size_t>(p - m + 1);
}

// Writes the sign and at least three exponent digits: 5 becomes "e+005" and 308 "e+308".
void put_exponent(std::string& s, int e, char echar) {
  s.push_back(echar);
  s.push_back(e < 0 ? '-' : '+');
  unsigned u = static_cast<unsigned>(e < 0 ? -e : e);
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  size_t len = static_cast<size_t>(r.ptr - buf);
  if (len < 3) s.append(3 - len, '0');
  s.append(buf, len);
}

// Keeps p+1 significant digits, one before the point, and zero shows as "0" with exponent 0; e.g.
// 1500 (d "15", exp 3) at p 6 gives head "1.5", 5 zeros and tail "e+003".
void lay_exp(FloatText& t, Dec v, int p, bool hash, char echar) {
  std::string& s = t.head;
  dec_round(v, static_cast<long long>(p) + 1);
  s.push_back(v.n ? v.d[0] : '0');
  if (p > 0 || hash) s.push_back('.');
  long m = 1;
  for (; m <= p && m < v.n; ++m) s.push_back(v.d[m]);
  if (m <= p) t.zeros = static_cast<size_t>(p - m + 1);
  put_exponent(t.tail, v.n ? v.exp : 0, echar);
}

// Rounds to p significant digits first, so the style is chosen by the rounded value's exponent x:
// below -4 or at p and above gives exponent style, else fixed with p-1-x places; e.g. 123456789 at
// p 6 rounds to "123457" with exp 8, and 8 >= 6 gives "1.23457e+008".
void lay_general(FloatText& t, Dec v, int p, bool hash, char echar) {
  // A precision of 0 counts as 1 significant digit.
  if (p == 0) p = 1;
  dec_round(v, p);
  int x = v.n ? v.exp : 0;
  if (x < -4 || x >= p)
    lay_exp(t, v, p - 1, hash, echar);
  else
    lay_fixed(t, v, p - 1 - x, hash);
  if (hash) return;
  // Without '#' the counted zeros would all be trailing ones, so they are dropped, and the head's
  // own trailing zeros are trimmed below.
  t.zeros = 0;
  std::string& s = t.head;
  size_t dot = s.find('.');
  if (dot == std::string::npos) return;
  size_t end = s.size();
  while (end > dot + 1 && s[end - 1] == '0') --end;
  // A point left with nothing after it goes as well, so "3.000" becomes "3".
  if (end == dot + 1) end = dot;
  s.erase(end);
}

// Text for a non-finite value, without its sign: infinity, a NaN with the quiet bit clear, a
// negative NaN whose only mantissa bit is the quiet bit, and every other NaN.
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

// prec -1 means no precision was given, which put_float turns into 6.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, hash = false;
  int width = 0;
  int prec = -1;
};

// put_float with its padding, into a string.
std::string put_float(const Spec& sp, double v, char conv) {
  int p = sp.prec < 0 ? 6 : sp.prec;
  // signbit rather than a comparison with 0, so -0.0 and negative NaNs get the '-' too.
  bool neg = std::signbit(v);
  bool finite = std::isfinite(v);
  Dec dec;
  if (finite)
    dec_from_double(std::fabs(v), dec);
  else
    dec_special(special_text(v), dec);
  if (!finite && std::isnan(v)) neg = std::signbit(v);
  FloatText text;
  switch (conv) {
    case 'f':
    case 'F': lay_fixed(text, dec, p, sp.hash); break;
    case 'e':
    case 'E': lay_exp(text, dec, p, sp.hash, conv); break;
    default: lay_general(text, dec, p, sp.hash, conv == 'G' ? 'E' : 'e'); break;
  }
  std::string prefix;
  if (neg)
    prefix = "-";
  else if (sp.plus)
    prefix = "+";
  else if (sp.space)
    prefix = " ";
  // The counted zeros are part of the length, so the width pads against the full text; e.g. width
  // 10 for "-3.142" leaves a pad of 4.
  size_t total = prefix.size() + text.head.size() + text.zeros + text.tail.size();
  size_t w = static_cast<size_t>(sp.width);
  size_t pad = w > total ? w - total : 0;
  // '-' wins over '0': a left-justified text is padded with spaces after it.
  bool zero_pad = sp.zero && !sp.minus;
  std::string out;
  // Spaces go before the sign and zeros after it, so "%08.2f" of -1.5 gives "-0001.50".
  if (pad && !sp.minus && !zero_pad) out.append(pad, ' ');
  out += prefix;
  if (pad && zero_pad) out.append(pad, '0');
  out += text.head;
  out.append(text.zeros, '0');
  out += text.tail;
  if (pad && sp.minus) out.append(pad, ' ');
  return out;
}

}  // namespace reference

// Builds a double from its bit pattern, for the NaNs and denormals in the tables.
double from_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// Writes the spec back as a format string with the flags in the order - + space 0 #; e.g. minus,
// width 8, precision 3 and 'f' give "%-8.3f".
std::string format_of(const reference::Spec& sp, char conv) {
  std::string f = "%";
  if (sp.minus) f += '-';
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.zero) f += '0';
  if (sp.hash) f += '#';
  if (sp.width) f += std::to_string(sp.width);
  if (sp.prec >= 0) f += "." + std::to_string(sp.prec);
  f += conv;
  return f;
}

// Compares the formatter with the reference on one value and format; both
// output widths and the caller's-buffer path (which counts past its end).
::testing::AssertionResult same_text(double v, const reference::Spec& sp, char conv, bool all_paths = false) {
  const std::string f = format_of(sp, conv);
  const std::string want = reference::put_float(sp, v, conv);
  const std::string got = zq::format(f, v);
  if (got != want)
    return ::testing::AssertionFailure() << f << " of " << std::hexfloat << v << ": got \"" << got << "\", reference \""
                                         << want << "\"";
  if (all_paths) {
    const std::u16string wide = zq::format(std::u16string(f.begin(), f.end()), v);
    if (wide != std::u16string(want.begin(), want.end()))
      return ::testing::AssertionFailure() << "wide " << f << " of " << std::hexfloat << v;
    // Into 8 chars, _snprintf must return the length when the text fits and -1 otherwise, and in
    // both cases the first min(length, 8) chars must match.
    char small[8];
    const int n = _snprintf(small, sizeof small, f.c_str(), v);
    const bool fits = want.size() <= sizeof small;
    if ((fits ? n != static_cast<int>(want.size()) : n != -1) ||
        std::memcmp(small, want.data(), std::min(want.size(), sizeof small)) != 0)
      return ::testing::AssertionFailure() << "_snprintf " << f << " of " << std::hexfloat << v;
    // _scprintf only counts, so it must report the full length.
    if (_scprintf(f.c_str(), v) != static_cast<int>(want.size()))
      return ::testing::AssertionFailure() << "_scprintf " << f << " of " << std::hexfloat << v;
  }
  return ::testing::AssertionSuccess();
}

// Specials, zeros, denormals, the limits, every decade from 1e-300 to 1e300
// with its neighbours, values just under a power of ten (the rounding
// carries), exact halves at the 17th digit and at short precisions, and the
// values of floats.
std::vector<double> value_table() {
  std::vector<double> v = {0.0,
                           -0.0,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           from_bits(0x7FF8000000000000ull),  // quiet NaN
                           from_bits(0xFFF8000000000001ull),  // negative quiet NaN
                           from_bits(0x7FF0000000000001ull),  // signalling NaN
                           from_bits(0xFFF0000000000001ull),
                           from_bits(0xFFF8000000000000ull),  // the indefinite NaN
                           std::numeric_limits<double>::denorm_min(),
                           from_bits(0x000FFFFFFFFFFFFFull),  // the largest denormal
                           from_bits(0x0000000123456789ull),
                           from_bits(0x8008000000000000ull),
                           DBL_MIN,
                           DBL_MAX,
                           -DBL_MAX,
                           DBL_EPSILON,
                           0.1,
                           0.125,
                           0.375,
                           2.5,
                           0.5,
                           1.5,
                           9.5,
                           0.95,
                           99.5,
                           999.9995,
                           0.00015,
                           1234.5,
                           123456789.0,
                           1152921504606846976.0,
                           9007199254740993.0,
                           100.000030517578125,  // 18 digits ending in 5: a tie at the 17th
                           100.000091552734375,
                           4503599627370495.5,
                           1e23,
                           5e-324,
                           1.7976931348623157e308,
                           -3.14159,
                           2.0 / 3.0,
                           1.0 / 3.0};
  // Each decade adds 10^e, the negated next double below it, the next double above it, and 9.5
  // times it.
  for (int e = -300; e <= 300; ++e) {
    const double d = std::stod("1e" + std::to_string(e));
    v.push_back(d);
    v.push_back(-std::nextafter(d, 0.0));
    v.push_back(std::nextafter(d, DBL_MAX));
    v.push_back(9.5 * d);
  }
  // Every 7th power of two, from the smallest denormal 2^-1074 up to at most 2^1023.
  for (int e = -1074; e <= 1023; e += 7) v.push_back(std::ldexp(1.0, e));
  const float floats[] = {
      0.1f,   1.5f,       3.14159f, 1e-20f, FLT_MAX, FLT_MIN,  std::numeric_limits<float>::denorm_min(),
      1e-40f, 16777216.f, -7.25f,   1e7f,   1.1e10f, 123.456f, 0.3f};
  for (float f : floats) v.push_back(f);
  return v;
}

const char kConversions[] = {'f', 'F', 'e', 'E', 'g', 'G'};

// The digits and their layout: every precision up to well past the 17
// digits, and long ones, with and without '#'. One test of each conversion,
// so that they run side by side.
class TextFormatFloatPrecision : public ::testing::TestWithParam<char> {};

TEST_P(TextFormatFloatPrecision, EveryPrecisionMatchesTheReference) {
  const char conv = GetParam();
  // -1 means no precision; 60 to 1100 go far past the 17 stored digits, so most of those texts are
  // counted zeros.
  std::vector<int> precisions = {-1, 60, 100, 330, 1100};
  for (int p = 0; p <= 40; ++p) precisions.push_back(p);
  for (double v : value_table())
    for (int p : precisions)
      for (bool hash : {false, true}) {
        reference::Spec sp;
        sp.prec = p;
        sp.hash = hash;
        // Only precision 3 also checks the wide, _snprintf and _scprintf paths.
        ASSERT_TRUE(same_text(v, sp, conv, p == 3));
      }
}

// One instance per conversion letter, each named by its letter.
INSTANTIATE_TEST_SUITE_P(TextFormatFloat, TextFormatFloatPrecision, ::testing::ValuesIn(kConversions),
                         [](const ::testing::TestParamInfo<char>& conv) { return std::string(1, conv.param); });

// Signs, padding and justification: every flag set with several widths.
TEST(TextFormatFloat, EveryFlagAndWidthMatchesTheReference) {
  const double values[] = {0.0,
                           -0.0,
                           1.5,
                           -1.5,
                           1e-5,
                           -123456.789,
                           1e300,
                           -1e-300,
                           9.9999,
                           0.0005,
                           -9e15,
                           DBL_MAX,
                           std::numeric_limits<double>::infinity(),
                           from_bits(0xFFF8000000000000ull),
                           from_bits(0x7FF8000000000000ull)};
  // flags runs from 0 to 31, so its five bits cover every mix of - + space 0 #.
  for (double v : values)
    for (char conv : kConversions)
      for (unsigned flags = 0; flags < 32; ++flags)
        for (int width : {0, 1, 8, 13, 30})
          for (int prec : {-1, 0, 3}) {
            reference::Spec sp;
            sp.minus = flags & 1;
            sp.plus = flags & 2;
            sp.space = flags & 4;
            sp.zero = flags & 8;
            sp.hash = flags & 16;
            sp.width = width;
            sp.prec = prec;
            // Only width 13 also checks the other output paths.
            ASSERT_TRUE(same_text(v, sp, conv, width == 13));
          }
}

// Random bit patterns (every exponent) and random values of everyday size,
// with random formats.
TEST(TextFormatFloat, RandomValuesMatchTheReference) {
  // A fixed seed makes every run check the same values and formats.
  std::mt19937_64 rng(20240518);
  for (int i = 0; i < 60000; ++i) {
    // Each third value is a raw bit pattern (NaNs and infinities included); the next is a 53-bit
    // integer scaled by 2^-113 to 2^6; the one after is a thousandth from -1000 to 1000.
    double v = from_bits(rng());
    if (i % 3 == 1) v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 113);
    if (i % 3 == 2) v = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 1000.0;
    const uint64_t r = rng();
    reference::Spec sp;
    sp.minus = r & 1;
    sp.plus = r & 2;
    sp.space = r & 4;
    sp.zero = r & 8;
    sp.hash = r & 16;
    // Width 0 to 31 and precision -1 to 40 come from separate bit fields of r, and bits 32 up pick
    // the conversion.
    sp.width = static_cast<int>((r >> 8) % 32);
    sp.prec = static_cast<int>((r >> 16) % 42) - 1;
    // Every 16th value also runs through all the output paths.
    ASSERT_TRUE(same_text(v, sp, kConversions[(r >> 32) % 6], i % 16 == 0));
  }
}

}  // namespace

// Float value texts (as_FormatFloat: fixed, exponential and full-digit forms
// of 32- and 64-bit values) are exactly the texts of the reference below:
// the implementation that the faster one replaced, kept here verbatim. It
// formats "%.*e" and "%*.*f" through the platform's formatter and reads each
// text back with as_ParseFloat until one gives the value's bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "comm/core/valueconv.h"
#include "platform/text/text.h"
#include "valueconv_logcapture.h"

namespace {

namespace reference {

// These are the NaN bit patterns that text_of names "-1.#IND", one for each width. Any other NaN
// is named quiet or signalling by its quiet bit.
constexpr uint64_t kNegIndefinite64 = 0xFFF8000000000000ull;
constexpr uint32_t kNegIndefinite32 = 0xFFC00000u;

// memcpy reads the value's bits by copying the representation, with no type-punning cast.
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

// Infinity takes precedence, then the indefinite pattern, then the quiet bit, which picks QNAN
// over SNAN. The indefinite pattern matches only the negative constants above, so it always has a
// minus sign.
const char* special_text(bool neg, bool inf, bool quiet, bool indefinite) {
  if (inf) return neg ? "-1.#INF" : "1.#INF";
  if (indefinite) return "-1.#IND";
  if (quiet) return neg ? "-1.#QNAN" : "1.#QNAN";
  return neg ? "-1.#SNAN" : "1.#SNAN";
}

// True when the text parses at the given width to exactly these bits, so 0.0 and -0.0 differ. A
// 64-bit text that comes back too small counts only with acceptTooSmall; the 32-bit path has no
// such check.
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

// Pads the mantissa with zeros to `decimals` places and never shortens it: "1.25e+02" with 8
// becomes "1.25000000e+02". A text with no dot before the 'e' comes back unchanged.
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

// Raises the digit just before the 'e' by one, carrying into at most two more digits and stepping
// over the dot: "1.299e+00" becomes "1.300e+00".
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

// True for texts such as "-0.000", which show zero whatever the value was.
bool all_zero_text(const std::string& t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return c == '0' || c == '.' || c == '-'; });
}

// The exponential text is made first because the fixed form falls back to it whenever fixed cannot
// show the value.
std::string float_text(double d, bool is64, uint64_t bits, uint16_t format, uint32_t bits32v) {
  const int expDecimals = is64 ? 16 : 8;
  const uint16_t displayWidth = is64 ? 24 : 16;
  char buf[512];

  std::string exp;
  {
    // Precisions 13 to 16 are tried for 64 bits and 5 to 8 for 32. The loop has no break, so the
    // most precise text that reads back wins, and only the last try may read back too small.
    const int first = is64 ? 13 : 5;
    std::string mostPrecise;
    for (int k = 0; k < 4; ++k) {
      const int prec = first + k;
      sprintf_s(buf, sizeof buf, "%.*e", prec, d);
      mostPrecise = buf;
      if (reads_back(buf, is64, bits, k == 3)) exp = fill_exp(buf, expDecimals);
    }
    // When no precision reads back, the most precise text with its last digit raised is used if
    // that reads back, and the unraised text otherwise.
    if (exp.empty()) {
      const std::string bumped = bump_last_digit(mostPrecise);
      exp = fill_exp(reads_back(bumped.c_str(), is64, bits, true) ? bumped : mostPrecise, expDecimals);
    }
  }
  if (format & QX_MOD_FLOAT_EXP) return exp;

  const double a = std::fabs(d);
  // n is the count of integer digits and the field width; dec is the places left of 17 or 9
  // significant digits. For example, 123.456 gives n 3 and dec 14, so precisions 11 to 14 are
  // tried, and any value below 1 gives n 0 and dec 17.
  int n = 0, dec = 0;
  // Large values get a fixed width and precision instead: 1 and 7 for 64 bits from 1e16 up, and 8
  // and 1 for 32 bits from 1e7 up.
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
  // For these 32-bit patterns, selected by the upper 16 bits with nonzero lower 16 bits, no fixed
  // precision is tried. The zero text is set, and the check below returns the exponential text
  // because such a value is never zero.
  if (!is64 && lo != 0 && (hi < 0x3089 || (hi >= 0xD018 && hi <= 0xFF7F))) {
    fixed = "0.000000000";
  } else {
    // The search ends at the first precision from dec - 3 to dec whose text reads back; if none
    // does, the last text stays.
    for (int prec = std::max(1, dec - 3); prec <= std::max(1, dec); ++prec) {
      sprintf_s(buf, sizeof buf, "%*.*f", n, prec, d);
      fixed = buf;
      if (reads_back(buf, is64, bits, true)) break;
    }
  }
  // A text wider than the display (24 or 16) or showing zero for a nonzero value gives way to the
  // exponential text.
  if (fixed.size() > displayWidth || (all_zero_text(fixed) && d != 0)) return exp;

  const size_t dot = fixed.find('.');
  if (dot != std::string::npos) {
    if (format & QX_MOD_FLOAT_DIGITS) {
      // Digits exclude the dot and any sign: "-2.5" has 2, so the digits form pads it to
      // "-2.5000000000000000" for 64 bits.
      const size_t digits = fixed.size() - (fixed[0] == '-' ? 2 : 1);
      const size_t want = is64 ? 18 : 10;
      if (digits < want) fixed.append(want - digits, '0');
    } else {
      // Trailing zeros are dropped but one digit stays after the dot: "2.500" becomes "2.5" and
      // "3.000" becomes "3.0".
      size_t last = fixed.find_last_not_of('0');
      if (last == dot) ++last;
      fixed.erase(last + 1);
    }
  }
  // A negative zero text such as "-0.0" loses its sign.
  if (fixed[0] == '-' && all_zero_text(fixed)) fixed.erase(0, 1);
  // Zero is exempt from the read-back check because "0.0" would not read back as -0.0's bits.
  if (d != 0 && !reads_back(fixed.c_str(), is64, bits, true)) return exp;
  return fixed;
}

// The text of a 4- or 8-byte value (format size code 3, 4, 10 or 14).
std::string text_of(const void* value, uint16_t format) {
  // Size codes 4 and 14 are 64-bit, and 3 and 10 are 32-bit. A float is widened to double for
  // formatting but read back at 32 bits.
  const uint16_t size = format & 0x0F;
  const bool is64 = size == 4 || size == 14;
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
    std::string text = special_text(neg, std::isinf(d), quiet, ind);
    // "1.#INF" has 4 places after the dot, so for 32 bits it gets 4 zeros: "1.#INF0000e+000".
    if (format & QX_MOD_FLOAT_EXP) {
      const int decimals = is64 ? 16 : 8;
      const int have = static_cast<int>(text.size() - text.find('.') - 1);
      if (have < decimals) text.append(static_cast<size_t>(decimals - have), '0');
      text += "e+000";
    }
    return text;
  }
  return float_text(d, is64, bits, format, b32);
}

}  // namespace reference

class FloatTexts : public ::testing::Test {
 protected:
  // Resetting the log means each test sees only the conversion warnings from its own calls.
  void SetUp() override { convlog::reset(); }
};

double from_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
float from_bits32(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// The formats: both size codes of each width, each with the plain, the
// exponential, the full-digit form and both modifiers.
const uint16_t kMods[] = {0, QX_MOD_FLOAT_EXP, QX_MOD_FLOAT_DIGITS, QX_MOD_FLOAT_EXP | QX_MOD_FLOAT_DIGITS};

::testing::AssertionResult same_text(const void* value, uint16_t format) {
  char out[64];
  // Codes 3 and 10 take a 4-byte value, and all other codes take 8.
  const uint32_t size = (format & 0x0F) == 3 || (format & 0x0F) == 10 ? 4 : 8;
  const uint16_t n = as_FormatFloat(out, value, format, sizeof out, size);
  const std::string want = reference::text_of(value, format);
  // Both the text and the returned length must match the reference.
  if (std::string(out) != want || n != want.size()) {
    uint64_t bits = 0;
    std::memcpy(&bits, value, size);
    return ::testing::AssertionFailure() << "format 0x" << std::hex << format << " bits 0x" << bits << ": got \"" << out
                                         << "\", reference \"" << want << "\"";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_double(double d) {
  // Two size codes times four modifier sets make eight formats, and the check stops at the first
  // mismatch.
  for (uint16_t m : kMods)
    for (uint16_t size : {4, 14}) {
      auto r = same_text(&d, static_cast<uint16_t>(QX_RADIX_FLOAT | size | m));
      if (!r) return r;
    }
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult same_float(float f) {
  for (uint16_t m : kMods)
    for (uint16_t size : {3, 10}) {
      auto r = same_text(&f, static_cast<uint16_t>(QX_RADIX_FLOAT | size | m));
      if (!r) return r;
    }
  return ::testing::AssertionSuccess();
}

// Specials, zeros, denormals, the limits, every decade from 1e-300 to 1e300
// with its neighbours and the values between that print with the most and
// fewest digits.
TEST_F(FloatTexts, TableOfDoublesMatchesTheReference) {
  std::vector<double> v = {0.0,
                           -0.0,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           from_bits(0x7FF8000000000000ull),
                           from_bits(0xFFF8000000000001ull),
                           from_bits(0x7FF0000000000001ull),
                           from_bits(0xFFF0000000000001ull),
                           from_bits(0xFFF8000000000000ull),
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           from_bits(0x000FFFFFFFFFFFFFull),
                           from_bits(0x0000000123456789ull),
                           DBL_MIN,
                           -DBL_MIN,
                           DBL_MAX,
                           -DBL_MAX,
                           0.1,
                           0.2,
                           0.3,
                           1.0 / 3,
                           2.0 / 3,
                           123.456,
                           -2.5,
                           100.000030517578125,
                           4503599627370495.5,
                           9007199254740993.0,
                           9999999999999998.0,
                           1e16,
                           -1e17,
                           123456789012345678.0,
                           1e19,
                           1e23,
                           0.000123,
                           1e-17,
                           9.999999999999999e-18};
  for (int e = -300; e <= 300; ++e) {
    // Each power of ten is parsed from text so it is the nearest double to that decimal. With it
    // go the negated neighbour toward zero, the neighbour above, and 3.7 times the power.
    const double d = std::stod("1e" + std::to_string(e));
    v.push_back(d);
    v.push_back(-std::nextafter(d, 0.0));
    v.push_back(std::nextafter(d, DBL_MAX));
    v.push_back(3.7 * d);
  }
  // Every third power of two, from the smallest denormal 2^-1074 up to 2^1023.
  for (int e = -1074; e <= 1023; e += 3) v.push_back(std::ldexp(1.0, e));
  for (double d : v) ASSERT_TRUE(same_double(d));
}

TEST_F(FloatTexts, TableOfFloatsMatchesTheReference) {
  std::vector<float> v = {0.0f,
                          -0.0f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          from_bits32(0x7FC00000u),
                          from_bits32(0xFFC00001u),
                          from_bits32(0x7F800001u),
                          from_bits32(0xFFC00000u),
                          std::numeric_limits<float>::denorm_min(),
                          -std::numeric_limits<float>::denorm_min(),
                          from_bits32(0x007FFFFFu),
                          FLT_MIN,
                          FLT_MAX,
                          -FLT_MAX,
                          0.1f,
                          0.3f,
                          1.5f,
                          3.14159f,
                          -7.25f,
                          16777216.f,
                          9999999.f,
                          1e7f,
                          -1e10f,
                          -1.1e10f,
                          1e-9f,
                          1.2e-9f,
                          123.456f};
  for (int e = -45; e <= 38; ++e) {
    const float f = std::strtof(("1e" + std::to_string(e)).c_str(), nullptr);
    v.push_back(f);
    v.push_back(-std::nextafter(f, 0.0f));
    v.push_back(std::nextafter(f, FLT_MAX));
    v.push_back(3.7f * f);
  }
  // Every power of two a float holds, from 2^-149 to 2^127.
  for (int e = -149; e <= 127; ++e) v.push_back(std::ldexp(1.0f, e));
  for (float f : v) ASSERT_TRUE(same_float(f));
}

// Random bit patterns cover every exponent; values of everyday size (a few
// decimals, or any bits in a plant's range) cover the short fixed texts.
TEST_F(FloatTexts, RandomValuesMatchTheReference) {
  // A fixed seed repeats the same values on every run.
  std::mt19937_64 rng(1806);
  for (int i = 0; i < 6000; ++i) {
    ASSERT_TRUE(same_double(from_bits(rng())));
    ASSERT_TRUE(same_float(from_bits32(static_cast<uint32_t>(rng()))));
    // An integer within ±10^7 divided by a power of ten up to 10^8, so at most 8 decimals.
    const double everyday = static_cast<double>(static_cast<int64_t>(rng() % 20000001) - 10000000) /
                            std::pow(10.0, static_cast<double>(rng() % 9));
    ASSERT_TRUE(same_double(everyday));
    ASSERT_TRUE(same_float(static_cast<float>(everyday)));
    // A 53-bit integer scaled by 2^-83 to 2^6, so every magnitude is below 2^59.
    const double ranged = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 90) - 83);
    ASSERT_TRUE(same_double(i % 2 ? ranged : -ranged));
    ASSERT_TRUE(same_float(static_cast<float>(ranged)));
  }
}

// A short output buffer gets the text's head, terminated, and a warning.
TEST_F(FloatTexts, ShortBufferCutsTheText) {
  const double d = 0.1;
  char out[6];
  // With format 0x64 and size 8, "0.1" and its terminator fit in 6 bytes, so nothing is cut or
  // logged.
  EXPECT_EQ(as_FormatFloat(out, &d, 0x64, sizeof out, 8), 3);
  EXPECT_STREQ(out, "0.1");
  EXPECT_EQ(convlog::lines().size(), 0u);
  const double third = 1.0 / 3;
  // The reference text is longer than the buffer, so the first 5 characters are written with the
  // terminator and 5 is returned.
  EXPECT_EQ(as_FormatFloat(out, &third, 0x64, sizeof out, 8), 5);
  EXPECT_STREQ(out, reference::text_of(&third, 0x64).substr(0, 5).c_str());
  EXPECT_NE(convlog::all().find("as_FormatFloat"), std::string::npos);
}

}  // namespace

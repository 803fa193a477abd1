// Value conversion front ends: the format word, statuses and their messages,
// text -> value and value -> text for every data format.
#include "comm/core/valueconv.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "comm/core/numfmt.h"
#include "valueconv_logcapture.h"

namespace {

// Fixture for every test below: it empties the captured log lines and zeroes the checkpoint
// counter before each test, so each count and text checked starts from nothing.
class ValueConv : public ::testing::Test {
 protected:
  void SetUp() override { convlog::reset(); }
};

// As the expectations show, the low nibble of the format word is the size code, the next nibble
// the radix and the high byte the modifiers: 0x02A3 splits into size code 3, radix 0x20 and
// modifiers 0x0200 and returns 1, while 0x01F1 returns 0 and may be given a null modifier pointer.
TEST_F(ValueConv, FormatWordAndSizes) {
  uint16_t size = 0, radix = 0, mods = 0;
  EXPECT_EQ(as_DataFormat(&size, &radix, &mods, 0x02A3), 1);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(radix, 0x20);
  EXPECT_EQ(mods, 0x0200);
  EXPECT_EQ(as_DataFormat(&size, &radix, nullptr, 0x01F1), 0);  // path radix keeps 0x80
  EXPECT_EQ(radix, 0xF0);

  // as_data_size turns a size code into a byte count: 7 gives 1, 14 gives 8 and 12 gives 12. Code
  // 5 gives 0 and fires exactly one checkpoint, which the counter read before and after it pins
  // down.
  EXPECT_EQ(as_data_size(7), 1);
  EXPECT_EQ(as_data_size(14), 8);
  EXPECT_EQ(as_data_size(12), 12);
  EXPECT_EQ(convlog::checkpoints(), 0);
  EXPECT_EQ(as_data_size(5), 0);
  EXPECT_EQ(convlog::checkpoints(), 1);

  // The radix index also reads the modifier bits: 0x10 and 0x70 both index as unsigned, 0x210 as
  // signed because of the 0x200 modifier, 0xF0 as hex and 0 as none.
  EXPECT_EQ(as_RadixIndex(0x10), QX_RI_UNSIGNED);
  EXPECT_EQ(as_RadixIndex(0x210), QX_RI_SIGNED);
  EXPECT_EQ(as_RadixIndex(0x70), QX_RI_UNSIGNED);
  EXPECT_EQ(as_RadixIndex(0xF0), QX_RI_HEX);
  EXPECT_EQ(as_RadixIndex(0x00), QX_RI_NONE);
}

// as_SetError stores the status that as_GetError reads and logs one line per non-zero status. The
// second and third arguments fill the width and sign in the message: size code 7 prints "1 Bit",
// and size code 3 with radix 0x210 prints "32 Bit SIGNED".
TEST_F(ValueConv, StatusMessages) {
  as_SetError(0xFFFE, 2, 0x40);
  EXPECT_EQ(as_GetError(), 0xFFFE);
  as_SetError(0x1234, 1, 0x10);
  as_SetError(0xEFFF, 7, 0x10);
  as_SetError(0xFFFC, 3, 0x210);
  // Status 0 logs nothing but still replaces the stored status, which is why as_GetError reads 0
  // at the end.
  as_SetError(0, 1, 0x10);  // no line
  ASSERT_EQ(convlog::lines().size(), 4u);
  EXPECT_EQ(convlog::lines()[0], "\r\nExpecting HEX.");
  EXPECT_EQ(convlog::lines()[1], "\r\nUnknown Status Code - 0x1234.");
  EXPECT_EQ(convlog::lines()[2], "\r\nWarning: Number Too Large for 1 Bit Word - Using default value.");
  EXPECT_EQ(convlog::lines()[3], "\r\nNumber Too Large for 32 Bit SIGNED word.");
  EXPECT_EQ(as_GetError(), 0);
}

// Copies only the bytes the format's size code covers, at most 8, into a zeroed word. A 1-, 2- or
// 4-byte result is then compared without the 0x5A filler left in the higher bytes of the test
// buffer; size code 12 is capped at 8.
uint64_t read_value(const void* v, uint16_t format) {
  uint64_t x = 0;
  const uint16_t n = as_data_size(format & 0x0F);
  std::memcpy(&x, v, n > 8 ? 8 : n);
  return x;
}

// Text -> value for every integer radix and size, with out-of-range and
// malformed texts. A warning stores the default value; an error stores nothing
// and returns no position.
TEST_F(ValueConv, TextToValueTable) {
  // One row per conversion: the format word, the text, the status expected from as_GetError and
  // the value expected in the size's bytes.
  struct Case {
    uint16_t format;
    const char* text;
    uint16_t status;
    uint64_t value;
  } cases[] = {
      {0x12, "10", 0, 10},
      {0x12, "-5", 0, 5},  // unsigned: a leading '-' is passed over
      {0x11, "255", 0, 255},
      {0x11, "300", 0xEFFD, 255},
      {0x211, "-128", 0, 0x80},
      {0x211, "127", 0, 127},
      {0x211, "128", 0xEFFE, 127},
      {0x211, "-129", 0xEFFC, 127},
      {0x212, "+12", 0, 12},
      {0x212, "-32768", 0, 0x8000},
      {0x212, "32768", 0xEFFE, 32767},
      {0x12, "65536", 0xEFFD, 65535},
      {0x213, "-2147483648", 0, 0x80000000},
      {0x213, "2147483648", 0xEFFE, 0x7FFFFFFF},
      {0x213, "-2147483649", 0xEFFC, 0x7FFFFFFF},
      {0x13, "4294967295", 0, 0xFFFFFFFF},
      {0x13, "4294967296", 0xEFFD, 0xFFFFFFFF},
      {0x14, "18446744073709551615", 0, ~0ull},
      {0x14, "18446744073709551616", 0xEFFD, 0},
      {0x214, "-9223372036854775808", 0, 0x8000000000000000ull},
      {0x21E, "9223372036854775808", 0xEFFE, 0x8000000000000000ull},
      {0x1E, "18446744073709551616", 0xEFFD, ~0ull},
      {0x1E, "184467440737095516150", 0xEFFF, ~0ull},  // longer than 20 characters
      {0x42, "0000", 0, 0},
      {0x42, "ffFF", 0, 0xFFFF},
      {0x42, "0001FFFF", 0xEFFF, 0xFFFF},
      {0x41, "0a", 0, 10},
      {0x43, "DEADBEEF", 0, 0xDEADBEEF},
      {0x44, "1FFFFFFFF", 0, 0x1FFFFFFFFull},
      {0x44, "FFFFFFFFFFFFFFFF", 0, ~0ull},
      {0x44, "10000000000000000", 0xEFFF, ~0ull},
      {0x21, "101", 0, 5},
      {0x21, "111111111", 0xEFFF, 255},
      {0x24, "1000000000000000000000000000000000000000000000000000000000000001", 0, 0x8000000000000001ull},
      {0x31, "377", 0, 255},
      {0x31, "400", 0xEFFF, 255},
      {0x33, "37777777777", 0, 0xFFFFFFFF},
      {0x33, "40000000000", 0xEFFF, 0xFFFFFFFF},
      {0x34, "1777777777777777777777", 0, ~0ull},
      {0x34, "2000000000000000000000", 0xEFFF, 0x7FFFFFFFFFFFFFFFull},
      {0x17, "1", 0, 1},
      {0x17, "2", 0xEFFF, 1},  // BOOL
      // Malformed texts: errors, nothing stored.
      {0x42, "12G", 0xFFFE, 0},
      {0x12, "", 0xFFFE, 0},
      {0x12, "12a", 0xFFFE, 0},
      {0x212, "1-2", 0xFFFE, 0},
      {0x21, "102", 0xFFFE, 0},
      {0x31, "8", 0xFFFE, 0},
      {0x12, " 1", 0xFFFE, 0},
      {0x15, "5", 0x0BAD, 0},  // unknown size code
      {0x81, "1", 0xFFFD, 0},  // not a radix
  };
  // Rows whose status as_IsConvOk accepts (0 and the warnings in the table) must end at the text's
  // terminator and leave the listed value. All other rows must return nullptr and leave the 0x5A
  // pattern whole.
  for (const auto& c : cases) {
    // The trace names the text and the decimal format word, so a failing row can be found in the
    // table.
    SCOPED_TRACE(std::string(c.text) + " format " + std::to_string(c.format));
    uint64_t v = 0x5A5A5A5A5A5A5A5Aull;
    const char* end = as_Get_any(&v, c.text, c.format, sizeof v);
    EXPECT_EQ(as_GetError(), c.status);
    if (as_IsConvOk(c.status)) {
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(*end, '\0');
      EXPECT_EQ(read_value(&v, c.format), c.value);
    } else {
      EXPECT_EQ(end, nullptr);
      EXPECT_EQ(v, 0x5A5A5A5A5A5A5A5Aull);  // untouched
    }
  }
}

// BOOL (size code 7): "2" stores the default 1 and logs the 1-bit warning. Size code 5 is refused
// with nullptr and logs "Unknown Data Size." on its own.
TEST_F(ValueConv, BoolWarningIsLoggedWithBitWidthOne) {
  uint8_t v = 0;
  as_Get_any(&v, "2", 0x17, 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(convlog::all(), "\r\nWarning: Number Too Large for 1 Bit Word - Using default value.");
  convlog::reset();
  EXPECT_EQ(as_Get_any(&v, "1", 0x15, 1), nullptr);
  EXPECT_EQ(convlog::all(), "\r\nUnknown Data Size.");
}

// The ASCII parser never writes more than the value buffer holds.
TEST_F(ValueConv, AsciiIsCutAtTheValueBuffer) {
  // Eight characters into a 4-byte buffer as ASCII (0x51) keep three characters and the
  // terminator, and the cut is logged as a warning.
  auto small = std::make_unique<char[]>(4);
  const char* end = as_Get_any(small.get(), "abcdefgh", 0x51, 4);
  ASSERT_NE(end, nullptr);
  EXPECT_STREQ(small.get(), "abc");
  EXPECT_NE(convlog::all().find("WARNING"), std::string::npos);

  // Called directly, a text that fits is copied whole and leaves status 0.
  char fits[16];
  as_Get_ascii(fits, "tag", 0x01, sizeof fits);
  EXPECT_STREQ(fits, "tag");
  EXPECT_EQ(as_GetError(), 0);

  // Too long for any ASCII value: the default value is stored.
  const std::string longText(257, 'x');
  // 257 characters draws warning 0xEFFF, so the default is written; for this 4-byte buffer that
  // default is all ones.
  uint32_t v = 0;
  as_Get_any(&v, longText.c_str(), 0x53, sizeof v);
  EXPECT_EQ(as_GetError(), 0xEFFF);
  EXPECT_EQ(v, 0xFFFFFFFFu);

  // A value buffer smaller than the value is refused, not overrun.
  auto two = std::make_unique<uint8_t[]>(2);
  // Size code 3 needs 4 bytes. Given 2, the call returns nullptr with the same status 0x0BAD as an
  // unknown size code.
  EXPECT_EQ(as_Get_any(two.get(), "1", 0x13, 2), nullptr);
  EXPECT_EQ(as_GetError(), 0x0BAD);
}

// Path format 0x1F1 stores a leading count byte, here 1, followed by the parsed hex bytes 01, 02
// and 0a.
TEST_F(ValueConv, PathBytesThroughTheFrontEnd) {
  uint8_t v[8] = {};
  ASSERT_NE(as_Get_any(v, "01 02 0a", 0x1F1, sizeof v), nullptr);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 0x01);
  EXPECT_EQ(v[3], 0x0A);
  char out[32];
  // Shown: the word count and the words it counts.
  EXPECT_EQ(as_FormatValue(out, v, 0xF1, sizeof out, sizeof v), 9);
  EXPECT_STREQ(out, "01 01 02 ");
}

// Value -> text: as_FormatValue shows fixed widths, as_ValuetoString marks
// decimals with 'd'; each text of as_ValuetoString parses back to the value.
TEST_F(ValueConv, ValueToTextTableAndBack) {
  // One row per value: the format word, the raw value, the fixed-width text from as_FormatValue
  // and the shorter text from as_ValuetoString.
  struct Case {
    uint16_t format;
    uint64_t value;
    const char* formatted;
    const char* string;
  } cases[] = {
      {0x12, 10, "10", "10d"},
      {0x212, 0xFFD6, "-42", "-42d"},
      {0x1012, 42, "00042", "00042d"},
      {0x14, ~0ull, "18446744073709551615", "18446744073709551615d"},
      {0x21E, 0x8000000000000000ull, "-9223372036854775808", "-9223372036854775808d"},
      {0x41, 0x0A, "0ah", "ah"},
      {0x42, 0x0102, "0102h", "102h"},
      {0x44, 0x1FFFFFFFFull, "00000001ffffffffh", "1ffffffffh"},
      {0x32, 8, "000010o", "10o"},
      {0x34, ~0ull, "1777777777777777777777o", "1777777777777777777777o"},
      {0x21, 5, "00000101b", "101b"},
      {0x23, 0x80000000, "10000000000000000000000000000000b", "10000000000000000000000000000000b"},
      {0x27, 1, "1b", "1b"},
      {0x17, 1, "1", "1d"},
  };
  // Each call returns the length of its text. as_FormatValue pads hex, octal and binary to the
  // full width of the size, while as_ValuetoString drops the leading zeros unless modifier 0x1000
  // keeps them, as with 00042d. Every text carries its radix letter, except for decimal in
  // as_FormatValue.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formatted);
    char out[80];
    EXPECT_EQ(as_FormatValue(out, &c.value, c.format, sizeof out, sizeof c.value), std::strlen(c.formatted));
    EXPECT_STREQ(out, c.formatted);
    EXPECT_EQ(as_ValuetoString(out, &c.value, c.format, sizeof out, sizeof c.value), std::strlen(c.string));
    EXPECT_STREQ(out, c.string);
    // Back: the text without its radix letter.
    std::string text(c.string);
    // Dropping the letter turns "-42d" into "-42", which parses back under 0x212 to 0xFFD6. Only
    // the two bytes of the size are compared.
    text.pop_back();
    uint64_t back = 0;
    ASSERT_NE(as_Get_any(&back, text.c_str(), c.format, sizeof back), nullptr);
    EXPECT_EQ(read_value(&back, c.format), read_value(&c.value, c.format));
  }

  char out[16];
  const char text[] = "tag";
  // For ASCII the returned count includes the terminator, so "tag" gives 4.
  EXPECT_EQ(as_FormatValue(out, text, 0x51, sizeof out, sizeof text), 4);  // counts the terminator
  EXPECT_STREQ(out, "tag");
  uint64_t v = 1;
  EXPECT_EQ(as_FormatValue(out, &v, 0x81, sizeof out, sizeof v), 0);  // not a radix
  EXPECT_STREQ(out, "");
  // The output is cut at its size.
  v = 0xFFFF;
  // An output of 6 bytes holds 5 characters and the terminator: the sixteen ones of 0xFFFF in
  // binary are cut to "11111" and 5 is returned.
  EXPECT_EQ(as_ValuetoString(out, &v, 0x22, 6, sizeof v), 5);
  EXPECT_STREQ(out, "11111");
}

// The float settings read back fixed values. The display width depends only on the size code: 3
// gives 16, 4 gives 24 and any other code 0. The f-format setter changes nothing but logs a
// warning and one checkpoint.
TEST_F(ValueConv, FloatDisplaySettings) {
  uint16_t w = 99, p = 99;
  as_GetFloatFieldWidth(&w);
  EXPECT_EQ(w, 15);
  as_GetFloatFormat_e(&w, &p);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(p, 8);
  as_GetFloatDisplayWidth(&w, 3);
  EXPECT_EQ(w, 16);
  as_GetFloatDisplayWidth(&w, 4);
  EXPECT_EQ(w, 24);
  as_GetFloatDisplayWidth(&w, 2);
  EXPECT_EQ(w, 0);
  as_SetFloatFormat_f(10, 2);
  EXPECT_EQ(convlog::all(), "\r\nWARNING:  as_SetFloatFormat_f() no longer supported!  see Tqz00029668");
  EXPECT_EQ(convlog::checkpoints(), 1);
}

// The raw bits are compared rather than the values, so -0.0 and NaN payloads are told apart where
// == would not.
uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// 0x64 and 0x63 select the float radix with size codes 4 (64-bit) and 3 (32-bit); an explicit
// format can add the 0x4000 or 0x8000 modifier.
std::string float_text(double d, uint16_t format = 0x64) {
  char out[64];
  as_FormatValue(out, &d, format, sizeof out, sizeof d);
  return out;
}
std::string float_text(float f, uint16_t format = 0x63) {
  char out[64];
  as_FormatValue(out, &f, format, sizeof out, sizeof f);
  return out;
}

// As asserted: plain values keep at least one decimal, and -0.0 shows as "0.0". Exponent texts use
// a sign and three digits, with 17 significant digits for doubles and 9 for floats. Modifier
// 0x4000 forces exponent form and 0x8000 forces fixed form. A value whose fixed text would be all
// zeros, like 1e-30, falls back to exponent form.
TEST_F(ValueConv, FloatTextsInTheOriginalForm) {
  EXPECT_EQ(float_text(1.5f), "1.5");
  EXPECT_EQ(float_text(0.1f), "0.1");
  EXPECT_EQ(float_text(0.1), "0.1");
  EXPECT_EQ(float_text(123.456), "123.456");
  EXPECT_EQ(float_text(-2.5), "-2.5");
  EXPECT_EQ(float_text(0.0), "0.0");
  EXPECT_EQ(float_text(-0.0), "0.0");
  EXPECT_EQ(float_text(1e300), "1.0000000000000001e+300");  // three-digit exponent
  EXPECT_EQ(float_text(1e20f), "1.00000002e+020");
  EXPECT_EQ(float_text(1.5f, 0x4063), "1.50000000e+000");
  EXPECT_EQ(float_text(1.5f, 0x8063), "1.500000000");
  EXPECT_EQ(float_text(1.5, 0x8064), "1.50000000000000000");
  EXPECT_EQ(float_text(1e-30), "1.0000000000000001e-030");  // all-zero fixed text
  EXPECT_EQ(float_text(-0.0, 0x8064), "0.00000000000000000");

  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(float_text(inf), "1.#INF");
  EXPECT_EQ(float_text(-inf), "-1.#INF");
  EXPECT_EQ(float_text(static_cast<float>(inf), 0x4063), "1.#INF0000e+000");
  // The sign and payload choose the name. A quiet NaN with the sign set and an empty payload shows
  // as "-1.#IND", other quiet NaNs as "QNAN", and an exponent of all ones with the quiet bit clear
  // as "SNAN".
  struct NaN {
    uint64_t bits;
    const char* text;
  } nans[] = {{0x7FF8000000000000ull, "1.#QNAN"},
              {0xFFF8000000000001ull, "-1.#QNAN"},
              {0x7FF0000000000001ull, "1.#SNAN"},
              {0xFFF8000000000000ull, "-1.#IND"}};
  for (const auto& n : nans) {
    char out[32];
    as_FormatValue(out, &n.bits, 0x64, sizeof out, 8);
    EXPECT_STREQ(out, n.text);
  }
  // The same indefinite pattern at 32 bits: sign set, quiet bit set, empty payload.
  const uint32_t ind32 = 0xFFC00000u;
  char out[32];
  as_FormatValue(out, &ind32, 0x63, sizeof out, 4);
  EXPECT_STREQ(out, "-1.#IND");

  // Floats of 8 and 16 bits have no float text: the raw value is shown in hex after a size label.
  const uint8_t b = 0x0A;
  as_FormatValue(out, &b, 0x61, sizeof out, 1);
  EXPECT_STREQ(out, "8 Bit Float Value 0a");
  const uint16_t w = 0x1234;
  as_FormatValue(out, &w, 0x62, sizeof out, 2);
  EXPECT_STREQ(out, "16 Bit Float Value 1234");
}

// Every float text parses back to the same bits, at both sizes.
TEST_F(ValueConv, FloatTextsReadBack) {
  // Extremes included: DBL_MAX with its sign and DBL_MIN. A text that read back differently would
  // show up as unequal bits.
  const double doubles[] = {0.1,     1.0 / 3,  123456789.123, 1e-300, -2.5e-10,           6.02214076e23,
                            DBL_MAX, -DBL_MAX, DBL_MIN,       1e16,   9007199254740993.0, 42.0};
  for (double d : doubles) {
    const std::string t = float_text(d);
    double back = 0;
    ASSERT_NE(as_Get_float(&back, t.c_str(), 0x04, sizeof back), nullptr) << t;
    EXPECT_EQ(bits_of(back), bits_of(d)) << t;
    EXPECT_EQ(t.find("e+00") == std::string::npos || t.size() > 6, true);
  }
  // 1e-40f lies below FLT_MIN, so a subnormal float must also read back bit for bit.
  const float floats[] = {0.1f, 3.14159f, 1e-20f, FLT_MAX, -FLT_MAX, 1e-40f, 16777216.f, -7.25f, FLT_MIN};
  for (float f : floats) {
    const std::string t = float_text(f);
    float back = 0;
    ASSERT_NE(as_Get_float(&back, t.c_str(), 0x03, sizeof back), nullptr) << t;
    EXPECT_EQ(bits_of(back), bits_of(f)) << t;
  }
}

// Infinities and NaNs read back with warnings whose codes differ by sign and kind, and "1.$" reads
// as +INF. 64-bit overflow stores ±DBL_MAX and underflow stores ±DBL_MIN. 32-bit underflow stores
// the smallest subnormal with the sign, 0x00000001 or 0x80000001.
TEST_F(ValueConv, FloatTextToValueTable) {
  struct Case {
    uint16_t format;
    const char* text;
    uint16_t status;
    uint64_t bits;
  } cases[] = {
      {0x64, "1.5", 0, 0x3FF8000000000000ull},
      {0x64, "-1e+003", 0, bits_of(-1000.0)},
      {0x64, "1.#INF", 0xEFF8, 0x7FF0000000000000ull},
      {0x64, "1.#INF00", 0xEFF8, 0x7FF0000000000000ull},
      {0x64, "1.#INF000000000000e+000", 0xEFF8, 0x7FF0000000000000ull},
      {0x64, "-1.#INF", 0xEFF7, 0xFFF0000000000000ull},
      {0x64, "1.$", 0xEFF8, 0x7FF0000000000000ull},
      {0x64, "1.#QNAN", 0xEFF6, 0x7FF8000000000000ull},
      {0x64, "-1.#QNAN", 0xEFF5, 0xFFF8000000000001ull},
      {0x64, "-1.#IND", 0xEFF4, 0xFFF8000000000000ull},
      {0x64, "1e400", 0xEFFB, bits_of(DBL_MAX)},
      {0x64, "-1e400", 0xEFFA, bits_of(-DBL_MAX)},
      {0x64, "1e-400", 0xEFFA, bits_of(DBL_MIN)},
      {0x64, "-1e-310", 0xEFFA, bits_of(-DBL_MIN)},
      {0x63, "1e-50", 0xEFF9, 0x00000001},
      {0x63, "-1e-50", 0xEFF9, 0x80000001},
      {0x63, "1e39", 0xEFFB, bits_of(FLT_MAX)},
      {0x63, "-1e39", 0xEFFA, bits_of(-FLT_MAX)},
      {0x63, "0.1", 0, bits_of(0.1f)},
      {0x6E, "2.5", 0, bits_of(2.5)},  // 64-bit size code 14
      {0x62, "2.5", 0xEFFF, 0},        // no 16-bit floats
      // Only the original forms are read.
      {0x64, "inf", 0xFFFE, 0},
      {0x64, "nan", 0xFFFE, 0},
      {0x64, "0x1p3", 0xFFFE, 0},
      {0x64, "1.5abc", 0xFFFE, 0},
      {0x64, " 1.5", 0xFFFE, 0},
      {0x64, "", 0xFFFE, 0},
      {0x63, "1,5", 0xFFFE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The 0x5A pattern shows whether a refused text wrote anything.
    uint64_t v = 0x5A5A5A5A5A5A5A5Aull;
    const char* end = as_Get_any(&v, c.text, c.format, sizeof v);
    EXPECT_EQ(as_GetError(), c.status);
    if (as_IsConvOk(c.status)) {
      ASSERT_NE(end, nullptr);
      // Only the size's bytes are compared: for n = 4 the mask is (1 << 32) - 1. The n == 8 branch
      // avoids a shift by 64 bits, which C++ leaves undefined.
      const uint16_t n = as_data_size(c.format & 0x0F);
      EXPECT_EQ(n == 8 ? v : (v & ((1ull << (8 * n)) - 1)), c.bits);
    } else {
      EXPECT_EQ(end, nullptr);
      EXPECT_EQ(v, 0x5A5A5A5A5A5A5A5Aull);
    }
  }
}

// An overflowing double logs three pieces: the warning with the input text, the replacement value
// with its hex bits, and the status message for 64 bits.
TEST_F(ValueConv, FloatReplacementsAreLogged) {
  double v = 0;
  as_Get_float(&v, "1e400", 0x04, sizeof v);
  const std::string log = convlog::all();
  EXPECT_NE(log.find("WARNING: 64 bit FP Overflow **  1e400"), std::string::npos) << log;
  EXPECT_NE(log.find("changing value to **  1.7976931348623157e+308  -->  7fefffff ffffffff"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Warning: FP Number Too Large for 64 Bit Word."), std::string::npos) << log;
}

}  // namespace

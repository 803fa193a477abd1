// Per-radix converters: reply status block, digit conversion, path bytes,
// integer formatters, the DT# text and the log-header date text.
#include "comm/core/numfmt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "valueconv_logcapture.h"

namespace {

// Every test starts with an empty conversion log capture, so checks for logged words such as "cut"
// or "WARNING" see only the text of that test.
class Numfmt : public ::testing::Test {
 protected:
  void SetUp() override { convlog::reset(); }
};

// Copies bytes into a heap buffer of exactly their size (reads past it fail).
std::unique_ptr<uint8_t[]> exact(const std::vector<uint8_t>& b) {
  // An empty input still gets one byte, so the pointer passed on is a real allocation while the
  // length handed over stays 0.
  auto p = std::make_unique<uint8_t[]>(b.size() ? b.size() : 1);
  if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
  return p;
}

// The second byte counts extended status words, so the block is 2 + 2 * count bytes. Count 1 gives
// 4, which fits the 4- and 5-byte replies. Count 0xFF asks for 512 bytes and yields 0. The general
// status byte is still written when the size is 0.
TEST_F(Numfmt, ReplyStatusBlockIsCheckedAgainstTheReplyLength) {
  struct Case {
    std::vector<uint8_t> reply;
    uint8_t general;
    uint16_t size;
  } cases[] = {
      {{0x00, 0x00}, 0x00, 2},
      {{0x1F, 0x01, 0x05, 0x00}, 0x1F, 4},
      {{0x1F, 0x01, 0x05, 0x00, 0xAA}, 0x1F, 4},  // data follows the block
      {{}, 0x00, 0},                              // malformed: empty
      {{0x08}, 0x08, 0},                          // malformed: one byte
      {{0x1F, 0x01, 0x05}, 0x1F, 0},              // extended word cut short
      {{0x00, 0xFF, 0x00, 0x00}, 0x00, 0},        // count far past the end
  };
  for (const auto& c : cases) {
    auto buf = exact(c.reply);
    // Preset to 0xEE so the check below proves the general status is always written, including 0
    // for an empty reply.
    uint8_t gs = 0xEE;
    EXPECT_EQ(as_DecodeReplyStatus(&gs, buf.get(), static_cast<uint32_t>(c.reply.size())), c.size);
    EXPECT_EQ(gs, c.general);
  }
}

TEST_F(Numfmt, ConvertDigitsLimits) {
  struct Case {
    const char* text;
    uint16_t ri;
    uint16_t status;
    uint32_t value;  // checked when status is 0
  } cases[] = {
      {"4294967295", QX_RI_UNSIGNED, 0, 0xFFFFFFFF},
      {"4294967296", QX_RI_UNSIGNED, 0xEFFD, 0},
      {"-1", QX_RI_UNSIGNED, 0xFFFE, 0},
      {"-2147483648", QX_RI_SIGNED, 0, 0x80000000},
      {"-2147483649", QX_RI_SIGNED, 0xEFFC, 0},
      {"2147483648", QX_RI_SIGNED, 0xEFFE, 0},
      {"+17", QX_RI_SIGNED, 0, 17},
      {"FFFFFFFF", QX_RI_HEX, 0, 0xFFFFFFFF},
      {"100000000", QX_RI_HEX, 0xEFFF, 0},
      {"37777777777", QX_RI_OCTAL, 0, 0xFFFFFFFF},
      {"x1", QX_RI_BINARY, 0xFFFE, 0},
  };
  for (const auto& c : cases) {
    uint32_t v = 0;
    // The status is preset to 0x1234 so a success must write 0 itself. The value is compared only
    // on success, since a failed conversion leaves it unchecked.
    uint16_t st = 0x1234;
    as_ConvertDigits(&v, &st, c.text, c.ri);
    EXPECT_EQ(st, c.status) << c.text;
    if (c.status == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // The 64-bit converter follows the same rules: the most negative signed value converts, and one
  // past the unsigned maximum gives the same 0xEFFD as in 32 bits.
  uint64_t v64 = 0;
  uint16_t st = 0;
  as_ConvertDigits64(&v64, &st, "-9223372036854775808", QX_RI_SIGNED);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(v64, 0x8000000000000000ull);
  as_ConvertDigits64(&v64, &st, "18446744073709551616", QX_RI_UNSIGNED);
  EXPECT_EQ(st, 0xEFFD);
}

TEST_F(Numfmt, DigitHelpers) {
  EXPECT_EQ(as_DigitValue('f', 16), 15);
  EXPECT_EQ(as_DigitValue('F', 16), 15);
  EXPECT_EQ(as_DigitValue('8', 8), -1);
  EXPECT_EQ(as_DigitValue('g', 16), -1);
  EXPECT_EQ(as_TextSign("-3"), -1);
  EXPECT_EQ(as_TextSign("3"), 1);
  uint16_t st = 0;
  const char* t = "12G";
  // The returned pointer is the first character that is not a digit of the radix, here 'G' at
  // offset 2, and the status is set to 0xFFFE.
  EXPECT_EQ(as_CheckRadixDigits(&st, t, QX_RI_HEX, 3), t + 2);
  EXPECT_EQ(st, 0xFFFE);
  // A leading minus passes for the signed radix, while letters are refused for the ASCII radix
  // with 0xFFFA.
  as_CheckRadixDigits(&st, "-12", QX_RI_SIGNED, 3);
  EXPECT_EQ(st, 0);
  as_CheckRadixDigits(&st, "abc", QX_RI_ASCII, 3);
  EXPECT_EQ(st, 0xFFFA);
  // Sorting is in rising unsigned order, so 65535 ends up last.
  uint16_t words[] = {5, 1, 65535, 0, 3};
  as_SortWords(words, 5);
  EXPECT_EQ(std::vector<uint16_t>(words, words + 5), (std::vector<uint16_t>{0, 1, 3, 5, 65535}));
  uint16_t n = 0;
  uint64_t def = 0;
  EXPECT_TRUE(as_GetTextLimits(QX_RI_SIGNED, 14, &n, &def));
  EXPECT_EQ(n, 21);
  EXPECT_EQ(def, 0x8000000000000000ull);
  // Only the return value reports whether limits exist; the hexadecimal case with 12 returns
  // false.
  EXPECT_FALSE(as_GetTextLimits(QX_RI_HEX, 12, &n, &def));
}

TEST_F(Numfmt, PathBytes) {
  uint8_t v[8];
  // Filled with 0xCC so any byte the parser does not write stands out.
  std::memset(v, 0xCC, sizeof v);
  uint16_t st = 0xFFFF;
  const char* t = "01 02 0a";
  // Byte 0 receives the word count and the path bytes follow from byte 1. The return points 8
  // characters on, at the end of the text.
  EXPECT_EQ(as_ParsePathBytes(v, &st, t, 0x1F1, sizeof v), t + 8);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(v[0], 1);  // three bytes: one whole word
  EXPECT_EQ(v[1], 0x01);
  EXPECT_EQ(v[2], 0x02);
  EXPECT_EQ(v[3], 0x0A);

  // Stops at a pair that does not convert.
  as_ParsePathBytes(v, &st, "20 6b zz 01", 0x1F1, sizeof v);
  // The two pairs before "zz" are kept, so the count is one word and 0x6B lands at byte 2.
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[2], 0x6B);
  // With no convertible pair at all, the status becomes 0xFFFE.
  as_ParsePathBytes(v, &st, "zz", 0x1F1, sizeof v);
  EXPECT_EQ(st, 0xFFFE);

  // Never writes past the value buffer: 2 path bytes fit in 3.
  auto small = std::make_unique<uint8_t[]>(3);
  // Only the count byte and two path bytes fit in 3 bytes. So 0x11 and 0x22 are stored, the rest
  // is dropped, and the log names the cut.
  as_ParsePathBytes(small.get(), &st, "11 22 33 44", 0x1F1, 3);
  EXPECT_EQ(small[0], 1);
  EXPECT_EQ(small[2], 0x22);
  EXPECT_NE(convlog::all().find("cut"), std::string::npos);
}

// The value always travels as 8 bytes and the output as 128, so only the format code changes
// between cases. The formatter must terminate the text for the returned string.
std::string fmt(uint16_t (*f)(char*, const void*, uint16_t, uint32_t, uint32_t), uint64_t value, uint16_t format) {
  char out[128];
  f(out, &value, format, sizeof out, sizeof value);
  return out;
}

TEST_F(Numfmt, IntegerFormatters) {
  // Each pair of cases differs only in the 0x1000 bit of the format, which adds leading zeros:
  // 0x0102 gives "102" without it and "0102" with it.
  EXPECT_EQ(fmt(as_Format_Hex, 0x0102, 0x42), "102");
  EXPECT_EQ(fmt(as_Format_Hex, 0x0102, 0x1042), "0102");
  EXPECT_EQ(fmt(as_Format_Hex, 0, 0x44), "0");
  EXPECT_EQ(fmt(as_Format_Hex, 0x0A, 0x41), "a");
  EXPECT_EQ(fmt(as_Format_Hex, 1, 0x1047), "01");
  EXPECT_EQ(fmt(as_Format_Octal, 8, 0x31), "10");
  EXPECT_EQ(fmt(as_Format_Octal, 8, 0x1031), "010");
  // All 64 bits set take 22 octal digits, the first being 1 for the top bit alone.
  EXPECT_EQ(fmt(as_Format_Octal, ~0ull, 0x34), "1777777777777777777777");
  EXPECT_EQ(fmt(as_Format_Octal, 1ull << 33, 0x34), "100000000000");
  EXPECT_EQ(fmt(as_Format_Octal, 1, 0x1037), "001");
  EXPECT_EQ(fmt(as_Format_UDecimal, 42, 0x1012), "00042");
  EXPECT_EQ(fmt(as_Format_UDecimal, 0, 0x12), "0");
  EXPECT_EQ(fmt(as_Format_UDecimal, ~0ull, 0x1E), "18446744073709551615");
  // 0xFFD6 read as a signed 16-bit value is -42, and with zero padding the sign stays in front of
  // the zeros.
  EXPECT_EQ(fmt(as_Format_SDecimal, 0xFFD6, 0x212), "-42");
  EXPECT_EQ(fmt(as_Format_SDecimal, 0xFFD6, 0x1212), "-00042");
  // The most negative 64-bit value prints without overflowing its negation.
  EXPECT_EQ(fmt(as_Format_SDecimal, 0x8000000000000000ull, 0x21E), "-9223372036854775808");
  EXPECT_EQ(fmt(as_Format_Binary, 5, 0x21), "101");
  EXPECT_EQ(fmt(as_Format_Binary, 5, 0x1021), "00000101");
  EXPECT_EQ(fmt(as_Format_Binary, 0x0100, 0x22), "100000000");
  EXPECT_EQ(fmt(as_Format_Binary, 1, 0x1027), "00000001");
  EXPECT_EQ(fmt(as_Format_Binary, 0, 0x22), "0");

  // An unsupported size code leaves "0" with length 0 after a checkpoint.
  char out[8];
  uint64_t v = 7;
  EXPECT_EQ(as_Format_UDecimal(out, &v, 0x15, sizeof out, sizeof v), 0);
  EXPECT_STREQ(out, "0");
  EXPECT_GE(convlog::checkpoints(), 1);
}

TEST_F(Numfmt, FormattersCutAtTheOutputSizeAndValueSize) {
  char out[4];
  uint32_t v = 12345;
  // A 4-byte output holds three digits and the terminator, so 12345 is cut to "123". The return
  // counts the three characters and a warning is logged.
  EXPECT_EQ(as_Format_UDecimal(out, &v, 0x13, sizeof out, sizeof v), 3);
  EXPECT_STREQ(out, "123");
  EXPECT_NE(convlog::all().find("WARNING"), std::string::npos);

  // A 1-byte value buffer is too small for a 32-bit value: nothing is read.
  auto one = std::make_unique<uint8_t[]>(1);
  one[0] = 9;
  char big[32];
  // The length 0 shows the value size is checked against the 32-bit width before anything is read.
  EXPECT_EQ(as_Format_UDecimal(big, one.get(), 0x13, sizeof big, 1), 0);

  // Unterminated ASCII value: the copy stops at the value buffer's end.
  auto text = std::make_unique<char[]>(3);
  std::memcpy(text.get(), "abc", 3);
  // The copy ends at the 3-byte value buffer although no terminator is there, and the output is
  // still terminated.
  EXPECT_EQ(as_Format_Ascii(big, text.get(), 0x51, sizeof big, 3), 4);
  EXPECT_STREQ(big, "abc");
}

TEST_F(Numfmt, EPath) {
  const uint8_t path[] = {0x02, 0x20, 0x6B, 0x24, 0x01};
  char out[64];
  // The first byte counts 16-bit words, so 2 words give 4 path bytes plus the count byte. That is
  // 5 bytes, each shown as two hex digits and a space, 15 characters in all.
  EXPECT_EQ(as_Format_EPath(out, path, 0xF1, sizeof out, sizeof path), 15);
  EXPECT_STREQ(out, "02 20 6b 24 01 ");

  // Count 1 followed by a pad byte 0: one more byte is shown.
  const uint8_t padded[] = {0x01, 0x00, 0x91, 0x05};
  as_Format_EPath(out, padded, 0xF1, sizeof out, sizeof padded);
  EXPECT_STREQ(out, "01 00 91 05 ");

  // A word count that claims more than the buffer holds shows only the buffer.
  auto lying = exact({0x7F, 0x20, 0x6B});
  as_Format_EPath(out, lying.get(), 0xF1, sizeof out, 3);
  EXPECT_STREQ(out, "7f 20 6b ");

  // Format 0xF2 is refused: the result is 0, the text is "0" and the named error line is logged.
  EXPECT_EQ(as_Format_EPath(out, path, 0xF2, sizeof out, sizeof path), 0);
  EXPECT_STREQ(out, "0");
  EXPECT_NE(convlog::all().find("ERROR in as_Format_EPath()!"), std::string::npos);
}

std::string dt_text(uint64_t secs) {
  char out[64];
  // Format 0x7E is the form the parser in the next test reads back.
  as_Format_DateTime(out, &secs, 0x7E, sizeof out, sizeof secs);
  return out;
}

TEST_F(Numfmt, DateTimeTextAndRoundTrip) {
  // The text is the DT# date and time with six fraction digits, two spaces, then the seconds as 16
  // hex digits and "h". The second case is a leap day.
  EXPECT_EQ(dt_text(0), "DT#1970-01-01-00:00:00.000000  0000000000000000h");
  EXPECT_EQ(dt_text(951782400), "DT#2000-02-29-00:00:00.000000  0000000038bb0c00h");

  // The seconds cover the first second, hour and day edges, a leap day, and values up to one that
  // needs more than 32 bits. Each must parse back exactly with status 0.
  for (uint64_t secs :
       {0ull, 1ull, 14399ull, 14400ull, 86399ull, 951782400ull, 1700000000ull, 4102444799ull, 32503680000ull}) {
    const std::string text = dt_text(secs);
    // Both outputs are preset so the parser must write each of them.
    uint64_t back = 0xDEAD;
    uint16_t st = 0xFFFF;
    as_ParseDateTime(&back, &st, text.c_str(), 0x7E, sizeof back);
    EXPECT_EQ(st, 0) << text;
    EXPECT_EQ(back, secs) << text;
  }

  // In the clamped case, month 13 becomes 12, day 40 becomes 31, the hour 23, and minutes and
  // seconds 59, so 1609459199 is the last second of 2020. February 31 in 2020 is 2 days past
  // February 29, giving March 2 at 1583107200. Text that is neither a DT# date nor hex digits
  // gives 0xFFF8.
  struct Case {
    const char* text;
    uint16_t status;
    uint64_t value;
  } cases[] = {
      {"DT#2020-01-01-00:00:00", 0, 1577836800},
      {"DT#2020-13-40-25:61:61.123", 0, 1609459199},  // fields clamped
      {"DT#2020-02-31-00:00:00", 0, 1583107200},      // day past the month's end rolls on
      {"DT#1969-12-31-23:59:59", 0, 0},               // before 1970: no time
      {"5f5e100", 0, 100000000},                      // hexadecimal seconds
      {"never", 0xFFF8, 0},
      {"12G4", 0xFFF8, 0},
  };
  for (const auto& c : cases) {
    uint64_t v = 0;
    uint16_t st = 0xABCD;
    as_ParseDateTime(&v, &st, c.text, 0x7E, sizeof v);
    EXPECT_EQ(st, c.status) << c.text;
    if (c.status == 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }

  char out[8];
  // The same 8-byte value size with format 0x73 instead of 0x7E yields only "0" and length 0.
  EXPECT_EQ(as_Format_DateTime(out, "12345678", 0x73, sizeof out, 8), 0);
  EXPECT_STREQ(out, "0");
}

TEST_F(Numfmt, LogHeaderDateText) {
  char out[64];
  // Arguments are year, month from 0, day, weekday from 0 for Sunday (or -1 for none), hour 0 to
  // 23, minute and second. So month 11 is Dec and weekday 4 is Thu.
  as_FormatDateTimeText(out, sizeof out, 2026, 11, 10, 4, 4, 50, 17);
  EXPECT_STREQ(out, "Thu Dec 10, 2026 at 4:50:17 am");
  // Hours are shown on a 12-hour clock: 0 is 12 am, 12 is 12 pm and 23 is 11 pm.
  as_FormatDateTimeText(out, sizeof out, 2026, 0, 1, 4, 0, 5, 9);
  EXPECT_STREQ(out, "Thu Jan 1, 2026 at 12:05:09 am");
  as_FormatDateTimeText(out, sizeof out, 2026, 0, 1, -1, 12, 0, 0);
  EXPECT_STREQ(out, "Jan 1, 2026 at 12:00:00 pm");
  as_FormatDateTimeText(out, sizeof out, 2026, 0, 1, 0, 23, 59, 59);
  EXPECT_STREQ(out, "Sun Jan 1, 2026 at 11:59:59 pm");
  // With every field out of range (year 1899, month 12, day 0, weekday 7, hour 24, minute 60,
  // second 61), each is shown as question marks.
  as_FormatDateTimeText(out, sizeof out, 1899, 12, 0, 7, 24, 60, 61);
  EXPECT_STREQ(out, "??? ??? ??, ???? at ??:??:??");
  // The current time changes, so only its " at " separator is checked.
  const std::string now = as_GetDateTimeText();
  EXPECT_NE(now.find(" at "), std::string::npos);
}

}  // namespace

// The printf-style formatter: the rules where a glibc-style formatter gives
// other text, through both argument paths (C varargs and tagged values).
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/text/text.h"
#include "tests/testlib/zqtest.h"

namespace {

std::string cv8(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  std::string s = zq::vformat(f, ap);
  va_end(ap);
  return s;
}
std::u16string cv16(const char16_t* f, ...) {
  va_list ap;
  va_start(ap, f);
  std::u16string s = zq::vformat(f, ap);
  va_end(ap);
  return s;
}

// Every case runs through the va_list path and the tagged-value path.
#define CHECK8(expected, ...)                                                            \
  do {                                                                                   \
    EXPECT_EQ(cv8(__VA_ARGS__), std::string(expected)) << #__VA_ARGS__;                  \
    EXPECT_EQ(zq::format(__VA_ARGS__), std::string(expected)) << "tagged " #__VA_ARGS__; \
  } while (0)
#define CHECK16(expected, ...)                                                              \
  do {                                                                                      \
    EXPECT_EQ(cv16(__VA_ARGS__), std::u16string(expected)) << #__VA_ARGS__;                 \
    EXPECT_EQ(zq::format(__VA_ARGS__), std::u16string(expected)) << "tagged " #__VA_ARGS__; \
  } while (0)

const double kInf = std::numeric_limits<double>::infinity();
double indefinite() {
  uint64_t bits = 0xFFF8000000000000ull;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

TEST(TextFormat, TextWidthsFollowTheFormatsOwnWidth) {
  const char* n = "n\xC3\xA9";  // "né"
  const char16_t* w = u"w\u00E9";
  CHECK8("n\xC3\xA9|w\xC3\xA9|n\xC3\xA9|w\xC3\xA9|w\xC3\xA9", "%s|%S|%hs|%ls|%ws", n, w, n, w, w);
  CHECK16(u"w\u00E9|n\u00E9|n\u00E9|w\u00E9", u"%s|%S|%hs|%ls", w, n, n, w);
  CHECK8("A|\xC3\xA9|B|\xC3\xA9", "%c|%C|%hc|%lc", 'A', static_cast<int>(u'\u00E9'), 'B', static_cast<int>(u'\u00E9'));
  CHECK16(u"A|n|B|\u00E9", u"%c|%C|%hc|%lc", static_cast<int>(u'A'), 'n', 'B', static_cast<int>(u'\u00E9'));
  // null texts, cut by a precision too
  CHECK8("(null)|(nu|(null)", "%s|%.3s|%S", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr),
         static_cast<const char16_t*>(nullptr));
  CHECK16(u"(null)", u"%s", static_cast<const char16_t*>(nullptr));
  // precision and width count output units; a cut never splits a character
  CHECK8("ab|  abc|abc  |\xC3\xA9", "%.2s|%5s|%-5s|%.3s", "abcdef", "abc", "abc", "\xC3\xA9\xC3\xA9");
  CHECK8("\xC3\xA9", "%.3S", u"\u00E9\u00E9");
}

TEST(TextFormat, IntegerSizesFollowTheOriginalPlatform) {
  // l is 32 bits: a following argument stays in place
  CHECK8("-1 7", "%ld %d", static_cast<int32_t>(-1), 7);
  CHECK8("4294967295|deadbeef|0000abcd", "%lu|%08lx|%08lx", 0xFFFFFFFFu, 0xDEADBEEFu, 0xABCDu);
  CHECK8("-9223372036854775808|18446744073709551615|FFFFFFFFFFFFFFFF|7fffffff00000000", "%I64d|%I64u|%I64X|%I64x",
         std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(),
         std::numeric_limits<uint64_t>::max(), static_cast<int64_t>(0x7fffffff00000000ll));
  CHECK8("-5|5000000000|5000000000|-5", "%I32d|%lld|%Iu|%I64d", -5, 5000000000ll, static_cast<size_t>(5000000000ull),
         static_cast<int64_t>(-5));
  CHECK8("4464|-1|44|ff", "%hd|%hd|%hhu|%hhx", 70000, 0xFFFF, 300, -1);
  // a 64-bit value given to %ld as a tagged value keeps its low 32 bits
  EXPECT_EQ(zq::format("%ld|%lu", int64_t{0x100000005}, int64_t{-1}), "5|4294967295");
}

TEST(TextFormat, FlagsWidthPrecisionAndStar) {
  CHECK8("+5| 5|-0042|0xff|0XFF|010|007||  007|0|ff", "%+d|% d|%05d|%#x|%#X|%#o|%.3d|%.0d|%5.3d|%#x|%x", 5, 5, -42, 255,
         255, 8, 7, 0, 7, 0, 255);
  // negative "*" width left-justifies, negative "*" precision counts as none
  CHECK8("42   |abc|ab|   -7|x    |", "%*d|%.*s|%.*s|%*d|%-*s|", -5, 42, -1, "abc", 2, "abcdef", 5, -7, 5, "x");
  CHECK8("0000000000001234|%|ab", "%p|%%|a%nb", reinterpret_cast<const void*>(0x1234), static_cast<int*>(nullptr));
  CHECK16(u"   42|0000BEEF|-0042", u"%5d|%08X|%05d", 42, 0xBEEFu, -42);
}

// A width or precision may ask for gigabytes: a text past 16 Mi units is
// never built (the result is empty); a caller's buffer is only counted.
TEST(TextFormat, TextsPastTheLimitAreNeverBuilt) {
  constexpr int kLimit = 1 << 24;
  EXPECT_EQ(zq::format("%*d", kLimit, 1).size(), size_t(kLimit));
  CHECK8("", "%*d", kLimit + 1, 1);
  CHECK8("", "ab%2147483647d%2147483647d", 1, 2);
  CHECK8("", "%.2147483647d", 1);
  CHECK16(u"", u"%*s%*s", kLimit, u"", 1, u"");
  EXPECT_EQ(_scprintf("%*d", kLimit + 1, 1), kLimit + 1);
}

TEST(TextFormat, PercentNIsRefusedAndNeverWrites) {
  int n = 7;
  EXPECT_EQ(cv8("a%nb%d", &n, 3), "ab3");
  EXPECT_EQ(zq::format("a%nb%d", &n, 3), "ab3");
  EXPECT_EQ(n, 7);
  char buf[16];
  EXPECT_EQ(_snprintf(buf, sizeof buf, "xy%n", &n), 2);
  EXPECT_EQ(n, 7);
}

TEST(TextFormat, FloatsInTheOriginalRuntimesForm) {
  CHECK8("1.500000|1.500000e+003|1.000000E-010|1e+006|0.0001|1.23457e+008", "%f|%e|%E|%g|%g|%g", 1.5, 1500.0, 1e-10,
         1e6, 0.0001, 123456789.0);
  CHECK8("0|0.000000e+000|1.23e+003|1E-005|3.|1.00000", "%g|%e|%.3g|%G|%#.0f|%#g", 0.0, 0.0, 1234.5, 1e-5, 3.0, 1.0);
  // rounding is half up on the decimal digits (glibc gives 0.12 and 2)
  CHECK8("0.13|3|0.3|10.00", "%.2f|%.0f|%.1f|%.2f", 0.125, 2.5, 0.25, 9.999);
  // digits past the 17th significant one are zeros
  CHECK8("0.10000000000000001000|1152921504606847000.000000", "%.20f|%f", 0.1, 1152921504606846976.0);
  CHECK8("    -3.142|-3.1      |+1.0e+002|-0001.50", "%10.3f|%-10.1f|%+.1e|%08.2f", -3.14159, -3.14159, 100.0, -1.5);
  CHECK8("1.797693e+308|4.940656e-324", "%e|%e", std::numeric_limits<double>::max(),
         std::numeric_limits<double>::denorm_min());
  CHECK16(u"2.500000e+000|0.5", u"%e|%g", 2.5, 0.5);
}

TEST(TextFormat, InfinitiesAndNaNs) {
  const double qnan = std::numeric_limits<double>::quiet_NaN();
  CHECK8("1.#INF00|-1.#INF00|1.#INF00e+000|1.#INF|-1.#INF", "%f|%f|%e|%g|%G", kInf, -kInf, kInf, kInf, -kInf);
  // the precision cuts and rounds the special text like digits
  CHECK8("1.#J|1|1.$|1.#INF|1.#IO", "%.2f|%.0f|%.1f|%.4f|%.3f", kInf, kInf, kInf, kInf, kInf);
  CHECK8("1.#QNAN0|1.#QNAN|-1.#IND00|-1.#IND|-1.#IND00e+000", "%f|%g|%f|%g|%e", qnan, qnan, indefinite(), indefinite(),
         indefinite());
  CHECK8("    1.#INF|+1.#INF", "%10g|%+g", kInf, kInf);
  // what the processor makes of 0/0 is the indefinite NaN
  volatile double zero = 0.0;
  EXPECT_EQ(zq::format("%g", zero / zero), "-1.#IND");
}

TEST(TextFormat, RunTimeFormatsAndUnknownConversions) {
  std::string f = cv8("%%0%dI64u", 10);
  EXPECT_EQ(f, "%010I64u");
  EXPECT_EQ(cv8(f.c_str(), uint64_t{5}), "0000000005");
  CHECK8("%y|5|", "%y|%d|%", 5);
  CHECK8("", "%5");
  // huge widths and precisions are counted, never overflow
  EXPECT_EQ(_scprintf("%.2147483647f", 1.0), -1);
  EXPECT_EQ(_scprintf("%2147483647d%d", 1, 2), -1);
  EXPECT_EQ(_scprintf("%.300e", 1.0), 307);  // "1." 300 digits "e+000"
}

TEST(TextFormat, TaggedArgumentsNeverReadPastTheList) {
  EXPECT_EQ(zq::format("%d|%s|%f|%p"), "0|(null)|0.000000|0000000000000000");
  // an integer given to %s never becomes an address
  EXPECT_EQ(zq::format("%s", 0x1234), "(null)");
  std::string text("abc\0def", 7);
  const std::string expected = "[" + text + "]";
  EXPECT_EQ(zq::format("[%s]", text), expected);
  EXPECT_EQ(zq::format_u16("%s=%d", "k", 1), u"k=1");
  EXPECT_EQ(zq::format_u8(u"%s=%d", u"k", 1), "k=1");
}

TEST(TextFormat, SnprintfTruncation) {
  char buf[8];
  auto reset = [&] { std::memset(buf, 'X', sizeof buf); };
  reset();
  EXPECT_EQ(_snprintf(buf, 5, "%s", "abc"), 3);
  EXPECT_STREQ(buf, "abc");
  reset();
  EXPECT_EQ(_snprintf(buf, 5, "%s", "abcde"), 5);  // fits exactly: no terminator
  EXPECT_EQ(std::string(buf, 6), "abcdeX");
  reset();
  EXPECT_EQ(_snprintf(buf, 5, "%d", 1234567), -1);  // cut, no terminator
  EXPECT_EQ(std::string(buf, 6), "12345X");
  EXPECT_EQ(_scprintf("%d-%s", 12345, "ab"), 8);

  char16_t w[8];
  std::fill(std::begin(w), std::end(w), u'X');
  EXPECT_EQ(_snwprintf(w, 4, u"%S", "abcdef"), -1);
  EXPECT_EQ(std::u16string(w, 5), u"abcdX");
  EXPECT_EQ(_snwprintf(w, 8, u"%d", 42), 2);
  EXPECT_EQ(std::u16string(w), u"42");
  EXPECT_EQ(_scwprintf(u"%s%s", u"ab", u"cd"), 4);
  // the ISO form cuts, terminates and answers -1
  EXPECT_EQ(swprintf(w, 4, u"%s", u"abcdef"), -1);
  EXPECT_EQ(std::u16string(w), u"abc");
  EXPECT_EQ(swprintf(w, 8, u"%d", 7), 1);
}

TEST(TextFormat, SecureFormsNeverOverflow) {
  char buf[8];
  std::memset(buf, 'X', sizeof buf);
  EXPECT_EQ(sprintf_s(buf, 5, "%s", "abcd"), 4);
  EXPECT_STREQ(buf, "abcd");
  std::memset(buf, 'X', sizeof buf);
  errno = 0;
  EXPECT_EQ(sprintf_s(buf, 5, "%s", "abcde"), -1);  // no room for the terminator
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[5], 'X');
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(sprintf_s(nullptr, 5, "%d", 1), -1);
  EXPECT_EQ(sprintf_s(buf, 0, "%d", 1), -1);

  char arr[4];
  EXPECT_EQ(sprintf_s(arr, "%d", 123), 3);
  EXPECT_STREQ(arr, "123");
  EXPECT_EQ(sprintf_s(arr, "%d", 1234), -1);
  EXPECT_EQ(arr[0], '\0');

  char16_t w[4];
  EXPECT_EQ(swprintf_s(w, u"%ls", u"abc"), 3);
  EXPECT_EQ(std::u16string(w), u"abc");
  EXPECT_EQ(swprintf_s(w, 4, u"%s", u"abcd"), -1);
  EXPECT_EQ(w[0], u'\0');
}

}  // namespace

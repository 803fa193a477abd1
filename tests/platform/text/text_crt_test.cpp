// The C runtime's text calls for char16_t and the narrow ones glibc lacks,
// code-page conversion, and reading float texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/system/lasterror.h"
#include "platform/text/text.h"
#include "tests/testlib/zqtest.h"

namespace {

// Maps any int to -1, 0 or 1, so comparison results are checked by sign only; e.g. sign(-37) is
// (0) - (1) = -1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(TextCrt, WideCopyCompareAndSearch) {
  char16_t buf[16];
  EXPECT_EQ(wcslen(u"abc"), 3u);
  EXPECT_EQ(std::u16string(wcscpy(buf, u"ab")), u"ab");
  // Each call works on buf as the previous one left it: "ab" plus "cd" gives "abcd", then only 2
  // units of "efgh" are appended, giving "abcdef".
  EXPECT_EQ(std::u16string(wcscat(buf, u"cd")), u"abcd");
  EXPECT_EQ(std::u16string(wcsncat(buf, u"efgh", 2)), u"abcdef");
  // Filling with 'X' first makes the padding visible: after copying "ab" with n 4, units 2 and 3
  // must be zero and unit 4 must still be 'X', so nothing is written past n.
  std::fill(std::begin(buf), std::end(buf), u'X');
  wcsncpy(buf, u"ab", 4);  // pads with zeros to n
  EXPECT_EQ(std::u16string(buf, 5), std::u16string(u"ab\0\0X", 5));

  const char16_t* s = u"a,b;c,d";
  EXPECT_EQ(wcschr(s, u','), s + 1);
  // Searching for the terminator itself finds it, at index 7 of the 7-unit text.
  EXPECT_EQ(wcschr(s, u'\0'), s + 7);
  EXPECT_EQ(wcsrchr(s, u','), s + 5);
  EXPECT_EQ(wcsstr(s, u"c,"), s + 4);
  EXPECT_EQ(wcsstr(s, u"x"), nullptr);
  // Counts the leading run made only of units from the set: 'a', 'a', 'b', then ',' stops it,
  // giving 3.
  EXPECT_EQ(wcsspn(u"aab,", u"ab"), 3u);
  EXPECT_EQ(wcscspn(s, u";"), 3u);
  EXPECT_EQ(wcspbrk(s, u";,"), s + 1);
  EXPECT_EQ(wcspbrk(s, u"xyz"), nullptr);

  // One row per comparison: cs and ci hold the expected sign with and without case, and n limits
  // how many units are compared.
  struct Cmp {
    const char16_t* a;
    const char16_t* b;
    size_t n;
    int cs;  // wcsncmp
    int ci;  // _wcsnicmp
  };
  // The "abX"/"abY" row with n 2 compares only "ab", so both give 0; the "_" row expects 1 with
  // case but -1 without, since '_' lies between 'A' and 'a' and the caseless compare lowers "A"
  // first.
  const Cmp cases[] = {
      {u"abc", u"abc", 9, 0, 0},
      {u"abc", u"abd", 9, -1, -1},
      {u"abc", u"ab", 9, 1, 1},
      {u"ABC", u"abc", 9, -1, 0},
      {u"abX", u"abY", 2, 0, 0},
      {u"_", u"A", 9, 1, -1},  // compared as lower case, as the original does
      {u"\u00C4RGER", u"\u00E4rger", 9, -1, 0},
      {u"\u0141\u00D3D\u0179", u"\u0142\u00F3d\u017A", 9, -1, 0},
      {u"\uFFFF", u"a", 9, 1, 1},  // units compare unsigned
  };
  for (const Cmp& c : cases) {
    EXPECT_EQ(sign(wcsncmp(c.a, c.b, c.n)), c.cs);
    EXPECT_EQ(sign(_wcsnicmp(c.a, c.b, c.n)), c.ci);
    // An n of 9 is longer than every text here, so only those rows also stand for the unbounded
    // calls wcscmp and _wcsicmp.
    if (c.n == 9) {
      EXPECT_EQ(sign(wcscmp(c.a, c.b)), c.cs);
      EXPECT_EQ(sign(_wcsicmp(c.a, c.b)), c.ci);
    }
  }
}

TEST(TextCrt, CaseFolding) {
  struct Fold {
    char16_t lower, upper;
  };
  // Each pair must map both ways; U+00FF is included because its capital U+0178 lies outside
  // Latin-1.
  const Fold pairs[] = {{u'a', u'A'},           {u'\u00E9', u'\u00C9'}, {u'\u00FF', u'\u0178'}, {u'\u0101', u'\u0100'},
                        {u'\u0142', u'\u0141'}, {u'\u017E', u'\u017D'}, {u'\u0133', u'\u0132'}};
  for (const Fold& f : pairs) {
    EXPECT_EQ(towupper(f.lower), f.upper);
    EXPECT_EQ(towlower(f.upper), f.lower);
  }
  // letters without a same-size partner, and non-letters, stay
  for (char16_t c : {u'\u00DF', u'\u0131', u'\u0130', u'\u00D7', u'\u00F7', u'1', u'\u0410'}) {
    EXPECT_EQ(towupper(c), c);
    EXPECT_EQ(towlower(c), c);
  }
  // _wcsupr and _wcslwr change w in place and return it, so the second call starts from the
  // upper-case text and must give back the exact input; U+00DF stays the same in both.
  char16_t w[] = u"stra\u00DFe \u00E4rger \u0142\u00F3d\u017A";
  EXPECT_EQ(std::u16string(_wcsupr(w)), u"STRA\u00DFE \u00C4RGER \u0141\u00D3D\u0179");
  EXPECT_EQ(std::u16string(_wcslwr(w)), u"stra\u00DFe \u00E4rger \u0142\u00F3d\u017A");
  // narrow texts are UTF-8 and fold the same letters in place
  char n[] =
      "\xC3\xA4"
      "bc \xC3\xBF \xE2\x82\xAC";  // "äbc ÿ €"
  // The letters fold in place and the text keeps its byte length; the last character is expected
  // to stay as it is.
  EXPECT_STREQ(_strupr(n),
               "\xC3\x84"
               "BC \xC5\xB8 \xE2\x82\xAC");
  EXPECT_STREQ(_strlwr(n),
               "\xC3\xA4"
               "bc \xC3\xBF \xE2\x82\xAC");
  // Caseless narrow comparison decodes UTF-8 before folding, so the two-byte capital and small
  // letter compare equal.
  EXPECT_EQ(_stricmp("\xC3\x84"
                     "BC",
                     "\xC3\xA4"
                     "bc"),
            0);
  // As in the wide table, the letter is lowered before comparing, so '_' sorts below "A".
  EXPECT_LT(_stricmp("_", "A"), 0);
  EXPECT_LT(_stricmp("abc", "abd"), 0);
  // Only the first 3 bytes count, so the differing 'x' and 'y' matter only once n is 4.
  EXPECT_EQ(_strnicmp("ABCx", "abcy", 3), 0);
  EXPECT_NE(_strnicmp("ABCx", "abcy", 4), 0);
  // The copies are released with std::free, so the test expects _strdup and _wcsdup to allocate in
  // a way free accepts.
  char* d = _strdup("dup");
  EXPECT_STREQ(d, "dup");
  std::free(d);
  char16_t* wd = _wcsdup(u"dup");
  EXPECT_EQ(std::u16string(wd), u"dup");
  std::free(wd);
}

// Narrow comparison without case decodes UTF-8 as the conversions do: each
// byte of an invalid character (overlong, surrogate, above U+10FFFF, cut
// short, stray) compares as itself, above every character, and never as the
// letter or the byte its bits would spell.
TEST(TextCrt, InvalidUtf8ComparesByteForByte) {
  struct Case {
    const char* a;
    const char* b;
    int ci;
  } cases[] = {
      {"\xC1\x81", "a", 1},                 // overlong "A"
      {"\xC1\x81", "\xC1\x81", 0},          // equals itself
      {"\xF4\x90\x82\x80", "\x80", 1},      // above U+10FFFF is not the stray byte 0x80
      {"\xFF", "\xF4\x8F\xBF\xBF", 1},      // a byte that never leads sorts above U+10FFFF
      {"x\xC3", "X\xC3", 0},                // a character cut short at the end
      {"\xED\xA0\x80", "\xEF\xBF\xBD", 1},  // an encoded surrogate is not U+FFFD
  };
  // Each pair is checked both ways and must give opposite signs, so the order stays antisymmetric
  // even for invalid bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(sign(_stricmp(c.a, c.b)), c.ci) << c.a;
    EXPECT_EQ(sign(_stricmp(c.b, c.a)), -c.ci) << c.a;
  }
}

TEST(TextCrt, IntegerTexts) {
  struct Case {
    const char16_t* text;
    int base;
    int64_t expect32;  // wcstol
    size_t used;
    bool range;
  };
  // used is end minus text: "abc" and "+" have no digits, so end stays at the start and used is 0;
  // "2147483648" clamps to 2147483647 with ERANGE while still consuming all 10 digits.
  const Case cases[] = {
      {u"  -42abc", 10, -42, 5, false},
      {u"0x1F", 16, 31, 4, false},
      {u"0x1F", 0, 31, 4, false},
      {u"010", 0, 8, 3, false},
      {u"0xZ", 16, 0, 1, false},  // the "0" only
      {u"abc", 10, 0, 0, false},
      {u"+", 10, 0, 0, false},
      {u"2147483647", 10, 2147483647, 10, false},
      {u"2147483648", 10, 2147483647, 10, true},
      {u"-2147483648", 10, -2147483647 - 1, 11, false},
      {u"-99999999999999999999", 10, -2147483647 - 1, 21, true},
  };
  for (const Case& c : cases) {
    char16_t* end = nullptr;
    // errno is cleared before each row, so a value left by an earlier row cannot satisfy the range
    // check.
    errno = 0;
    EXPECT_EQ(wcstol(c.text, &end, c.base), c.expect32) << zq::utf16_to_utf8(c.text);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << zq::utf16_to_utf8(c.text);
    EXPECT_EQ(errno == ERANGE, c.range) << zq::utf16_to_utf8(c.text);
  }
  // 4294967295 is the largest 32-bit value and leaves errno at 0; one more clamps to the same
  // value and sets ERANGE; "-1" comes back as 0xFFFFFFFF.
  errno = 0;
  EXPECT_EQ(wcstoul(u"4294967295", nullptr, 10), 0xFFFFFFFFu);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(wcstoul(u"4294967296", nullptr, 10), 0xFFFFFFFFu);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(wcstoul(u"-1", nullptr, 10), 0xFFFFFFFFu);
  EXPECT_EQ(_wcstoi64(u"-9223372036854775808", nullptr, 10), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(_wcstoui64(u"ffffffffffffffff", nullptr, 16), std::numeric_limits<uint64_t>::max());
  // Leading spaces are skipped and the trailing one only ends the number.
  EXPECT_EQ(_wtoi(u" 17 "), 17);
  // _wtol clamps below the 32-bit minimum, so "-3000000000" gives -2147483648.
  EXPECT_EQ(_wtol(u"-3000000000"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(_wtoi64(u"9000000000"), 9000000000ll);
  EXPECT_EQ(_atoi64("-9000000000"), -9000000000ll);
  EXPECT_EQ(_strtoi64("0x10", nullptr, 0), 16);

  // 70 units are enough for any 64-bit value in radix 2: 64 digits, a sign and the terminator.
  char16_t w[70];
  char n[70];
  EXPECT_EQ(std::u16string(_itow(-5, w, 10)), u"-5");
  EXPECT_EQ(std::u16string(_itow(-1, w, 16)), u"ffffffff");  // unsigned outside radix 10
  EXPECT_EQ(std::u16string(_ltow(std::numeric_limits<int32_t>::min(), w, 10)), u"-2147483648");
  EXPECT_EQ(std::u16string(_ultow(0xFFFFFFFFu, w, 10)), u"4294967295");
  EXPECT_EQ(std::u16string(_i64tow(-1, w, 16)), u"ffffffffffffffff");
  EXPECT_EQ(std::u16string(_i64tow(std::numeric_limits<int64_t>::min(), w, 10)), u"-9223372036854775808");
  // 35 in radix 36 is the single digit 'z', the highest one.
  EXPECT_EQ(std::u16string(_ui64tow(35, w, 36)), u"z");
  EXPECT_STREQ(_itoa(255, n, 2), "11111111");
  EXPECT_STREQ(_ltoa(-7, n, 10), "-7");
  EXPECT_STREQ(_ultoa(0xABCu, n, 16), "abc");
  EXPECT_STREQ(_i64toa(-10, n, 10), "-10");
  EXPECT_STREQ(_ui64toa(std::numeric_limits<uint64_t>::max(), n, 10), "18446744073709551615");
}

TEST(TextCrt, MultiByteToWideChar) {
  const char* text = "h\xC3\xA9llo \xF0\x9F\x98\x80";  // "héllo 😀": 11 bytes, 8 units
  struct Case {
    UINT cp;
    DWORD flags;
    const char* src;
    int src_len;
    int dst_len;  // -1: a null output with size 0
    int result;
    DWORD error;  // when result is 0
  };
  // With CP_UTF8 and length -1 the 11 bytes give 8 units plus 1 for the terminator, so 9; with
  // length 11 the terminator is not read, so 8; a 7-unit buffer has no room for the pair of the
  // last character, and the call fails instead of writing half of it.
  const Case cases[] = {
      {CP_UTF8, 0, text, -1, 0, 9, 0},  // the size counts the terminator
      {CP_ACP, 0, text, 11, 0, 8, 0},   // without the terminator
      {CP_THREAD_ACP, MB_PRECOMPOSED, text, 11, 8, 8, 0},
      {CP_UTF8, 0, text, 11, 7, 0, ERROR_INSUFFICIENT_BUFFER},  // the pair does not fit: never cut
      {CP_UTF8, 0, text, -1, 8, 0, ERROR_INSUFFICIENT_BUFFER},  // no room for the terminator
      {CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, 4, 0, ERROR_NO_UNICODE_TRANSLATION},
      {CP_UTF8, 0, "a\xFF", 2, 4, 2, 0},  // U+FFFD without the flag
      {CP_UTF8, MB_PRECOMPOSED, text, 3, 4, 0, ERROR_INVALID_FLAGS},
      {1252, 0, text, 3, 4, 0, ERROR_INVALID_PARAMETER},
      {CP_UTF8, 0, text, 0, 4, 0, ERROR_INVALID_PARAMETER},
      {CP_UTF8, 0, text, -2, 4, 0, ERROR_INVALID_PARAMETER},
      {CP_UTF8, 0, nullptr, 3, 4, 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    char16_t out[16];
    // Filling with '#' lets the check below see whether a failing call wrote anything.
    std::fill(std::begin(out), std::end(out), u'#');
    // Clearing the last error first means a stale code cannot satisfy the error check.
    SetLastError(0);
    int r = MultiByteToWideChar(c.cp, c.flags, c.src, c.src_len, c.dst_len > 0 ? out : nullptr, c.dst_len);
    EXPECT_EQ(r, c.result) << c.cp << " " << c.src_len << " " << c.dst_len;
    if (r == 0) {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(out[0], u'#');  // nothing written on failure
    } else if (c.dst_len > 0 && c.src == text) {
      EXPECT_EQ(std::u16string(out, static_cast<size_t>(r)),
                std::u16string(u"h\u00E9llo \U0001F600").substr(0, static_cast<size_t>(r)));
    }
  }
  // Without MB_ERR_INVALID_CHARS the stray byte becomes one U+FFFD unit, so "a" plus it gives 2.
  char16_t out[4];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF", 2, out, 4), 2);
  EXPECT_EQ(out[1], u'\uFFFD');
}

TEST(TextCrt, WideCharToMultiByte) {
  const char16_t* text = u"h\u00E9 \U0001F600";  // 5 units, 8 bytes
  char out[16];
  // Length -1 counts the terminator: 8 bytes plus 1 gives 9.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 9);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 5, out, 8, nullptr, nullptr), 8);
  EXPECT_EQ(std::string(out, 8), "h\xC3\xA9 \xF0\x9F\x98\x80");
  SetLastError(0);
  // 7 bytes cannot hold the 4-byte last character, so the whole call fails with 0.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 5, out, 7, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // 0xD800 is a high surrogate with no low one after it.
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, out, 16, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  BOOL used = FALSE;
  // With CP_ACP the lone surrogate becomes U+FFFD, 3 bytes in UTF-8, so the total is 1 + 3 + 1 =
  // 5, and used reports the replacement.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, 3, out, 16, "?", &used), 5);  // U+FFFD
  EXPECT_TRUE(used);
  // Passing a used-default pointer with CP_UTF8 fails with ERROR_INVALID_PARAMETER, although
  // CP_ACP accepted it above.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, out, 16, nullptr, &used), 0);  // not for UTF-8
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(TextCrt, ParseDoubleTakesTheOriginalFormsOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;  // NaN: a NaN is expected
    size_t used;
    bool range;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // "1e" and "1e+" consume only the "1" because an exponent needs a digit; "0x1p3" stops after the
  // "0"; "1.#J" takes "1." for 1.0 with 2 used; "0.0000001e-320" is 1e-327, below the smallest
  // denormal, so it gives 0 with the range flag set.
  const Case cases[] = {
      {"1.5", 1.5, 3, false},
      {"  -2.5e3xyz", -2500.0, 8, false},
      {"+.5", 0.5, 3, false},
      {"5.", 5.0, 2, false},
      {"1e", 1.0, 1, false},
      {"1e+", 1.0, 1, false},
      {"1E-2", 0.01, 4, false},
      {"0.000", 0.0, 5, false},
      {"123456789012345678901234567890", 1.2345678901234568e29, 30, false},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1, 57, false},
      // glibc's forms are refused
      {"inf", 0.0, 0, false},
      {"-infinity", 0.0, 0, false},
      {"nan(123)", 0.0, 0, false},
      {"0x1p3", 0.0, 1, false},
      {"1d5", 1.0, 1, false},
      {".", 0.0, 0, false},
      {"-", 0.0, 0, false},
      {"", 0.0, 0, false},
      // the original runtime's special texts, also as %f prints them
      {"1.#INF", inf, 6, false},
      {"-1.#INF", -inf, 7, false},
      {"1.#INF00", inf, 8, false},
      {"1.#QNAN", nan, 7, false},
      {"-1.#IND00", nan, 9, false},
      {"1.#J", 1.0, 2, false},
      // out of range
      {"1e400", inf, 5, true},
      {"-1e99999999999", -inf, 14, true},
      {"1e-400", 0.0, 6, true},
      {"0.0000001e-320", 0.0, 14, true},
  };
  for (const Case& c : cases) {
    zq::ParsedDouble r = zq::parse_double(std::string_view(c.text));
    // A NaN never equals itself, so NaN rows are checked with isnan rather than EXPECT_EQ.
    if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(r.value)) << c.text;
    else
      EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.used, c.used) << c.text;
    EXPECT_EQ(r.out_of_range, c.range) << c.text;
    // the wide form agrees
    zq::ParsedDouble w = zq::parse_double(zq::utf8_to_utf16(c.text));
    EXPECT_EQ(w.used, r.used) << c.text;
  }
  // the NaN texts read back to what prints them
  EXPECT_EQ(zq::format("%g|%g|%g", zq::parse_double(std::string_view("-1.#IND")).value,
                       zq::parse_double(std::string_view("1.#QNAN")).value,
                       zq::parse_double(std::string_view("-1.#QNAN")).value),
            "-1.#IND|1.#QNAN|-1.#QNAN");
  // what the formatter prints reads back
  for (double v : {0.1, -123.456, 1e-300, 6.02214076e23, std::numeric_limits<double>::max()}) {
    // 17 significant digits ("%.16e") are enough for any double to read back to the same value.
    std::string s = zq::format("%.16e", v);
    EXPECT_EQ(zq::parse_double(std::string_view(s)).value, v) << s;
  }
}

TEST(TextCrt, StrtodStyleWrappers) {
  const char16_t* w = u"  3.25 rest";
  char16_t* wend = nullptr;
  EXPECT_EQ(wcstod(w, &wend), 3.25);
  EXPECT_EQ(wend, w + 6);
  const char16_t* inf_text = u"inf";
  // wcstod refuses "inf" just as parse_double does: it returns 0.0 and leaves end at the start.
  EXPECT_EQ(wcstod(inf_text, &wend), 0.0);
  EXPECT_EQ(wend, inf_text);
  errno = 0;
  // Overflow gives infinity and sets ERANGE, which is why errno is cleared just before.
  EXPECT_EQ(wcstod(u"1e999", nullptr), std::numeric_limits<double>::infinity());
  EXPECT_EQ(errno, ERANGE);
  const char* n = "x1";
  char* nend = nullptr;
  EXPECT_EQ(zq_strtod(n, &nend), 0.0);
  EXPECT_EQ(nend, n);
  EXPECT_EQ(zq_atof("-7.5e-1"), -0.75);
  // _wtof accepts the "1.#INF" special text and reads it as infinity.
  EXPECT_EQ(_wtof(u"1.#INF"), std::numeric_limits<double>::infinity());
}

}  // namespace

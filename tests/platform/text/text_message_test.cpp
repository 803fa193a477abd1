// The insert formatter of message texts and FormatMessageA/W.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system/lasterror.h"
#include "platform/text/formatmsg.h"
#include "platform/text/text.h"
#include "tests/testlib/zqtest.h"

namespace {

using zq::FmtArg;

// Narrow wrapper around zq::format_message with flags defaulting to 0, so each table row below
// reads as format, arguments, flags and expected text.
std::string msg(std::string_view f, std::vector<FmtArg> args, DWORD flags = 0) {
  return zq::format_message(f, args, flags);
}

TEST(TextMessage, InsertsAndEscapes) {
  struct Case {
    const char* fmt;
    std::vector<FmtArg> args;
    DWORD flags;
    const char* expect;
  };
  // Each row is one call. "%2-%1-%2" shows that an insert may repeat and come in any order. In
  // "%1x" the insert number ends at the first non-digit. In "[%1!*.*s!]" the width 5 and precision
  // 2 come from arguments 1 and 2 and the string from argument 3, giving three blanks then "ab".
  // With width 5, "abcdefghijkl" is longer than the line and stays whole on its own line. With
  // width 10, %n still forces its own break.
  const Case cases[] = {
      // single pass: inserted text is never scanned again
      {"%1 and %2", {"x%2y%n", "z"}, 0, "x%2y%n and z"},
      {"%2-%1-%2", {"a", "b"}, 0, "b-a-b"},
      {"%1!d! items, %2!08lx!, %3!I64u!, %4!S!, %5!s!",
       {-5, 0xABCDu, uint64_t{18446744073709551615ull}, u"w", "n"},
       0,
       "-5 items, 0000abcd, 18446744073709551615, w, n"},
      {"%1!lu!|%1!x!|%1!X!", {uint32_t{0xFFFFFFFFu}}, 0, "4294967295|ffffffff|FFFFFFFF"},
      {"[%1!*.*s!]", {5, 2, "abcdef"}, 0, "[   ab]"},
      {"%10%1", {"a", "b"}, 0, "%10a"},  // %10 is beyond the arguments, %1 follows
      {"%1x", {"a"}, 0, "ax"},
      // missing arguments stay as written; nothing past the list is read
      {"%1 %3", {"a", "b"}, 0, "a %3"},
      {"%2!d!|%1!*s!", {"a"}, 0, "%2!d!|%1!*s!"},
      {"%1", {}, 0, "%1"},
      // escapes
      {"a%nb%%c%.%!%t%r%b%0dropped", {}, 0, "a\r\nb%c.!\t\rb"},
      {"100%", {}, 0, "100%"},
      {"%1!", {"a"}, 0, "a!"},
      {"%1 %%", {"a"}, FORMAT_MESSAGE_IGNORE_INSERTS, "%1 %"},
      // line widths
      {"one\r\ntwo\nthree\r\n", {}, 0, "one\r\ntwo\nthree\r\n"},
      {"one\r\ntwo\nthree\r\n", {}, FORMAT_MESSAGE_MAX_WIDTH_MASK, "one two three "},
      {"aaaa bbbb cccc%ndd ee", {}, 10, "aaaa bbbb\r\ncccc\r\ndd ee"},
      {"abcdefghijkl xy", {}, 5, "abcdefghijkl\r\nxy"},
  };
  // Streaming the format names the failing row, since the loop otherwise reports only values.
  for (const Case& c : cases) EXPECT_EQ(msg(c.fmt, c.args, c.flags), c.expect) << c.fmt;
  // Wide overload: in a UTF-16 format, !s! takes a UTF-16 argument and !S! takes UTF-8 bytes,
  // which are converted, so both inserts give the same character.
  EXPECT_EQ(zq::format_message(u"%1!s! %2!S! %3!d!", std::vector<FmtArg>{u"\u00E9", "\xC3\xA9", 3}),
            u"\u00E9 \u00E9 3");
}

TEST(TextMessage, FormatMessageFromSystemWithAllocatedBuffer) {
  struct Case {
    DWORD id;
    const char* text;
  };
  const Case cases[] = {
      {0, "The operation completed successfully.\r\n"},
      {2, "The system cannot find the file specified.\r\n"},
      {32, "The process cannot access the file because it is being used by another process.\r\n"},
      {122, "The data area passed to a system call is too small.\r\n"},
      {1006, "The volume for a file has been externally altered so that the opened file is no longer valid.\r\n"},
      {static_cast<DWORD>(E_INVALIDARG), "The parameter is incorrect.\r\n"},
      {static_cast<DWORD>(E_ACCESSDENIED), "Access is denied.\r\n"},
      {static_cast<DWORD>(E_FAIL), "Unspecified error\r\n"},
      {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported\r\n"},
      {static_cast<DWORD>(DISP_E_MEMBERNOTFOUND), "Member not found.\r\n"},
      {static_cast<DWORD>(REGDB_E_CLASSNOTREG), "Class not registered\r\n"},
      {static_cast<DWORD>(CO_E_NOTINITIALIZED), "CoInitialize has not been called.\r\n"},
  };
  // Each code is checked twice: first with an allocated wide buffer, then with a caller's narrow
  // buffer. Both calls must return the same count.
  for (const Case& c : cases) {
    char16_t* w = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, c.id, 0, reinterpret_cast<LPWSTR>(&w), 0, nullptr);
    // The allocating call stores a LocalAlloc'd pointer through &w, so w must be non-null before
    // it is read.
    ASSERT_NE(w, nullptr) << c.id;
    EXPECT_EQ(std::u16string(w), zq::utf8_to_utf16(c.text));
    // The count excludes the terminator. Every expected text is ASCII, so its byte length equals
    // the UTF-16 unit count.
    EXPECT_EQ(n, std::strlen(c.text));
    // LocalFree returns null when it frees successfully.
    EXPECT_EQ(LocalFree(w), nullptr);

    char a[256];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, c.id, 0, a, sizeof a, nullptr), n);
    EXPECT_STREQ(a, c.text);
  }
  // the common way to drop the line break: the width mask turns it into a blank
  char a[128];
  // System code 5 is the "Access is denied." text. With the width mask, its trailing "\r\n"
  // becomes one blank.
  EXPECT_GT(
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, 5, 0, a, sizeof a, nullptr),
      0u);
  EXPECT_STREQ(a, "Access is denied. ");
  // the system's own interface codes and unknown codes have no system text
  for (DWORD id : {0x80040200u, 0x80040001u, 0x80041234u, 0x1234u, 0xC0001234u}) {
    // p starts non-null so the check below proves a failing call writes null through the pointer.
    char* p = reinterpret_cast<char*>(1);
    // The error is cleared first, so the value read afterwards can only come from this call.
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, id, 0,
                             reinterpret_cast<LPSTR>(&p), 0, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND)) << std::hex << id;
    EXPECT_EQ(p, nullptr);
  }
}

// Forwards the variadic arguments as a va_list pointer. Without FORMAT_MESSAGE_ARGUMENT_ARRAY,
// FormatMessageA reads them from that list. va_end must follow the call, because the list is live
// until it returns.
DWORD format_va(char* buf, DWORD size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING, fmt, 0, 0, buf, size, &ap);
  va_end(ap);
  return n;
}

TEST(TextMessage, FormatMessageFromStringWithArguments) {
  char buf[64];
  // a DWORD_PTR array
  DWORD_PTR array[] = {reinterpret_cast<DWORD_PTR>("abc"), static_cast<DWORD_PTR>(static_cast<LONG>(-42)),
                       0x1122334455667788ull};
  // With ARGUMENT_ARRAY each insert reads its DWORD_PTR slot: -42 is stored sign-extended from a
  // LONG so !d! prints it. 29 is 3 + 4 + 3 + 2 + 16 + 1 characters of the expected text.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, "%1 is %2!d! (%3!I64x!)", 0, 0,
                           buf, sizeof buf, reinterpret_cast<va_list*>(array)),
            29u);
  EXPECT_STREQ(buf, "abc is -42 (1122334455667788)");
  char16_t w[64];
  DWORD_PTR warray[] = {reinterpret_cast<DWORD_PTR>(u"wide"), reinterpret_cast<DWORD_PTR>("narrow")};
  // In the wide call an insert without a type takes a UTF-16 string, while !S! takes the narrow
  // one. The size 64 counts characters, not bytes.
  EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, u"%1 %2!S!", 0, 0, w, 64,
                           reinterpret_cast<va_list*>(warray)),
            0u);
  EXPECT_EQ(std::u16string(w), u"wide narrow");
  // a va_list walked in insert order, each read with its insert's size
  EXPECT_EQ(format_va(buf, sizeof buf, "%2!I64u!/%1!d!/%3", 7, uint64_t{5000000000ull}, "t"), 14u);
  EXPECT_STREQ(buf, "5000000000/7/t");
  // too small, no arguments for inserts, bad flags
  SetLastError(0);
  // Five bytes cannot hold "abcde" plus its terminator, so the call returns 0.
  EXPECT_EQ(format_va(buf, 5, "%1", "abcde"), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Inserts with no argument source and without IGNORE_INSERTS are refused.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "%1", 0, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // IGNORE_INSERTS keeps %1 as written but still expands %n, giving 4 characters.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, "%1%n", 0, 0, buf, sizeof buf,
                           nullptr),
            4u);
  EXPECT_STREQ(buf, "%1\r\n");
  // Flags that name no message source are refused with the same error.
  EXPECT_EQ(FormatMessageA(0, "x", 0, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// An insert's width may ask for gigabytes: a text past 16 Mi units is never
// built, and FormatMessage fails.
TEST(TextMessage, TextsPastTheLimitAreNeverBuilt) {
  // A width of exactly 16777216 is still built.
  EXPECT_EQ(msg("%1!16777216d!", {1}).size(), 16777216u);
  // Two literal characters plus 16777215 give 16777217, one unit past the limit.
  EXPECT_EQ(msg("ab%1!16777215d!", {1}), "");
  // Two widths of 2147483647 would overflow a 32-bit sum, yet the result is still empty.
  EXPECT_EQ(msg("%1!2147483647d!%1!2147483647d!", {1}), "");
  // The width can also come from an argument through "*", and one past the limit is refused the
  // same way.
  EXPECT_EQ(zq::format_message(u"%1!*s!", std::vector<FmtArg>{16777217, u"x"}), u"");
  DWORD_PTR array[] = {1};
  char* out = nullptr;
  SetLastError(0);
  // With ALLOCATE_BUFFER, an oversized text returns 0, leaves out null and reports
  // ERROR_NOT_ENOUGH_MEMORY.
  EXPECT_EQ(
      FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                     "%1!4294967295d!", 0, 0, reinterpret_cast<LPSTR>(&out), 0, reinterpret_cast<va_list*>(array)),
      0u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST(TextMessage, LocalMemory) {
  // LPTR must give zero-filled memory, which the loop checks byte by byte.
  auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(LocalFree(p), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  // A moveable allocation is refused with ERROR_INVALID_PARAMETER instead of returning a handle.
  EXPECT_EQ(LocalAlloc(LMEM_MOVEABLE, 8), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace

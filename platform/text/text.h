// The platform's text layer: code-page conversion, the C runtime's text calls
// for UTF-16 (char16_t) and the narrow ones glibc lacks, the one printf-style
// formatter of both widths, and reading float texts.
//
// Formatter rules (both widths, one core):
//   %s  text of the format's own width      %S  text of the other width
//   %hs narrow text   %ls / %ws wide text   %c %C %hc %lc %wc likewise for one character
//   %d %i %u %x %X %o  flags "-+ 0#", width, precision, "*" (a negative "*"
//       width left-justifies, a negative "*" precision counts as none)
//   length: hh 8 bits, h 16 bits, l 32 bits (as on the original platform),
//       ll / I64 / j / z / t 64 bits, I32 32 bits, I pointer size (64 bits)
//   %p  the address in upper-case hex at full width (16 digits), no "0x"
//   %f %e %E %g %G  the original runtime's form: exponents have at least three
//       digits ("1.500000e+003"); digits past the 17th significant one are
//       zeros; infinities and NaNs print as "1.#INF", "-1.#INF", "1.#QNAN",
//       "1.#SNAN", "-1.#IND" (the indefinite NaN 0xFFF8000000000000), with the
//       precision applied to that text as to digits: %f gives "1.#INF00",
//       %e "1.#INF00e+000", %g "1.#INF", %.2f "1.#J" (the cut rounds the last
//       kept character up when the next one is '5' or above), %.0f "1".
//       "l" and "L" on floats are ignored (a double is read).
//   %%  a percent sign
//   %n  refused: prints nothing, its pointer argument is skipped, never written
//   a null text prints "(null)"; an unknown conversion is copied as written.
// Text precision and width count units of the output width; a cut never
// splits a UTF-8 sequence or a surrogate pair.
// Nothing here hands a format to glibc's printf family.
#pragma once

#include <cstdarg>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/text/utf.h"
#include "platform/types.h"

// ---------------------------------------------------------------------------
// Code pages. CP_ACP, CP_OEMCP, CP_MACCP, CP_THREAD_ACP and CP_UTF8 are all
// UTF-8 here; any other code page fails with ERROR_INVALID_PARAMETER.
#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_MACCP 2u
#define CP_THREAD_ACP 3u
#define CP_UTF8 65001u
#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_COMPOSITECHECK 0x00000200u
#define WC_NO_BEST_FIT_CHARS 0x00000400u
#define ERROR_NO_UNICODE_TRANSLATION 1113L

// Length -1 means a terminated text and counts the terminator. A zero output
// size asks for the size needed. An output too small fails with
// ERROR_INSUFFICIENT_BUFFER (122) and writes nothing. Invalid input becomes
// U+FFFD unless MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS is given (then
// ERROR_NO_UNICODE_TRANSLATION). Returns the units written (or needed), 0 on failure.
ZQ_API int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR src, int src_len, LPWSTR dst, int dst_len);
ZQ_API int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR src, int src_len, LPSTR dst, int dst_len,
                               LPCSTR default_char, BOOL* used_default);

// ---------------------------------------------------------------------------
// The C runtime's wide text calls for char16_t. Case folding (towupper,
// towlower, _wcsicmp, _wcsupr ... and the narrow _stricmp, _strupr ...) covers
// ASCII, Latin-1 (U+00C0-U+00FE, U+00FF <-> U+0178) and Latin Extended-A
// (U+0100-U+017E) except the dotted/dotless i (U+0130, U+0131), which stay as
// they are. Case-insensitive comparisons compare the lower-case forms. Narrow
// texts are UTF-8: the narrow calls fold the same letters in place (every
// folded pair has the same UTF-8 length).
ZQ_API size_t wcslen(const char16_t* s);
ZQ_API size_t wcsnlen(const char16_t* s, size_t max);
ZQ_API char16_t* wcscpy(char16_t* dst, const char16_t* src);
ZQ_API char16_t* wcsncpy(char16_t* dst, const char16_t* src, size_t n);  // pads with zeros as ISO C does
ZQ_API char16_t* wcscat(char16_t* dst, const char16_t* src);
ZQ_API char16_t* wcsncat(char16_t* dst, const char16_t* src, size_t n);
ZQ_API int wcscmp(const char16_t* a, const char16_t* b);
ZQ_API int wcsncmp(const char16_t* a, const char16_t* b, size_t n);
ZQ_API int _wcsicmp(const char16_t* a, const char16_t* b);
ZQ_API int _wcsnicmp(const char16_t* a, const char16_t* b, size_t n);
ZQ_API const char16_t* wcschr(const char16_t* s, char16_t c);
ZQ_API char16_t* wcschr(char16_t* s, char16_t c);
ZQ_API const char16_t* wcsrchr(const char16_t* s, char16_t c);
ZQ_API char16_t* wcsrchr(char16_t* s, char16_t c);
ZQ_API const char16_t* wcsstr(const char16_t* s, const char16_t* find);
ZQ_API char16_t* wcsstr(char16_t* s, const char16_t* find);
ZQ_API size_t wcsspn(const char16_t* s, const char16_t* accept);
ZQ_API size_t wcscspn(const char16_t* s, const char16_t* reject);
ZQ_API const char16_t* wcspbrk(const char16_t* s, const char16_t* accept);
ZQ_API char16_t* wcspbrk(char16_t* s, const char16_t* accept);
ZQ_API char16_t* _wcsupr(char16_t* s);
ZQ_API char16_t* _wcslwr(char16_t* s);
ZQ_API char16_t towupper(char16_t c);
ZQ_API char16_t towlower(char16_t c);
ZQ_API char16_t* _wcsdup(const char16_t* s);  // malloc'ed; free with free()

// Integer texts: optional blanks, sign, "0x" for base 16 (base 0 detects
// 0x / 0 / decimal). wcstol and wcstoul keep the original platform's 32-bit
// range: out of range clamps and sets errno to ERANGE.
ZQ_API int _wtoi(const char16_t* s);
ZQ_API int32_t _wtol(const char16_t* s);
ZQ_API int64_t _wtoi64(const char16_t* s);
ZQ_API int32_t wcstol(const char16_t* s, char16_t** end, int base);
ZQ_API uint32_t wcstoul(const char16_t* s, char16_t** end, int base);
ZQ_API int64_t _wcstoi64(const char16_t* s, char16_t** end, int base);
ZQ_API uint64_t _wcstoui64(const char16_t* s, char16_t** end, int base);
// Number to text in radix 2..36 (lower-case letters); a '-' only in radix 10,
// other radixes show the value as unsigned of the argument's size. The buffer
// must hold the text (33 units for 32 bits, 65 for 64 bits, plus the sign).
ZQ_API char16_t* _itow(int value, char16_t* buf, int radix);
ZQ_API char16_t* _ltow(int32_t value, char16_t* buf, int radix);
ZQ_API char16_t* _ultow(uint32_t value, char16_t* buf, int radix);
ZQ_API char16_t* _i64tow(int64_t value, char16_t* buf, int radix);
ZQ_API char16_t* _ui64tow(uint64_t value, char16_t* buf, int radix);

// Narrow calls glibc lacks.
ZQ_API int _stricmp(const char* a, const char* b);
ZQ_API int _strnicmp(const char* a, const char* b, size_t n);  // n counts bytes
ZQ_API char* _strupr(char* s);
ZQ_API char* _strlwr(char* s);
ZQ_API char* _strdup(const char* s);  // malloc'ed; free with free()
ZQ_API char* _itoa(int value, char* buf, int radix);
ZQ_API char* _ltoa(int32_t value, char* buf, int radix);
ZQ_API char* _ultoa(uint32_t value, char* buf, int radix);
ZQ_API char* _i64toa(int64_t value, char* buf, int radix);
ZQ_API char* _ui64toa(uint64_t value, char* buf, int radix);
ZQ_API int64_t _atoi64(const char* s);
ZQ_API int64_t _strtoi64(const char* s, char** end, int base);
ZQ_API uint64_t _strtoui64(const char* s, char** end, int base);

// ---------------------------------------------------------------------------
// Reading float texts in the original runtime's forms only: optional blanks
// (space, \t \n \v \f \r), optional sign, digits with an optional point (at
// least one digit), an optional exponent 'e'/'E' with optional sign and
// digits; or the special texts "1.#INF", "1.#QNAN", "1.#SNAN", "1.#IND" with
// optional sign (trailing '0's as %f prints them, "1.#INF00", are taken too).
// Never "inf", "nan(...)", hexadecimal floats or 'd' exponents.
namespace zq {
struct ParsedDouble {
  double value = 0.0;
  size_t used = 0;            // characters taken; 0 = no number (value 0)
  bool out_of_range = false;  // overflow gives +-HUGE_VAL, underflow 0
};
ZQ_API ParsedDouble parse_double(std::string_view text);
ZQ_API ParsedDouble parse_double(std::u16string_view text);
}  // namespace zq

// The significant digits of a finite double as the formatter prints them
// (%f %e %g): the first 17 digits, correctly rounded (ties to even). The sign
// is ignored.
namespace zq {
// The 17 digits as one number (10^16 .. 10^17 - 1), its first digit standing
// at 10^*exp; 0 for zero (*exp = 0).
ZQ_API uint64_t float_digits17(double v, int* exp);
// Such 17 digits kept to `keep` significant digits, rounded half up on the
// digit text as the formatter rounds: zeros follow the kept digits; a carry
// into a new first digit raises *exp; nothing kept gives 0 (*exp = 0).
ZQ_API uint64_t round_digits17(uint64_t whole, int* exp, long long keep);
// The 17 digit characters of such a number.
ZQ_API void digits17_text(uint64_t whole, char* out);
}  // namespace zq

// strtod / atof alike over zq::parse_double (errno = ERANGE when out of range;
// *end = text when no number was read).
ZQ_API double zq_strtod(const char* text, char** end);
ZQ_API double zq_atof(const char* text);
ZQ_API double wcstod(const char16_t* text, char16_t** end);
ZQ_API double _wtof(const char16_t* text);

// ---------------------------------------------------------------------------
// The formatter.
namespace zq {

// One argument of the formatter given as a tagged value (the insert formatter
// and the type-safe zq::format take these). A text may carry its length;
// otherwise it is terminated. A text argument knows its width, so %s and %S
// both show it converted to the output's width. A conversion whose kind does not match reads a
// neutral value: integers never turn into addresses (a text conversion of an
// integer prints "(null)"), and a missing argument reads as 0 / "(null)".
struct FmtArg {
  enum class Kind : uint8_t { None, Int, UInt, Double, Ptr, Text8, Text16 };
  static constexpr size_t npos = static_cast<size_t>(-1);
  Kind kind = Kind::None;
  union {
    int64_t i;
    uint64_t u;
    double d;
    const void* p;
    const char* s8;
    const char16_t* s16;
  };
  size_t len = npos;

  FmtArg() : u(0) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  FmtArg(T v) : kind(Kind::Int), i(static_cast<int64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_signed_v<T>, int> = 0>
  FmtArg(T v) : kind(Kind::UInt), u(static_cast<uint64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  FmtArg(T v) : kind(Kind::Int), i(static_cast<int64_t>(v)) {}
  FmtArg(double v) : kind(Kind::Double), d(v) {}
  FmtArg(float v) : kind(Kind::Double), d(v) {}
  FmtArg(const void* v) : kind(Kind::Ptr), p(v) {}
  FmtArg(std::nullptr_t) : kind(Kind::Ptr), p(nullptr) {}
  FmtArg(const char* v) : kind(Kind::Text8), s8(v) {}
  FmtArg(char* v) : kind(Kind::Text8), s8(v) {}
  FmtArg(const char16_t* v) : kind(Kind::Text16), s16(v) {}
  FmtArg(char16_t* v) : kind(Kind::Text16), s16(v) {}
  FmtArg(const std::string& v) : kind(Kind::Text8), s8(v.data()), len(v.size()) {}
  FmtArg(std::string_view v) : kind(Kind::Text8), s8(v.data()), len(v.size()) {}
  FmtArg(const std::u16string& v) : kind(Kind::Text16), s16(v.data()), len(v.size()) {}
  FmtArg(std::u16string_view v) : kind(Kind::Text16), s16(v.data()), len(v.size()) {}
};

// printf-style formatting: the output has the width of the format. A text
// longer than 16 Mi units (widths and precisions can ask for gigabytes) is
// never built: the result is empty.
ZQ_API std::string vformat(const char* fmt, va_list args);
ZQ_API std::u16string vformat(const char16_t* fmt, va_list args);
ZQ_API std::string vformat(std::string_view fmt, std::span<const FmtArg> args);
ZQ_API std::u16string vformat(std::u16string_view fmt, std::span<const FmtArg> args);

// Type-safe front: zq::format("%s=%I64d", name, value). Every argument becomes
// a FmtArg, so a wrong type never reads past the arguments.
template <class... A>
std::string format(std::string_view fmt, const A&... a) {
  const FmtArg list[] = {FmtArg(), FmtArg(a)...};
  return vformat(fmt, std::span<const FmtArg>(list + 1, sizeof...(A)));
}
template <class... A>
std::u16string format(std::u16string_view fmt, const A&... a) {
  const FmtArg list[] = {FmtArg(), FmtArg(a)...};
  return vformat(fmt, std::span<const FmtArg>(list + 1, sizeof...(A)));
}
// The same, converted to the other width afterwards (the format's own width
// still decides what %s means).
template <class... A>
std::u16string format_u16(std::string_view fmt, const A&... a);
template <class... A>
std::string format_u8(std::u16string_view fmt, const A&... a);

// The text "%<width>.<prec>f" gives for v (conv 'f'; 'e' and 'g' likewise),
// without a format string: writes at most `cap` characters (no terminator)
// and returns the full length. A negative prec means none (6).
ZQ_API size_t format_float(char* out, size_t cap, double v, char conv, int width, int prec);

// Formats into a caller's buffer: writes at most `cap` units (no terminator)
// and returns the full length of the result (which may exceed cap), or -1
// when the result would be longer than INT_MAX. The CRT-style calls below are
// built on these.
ZQ_API int64_t format_to(char* buf, size_t cap, const char* fmt, va_list args);
ZQ_API int64_t format_to(char16_t* buf, size_t cap, const char16_t* fmt, va_list args);

}  // namespace zq

// CRT-style calls (C varargs, as the system calls them).
// _snprintf / _snwprintf: a result shorter than count is terminated and its
// length returned; exactly count units are written without a terminator and
// count is returned; a longer result writes the first count units, no
// terminator, and returns -1.
ZQ_API int _snprintf(char* buf, size_t count, const char* fmt, ...);
ZQ_API int _vsnprintf(char* buf, size_t count, const char* fmt, va_list args);
ZQ_API int _snwprintf(char16_t* buf, size_t count, const char16_t* fmt, ...);
ZQ_API int _vsnwprintf(char16_t* buf, size_t count, const char16_t* fmt, va_list args);
// sprintf_s / swprintf_s: never overflow; a result that does not fit with its
// terminator empties the buffer (when size > 0) and returns -1 with errno
// ERANGE; a null buffer, zero size or null format returns -1 with errno EINVAL.
ZQ_API int sprintf_s(char* buf, size_t size, const char* fmt, ...);
ZQ_API int vsprintf_s(char* buf, size_t size, const char* fmt, va_list args);
ZQ_API int swprintf_s(char16_t* buf, size_t size, const char16_t* fmt, ...);
ZQ_API int vswprintf_s(char16_t* buf, size_t size, const char16_t* fmt, va_list args);
// The length the result would have (no terminator); -1 for a null format.
ZQ_API int _scprintf(const char* fmt, ...);
ZQ_API int _vscprintf(const char* fmt, va_list args);
ZQ_API int _scwprintf(const char16_t* fmt, ...);
ZQ_API int _vscwprintf(const char16_t* fmt, va_list args);
// swprintf / vswprintf with a count (ISO form, for char16_t): a result that
// does not fit is cut, terminated, and -1 returned.
ZQ_API int swprintf(char16_t* buf, size_t count, const char16_t* fmt, ...);
ZQ_API int vswprintf(char16_t* buf, size_t count, const char16_t* fmt, va_list args);

// The array forms of the secure calls (the size comes from the array).
template <size_t N>
int sprintf_s(char (&buf)[N], const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vsprintf_s(buf, N, fmt, ap);
  va_end(ap);
  return r;
}
template <size_t N>
int swprintf_s(char16_t (&buf)[N], const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vswprintf_s(buf, N, fmt, ap);
  va_end(ap);
  return r;
}

namespace zq {
template <class... A>
std::u16string format_u16(std::string_view fmt, const A&... a) {
  return utf8_to_utf16(format(fmt, a...));
}
template <class... A>
std::string format_u8(std::u16string_view fmt, const A&... a) {
  return utf16_to_utf8(format(fmt, a...));
}
}  // namespace zq

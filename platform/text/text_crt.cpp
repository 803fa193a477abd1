// The C runtime's text calls for char16_t, the narrow ones glibc lacks, and
// code-page conversion (every supported code page is UTF-8 here).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/system/lasterror.h"
#include "platform/text/text.h"
#include "platform/text/utf.h"

namespace {

// ---------------------------------------------------------------------------
// Case folding: ASCII, Latin-1 and Latin Extended-A (see text.h).
char32_t fold_upper(char32_t c) {
  // ASCII letters move by 0x20 and every other character below 0x80 is returned as it is.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
  // Latin-1 small letters 0xE0–0xFE sit exactly 0x20 above their capitals; 0xF7 lies inside that
  // run with no case partner, so it is skipped.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  // 0xFF is the one Latin-1 small letter whose capital, 0x178, lies in Latin Extended-A.
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // These code points are kept out of the parity rule below, which would pair them with a
    // neighbour that is not their case partner; they come back unchanged.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x178 || c == 0x17F) return c;
    // Most pairs in this block put the capital on the even code point, but the runs 0x139–0x148
    // and 0x179–0x17E put it on the odd one. For example, 0x101 is odd and outside both runs, so
    // it is small and becomes 0x100; 0x13A is even and inside the first run, so it is small and
    // becomes 0x139.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    bool is_lower = odd_upper ? (c % 2 == 0) : (c % 2 == 1);
    return is_lower ? c - 1 : c;
  }
  return c;
}

// Mirror of fold_upper: capitals 0xC0–0xDE other than 0xD7 gain 0x20, 0x178 maps back to 0xFF, and
// the same parity rule picks out the capitals in Latin Extended-A.
char32_t fold_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    // 0x178 was already handled above, so only the five remaining unpaired code points are
    // excluded here.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // For example, 0x100 is even and outside the runs, so it is a capital and becomes 0x101; 0x17D
    // is odd and inside the second run, so it becomes 0x17E.
    bool is_upper = odd_upper ? (c % 2 == 1) : (c % 2 == 0);
    return is_upper ? c + 1 : c;
  }
  return c;
}

// Narrow texts: decodes one character for comparison; each byte of an
// invalid character compares as a value of its own above every character.
char32_t next_cp(const unsigned char*& p, const unsigned char* end) {
  zq::Utf8Char ch =
      zq::next_code_point(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
  // An invalid byte is consumed alone and mapped to 0x110000 plus its value, one past the Unicode
  // range. It therefore sorts after every valid character, compares equal only to the same byte,
  // and passes through fold_lower unchanged.
  if (!ch.valid) return 0x110000 + *p++;
  p += ch.len;
  return ch.cp;
}

// Folds the two-byte characters in place (every folded pair keeps its length).
template <char32_t (*Fold)(char32_t)>
char* fold_narrow(char* s) {
  if (!s) return s;
  const size_t n = std::strlen(s);
  size_t i = 0;
  while (i < n) {
    zq::Utf8Char ch = zq::next_code_point(std::string_view(s + i, n - i));
    // A byte that starts no valid character is stepped over one at a time and left as it is.
    if (!ch.valid) {
      ++i;
      continue;
    }
    // ASCII folds only to ASCII, so the single byte can be replaced directly.
    if (ch.len == 1) {
      s[i] = static_cast<char>(Fold(ch.cp));
    } else if (ch.len == 2) {
      char32_t f = Fold(ch.cp);
      // The guard keeps the encoding at the same two bytes. For example, 0xFF folds up to 0x178,
      // which still encodes as 0xC5 0xB8.
      if (f >= 0x80 && f < 0x800) {
        s[i] = static_cast<char>(0xC0 | (f >> 6));
        s[i + 1] = static_cast<char>(0x80 | (f & 0x3F));
      }
    }
    i += ch.len;
  }
  return s;
}

// Compares by code point after folding both sides to small letters, so letters order by their
// small forms against other characters. For example, '_' (0x5F) sorts before 'A', because 'A'
// compares as 'a' (0x61).
int narrow_icmp(const char* a, const char* b, size_t n) {
  const unsigned char* pa = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(b);
  // n bounds bytes, not characters, and each text also stops at its own terminator.
  const unsigned char* ea = pa + strnlen(a, n);
  const unsigned char* eb = pb + strnlen(b, n);
  while (pa < ea && pb < eb) {
    char32_t ca = fold_lower(next_cp(pa, ea));
    char32_t cb = fold_lower(next_cp(pb, eb));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // When one text runs out first, the longer one compares greater.
  if (pa < ea) return 1;
  if (pb < eb) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Integer texts.
template <class Ch>
bool is_blank(Ch c) {
  // Space plus the control characters 0x09–0x0D: tab, newline, vertical tab, form feed and
  // carriage return.
  return c == Ch(' ') || (c >= Ch('\t') && c <= Ch('\r'));
}

template <class Ch>
int digit_value(Ch c) {
  if (c >= Ch('0') && c <= Ch('9')) return static_cast<int>(c - Ch('0'));
  if (c >= Ch('a') && c <= Ch('z')) return static_cast<int>(c - Ch('a')) + 10;
  if (c >= Ch('A') && c <= Ch('Z')) return static_cast<int>(c - Ch('A')) + 10;
  // 99 is above every allowed base (at most 36), so a non-digit always ends the digit loop.
  return 99;
}

// Reads a number; the magnitude saturates at `limit_pos` / `limit_neg` (its
// absolute value) and sets *range. Returns the magnitude and the sign.
template <class Ch>
uint64_t read_integer(const Ch* s, Ch** end, int base, bool& neg, bool& range, uint64_t limit) {
  const Ch* p = s;
  neg = false;
  range = false;
  // end is set to s first, so every early return, including text with no digits, reports that
  // nothing was read.
  if (end) *end = const_cast<Ch*>(s);
  // Base 0 takes the base from the text; base 1, negative bases and bases above 36 are refused
  // with EINVAL.
  if (!s || base < 0 || base == 1 || base > 36) {
    errno = EINVAL;
    return 0;
  }
  while (is_blank(*p)) ++p;
  // At most one sign is read; neg records whether it was '-'.
  if (*p == Ch('-') || *p == Ch('+')) neg = *p++ == Ch('-');
  // The 0x prefix is taken only when a hex digit follows, so "0xg" reads as 0 with end at the 'x'.
  // Reading p[2] stays in bounds because p[1] was already seen to be 'x' or 'X', not the
  // terminator.
  if ((base == 0 || base == 16) && p[0] == Ch('0') && (p[1] == Ch('x') || p[1] == Ch('X')) && digit_value(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    // With base 0 and no prefix, a leading 0 selects octal: "010" reads as 8, and "09" reads only
    // the 0.
    base = p[0] == Ch('0') ? 8 : 10;
  }
  const Ch* digits = p;
  uint64_t v = 0;
  // Digits are still consumed after saturation, so end lands after the whole number.
  while (digit_value(*p) < base) {
    uint64_t d = static_cast<uint64_t>(digit_value(*p));
    if (!range) {
      // v * base + d exceeds limit exactly when v > (limit - d) / base, and this form cannot
      // overflow. For example, with limit 2147483648 and base 10, v = 214748364 and d = 9 give
      // (2147483648 - 9) / 10 = 214748363, so range is set.
      if (v > (limit - d) / static_cast<uint64_t>(base)) {
        range = true;
        v = limit;
      } else {
        v = v * static_cast<uint64_t>(base) + d;
      }
    }
    ++p;
  }
  // Blanks and a sign with no digits count as no number, and errno is left untouched.
  if (p == digits) return 0;  // no number: *end stays at s
  if (end) *end = const_cast<Ch*>(p);
  if (range) errno = ERANGE;
  return v;
}

template <class Ch, class Signed>
Signed to_signed(const Ch* s, Ch** end, int base) {
  bool neg, range;
  using U = std::make_unsigned_t<Signed>;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<Signed>::max());
  uint64_t limit = kMax + 1;  // the negative side reaches one further
  uint64_t v = read_integer(s, end, base, neg, range, limit);
  // Only the negative side may reach max + 1. A positive magnitude of exactly max + 1, such as
  // "2147483648" for int32_t, clamps to max with ERANGE.
  if (!neg && v > kMax) {
    errno = ERANGE;
    return std::numeric_limits<Signed>::max();
  }
  // Saturated input clamps to the bound for its sign; read_integer has already set ERANGE.
  if (range) return neg ? std::numeric_limits<Signed>::min() : std::numeric_limits<Signed>::max();
  // Negation happens in the unsigned type, so a magnitude of max + 1 wraps to the minimum; for
  // example, "-2147483648" gives INT32_MIN.
  return neg ? static_cast<Signed>(U(0) - static_cast<U>(v)) : static_cast<Signed>(v);
}

template <class Ch, class Unsigned>
Unsigned to_unsigned(const Ch* s, Ch** end, int base) {
  bool neg, range;
  uint64_t v = read_integer(s, end, base, neg, range, static_cast<uint64_t>(std::numeric_limits<Unsigned>::max()));
  if (range) return std::numeric_limits<Unsigned>::max();
  // A '-' negates the magnitude modulo 2^N, so "-1" gives the type's maximum. Any out-of-range
  // input gives the maximum whatever its sign.
  return neg ? static_cast<Unsigned>(Unsigned(0) - static_cast<Unsigned>(v)) : static_cast<Unsigned>(v);
}

// buf needs room for up to 64 digits plus a sign and the terminator.
template <class Ch>
Ch* to_text(uint64_t mag, bool neg, Ch* buf, int radix) {
  if (!buf) return buf;
  // An unsupported radix leaves an empty string.
  if (radix < 2 || radix > 36) {
    buf[0] = Ch(0);
    return buf;
  }
  // 64 binary digits cover the largest uint64_t. Digits are produced least significant first and
  // reversed on copy.
  char tmp[66];
  int n = 0;
  // A do/while loop is used so that 0 still prints one digit, "0".
  do {
    int d = static_cast<int>(mag % static_cast<uint64_t>(radix));
    // Digits above 9 are small letters.
    tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    mag /= static_cast<uint64_t>(radix);
  } while (mag);
  Ch* p = buf;
  if (neg) *p++ = Ch('-');
  while (n) *p++ = static_cast<Ch>(tmp[--n]);
  *p = Ch(0);
  return buf;
}

// Only a negative value in radix 10 gets a sign. In any other radix the bits of the value's own
// width print as unsigned, so _itoa(-1, buf, 16) gives "ffffffff".
template <class Ch, class T>
Ch* int_text(T value, Ch* buf, int radix) {
  using U = std::make_unsigned_t<T>;
  if constexpr (std::is_signed_v<T>) {
    // The magnitude is negated in the unsigned type, so the minimum value keeps its full
    // magnitude.
    if (radix == 10 && value < 0) return to_text(static_cast<uint64_t>(U(0) - static_cast<U>(value)), true, buf, radix);
  }
  return to_text(static_cast<uint64_t>(static_cast<U>(value)), false, buf, radix);
}

}  // namespace

// ---------------------------------------------------------------------------
// Wide CRT calls.
size_t wcslen(const char16_t* s) { return zq::u16len(s); }
size_t wcsnlen(const char16_t* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}
// Copies through the terminator: the assignment's value is zero only after the terminator has been
// written.
char16_t* wcscpy(char16_t* dst, const char16_t* src) {
  char16_t* d = dst;
  while ((*d++ = *src++)) {
  }
  return dst;
}
// Pads with zeros up to n units. When src has n or more units before its terminator, dst gets no
// terminator.
char16_t* wcsncpy(char16_t* dst, const char16_t* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}
char16_t* wcscat(char16_t* dst, const char16_t* src) {
  wcscpy(dst + wcslen(dst), src);
  return dst;
}
// Appends at most n units and always writes a terminator, so dst needs room for n + 1 more units.
char16_t* wcsncat(char16_t* dst, const char16_t* src, size_t n) {
  char16_t* d = dst + wcslen(dst);
  size_t i = 0;
  for (; i < n && src[i]; ++i) d[i] = src[i];
  d[i] = 0;
  return dst;
}
int wcscmp(const char16_t* a, const char16_t* b) { return wcsncmp(a, b, SIZE_MAX); }
// Units compare as unsigned 16-bit values, and an equal terminator ends the comparison with 0.
int wcsncmp(const char16_t* a, const char16_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (!a[i]) return 0;
  }
  return 0;
}
int _wcsicmp(const char16_t* a, const char16_t* b) { return _wcsnicmp(a, b, SIZE_MAX); }
// Each UTF-16 unit folds on its own through towlower, and the scan stops once both folded units
// are zero.
int _wcsnicmp(const char16_t* a, const char16_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char16_t ca = towlower(a[i]);
    char16_t cb = towlower(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (!ca) return 0;
  }
  return 0;
}
// The match test comes before the terminator test, so searching for 0 returns the terminator's
// address.
const char16_t* wcschr(const char16_t* s, char16_t c) {
  for (;; ++s) {
    if (*s == c) return s;
    if (!*s) return nullptr;
  }
}
char16_t* wcschr(char16_t* s, char16_t c) { return const_cast<char16_t*>(wcschr(static_cast<const char16_t*>(s), c)); }
const char16_t* wcsrchr(const char16_t* s, char16_t c) {
  const char16_t* found = nullptr;
  for (;; ++s) {
    if (*s == c) found = s;
    if (!*s) return found;
  }
}
char16_t* wcsrchr(char16_t* s, char16_t c) {
  return const_cast<char16_t*>(wcsrchr(static_cast<const char16_t*>(s), c));
}
// An empty find matches at position 0 and returns s.
const char16_t* wcsstr(const char16_t* s, const char16_t* find) {
  std::u16string_view hay = zq::u16view(s);
  size_t pos = hay.find(zq::u16view(find));
  return pos == std::u16string_view::npos ? nullptr : s + pos;
}
char16_t* wcsstr(char16_t* s, const char16_t* find) {
  return const_cast<char16_t*>(wcsstr(static_cast<const char16_t*>(s), find));
}
size_t wcsspn(const char16_t* s, const char16_t* accept) {
  size_t n = 0;
  while (s[n] && wcschr(accept, s[n])) ++n;
  return n;
}
size_t wcscspn(const char16_t* s, const char16_t* reject) {
  size_t n = 0;
  while (s[n] && !wcschr(reject, s[n])) ++n;
  return n;
}
const char16_t* wcspbrk(const char16_t* s, const char16_t* accept) {
  s += wcscspn(s, accept);
  return *s ? s : nullptr;
}
char16_t* wcspbrk(char16_t* s, const char16_t* accept) {
  return const_cast<char16_t*>(wcspbrk(static_cast<const char16_t*>(s), accept));
}
// Only single units fold; the result fits char16_t because every fold changes only code points
// below 0x180.
char16_t towupper(char16_t c) { return static_cast<char16_t>(fold_upper(c)); }
char16_t towlower(char16_t c) { return static_cast<char16_t>(fold_lower(c)); }
char16_t* _wcsupr(char16_t* s) {
  if (s)
    for (char16_t* p = s; *p; ++p) *p = towupper(*p);
  return s;
}
char16_t* _wcslwr(char16_t* s) {
  if (s)
    for (char16_t* p = s; *p; ++p) *p = towlower(*p);
  return s;
}
// The copy comes from malloc and is released with free. A null input or a failed allocation gives
// null.
char16_t* _wcsdup(const char16_t* s) {
  if (!s) return nullptr;
  size_t n = wcslen(s) + 1;
  auto* d = static_cast<char16_t*>(std::malloc(n * sizeof(char16_t)));
  if (d) std::memcpy(d, s, n * sizeof(char16_t));
  return d;
}

// These forms report no end and always read in base 10.
int _wtoi(const char16_t* s) { return to_signed<char16_t, int32_t>(s, nullptr, 10); }
int32_t _wtol(const char16_t* s) { return to_signed<char16_t, int32_t>(s, nullptr, 10); }
int64_t _wtoi64(const char16_t* s) { return to_signed<char16_t, int64_t>(s, nullptr, 10); }
int32_t wcstol(const char16_t* s, char16_t** end, int base) { return to_signed<char16_t, int32_t>(s, end, base); }
uint32_t wcstoul(const char16_t* s, char16_t** end, int base) { return to_unsigned<char16_t, uint32_t>(s, end, base); }
int64_t _wcstoi64(const char16_t* s, char16_t** end, int base) { return to_signed<char16_t, int64_t>(s, end, base); }
uint64_t _wcstoui64(const char16_t* s, char16_t** end, int base) {
  return to_unsigned<char16_t, uint64_t>(s, end, base);
}
char16_t* _itow(int value, char16_t* buf, int radix) { return int_text(static_cast<int32_t>(value), buf, radix); }
char16_t* _ltow(int32_t value, char16_t* buf, int radix) { return int_text(value, buf, radix); }
char16_t* _ultow(uint32_t value, char16_t* buf, int radix) { return int_text(value, buf, radix); }
char16_t* _i64tow(int64_t value, char16_t* buf, int radix) { return int_text(value, buf, radix); }
char16_t* _ui64tow(uint64_t value, char16_t* buf, int radix) { return int_text(value, buf, radix); }

// ---------------------------------------------------------------------------
// Narrow calls glibc lacks.
int _stricmp(const char* a, const char* b) { return narrow_icmp(a, b, SIZE_MAX); }
int _strnicmp(const char* a, const char* b, size_t n) { return narrow_icmp(a, b, n); }
// Folds in place; only ASCII and two-byte characters can change.
char* _strupr(char* s) { return fold_narrow<fold_upper>(s); }
char* _strlwr(char* s) { return fold_narrow<fold_lower>(s); }
char* _strdup(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  auto* d = static_cast<char*>(std::malloc(n));
  if (d) std::memcpy(d, s, n);
  return d;
}
char* _itoa(int value, char* buf, int radix) { return int_text(static_cast<int32_t>(value), buf, radix); }
char* _ltoa(int32_t value, char* buf, int radix) { return int_text(value, buf, radix); }
char* _ultoa(uint32_t value, char* buf, int radix) { return int_text(value, buf, radix); }
char* _i64toa(int64_t value, char* buf, int radix) { return int_text(value, buf, radix); }
char* _ui64toa(uint64_t value, char* buf, int radix) { return int_text(value, buf, radix); }
int64_t _atoi64(const char* s) { return to_signed<char, int64_t>(s, nullptr, 10); }
int64_t _strtoi64(const char* s, char** end, int base) { return to_signed<char, int64_t>(s, end, base); }
uint64_t _strtoui64(const char* s, char** end, int base) { return to_unsigned<char, uint64_t>(s, end, base); }

// ---------------------------------------------------------------------------
// Code pages.
namespace {

// Every code page accepted here is converted as UTF-8; any other code page is refused by both
// conversions.
bool utf8_code_page(UINT cp) {
  return cp == CP_ACP || cp == CP_OEMCP || cp == CP_MACCP || cp == CP_THREAD_ACP || cp == CP_UTF8;
}

bool utf8_valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    zq::Utf8Char ch = zq::next_code_point(s.substr(i));
    if (!ch.valid) return false;
    i += ch.len;
  }
  return true;
}

// A high surrogate needs a low surrogate right after it, and a low surrogate on its own fails.
bool utf16_valid(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Records code as the last error and returns 0, which both conversions use as their failure
// result.
int fail(DWORD code) {
  SetLastError(code);
  return 0;
}

}  // namespace

// With dst_len 0 this only returns the needed count of UTF-16 units. Otherwise it writes and
// returns that count, or fails with nothing written.
int MultiByteToWideChar(UINT cp, DWORD flags, LPCSTR src, int src_len, LPWSTR dst, int dst_len) {
  if (!utf8_code_page(cp)) return fail(ERROR_INVALID_PARAMETER);
  // Only MB_ERR_INVALID_CHARS changes behaviour below; the extra flags allowed for the other code
  // pages are accepted and have no effect.
  DWORD allowed =
      cp == CP_UTF8 ? MB_ERR_INVALID_CHARS : (MB_ERR_INVALID_CHARS | MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS);
  if (flags & ~allowed) return fail(ERROR_INVALID_FLAGS);
  // Refused inputs: a zero length, a length below -1, a negative dst_len, a null dst with a
  // nonzero size, or dst starting at src.
  if (!src || src_len == 0 || src_len < -1 || dst_len < 0 || (!dst && dst_len > 0) ||
      (dst && static_cast<const void*>(dst) == static_cast<const void*>(src)))
    return fail(ERROR_INVALID_PARAMETER);
  // -1 converts through the terminator, so the count includes it. An explicit length converts
  // exactly that many bytes, zeros included.
  size_t n = src_len == -1 ? std::strlen(src) + 1 : static_cast<size_t>(src_len);
  std::string_view in(src, n);
  if ((flags & MB_ERR_INVALID_CHARS) && !utf8_valid(in)) return fail(ERROR_NO_UNICODE_TRANSLATION);
  std::u16string out = zq::utf8_to_utf16(in);
  if (out.size() > static_cast<size_t>(INT_MAX)) return fail(ERROR_INVALID_PARAMETER);
  int need = static_cast<int>(out.size());
  // A dst_len of 0 is a size query.
  if (dst_len == 0) return need;
  if (need > dst_len) return fail(ERROR_INSUFFICIENT_BUFFER);
  // No terminator is added beyond any that the input carried.
  std::memcpy(dst, out.data(), out.size() * sizeof(char16_t));
  return need;
}

int WideCharToMultiByte(UINT cp, DWORD flags, LPCWSTR src, int src_len, LPSTR dst, int dst_len, LPCSTR default_char,
                        BOOL* used_default) {
  if (!utf8_code_page(cp)) return fail(ERROR_INVALID_PARAMETER);
  DWORD allowed = cp == CP_UTF8 ? WC_ERR_INVALID_CHARS
                                : (WC_ERR_INVALID_CHARS | WC_DEFAULTCHAR | WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS);
  if (flags & ~allowed) return fail(ERROR_INVALID_FLAGS);
  // For CP_UTF8, passing default_char or used_default at all is an invalid parameter.
  if (cp == CP_UTF8 && (default_char || used_default)) return fail(ERROR_INVALID_PARAMETER);
  if (!src || src_len == 0 || src_len < -1 || dst_len < 0 || (!dst && dst_len > 0) ||
      (dst && static_cast<const void*>(dst) == static_cast<const void*>(src)))
    return fail(ERROR_INVALID_PARAMETER);
  size_t n = src_len == -1 ? zq::u16len(src) + 1 : static_cast<size_t>(src_len);
  std::u16string_view in(src, n);
  // Validity is computed even without WC_ERR_INVALID_CHARS, because used_default reports it.
  bool valid = utf16_valid(in);
  if ((flags & WC_ERR_INVALID_CHARS) && !valid) return fail(ERROR_NO_UNICODE_TRANSLATION);
  // used_default is written before the size and buffer checks, so a size query or a too-small
  // buffer also reports it.
  if (used_default) *used_default = valid ? FALSE : TRUE;
  std::string out = zq::utf16_to_utf8(in);
  if (out.size() > static_cast<size_t>(INT_MAX)) return fail(ERROR_INVALID_PARAMETER);
  int need = static_cast<int>(out.size());
  if (dst_len == 0) return need;
  if (need > dst_len) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(dst, out.data(), out.size());
  return need;
}

/*
 * Implements CBstr, which owns at most one BSTR in m_str and is null when it holds none. Most
 * edits build a fresh BSTR and pass it to replace_bstr, which frees the old one afterwards, so a
 * source that points into the current text is read before that text goes. SetAt and the character
 * Replace write in place instead. Narrow arguments go through widen or widen_char first. Lengths,
 * substrings, trimming and editing use the BSTR's full length, while comparisons and most searches
 * read only up to the first zero, through terminated and ordinal.
 */
#include "support/cbstr.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/text/resources.h"
#include "platform/text/utf.h"

namespace {

// Narrow texts longer than this (with their terminator) count as null.
constexpr size_t kMaxNarrowBytes = 0x3FFFFFFF;

// A narrow argument converted to UTF-16; `null` when the pointer was null or
// the text too long.
struct Wide {
  std::u16string text;
  // Starts true, so a default Wide and each early return of widen stand for a null argument; ptr()
  // then yields nullptr while text stays empty.
  bool null = true;
  const char16_t* ptr() const { return null ? nullptr : text.c_str(); }
};

Wide widen(const char* text) {
  Wide w;
  if (!text) return w;
  size_t n = std::strlen(text);
  // The limit counts the terminator too, so a text of kMaxNarrowBytes - 1 bytes is the longest one
  // accepted.
  if (n + 1 > kMaxNarrowBytes) return w;
  w.text = zq::utf8_to_utf16(std::string_view(text, n));
  w.null = false;
  return w;
}

// One narrow character (the ANSI code page is UTF-8: bytes above 0x7F alone
// are no character and become U+FFFD).
char16_t widen_char(char ch) {
  const unsigned char b = static_cast<unsigned char>(ch);
  return b < 0x80 ? static_cast<char16_t>(b) : u'\uFFFD';
}

// The text up to its first zero (or its length).
std::u16string_view terminated(const char16_t* s, size_t len) {
  // A null string reads as empty; otherwise the scan stops at the first zero or after len units,
  // so ab, zero, c with len 4 gives ab.
  if (!s) return {};
  size_t n = 0;
  while (n < len && s[n]) ++n;
  return std::u16string_view(s, n);
}

size_t zlen(const char16_t* s) { return s ? std::char_traits<char16_t>::length(s) : 0; }

bool in_set(char16_t c, const char16_t* set) {
  // Zero is never a member, so the set's own terminator cannot match, and set-based searches and
  // trims never stop on or drop a zero unit.
  if (c == 0) return false;
  for (const char16_t* p = set; *p; ++p)
    if (*p == c) return true;
  return false;
}

// White space as the original runtime's iswspace sees it.
bool is_space(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Compares code units as unsigned values and stops at the first difference or at a shared zero; a
// shorter text sorts first because its zero is below any unit, so ab against abc gives -1 at index
// 2.
int ordinal(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}

int clamp_start(int start) { return start < 0 ? 0 : start; }

}  // namespace

// ---------------------------------------------------------------------------
// construction, assignment, access

CBstr::CBstr(const char16_t* text) : m_str(SysAllocString(text)) {}

CBstr::CBstr(const char* text) {
  Wide w = widen(text);
  // A null or over-long text leaves m_str null; otherwise the UTF-16 length is passed explicitly.
  if (!w.null) m_str = SysAllocStringLen(w.text.data(), static_cast<UINT>(w.text.size()));
}

CBstr::CBstr(char16_t ch) : m_str(SysAllocStringLen(&ch, 1)) {}

CBstr::CBstr(char ch) {
  const char16_t w = widen_char(ch);
  m_str = SysAllocStringLen(&w, 1);
}

CBstr::CBstr(const CBstr& other) {
  // A null source stays null; copying by SysStringLen keeps embedded zeros that SysAllocString
  // would cut off.
  if (other.m_str) m_str = SysAllocStringLen(other.m_str, SysStringLen(other.m_str));
}

CBstr::~CBstr() { SysFreeString(m_str); }

CBstr CBstr::FromChars(const char16_t* text, size_t count) {
  CBstr s;
  s.set_chars(text, count);
  return s;
}

CBstr CBstr::FromBytes(const void* bytes, size_t count) {
  CBstr s;
  // Counts beyond UINT_MAX leave the result null instead of truncating the byte count.
  if (count <= UINT_MAX) s.m_str = SysAllocStringByteLen(static_cast<const char*>(bytes), UINT(count));
  return s;
}

void CBstr::replace_bstr(BSTR fresh) {
  // Callers allocate fresh before this runs, so freeing the old BSTR here cannot spoil a source
  // that pointed into it; a null fresh makes the string null.
  SysFreeString(m_str);
  m_str = fresh;
}

void CBstr::set_chars(const char16_t* text, size_t count) {
  // Counts above UINT32_MAX / 2 store null without allocating, which keeps the byte length, twice
  // the count, within 32 bits; a failed allocation also leaves null.
  replace_bstr(count > UINT32_MAX / 2 ? nullptr : SysAllocStringLen(text, static_cast<UINT>(count)));
}

CBstr& CBstr::operator=(const CBstr& other) {
  // Self-assignment is skipped; a null source makes this string null, not empty.
  if (this != std::addressof(other))
    replace_bstr(other.m_str ? SysAllocStringLen(other.m_str, SysStringLen(other.m_str)) : nullptr);
  return *this;
}

CBstr& CBstr::operator=(CBstr&& other) noexcept {
  if (this != std::addressof(other)) {
    // Frees this object's text and takes the other's pointer, leaving the source null; nothing is
    // allocated.
    SysFreeString(m_str);
    m_str = other.m_str;
    other.m_str = nullptr;
  }
  return *this;
}

CBstr& CBstr::operator=(const char16_t* text) {
  if (text != m_str) replace_bstr(SysAllocString(text));  // built before the old text goes
  return *this;
}

CBstr& CBstr::operator=(const char* text) {
  // A null or over-long narrow text makes a null string, as the constructor does.
  Wide w = widen(text);
  if (w.null)
    Empty();
  else
    set_chars(w.text.data(), w.text.size());
  return *this;
}

CBstr& CBstr::operator=(char16_t ch) {
  set_chars(&ch, 1);
  return *this;
}

CBstr& CBstr::operator=(char ch) { return *this = widen_char(ch); }

// The caller owns the returned BSTR and must free it; embedded zeros are copied.
BSTR CBstr::Copy() const { return m_str ? SysAllocStringLen(m_str, SysStringLen(m_str)) : nullptr; }

BSTR CBstr::Detach() {
  // Ownership passes to the caller, so the destructor later frees nothing.
  BSTR s = m_str;
  m_str = nullptr;
  return s;
}

void CBstr::Attach(BSTR s) {
  // Attaching the BSTR already held would otherwise free it while keeping its pointer.
  if (s != m_str) replace_bstr(s);
}

void CBstr::Empty() { replace_bstr(nullptr); }

char16_t CBstr::GetAt(int index) const {
  assert(index >= 0 && index < Length());
  return m_str[index];
}

void CBstr::SetAt(int index, char16_t ch) {
  assert(index >= 0 && index < Length());
  m_str[index] = ch;
}

void CBstr::SetAt(int index, char ch) { SetAt(index, widen_char(ch)); }

// The count argument is not used; any non-null pointer is accepted.
bool CBstr::IsValidString(const char* text, int) { return text != nullptr; }
bool CBstr::IsValidString(const char16_t* text, int) { return text != nullptr; }

std::string CBstr::ToUtf8() const { return zq::utf16_to_utf8(View()); }

std::u16string_view CBstr::View() const {
  // A null string gives an empty view, the same as an empty one.
  return m_str ? std::u16string_view(m_str, SysStringLen(m_str)) : std::u16string_view();
}

// ---------------------------------------------------------------------------
// appending

HRESULT CBstr::Append(const char16_t* text, int count) {
  // A null text or negative count appends nothing but still reallocates, so a null string becomes
  // an empty, non-null one.
  if (!text || count < 0) count = 0;
  const uint64_t old = static_cast<uint64_t>(Length());
  const uint64_t total = old + static_cast<uint64_t>(count);
  // Lengths are summed in 64 bits so they cannot wrap before the check; the limit is the one
  // set_chars uses.
  if (total > UINT32_MAX / 2) return E_OUTOFMEMORY;
  // Allocated without a source and filled below; the old text stays alive until replace_bstr,
  // which lets text point into m_str, as in self-append.
  BSTR fresh = SysAllocStringLen(nullptr, static_cast<UINT>(total));
  if (!fresh) return E_OUTOFMEMORY;
  if (old) std::char_traits<char16_t>::copy(fresh, m_str, old);
  if (count) std::char_traits<char16_t>::copy(fresh + old, text, static_cast<size_t>(count));
  // Example: ab plus (cde, 1) gives total 3, copies c to index 2 and writes the zero at index 3.
  fresh[total] = 0;
  replace_bstr(fresh);
  return S_OK;
}

HRESULT CBstr::Append(const char16_t* text) {
  const size_t n = zlen(text);
  // Lengths beyond INT_MAX cannot pass through the int count, so they fail here rather than being
  // truncated.
  if (n > INT_MAX) return E_OUTOFMEMORY;
  return Append(text, static_cast<int>(n));
}

// Uses the BSTR's own length, so embedded zeros in text are appended too.
HRESULT CBstr::AppendBSTR(BSTR text) { return Append(text, text ? static_cast<int>(SysStringLen(text)) : 0); }

HRESULT CBstr::Append(const char* text) {
  Wide w = widen(text);
  // A null narrow text widens to an empty text and appends nothing.
  return Append(w.text.data(), static_cast<int>(w.text.size()));
}

CBstr& CBstr::operator+=(const CBstr& s) {
  // A copy first: appending an object to itself reads the old text.
  BSTR other = s.m_str;
  if (std::addressof(s) == this) {
    CBstr copy(s);
    AppendBSTR(copy.m_str);
  } else {
    AppendBSTR(other);
  }
  return *this;
}
CBstr& CBstr::operator+=(const char16_t* text) {
  Append(text);
  return *this;
}
CBstr& CBstr::operator+=(const char* text) {
  Append(text);
  return *this;
}
CBstr& CBstr::operator+=(char16_t ch) {
  // Appending one unit turns a null string into a one-unit string.
  Append(&ch, 1);
  return *this;
}
CBstr& CBstr::operator+=(char ch) { return *this += widen_char(ch); }

namespace {
// CBstr on the left: null when the two lengths add up to 0.
CBstr concat(std::u16string_view a, std::u16string_view b) {
  // Null or empty on both sides gives a null result, so an empty plus an empty is null.
  if (a.size() + b.size() == 0) return CBstr();
  std::u16string all;
  all.reserve(a.size() + b.size());
  all.append(a).append(b);
  return CBstr::FromChars(all.data(), all.size());
}
// Text on the left: starts from a copy of the left text, never null.
CBstr concat_text_left(const char16_t* a, const CBstr& b) {
  CBstr r(a);
  r.AppendBSTR(b.Str());
  return r;
}
}  // namespace

CBstr operator+(const CBstr& a, const CBstr& b) { return concat(a.View(), b.View()); }
CBstr operator+(const CBstr& a, const char16_t* b) { return concat(a.View(), zq::u16view(b)); }
CBstr operator+(const CBstr& a, const char* b) { return concat(a.View(), widen(b).text); }
CBstr operator+(const CBstr& a, char16_t ch) {
  // Copies, then appends, so a null a still yields a one-unit string.
  CBstr r(a);
  r += ch;
  return r;
}
CBstr operator+(const CBstr& a, char ch) { return a + widen_char(ch); }
CBstr operator+(const char16_t* a, const CBstr& b) { return concat_text_left(a, b); }
CBstr operator+(const char* a, const CBstr& b) {
  Wide w = widen(a);
  return concat_text_left(w.ptr(), b);
}
CBstr operator+(char16_t ch, const CBstr& b) {
  // The array is terminated, but FromChars gets count 1, so even a zero ch becomes a one-unit
  // string.
  const char16_t text[2] = {ch, 0};
  CBstr r = CBstr::FromChars(text, 1);
  r.AppendBSTR(b.Str());
  return r;
}
CBstr operator+(char ch, const CBstr& b) { return widen_char(ch) + b; }

// ---------------------------------------------------------------------------
// comparison

bool operator==(const CBstr& a, const CBstr& b) { return a == static_cast<const char16_t*>(b.m_str); }

bool operator==(const CBstr& a, const char16_t* b) {
  // Null equals only null, so null against an empty text is unequal; otherwise ordinal stops at
  // the first zero, and units after an embedded zero are not compared.
  if (!a.m_str || !b) return !a.m_str && !b;
  return ordinal(a.m_str, b) == 0;
}

bool operator==(const CBstr& a, const char* b) { return a == widen(b).ptr(); }

int CBstr::Compare(const char16_t* text) const {
  // Null against text gives -1, text against null 1 and two nulls 0, as the difference of the two
  // presence flags.
  if (!m_str || !text) return (m_str ? 1 : 0) - (text ? 1 : 0);
  return ordinal(m_str, text);
}

int CBstr::Compare(const char* text) const {
  Wide w = widen(text);
  // Unlike the wide overload, any null side returns INT_MAX, two nulls included.
  if (!m_str || w.null) return INT_MAX;
  return ordinal(m_str, w.ptr());
}

int CBstr::CompareNoCase(const char16_t* text) const {
  if (!m_str || !text) return (m_str ? 1 : 0) - (text ? 1 : 0);
  return _wcsicmp(m_str, text);
}

int CBstr::CompareNoCase(const char* text) const {
  Wide w = widen(text);
  if (!m_str || w.null) return INT_MAX;
  return _wcsicmp(m_str, w.ptr());
}

// ---------------------------------------------------------------------------
// searching

int CBstr::Find(char16_t ch, int start) const {
  start = clamp_start(start);
  // A start at or past Length() returns -1 before the zero case below is reached.
  if (!m_str || start >= Length()) return -1;
  // As wcschr: the terminating zero is part of the text searched.
  std::u16string_view t = terminated(m_str, SysStringLen(m_str));
  // A start past the first embedded zero lies outside the searched text.
  if (static_cast<size_t>(start) > t.size()) return -1;
  // Zero is found where the terminated text ends: ab gives 2, and ab, zero, c also gives 2.
  if (ch == 0) return static_cast<int>(t.size());
  size_t pos = t.find(ch, static_cast<size_t>(start));
  return pos == std::u16string_view::npos ? -1 : static_cast<int>(pos);
}

int CBstr::Find(char ch, int start) const { return Find(widen_char(ch), start); }

int CBstr::Find(const char16_t* text, int start) const {
  start = clamp_start(start);
  // Unlike the character overload, start may equal Length() here.
  if (!m_str || start > Length()) return -1;
  std::u16string_view t = terminated(m_str, SysStringLen(m_str));
  if (static_cast<size_t>(start) > t.size()) return -1;
  size_t pos = t.find(zq::u16view(text), static_cast<size_t>(start));
  return pos == std::u16string_view::npos ? -1 : static_cast<int>(pos);
}

// A null narrow text becomes an empty wide text here, not a null pointer, so the search is for an
// empty pattern.
int CBstr::Find(const char* text, int start) const { return Find(widen(text).text.c_str(), start); }

int CBstr::FindOneOf(const char16_t* set) const {
  // The first position whose unit appears in set wins; the scan ends at the first zero.
  if (!m_str || !set) return -1;
  std::u16string_view t = terminated(m_str, SysStringLen(m_str));
  for (size_t i = 0; i < t.size(); ++i)
    if (in_set(t[i], set)) return static_cast<int>(i);
  return -1;
}

int CBstr::FindOneOf(const char* set) const { return FindOneOf(widen(set).ptr()); }

int CBstr::ReverseFind(char16_t ch) const {
  if (!m_str) return -1;
  std::u16string_view t = terminated(m_str, SysStringLen(m_str));
  // As in Find, zero gives the end of the terminated text; other units are sought only before the
  // first zero.
  if (ch == 0) return static_cast<int>(t.size());
  size_t pos = t.rfind(ch);
  return pos == std::u16string_view::npos ? -1 : static_cast<int>(pos);
}

int CBstr::ReverseFind(char ch) const { return ReverseFind(widen_char(ch)); }

int CBstr::Count(char16_t ch) const {
  // terminated copes with a null string, so Count gives 0 there; units after an embedded zero are
  // not counted.
  std::u16string_view t = terminated(m_str, Length());
  return static_cast<int>(std::count(t.begin(), t.end(), ch));
}

int CBstr::Count(char ch) const { return Count(widen_char(ch)); }

CBstr CBstr::SpanIncluding(const char16_t* set) const {
  if (!m_str) return CBstr();
  std::u16string_view t = terminated(m_str, SysStringLen(m_str));
  size_t n = 0;
  // A null set matches nothing, so the result is Left(0), an empty but non-null string.
  if (set)
    while (n < t.size() && in_set(t[n], set)) ++n;
  return Left(static_cast<int>(n));
}

CBstr CBstr::SpanIncluding(const char* set) const { return SpanIncluding(widen(set).ptr()); }

CBstr CBstr::SpanExcluding(const char16_t* set) const {
  if (!m_str) return CBstr();
  std::u16string_view t = terminated(m_str, SysStringLen(m_str));
  // A null set excludes nothing, so the whole terminated text is kept.
  size_t n = 0;
  while (n < t.size() && !(set && in_set(t[n], set))) ++n;
  return Left(static_cast<int>(n));
}

CBstr CBstr::SpanExcluding(const char* set) const { return SpanExcluding(widen(set).ptr()); }

// ---------------------------------------------------------------------------
// substrings

CBstr CBstr::Mid(int first, int count) const {
  if (!m_str) return CBstr();
  // Bounds are held in 64 bits so first + count cannot overflow int.
  const int64_t len = Length();
  int64_t f = first < 0 ? 0 : first;
  int64_t c = count < 0 ? 0 : count;
  // Example: length 5, Mid(3, 4) cuts c to 2 and returns the last two units; Mid(7, 2) first makes
  // c -2, then 0, and returns an empty non-null string.
  if (f + c > len) c = len - f;
  if (f > len) c = 0;
  if (c < 0) c = 0;
  if (f == 0 && c == len) return *this;
  // When f exceeds len the pointer stops at the end, where c is already 0.
  return FromChars(f < len ? m_str + f : m_str + len, static_cast<size_t>(c));
}

CBstr CBstr::Mid(int first) const { return Mid(first, Length()); }

CBstr CBstr::Left(int count) const {
  if (!m_str) return CBstr();
  if (count < 0) count = 0;
  // A count covering the whole text returns a copy; Left(0) on a non-null string gives an empty,
  // non-null one.
  if (count >= Length()) return *this;
  return FromChars(m_str, static_cast<size_t>(count));
}

CBstr CBstr::Right(int count) const {
  if (!m_str) return CBstr();
  if (count < 0) count = 0;
  const int len = Length();
  if (count >= len) return *this;
  // The last count units start at len - count; with length 5, Right(2) copies from index 3.
  return FromChars(m_str + (len - count), static_cast<size_t>(count));
}

// ---------------------------------------------------------------------------
// trimming

namespace {
template <class Pred>
void trim_right(CBstr& s, Pred drop) {
  // operator! is true for null and empty alike, so neither is touched.
  if (!s) return;
  const char16_t* p = s.Str();
  int keep = s.Length();
  while (keep > 0 && drop(p[keep - 1])) --keep;
  if (keep == s.Length()) return;
  // Dropping every unit leaves a null string, not an empty one; otherwise FromChars copies from p
  // before the assignment frees the old BSTR, so p stays valid.
  if (keep == 0)
    s.Empty();
  else
    s = CBstr::FromChars(p, static_cast<size_t>(keep));
}
template <class Pred>
void trim_left(CBstr& s, Pred drop) {
  if (!s) return;
  const char16_t* p = s.Str();
  const int len = s.Length();
  int skip = 0;
  while (skip < len && drop(p[skip])) ++skip;
  if (skip == 0) return;
  // As in trim_right, a fully skipped text becomes null, and the copy is made before the old BSTR
  // is freed.
  if (skip == len)
    s.Empty();
  else
    s = CBstr::FromChars(p + skip, static_cast<size_t>(len - skip));
}
}  // namespace

void CBstr::TrimRight() { trim_right(*this, is_space); }
void CBstr::TrimRight(const char16_t* set) {
  // A null set trims nothing; the narrow overload arrives here with null when its text was null or
  // over long.
  if (set) trim_right(*this, [set](char16_t c) { return in_set(c, set); });
}
void CBstr::TrimRight(const char* set) { TrimRight(widen(set).ptr()); }
void CBstr::TrimRight(char16_t ch) {
  // Here ch may be zero, which trims trailing zero units that the set forms keep.
  trim_right(*this, [ch](char16_t c) { return c == ch; });
}
void CBstr::TrimRight(char ch) { TrimRight(widen_char(ch)); }
void CBstr::TrimLeft() { trim_left(*this, is_space); }
void CBstr::TrimLeft(const char16_t* set) {
  if (set) trim_left(*this, [set](char16_t c) { return in_set(c, set); });
}
void CBstr::TrimLeft(const char* set) { TrimLeft(widen(set).ptr()); }
void CBstr::TrimLeft(char16_t ch) {
  trim_left(*this, [ch](char16_t c) { return c == ch; });
}
void CBstr::TrimLeft(char ch) { TrimLeft(widen_char(ch)); }

// ---------------------------------------------------------------------------
// editing

int CBstr::Delete(int index, int count) {
  // A negative index starts at 0; count <= 0 or an index at or past the end changes nothing, and
  // the current length is returned either way.
  if (index < 0) index = 0;
  const int len = Length();
  if (count > 0 && index < len) {
    // Example: hello with Delete(3, 5) limits n to 2, leaves hel and returns 3; deleting
    // everything leaves an empty, non-null string.
    const int n = std::min(count, len - index);
    std::u16string rest(View());
    rest.erase(static_cast<size_t>(index), static_cast<size_t>(n));
    set_chars(rest.data(), rest.size());
  }
  return Length();
}

void CBstr::Remove(char16_t ch) {
  if (!m_str) return;
  // Works on the full length, embedded zeros included, and removing zero units is allowed.
  std::u16string t(View());
  const size_t before = t.size();
  t.erase(std::remove(t.begin(), t.end(), ch), t.end());
  // The BSTR is rebuilt only when some unit was removed.
  if (t.size() != before) set_chars(t.data(), t.size());
}

void CBstr::Remove(char ch) { Remove(widen_char(ch)); }

int CBstr::Insert(int index, const char16_t* text) {
  const size_t n = zlen(text);
  const int len = Length();
  // A null or empty text returns the length untouched, so inserting it into a null string keeps
  // the string null.
  if (n == 0) return len;
  // A result longer than INT_MAX would not fit the int length, so the string stays as it is and
  // the old length is returned.
  if (static_cast<uint64_t>(len) + n > INT_MAX) return len;
  // Out-of-range positions clamp: abc with Insert(10, x) appends and returns 4, and Insert(-1, x)
  // prepends.
  index = std::clamp(index, 0, len);
  std::u16string t(View());
  t.insert(static_cast<size_t>(index), text, n);
  set_chars(t.data(), t.size());
  return Length();
}

int CBstr::Insert(int index, const char* text) {
  Wide w = widen(text);
  return Insert(index, w.ptr());
}

int CBstr::Insert(int index, char16_t ch) {
  // zlen of this array is 0 when ch is zero, so a zero unit is never inserted.
  const char16_t text[2] = {ch, 0};
  return Insert(index, text);
}

int CBstr::Insert(int index, char ch) { return Insert(index, widen_char(ch)); }

int CBstr::Replace(char16_t old_ch, char16_t new_ch) {
  // Returns 0 without scanning when both units are equal or the string is null.
  if (old_ch == new_ch || !m_str) return 0;
  int count = 0;
  const int len = Length();
  // Replaces in place across the full length, embedded zeros included, unlike the text overload.
  for (int i = 0; i < len; ++i) {
    if (m_str[i] == old_ch) {
      m_str[i] = new_ch;
      ++count;
    }
  }
  return count;
}

int CBstr::Replace(char old_ch, char new_ch) { return Replace(widen_char(old_ch), widen_char(new_ch)); }

int CBstr::Replace(const char16_t* old_text, const char16_t* new_text) {
  const size_t old_len = zlen(old_text);
  // operator! treats null and empty alike, and an empty pattern would match everywhere, so both
  // cases return 0.
  if (!*this || old_len == 0) return 0;
  const size_t new_len = zlen(new_text);
  std::u16string_view t = terminated(m_str, SysStringLen(m_str));
  std::u16string_view needle(old_text, old_len);
  // Matches are searched in the terminated text, left to right, resuming
  // after each match; the rest of the BSTR is kept as it is.
  std::u16string out;
  int count = 0;
  size_t from = 0;
  // Matches never overlap: aaa with aa matches once at 0 and resumes at 2. Example: aXbXc with X
  // replaced by -- builds a--b-- with from at 4, then appends the tail c.
  for (size_t pos; (pos = t.find(needle, from)) != std::u16string_view::npos; from = pos + old_len) {
    out.append(t.substr(from, pos - from));
    if (new_len) out.append(new_text, new_len);
    ++count;
  }
  if (count == 0) return 0;
  // The tail comes from View, not from t, so units after an embedded zero survive.
  out.append(View().substr(from));
  set_chars(out.data(), out.size());
  return count;
}

int CBstr::Replace(const char* old_text, const char* new_text) {
  Wide o = widen(old_text);
  Wide n = widen(new_text);
  // A null new text reaches the wide overload as null, whose zlen is 0, so every match is deleted.
  return Replace(o.ptr(), n.ptr());
}

// ---------------------------------------------------------------------------
// formatting and resources

void CBstr::FormatV(const char16_t* format, va_list args) {
  // A null format leaves the string unchanged rather than emptying it.
  if (!format) return;
  std::u16string out = zq::vformat(format, args);
  set_chars(out.data(), out.size());
}

void CBstr::FormatV(const char* format, va_list args) {
  if (!format) return;
  // The narrow formatter works in UTF-8, and the result is converted once at the end.
  std::u16string out = zq::utf8_to_utf16(zq::vformat(format, args));
  set_chars(out.data(), out.size());
}

void CBstr::FormatArgs(const char16_t* format, std::span<const zq::FmtArg> args) {
  if (!format) return;
  std::u16string out = zq::vformat(std::u16string_view(format, zlen(format)), args);
  set_chars(out.data(), out.size());
}

void CBstr::FormatArgs(const char* format, std::span<const zq::FmtArg> args) {
  if (!format) return;
  std::u16string out = zq::utf8_to_utf16(zq::vformat(std::string_view(format), args));
  set_chars(out.data(), out.size());
}

bool CBstr::LoadString(HINSTANCE module, UINT id) {
  const char16_t* text = nullptr;
  // Pointer mode: the whole text, however long.
  const int n = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
  // A zero buffer size makes LoadStringW return a read-only pointer into the resource plus its
  // length; that text need not end in a zero, which is why set_chars gets n explicitly.
  if (n <= 0 || !text) {
    Empty();
    return false;
  }
  set_chars(text, static_cast<size_t>(n));
  return true;
}

bool CBstr::LoadString(UINT id) {
  HINSTANCE module = GetResourceInstance();
  // Without a resource instance the string keeps its old text, whereas a failed load empties it.
  if (!module) return false;
  return LoadString(module, id);
}

bool CBstr::load_narrow(HINSTANCE module, UINT id, std::string* out) {
  CBstr w;
  // A failed load leaves *out unchanged.
  if (!w.LoadString(module, id)) return false;
  *out = w.ToUtf8();
  return true;
}

void CBstr::SetResourceInstance(HINSTANCE module) { zq::set_resource_instance(module); }

HINSTANCE CBstr::GetResourceInstance() { return zq::resource_instance(); }

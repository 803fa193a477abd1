// CBstr: the string class of every trend module. It owns one BSTR (UTF-16,
// length-prefixed); the narrow (UTF-8) overloads convert at the call.
//
// Rules callers rely on:
// - A null string (no BSTR) and an empty string (a BSTR of length 0) are
//   different states. Length() is 0 for both; == tells them apart.
// - Length is the BSTR's own length; comparisons and searches read the text
//   as zero-terminated, so an embedded zero ends them.
// - A null text pointer in construction or assignment gives a null string;
//   where text is read (Append, Insert, Find, +) it counts as empty.
// - Narrow text is UTF-8 (the thread's ANSI code page); a narrow text whose
//   byte length plus one exceeds 0x3FFFFFFF counts as null.
// - Format uses the platform's printf-style formatter with the original
//   rules (%s own width, %S other width, a null text prints "(null)").
//   The variadic Format is type-safe: a missing argument reads as 0 or
//   "(null)", never as memory past the arguments.
#pragma once

#include <climits>
#include <cstdarg>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/com/oleauto.h"
#include "platform/text/text.h"
#include "platform/types.h"

class CBstr {
 public:
  // ---- construction, assignment, access
  CBstr() = default;
  CBstr(const char16_t* text);
  CBstr(const char* text);
  explicit CBstr(char16_t ch);
  explicit CBstr(char ch);
  CBstr(const CBstr& other);
  CBstr(CBstr&& other) noexcept : m_str(other.m_str) { other.m_str = nullptr; }
  ~CBstr();

  CBstr& operator=(const CBstr& other);
  CBstr& operator=(CBstr&& other) noexcept;
  CBstr& operator=(const char16_t* text);
  CBstr& operator=(const char* text);
  CBstr& operator=(char16_t ch);
  CBstr& operator=(char ch);

  // Builds a string of `count` characters (embedded zeros kept).
  static CBstr FromChars(const char16_t* text, size_t count);
  // Builds a byte string of `count` bytes (records carried by byte length).
  static CBstr FromBytes(const void* bytes, size_t count);

  operator BSTR() const { return m_str; }
  BSTR Str() const { return m_str; }  // the same, for calls with overloads
  // Address of the BSTR field for use as an out-parameter; the string must be
  // null (a held BSTR would leak). Functions of this library therefore take
  // CBstr results by reference; use std::addressof for a CBstr*.
  BSTR* operator&() { return &m_str; }
  BSTR Copy() const;    // new BSTR with the same characters (null for null)
  BSTR Detach();        // hands the BSTR over; the object becomes null
  void Attach(BSTR s);  // takes ownership of s, freeing the old text
  void Empty();         // null string

  int Length() const { return m_str ? static_cast<int>(SysStringLen(m_str)) : 0; }
  int GetLength() const { return Length(); }
  bool IsNull() const { return m_str == nullptr; }
  bool operator!() const { return Length() == 0; }
  // The index must lie in 0..Length()-1 (checked only in debug builds).
  char16_t GetAt(int index) const;
  void SetAt(int index, char16_t ch);
  void SetAt(int index, char ch);
  // There is no memory probing here: the object and a non-null BSTR are
  // taken as valid; a null text pointer is never a valid string.
  bool IsValid() const { return true; }
  static bool IsValidString(const char* text, int count = -1);
  static bool IsValidString(const char16_t* text, int count = -1);

  // The text as UTF-8 (empty for null), for logs and narrow calls.
  std::string ToUtf8() const;
  std::u16string_view View() const;  // up to Length(), embedded zeros included

  // ---- appending
  HRESULT Append(const char16_t* text, int count);
  HRESULT Append(const char16_t* text);
  HRESULT AppendBSTR(BSTR text);
  HRESULT Append(const char* text);
  CBstr& operator+=(const CBstr& s);
  CBstr& operator+=(const char16_t* text);
  CBstr& operator+=(const char* text);
  CBstr& operator+=(char16_t ch);
  CBstr& operator+=(char ch);

  friend CBstr operator+(const CBstr& a, const CBstr& b);
  friend CBstr operator+(const CBstr& a, const char16_t* b);
  friend CBstr operator+(const CBstr& a, const char* b);
  friend CBstr operator+(const CBstr& a, char16_t ch);
  friend CBstr operator+(const CBstr& a, char ch);
  friend CBstr operator+(const char16_t* a, const CBstr& b);
  friend CBstr operator+(const char* a, const CBstr& b);
  friend CBstr operator+(char16_t ch, const CBstr& b);
  friend CBstr operator+(char ch, const CBstr& b);

  // ---- comparison
  // ==: both null, or both non-null with equal texts (ordinal). A text
  // pointer compares as the string built from it (a null pointer is null).
  friend bool operator==(const CBstr& a, const CBstr& b);
  friend bool operator==(const CBstr& a, const char16_t* b);
  friend bool operator==(const CBstr& a, const char* b);
  friend bool operator==(const CBstr& a, BSTR b) { return a == static_cast<const char16_t*>(b); }
  friend bool operator==(const char16_t* a, const CBstr& b) { return b == a; }
  friend bool operator==(BSTR a, const CBstr& b) { return b == static_cast<const char16_t*>(a); }
  friend bool operator==(const char* a, const CBstr& b) { return b == a; }
  // -1, 0, 1 ordinal by UTF-16 unit; null sorts before anything, two nulls equal.
  int Compare(const char16_t* text) const;
  int Compare(const CBstr& s) const { return Compare(s.m_str); }
  // As above after conversion, but INT_MAX when either side is null.
  int Compare(const char* text) const;
  // _wcsicmp when both sides are present; null vs text -1, text vs null 1,
  // two nulls 0.
  int CompareNoCase(const char16_t* text) const;
  int CompareNoCase(const CBstr& s) const { return CompareNoCase(s.m_str); }
  // _wcsicmp after conversion; INT_MAX when either side is null.
  int CompareNoCase(const char* text) const;

  // ---- searching (-1 when not found; a negative start counts as 0)
  int Find(char16_t ch, int start = 0) const;
  int Find(char ch, int start = 0) const;
  int Find(const char16_t* text, int start = 0) const;
  int Find(const CBstr& s, int start = 0) const { return Find(s.m_str, start); }
  int Find(const char* text, int start = 0) const;
  int FindOneOf(const char16_t* set) const;
  int FindOneOf(const char* set) const;
  int ReverseFind(char16_t ch) const;
  int ReverseFind(char ch) const;
  int Count(char16_t ch) const;
  int Count(char ch) const;
  CBstr SpanIncluding(const char16_t* set) const;
  CBstr SpanIncluding(const char* set) const;
  CBstr SpanExcluding(const char16_t* set) const;
  CBstr SpanExcluding(const char* set) const;

  // ---- substrings (negative arguments count as 0; null gives null)
  CBstr Mid(int first, int count) const;
  CBstr Mid(int first) const;
  CBstr Left(int count) const;
  CBstr Right(int count) const;

  // ---- trimming (removing every character leaves a null string)
  void TrimRight();
  void TrimRight(const char16_t* set);
  void TrimRight(const char* set);
  void TrimRight(char16_t ch);
  void TrimRight(char ch);
  void TrimLeft();
  void TrimLeft(const char16_t* set);
  void TrimLeft(const char* set);
  void TrimLeft(char16_t ch);
  void TrimLeft(char ch);

  // ---- editing
  int Delete(int index, int count = 1);
  void Remove(char16_t ch);
  void Remove(char ch);
  int Insert(int index, const char16_t* text);
  int Insert(int index, const char* text);
  int Insert(int index, char16_t ch);
  int Insert(int index, char ch);
  int InsertFromEnd(int n, const char16_t* text) { return Insert(Length() - n, text); }
  int InsertFromEnd(int n, const char* text) { return Insert(Length() - n, text); }
  int InsertFromEnd(int n, char16_t ch) { return Insert(Length() - n, ch); }
  int InsertFromEnd(int n, char ch) { return Insert(Length() - n, ch); }
  int Replace(char16_t old_ch, char16_t new_ch);
  int Replace(char old_ch, char new_ch);
  int Replace(const char16_t* old_text, const char16_t* new_text);
  int Replace(const char* old_text, const char* new_text);

  // ---- formatting and resources
  void FormatV(const char16_t* format, va_list args);
  void FormatV(const char* format, va_list args);
  template <class... A>
  void Format(const char16_t* format, const A&... args) {
    const zq::FmtArg list[] = {zq::FmtArg(), fmt_arg(args)...};
    FormatArgs(format, std::span<const zq::FmtArg>(list + 1, sizeof...(A)));
  }
  template <class... A>
  void Format(const char* format, const A&... args) {
    const zq::FmtArg list[] = {zq::FmtArg(), fmt_arg(args)...};
    FormatArgs(format, std::span<const zq::FmtArg>(list + 1, sizeof...(A)));
  }
  template <class... A>
  void Format(CBstr format, const A&... args) {
    const zq::FmtArg list[] = {zq::FmtArg(), fmt_arg(args)...};
    FormatArgs(format.m_str, std::span<const zq::FmtArg>(list + 1, sizeof...(A)));
  }
  void FormatArgs(const char16_t* format, std::span<const zq::FmtArg> args);
  void FormatArgs(const char* format, std::span<const zq::FmtArg> args);

  // String `id` of `module` in the thread's UI language: true and the text,
  // or false and a null string.
  bool LoadString(HINSTANCE module, UINT id);
  // The same from the resource instance; false (string unchanged) when none is set.
  bool LoadString(UINT id);
  // Load string `id` and Format with it; nothing happens when the module
  // (or the resource instance) is null or the id is missing.
  template <class... A>
  void FormatResourceW(HINSTANCE module, UINT id, const A&... args) {
    CBstr f;
    if (module && f.LoadString(module, id)) Format(f.m_str, args...);
  }
  template <class... A>
  void FormatResourceA(HINSTANCE module, UINT id, const A&... args) {
    std::string f;
    if (module && load_narrow(module, id, &f)) Format(f.c_str(), args...);
  }
  template <class... A>
  void FormatResource(UINT id, const A&... args) {
    FormatResourceW(GetResourceInstance(), id, args...);
  }
  template <class... A>
  void FormatResourceA(UINT id, const A&... args) {
    FormatResourceA(GetResourceInstance(), id, args...);
  }

  // The class's resource instance is the platform's current resource
  // instance (zq::resource_instance): the host program sets it at start to
  // its message table (zq::set_resource_instance(zq_messages_module())).
  static void SetResourceInstance(HINSTANCE module);
  static HINSTANCE GetResourceInstance();
  // Kept for the host's start-up code: the platform's current resource
  // instance already is the framework's one, so there is nothing to copy.
  static void InitResourceInstance() {}

 private:
  template <class T>
  static zq::FmtArg fmt_arg(const T& v) {
    if constexpr (std::is_same_v<T, CBstr>)
      return zq::FmtArg(static_cast<const char16_t*>(v.m_str));
    else
      return zq::FmtArg(v);
  }
  static bool load_narrow(HINSTANCE module, UINT id, std::string* out);
  void set_chars(const char16_t* text, size_t count);  // replaces the text
  void replace_bstr(BSTR fresh);                       // frees the old one

  BSTR m_str = nullptr;
};

inline bool operator!=(const CBstr& a, const CBstr& b) { return !(a == b); }
inline bool operator!=(const CBstr& a, const char16_t* b) { return !(a == b); }
inline bool operator!=(const CBstr& a, const char* b) { return !(a == b); }
inline bool operator!=(const char16_t* a, const CBstr& b) { return !(b == a); }
inline bool operator!=(const CBstr& a, BSTR b) { return !(a == b); }
inline bool operator!=(BSTR a, const CBstr& b) { return !(b == a); }
inline bool operator!=(const char* a, const CBstr& b) { return !(b == a); }

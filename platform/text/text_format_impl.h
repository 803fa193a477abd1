// Inside of the formatter, shared by the printf-style entry points and the
// insert formatter of message texts. Not for callers outside platform/.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <span>
#include <string>

#include "platform/text/text.h"

namespace zq::fmt {

// Where the formatter's arguments come from: a C va_list or an array of
// tagged values. An array source never reads past its end.
class ArgSource {
 public:
  struct Text {
    const char* s8 = nullptr;
    const char16_t* s16 = nullptr;
    size_t len = FmtArg::npos;
  };
  virtual ~ArgSource() = default;
  virtual uint64_t next_int(int bits) = 0;  // raw bits; the caller cuts and extends
  virtual double next_double() = 0;
  virtual const void* next_ptr() = 0;
  virtual Text next_text(bool wide) = 0;
};

class VaSource final : public ArgSource {
 public:
  explicit VaSource(va_list ap) { va_copy(ap_, ap); }
  ~VaSource() override { va_end(ap_); }
  VaSource(const VaSource&) = delete;
  VaSource& operator=(const VaSource&) = delete;
  uint64_t next_int(int bits) override {
    if (bits > 32) return static_cast<uint64_t>(va_arg(ap_, long long));
    return static_cast<uint64_t>(static_cast<int64_t>(va_arg(ap_, int)));
  }
  double next_double() override { return va_arg(ap_, double); }
  const void* next_ptr() override { return va_arg(ap_, const void*); }
  Text next_text(bool wide) override {
    const void* p = va_arg(ap_, const void*);
    Text t;
    if (wide)
      t.s16 = static_cast<const char16_t*>(p);
    else
      t.s8 = static_cast<const char*>(p);
    return t;
  }

 private:
  va_list ap_;
};

class ArraySource final : public ArgSource {
 public:
  explicit ArraySource(std::span<const FmtArg> args) : args_(args) {}
  uint64_t next_int(int) override {
    const FmtArg* a = next();
    return a ? a->u : 0;
  }
  double next_double() override {
    const FmtArg* a = next();
    if (!a) return 0.0;
    switch (a->kind) {
      case FmtArg::Kind::Double: return a->d;
      case FmtArg::Kind::Int: return static_cast<double>(a->i);
      case FmtArg::Kind::UInt: return static_cast<double>(a->u);
      default: return 0.0;
    }
  }
  const void* next_ptr() override {
    const FmtArg* a = next();
    if (!a) return nullptr;
    if (a->kind == FmtArg::Kind::Double || a->kind == FmtArg::Kind::None) return nullptr;
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(a->u));
  }
  Text next_text(bool wide) override {
    const FmtArg* a = next();
    Text t;
    if (!a) return t;
    switch (a->kind) {
      case FmtArg::Kind::Text8:
        t.s8 = a->s8;
        t.len = a->len;
        break;
      case FmtArg::Kind::Text16:
        t.s16 = a->s16;
        t.len = a->len;
        break;
      case FmtArg::Kind::Ptr:
        if (wide)
          t.s16 = static_cast<const char16_t*>(a->p);
        else
          t.s8 = static_cast<const char*>(a->p);
        break;
      default: break;  // an integer never becomes an address
    }
    return t;
  }
  size_t used() const { return pos_; }

 private:
  const FmtArg* next() { return pos_ < args_.size() ? &args_[pos_++] : nullptr; }
  std::span<const FmtArg> args_;
  size_t pos_ = 0;
};

// Output: appends to a string, or fills a caller's buffer up to its capacity
// while still counting the whole length. A string never grows past
// kMaxBuilt units: what would take it further is dropped and `too_long` is
// set, so that a width or precision of a format never makes the formatter
// allocate gigabytes (a caller's buffer is only counted, up to INT_MAX).
inline constexpr size_t kMaxBuilt = size_t{1} << 24;

template <class Ch>
struct Sink {
  std::basic_string<Ch>* str = nullptr;
  Ch* buf = nullptr;
  size_t cap = 0;
  uint64_t count = 0;
  bool too_long = false;

  void put(const Ch* s, size_t n);
  void put(Ch c) { put(&c, 1); }
  void fill(Ch c, size_t n);
  void put_ascii(const char* s, size_t n);
};

// True when n more units would take the string past kMaxBuilt (the sink
// then refuses them, and every later unit).
template <class Ch>
inline bool string_full(Sink<Ch>& s, size_t n) {
  if (!s.too_long && n > kMaxBuilt - std::min(s.str->size(), kMaxBuilt)) s.too_long = true;
  return s.too_long;
}

template <class Ch>
inline void Sink<Ch>::put(const Ch* s, size_t n) {
  if (str) {
    if (!string_full(*this, n)) str->append(s, n);
  } else if (count < cap) {
    size_t room = cap - static_cast<size_t>(count);
    std::char_traits<Ch>::copy(buf + count, s, n < room ? n : room);
  }
  count += n;
}

template <class Ch>
inline void Sink<Ch>::fill(Ch c, size_t n) {
  if (str) {
    if (!string_full(*this, n)) str->append(n, c);
  } else if (count < cap) {
    size_t room = cap - static_cast<size_t>(count);
    std::char_traits<Ch>::assign(buf + count, n < room ? n : room, c);
  }
  count += n;
}

template <class Ch>
inline void Sink<Ch>::put_ascii(const char* s, size_t n) {
  if constexpr (sizeof(Ch) == 1) {
    put(s, n);
  } else {
    Ch tmp[64];
    while (n > 0) {
      size_t k = n < 64 ? n : 64;
      for (size_t i = 0; i < k; ++i) tmp[i] = static_cast<unsigned char>(s[i]);
      put(tmp, k);
      s += k;
      n -= k;
    }
  }
}

// The formatter's float digits: zq::float_digits17, zq::round_digits17 and
// zq::digits17_text (text.h), called directly inside the library.
[[gnu::visibility("hidden")]] uint64_t digits17(double v, int* exp);
[[gnu::visibility("hidden")]] uint64_t round17(uint64_t whole, int* exp, long long keep);
[[gnu::visibility("hidden")]] void text17(uint64_t whole, char* out);

// Formats `fmt` (length n) with the arguments of `src` into `out`.
template <class Ch>
void format_core(Sink<Ch>& out, const Ch* fmt, size_t n, ArgSource& src);

extern template void format_core<char>(Sink<char>&, const char*, size_t, ArgSource&);
extern template void format_core<char16_t>(Sink<char16_t>&, const char16_t*, size_t, ArgSource&);

}  // namespace zq::fmt

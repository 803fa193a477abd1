// Little-endian field access on byte images (stream files, containers,
// streaming configuration records). Every load and store goes through memcpy,
// so fields may sit at any alignment. These primitives take a pointer that the
// caller has already checked to hold the field: the record views built on them
// check the available length once, when they are made (view_at).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zq::tbs {

static_assert(std::endian::native == std::endian::little, "byte images are little-endian");

template <class T>
inline T load(const uint8_t* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void store(uint8_t* p, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &v, sizeof v);
}

// Texts in fixed fields: UTF-16 code units, terminated by a NUL inside the
// field, zero-padded. A field of b bytes holds at most b / 2 - 1 units.
inline constexpr size_t text_capacity(size_t field_bytes) { return field_bytes / 2 - 1; }

// The text up to its terminator, or up to the end of the field when a file
// holds none (never read past the field).
inline std::u16string load_text(const uint8_t* p, size_t field_bytes) {
  std::u16string out;
  for (size_t i = 0; i + 1 < field_bytes; i += 2) {
    char16_t c = load<char16_t>(p + i);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

// Writes the text cut to the field's capacity (a surrogate pair is never cut
// in half) and zero-fills the rest of the field.
inline void store_text(uint8_t* p, size_t field_bytes, std::u16string_view text) {
  size_t n = text.size();
  const size_t cap = text_capacity(field_bytes);
  if (n > cap) {
    n = cap;
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  }
  std::memset(p, 0, field_bytes);
  if (n) std::memcpy(p, text.data(), n * 2);
}

// True when the text in the field is empty (first unit NUL).
inline bool text_empty(const uint8_t* p) { return load<char16_t>(p) == 0; }

// A view of a fixed-size record at `offset` of `available` bytes, or nothing
// when the record does not fit.
template <class View, class Byte>
std::optional<View> view_at(Byte* data, size_t available, size_t offset = 0) {
  if (data == nullptr || offset > available || available - offset < View::kSize) return std::nullopt;
  return View(data + offset);
}

// Base of the record views: Byte is `const uint8_t` for reading or `uint8_t`
// for writing; a writable view converts to a read-only one.
template <class Byte>
class ByteRecord {
 public:
  explicit ByteRecord(Byte* p) : p_(p) {}
  Byte* data() const { return p_; }

 protected:
  template <class T>
  T get(size_t off) const {
    return load<T>(p_ + off);
  }
  template <class T>
  void put(size_t off, T v) const requires(!std::is_const_v<Byte>) {
    store<T>(p_ + off, v);
  }
  std::u16string get_text(size_t off, size_t bytes) const { return load_text(p_ + off, bytes); }
  void put_text(size_t off, size_t bytes, std::u16string_view t) const requires(!std::is_const_v<Byte>) {
    store_text(p_ + off, bytes, t);
  }

  Byte* p_;
};

}  // namespace zq::tbs

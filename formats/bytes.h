// The byte layer under every stored format: little-endian fields at byte
// offsets of a span, fixed UTF-16 text fields, record views, and a
// sequential reader and writer. Every load and store is memcpy based and
// bounds checked, so fields may sit at any alignment and nothing is read or
// written outside the bytes given; no buffer is ever cast to a struct.
//
// Text fields: a field of b bytes holds at most b / 2 - 1 UTF-16 units and a
// terminating zero unit, and is zero-padded. Reading stops at the first zero
// unit, or at the end of the field when a file holds none. Writing cuts a
// text to the field's capacity, never between the two halves of a surrogate
// pair.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zq::bytes {

static_assert(std::endian::native == std::endian::little, "stored formats are little-endian");

// True when `size` bytes at `off` lie inside `available` bytes.
constexpr bool fits(size_t available, size_t off, size_t size) { return off <= available && available - off >= size; }

// ---------------------------------------------------------------------------
// Fields at offsets. False (nothing read or written) when the field does not fit.
template <class T>
bool load(std::span<const uint8_t> bytes, size_t off, T* out) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (!fits(bytes.size(), off, sizeof(T))) return false;
  std::memcpy(out, bytes.data() + off, sizeof(T));
  return true;
}
// The field, or `fallback` when it does not fit.
template <class T>
T get(std::span<const uint8_t> bytes, size_t off, T fallback = T{}) {
  T v = fallback;
  load(bytes, off, &v);
  return v;
}
template <class T>
bool store(std::span<uint8_t> bytes, size_t off, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (!fits(bytes.size(), off, sizeof(T))) return false;
  std::memcpy(bytes.data() + off, &v, sizeof(T));
  return true;
}
// Copies between a field of `size` bytes and a caller's buffer.
inline bool load_bytes(std::span<const uint8_t> bytes, size_t off, void* out, size_t size) {
  if (!fits(bytes.size(), off, size)) return false;
  if (size) std::memcpy(out, bytes.data() + off, size);
  return true;
}
inline bool store_bytes(std::span<uint8_t> bytes, size_t off, const void* data, size_t size) {
  if (!fits(bytes.size(), off, size)) return false;
  if (size) std::memcpy(bytes.data() + off, data, size);
  return true;
}
inline bool fill(std::span<uint8_t> bytes, size_t off, size_t size, uint8_t value = 0) {
  if (!fits(bytes.size(), off, size)) return false;
  if (size) std::memset(bytes.data() + off, value, size);
  return true;
}

// ---------------------------------------------------------------------------
// Text fields.
constexpr size_t text_capacity(size_t field_bytes) { return field_bytes < 2 ? 0 : field_bytes / 2 - 1; }

// `text` cut to at most `units` UTF-16 units, never between the two halves
// of a surrogate pair.
inline std::u16string_view cut_text(std::u16string_view text, size_t units) {
  if (text.size() <= units) return text;
  size_t n = units;
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return text.substr(0, n);
}

// The text of the field: empty when the field does not fit.
inline std::u16string load_text(std::span<const uint8_t> bytes, size_t off, size_t field_bytes) {
  std::u16string out;
  if (!fits(bytes.size(), off, field_bytes)) return out;
  for (size_t i = 0; i + 1 < field_bytes; i += 2) {
    char16_t c;
    std::memcpy(&c, bytes.data() + off + i, 2);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}
// Writes the text cut to the field's capacity (or to `max_units` when that is
// smaller) and zero-fills the rest of the field.
inline bool store_text(std::span<uint8_t> bytes, size_t off, size_t field_bytes, std::u16string_view text,
                       size_t max_units = SIZE_MAX) {
  if (!fits(bytes.size(), off, field_bytes)) return false;
  const size_t cap = text_capacity(field_bytes);
  const std::u16string_view t = cut_text(text, max_units < cap ? max_units : cap);
  std::memset(bytes.data() + off, 0, field_bytes);
  if (!t.empty()) std::memcpy(bytes.data() + off, t.data(), t.size() * 2);
  return true;
}
// True when the field's text is empty (its first unit is zero, or it does not fit).
inline bool text_empty(std::span<const uint8_t> bytes, size_t off) { return get<char16_t>(bytes, off) == 0; }

// ---------------------------------------------------------------------------
// Record views: a fixed-size record (View::kSize bytes) at a place that was
// checked to hold it when the view was made. Byte is `const uint8_t` for
// reading or `uint8_t` for writing; a writable view converts to a read-only
// one. Every field access is still checked against the record's size.
template <class Byte>
class ByteRecord {
 public:
  ByteRecord(Byte* p, size_t size) : p_(p), size_(p ? size : 0) {}
  Byte* data() const { return p_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {p_, size_}; }

 protected:
  template <class T>
  T get(size_t off) const {
    return bytes::get<T>(bytes(), off);
  }
  template <class T>
  void put(size_t off, T v) const requires(!std::is_const_v<Byte>) {
    store<T>(std::span<uint8_t>(p_, size_), off, v);
  }
  std::u16string get_text(size_t off, size_t field_bytes) const { return load_text(bytes(), off, field_bytes); }
  void put_text(size_t off, size_t field_bytes, std::u16string_view t, size_t max_units = SIZE_MAX) const
      requires(!std::is_const_v<Byte>) {
    store_text(std::span<uint8_t>(p_, size_), off, field_bytes, t, max_units);
  }
  // A pointer to the field at `off` when `size` bytes fit there, else null.
  Byte* at(size_t off, size_t size) const { return fits(size_, off, size) ? p_ + off : nullptr; }

  Byte* p_;
  size_t size_;
};

// A view of a fixed-size record at `offset` of `available` bytes, or nothing
// when the record does not fit.
template <class View, class Byte>
std::optional<View> view_at(Byte* data, size_t available, size_t offset = 0) {
  if (data == nullptr || !fits(available, offset, View::kSize)) return std::nullopt;
  return View(data + offset);
}
template <class View, class Byte>
std::optional<View> view_at(std::span<Byte> bytes, size_t offset = 0) {
  return view_at<View>(bytes.data(), bytes.size(), offset);
}

// ---------------------------------------------------------------------------
// Sequential access, for records read and written front to back. A reader
// that runs past its bytes fails from then on (ok() false) and reads zeros.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

  template <class T>
  T read() {
    T v{};
    if (ok_ && load(bytes_, pos_, &v)) {
      pos_ += sizeof(T);
    } else {
      ok_ = false;
      v = T{};
    }
    return v;
  }
  template <class T>
  bool read(T* out) {
    *out = read<T>();
    return ok_;
  }
  bool read_bytes(void* out, size_t size) {
    if (!ok_ || !load_bytes(bytes_, pos_, out, size)) return ok_ = false;
    pos_ += size;
    return true;
  }
  // The next `size` bytes as a span (empty, and the reader failed, when they are not there).
  std::span<const uint8_t> take(size_t size) {
    if (!ok_ || !fits(bytes_.size(), pos_, size)) {
      ok_ = false;
      return {};
    }
    auto s = bytes_.subspan(pos_, size);
    pos_ += size;
    return s;
  }
  bool skip(size_t size) { return !take(size).empty() || (ok_ && size == 0); }
  // A text field of `field_bytes` bytes.
  std::u16string read_text(size_t field_bytes) {
    auto s = take(field_bytes);
    return ok_ ? load_text(s, 0, field_bytes) : std::u16string();
  }
  // `units` UTF-16 units with no terminator (counted texts).
  std::u16string read_units(size_t units) {
    if (units > remaining() / 2) {
      ok_ = false;
      return {};
    }
    std::u16string out(units, u'\0');
    read_bytes(out.data(), units * 2);
    return out;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends fields to a growing byte image.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>* out) : out_(out) {}

  size_t position() const { return out_->size(); }
  template <class T>
  void write(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    write_bytes(&v, sizeof v);
  }
  void write_bytes(const void* data, size_t size) {
    if (size == 0) return;
    const size_t at = out_->size();
    out_->resize(at + size);
    std::memcpy(out_->data() + at, data, size);
  }
  void write_zeros(size_t size) { out_->insert(out_->end(), size, 0); }
  // A text field of `field_bytes` bytes (cut and zero-padded as above).
  void write_text(size_t field_bytes, std::u16string_view text, size_t max_units = SIZE_MAX) {
    const size_t at = out_->size();
    out_->resize(at + field_bytes, 0);
    store_text(std::span<uint8_t>(*out_), at, field_bytes, text, max_units);
  }
  // The units of a text with no terminator.
  void write_units(std::u16string_view text) { write_bytes(text.data(), text.size() * 2); }
  // Overwrites a field written earlier (a size or count known only at the end).
  template <class T>
  bool patch(size_t off, T v) {
    return store(std::span<uint8_t>(*out_), off, v);
  }

 private:
  std::vector<uint8_t>* out_;
};

}  // namespace zq::bytes

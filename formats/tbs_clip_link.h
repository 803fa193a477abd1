// The clip link: the state that a clip into a stream file carries from one
// call to the next, in the caller's BSTR (548 bytes): the output path (512
// bytes UTF-16), the offset of the capture header being written, the offset
// of the previous header written (-1 none), a further i64 (-1), the bytes
// written for the current capture, and the number of captures written so
// far (from 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "formats/bytes.h"

namespace zq::tbs {

template <class Byte>
class ClipLinkT : public bytes::ByteRecord<Byte> {
  using B = bytes::ByteRecord<Byte>;

 public:
  static constexpr size_t kSize = 548;
  static constexpr size_t kPath = 0, kPathBytes = 512;
  static constexpr size_t kOffset = 512, kPrevious = 520, kFurther = 528, kBytes = 536;  // i64 each
  static constexpr size_t kCaptures = 544;                                               // i32

  explicit ClipLinkT(Byte* p) : B(p, kSize) {}

  std::u16string path() const { return this->get_text(kPath, kPathBytes); }
  int64_t offset() const { return this->template get<int64_t>(kOffset); }
  int64_t previous() const { return this->template get<int64_t>(kPrevious); }
  int64_t further() const { return this->template get<int64_t>(kFurther); }
  int64_t bytes_written() const { return this->template get<int64_t>(kBytes); }
  int32_t captures() const { return this->template get<int32_t>(kCaptures); }

  void set_path(std::u16string_view t) const { this->put_text(kPath, kPathBytes, t); }
  void set_offset(int64_t v) const { this->put(kOffset, v); }
  void set_previous(int64_t v) const { this->put(kPrevious, v); }
  void set_further(int64_t v) const { this->put(kFurther, v); }
  void set_bytes_written(int64_t v) const { this->put(kBytes, v); }
  void set_captures(int32_t v) const { this->put(kCaptures, v); }
};
using ClipLinkView = ClipLinkT<const uint8_t>;
using ClipLinkRef = ClipLinkT<uint8_t>;
static_assert(ClipLinkView::kCaptures + sizeof(int32_t) == ClipLinkView::kSize);

}  // namespace zq::tbs

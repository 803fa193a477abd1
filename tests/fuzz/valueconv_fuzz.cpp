// The communication library's value texts: a text read into a value of a
// data format (as_Get_any and its shortcuts, float texts in the original
// runtime's forms) and the value written back as text, into buffers of
// exactly the sizes the caller gives.
//
// Input: the format word, the value buffer's size, the text buffer's size,
// the reader to use, then the text.
#include <cstring>
#include <memory>
#include <string>

#include "comm/core/valueconv.h"
#include "tests/fuzz/fuzz.h"

namespace {

using Getter = const char* (*)(void*, const char*, uint16_t, uint32_t);
constexpr Getter kGetters[] = {as_Get_any,   as_Get_ascii,   as_Get_binary, as_Get_float,    as_Get_hex,
                               as_Get_octal, as_Get_decimal, as_Get_signed, as_Get_unsigned, as_Get_datetime};
using Formatter = uint16_t (*)(char*, const void*, uint16_t, uint32_t, uint32_t);
constexpr Formatter kFormatters[] = {as_FormatValue,   as_ValuetoString, as_FormatValue8, as_FormatValue16,
                                     as_FormatValue32, as_FormatValue64, as_FormatFloat};

// A text written into a buffer of `size` bytes stays inside it and is
// terminated there.
void check_text(const char* out, uint32_t size) {
  if (size > 0) ZQFUZZ_CHECK(std::memchr(out, 0, size) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const uint16_t format = in.u16();
  const uint32_t value_size = in.u8() % 17;
  const uint32_t out_size = in.u8();
  const uint8_t which = in.u8();
  const std::string text = zqfuzz::text_of(in.rest());

  // Buffers of exactly the sizes given, so that a write past them is seen.
  std::unique_ptr<uint8_t[]> value(new uint8_t[value_size]());
  const char* stop = kGetters[which % std::size(kGetters)](value.get(), text.c_str(), format, value_size);
  if (stop) ZQFUZZ_CHECK(stop >= text.c_str() && stop <= text.c_str() + text.size());
  (void)as_IsConvOk(as_GetError());

  std::unique_ptr<char[]> out(new char[out_size]());
  for (Formatter f : kFormatters) {
    std::memset(out.get(), 'x', out_size);
    f(out.get(), value.get(), format, out_size, value_size);
    check_text(out.get(), out_size);
  }

  // Float texts read into 4 and 8 bytes.
  for (uint16_t bytes : {uint16_t(4), uint16_t(8)}) {
    std::unique_ptr<uint8_t[]> v(new uint8_t[bytes]());
    QxConvStatus status = 0;
    const char* end = as_ParseFloat(v.get(), &status, text.c_str(), bytes, which & 1);
    if (end) ZQFUZZ_CHECK(end >= text.c_str() && end <= text.c_str() + text.size());
  }
  uint16_t s = 0, r = 0, m = 0;
  (void)as_DataFormat(&s, &r, &m, format);
  (void)as_RadixName(as_RadixIndex(uint16_t(r | m)));
  return 0;
}

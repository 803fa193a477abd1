// The message formatter: message texts with inserts (%1, %1!d!, %2!*s!,
// %n, %0, ...) formatted with the arguments a caller gives, in both widths
// and with every line-width setting; system texts and texts without inserts
// through FormatMessageA/W into buffers of the sizes given.
//
// Input: the line-width byte, a selector, the buffer size, then the text
// (bytes for the narrow formatter, UTF-16 units for the wide one).
#include <cstring>
#include <memory>
#include <string>

#include "platform/system/lasterror.h"
#include "platform/text/formatmsg.h"
#include "platform/text/text.h"
#include "tests/fuzz/fuzz.h"

namespace {

// The arguments of the calls: numbers of both signs and sizes, a float, a
// pointer, texts of both widths (among them texts that look like inserts,
// which are never scanned again) and null texts. The pointer points at a text
// that reads as one in either width: a conversion decides how it is read.
const char kText8[] = "text %1 %%2!d!";
const char16_t kEitherWidth[] = u"ab";
const char16_t kText16[] = u"wide %3!s! \u00e4\U0001F600";
const zq::FmtArg kArgs[] = {zq::FmtArg(int32_t(-42)),
                            zq::FmtArg(uint32_t(7)),
                            zq::FmtArg(kText8),
                            zq::FmtArg(kText16),
                            zq::FmtArg(3.25),
                            zq::FmtArg(int64_t(-9223372036854775807LL)),
                            zq::FmtArg(uint64_t(18446744073709551615ULL)),
                            zq::FmtArg(static_cast<const char*>(nullptr)),
                            zq::FmtArg(static_cast<const char16_t*>(nullptr)),
                            zq::FmtArg(static_cast<const void*>(kEitherWidth)),
                            zq::FmtArg(int32_t(12)),
                            zq::FmtArg(std::string_view("view", 4))};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zqfuzz::Input in(data, size);
  const DWORD width = in.u8();
  const uint8_t which = in.u8();
  const DWORD buffer_size = in.u8();
  const std::span<const uint8_t> text = in.rest();
  const DWORD ignore = (which & 1) ? FORMAT_MESSAGE_IGNORE_INSERTS : 0;
  const size_t nargs = (which >> 1) % (std::size(kArgs) + 1);
  const std::span<const zq::FmtArg> args(kArgs, nargs);

  const std::string narrow = zqfuzz::text_of(text);
  const std::u16string wide = zqfuzz::units_of(text);
  (void)zq::format_message(narrow, args, width | ignore);
  (void)zq::format_message(wide, args, width | ignore);

  // A text without inserts, and a system text, through FormatMessage into a
  // buffer of the size given: either it fits with its terminator, or the
  // call fails and says so.
  const std::string terminated = narrow.c_str();
  std::unique_ptr<char[]> out(new char[buffer_size + 1]());
  SetLastError(0);
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS | width, terminated.c_str(), 0, 0,
                           out.get(), buffer_size, nullptr);
  if (n)
    ZQFUZZ_CHECK(n < buffer_size && out[n] == 0);
  else
    ZQFUZZ_CHECK(GetLastError() != 0 || out[0] == 0);  // failed, or an empty text
  const std::u16string wide_terminated = wide.c_str();
  std::unique_ptr<char16_t[]> out16(new char16_t[buffer_size + 1]);
  n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS | width, wide_terminated.c_str(), 0, 0,
                     out16.get(), buffer_size, nullptr);
  if (n) ZQFUZZ_CHECK(n < buffer_size && out16[n] == 0);
  const DWORD id = zqfuzz::Input(text.data(), text.size()).u32();
  char* allocated = nullptr;
  n = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER | width, nullptr, id,
      0, reinterpret_cast<LPSTR>(&allocated), buffer_size, nullptr);
  if (n) ZQFUZZ_CHECK(allocated != nullptr && std::strlen(allocated) == n);
  LocalFree(allocated);
  return 0;
}

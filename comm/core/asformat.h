// Text formatting for the library's own log lines. Every format given here is
// a literal of this library with plain conversions (%d, %u, %x, %o, %s with
// widths and flags), checked by the compiler against its arguments.
#pragma once
#include <string>

namespace zc {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zc

// Text formatting for the library's own log lines, through the platform's one
// formatter (the system's rules: "l" is 32 bits, "ll" 64). The formats are
// literals of this library with plain conversions, also checked by the
// compiler against their arguments.
#pragma once
#include <string>

namespace zc {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zc

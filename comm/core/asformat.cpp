#include "comm/core/asformat.h"

#include <cstdarg>

#include "platform/text/text.h"

namespace zc {

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = zq::vformat(fmt, ap);
  va_end(ap);
  return out;
}

}  // namespace zc

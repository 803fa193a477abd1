#include "formats/file_names.h"

namespace zq {

bool is_file_name_part(std::u16string_view name, size_t max_units) {
  if (name.empty() || name.size() > max_units) return false;
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\') return false;
  return name.find(u"..") == std::u16string_view::npos;
}

}  // namespace zq

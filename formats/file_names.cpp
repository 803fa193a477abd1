#include "formats/file_names.h"

namespace zq {

bool is_file_name_part(std::u16string_view name, size_t max_units) {
  if (name.empty() || name.size() > max_units) return false;
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\') return false;
  return name.find(u"..") == std::u16string_view::npos;
}

namespace {
char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }
}  // namespace

bool ends_with_nocase(std::u16string_view name, std::u16string_view ext) {
  if (name.size() < ext.size()) return false;
  name.remove_prefix(name.size() - ext.size());
  for (size_t i = 0; i < ext.size(); ++i)
    if (fold(name[i]) != fold(ext[i])) return false;
  return true;
}

bool equal_nocase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && ends_with_nocase(a, b);
}

}  // namespace zq

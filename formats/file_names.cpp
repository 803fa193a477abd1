#include "formats/file_names.h"

namespace zq {

namespace {
constexpr bool is_control(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
constexpr bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
}  // namespace

bool is_stored_name(std::u16string_view name, size_t max_units) {
  return !name.empty() && name.size() <= max_units && name_characters_valid(name);
}

bool name_characters_valid(std::u16string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (is_control(c)) return false;
    // A surrogate stands only in a pair: a lone one has no character and
    // would reach a file name or a log as a replacement character, so that
    // two different names could name one file.
    if (is_low_surrogate(c)) return false;
    if (is_high_surrogate(c)) {
      if (i + 1 >= name.size() || !is_low_surrogate(name[i + 1])) return false;
      ++i;
    }
  }
  return true;
}

bool is_file_name_part(std::u16string_view name, size_t max_units) {
  return is_stored_name(name, max_units) && name.find_first_of(u"/\\") == std::u16string_view::npos &&
         name.find(u"..") == std::u16string_view::npos;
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

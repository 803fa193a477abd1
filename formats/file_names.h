// Names that become part of file names (control systems, streaming objects,
// containers): the one check, used wherever such a name is set or used.
#pragma once

#include <cstddef>
#include <string_view>

namespace zq {

// The name fields of the file headers hold 80 UTF-16 units.
inline constexpr size_t kFileNamePartMaxUnits = 80;

// True for 1 .. max_units UTF-16 units with no control character (U+0000 to
// U+001F, U+007F to U+009F), no surrogate outside a pair, no "/", no "\" and
// no "..".
bool is_file_name_part(std::u16string_view name, size_t max_units = kFileNamePartMaxUnits);

// File name comparisons as the system's file names need them: letters a-z
// without case, every other unit as it is.
// True when `name` ends with `ext` (an extension such as ".TBS").
bool ends_with_nocase(std::u16string_view name, std::u16string_view ext);
bool equal_nocase(std::u16string_view a, std::u16string_view b);

}  // namespace zq

// Names the system stores, and the names among them that become parts of
// file names (control systems, streaming objects, containers): the one check
// of both, used wherever such a name is set, and by the configuration load.
#pragma once

#include <cstddef>
#include <string_view>

namespace zq {

// The name fields of the file headers hold 80 UTF-16 units.
inline constexpr size_t kFileNamePartMaxUnits = 80;

// A name the system stores (user groups, items and their aliases and access
// paths, control systems, streaming objects, containers, data folders): 1 ..
// max_units UTF-16 units with no control character (U+0000 to U+001F, U+007F
// to U+009F) and no surrogate outside a pair. Stored names go into text fields
// that end at their first zero unit and are written into logs and lists, so a
// name with a zero unit would come back from the configuration file as
// another name (or none); one with a lone surrogate has no character and
// cannot be written out as text.
bool is_stored_name(std::u16string_view name, size_t max_units);
// The characters part of that check alone, for a caller that answers a name
// too long with a code of its own: true for any length, the empty text too.
bool name_characters_valid(std::u16string_view text);

// A stored name of at most max_units units that also holds no "/", no "\"
// and no "..".
bool is_file_name_part(std::u16string_view name, size_t max_units = kFileNamePartMaxUnits);

// File name comparisons as the system's file names need them: letters a-z
// without case, every other unit as it is.
// True when `name` ends with `ext` (an extension such as ".TBS").
bool ends_with_nocase(std::u16string_view name, std::u16string_view ext);
bool equal_nocase(std::u16string_view a, std::u16string_view b);

}  // namespace zq

// File names of stream files and containers: their parts joined by "%".
//   stream file         <folder>\<control system>%<stream>%<rate ms>%<YYMMDDhhmmss>%<ms>.TBS
//   container, named    <folder>\<container name>.TBC
//   container, unnamed  <folder>\<control system>%<stream>%<rate ms>%<YYMMDDhhmmss>.TBC
//   mapping of a stream file: its name without folder and ".TBS"
// Rates in names are milliseconds (the rate in microseconds / 1000); the
// stamp is the local time of the capture start's (or the container's) whole
// seconds; <ms> is the millisecond remainder without leading zeros.
// Failures: ERROR_INVALID_NAME (123).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace zq::tbs {

// A part of a "%"-separated name: a file name part (is_file_name_part)
// without "%", so that the name stays one file in its folder and splits back
// into the same parts.
bool is_name_part(std::u16string_view part);
// A container name from the operation record (at most 255 units, its
// field's capacity): a file name part.
inline constexpr size_t kContainerNameMaxUnits = 255;
bool is_container_name(std::u16string_view name);

DWORD build_tbs_path(std::u16string_view folder, std::u16string_view control_system, std::u16string_view stream,
                     uint32_t rate_us, std::u16string_view stamp, uint32_t ms_remainder, std::u16string* out);
DWORD build_tbc_path_named(std::u16string_view folder, std::u16string_view container, std::u16string* out);
DWORD build_tbc_path_unnamed(std::u16string_view folder, std::u16string_view control_system, std::u16string_view stream,
                             uint32_t rate_us, std::u16string_view stamp, std::u16string* out);

// The last component of a path ("\" or "/" separates).
std::u16string_view file_name_of(std::u16string_view path);
// The mapping name of a stream file: its file name without ".TBS" (any case).
std::u16string tbs_mapping_name(std::u16string_view path);

struct TrendFileNameParts {
  std::u16string control_system;
  std::u16string stream;
  uint32_t rate_ms = 0;
  std::u16string stamp;       // 12 digits
  uint32_t ms_remainder = 0;  // stream files only
};
// Splits the file name of a path (extension ".TBS" / ".TBC" in any case):
// a name that lacks one of its "%" separators, has more of them, or whose
// rate, stamp or milliseconds are not decimal digits is refused (123).
DWORD parse_tbs_name(std::u16string_view path, TrendFileNameParts* out);
DWORD parse_tbc_unnamed_name(std::u16string_view path, TrendFileNameParts* out);

}  // namespace zq::tbs

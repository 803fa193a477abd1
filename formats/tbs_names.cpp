/*
 * Builds and parses the "%"-joined names of stream files and containers. The builders check each
 * part (is_name_part, is_stamp, ms remainder up to 999) before formatting, so a name they build
 * splits back into the same parts; the folder itself is not checked. The parsers strip the
 * extension in any case, split on every "%", demand an exact part count (5 for .TBS, 4 for unnamed
 * .TBC), then check the digits.
 */
#include "formats/tbs_names.h"

#include <vector>

#include "formats/file_names.h"
#include "platform/text/text.h"

namespace zq::tbs {

namespace {

// A stamp is exactly 12 decimal digits; the date and time fields inside it are not range-checked.
bool is_stamp(std::u16string_view s) {
  if (s.size() != 12) return false;
  for (char16_t c : s)
    if (c < u'0' || c > u'9') return false;
  return true;
}

// Decimal digits (at most 10) whose value fits `max`.
bool parse_number(std::u16string_view s, uint64_t max, uint32_t* out) {
  // Ten digits at most keep v below 10^10, so the 64-bit value cannot overflow before it is
  // compared with max.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + static_cast<uint64_t>(c - u'0');
  }
  if (v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Empty pieces are kept, so "a%%b" gives three parts with an empty middle one, and a name without
// "%" gives one part; parse_parts relies on this for its exact count check.
std::vector<std::u16string_view> split_percent(std::u16string_view s) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(u'%', start);
    if (p == s.npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Splits "<cs>%<stream>%<rate>%<stamp>[%<ms>]<ext>".
DWORD parse_parts(std::u16string_view path, std::u16string_view ext, size_t want, TrendFileNameParts* out) {
  std::u16string_view name = file_name_of(path);
  if (!ends_with_nocase(name, ext)) return ERROR_INVALID_NAME;
  name.remove_suffix(ext.size());
  auto parts = split_percent(name);
  if (parts.size() != want) return ERROR_INVALID_NAME;
  TrendFileNameParts r;
  // Only these two parts are tested for emptiness here; an empty rate, stamp or ms part fails its
  // own digit check.
  if (parts[0].empty() || parts[1].empty()) return ERROR_INVALID_NAME;
  r.control_system = parts[0];
  r.stream = parts[1];
  if (!parse_number(parts[2], 0x7FFFFFFF, &r.rate_ms)) return ERROR_INVALID_NAME;
  if (!is_stamp(parts[3])) return ERROR_INVALID_NAME;
  r.stamp = parts[3];
  // Only stream file names (5 parts) carry the millisecond part; for unnamed containers
  // ms_remainder stays 0.
  if (want == 5 && !parse_number(parts[4], 999, &r.ms_remainder)) return ERROR_INVALID_NAME;
  *out = std::move(r);
  return 0;
}

}  // namespace

bool is_name_part(std::u16string_view part) { return is_file_name_part(part) && part.find(u'%') == part.npos; }

bool is_container_name(std::u16string_view name) { return is_file_name_part(name, kContainerNameMaxUnits); }

DWORD build_tbs_path(std::u16string_view folder, std::u16string_view control_system, std::u16string_view stream,
                     uint32_t rate_us, std::u16string_view stamp, uint32_t ms_remainder, std::u16string* out) {
  // The rate is truncated to milliseconds, e.g. 2500 us gives "2", and the remainder is written
  // without leading zeros, e.g. 7 gives "7".
  if (!is_name_part(control_system) || !is_name_part(stream) || !is_stamp(stamp) || ms_remainder > 999)
    return ERROR_INVALID_NAME;
  *out = zq::format(u"%s\\%s%%%s%%%d%%%s%%%d%s", folder, control_system, stream, static_cast<int32_t>(rate_us / 1000),
                    stamp, static_cast<int32_t>(ms_remainder), std::u16string_view(u".TBS"));
  return 0;
}

DWORD build_tbc_path_named(std::u16string_view folder, std::u16string_view container, std::u16string* out) {
  if (!is_container_name(container)) return ERROR_INVALID_NAME;
  *out = zq::format(u"%s\\%s%s", folder, container, std::u16string_view(u".TBC"));
  return 0;
}

DWORD build_tbc_path_unnamed(std::u16string_view folder, std::u16string_view control_system, std::u16string_view stream,
                             uint32_t rate_us, std::u16string_view stamp, std::u16string* out) {
  if (!is_name_part(control_system) || !is_name_part(stream) || !is_stamp(stamp)) return ERROR_INVALID_NAME;
  *out = zq::format(u"%s\\%s%%%s%%%d%%%s%s", folder, control_system, stream, static_cast<int32_t>(rate_us / 1000),
                    stamp, std::u16string_view(u".TBC"));
  return 0;
}

std::u16string_view file_name_of(std::u16string_view path) {
  size_t p = path.find_last_of(u"\\/");
  return p == path.npos ? path : path.substr(p + 1);
}

// Only a ".TBS" suffix, in any case, is removed; any other name comes back whole.
std::u16string tbs_mapping_name(std::u16string_view path) {
  std::u16string_view name = file_name_of(path);
  if (ends_with_nocase(name, u".TBS")) name.remove_suffix(4);
  return std::u16string(name);
}

DWORD parse_tbs_name(std::u16string_view path, TrendFileNameParts* out) { return parse_parts(path, u".TBS", 5, out); }

DWORD parse_tbc_unnamed_name(std::u16string_view path, TrendFileNameParts* out) {
  return parse_parts(path, u".TBC", 4, out);
}

}  // namespace zq::tbs

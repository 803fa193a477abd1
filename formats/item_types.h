// The values of an item's type fields, stated once for every module that
// stores or reads them: the item attribute record, the ring file's entries,
// the configuration file, the trend groups and streaming.
#pragma once

#include <cstdint>

namespace zq {

// Data type of an item: how its value is held in a 4-byte ring entry.
enum ItemDataType : int32_t {
  kDataTypeSigned = 1,    // signed integer, widened to 32 bits
  kDataTypeFloat = 2,     // 32-bit float
  kDataTypeUnsigned = 3,  // unsigned integer, widened to 32 bits
  kDataTypeBool = 4,      // 0 or 1
};
inline constexpr bool data_type_valid(int32_t t) { return t >= kDataTypeSigned && t <= kDataTypeBool; }

// Controller family of an item (its module type), and the family of the
// trend group that holds it (its trend-group type; kNoTrendGroup while it is
// in none).
enum ItemFamily : int32_t {
  kNoTrendGroup = -1,
  kFamilyTagBased = 1,   // WkTO trend groups
  kFamilyFileBased = 2,  // MZ9 trend groups
  kFamilyDrive = 3,      // HXMS trend groups
};
inline constexpr bool module_type_valid(int32_t t) { return t >= kFamilyTagBased && t <= kFamilyDrive; }

}  // namespace zq

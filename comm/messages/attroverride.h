// Per-attribute overrides that a class registers when its attribute
// definition file cannot express them:
//   - the element count of an array member of an attribute (keyed by class,
//     table, attribute and member), used when the count on the wire or in
//     the file is not the one to use;
//   - a format flag word of an attribute (keyed by class, table and
//     attribute), read by the value codec and the log formatter.
// Adding compares class, table selector, attribute (and member) exactly: a
// key added again, or a row added to a full table, answers 0 and changes
// nothing. A lookup with selector 0 (class attributes) takes only rows of
// selector 0; a lookup with any other selector takes rows of every selector.
// The first matching row in table order answers. Rows are never removed. Format rows
// are added and read under LogFileCS; array-size rows under ASLibCS.
#pragma once
#include <cstdint>

constexpr uint16_t kArraySizeOverrideRows = 80;  // capacity of the array-size overrides
constexpr uint16_t kFormatOverrideRows = 256;    // capacity of the format overrides

extern "C" {
// Add: 1 when the row was added. Get: 1 and *out when the key has a row.
// The Qx forms are the exported names of the adders.
uint16_t oa_AddSpecialArraySizeEntry(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t member,
                                     uint16_t count);
uint16_t oa_GetSpecialArraySize(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t member, uint16_t* count);
uint16_t oa_AddSpecialFormatEntry(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t format);
uint16_t oa_GetSpecialFormat(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t* format);
int32_t QxAddSpecialArraySizeEntry(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t member,
                                   uint16_t count);
int32_t QxAddSpecialFormatEntry(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t format);
}

namespace zc {
// Row counts of the two tables.
uint16_t array_size_override_rows();
uint16_t format_override_rows();
// Both tables live as long as the process and rows are never removed. Tests
// empty them, so that a test meets no rows of the classes a test before it
// registered in the same process; nothing else may call it.
void clear_special_tables_for_test();
}  // namespace zc

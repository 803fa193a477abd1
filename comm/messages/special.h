// The special tables that class definitions fill at registration where the
// attribute definition files cannot say enough: the element count of an
// array member of an attribute, and a format flag word of an attribute.
// Rows are appended and never removed; the format table is guarded by
// LogFileCS, the array-size table is filled at registration and read under
// the callers' locks.
#pragma once
#include <cstdint>

constexpr uint16_t kSpecialArraySizeRows = 80;
constexpr uint16_t kSpecialFormatRows = 256;

extern "C" {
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
uint16_t special_array_size_rows();
uint16_t special_format_rows();
}  // namespace zc

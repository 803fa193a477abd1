/*
 * Keeps two fixed-capacity, process-wide override tables: array element counts per class, table,
 * attribute and member, and format words per class, table and attribute. Each adder scans for an
 * exact duplicate key and appends only when the key is new and there is room. Each getter returns
 * the first row in insertion order that matches under the selector rule. Each table is reached
 * only under its own lock, so the two tables never share a critical section.
 */
#include "comm/messages/attroverride.h"

#include "comm/core/aslock.h"

namespace {

// One array-size override; the first four fields are the key and count is the answer.
struct ArraySizeRow {
  uint16_t classId, table, attribute, member, count;
};
// One format override; the first three fields are the key and format is the answer.
struct FormatRow {
  uint16_t classId, table, attribute, format;
};

// Both override tables, process-wide, filled as classes register.
struct Tables {
  ArraySizeRow sizes[kArraySizeOverrideRows];
  uint16_t size_count = 0;
  FormatRow formats[kFormatOverrideRows];
  uint16_t format_count = 0;
};
// The table is static and zero-initialized, so both counts start at 0 before any class registers.
Tables g;

// A lookup for class attributes (selector 0) takes only rows of selector 0;
// a lookup with any other selector takes rows of every selector.
bool selector_matches(uint16_t lookup, uint16_t row) { return lookup != 0 || row == 0; }

}  // namespace

extern "C" {

uint16_t oa_AddSpecialArraySizeEntry(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t member,
                                     uint16_t count) {
  zc::ASLibLock lock;
  for (uint16_t i = 0; i < g.size_count; ++i) {
    const ArraySizeRow& r = g.sizes[i];
    // Duplicates compare the selector exactly, not through selector_matches. A row for selector 0
    // and a row for selector 1 with the same class, attribute and member can therefore both be
    // stored.
    if (r.classId == classId && r.table == table && r.attribute == attribute && r.member == member) return 0;
  }
  // A full table refuses the row without overwriting anything. The caller sees only the 0, the
  // same answer as for a duplicate.
  if (g.size_count >= kArraySizeOverrideRows) return 0;
  g.sizes[g.size_count++] = ArraySizeRow{classId, table, attribute, member, count};
  return 1;
}

uint16_t oa_GetSpecialArraySize(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t member,
                                uint16_t* count) {
  zc::ASLibLock lock;
  for (uint16_t i = 0; i < g.size_count; ++i) {
    const ArraySizeRow& r = g.sizes[i];
    // Matching is first-come. For a lookup with selector 1, a selector-0 row added earlier answers
    // before a selector-1 row with the same key.
    if (r.classId == classId && selector_matches(table, r.table) && r.attribute == attribute && r.member == member) {
      // The match is reported even with a null count, so callers can test for presence alone.
      if (count) *count = r.count;
      return 1;
    }
  }
  return 0;
}

uint16_t oa_AddSpecialFormatEntry(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t format) {
  CommLogFileCriticalSection lock;
  for (uint16_t i = 0; i < g.format_count; ++i) {
    const FormatRow& r = g.formats[i];
    if (r.classId == classId && r.table == table && r.attribute == attribute) return 0;
  }
  if (g.format_count >= kFormatOverrideRows) return 0;
  g.formats[g.format_count++] = FormatRow{classId, table, attribute, format};
  return 1;
}

uint16_t oa_GetSpecialFormat(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t* format) {
  CommLogFileCriticalSection lock;
  for (uint16_t i = 0; i < g.format_count; ++i) {
    const FormatRow& r = g.formats[i];
    // Same first-match rule as the array-size lookup. With selector 3, a row stored for selector 0
    // or 1 can answer.
    if (r.classId == classId && selector_matches(table, r.table) && r.attribute == attribute) {
      if (format) *format = r.format;
      return 1;
    }
  }
  return 0;
}

// Widens the 0/1 answer of the adder to the exported int32 return type.
int32_t QxAddSpecialArraySizeEntry(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t member,
                                   uint16_t count) {
  return oa_AddSpecialArraySizeEntry(classId, table, attribute, member, count);
}

int32_t QxAddSpecialFormatEntry(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t format) {
  return oa_AddSpecialFormatEntry(classId, table, attribute, format);
}

}  // extern "C"

namespace zc {
uint16_t array_size_override_rows() { return g.size_count; }
uint16_t format_override_rows() { return g.format_count; }
// Each count is reset under the lock that guards its own table, one table after the other. Only
// the counts are cleared; old rows are overwritten as new ones are added.
void clear_special_tables_for_test() {
  {
    zc::ASLibLock lock;
    g.size_count = 0;
  }
  CommLogFileCriticalSection lock;
  g.format_count = 0;
}
}  // namespace zc

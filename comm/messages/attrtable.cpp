/*
 * Answers questions about the attribute tables of registered classes: row lists, Get All order,
 * notify and operations masks, names, byte sizes and string values. A table is a run of rows ended
 * by a terminator. Each row carries an attribute number, a Get All position, an operations mask, a
 * notify mask and a chain of records that lays out the value. ap_GetAttributeTable picks the class
 * table for selector 0 and the instance table for any other. Size arithmetic saturates at 2^32 and
 * is clamped to UINT32_MAX at the end. The file also converts operations flags to and from
 * mnemonics, and logs each registered class's tables.
 */
#include "comm/messages/attrtable.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comm/core/asformat.h"
#include "comm/core/aslock.h"
#include "comm/core/aslog.h"
#include "comm/core/classrev.h"
#include "comm/core/statustext.h"
#include "comm/messages/attroverride.h"

namespace {

// A named operations flag: its mnemonic, its bit value, and two words shown for it.
struct OpsRow {
  const char* mnemonic;
  uint32_t value;
  const char* words[2];
};
// The C7 and G31 rows hold the full category field (7 << 29) and group field (31 << 24). These are
// the values that ap_GetOpsTableFlag also builds from "C7" and "G31".
constexpr OpsRow kOpsTable[] = {
    {"GA", 0x1, {"No", "Getall"}},
    {"SO", 0x2, {"Set", "Once"}},
    {"NS", 0x4, {"Not", "Settable"}},
    {"CS", 0x8, {"Controller", "Semaphore"}},
    {"PS", 0x10, {"Program", "Semaphore"}},
    {"HR", 0x20, {"Hard", "Run"}},
    {"RR", 0x40, {"Remote", "Run"}},
    {"HP", 0x80, {"Hard", "Program"}},
    {"RP", 0x100, {"Remote", "Program"}},
    {"FT", 0x200, {"", "Faulted"}},
    {"PA", 0x400, {"Physycal", "Address"}},
    {"UN", 0x800, {"Unused", "Attribute"}},
    {"GS", 0x1000, {"axis Group", "Semaphore"}},
    {"DY", 0x2000, {"Dynamic", "Attribute"}},
    {"SV", 0x4000, {"Both", "SSV & GSV"}},
    {"OS", 0x8000, {"Only", "SSV"}},
    {"OG", 0x10000, {"Only", "GSV"}},
    {"ST", 0x20000, {"Static", "Attribute"}},
    {"C7", 0xE0000000, {"Category", "Seven"}},
    {"G31", 0x1F000000, {"Group", "Thirty-One"}},
};

// Class ids for which oa_isChangeLoggedObject answers 1. The DY and ST operation tests pass only
// for these classes.
constexpr uint16_t kChangeLogged[] = {1,     0x43,  0x47,  0x67,  0x68,  0x69,  0x6A,  0x6B, 0x6C, 0x6D,  0x6E,
                                      0x6F,  0x70,  0x71,  0x72,  0x73,  0x77,  0x7E,  0x7F, 0x8B, 0x8C,  0x8D,
                                      0x8E,  0xA2,  0xA3,  0xB0,  0xB1,  0xB2,  0xC0,  0xF5, 0xF6, 0x304, 0x316,
                                      0x317, 0x32B, 0x32D, 0x331, 0x332, 0x334, 0x338, 0x36A};
// Pins the entry count, so an entry added to or dropped from the table above stops the build.
static_assert(sizeof kChangeLogged / sizeof kChangeLogged[0] == 41);

// A first record with no name whose next record has one of these formats makes the attribute sized
// in shape_of. Each format has its own placeholder below.
constexpr uint16_t kSizedDataFormats[] = {0x151, 0x2041, 0x111, 0x112, 0x113, 0x141, 0x142, 0x143, 0x153, 0x163, 0x164};

// The text that member_name gives as member 0 of a sized attribute; empty for any format not
// listed.
const char* sized_placeholder(uint16_t format) {
  switch (format) {
    case 0x151: return "{STRING}";
    case 0x2041: return "{FORMAL DATA TYPE}";
    case 0x111: return "{8 BIT DECIMAL INTEGER LIST}";
    case 0x112: return "{16 BIT DECIMAL INTEGER LIST}";
    case 0x113: return "{32 BIT DECIMAL INTEGER LIST}";
    case 0x141: return "{8 BIT HEX INTEGER LIST}";
    case 0x142: return "{16 BIT HEX INTEGER LIST}";
    case 0x143: return "{32 BIT HEX INTEGER LIST}";
    case 0x153: return "{32 BIT ASCII ARRAY}";
    case 0x163: return "{32 BIT FLOAT ARRAY}";
    case 0x164: return "{64 BIT FLOAT ARRAY}";
    default: return "";
  }
}

// True only for a record that exists and has a non-empty name.
bool has_name(const ap_ADF* r) { return r && r->name && *r->name; }

// Saturates at 2^32, one past UINT32_MAX, so that clamp32 later turns any overflow into
// UINT32_MAX.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  // The bound keeps a*b below about 2^33, so the 64-bit product cannot wrap. For example, a =
  // 65536 and b = 65537 exceeds 65535 + 1 and yields 2^32.
  if (a && b > UINT32_MAX / a + 1) return uint64_t(UINT32_MAX) + 1;
  return std::min<uint64_t>(a * b, uint64_t(UINT32_MAX) + 1);
}
// Operands are item sizes or values already saturated at 2^32, so the 64-bit sum cannot wrap
// before the min.
uint64_t sat_add(uint64_t a, uint64_t b) { return std::min<uint64_t>(a + b, uint64_t(UINT32_MAX) + 1); }
uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Linear scan up to the terminator; the first row with the attribute wins. A null table gives
// null.
const ap_CIA* find_row(const ap_CIA* rows, uint16_t attribute) {
  if (!rows) return nullptr;
  for (const ap_CIA* r = rows; !ap_isEndOfTable(r); ++r)
    if (r->attribute == attribute) return r;
  return nullptr;
}

// Looks the attribute up in revision 0 of the class.
const ap_CIA* current_row(uint16_t classId, uint16_t table, uint16_t attribute) {
  return find_row(ap_GetAttributeTable(classId, 0, table), attribute);
}

// The kind of an attribute's members.
enum class Shape { kNone, kStructured, kSized };

// Structured when the first record has the structure bit. Sized when the first record is unnamed
// and its next record's format is listed in kSizedDataFormats. Anything else, a null record
// included, is kNone.
Shape shape_of(const ap_ADF* first) {
  if (!first) return Shape::kNone;
  if (first->format & kFmtStructure) return Shape::kStructured;
  if (!has_name(first) && first->next) {
    for (uint16_t f : kSizedDataFormats)
      if (first->next->format == f) return Shape::kSized;
  }
  return Shape::kNone;
}

// Structured attributes count every record after the first, capped at kMaxMemberNames. Sized
// attributes always count 2, the size and the data.
uint16_t member_count(const ap_ADF* first) {
  switch (shape_of(first)) {
    case Shape::kStructured: {
      uint32_t n = 0;
      for (const ap_ADF* r = first->next; r; r = r->next) ++n;
      if (n > kMaxMemberNames) as_DebugCheckpoint("oa_GetAttributeMemberName");
      return static_cast<uint16_t>(std::min<uint32_t>(n, kMaxMemberNames));
    }
    case Shape::kSized:
      // A sized attribute is expected to have exactly two records; extra records are reported but
      // still counted as 2.
      if (first->next->next) as_DebugCheckpoint("oa_GetAttributeMemberName");
      return 2;
    default: return 0;
  }
}

// Gives "" for a null record or a null name, so callers can format the result without a check.
const char* name_of(const ap_ADF* r) { return r && r->name ? r->name : ""; }

// The first record's name when it has one, else the second record's name (possibly ""). Null when
// there is no record, or the only record is unnamed.
const char* attribute_name(const ap_ADF* first) {
  if (!first) return nullptr;
  if (has_name(first)) return first->name;
  return first->next ? name_of(first->next) : nullptr;
}

// The count is written before the null check, so *count is 0 for a missing record.
const char* member_name(const ap_ADF* first, uint16_t member, uint16_t* count) {
  const uint16_t n = member_count(first);
  if (count) *count = n;
  if (!first) return nullptr;
  // Member 0 without a count pointer always gets the attribute's name. With a count pointer, a
  // sized attribute gets its placeholder instead.
  if (n == 0 || (member == 0 && !count)) return attribute_name(first);
  if (member > n) {
    as_DebugCheckpoint("oa_GetAttributeMemberName");
    return nullptr;
  }
  // Sized numbering: 0 is the format placeholder, 1 is the size field, 2 is the data record's
  // name.
  if (shape_of(first) == Shape::kSized) {
    if (member == 0) return sized_placeholder(first->next->format);
    return member == 1 ? "{SIZE}" : name_of(first->next);
  }
  if (member == 0) return attribute_name(first);
  const ap_ADF* r = first;
  // Member k is the k-th record after the first; an unnamed one is shown as "{SIZE}".
  for (uint16_t i = 0; i < member; ++i) r = r->next;
  return has_name(r) ? r->name : "{SIZE}";
}

// Gives the byte size of one member, or of the whole attribute for member 0. The count is reported
// the same way as in member_name.
uint32_t member_size(const ap_ADF* first, uint16_t member, uint16_t* count) {
  const Shape shape = shape_of(first);
  const uint16_t n = member_count(first);
  if (count) *count = n;
  if (!first) return 0;
  if (shape == Shape::kNone) return oa_ChainSize(first);
  // Member 1 is the size field, member 2 the data, and anything else their sum. Each size uses
  // oa_ItemSize, so a count of 0 stands for 128 elements.
  if (shape == Shape::kSized) {
    const uint64_t size1 = oa_ItemSize(first->format, first->count);
    const uint64_t size2 = oa_ItemSize(first->next->format, first->next->count);
    return clamp32(member == 1 ? size1 : member == 2 ? size2 : size1 + size2);
  }
  // Walks the members in order. A structure-format member sets the multiplier for the members
  // after it; its own "size" is its count and it adds nothing to the sum.
  uint64_t sum = 0, wanted = 0, multiplier = 1;
  const ap_ADF* r = first->next;
  for (uint16_t i = 1; i <= n && r; ++i, r = r->next) {
    uint64_t s;
    if (r->format & kFmtStructure) {
      multiplier = r->count;
      if (multiplier == 0) {
        as_DebugCheckpoint("oa_GetAttributeMemberSize");
        multiplier = 1;
      }
      s = r->count;
    } else {
      // A plain member counts element size × count × current multiplier toward the one-repeat
      // total.
      s = sat_mul(oa_ItemSize(r->format, r->count), multiplier);
      sum = sat_add(sum, s);
    }
    if (i == member) wanted = s;
  }
  // The first record's count repeats the whole member set. A count of 0 is reported and treated as
  // 1.
  uint64_t repeat = first->count;
  if (repeat == 0) {
    as_DebugCheckpoint("oa_GetAttributeMemberSize");
    repeat = 1;
  }
  // Example: repeat 2, with members of 4 bytes (element size 4, count 1) and 6 bytes (size 2,
  // count 3), gives 20 for member 0 and 6 for member 2. A member out of range, or one whose size
  // is 0, gets the total.
  if (member == 0 || wanted == 0) return clamp32(sat_mul(repeat, sum));
  return clamp32(wanted);
}

// The data format of a sized attribute (0 when the shape does not fit).
bool sized_test(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t* format) {
  // Decides whether an attribute is sized and gives the data format when it is.
  const ap_ADF* first = oa_GetAttributeRecord(classId, 0, table, attribute);
  if (!first) return false;
  uint16_t by_name = 0, by_size = 0;
  // The name walk and the size walk must agree on the member count; a disagreement is logged and
  // the attribute is treated as not sized.
  member_name(first, 0, &by_name);
  member_size(first, 0, &by_size);
  if (by_name != by_size) {
    LogTextNewLine(zc::format("Name (%d) and Size (%d) Structure mismatch!", by_name, by_size).c_str());
    as_DebugCheckpoint("oa_IsAttributeSized");
    return false;
  }
  // Two members: the classic sized shape, with the format taken from the record after the unnamed
  // first one.
  if (by_name == 2) {
    *format = oa_GetSizedDataType(classId, table, attribute);
    return true;
  }
  // Three members: the walk skips unnamed records to the first named one, expected at chain
  // position 3. The format comes from the record that follows it.
  if (by_name == 3) {
    const ap_ADF* r = first;
    uint16_t index = 1;
    while (r && !has_name(r)) {
      r = r->next;
      ++index;
    }
    if (index != 3) as_DebugCheckpoint("oa_IsAttributeSized");
    if (!r || !r->next) return false;
    *format = r->next->format;
    return true;
  }
  return false;
}

// Fills the outputs shared by the sized tests and always answers 1. The name is that of the last
// member, the size is the attribute's total, and the format is the one sized_test found.
uint16_t sized_outputs(uint16_t classId, uint16_t table, uint16_t attribute, const char** name, uint32_t* size,
                       uint16_t* format, uint16_t found) {
  const ap_ADF* first = oa_GetAttributeRecord(classId, 0, table, attribute);
  uint16_t n = 0;
  member_name(first, 0, &n);
  // The first call only obtains the member count n, so this call can ask for member n by number.
  if (name) *name = member_name(first, n, &n);
  if (size) *size = member_size(first, 0, &n);
  if (format) *format = found;
  return 1;
}

uint32_t ops_of(uint16_t classId, uint16_t table, uint16_t attribute) {
  return ap_GetOperationsTableMask(classId, 0, table, attribute);
}

bool name_equal(const ap_ADF* r, const char* text) { return has_name(r) && std::strcmp(r->name, text) == 0; }

}  // namespace

extern "C" {

// A null row, or attribute 0, 0x7FFE or 0x7FFF, ends a table, so none of these numbers can be
// listed as an attribute.
uint16_t ap_isEndOfTable(const ap_CIA* row) {
  return !row || row->attribute == 0 || row->attribute == 0x7FFE || row->attribute == 0x7FFF;
}

// Null when ap_GetCAIA finds no block for the class and revision.
ap_CIA* ap_GetAttributeTable(uint16_t classId, uint16_t revision, uint16_t table) {
  ap_CAIA* caia = ap_GetCAIA(classId, revision);
  if (!caia) return nullptr;
  return table == 0 ? caia->ca : caia->ia;
}

// The count stops at 65535 so the uint16 cannot wrap on an unterminated table.
uint16_t ap_NumberofAttributes(uint16_t classId, uint16_t revision, uint16_t table) {
  const ap_CIA* rows = ap_GetAttributeTable(classId, revision, table);
  uint16_t n = 0;
  if (rows)
    for (const ap_CIA* r = rows; !ap_isEndOfTable(r) && n < 65535; ++r) ++n;
  return n;
}

// Counts only rows with a nonzero Get All position.
uint16_t ap_NumberofGetAllAttributes(uint16_t classId, uint16_t revision, uint16_t table) {
  const ap_CIA* rows = ap_GetAttributeTable(classId, revision, table);
  uint16_t n = 0;
  if (rows)
    for (const ap_CIA* r = rows; !ap_isEndOfTable(r) && n < 65535; ++r) n += r->getAllPosition != 0;
  return n;
}

uint32_t ap_GetOperationsTableMask(uint16_t classId, uint16_t revision, uint16_t table, uint16_t attribute) {
  const ap_CIA* r = find_row(ap_GetAttributeTable(classId, revision, table), attribute);
  return r ? r->operations : 0;
}

uint64_t ap_GetNotifyMask(uint16_t classId, uint16_t revision, uint16_t table, uint16_t attribute) {
  const ap_CIA* r = find_row(ap_GetAttributeTable(classId, revision, table), attribute);
  return r ? r->notify : 0;
}

// Returns the 0-based row index, found by pointer difference from the table start.
uint16_t oa_FindAttributeRow(const ap_CIA* rows, uint16_t attribute) {
  const ap_CIA* r = find_row(rows, attribute);
  return r ? static_cast<uint16_t>(r - rows) : kAttrNotFound;
}

ap_ADF* oa_GetAttributeRecord(uint16_t classId, uint16_t revision, uint16_t table, uint16_t attribute) {
  ap_CIA* rows = ap_GetAttributeTable(classId, revision, table);
  const ap_CIA* r = find_row(rows, attribute);
  // Indexing the non-const table with the offset gives a writable pointer to the row's embedded
  // record, with no const cast.
  return r ? &rows[r - rows].record : nullptr;
}

ap_ADF* oa_IAType(uint16_t classId, uint16_t table, uint16_t attribute) {
  return oa_GetAttributeRecord(classId, 0, table, attribute);
}

// Empty outputs for a null record. Returning the next record lets a caller walk a chain with
// repeated calls.
const ap_ADF* oa_IAData(const ap_ADF* record, const char** name, uint16_t* count, uint16_t* format) {
  if (name) *name = name_of(record);
  if (count) *count = record ? record->count : 0;
  if (format) *format = record ? record->format : 0;
  return record ? record->next : nullptr;
}

// k is 1-based: k = 3 returns the third row's attribute, and k = 0 is reported and refused.
uint16_t oa_GetAttributeAtIndex(const ap_CIA* rows, uint16_t k) {
  if (k == 0) {
    as_DebugCheckpoint("oa_GetAttributeAtIndex");
    return kAttrNotFound;
  }
  if (!rows) return kAttrNotFound;
  for (const ap_CIA* r = rows; !ap_isEndOfTable(r); ++r)
    if (--k == 0) return r->attribute;
  return kAttrNotFound;
}

// Returns the first row whose Get All position equals k, whatever its place in the table.
uint16_t oa_GetAttributeAtGetAllPosition(const ap_CIA* rows, uint16_t k) {
  if (k == 0) {
    as_DebugCheckpoint("oa_GetAttributeAtGetAllPosition");
    return kAttrNotFound;
  }
  if (!rows) return kAttrNotFound;
  for (const ap_CIA* r = rows; !ap_isEndOfTable(r); ++r)
    if (r->getAllPosition == k) return r->attribute;
  return kAttrNotFound;
}

// Fills the Get All list in position order and answers the Get All count. A null list only counts.
// Zero rows, or more than kMaxListedAttributes, answer 0.
uint16_t oa_GetAllListRevision(uint16_t classId, uint16_t revision, uint16_t table, uint16_t* list) {
  const ap_CIA* rows = ap_GetAttributeTable(classId, revision, table);
  const uint16_t n = ap_NumberofGetAllAttributes(classId, revision, table);
  if (n == 0) {
    as_DebugCheckpoint("oa_GetAllList");
    return 0;
  }
  uint16_t stored = 0;
  // Positions need not be dense: with positions 1, 2 and 5, probing stops at 5 once all three are
  // stored.
  for (uint32_t k = 1; k <= 65535 && stored < n; ++k) {
    const uint16_t a = oa_GetAttributeAtGetAllPosition(rows, static_cast<uint16_t>(k));
    if (a == kAttrNotFound) continue;
    if (stored == kMaxListedAttributes) {
      as_DebugCheckpoint("oa_GetAllList");
      return 0;
    }
    if (list) list[stored] = a;
    ++stored;
  }
  return n;
}

uint16_t oa_GetAllList(uint16_t classId, uint16_t table, uint16_t* list) {
  return oa_GetAllListRevision(classId, 0, table, list);
}

// Like oa_GetAllListRevision, but rows flagged UN are left out. It answers the number stored,
// which is 0 without a checkpoint when the table has no Get All rows.
uint16_t oa_GetAllListSkipUnusedRevision(uint16_t classId, uint16_t revision, uint16_t table, uint16_t* list) {
  const ap_CIA* rows = ap_GetAttributeTable(classId, revision, table);
  const uint16_t n = ap_NumberofGetAllAttributes(classId, revision, table);
  uint16_t found = 0, stored = 0;
  // found counts every position seen, unused ones included, so the probe still stops once all of
  // them are seen.
  for (uint32_t k = 1; k <= 65535 && found < n; ++k) {
    const uint16_t a = oa_GetAttributeAtGetAllPosition(rows, static_cast<uint16_t>(k));
    if (a == kAttrNotFound) continue;
    ++found;
    if (ap_GetOperationsTableMask(classId, revision, table, a) & kOpsUN) continue;
    if (stored == kMaxListedAttributes) {
      as_DebugCheckpoint("oa_GetAllListSkipUnused");
      return 0;
    }
    if (list) list[stored] = a;
    ++stored;
  }
  return stored;
}

uint16_t oa_GetAllListSkipUnused(uint16_t classId, uint16_t table, uint16_t* list) {
  return oa_GetAllListSkipUnusedRevision(classId, 0, table, list);
}

// Lists in table order and ends with kAttrListEnd, so the list needs n + 1 words. Even an empty
// table writes the end marker at list[0].
uint16_t oa_GetAttributeListRevision(uint16_t classId, uint16_t revision, uint16_t table, uint16_t* list) {
  const ap_CIA* rows = ap_GetAttributeTable(classId, revision, table);
  const uint16_t n = ap_NumberofAttributes(classId, revision, table);
  if (n > kMaxListedAttributes) {
    as_DebugCheckpoint("oa_GetAttributeList");
    return 0;
  }
  for (uint16_t k = 1; k <= n; ++k)
    if (list) list[k - 1] = oa_GetAttributeAtIndex(rows, k);
  if (list) list[n] = kAttrListEnd;
  return n;
}

uint16_t oa_GetAttributeList(uint16_t classId, uint16_t table, uint16_t* list) {
  return oa_GetAttributeListRevision(classId, 0, table, list);
}

// Indexing rows[k] directly stays inside the table because n counted only the rows before the
// terminator.
uint16_t oa_GetAttributeListSkipUnusedRevision(uint16_t classId, uint16_t revision, uint16_t table, uint16_t* list) {
  const ap_CIA* rows = ap_GetAttributeTable(classId, revision, table);
  const uint16_t n = ap_NumberofAttributes(classId, revision, table);
  if (n > kMaxListedAttributes) {
    as_DebugCheckpoint("oa_GetAttributeList");
    return 0;
  }
  uint16_t stored = 0;
  for (uint16_t k = 0; k < n; ++k) {
    if (rows[k].operations & kOpsUN) continue;
    if (list) list[stored] = rows[k].attribute;
    ++stored;
  }
  if (list) list[stored] = kAttrListEnd;
  return stored;
}

uint16_t oa_GetAttributeListSkipUnused(uint16_t classId, uint16_t table, uint16_t* list) {
  return oa_GetAttributeListSkipUnusedRevision(classId, 0, table, list);
}

// ORs the notify masks of the listed attributes; an attribute that is not found adds 0.
// countedList[0] is the entry count.
uint64_t oa_GetBitMaskFromAttributeIdList(uint16_t classId, uint16_t table, const uint16_t* countedList) {
  if (!countedList || countedList[0] == 0) return 0;
  uint64_t mask = 0;
  for (uint16_t i = 1; i <= countedList[0]; ++i) mask |= ap_GetNotifyMask(classId, 0, table, countedList[i]);
  return mask;
}

// On entry list[0] is the room in entries after word 0. On return it holds the number of matches,
// which may exceed the room. With room 2 and three matching rows, list[0] becomes 3 and only
// list[1] and list[2] are written.
uint16_t oa_GetAttributeIdListFromBitMask(uint16_t classId, uint16_t table, uint16_t* list, uint64_t mask) {
  if (!list) return 0;
  const uint16_t capacity = list[0];
  const ap_CIA* rows = ap_GetAttributeTable(classId, 0, table);
  uint16_t found = 0;
  if (rows) {
    for (const ap_CIA* r = rows; !ap_isEndOfTable(r); ++r) {
      if (!(r->notify & mask)) continue;
      if (found < capacity) list[1 + found] = r->attribute;
      if (found < 65535) ++found;
    }
  }
  list[0] = found;
  return found;
}

uint16_t oa_NumberofAttributes(uint16_t classId, uint16_t table) { return ap_NumberofAttributes(classId, 0, table); }

uint16_t oa_NumberofGetAllAttributes(uint16_t classId, uint16_t table) {
  return ap_NumberofGetAllAttributes(classId, 0, table);
}

// index is 0-based. The count check guards the direct index, so an index past the end gives
// kAttrNotFound.
uint16_t oa_GetAttributeID(uint16_t classId, uint16_t table, uint16_t index) {
  if (index >= ap_NumberofAttributes(classId, 0, table)) return kAttrNotFound;
  return ap_GetAttributeTable(classId, 0, table)[index].attribute;
}

uint16_t oa_GetAttributeIndex(uint16_t classId, uint16_t table, uint16_t attribute) {
  return oa_FindAttributeRow(ap_GetAttributeTable(classId, 0, table), attribute);
}

// Size of the attribute's whole record chain; a missing attribute is reported and answers 0.
uint32_t oa_GetAttributeSize(uint16_t classId, uint16_t table, uint16_t attribute) {
  const ap_ADF* r = oa_GetAttributeRecord(classId, 0, table, attribute);
  if (!r) {
    as_DebugCheckpoint("oa_GetAttributeSize");
    return 0;
  }
  return oa_ChainSize(r);
}

const char* oa_GetAttributeName(uint16_t classId, uint16_t table, uint16_t attribute) {
  return attribute_name(oa_GetAttributeRecord(classId, 0, table, attribute));
}

const char* oa_GetAttributeMemberName(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t member,
                                      uint16_t* memberCount) {
  return member_name(oa_GetAttributeRecord(classId, 0, table, attribute), member, memberCount);
}

uint32_t oa_GetAttributeMemberSize(uint16_t classId, uint16_t table, uint16_t attribute, uint16_t member,
                                   uint16_t* memberCount) {
  return member_size(oa_GetAttributeRecord(classId, 0, table, attribute), member, memberCount);
}

// An EPath attribute is a single record of EPath format with no members.
uint16_t oa_IsAttributeEPath(uint16_t classId, uint16_t table, uint16_t attribute) {
  const ap_ADF* r = oa_GetAttributeRecord(classId, 0, table, attribute);
  return r && r->format == kFmtEPath && !r->next;
}

// The GA flag keeps an attribute out of Get All, so membership means the row exists and the flag
// is clear.
uint16_t oa_IsAttributeInGetAllList(uint16_t c, uint16_t t, uint16_t a) {
  return current_row(c, t, a) && !(ops_of(c, t, a) & kOpsGA);
}
uint16_t oa_IsAttributeSettableOnlyOnce(uint16_t c, uint16_t t, uint16_t a) { return (ops_of(c, t, a) & kOpsSO) != 0; }
// Settable means the row exists and the NS (Not Settable) flag is clear.
uint16_t oa_IsAttributeSettable(uint16_t c, uint16_t t, uint16_t a) {
  return current_row(c, t, a) && !(ops_of(c, t, a) & kOpsNS);
}
uint16_t oa_IsControllerSemaphoreNeededToSetAttribute(uint16_t c, uint16_t t, uint16_t a) {
  return (ops_of(c, t, a) & kOpsCS) != 0;
}
uint16_t oa_IsProgramSemaphoreNeededToSetAttribute(uint16_t c, uint16_t t, uint16_t a) {
  return (ops_of(c, t, a) & kOpsPS) != 0;
}
uint16_t oa_IsAttributeUnused(uint16_t c, uint16_t t, uint16_t a) { return (ops_of(c, t, a) & kOpsUN) != 0; }
// Physical addresses are looked up only in the instance table (selector 1).
uint16_t oa_IsAttributePhysicalAddress(uint16_t c, uint16_t a) { return (ops_of(c, 1, a) & kOpsPA) != 0; }

// Reports the first instance-table row flagged PA; 0 when there is none or the class has no table.
uint16_t oa_GetPhysicalAddressAttribute(uint16_t classId, uint16_t* attribute) {
  const ap_CIA* rows = ap_GetAttributeTable(classId, 0, 1);
  if (rows) {
    for (const ap_CIA* r = rows; !ap_isEndOfTable(r); ++r) {
      if (r->operations & kOpsPA) {
        if (attribute) *attribute = r->attribute;
        return 1;
      }
    }
  }
  return 0;
}

// The format of the record after an unnamed first record; 0 for a named first record, a lone
// record, or no record.
uint16_t oa_GetSizedDataType(uint16_t classId, uint16_t table, uint16_t attribute) {
  const ap_ADF* r = oa_GetAttributeRecord(classId, 0, table, attribute);
  return r && !has_name(r) && r->next ? r->next->format : 0;
}

uint16_t oa_IsAttributeSizedArray(uint16_t c, uint16_t t, uint16_t a, const char** name, uint32_t* size,
                                  uint16_t* format) {
  uint16_t f = 0;
  // A sized array has the array bit in its data format and is neither the string format nor the
  // structure format.
  if (!sized_test(c, t, a, &f) || !(f & kFmtArray) || f == kFmtString || f == kFmtStructure) return 0;
  return sized_outputs(c, t, a, name, size, format, f);
}

uint16_t oa_IsAttributeSizedString(uint16_t c, uint16_t t, uint16_t a, const char** name, uint32_t* size,
                                   uint16_t* format) {
  uint16_t f = 0;
  if (!sized_test(c, t, a, &f) || f != kFmtString) return 0;
  return sized_outputs(c, t, a, name, size, format, f);
}

uint16_t oa_IsAttributeFormalType(uint16_t c, uint16_t t, uint16_t a, const char** name, uint32_t* size,
                                  uint16_t* format) {
  uint16_t f = 0;
  if (!sized_test(c, t, a, &f) || f != kFmtFormal) return 0;
  return sized_outputs(c, t, a, name, size, format, f);
}

// Typedef arrays are recognized not by their shape but by a format override row whose word is
// 0x200. The same name/size cross-check still applies.
uint16_t oa_IsAttributeSizedTypedefArray(uint16_t c, uint16_t t, uint16_t a, const char** name, uint32_t* size,
                                         uint16_t* format) {
  uint16_t special = 0;
  if (!oa_GetSpecialFormat(c, t, a, &special) || special != 0x200) return 0;
  const ap_ADF* first = oa_GetAttributeRecord(c, 0, t, a);
  uint16_t by_name = 0, by_size = 0;
  member_name(first, 0, &by_name);
  member_size(first, 0, &by_size);
  if (by_name != by_size) {
    LogTextNewLine(zc::format("Name (%d) and Size (%d) Structure mismatch!", by_name, by_size).c_str());
    as_DebugCheckpoint("oa_IsAttributeSizedTypedefArray");
    return 0;
  }
  if (name) *name = attribute_name(first);
  if (size) *size = member_size(first, 0, &by_size);
  if (format) *format = oa_GetSizedDataType(c, t, a);
  return 1;
}

uint32_t oa_TestOperationsTableFlag(uint16_t classId, uint16_t table, uint16_t attribute, uint32_t mask) {
  // DY and ST flags count only for classes in kChangeLogged; for every other class the answer is
  // 0.
  if ((mask == kOpsDY || mask == kOpsST) && !oa_isChangeLoggedObject(classId)) return 0;
  const uint32_t a = ops_of(classId, table, attribute);
  // Category and group are multi-bit fields compared whole. Mask C3 (3 << 29) matches only
  // category 3, not 7. Category is tested first, so a mask with both fields set compares only the
  // category.
  if (mask & kOpsCategoryField) return (a & kOpsCategoryField) == mask ? mask : 0;
  if (mask & kOpsGroupField) return (a & kOpsGroupField) == mask ? mask : 0;
  return a & mask;
}

// The first listed attribute that matches decides the answer. It returns the mask for a field
// match, or the common bits for a plain flag. A null list or no match gives 0.
uint32_t oa_TestOperationsTableFlagList(uint16_t classId, uint16_t table, const uint16_t* countedList, uint32_t mask) {
  if ((mask == kOpsDY || mask == kOpsST) && !oa_isChangeLoggedObject(classId)) return 0;
  if (!countedList) return 0;
  for (uint16_t i = 1; i <= countedList[0]; ++i) {
    const uint32_t a = ops_of(classId, table, countedList[i]);
    if ((mask & kOpsCategoryField) && (a & kOpsCategoryField) == mask) return mask;
    if (!(mask & kOpsCategoryField) && (mask & kOpsGroupField) && (a & kOpsGroupField) == mask) return mask;
    if (a & mask) return a & mask;
  }
  return 0;
}

// Answers 0 or 1. Masks above 0xFFFFFF carry a group or category field: G2 is 2 << 24 = 0x2000000.
uint16_t oa_CheckOperationsTable(uint32_t mask, uint16_t classId, uint16_t table, uint16_t attribute) {
  // Field masks go to oa_TestOperationsTableFlag, which compares the group or category field
  // whole.
  if (mask > 0xFFFFFF) return oa_TestOperationsTableFlag(classId, table, attribute, mask) != 0;
  switch (mask) {
    case kOpsGA: return oa_IsAttributeInGetAllList(classId, table, attribute);
    case kOpsNS: return oa_IsAttributeSettable(classId, table, attribute);
    case kOpsSO:
    case kOpsCS:
    case kOpsPS:
    case kOpsUN: return (ops_of(classId, table, attribute) & mask) != 0;
    case kOpsHR:
    case kOpsRR:
    case kOpsHP:
    case kOpsRP:
    case kOpsFT:
    case kOpsGS:
    case kOpsDY:
    case kOpsSV:
    case kOpsOS:
    case kOpsOG:
    case kOpsST: return oa_TestOperationsTableFlag(classId, table, attribute, mask) != 0;
    // PA is an instance matter: the class table answers 0.
    case kOpsPA: return table == 0 ? 0 : oa_IsAttributePhysicalAddress(classId, attribute);
    default: return 0;
  }
}

// The list form of oa_CheckOperationsTable. A combined or unknown mask answers 0.
uint16_t oa_CheckOperationsTableList(uint32_t mask, uint16_t classId, uint16_t table, const uint16_t* countedList) {
  if (mask > 0xFFFFFF) return oa_TestOperationsTableFlagList(classId, table, countedList, mask) != 0;
  switch (mask) {
    case kOpsGA:
    // These inverted flags answer 1 only when no listed attribute has the flag, i.e. all are in
    // Get All or all are settable.
    case kOpsNS: return oa_TestOperationsTableFlagList(classId, table, countedList, mask) == 0;
    case kOpsPA:
      if (table == 0) return 0;
      [[fallthrough]];
    case kOpsSO:
    case kOpsCS:
    case kOpsPS:
    case kOpsUN:
    case kOpsHR:
    case kOpsRR:
    case kOpsHP:
    case kOpsRP:
    case kOpsFT:
    case kOpsGS:
    case kOpsDY:
    case kOpsSV:
    case kOpsOS:
    case kOpsOG:
    case kOpsST: return oa_TestOperationsTableFlagList(classId, table, countedList, mask) != 0;
    default: return 0;
  }
}

uint16_t oa_isChangeLoggedObject(uint16_t classId) {
  for (uint16_t c : kChangeLogged)
    if (c == classId) return 1;
  return 0;
}

// Stores (attribute, member) pairs, so pairs needs 2 × capacity words. It answers the total number
// of matches, which may exceed the capacity.
uint16_t oa_FindAttributesByName(const ap_CIA* rows, const char* text, uint16_t* pairs, uint16_t capacity) {
  if (!rows || !text) return 0;
  uint16_t found = 0;
  auto add = [&](uint16_t attribute, uint16_t member) {
    if (pairs && found < capacity) {
      pairs[2 * found] = attribute;
      pairs[2 * found + 1] = member;
    }
    if (found < 65535) ++found;
  };
  for (const ap_CIA* r = rows; !ap_isEndOfTable(r); ++r) {
    // A match on the attribute's own name records member 0 and skips that attribute's members.
    if (name_equal(&r->record, text)) {
      add(r->attribute, 0);
      continue;
    }
    // Member numbers follow member_name. After a named first record, members start at 1. After an
    // unnamed one they start at 2, since the size field is member 1.
    uint16_t member = has_name(&r->record) ? 1 : 2;
    for (const ap_ADF* m = r->record.next; m; m = m->next, ++member)
      if (name_equal(m, text)) add(r->attribute, member);
  }
  return found;
}

// The class table is searched first; the first table with any match answers, and *table says
// which.
uint16_t oa_FindAttributesByNameInClass(uint16_t classId, const char* text, uint16_t* pairs, uint16_t capacity,
                                        uint16_t* table) {
  for (uint16_t t : {uint16_t(0), uint16_t(1)}) {
    const uint16_t n = oa_FindAttributesByName(ap_GetAttributeTable(classId, 0, t), text, pairs, capacity);
    if (n) {
      if (table) *table = t;
      return n;
    }
  }
  return 0;
}

// Matches row names only, not member names.
uint16_t oa_FindAttributeByName(uint16_t classId, uint16_t table, const char* text) {
  const ap_CIA* rows = ap_GetAttributeTable(classId, 0, table);
  if (!rows || !text) return kAttrNotFound;
  for (const ap_CIA* r = rows; !ap_isEndOfTable(r); ++r) {
    // The scan stops at the first unnamed row, so attributes past it cannot be found by name.
    if (!has_name(&r->record)) return kAttrNotFound;
    if (std::strcmp(r->record.name, text) == 0) return r->attribute;
  }
  return kAttrNotFound;
}

// Collects the attributes whose general status is nonzero into a counted list. capacity is in
// words including the count word, so it holds at most capacity − 1 attributes. Each failure is
// logged with its general and extended status texts.
uint16_t oa_GetFailedAttributes(const uint8_t* reply, uint32_t length, uint16_t* list, uint16_t capacity) {
  if (!list || capacity == 0) return 0;
  list[0] = 0;
  if (!reply || length < 2) return 0;
  const uint16_t count = static_cast<uint16_t>(reply[0] | reply[1] << 8);
  if (count > kMaxListedAttributes) as_DebugCheckpoint("oa_GetFailedAttributes");
  uint32_t at = 2;
  uint16_t appended = 0;
  for (uint16_t i = 0; i < count; ++i) {
    // An entry: attribute number, general status, extended word count, words.
    if (length - at < 4) break;
    const uint16_t attribute = static_cast<uint16_t>(reply[at] | reply[at + 1] << 8);
    const uint8_t general = reply[at + 2];
    const uint8_t words = reply[at + 3];
    if (length - at - 4 < uint32_t(words) * 2) break;
    if (general != 0) {
      // Keeps list[0] free for the count: with capacity 3, two attributes fit.
      if (uint32_t(appended) + 1 >= capacity) break;
      list[1 + appended++] = attribute;
      char text[256];
      as_GetGeneralStatusText(0, 0, general, text, sizeof text);
      std::string line = zc::format("Attribute %d: Status 0x%02x %s", attribute, general, text);
      for (uint8_t w = 0; w < words; ++w) {
        const uint16_t ext = static_cast<uint16_t>(reply[at + 4 + 2 * w] | reply[at + 5 + 2 * w] << 8);
        as_GetExtendedStatusText(general, ext, text, sizeof text);
        line += zc::format("; Extended 0x%04x %s", ext, text);
      }
      LogTextNewLine(line.c_str());
    }
    at += 4 + uint32_t(words) * 2;
  }
  list[0] = appended;
  return appended;
}

// Elements needed for the text plus its terminator: "abc" with element size 2 gives (3 + 1 + 1) /
// 2 = 2. Element sizes 0 and 8 give 0.
uint16_t oa_GetStringElementCount(const char* text, uint16_t format) {
  const uint16_t s = oa_ElementSize(format);
  if (s == 0 || s == 8) return 0;
  const size_t len = text ? std::strlen(text) : 0;
  return static_cast<uint16_t>((len + 1 + s - 1) / s);
}

namespace {

// Where a string attribute's length and characters sit in its place.
struct StringPlace {
  uint32_t lengthBytes = 0;  // 1 or 2
  uint32_t capacity = 0;     // characters
};

// Splits a string attribute's bytes into a little-endian length prefix and character room.
bool string_place(uint16_t classId, uint16_t table, uint16_t attribute, StringPlace* place) {
  if (!oa_GetAttributeRecord(classId, 0, table, attribute)) return false;
  const uint32_t size = oa_GetAttributeSize(classId, table, attribute);
  // An odd size means a 1-byte length, an even size a 2-byte length. Size 83 gives 82 characters;
  // size 0 or 1 with a 2-byte length is refused.
  place->lengthBytes = (size & 1) ? 1 : 2;
  if (size < place->lengthBytes) return false;
  place->capacity = size - place->lengthBytes;
  return true;
}

}  // namespace

// Copies the stored characters into text and always terminates it; it answers the number of
// characters copied. text is emptied first, so a refused call leaves "".
uint16_t oa_GetStringAttributeValue(uint16_t classId, uint16_t table, uint16_t attribute, const uint8_t* value,
                                    char* text, uint16_t textSize) {
  if (text && textSize) text[0] = '\0';
  StringPlace place;
  if (!value || !text || textSize == 0 || !string_place(classId, table, attribute, &place)) return 0;
  uint32_t length = place.lengthBytes == 1 ? value[0] : uint32_t(value[0] | (value[1] << 8));
  // A stored length beyond the room is reported and cut to the room. The text size then cuts it
  // again, leaving space for the terminator.
  if (length > place.capacity) {
    as_DebugCheckpoint("STEP; SHOW CALLS");
    length = place.capacity;
  }
  length = std::min<uint32_t>(length, textSize - 1u);
  std::memcpy(text, value + place.lengthBytes, length);
  text[length] = '\0';
  return static_cast<uint16_t>(length);
}

// Stores the text with its length prefix; text longer than the room is refused and nothing is
// written. A null text stores length 0.
uint16_t oa_SetStringAttributeValue(uint16_t classId, uint16_t table, uint16_t attribute, uint8_t* value,
                                    const char* text) {
  StringPlace place;
  if (!value || !string_place(classId, table, attribute, &place)) return 0;
  const size_t length = text ? std::strlen(text) : 0;
  if (length > place.capacity) return 0;
  if (place.lengthBytes == 1) {
    value[0] = static_cast<uint8_t>(length);
  } else {
    value[0] = static_cast<uint8_t>(length);
    value[1] = static_cast<uint8_t>(length >> 8);
  }
  if (length) std::memcpy(value + place.lengthBytes, text, length);
  // Zero-fills the room after the characters, so no earlier, longer value is left behind.
  std::memset(value + place.lengthBytes + length, 0, place.capacity - length);
  return 1;
}

// The low four bits of a format select the element byte size; any other value is reported and
// gives 0.
uint16_t oa_ElementSize(uint16_t format) {
  switch (format & 0xF) {
    case 1:
    case 7:
    case 8: return 1;
    case 2:
    case 9: return 2;
    case 3:
    case 10: return 4;
    case 4:
    case 14: return 8;
    case 11:
    case 12:
    case 13: return 12;
    default: as_DebugCheckpoint("oa_ItemSize"); return 0;
  }
}

// A count of 0 stands for 128 elements: low nibble 3 with count 0 gives 512 bytes.
uint32_t oa_ItemSize(uint16_t format, uint16_t count) {
  return static_cast<uint32_t>(oa_ElementSize(format)) * (count ? count : 128);
}

// Returns the byte size of a record chain. A structure record with no repeat pending sets a repeat
// for the records after it. The next structure record saves the running sum with its own count as
// the multiplier and starts a fresh level.
uint32_t oa_ChainSize(const ap_ADF* record) {
  // sum + multiplier x (size of the rest), innermost last; walked without
  // recursion, so a long chain costs no stack.
  struct Frame {
    uint64_t sum, multiplier;
  };
  std::vector<Frame> frames;
  uint64_t sum = 0, repeat = 0;
  bool have_repeat = false;
  for (const ap_ADF* r = record; r; r = r->next) {
    if (r->format & kFmtStructure) {
      if (!have_repeat) {
        have_repeat = true;
        repeat = r->count;
      } else {
        frames.push_back({sum, r->count});
        sum = 0;
        repeat = 0;
        have_repeat = false;
      }
      continue;
    }
    sum = sat_add(sum, oa_ItemSize(r->format, r->count));
  }
  // A pending nonzero repeat multiplies the innermost sum. A structure record of count 2 followed
  // by items of 4 and 2 bytes gives 2 × 6 = 12; a repeat of 0 leaves the sum as it is.
  uint64_t v = have_repeat && repeat ? sat_mul(sum, repeat) : sum;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) v = sat_add(sat_mul(it->multiplier, v), it->sum);
  return clamp32(v);
}

// Computes the table's byte size once and stores it through ap_SetTableSize.
uint32_t oa_TableSize(uint16_t classId, uint16_t table) {
  const uint32_t cached = ap_GetTableSize(classId, 0, table);
  // 0 stands for "not cached", so a table whose size really is 0 is summed again on every call.
  if (cached) return cached;
  const ap_CIA* rows = ap_GetAttributeTable(classId, 0, table);
  if (!rows) return 0;
  uint64_t sum = 0;
  for (const ap_CIA* r = rows; !ap_isEndOfTable(r); ++r) sum = sat_add(sum, oa_ChainSize(&r->record));
  const uint32_t size = clamp32(sum);
  ap_SetTableSize(classId, 0, table, size);
  return size;
}

// Gives the two display words for a single flag value; a combined mask, or a bit not in the table,
// gives null.
const char* const* ap_GetOpsTableName(uint32_t bit) {
  for (const auto& row : kOpsTable)
    if (row.value == bit) return row.words;
  return nullptr;
}

// Table mnemonics are matched first, so "C7" and "G31" come from their rows.
uint32_t ap_GetOpsTableFlag(const char* mnemonic) {
  if (!mnemonic) return 0;
  for (const auto& row : kOpsTable)
    if (std::strcmp(row.mnemonic, mnemonic) == 0) return row.value;
  // Otherwise "G<n>" gives group n << 24 for n up to 31, and "C<n>" gives category n << 29 for n
  // up to 7. "G5" gives 0x05000000 and "C3" gives 0x60000000; any non-digit gives 0.
  if ((mnemonic[0] == 'G' || mnemonic[0] == 'C') && mnemonic[1]) {
    uint32_t n = 0;
    for (const char* p = mnemonic + 1; *p; ++p) {
      // Stopping once n passes 31 keeps a long digit string from overflowing n.
      if (*p < '0' || *p > '9' || n > 31) return 0;
      n = n * 10 + uint32_t(*p - '0');
    }
    if (mnemonic[0] == 'G') return n <= 31 ? n << 24 : 0;
    return n <= 7 ? n << 29 : 0;
  }
  return 0;
}

// Rows above kOpsST are skipped, so the group and category fields are printed as numbers instead.
// For example, the GA bit with group 2 gives "GA|G2".
const char* ap_GetOpsTableMaskText(uint32_t mask) {
  // The buffer is per thread, so the returned pointer stays valid until the same thread calls
  // again.
  thread_local std::string text;
  text.clear();
  for (const auto& row : kOpsTable) {
    if (row.value > kOpsST || !(mask & row.value)) continue;
    if (!text.empty()) text += '|';
    text += row.mnemonic;
  }
  if (const uint32_t group = (mask & kOpsGroupField) >> 24) {
    if (!text.empty()) text += '|';
    text += zc::format("G%u", group);
  }
  if (const uint32_t category = (mask & kOpsCategoryField) >> 29) {
    if (!text.empty()) text += '|';
    text += zc::format("C%u", category);
  }
  return text.c_str();
}

}  // extern "C"

namespace {

// Size word from the format's low nibble; "" when the nibble has no word.
const char* size_word(uint16_t format) {
  switch (format & 0xF) {
    case 1:
    case 7: return "BITS8";
    case 2: return "BITS16";
    case 3: return "BITS32";
    case 4: return "BITS64";
    case 14: return "BITSI64";
    default: return "";
  }
}

// Radix word from the format's second nibble; "" for any nibble not listed.
const char* radix_word(uint16_t format) {
  switch (format & 0xF0) {
    case 0x10: return "DECIMAL";
    case 0x20: return "BINARY";
    case 0x30: return "OCTAL";
    case 0x40: return "HEX";
    case 0x50: return "ASCII";
    case 0x60: return "FLOAT";
    case 0x70: return "DATETIME";
    case 0xF0: return "EPATH";
    default: return "";
  }
}

// The first test that matches wins. The string format is checked whole before any bit, and 0x500
// needs both bits set.
const char* modifier_word(uint16_t format) {
  if (format == kFmtString) return "ARRAY/STRING";
  if ((format & 0x500) == 0x500) return "STRUCTURE/ARRAY";
  if (format & 0x2000) return "ASFORMAL";
  if (format & 0x800) return "POINTER";
  if (format & 0x400) return "STRUCTURE";
  if (format & 0x200) return "SIGNED";
  if (format & 0x100) return "ARRAY";
  return "";
}

// One fixed-width log line for a record: name, count, then the size, radix and modifier words.
// Member lines are prefixed with "--->".
std::string record_line(const ap_ADF& r, bool member) {
  const std::string name = std::string(member ? "--->" : "") + name_of(&r);
  return zc::format("%-35s%3d %-8s%-8s%-16s", name.c_str(), r.count, size_word(r.format), radix_word(r.format),
                    modifier_word(r.format));
}

// Offsets of records inside the block stand for their addresses, so that
// the display of a class revision is the same in every run.
uint32_t offset_in(const uint8_t* block, const void* p) {
  return p ? static_cast<uint32_t>(static_cast<const uint8_t*>(p) - block) : 0;
}

// Logs a header, then for each row its numbers, its record with the operations mnemonics appended,
// and one line per member record.
void display_table(const uint8_t* block, const ap_CIA* rows) {
  LogTextNewLine("Attr  GAP Next ADF    Ops Mask    Notify CL");
  if (!rows) return;
  for (const ap_CIA* r = rows; !ap_isEndOfTable(r); ++r) {
    LogTextNewLine(zc::format("%3d  %3d  %08lx    %08lx    %016llx", r->attribute, r->getAllPosition,
                              static_cast<unsigned long>(offset_in(block, r->record.next)),
                              static_cast<unsigned long>(r->operations), static_cast<unsigned long long>(r->notify))
                       .c_str());
    LogTextNewLine((record_line(r->record, false) + ap_GetOpsTableMaskText(r->operations)).c_str());
    for (const ap_ADF* m = r->record.next; m; m = m->next) LogTextNewLine(record_line(*m, true).c_str());
  }
}

}  // namespace

extern "C" {

// Takes the log lock before the library lock and holds both for the whole dump. An index past the
// registered count or the row capacity logs nothing.
void ap_DisplayClassRevision(uint16_t index) {
  CommLogFileCriticalSection log_lock;
  zc::ASLibLock lock;
  const ap_Registry* reg = as_GetRegisteredClassTable();
  if (index >= reg->count || index >= kRegisteredClassRows) return;
  const ap_RegistryEntry& e = reg->rows[index];
  // The stored name may fill its field without a terminator, so strnlen bounds the copy.
  const std::string name(e.name, strnlen(e.name, sizeof e.name));
  LogTextNewLine(zc::format("Attributes for ASA Class Object - %s", name.c_str()).c_str());
  const auto* caia = reinterpret_cast<const ap_CAIA*>(e.block);
  display_table(e.block, caia ? caia->ia : nullptr);
  display_table(e.block, caia ? caia->ca : nullptr);
}

// Each call takes its own locks, so rows registered between calls may be shown or not.
void ap_DisplayAllClassRevisions() {
  const uint16_t n = as_GetRegisteredClassTable()->count;
  for (uint16_t i = 0; i < n; ++i) ap_DisplayClassRevision(i);
}

}  // extern "C"

// The listing of the class revisions for which definitions exist: an
// availability table (one bit per revision 1 to 32 of every class number up
// to 1279) built from the loaded class revisions and the attribute
// definition files, printed column by column to the log or the console,
// and its self test.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr uint16_t kClassListRevisions = 32;
constexpr uint16_t kClassListColumnWidth3 = 27;  // column distance with three columns
constexpr uint16_t kClassListColumnWidth2 = 41;  // with two columns
constexpr size_t kClassListLineLimit = 82;       // a three-column line this long: two columns
constexpr size_t kClassListNameLimit = 34;       // a name wider than this: one column

// Output modes.
enum : uint16_t { kClassListToLog = 0, kClassListToConsole = 1 };

extern "C" {
// Lists the available class revisions: to the log (mode 0), the console
// (mode 1) or nowhere (other modes only lay the list out). The table is
// built on first use and again when refresh is nonzero.
void oa_DisplayClassNames(uint16_t refresh, uint16_t mode);
// Self test of the listing: every revision 1 to 32 of every class of the
// controller object class list, listed to the log. longNames 1, 2 and 3
// replace each name by "ASA Name" and digits cut to 30, 29 and 16
// characters; 0 keeps the real names. The availability table is left alone.
void oa_DisplayClassNamesSelfTest(uint16_t longNames);
}

namespace zc {
// One entry: "%c%4d %s " (revision 1) or "%c%4d %s .%d ", '*' when the
// class revision is loaded. Revision 0 logs "ERROR: Class Revision can't be
// 0!", raises the checkpoint and gives "".
std::string class_list_entry(uint16_t classId, uint16_t revision, const char* name);
// The lines of entries laid out in columns (column k starts at
// k x width unless an earlier entry ran past it); row i holds entries i,
// i + rows, i + 2 rows.
std::vector<std::string> class_list_lines(const std::vector<std::string>& entries, uint16_t columns, uint16_t width);
// The availability word of a class (bit r - 1 for revision r); 0 before the
// table is built.
uint32_t class_list_available(uint16_t classId);
}  // namespace zc

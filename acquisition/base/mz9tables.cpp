// The data-table file types of the file-based family (mz9tables.h).
#include "acquisition/base/mz9tables.h"

namespace {

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

// Compares two UTF-16 strings ignoring case, and the size check comes first so that strings of
// different lengths never reach the loop. For example, "Acc" and "ACC" are equal, but "AC" and
// "ACC" are not. The folding done by upper applies only to ASCII letters, so any other character
// must match exactly.
bool same_no_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

}  // namespace

// Each member table pairs a member's name with a number and either a single-bit mask or
// kMZ9WholeUnit. The array bound is a named count, and that count is the nMembers that
// g_structMZ9FileTypeLen gives to MZ9FindMember. Adding an entry therefore means changing the
// count as well, or the last entries are never searched.
const MZ9ElementInfo g_T_offset[kMZ9TimerMembers] = {
    {u"EN", 0, 0x8000}, {u"TT", 0, 0x4000}, {u"DN", 0, 0x2000}, {u"PRE", 2, kMZ9WholeUnit}, {u"ACC", 6, kMZ9WholeUnit},
};
const MZ9ElementInfo g_C_offset[kMZ9CounterMembers] = {
    {u"CU", 0, 0x8000}, {u"CD", 0, 0x4000},         {u"DN", 0, 0x2000},         {u"OV", 0, 0x1000},
    {u"UN", 0, 0x800},  {u"PRE", 2, kMZ9WholeUnit}, {u"ACC", 6, kMZ9WholeUnit},
};
const MZ9ElementInfo g_R_offset[kMZ9ControlMembers] = {
    {u"FD", 0, 0x100}, {u"IN", 0, 0x4000}, {u"UL", 0, 0x2000}, {u"ER", 0, 0x1000},         {u"EM", 0, 0x800},
    {u"DN", 0, 0x400}, {u"EU", 0, 0x200},  {u"EN", 0, 0x100},  {u"LEN", 2, kMZ9WholeUnit}, {u"POS", 4, kMZ9WholeUnit},
};
const MZ9ElementInfo g_BT_offset[kMZ9BlockTransferMembers] = {
    {u"RW", 0, 0x8000},          {u"TO", 0, 0x4000},          {u"NR", 0, 0x2000},
    {u"EW", 0, 0x1000},          {u"CO", 0, 0x800},           {u"ER", 0, 0x400},
    {u"DN", 0, 0x200},           {u"ST", 0, 0x100},           {u"EN", 0, 0x80},
    {u"RLEN", 2, kMZ9WholeUnit}, {u"FILE", 6, kMZ9WholeUnit}, {u"ELEM", 8, kMZ9WholeUnit},
    {u"RGS", 10, kMZ9WholeUnit},
};
// The DATA[n] entries are looked up by their full text, brackets included, so "data[3]" finds
// DATA[3] but "DATA[03]" finds nothing. In this table each later DATA entry's number is 2 higher
// than the one before.
const MZ9ElementInfo g_MG_offset[kMZ9MessageMembers] = {
    {u"SE", 0, 0x8000},
    {u"SD", 0, 0x4000},
    {u"EW", 0, 0x2000},
    {u"CO", 0, 0x1000},
    {u"ER", 0, 0x800},
    {u"DN", 0, 0x400},
    {u"ST", 0, 0x200},
    {u"EN", 0, 0x100},
    {u"TO", 0, 0x80},
    {u"NR", 0, 0x40},
    {u"ERR", 2, kMZ9WholeUnit},
    {u"RLEN", 4, kMZ9WholeUnit},
    {u"DLEN", 6, kMZ9WholeUnit},
    {u"DATA[0]", 8, kMZ9WholeUnit},
    {u"DATA[1]", 10, kMZ9WholeUnit},
    {u"DATA[2]", 12, kMZ9WholeUnit},
    {u"DATA[3]", 14, kMZ9WholeUnit},
    {u"DATA[4]", 16, kMZ9WholeUnit},
    {u"DATA[5]", 18, kMZ9WholeUnit},
    {u"DATA[6]", 20, kMZ9WholeUnit},
    {u"DATA[7]", 22, kMZ9WholeUnit},
    {u"DATA[8]", 24, kMZ9WholeUnit},
    {u"DATA[9]", 26, kMZ9WholeUnit},
    {u"DATA[10]", 28, kMZ9WholeUnit},
    {u"DATA[11]", 30, kMZ9WholeUnit},
    {u"DATA[12]", 32, kMZ9WholeUnit},
    {u"DATA[13]", 34, kMZ9WholeUnit},
    {u"DATA[14]", 36, kMZ9WholeUnit},
    {u"DATA[15]", 38, kMZ9WholeUnit},
    {u"DATA[16]", 40, kMZ9WholeUnit},
    {u"DATA[17]", 42, kMZ9WholeUnit},
    {u"DATA[18]", 44, kMZ9WholeUnit},
    {u"DATA[19]", 46, kMZ9WholeUnit},
    {u"DATA[20]", 48, kMZ9WholeUnit},
    {u"DATA[21]", 50, kMZ9WholeUnit},
    {u"DATA[22]", 52, kMZ9WholeUnit},
    {u"DATA[23]", 54, kMZ9WholeUnit},
    {u"DATA[24]", 56, kMZ9WholeUnit},
    {u"DATA[25]", 58, kMZ9WholeUnit},
    {u"DATA[26]", 60, kMZ9WholeUnit},
    {u"DATA[27]", 62, kMZ9WholeUnit},
    {u"DATA[28]", 64, kMZ9WholeUnit},
    {u"DATA[29]", 66, kMZ9WholeUnit},
    {u"DATA[30]", 68, kMZ9WholeUnit},
    {u"DATA[31]", 70, kMZ9WholeUnit},
    {u"DATA[32]", 72, kMZ9WholeUnit},
    {u"DATA[33]", 74, kMZ9WholeUnit},
    {u"DATA[34]", 76, kMZ9WholeUnit},
    {u"DATA[35]", 78, kMZ9WholeUnit},
    {u"DATA[36]", 80, kMZ9WholeUnit},
    {u"DATA[37]", 82, kMZ9WholeUnit},
    {u"DATA[38]", 84, kMZ9WholeUnit},
    {u"DATA[39]", 86, kMZ9WholeUnit},
    {u"DATA[40]", 88, kMZ9WholeUnit},
    {u"DATA[41]", 90, kMZ9WholeUnit},
    {u"DATA[42]", 92, kMZ9WholeUnit},
    {u"DATA[43]", 94, kMZ9WholeUnit},
    {u"DATA[44]", 96, kMZ9WholeUnit},
    {u"DATA[45]", 98, kMZ9WholeUnit},
    {u"DATA[46]", 100, kMZ9WholeUnit},
    {u"DATA[47]", 102, kMZ9WholeUnit},
    {u"DATA[48]", 104, kMZ9WholeUnit},
    {u"DATA[49]", 106, kMZ9WholeUnit},
    {u"DATA[50]", 108, kMZ9WholeUnit},
    {u"DATA[51]", 110, kMZ9WholeUnit},
};
// In this table the single-bit masks run to 0x80000000 instead of stopping at 0x8000. The DATA[n]
// entries here step by 4 instead of by 2.
const MZ9ElementInfo g_PD_offset[kMZ9PidMembers] = {
    {u"PE", 0, 0x80000000},
    {u"MO", 0, 0x40000000},
    {u"CA", 0, 0x20000000},
    {u"SWM", 0, 0x10000000},
    {u"DFD", 0, 0x8000000},
    {u"DO", 0, 0x4000000},
    {u"PVT", 0, 0x2000000},
    {u"CL", 0, 0x1000000},
    {u"CT", 0, 0x800000},
    {u"ZCD", 0, 0x400000},
    {u"BCD", 0, 0x200000},
    {u"RSP", 0, 0x100000},
    {u"SBS", 0, 0x80000},
    {u"EN", 0, 0x40000},
    {u"PVHA", 0, 0x20000},
    {u"PVLA", 0, 0x10000},
    {u"DVPA", 0, 0x8000},
    {u"DVNA", 0, 0x4000},
    {u"EWD", 0, 0x2000},
    {u"OLH", 0, 0x1000},
    {u"OLL", 0, 0x800},
    {u"SPOR", 0, 0x400},
    {u"INI", 0, 0x200},
    {u"SP", 4, kMZ9WholeUnit},
    {u"KP", 8, kMZ9WholeUnit},
    {u"KI", 12, kMZ9WholeUnit},
    {u"KD", 16, kMZ9WholeUnit},
    {u"BIAS", 20, kMZ9WholeUnit},
    {u"MAXS", 24, kMZ9WholeUnit},
    {u"MINS", 28, kMZ9WholeUnit},
    {u"DB", 32, kMZ9WholeUnit},
    {u"SO", 36, kMZ9WholeUnit},
    {u"MAXO", 40, kMZ9WholeUnit},
    {u"MINO", 44, kMZ9WholeUnit},
    {u"UPD", 48, kMZ9WholeUnit},
    {u"PV", 52, kMZ9WholeUnit},
    {u"ERR", 56, kMZ9WholeUnit},
    {u"OUT", 60, kMZ9WholeUnit},
    {u"PVH", 64, kMZ9WholeUnit},
    {u"PVL", 68, kMZ9WholeUnit},
    {u"DVP", 72, kMZ9WholeUnit},
    {u"DVN", 76, kMZ9WholeUnit},
    {u"PVDB", 80, kMZ9WholeUnit},
    {u"DVDB", 84, kMZ9WholeUnit},
    {u"MAXI", 88, kMZ9WholeUnit},
    {u"MINI", 92, kMZ9WholeUnit},
    {u"TIE", 96, kMZ9WholeUnit},
    {u"ADDR[0]", 100, kMZ9WholeUnit},
    {u"ADDR[1]", 102, kMZ9WholeUnit},
    {u"ADDR[2]", 104, kMZ9WholeUnit},
    {u"ADDR[3]", 106, kMZ9WholeUnit},
    {u"DATA[0]", 108, kMZ9WholeUnit},
    {u"DATA[1]", 112, kMZ9WholeUnit},
    {u"DATA[2]", 116, kMZ9WholeUnit},
    {u"DATA[3]", 120, kMZ9WholeUnit},
    {u"DATA[4]", 124, kMZ9WholeUnit},
    {u"DATA[5]", 128, kMZ9WholeUnit},
    {u"DATA[6]", 132, kMZ9WholeUnit},
    {u"DATA[7]", 136, kMZ9WholeUnit},
    {u"DATA[8]", 140, kMZ9WholeUnit},
    {u"DATA[9]", 144, kMZ9WholeUnit},
    {u"DATA[10]", 148, kMZ9WholeUnit},
    {u"DATA[11]", 152, kMZ9WholeUnit},
    {u"DATA[12]", 156, kMZ9WholeUnit},
    {u"DATA[13]", 160, kMZ9WholeUnit},
};
const MZ9ElementInfo g_SC_offset[kMZ9SfcStatusMembers] = {
    {u"DN", 0, 0x8000}, {u"ER", 0, 0x4000}, {u"OV", 0, 0x2000},         {u"LS", 0, 0x1000},
    {u"FS", 0, 0x800},  {u"SA", 0, 0x400},  {u"PRE", 2, kMZ9WholeUnit}, {u"TIM", 4, kMZ9WholeUnit},
};
const MZ9ElementInfo g_CT_offset[kMZ9TokenDataMembers] = {
    {u"EW", 0, 0x8000},
    {u"CO", 0, 0x4000},
    {u"ER", 0, 0x2000},
    {u"DN", 0, 0x1000},
    {u"ST", 0, 0x800},
    {u"EN", 0, 0x400},
    {u"TO", 0, 0x200},
    {u"ERR", 2, kMZ9WholeUnit},
    {u"RLEN", 4, kMZ9WholeUnit},
    {u"FILE", 8, kMZ9WholeUnit},
    {u"ELEM", 10, kMZ9WholeUnit},
    {u"DATA[0]", 12, kMZ9WholeUnit},
    {u"DATA[1]", 14, kMZ9WholeUnit},
    {u"DATA[2]", 16, kMZ9WholeUnit},
    {u"DATA[3]", 18, kMZ9WholeUnit},
    {u"DATA[4]", 20, kMZ9WholeUnit},
    {u"DATA[5]", 22, kMZ9WholeUnit},
    {u"DATA[6]", 24, kMZ9WholeUnit},
    {u"DATA[7]", 26, kMZ9WholeUnit},
    {u"DATA[8]", 28, kMZ9WholeUnit},
    {u"DATA[9]", 30, kMZ9WholeUnit},
    {u"DATA[10]", 32, kMZ9WholeUnit},
    {u"DATA[11]", 34, kMZ9WholeUnit},
    {u"DATA[12]", 36, kMZ9WholeUnit},
    {u"DATA[13]", 38, kMZ9WholeUnit},
    {u"DATA[14]", 40, kMZ9WholeUnit},
    {u"DATA[15]", 42, kMZ9WholeUnit},
};

// Each row's position is the index that MZ9FileTypeIndex returns and that MZ9FindMember expects: O
// is 0, B is 3, T is 4 and BT is 10. A row with a member count of 0 and no table, such as O or N,
// makes MZ9FindMember return null for any name without touching the pointer.
const MZ9FileTypeLen g_structMZ9FileTypeLen[kMZ9FileTypeCount] = {
    {u"O", 2, 0, nullptr},
    {u"I", 2, 0, nullptr},
    {u"S", 2, 0, nullptr},
    {u"B", 2, 0, nullptr},
    {u"T", 10, kMZ9TimerMembers, g_T_offset},
    {u"C", 10, kMZ9CounterMembers, g_C_offset},
    {u"R", 6, kMZ9ControlMembers, g_R_offset},
    {u"N", 2, 0, nullptr},
    {u"F", 4, 0, nullptr},
    {u"D", 2, 0, nullptr},
    {u"BT", 12, kMZ9BlockTransferMembers, g_BT_offset},
    {u"MG", 112, kMZ9MessageMembers, g_MG_offset},
    {u"PD", 164, kMZ9PidMembers, g_PD_offset},
    {u"SC", 6, kMZ9SfcStatusMembers, g_SC_offset},
    {u"CT", 44, kMZ9TokenDataMembers, g_CT_offset},
};

// Entries are looked up by position, and an empty string marks a position with no type. Every
// letter code in g_structMZ9FileTypeLen is non-empty, so MZ9FileTypeIndex finds no match for an
// empty entry and returns kMZ9UnknownFileType.
const WCHAR* const pwchMZ9DataFileType[kMZ9DataFileTypeNumbers] = {
    u"", u"B", u"", u"", u"N",  u"T",  u"C", u"R", u"F", u"", u"", u"", u"",   u"", u"",   u"",   u"D",
    u"", u"",  u"", u"", u"PD", u"MG", u"",  u"",  u"",  u"", u"", u"", u"SC", u"", u"CT", u"BT",
};

// Performs a linear scan that returns the first row whose letters match without regard to case.
// Because the length is compared first, "B" and "BT" can never be confused. For example, u"bt"
// skips "B" (1 character against 2) and is matched at index 10.
int MZ9FileTypeIndex(std::u16string_view letters) {
  for (int i = 0; i < kMZ9FileTypeCount; ++i)
    if (same_no_case(letters, g_structMZ9FileTypeLen[i].pwchType)) return i;
  // Any text that matches no row ends up here, including an empty one.
  return kMZ9UnknownFileType;
}

// Finds a member by name within one file type's table and returns a pointer into that static
// table, so the pointer stays valid for the whole program. For example, MZ9FindMember(4, u"acc")
// returns &g_T_offset[4], the ACC entry of T.
const MZ9ElementInfo* MZ9FindMember(int file_type, std::u16string_view name) {
  // Refuses any index outside the table, including kMZ9UnknownFileType when it lies out of range,
  // before anything is indexed.
  if (file_type < 0 || file_type >= kMZ9FileTypeCount) return nullptr;
  const MZ9FileTypeLen& t = g_structMZ9FileTypeLen[file_type];
  // The loop is bounded by the row's own nMembers, so a row with no members never dereferences its
  // null member table.
  for (int i = 0; i < t.nMembers; ++i)
    if (same_no_case(name, t.pMembers[i].pwchMember)) return &t.pMembers[i];
  // Returned both for a name the type lacks and for a type that has no members.
  return nullptr;
}

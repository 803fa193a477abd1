// The data-table file types of the file-based controller family, exported
// by the base library for the file-based group (ZoltraMzGroup) and its
// users.
//
//   g_structMZ9FileTypeLen   one row per file type, indexed by the file-type
//                            index (0 O ... 14 CT; kMZ9UnknownFileType =
//                            none): the type letters, the bytes of one
//                            element, and the named members of an element.
//   g_T_offset ... g_CT_offset
//                            the members of the structured types: name, byte
//                            offset in the element, mask (kMZ9WholeUnit for
//                            the whole word, or dword in PD files).
//   pwchMZ9DataFileType      the type letters of a PCCC file-type number
//                            (as the data-table directory gives it), 0 to
//                            32; empty for the numbers without a type.
#pragma once

#include <cstdint>
#include <string_view>

#include "acquisition/base/basegroup.h"
#include "platform/types.h"

struct ZQ_BASEGROUP_API MZ9ElementInfo {
  const WCHAR* pwchMember;
  int nOffset;  // bytes from the start of the element
  DWORD dwMask;
};

struct ZQ_BASEGROUP_API MZ9FileTypeLen {
  const WCHAR* pwchType;
  int nElementSize;  // bytes
  int nMembers;
  const MZ9ElementInfo* pMembers;  // null when nMembers is 0
};

inline constexpr int kMZ9FileTypeCount = 15;
inline constexpr int kMZ9UnknownFileType = 15;
inline constexpr DWORD kMZ9WholeUnit = 0xFFFFFFFF;
inline constexpr int kMZ9DataFileTypeNumbers = 33;  // PCCC file-type numbers 0 .. 32
// File-type indexes whose members are read as dwords (the PD file).
inline constexpr int kMZ9PidFileType = 12;

// Members per structured type.
inline constexpr int kMZ9TimerMembers = 5;
inline constexpr int kMZ9CounterMembers = 7;
inline constexpr int kMZ9ControlMembers = 10;
inline constexpr int kMZ9BlockTransferMembers = 13;
inline constexpr int kMZ9MessageMembers = 65;
inline constexpr int kMZ9PidMembers = 65;
inline constexpr int kMZ9SfcStatusMembers = 8;
inline constexpr int kMZ9TokenDataMembers = 27;

extern ZQ_BASEGROUP_API const MZ9FileTypeLen g_structMZ9FileTypeLen[kMZ9FileTypeCount];
extern ZQ_BASEGROUP_API const WCHAR* const pwchMZ9DataFileType[kMZ9DataFileTypeNumbers];
extern ZQ_BASEGROUP_API const MZ9ElementInfo g_T_offset[kMZ9TimerMembers];
extern ZQ_BASEGROUP_API const MZ9ElementInfo g_C_offset[kMZ9CounterMembers];
extern ZQ_BASEGROUP_API const MZ9ElementInfo g_R_offset[kMZ9ControlMembers];
extern ZQ_BASEGROUP_API const MZ9ElementInfo g_BT_offset[kMZ9BlockTransferMembers];
extern ZQ_BASEGROUP_API const MZ9ElementInfo g_MG_offset[kMZ9MessageMembers];
extern ZQ_BASEGROUP_API const MZ9ElementInfo g_PD_offset[kMZ9PidMembers];
extern ZQ_BASEGROUP_API const MZ9ElementInfo g_SC_offset[kMZ9SfcStatusMembers];
extern ZQ_BASEGROUP_API const MZ9ElementInfo g_CT_offset[kMZ9TokenDataMembers];

// The file-type index of type letters (without regard to case), or
// kMZ9UnknownFileType.
ZQ_BASEGROUP_API int MZ9FileTypeIndex(std::u16string_view letters);
// The member of a file type by name (without regard to case; an array member
// as "DATA[3]"), or null.
ZQ_BASEGROUP_API const MZ9ElementInfo* MZ9FindMember(int file_type, std::u16string_view name);

// IZqTrendWkTOGroup: trend group of the tag-based controller family
// (controller trend objects). Class ZqTrendWkTOGroup, module ZoltraWkGroup.
//
// Slots 7 to 15 are the same in the three trend-group interfaces; the later
// slots differ by family. Dispatch ids are 1, 2, ... in slot order.
// InsertItem's bstrAccessPath carries the item's attribute record (its bytes).
// PreStartTrend and CheckTBTBufferConsistency take the mapped ring view as a
// raw pointer, so they can be called in-process only.
#pragma once

#include "interfaces/IZqTrendItem.h"
#include "platform/com/dispatch.h"

// Each entry: /* slot */ X(member, name, dispatch id, (direction, kind, parameter)...)
#define ZQ_ITF_IZqTrendWkTOGroup(X)                                                                         \
  /*  7 */ X(method, SetGroupName, 1, (in, BSTR, bstrWkTOGroupName), (in, BSTR, bstrControlSystemName))     \
  /*  8 */ X(method, InsertItem, 2, (in, BSTR, bstrInternalUseOnly), (in, BSTR, bstrAccessPath),            \
             (in, LONG, lRequestedUpdateRate), (out, LONG, plActualUpdateRate),                             \
             (in, ITF(IZqTrendItem), pIZqTrendItem))                                                        \
  /*  9 */ X(method, RemoveItem, 3, (in, BSTR, bstrInternalUseOnly), (out, LONG, plActualUpdateRate),       \
             (in, ITF(IZqTrendItem), pIZqTrendItem))                                                        \
  /* 10 */ X(method, PreStartTrend, 4, (in, BYTEPTR, pbyteTBTBuffer))                                       \
  /* 11 */ X(method, StopTrend, 5)                                                                          \
  /* 12 */ X(method, GetItemCount, 6, (out, INT, pnItems))                                                  \
  /* 13 */ X(method, Shutdown, 7)                                                                           \
  /* 14 */ X(method, GetRequestedUpdateRate, 8, (out, LONG, plUpdateRate))                                  \
  /* 15 */ X(method, SetStartTrend, 9, (in, LONG, bStartTrend))                                             \
  /* 16 */ X(method, CheckTBTBufferConsistency, 10, (in, LONG, lUpdateRate), (in, BYTEPTR, pbyteTBTBuffer)) \
  /* 17 */ X(method, SetFolderName, 11, (in, BSTR, bstrFolderName))                                         \
  /* 18 */ X(method, SetDriveType, 12, (in, LONG, bUseDriveType2))                                          \
  /* 19 */ X(method, GetDriveType, 13, (out, LONG, pbUseDriveType2))                                        \
  /* 20 */ X(method, RenameItem, 14, (in, BSTR, bstrInternalUseOnly), (in, BSTR, bstrOldName),              \
             (in, BSTR, bstrAccessPath), (in, INT, nModuleType), (in, BSTR, bstrNewName),                   \
             (in, BSTR, bstrNewConvertedName))

ZQ_DISP_INTERFACE(IZqTrendWkTOGroup, "{F08A0D32-4D07-4DBE-B523-3A99C24E7030}", ZQ_ITF_IZqTrendWkTOGroup)

inline constexpr const IID& IID_IZqTrendWkTOGroup = IZqTrendWkTOGroup::iid;

// Event interface of the trend group class (no methods; nothing is fired).
inline constexpr IID DIID__IZqTrendWkTOGroupEvents = zq::guid("{ED8A6BC0-8CBF-46DA-8CCA-F502629A077D}");

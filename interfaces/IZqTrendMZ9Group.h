// IZqTrendMZ9Group: trend group of the file-based controller family (typed
// reads of data-table addresses). Class ZqTrendMZ9Group, module ZoltraMzGroup.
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
#define ZQ_ITF_IZqTrendMZ9Group(X)                                                                          \
  /*  7 */ X(method, SetGroupName, 1, (in, BSTR, bstrMZ9GroupName), (in, BSTR, bstrControlSystemName))      \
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
  /* 16 */ X(method, GetDataTable, 10, (out, BSTR, pbstrDataTable))                                         \
  /* 17 */ X(method, CheckTBTBufferConsistency, 11, (in, LONG, lUpdateRate), (in, BYTEPTR, pbyteTBTBuffer)) \
  /* 18 */ X(method, SetFolderName, 12, (in, BSTR, bstrFolderName))                                         \
  /* 19 */ X(method, RenameItem, 13, (in, BSTR, bstrInternalUseOnly), (in, BSTR, bstrOldName),              \
             (in, BSTR, bstrAccessPath), (in, INT, nModuleType), (in, BSTR, bstrNewName),                   \
             (in, BSTR, bstrNewConvertedName))

ZQ_DISP_INTERFACE(IZqTrendMZ9Group, "{C38C48DC-6EB7-4357-ACC3-A2A727D385E8}", ZQ_ITF_IZqTrendMZ9Group)

inline constexpr const IID& IID_IZqTrendMZ9Group = IZqTrendMZ9Group::iid;

// Event interface of the trend group class (no methods; nothing is fired).
inline constexpr IID DIID__IZqTrendMZ9GroupEvents = zq::guid("{C0308209-DE2E-4CC8-A4DD-DACB0377965D}");

// IZqTrendTBDataStreaming: a time-based data streaming object (start and end
// triggers, captures copied from the ring files into stream files, the
// container that lists them). Class ZqTrendTBDataStreaming, module ZoltraStream.
//
// Slots: IUnknown 0-2, IDispatch 3-6, then the methods in the order listed
// (slot numbers in the comments). Dispatch ids are 1, 2, ... in slot order.
// Records cross as BSTRs whose characters are the record's bytes (events,
// actions, operation, info). DoTBDS's plPassword is read and written: the
// scheduler hands the object's own cookie variable back on every cycle.
// SetTBTBufferInTBDS takes the mapped ring view as a raw pointer, so it can be
// called in-process only.
#pragma once

#include "platform/com/dispatch.h"

// Each entry: /* slot */ X(member, name, dispatch id, (direction, kind, parameter)...)
#define ZQ_ITF_IZqTrendTBDataStreaming(X)                                                                              \
  /*  7 */ X(method, SetTBDSName, 1, (in, BSTR, bstrTBDSName))                                                         \
  /*  8 */ X(method, GetTBDSName, 2, (out, BSTR, pbstrTBDSName))                                                       \
  /*  9 */ X(method, SetTBDSState, 3, (in, INT, nState))                                                               \
  /* 10 */ X(method, GetTBDSState, 4, (out, INT, pnState))                                                             \
  /* 11 */ X(method, SetTBDSStartEvent, 5, (in, BSTR, bstrStartEvent))                                                 \
  /* 12 */ X(method, GetTBDSStartEvent, 6, (out, BSTR, pbstrStartEvent))                                               \
  /* 13 */ X(method, GetTBDSEndEvent, 7, (out, BSTR, pbstrEndEvent))                                                   \
  /* 14 */ X(method, SetTBDSEndEvent, 8, (in, BSTR, bstrEndEvent))                                                     \
  /* 15 */ X(method, SetTBDSStartEventAction, 9, (in, BSTR, bstrStartEventAction))                                     \
  /* 16 */ X(method, GetTBDSStartEventAction, 10, (out, BSTR, pbstrStartEventAction))                                  \
  /* 17 */ X(method, SetTBDSEndEventAction, 11, (in, BSTR, bstrEndEventAction))                                        \
  /* 18 */ X(method, GetTBDSEndEventAction, 12, (out, BSTR, pbstrEndEventAction))                                      \
  /* 19 */ X(method, SetTBDSOperation, 13, (in, BSTR, bstrOperation))                                                  \
  /* 20 */ X(method, GetTBDSOperation, 14, (out, BSTR, pbstrOperation))                                                \
  /* 21 */ X(method, DoTBDS, 15, (in, LONG, bTrendStarted), (inout, LONG, plPassword))                                 \
  /* 22 */ X(method, StopTBDS, 16)                                                                                     \
  /* 23 */ X(method, InsertItem, 17, (in, BSTR, bstrUserGroupName), (in, BSTR, bstrItemName))                          \
  /* 24 */ X(method, RemoveItem, 18, (in, BSTR, bstrUserGroupName), (in, BSTR, bstrItemName))                          \
  /* 25 */ X(method, Shutdown, 19)                                                                                     \
  /* 26 */ X(method, GetTBDSInfo, 20, (out, BSTR, pbstrTBDSInfo))                                                      \
  /* 27 */ X(method, GetItemNameList, 21, (out, BSTR, pbstrNameList))                                                  \
  /* 28 */ X(method, SetIZqTrendControlSystem, 22, (in, BSTR, bstrInternalUseOnly), (in, BSTR, bstrControlSystemName)) \
  /* 29 */ X(method, GetUpdateRates, 23, (out, INT, pnRates), (out, BSTR, pbstrUpdateRates))                           \
  /* 30 */ X(method, InsertItemByAlias, 24, (in, BSTR, bstrUserGroupName), (in, BSTR, bstrItemAlias))                  \
  /* 31 */ X(method, RemoveItemByAlias, 25, (in, BSTR, bstrUserGroupName), (in, BSTR, bstrItemAlias))                  \
  /* 32 */ X(method, GetItemAliasList, 26, (out, BSTR, pbstrAliasList))                                                \
  /* 33 */ X(method, SetTBTBufferInTBDS, 27, (in, BSTR, bstrInternalUseOnly), (in, LONG, lUpdateRate),                 \
             (in, BYTEPTR, pbyteTBTBuffer))                                                                            \
  /* 34 */ X(method, CheckItemInTBDSGroup, 28, (in, BSTR, bstrUserGroupName), (in, BSTR, bstrItemName),                \
             (in, LONG, lRequestedUpdateRate))                                                                         \
  /* 35 */ X(method, RenameTBDSContainerFile, 29, (in, BSTR, bstrFromName), (in, BSTR, bstrToName))                    \
  /* 36 */ X(method, DeleteTBDSContainerFile, 30, (in, BSTR, bstrContainerFileName))                                   \
  /* 37 */ X(method, DeleteTBDSFile, 31, (in, BSTR, bstrContainerFileName), (in, BSTR, bstrTBDSFileName))              \
  /* 38 */ X(method, SetFolderName, 32, (in, BSTR, bstrFolderName))                                                    \
  /* 39 */ X(method, GetTBDSContainerFile, 33, (out, BSTR, pbstrContainerFileName))                                    \
  /* 40 */ X(method, Rearm, 34, (in, INT, nRearms))                                                                    \
  /* 41 */ X(method, RenameItem, 35, (in, BSTR, bstrInternalUseOnly), (in, BSTR, bstrOldName),                         \
             (in, BSTR, bstrAccessPath), (in, INT, nModuleType), (in, BSTR, bstrNewName),                              \
             (in, BSTR, bstrNewConvertedName))                                                                         \
  /* 42 */ X(method, GetFolderName, 36, (out, BSTR, pbstrFolderName))

ZQ_DISP_INTERFACE(IZqTrendTBDataStreaming, "{22A037F9-E8CA-48BD-869E-32A24DA49218}", ZQ_ITF_IZqTrendTBDataStreaming)

inline constexpr const IID& IID_IZqTrendTBDataStreaming = IZqTrendTBDataStreaming::iid;

// Event interface of the streaming class (no methods; nothing is fired).
inline constexpr IID DIID__IZqTrendTBDataStreamingEvents = zq::guid("{2A368DFE-55FA-4847-9A1D-62F2189E84C7}");

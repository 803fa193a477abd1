// IZqTrendControlSystem: the unit of trending (user groups, streaming
// objects, trend groups, ring files, error log, configuration file). Class
// ZqTrendControlSystem, module ZoltraControl.
//
// Slots: IUnknown 0-2, IDispatch 3-6, then the methods in the order listed
// (slot numbers in the comments). Dispatch ids are 1, 2, ... in slot order.
// Methods whose first argument is bstrInternalUseOnly are for the trend
// modules and take the access code.
// ErrorLogging's hErrorCode is an HRESULT (the same 32-bit type as LONG).
#pragma once

#include "interfaces/IZqTrendTBDataStreaming.h"
#include "interfaces/IZqTrendUserGroup.h"
#include "platform/com/dispatch.h"

// Each entry: /* slot */ X(member, name, dispatch id, (direction, kind, parameter)...)
#define ZQ_ITF_IZqTrendControlSystem(X)                                                                               \
  /*  7 */ X(method, AddUserGroup, 1, (in, BSTR, bstrUserGroupName), (in, LONG, bActive), (in, INT, nUserGroupType),  \
             (in, INT, nRequestedUpdateRate), (out, ITF(IZqTrendUserGroup), ppIZqTrendUserGroup))                     \
  /*  8 */ X(method, RemoveUserGroup, 2, (in, BSTR, bstrUserGroupName))                                               \
  /*  9 */ X(method, AddTBDataStreaming, 3, (in, BSTR, bstrTBDataStreamingName), (in, INT, nTBDSState),               \
             (in, BSTR, bstrStartTBDataStreaming), (in, BSTR, bstrEndTBDataStreaming),                                \
             (in, BSTR, bstrDataStreamingOp), (in, BSTR, bstrTBStartTriggerAction),                                   \
             (in, BSTR, bstrTBEndTriggerAction), (out, ITF(IZqTrendTBDataStreaming), ppIZqTrendTBDataStreaming))      \
  /* 10 */ X(method, RemoveTBDataStreaming, 4, (in, BSTR, bstrTBDataStreamingName))                                   \
  /* 11 */ X(method, AddEBDataStreaming, 5, (in, BSTR, bstrEBDataStreamingName), (in, LONG, bActive),                 \
             (in, LONG, bFileBasedEvent), (in, LONG, bRemoveAfterDone), (in, BSTR, bstrStartEBDataStreaming),         \
             (in, BSTR, bstrEndEBDataStreaming), (in, BSTR, bstrEBTrigger), (in, IUnknown, pIUnknownGroup),           \
             (out, IUnknown, ppIUnknownEBDataStreaming))                                                              \
  /* 12 */ X(method, RemoveEBDataStreaming, 6, (in, BSTR, bstrEBDataStreamingName))                                   \
  /* 13 */ X(method, LoadControlSystemConfiguration, 7)                                                               \
  /* 14 */ X(method, SaveControlSystemConfiguration, 8)                                                               \
  /* 15 */ X(method, StartControlSystemTrend, 9)                                                                      \
  /* 16 */ X(method, StopControlSystemTrend, 10)                                                                      \
  /* 17 */ X(method, GetUserGroupNameList, 11, (out, BSTR, pbstrNameList))                                            \
  /* 18 */ X(method, GetUserGroupByName, 12, (in, BSTR, bstrUserGroupName),                                           \
             (out, ITF(IZqTrendUserGroup), ppIZqTrendUserGroup))                                                      \
  /* 19 */ X(method, GetTBDataStreamingNameList, 13, (out, BSTR, pbstrNameList))                                      \
  /* 20 */ X(method, GetTBDataStreamingByName, 14, (in, BSTR, bstrTBDataStreamingName),                               \
             (out, ITF(IZqTrendTBDataStreaming), ppIZqTrendTBDataStreaming))                                          \
  /* 21 */ X(method, GetEBDataStreamingNameList, 15, (out, BSTR, pbstrNameList))                                      \
  /* 22 */ X(method, GetEBDataStreamingByName, 16, (in, BSTR, bstrEBDataStreamingName),                               \
             (out, IUnknown, ppIUnknownEBDataStreaming))                                                              \
  /* 23 */ X(method, GetControlSystemStatus, 17, (out, BSTR, pbstrControlSystemStatus))                               \
  /* 24 */ X(method, GetControlSystemName, 18, (out, BSTR, pbstrControlSystemName))                                   \
  /* 25 */ X(method, SetControlSystemName, 19, (in, BSTR, bstrControlSystemName))                                     \
  /* 26 */ X(method, Shutdown, 20)                                                                                    \
  /* 27 */ X(method, GetTBTKeepMinutes, 21, (out, INT, pnTBTKeepMinutes))                                             \
  /* 28 */ X(method, SetTBTKeepMinutes, 22, (in, INT, nTBTKeepMinutes))                                               \
  /* 29 */ X(method, GetTBTPersistenceMark, 23, (out, FLOAT, pfTBTPersistenceMark))                                   \
  /* 30 */ X(method, SetTBTPersistenceMark, 24, (in, FLOAT, fTBTPersistenceMark))                                     \
  /* 31 */ X(method, InsertActiveUserGroupIntoTrendGroup, 25, (in, BSTR, bstrInternalUseOnly),                        \
             (in, BSTR, bstrUserGroupName))                                                                           \
  /* 32 */ X(method, RemoveInactiveUserGroupFromTrendGroup, 26, (in, BSTR, bstrInternalUseOnly),                      \
             (in, BSTR, bstrUserGroupName))                                                                           \
  /* 33 */ X(method, InsertActiveItemIntoTrendGroup, 27, (in, BSTR, bstrInternalUseOnly), (in, BSTR, bstrItemName),   \
             (in, ITF(IZqTrendUserGroup), pIZqTrendUserGroup))                                                        \
  /* 34 */ X(method, RemoveInactiveItemFromTrendGroup, 28, (in, BSTR, bstrInternalUseOnly), (in, BSTR, bstrItemName), \
             (in, LONG, bRemoveType), (in, ITF(IZqTrendUserGroup), pIZqTrendUserGroup))                               \
  /* 35 */ X(method, CheckOutTheNextTBTIndex, 29, (in, BSTR, bstrInternalUseOnly), (in, LONG, lUpdateRate),           \
             (inout, INT, pnTBTIndex))                                                                                \
  /* 36 */ X(method, CheckInTheNextTBTIndex, 30, (in, BSTR, bstrInternalUseOnly), (in, LONG, lUpdateRate),            \
             (in, INT, nTBTIndex))                                                                                    \
  /* 37 */ X(method, IncrementItems, 31, (in, BSTR, bstrInternalUseOnly))                                             \
  /* 38 */ X(method, DecrementItems, 32, (in, BSTR, bstrInternalUseOnly))                                             \
  /* 39 */ X(method, OverPersistenceMark, 33, (in, DOUBLE, doubleTBTTimeDifference))                                  \
  /* 40 */ X(method, StopTBDS, 34, (in, BSTR, bstrTBDataStreamingName))                                               \
  /* 41 */ X(method, RemoveTBDSItem, 35, (in, BSTR, bstrUserGroupName), (in, BSTR, bstrItemName))                     \
  /* 42 */ X(method, GetTrendingState, 36, (out, INT, pnTrendingState))                                               \
  /* 43 */ X(method, SetFolderName, 37, (in, BSTR, bstrFolderName))                                                   \
  /* 44 */ X(method, ErrorLogging, 38, (in, USHORT, wSeverity), (in, LONG, hErrorCode), (in, INT, nErrorIDS),         \
             (in, BSTR, bstrPath), (in, BSTR, bstrErrorText), (in, LONG, lSec), (in, LONG, lMsec))                    \
  /* 45 */ X(method, DeleteTBTFiles, 39)                                                                              \
  /* 46 */ X(method, SetLocale, 40, (in, ULONG, dwLCID))                                                              \
  /* 47 */ X(method, GetLocale, 41, (out, ULONG, pdwLCID))                                                            \
  /* 48 */ X(method, SetDriveType, 42, (in, LONG, bUseDriveType2))                                                    \
  /* 49 */ X(method, GetDriveType, 43, (out, LONG, pbUseDriveType2))                                                  \
  /* 50 */ X(method, RenameItem, 44, (in, BSTR, bstrOldName), (in, BSTR, bstrAccessPath), (in, INT, nModuleType),     \
             (in, BSTR, bstrNewName), (in, BSTR, bstrNewConvertedName))                                               \
  /* 51 */ X(method, GetFolderName, 45, (out, BSTR, pbstrFolderName))

// Defines the interface from the entry list under this IID, and IID_IZqTrendControlSystem below
// refers to the iid it provides. Each dispatch id is its slot minus six: GetFolderName has id 45
// in slot 51. An entry inserted anywhere but after GetFolderName therefore renumbers every later
// slot and id. Under the COM rule that a published IID fixes one layout, any change to the list,
// or to a parameter's kind or direction, needs a new IID. Otherwise existing clients would reach
// the wrong method through the vtable or by dispatch id.
ZQ_DISP_INTERFACE(IZqTrendControlSystem, "{A673FD46-A621-4F4E-8DBB-C7733E847C8E}", ZQ_ITF_IZqTrendControlSystem)

inline constexpr const IID& IID_IZqTrendControlSystem = IZqTrendControlSystem::iid;

// Event interface of the control system class (no methods; nothing is fired).
inline constexpr IID DIID__IZqTrendControlSystemEvents = zq::guid("{FFBB61D8-4BAF-40D2-A4BE-50A05150F3CE}");

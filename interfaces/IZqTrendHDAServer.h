// IZqTrendHDAServer: read access to a control system's stored trend data
// (live ring files, stream files, containers, error logs). Class
// ZqTrendHDAServer, module ZoltraHistory.
//
// Slots: IUnknown 0-2, IDispatch 3-6, then the methods in the order listed
// (slot numbers in the comments). Dispatch ids are 1, 2, ... in slot order.
// Trend-file and error-log handles cross as 32-bit values (LONG). DWORD
// arguments are ULONG. The link state of ClipTBDSFile (pbstrTBDSLink) is read
// and updated, so it is in/out.
#pragma once

#include "platform/com/dispatch.h"

// Each entry: /* slot */ X(member, name, dispatch id, (direction, kind, parameter)...)
#define ZQ_ITF_IZqTrendHDAServer(X)                                                                                    \
  /*  7 */ X(method, OpenTrendDataFile, 1, (in, BSTR, bstrControlSystemName), (in, BSTR, bstrTBDSName),                \
             (in, BSTR, bstrDataPath), (in, INT, nUpdateRateInMS), (in, INT, nFileType), (out, LONG, plFileHandle),    \
             (in, ULONG, dwFileMode))                                                                                  \
  /*  8 */ X(method, CloseTrendDataFile, 2, (in, LONG, lFileHandle))                                                   \
  /*  9 */ X(method, SetFilePosition, 3, (in, LONG, lFileHandle), (in, DATE, StartDateTime), (in, ULONG, dwStartMsec), \
             (in, DATE, EndDateTime), (in, ULONG, dwEndMsec))                                                          \
  /* 10 */ X(method, BeginningOfFile, 4, (in, LONG, lFileHandle), (in, LONG, lOffsetMSBackward))                       \
  /* 11 */ X(method, EndOfFile, 5, (in, LONG, lFileHandle), (in, LONG, lOffsetMSForeward))                             \
  /* 12 */ X(method, MoveFilePosition, 6, (in, LONG, lFileHandle), (in, LONG, lOffsetMS))                              \
  /* 13 */ X(method, SetReadItemsByName, 7, (in, LONG, lFileHandle), (in, BSTR, bstrItemNameList),                     \
             (in, INT, nAllSameDataScope), (in, BSTR, bstrDataScope))                                                  \
  /* 14 */ X(method, SetReadItemsByAlias, 8, (in, LONG, lFileHandle), (in, BSTR, bstrItemAliasList),                   \
             (in, INT, nAllSameDataScope), (in, BSTR, bstrDataScope))                                                  \
  /* 15 */ X(method, ReadDataSets, 9, (in, LONG, lFileHandle), (out, BSTR, pbstrDataSets), (inout, INT, pnEntries),    \
             (out, INT, pnItems), (out, DATE, pStartDateTime), (out, ULONG, pdwStartMsec), (out, LONG, pbMoreData))    \
  /* 16 */ X(method, ReadDataSetsCurvex, 10, (in, LONG, lFileHandle), (out, VARIANT, pvarDataSets),                    \
             (inout, INT, pnEntries), (out, INT, pnItems), (out, DATE, pStartDateTime), (out, ULONG, pdwStartMsec),    \
             (out, LONG, pbMoreData))                                                                                  \
  /* 17 */ X(method, ReadHistoricalDataSetsCurvex, 11, (in, LONG, lFileHandle), (out, VARIANT, pvarDataSets),          \
             (inout, INT, pnEntries), (out, INT, pnItems), (out, LONG, pbMoreData))                                    \
  /* 18 */ X(method, GetItemNameList, 12, (in, LONG, lFileHandle), (out, BSTR, pbstrItemNameList),                     \
             (out, INT, pnItems))                                                                                      \
  /* 19 */ X(method, GetItemAliasList, 13, (in, LONG, lFileHandle), (out, BSTR, pbstrItemAliasList),                   \
             (out, INT, pnItems))                                                                                      \
  /* 20 */ X(method, GetFileHeader, 14, (in, LONG, lFileHandle), (out, BSTR, pbstrFileHeader))                         \
  /* 21 */ X(method, SetFolderName, 15, (in, BSTR, bstrFolderName))                                                    \
  /* 22 */ X(method, GetFolderName, 16, (in, LONG, lFileHandle), (out, BSTR, pbstrFolderName))                         \
  /* 23 */ X(method, GetTBDSContainerInfo, 17, (in, BSTR, bstrContainerFileName), (out, BSTR, pbstrContainerInfo),     \
             (out, INT, pnFiles))                                                                                      \
  /* 24 */ X(method, GetTBDSFileNameListFromContainer, 18, (in, BSTR, bstrContainerFileName),                          \
             (out, BSTR, pbstrFileNameList), (out, INT, pnFiles))                                                      \
  /* 25 */ X(method, GetTBDSFileNameList, 19, (in, BSTR, bstrFolderName), (out, BSTR, pbstrFileNameList),              \
             (out, INT, pnFiles))                                                                                      \
  /* 26 */ X(method, GetTBDSContainerNameList, 20, (in, BSTR, bstrFolderName), (out, BSTR, pbstrContainerNameList),    \
             (out, INT, pnFiles))                                                                                      \
  /* 27 */ X(method, RenameTBDSContainerFile, 21, (in, BSTR, bstrFromName), (in, BSTR, bstrToName))                    \
  /* 28 */ X(method, DeleteTBDSContainerFile, 22, (in, BSTR, bstrContainerFileName))                                   \
  /* 29 */ X(method, DeleteTBDSFile, 23, (in, BSTR, bstrContainerFileName), (in, BSTR, bstrTBDSFileName))              \
  /* 30 */ X(method, ClipTBCFile, 24, (in, BSTR, bstrContainerFileName), (in, BSTR, bstrNewFileName),                  \
             (in, BSTR, bstrUserComments), (in, LONG, lStartTimeInSec), (in, INT, nStartMsec),                         \
             (in, LONG, lEndTimeInSec), (in, INT, nEndMsec), (in, INT, nProductWay))                                   \
  /* 31 */ X(method, ClipTBDSFile, 25, (in, BSTR, bstrOldFileName), (in, BSTR, bstrNewFileName),                       \
             (in, BSTR, bstrUserComments), (in, LONG, lFileHandle), (in, LONG, lStartTimeInSsc),                       \
             (in, INT, nStartMsec), (in, LONG, lEndTimeInSec), (in, INT, nEndMsec), (inout, BSTR, pbstrTBDSLink),      \
             (in, INT, nProductWay))                                                                                   \
  /* 32 */ X(method, SetCaptureNo, 26, (in, LONG, lFileHandle), (in, INT, nCaptureNo))                                 \
  /* 33 */ X(method, OpenRunTimeErrorFile, 27, (in, BSTR, bstrControlSystemName), (in, BSTR, bstrDataPath),            \
             (out, LONG, plFileHandle))                                                                                \
  /* 34 */ X(method, GetRunTimeErrors, 28, (in, LONG, lFileHandle), (in, INT, nFromID), (in, LONG, bGetErrorsOnly),    \
             (out, BSTR, pbstrRunTimeErrors), (out, INT, pnErrors), (out, LONG, pbMoreErrors))                         \
  /* 35 */ X(method, AckRunTimeError, 29, (in, LONG, lFileHandle), (in, BSTR, bstrAckErr))                             \
  /* 36 */ X(method, CloseRunTimeErrorFile, 30, (in, LONG, lFileHandle), (in, LONG, bDelete))                          \
  /* 37 */ X(method, GetTBDSCaptureInfo, 31, (in, BSTR, bstrTBDSFileName), (out, BSTR, pbstrCaptureInfo),              \
             (out, INT, pnCaptures))                                                                                   \
  /* 38 */ X(method, DeleteTBDSCapture, 32, (in, BSTR, bstrTBDSFileName), (in, LONG, lStartTimeInSsc),                 \
             (in, INT, nStartMsec), (in, LONG, lEndTimeInSec), (in, INT, nEndMsec), (in, INT, nProductWay))            \
  /* 39 */ X(method, UseProductWay, 33, (in, LONG, lFileHandle), (in, INT, nProductWay))                               \
  /* 40 */ X(method, ReadUserData, 34, (in, LONG, lFileHandle), (out, BSTR, pbstrUserData), (out, INT, pnSize))        \
  /* 41 */ X(method, WriteUserData, 35, (in, LONG, lFileHandle), (in, BSTR, bstrUserData), (in, INT, nSize))           \
  /* 42 */ X(method, NoEndLimit, 36, (in, LONG, lFileHandle))                                                          \
  /* 43 */ X(method, GetTrendFileSize, 37, (in, LONG, lFileHandle), (out, FLOAT, pfFileSizeInMB))                      \
  /* 44 */ X(method, GetItemTypeList, 38, (in, LONG, lFileHandle), (out, BSTR, pbstrItemTypeList))                     \
  /* 45 */ X(method, GetHelpFile, 39, (out, BSTR, pbstrHelpFile), (out, INT, pnTrendErrorLogHelpID))                   \
  /* 46 */ X(method, SetLocale, 40, (in, ULONG, dwLCID))                                                               \
  /* 47 */ X(method, GetLocale, 41, (out, ULONG, pdwLCID))                                                             \
  /* 48 */ X(method, SetCSVTitle, 42, (in, BSTR, bstrFirst), (in, BSTR, bstrSecond))                                   \
  /* 49 */ X(method, Shutdown, 43)

// Defines the interface from the entry list under this IID, and IID_IZqTrendHDAServer below uses
// the iid it provides. Slots run from 7 to 49, with each dispatch id equal to its slot minus six:
// Shutdown is id 43 in slot 49. Parameters stand in listed order rather than outs last, so
// OpenTrendDataFile's out handle comes before the in file mode. Likewise, ClipTBDSFile's in/out
// link precedes nProductWay. COM ties one layout to one IID, so any changed entry under this IID
// breaks clients built against it, and a changed layout needs a new IID.
ZQ_DISP_INTERFACE(IZqTrendHDAServer, "{B56D7683-6A6C-482A-99C8-A4F86ACCA161}", ZQ_ITF_IZqTrendHDAServer)

inline constexpr const IID& IID_IZqTrendHDAServer = IZqTrendHDAServer::iid;

// Event interface of the history server class (no methods; nothing is fired).
inline constexpr IID DIID__IZqTrendHDAServerEvents = zq::guid("{4E14711A-9635-48ED-BD76-D7ABEE3C2A0F}");

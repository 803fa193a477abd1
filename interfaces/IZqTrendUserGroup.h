// IZqTrendUserGroup: a named set of items with one requested update rate, a
// group type and an active flag. Class ZqTrendUserGroup, module ZoltraUserGroup.
//
// Slots: IUnknown 0-2, IDispatch 3-6, then the methods in the order listed
// (slot numbers in the comments). Dispatch ids are 1, 2, ... in slot order.
// Methods whose first argument is bstrInternalUseOnly are for the trend
// modules and take the access code.
#pragma once

#include "interfaces/IZqTrendItem.h"
#include "platform/com/dispatch.h"

// Each entry: /* slot */ X(member, name, dispatch id, (direction, kind, parameter)...)
#define ZQ_ITF_IZqTrendUserGroup(X)                                                                                    \
  /*  7 */ X(method, GetUserGroupName, 1, (out, BSTR, pbstrUserGroupName))                                             \
  /*  8 */ X(method, SetUserGroupName, 2, (in, BSTR, bstrUserGroupName))                                               \
  /*  9 */ X(method, AddItem, 3, (in, BSTR, bstrItemName), (in, BSTR, bstrConvertedItemName),                          \
             (in, BSTR, bstrItemAlias), (in, BSTR, bstrAccessPath), (in, BSTR, bstrItemExpression),                    \
             (in, LONG, bActive), (in, INT, nDataType), (in, INT, nDataSize), (in, ULONG, dwMask),                     \
             (in, INT, nTBTIndex), (in, INT, nModuleType), (out, ITF(IZqTrendItem), pIZqTrendItem))                    \
  /* 10 */ X(method, RemoveItem, 4, (in, BSTR, bstrItemName))                                                          \
  /* 11 */ X(method, GetRequestedUpdateRate, 5, (out, LONG, plRequestedUpdateRate))                                    \
  /* 12 */ X(method, SetRequestedUpdateRate, 6, (in, LONG, lRequestedUpdateRate))                                      \
  /* 13 */ X(method, GetActualUpdateRate, 7, (out, LONG, plActualUpdateRate))                                          \
  /* 14 */ X(method, SetActualUpdateRate, 8, (in, BSTR, cbstrInternalUseOnly), (in, LONG, lActualUpdateRate))          \
  /* 15 */ X(method, GetUserGroupType, 9, (out, INT, pnUserGroupType))                                                 \
  /* 16 */ X(method, SetUserGroupType, 10, (in, INT, nUserGroupType))                                                  \
  /* 17 */ X(method, GetUserGroupStatus, 11, (out, BSTR, pbstrUserGroupStatus))                                        \
  /* 18 */ X(method, GetItemNameList, 12, (out, BSTR, pbstrNameList))                                                  \
  /* 19 */ X(method, GetItemByName, 13, (in, BSTR, bstrItemName), (out, ITF(IZqTrendItem), ppIZqTrendItem))            \
  /* 20 */ X(method, Shutdown, 14)                                                                                     \
  /* 21 */ X(method, GetActive, 15, (out, LONG, pbActive))                                                             \
  /* 22 */ X(method, SetActive, 16, (in, LONG, bActive))                                                               \
  /* 23 */ X(method, SetIZqTrendControlSystem, 17, (in, BSTR, bstrInternalUseOnly), (in, BSTR, bstrControlSystemName)) \
  /* 24 */ X(method, GetMZ9DataTable, 18, (out, BSTR, pbstrDataTable))                                                 \
  /* 25 */ X(method, GetItemAliasList, 19, (out, BSTR, pbstrItemAliasList))                                            \
  /* 26 */ X(method, GetItemByAlias, 20, (in, BSTR, bstrItemAlias), (out, ITF(IZqTrendItem), ppIZqTrendItem))          \
  /* 27 */ X(method, ChangeAccessPathGroupWise, 21, (in, BSTR, bstrCurrentAccessPath), (in, BSTR, bstrAccessPath))     \
  /* 28 */ X(method, GetGroupAndItemNameList, 22, (out, BSTR, pbstrNameList))                                          \
  /* 29 */ X(method, RenameItem, 23, (in, BSTR, bstrInternalUseOnly), (in, BSTR, bstrOldName),                         \
             (in, BSTR, bstrAccessPath), (in, INT, nModuleType), (in, BSTR, bstrNewName),                              \
             (in, BSTR, bstrNewConvertedName))

ZQ_DISP_INTERFACE(IZqTrendUserGroup, "{F0793A66-BBBD-48B5-8CB6-7B8C35E1B22B}", ZQ_ITF_IZqTrendUserGroup)

inline constexpr const IID& IID_IZqTrendUserGroup = IZqTrendUserGroup::iid;

// Event interface of the user group class (no methods; nothing is fired).
inline constexpr IID DIID__IZqTrendUserGroupEvents = zq::guid("{F50CCA30-A7A8-4973-B0BE-9D3C1D26CB94}");

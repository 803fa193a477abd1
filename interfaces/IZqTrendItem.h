// IZqTrendItem: one trended value of a controller (its names, access path,
// expression, data type, size and mask, ring-file column, controller family,
// trend driver and trend group). Class ZqTrendItem, module ZoltraItem.
//
// Slots: IUnknown 0-2, IDispatch 3-6, then the methods in the order listed
// (slot numbers in the comments). Dispatch ids are 1, 2, ... in slot order.
// Methods whose first argument is bstrInternalUseOnly are for the trend
// modules and take the access code.
#pragma once

#include "platform/com/dispatch.h"

// Each entry: /* slot */ X(member, name, dispatch id, (direction, kind, parameter)...)
#define ZQ_ITF_IZqTrendItem(X)                                                                                     \
  /*  7 */ X(method, GetItemName, 1, (out, BSTR, pbstrItemName))                                                   \
  /*  8 */ X(method, SetItemName, 2, (in, BSTR, bstrItemName))                                                     \
  /*  9 */ X(method, GetAccessPath, 3, (out, BSTR, pbstrAccessPath))                                               \
  /* 10 */ X(method, SetAccessPath, 4, (in, BSTR, bstrAccessPath))                                                 \
  /* 11 */ X(method, GetItemExpression, 5, (out, BSTR, pbstrItemExpression))                                       \
  /* 12 */ X(method, SetItemExpression, 6, (in, BSTR, bstrItemExpression))                                         \
  /* 13 */ X(method, GetActive, 7, (out, LONG, pbActive))                                                          \
  /* 14 */ X(method, SetActive, 8, (in, LONG, bActive))                                                            \
  /* 15 */ X(method, GetDataType, 9, (out, INT, pnDataType))                                                       \
  /* 16 */ X(method, SetDataType, 10, (in, INT, nDataType))                                                        \
  /* 17 */ X(method, GetDataSize, 11, (out, INT, pnDataSize))                                                      \
  /* 18 */ X(method, SetDataSize, 12, (in, INT, nDataSize))                                                        \
  /* 19 */ X(method, GetDataValue, 13, (out, LONG, plDataValue))                                                   \
  /* 20 */ X(method, SetDataValue, 14, (in, BSTR, bstrInternalUseOnly), (in, LONG, lDataValue))                    \
  /* 21 */ X(method, GetTBTIndex, 15, (out, INT, pnTBTIndex))                                                      \
  /* 22 */ X(method, SetTBTIndex, 16, (in, BSTR, bstrInternalUseOnly), (in, INT, nTBTIndex))                       \
  /* 23 */ X(method, GetModuleType, 17, (out, INT, pnModuleType))                                                  \
  /* 24 */ X(method, SetModuleType, 18, (in, BSTR, bstrInternalUseOnly), (in, INT, nModuleType))                   \
  /* 25 */ X(method, GetTrendDriver, 19, (out, LONG, plTrendDriver))                                               \
  /* 26 */ X(method, SetTrendDriver, 20, (in, BSTR, bstrInternalUseOnly), (in, LONG, lTrendDriver))                \
  /* 27 */ X(method, GetItemAttributes, 21, (out, BSTR, pbstrItemAttributes))                                      \
  /* 28 */ X(method, SetIZqTrendUserGroup, 22, (in, BSTR, bstrInternalUseOnly), (in, BSTR, bstrControlSystemName), \
             (in, BSTR, bstrUserGroupName))                                                                        \
  /* 29 */ X(method, SetTrendGroupTypeAndName, 23, (in, BSTR, bstrInternalUseOnly), (in, INT, nTrendGroupType),    \
             (in, BSTR, bstrTrendGroupName))                                                                       \
  /* 30 */ X(method, Shutdown, 24)                                                                                 \
  /* 31 */ X(method, IncrementRefCount, 25, (in, BSTR, bstrInternalUseOnly))                                       \
  /* 32 */ X(method, GetItemAlias, 26, (out, BSTR, pbstrItemAlias))                                                \
  /* 33 */ X(method, SetItemAlias, 27, (in, BSTR, bstrItemAlias))                                                  \
  /* 34 */ X(method, GetDataMask, 28, (out, ULONG, pdwMask))                                                       \
  /* 35 */ X(method, SetDataMask, 29, (in, ULONG, dwMask))                                                         \
  /* 36 */ X(method, GetConvertedItemName, 30, (out, BSTR, pbstrConvertedItemName))                                \
  /* 37 */ X(method, SetConvertedItemName, 31, (in, BSTR, bstrInternalUseOnly), (in, BSTR, bstrConvertedItemName)) \
  /* 38 */ X(method, RenameItem, 32, (in, BSTR, bstrInternalUseOnly), (in, BSTR, bstrOldName),                     \
             (in, BSTR, bstrAccessPath), (in, INT, nModuleType), (in, BSTR, bstrNewName),                          \
             (in, BSTR, bstrNewConvertedName))

// Expands the list above into the abstract IZqTrendItem class, with its pure virtual methods after
// IDispatch's slots in list order, plus its iid, description, generic IDispatch and cross-process
// proxy. Each out parameter becomes a pointer, so GetItemName is declared as GetItemName(BSTR*
// pbstrItemName), and Shutdown, which has no parameters, as Shutdown(). The dispatch id is always
// the slot minus six, so RenameItem at slot 38 gets id 32. No member takes a BYTEPTR, so each one
// can also be called through the proxy from another process.
ZQ_DISP_INTERFACE(IZqTrendItem, "{B533467A-EB9C-4DCA-B825-781CF0ACE720}", ZQ_ITF_IZqTrendItem)

inline constexpr const IID& IID_IZqTrendItem = IZqTrendItem::iid;

// Event interface of the item class (no methods; nothing is fired).
inline constexpr IID DIID__IZqTrendItemEvents = zq::guid("{3970C209-489F-4525-B5CF-2A01D3E788A8}");

// IZqDuvorAravor: the trend server, the object clients reach first (control
// systems by name, history servers, system-wide counters). Class
// ZqDuvorAravor, served by the program ZoltraService. It fires no events.
//
// Slots: IUnknown 0-2, IDispatch 3-6, then the methods in the order listed
// (slot numbers in the comments). Dispatch ids are 1, 2, ... in slot order.
// Methods whose first argument is bstrInternalUseOnly are for the trend
// modules and take the access code.
#pragma once

#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "platform/com/dispatch.h"

// Each entry: /* slot */ X(member, name, dispatch id, (direction, kind, parameter)...)
#define ZQ_ITF_IZqDuvorAravor(X)                                                                                    \
  /*  7 */ X(method, AddControlSystem, 1, (in, BSTR, bstrControlSystemName),                                        \
             (out, ITF(IZqTrendControlSystem), pIZqTrendControlSystem))                                             \
  /*  8 */ X(method, RemoveControlSystem, 2, (in, BSTR, bstrControlSystemName))                                     \
  /*  9 */ X(method, GetControlSystemNameList, 3, (out, BSTR, pbstrNameList))                                       \
  /* 10 */ X(method, GetControlSystemByName, 4, (in, BSTR, bstrControlSystemName),                                  \
             (out, ITF(IZqTrendControlSystem), pIZqTrendControlSystem))                                             \
  /* 11 */ X(method, GetDuvorAravorStatus, 5, (out, BSTR, pbstrServerStatus))                                       \
  /* 12 */ X(method, Shutdown, 6)                                                                                   \
  /* 13 */ X(method, IncrementUserGroups, 7, (in, BSTR, bstrInternalUseOnly))                                       \
  /* 14 */ X(method, DecrementUserGroups, 8, (in, BSTR, bstrInternalUseOnly))                                       \
  /* 15 */ X(method, IncrementItems, 9, (in, BSTR, bstrInternalUseOnly))                                            \
  /* 16 */ X(method, DecrementItems, 10, (in, BSTR, bstrInternalUseOnly))                                           \
  /* 17 */ X(method, IncrementDataAcquisitionState, 11, (in, BSTR, bstrInternalUseOnly))                            \
  /* 18 */ X(method, DecrementDataAcquisitionState, 12, (in, BSTR, bstrInternalUseOnly))                            \
  /* 19 */ X(method, GetDataAcquisitionState, 13, (out, INT, pnDataAcquisitionState))                               \
  /* 20 */ X(method, IncRefCount, 14)                                                                               \
  /* 21 */ X(method, DecRefCount, 15, (out, INT, pnRefCount))                                                       \
  /* 22 */ X(method, IsService, 16, (out, LONG, bService))                                                          \
  /* 23 */ X(method, GetHDAServer, 17, (in, BSTR, bstrHDAName), (out, ITF(IZqTrendHDAServer), ppIZqTrendHDAServer)) \
  /* 24 */ X(method, RemoveHDAServer, 18, (in, ITF(IZqTrendHDAServer), pIZqTrendHDAServer))

ZQ_DISP_INTERFACE(IZqDuvorAravor, "{99FDB8F8-0730-443F-A129-B9E13CC50379}", ZQ_ITF_IZqDuvorAravor)

inline constexpr const IID& IID_IZqDuvorAravor = IZqDuvorAravor::iid;

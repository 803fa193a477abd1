// The drive tools' three COM servers as the drive trend group uses them
// (our stand-in: module libZqDrives.so, standins/drives/, fed by the simulated
// drives of simulator/drives.h).
//
//   MoventaStationResolver  (CoCreateInstance context 0x17)  turns a drive
//       access path "A:B:C" into a station number.
//   MoventaTrendSink        (CoCreateInstance context 4)      the callback sink
//       handed to the data server at registration. The module puts its class
//       object into the process class table as a local server when it is
//       loaded, so creation with context 4 is served in process.
//   MoventaTrendDataServer  (context 0x17, asked for IUnknown) samples the
//       listed drive parameters and calls the registered callback back from
//       its own thread. The IUnknown pointer it hands out is its
//       IMoventaTrendDataServer pointer, so the slots below can be called on
//       it directly; QueryInterface(IMoventaTrendDataServer::iid) gives the same.
//
// Slot numbers count the vtable from 0 (0-2 IUnknown, 3-6 IDispatch); slots
// the group never calls are Reserved<slot> members that return E_NOTIMPL.
//
// Item list blob: the item list of formats/drive_lists.h (a byte BSTR read
// by SysStringByteLen). The data server takes at least one entry, each with
// at least one parameter and a period of 1 .. 86400000 ms (flags are not
// read); a blob shorter than its counts say is refused with E_INVALIDARG, a
// longer one is read to its size. Each entry is sampled at its own period; a
// list of one entry is what the group builds.
//
// Callback (from the data server's own thread, never inside a call of the
// group): one call per entry per period, the first one period after Start,
// on the platform clock's grid (late calls never bunch up: missed periods are
// skipped). Arguments: the registered sink, the entry's station, the entry's
// period in ms, a sequence number (1, 2, ... per Start), the registered
// cookie, the entry's item count, and the value list of formats/drive_lists.h
// (count value entries in the entry's item order; status kNoValue for an
// invalid entry or no such parameter, else the value, the parameter number
// and the sample time in Unix ms of the platform clock). The entry bytes are
// valid during the call only.
#pragma once

#include <cstdint>

#include "formats/drive_lists.h"
#include "platform/com/dispatch.h"

// The data server's callback.
using MoventaDataCallback = void (*)(IUnknown* sink, LONG station, LONG period_ms, LONG sequence, void* cookie,
                                     LONG count, const BYTE* entries);

// Longest period of an item-list entry the data server takes (a day).
inline constexpr uint32_t kMoventaMaxPeriodMs = 86400000;

// Results of the stand-in beside the usual E_ codes.
#define MOVENTA_E_UNKNOWNSTATION ZQ_HR(0x80048101)  // a listed station is unknown to the drive tools

// Parameter kinds of this header: the cookie and the callback pass as raw
// in-process values (like BYTEPTR: the members cannot be called across processes).
#define ZQ_KT_MOVENTA_COOKIE void*
#define ZQ_KK_MOVENTA_COOKIE ::zq::disp::Kind::RawBytes
#define ZQ_KI_MOVENTA_COOKIE nullptr
#define ZQ_KT_MOVENTA_CALLBACK MoventaDataCallback
#define ZQ_KK_MOVENTA_CALLBACK ::zq::disp::Kind::RawBytes
#define ZQ_KI_MOVENTA_CALLBACK nullptr

// ---------------------------------------------------------------------------
// Station resolver.
//   LookupStation(device A, network B, mode, &station): mode 1 looks the station
//     up by device and network; S_OK with *station = 0 when not found.
//     Other modes: E_INVALIDARG.
//   FindStation(kind, device, network, flags, &station, &extra): the second
//     look-up (kind 3 = by device and network over every route the tools know);
//     S_OK with *station = 0 when not found, *extra = 0. Other kinds: E_INVALIDARG.
//   GetStationSelectors(station, &text): "selector,station,selector,station..."
//     (empty when the station has none); E_INVALIDARG for an unknown station.
#define ZQ_ITF_IMoventaStationResolver(X)                                                                          \
  /*  7 */ X(method, Reserved7, 1)                                                                                 \
  /*  8 */ X(method, Reserved8, 2)                                                                                 \
  /*  9 */ X(method, Reserved9, 3)                                                                                 \
  /* 10 */ X(method, Reserved10, 4)                                                                                \
  /* 11 */ X(method, FindStation, 5, (in, LONG, kind), (in, BSTR, device), (in, BSTR, network), (in, LONG, flags), \
             (out, LONG, station), (out, LONG, extra))                                                             \
  /* 12 */ X(method, Reserved12, 6)                                                                                \
  /* 13 */ X(method, Reserved13, 7)                                                                                \
  /* 14 */ X(method, Reserved14, 8)                                                                                \
  /* 15 */ X(method, Reserved15, 9)                                                                                \
  /* 16 */ X(method, LookupStation, 10, (in, BSTR, device), (in, BSTR, network), (in, LONG, mode),                 \
             (out, LONG, station))                                                                                 \
  /* 17 */ X(method, GetStationSelectors, 11, (in, LONG, station), (retval, BSTR, pairs))

ZQ_DISP_INTERFACE(IMoventaStationResolver, "{C52E3562-C429-4BEA-A528-B4C9423200CB}", ZQ_ITF_IMoventaStationResolver)

// ---------------------------------------------------------------------------
// Callback sink: no members of its own; the data server accepts only a sink
// of this class (QueryInterface for this interface) at registration.
#define ZQ_ITF_IMoventaTrendSink(X)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-local-typedefs"  // a description without members
ZQ_DISP_INTERFACE(IMoventaTrendSink, "{44643F80-994A-4568-97BA-37353178CFDB}", ZQ_ITF_IMoventaTrendSink)
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Trend data server.
//   RegisterCallback(sink, cookie, callback, options 0): one registration per
//     object (a second one: E_UNEXPECTED until UnregisterCallback); a null or
//     foreign sink, a null callback or options other than 0: E_INVALIDARG.
//   PrepareItems (start mode other than 10 and 21), PrepareItemsMode10,
//     PrepareItemsMode21: take the item list blob (above); every listed
//     station must be known (MOVENTA_E_UNKNOWNSTATION); while started:
//     E_UNEXPECTED. A new list replaces the prepared one.
//   Start: needs a registration and a prepared list (E_UNEXPECTED); starts
//     the callback thread (S_OK also when already started).
//   Stop: stops the callback thread; returns when no callback is running
//     (called from inside the callback, it returns at once and no callback
//     follows the running one). S_OK also when not started.
//   UnregisterCallback: stops as Stop does, then drops the registration
//     (releases the sink). S_OK also when not registered.
#define ZQ_ITF_IMoventaTrendDataServer(X)                                                     \
  /*  7 */ X(method, RegisterCallback, 1, (in, IUnknown, sink), (in, MOVENTA_COOKIE, cookie), \
             (in, MOVENTA_CALLBACK, callback), (in, LONG, options))                           \
  /*  8 */ X(method, Stop, 2)                                                                 \
  /*  9 */ X(method, PrepareItems, 3, (in, BSTR, item_list))                                  \
  /* 10 */ X(method, Reserved10, 4)                                                           \
  /* 11 */ X(method, Reserved11, 5)                                                           \
  /* 12 */ X(method, Start, 6)                                                                \
  /* 13 */ X(method, UnregisterCallback, 7)                                                   \
  /* 14 */ X(method, Reserved14, 8)                                                           \
  /* 15 */ X(method, Reserved15, 9)                                                           \
  /* 16 */ X(method, PrepareItemsMode10, 10, (in, BSTR, item_list))                           \
  /* 17 */ X(method, Reserved17, 11)                                                          \
  /* 18 */ X(method, Reserved18, 12)                                                          \
  /* 19 */ X(method, PrepareItemsMode21, 13, (in, BSTR, item_list))

ZQ_DISP_INTERFACE(IMoventaTrendDataServer, "{B24968DE-6A6A-488A-97A6-CFEAA848C061}", ZQ_ITF_IMoventaTrendDataServer)

// ---------------------------------------------------------------------------
// Classes (module libZqDrives.so).
inline constexpr CLSID CLSID_MoventaStationResolver = zq::guid("{EA727C75-3EED-430D-A831-7D59901B737C}");
inline constexpr CLSID CLSID_MoventaTrendSink = zq::guid("{F78D740F-8E8D-4F5B-9D9B-4AED6865D56D}");
inline constexpr CLSID CLSID_MoventaTrendDataServer = zq::guid("{E8D97EBA-270E-43AE-B2E7-106D6228BDDE}");
inline constexpr char PROGID_MoventaStationResolver[] = "Moventa.StationResolver.1";
inline constexpr char PROGID_MoventaTrendSink[] = "Moventa.TrendSink.1";
inline constexpr char PROGID_MoventaTrendDataServer[] = "Moventa.TrendDataServer.1";

// The interfaces and class of the cross-process call tests (shared by the
// server helper, the client helper, the tests and the benchmark).
#pragma once

#include "platform/com/dispatch.h"

// main registers the factory under this CLSID, and the tests register the helper under it with
// ProgID "Zoltra.RemoteThing".
inline constexpr CLSID CLSID_RemoteThing = zq::guid("{3F6D2A10-8C4B-4D7E-A1F2-5B6C7D8E9F01}");

struct IRemoteChild;

// Each X entry gives the kind (propget or method), the name, the dispatch id, then (direction,
// type, name) for each parameter. As the server's overrides show, in parameters pass by value,
// while out, inout and retval parameters pass as pointers after them, so (in, LONG, a), (retval,
// LONG, sum) becomes Add(LONG a, LONG* sum).
#define ZQ_ITF_IRemoteChild(X)               \
  X(propget, Name, 1, (retval, BSTR, value)) \
  X(method, Add, 2, (in, LONG, a), (retval, LONG, sum))
// RemoteChild implements this interface through IRemoteChildEx, whose Twice uses id 20, apart from
// Name's 1 and Add's 2. IRemoteThing's ids run 1 to 22, one per method, and the entries without a
// retval, such as Fail and Shutdown, return only their HRESULT.
ZQ_DISP_INTERFACE(IRemoteChild, "{3F6D2A10-8C4B-4D7E-A1F2-5B6C7D8E9F02}", ZQ_ITF_IRemoteChild)

// An interface deriving from another described one: its proxy carries both.
#define ZQ_ITF_IRemoteChildEx(X) X(method, Twice, 20, (in, LONG, a), (retval, LONG, result))
ZQ_DISP_INTERFACE_EX(IRemoteChildEx, IRemoteChild, "{3F6D2A10-8C4B-4D7E-A1F2-5B6C7D8E9F04}", ZQ_ITF_IRemoteChildEx)

#define ZQ_ITF_IRemoteThing(X)                                                                               \
  X(method, Add, 1, (in, LONG, a), (in, LONG, b), (retval, LONG, sum))                                       \
  X(method, Echo, 2, (in, BSTR, text), (out, LONG, bytes), (retval, BSTR, copy))                             \
  X(method, Kinds, 3, (in, SHORT, s), (in, BYTE, b), (in, VARIANT_BOOL, f), (in, DOUBLE, d), (in, FLOAT, x), \
    (in, DATE, when), (in, INT, i), (out, BSTR, text))                                                       \
  X(method, Scale, 4, (in, DOUBLE, factor), (inout, DOUBLE, value), (inout, BSTR, text))                     \
  X(method, EchoVariant, 5, (in, VARIANT, in), (out, VARIANT, out))                                          \
  X(method, Range, 6, (in, LONG, count), (retval, SAFEARRAY, values))                                        \
  X(method, Fail, 7, (in, LONG, code))                                                                       \
  X(method, Child, 8, (in, BSTR, name), (retval, ITF(IRemoteChild), child))                                  \
  X(method, Fill, 9, (in, BYTEPTR, buffer), (in, LONG, size))                                                \
  X(method, ChildName, 10, (in, ITF(IRemoteChild), child), (retval, BSTR, name))                             \
  X(method, Record, 11, (in, LONG, client), (in, LONG, seq))                                                 \
  X(method, Wait, 12, (in, LONG, ms))                                                                        \
  X(method, Counts, 13, (out, LONG, objects), (out, LONG, zero_drops), (out, LONG, pid))                     \
  X(method, Length, 14, (in, BSTR, text), (out, LONG, bytes))                                                \
  X(method, Shutdown, 15)                                                                                    \
  X(method, SumArray, 16, (in, SAFEARRAY, values), (retval, DOUBLE, sum))                                    \
  X(method, Unsigned, 17, (in, USHORT, a), (in, ULONG, b), (out, USHORT, low), (retval, ULONG, total))       \
  X(method, Result, 18, (in, LONG, code), (out, LONG, echo))                                                 \
  X(method, AdvanceClock, 19, (in, LONG, ms))                                                                \
  X(method, Counters, 20, (out, LONG, unread), (out, LONG, unread_peak), (out, LONG, io_rounds),             \
    (out, LONG, accept_failures))                                                                            \
  X(method, SetReplyBounds, 21, (in, LONG, client_hold), (in, LONG, client_close), (in, LONG, total_hold),   \
    (in, LONG, total_close))                                                                                 \
  X(method, Descriptors, 22, (in, LONG, exhaust))
ZQ_DISP_INTERFACE(IRemoteThing, "{3F6D2A10-8C4B-4D7E-A1F2-5B6C7D8E9F03}", ZQ_ITF_IRemoteThing)

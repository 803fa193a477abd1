// The class the request decoder's fuzz target serves, and its interface:
// one method per kind of value a request carries (shared with the seed
// writer, which builds requests for it).
#pragma once

#include "platform/com/dispatch.h"

// The class identifier the fuzzed class is registered under. It is built at compile time from its
// text form and differs from the interface identifier passed to ZQ_DISP_INTERFACE below.
inline constexpr CLSID CLSID_FuzzThing = zq::guid("{6E1F3C20-4A5B-4C6D-8E7F-90A1B2C3D4E5}");

// Each row is (kind, name, number, parameters...), and each parameter is a (direction, type, name)
// triple. The seed writer names members by these numbers and writes values in this parameter
// order, so renumbering or reordering here changes what its requests mean. The getter and setter
// of Name share number 10 and differ only by kind.
#define ZQ_ITF_IFuzzThing(X)                                                                                 \
  X(method, EchoVariant, 1, (in, VARIANT, in), (out, VARIANT, out))                                          \
  X(method, SwapVariant, 2, (inout, VARIANT, value))                                                         \
  X(method, Echo, 3, (in, BSTR, text), (out, LONG, bytes), (retval, BSTR, copy))                             \
  X(method, Kinds, 4, (in, SHORT, s), (in, BYTE, b), (in, VARIANT_BOOL, f), (in, DOUBLE, d), (in, FLOAT, x), \
    (in, DATE, when), (in, INT, i), (in, USHORT, us), (in, ULONG, ul), (out, BSTR, text))                    \
  X(method, Scale, 5, (in, DOUBLE, factor), (inout, DOUBLE, value), (inout, BSTR, text))                     \
  X(method, SumArray, 6, (in, SAFEARRAY, values), (retval, DOUBLE, sum))                                     \
  X(method, EchoArray, 7, (inout, SAFEARRAY, values))                                                        \
  X(method, Keep, 8, (in, IUnknown, object), (in, IDispatch, dispatch), (retval, LONG, held))                \
  X(method, Fill, 9, (in, BYTEPTR, buffer), (in, LONG, size))                                                \
  X(propget, Name, 10, (retval, BSTR, value))                                                                \
  X(propput, Name, 10, (in, BSTR, value))
// Expands the member list into the dispatch interface IFuzzThing under this interface identifier.
// The seed writer puts IFuzzThing::iid into its call requests.
ZQ_DISP_INTERFACE(IFuzzThing, "{6E1F3C20-4A5B-4C6D-8E7F-90A1B2C3D4E6}", ZQ_ITF_IFuzzThing)

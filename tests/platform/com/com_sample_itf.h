// The test plug-in's interface and class ids (shared by the plug-in and the tests).
#pragma once

#include "platform/com/dispatch.h"

// These ids, like the interface id below, differ only in their last digit: 41 for the class, 42
// for the event dispinterface and 43 for the AppID.
inline constexpr CLSID CLSID_ZqSample = zq::guid("{6A1C2D3E-4F50-4A61-8B72-9C8D7E6F5A41}");
inline constexpr IID DIID_ISampleEvents = zq::guid("{6A1C2D3E-4F50-4A61-8B72-9C8D7E6F5A42}");
inline constexpr GUID APPID_ZqSample = zq::guid("{6A1C2D3E-4F50-4A61-8B72-9C8D7E6F5A43}");

// X-macro listing each member as its kind, name, dispatch id and parameters, where each parameter
// is a (direction, type, name) triple. Name's getter and setter share dispatch id 2, so 11 entries
// cover 10 ids. Changing this list changes the generated vtable and the description that the tests
// check.
#define ZQ_ITF_ISample(X)                                                                                         \
  X(method, Add, 1, (in, LONG, a), (in, LONG, b), (retval, LONG, sum))                                            \
  X(propget, Name, 2, (retval, BSTR, value))                                                                      \
  X(propput, Name, 2, (in, BSTR, value))                                                                          \
  X(method, Scale, 3, (in, DOUBLE, factor), (inout, DOUBLE, value))                                               \
  X(method, Mix, 4, (in, SHORT, s), (in, BYTE, b), (in, VARIANT_BOOL, flag), (in, DATE, when), (out, BSTR, text)) \
  X(method, Fail, 5, (in, LONG, code))                                                                            \
  X(method, Range, 6, (in, LONG, count), (retval, SAFEARRAY, values))                                             \
  X(method, Self, 7, (retval, ITF(ISample), self))                                                                \
  X(method, Echo, 8, (in, VARIANT, in), (out, VARIANT, out))                                                      \
  X(method, Fill, 9, (in, BYTEPTR, buffer), (in, LONG, size))                                                     \
  X(method, Peer, 10, (in, ITF(ISample), other), (retval, LONG, sum))

// Generates ISample from the list. The tests show it is a dual interface reached through
// IDispatch, with a description found by iid or by name in any case.
ZQ_DISP_INTERFACE(ISample, "{6A1C2D3E-4F50-4A61-8B72-9C8D7E6F5A40}", ZQ_ITF_ISample)

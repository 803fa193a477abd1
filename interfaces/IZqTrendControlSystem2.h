// IZqTrendControlSystem2: the control system's name separator (the text that
// follows every entry of its name lists). A second dual interface of the
// control system class; user groups and streaming objects ask for it with
// QueryInterface and use "," when the control system does not offer it.
//
// It derives from IDispatch, not from IZqTrendControlSystem: its methods take
// slots 7 and 8. Dispatch ids are 1, 2.
#pragma once

#include "platform/com/dispatch.h"

// Each entry: /* slot */ X(member, name, dispatch id, (direction, kind, parameter)...)
#define ZQ_ITF_IZqTrendControlSystem2(X)                             \
  /*  7 */ X(method, SetNameSeparator, 1, (in, BSTR, bstrSeparater)) \
  /*  8 */ X(method, GetNameSeparator, 2, (out, BSTR, pbstrSeparater))

ZQ_DISP_INTERFACE(IZqTrendControlSystem2, "{CE32B448-160B-4CB5-97C2-ACBB50C4DADD}", ZQ_ITF_IZqTrendControlSystem2)

inline constexpr const IID& IID_IZqTrendControlSystem2 = IZqTrendControlSystem2::iid;

// IZqTrendHDAServer2: the history server's name separator (the text that
// follows every entry of its name lists). A second dual interface of the
// history server class, asked for with QueryInterface.
//
// It derives from IDispatch, not from IZqTrendHDAServer: its methods take
// slots 7 and 8, as those of the control system's second interface do.
// Dispatch ids are 1, 2.
#pragma once

#include "platform/com/dispatch.h"

// Each entry: /* slot */ X(member, name, dispatch id, (direction, kind, parameter)...)
#define ZQ_ITF_IZqTrendHDAServer2(X)                                 \
  /*  7 */ X(method, SetNameSeparator, 1, (in, BSTR, bstrSeparater)) \
  /*  8 */ X(method, GetNameSeparator, 2, (out, BSTR, pbstrSeparater))

ZQ_DISP_INTERFACE(IZqTrendHDAServer2, "{A58837C5-22A2-4F5C-9F31-32DBCA31F32B}", ZQ_ITF_IZqTrendHDAServer2)

inline constexpr const IID& IID_IZqTrendHDAServer2 = IZqTrendHDAServer2::iid;

// How interfaces are written (the mechanism is platform/com/dispatch.h).
//
// Each interface of the system is described ONCE, as a list of its members
// in the slot order of the original type library. From the list come the
// abstract C++ class, its IDispatch (so every dual interface can be called by
// name), and the parameter kinds a cross-process proxy and stub marshal by.
//
// 1. Describe the interface in interfaces/<Name>.h:
//
//   #include "platform/com/dispatch.h"
//
//   #define ZQ_ITF_IThing(X)                                                   \
//     X(method,  Add,     1, (in, LONG, a), (in, LONG, b), (retval, LONG, sum)) \
//     X(propget, Name,    2, (retval, BSTR, value))                            \
//     X(propput, Name,    2, (in, BSTR, value))                                \
//     X(method,  Next,    3, (out, ITF(IThing), next))                         \
//     X(method,  Reset,   4)
//   ZQ_DISP_INTERFACE(IThing, "{0E1F2A3B-4C5D-4E6F-8091-A2B3C4D5E6F7}", ZQ_ITF_IThing)
//
//    which declares, in this order after IDispatch's four slots:
//      virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
//      virtual HRESULT get_Name(BSTR* value) = 0;
//      virtual HRESULT put_Name(BSTR value) = 0;
//      virtual HRESULT Next(IThing** next) = 0;
//      virtual HRESULT Reset() = 0;
//    plus IThing::iid, IThing::description(), the generic IDispatch and the
//    proxy class that clients in other processes get for IThing
//    (platform/remote/remote.h: every kind is remotable except BYTEPTR, whose
//    members answer E_NOTIMPL across processes).
//
//    Member:     method | propget | propput (get_/put_ are added to the C++ name;
//                a property's get and put share their dispatch id)
//    Direction:  in (by value) | out | inout | retval (through a pointer;
//                retval is the last parameter and becomes Invoke's result)
//    Kind:       LONG INT SHORT BYTE USHORT ULONG (for DWORD too) VARIANT_BOOL DOUBLE FLOAT DATE BSTR VARIANT
//                SAFEARRAY (SAFEARRAY*) IUnknown IDispatch ITF(IOther) (IOther*)
//                BYTEPTR (a raw BYTE* into the caller's memory; in only; the
//                member can then be called in-process only)
//    An interface deriving from another described one:
//      ZQ_DISP_INTERFACE_EX(IThing2, IThing, "{...}", ZQ_ITF_IThing2)
//    Event interfaces without methods need only their IID:
//      inline constexpr IID DIID_IThingEvents = zq::guid("{...}");
//
// 2. Implement it in a class (platform/com/comobj.h):
//
//   class Thing : public zq::Object<Thing, IThing, zq::SupportErrorInfoImpl<IThing>> {
//    public:
//     HRESULT Add(LONG a, LONG b, LONG* sum) override {
//       if (!sum) return E_POINTER;
//       *sum = a + b;
//       return S_OK;
//     }
//     ...  // on failure: return zq::report_error(E_INVALIDARG, IThing::iid, u"Thing", u"text");
//   };
//
//    QueryInterface answers IUnknown, IDispatch (the first dual interface),
//    IThing and ISupportErrorInfo; Invoke by dispatch id or by name
//    (GetIDsOfNames, any case) calls Add with converted arguments.
//
// 3. Export it from the module (platform/com/comreg.h):
//
//   ZQ_COM_MODULE(zq::module_class<Thing>(CLSID_Thing, "Thing Class", "Zoltra.Thing.1", "Zoltra.Thing"))
//
// 4. Find a description at run time: zq::disp::find_description(IThing::iid)
//    or zq::disp::find_description("IThing"); members by dispatch id or name
//    with zq::disp::find_method.
#pragma once
#include "platform/com/dispatch.h"

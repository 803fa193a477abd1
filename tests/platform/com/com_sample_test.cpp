// The test plug-in through the registry store: registration, creation by
// CLSID and ProgID, direct and IDispatch calls, error objects, aggregation,
// connection points, module unloading.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/com/dispatch.h"
#include "platform/system/registry.h"
#include "platform/text/utf.h"
#include "tests/platform/com/com_sample_itf.h"
#include "tests/testlib/zqtest.h"

namespace {

using zq::ComPtr;

// The plug-in is loaded from the test binaries' folder.
std::string plugin_path() { return zqtest::bin_dir() + "/libzqp_com_sample_plugin.so"; }

// Reads a key's default value (when value is null) or a named value, and returns "<missing>" if
// either the key or the value is absent. The size is one less than the zeroed buffer, so a
// terminator always remains.
std::string hkcr_text(const std::string& key, const char* value = nullptr) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != 0) return "<missing>";
  char buf[1024] = {};
  DWORD size = sizeof buf - 1;
  LONG rc = RegQueryValueExA(k, value, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return rc == 0 ? std::string(buf) : "<missing>";
}

class ComSample : public ::testing::Test {
 protected:
  // Each test loads the plug-in itself and looks up three exports. It then runs DllRegisterServer,
  // so the registry entries exist even if an earlier test removed them.
  void SetUp() override {
    module_ = dlopen(plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    can_unload_ = reinterpret_cast<HRESULT (*)()>(dlsym(module_, "DllCanUnloadNow"));
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module_, "DllRegisterServer"));
    unreg_ = reinterpret_cast<HRESULT (*)()>(dlsym(module_, "DllUnregisterServer"));
    ASSERT_TRUE(can_unload_ && reg && unreg_);
    ASSERT_EQ(reg(), S_OK);
  }
  void TearDown() override {
    if (module_) dlclose(module_);
  }

  // Uses EXPECT rather than ASSERT, so a failed creation returns an empty ComPtr; callers that
  // need the object check it.
  ComPtr<ISample> create() {
    ComPtr<ISample> s;
    EXPECT_EQ(CoCreateInstance(CLSID_ZqSample, nullptr, CLSCTX_INPROC_SERVER, ISample::iid, s.put_void()), S_OK);
    return s;
  }

  void* module_ = nullptr;
  HRESULT (*can_unload_)() = nullptr;
  HRESULT (*unreg_)() = nullptr;
};

// Covers the registry entries, ProgID lookup both ways, DllCanUnloadNow through object and lock
// lifetimes, unloading, and unregistration.
TEST_F(ComSample, RegistersItselfAndIsCreatedByClsidAndProgId) {
  char clsid[CHARS_IN_GUID];
  zq::guid_to_text(CLSID_ZqSample, clsid);
  char appid[CHARS_IN_GUID];
  zq::guid_to_text(APPID_ZqSample, appid);
  const std::string key = std::string("CLSID\\") + clsid;
  char real[4096];
  // The registered InprocServer32 path is the plug-in's resolved absolute path.
  ASSERT_NE(realpath(plugin_path().c_str(), real), nullptr);
  EXPECT_EQ(hkcr_text(key), "ZqSample Class");
  EXPECT_EQ(hkcr_text(key, "AppID"), appid);
  EXPECT_EQ(hkcr_text(key + "\\InprocServer32"), real);
  EXPECT_EQ(hkcr_text(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(hkcr_text(key + "\\ProgID"), "Zoltra.ZqSample.1");
  EXPECT_EQ(hkcr_text("Zoltra.ZqSample\\CurVer"), "Zoltra.ZqSample.1");
  EXPECT_EQ(hkcr_text(std::string("AppID\\") + appid), "ZqSample Class");

  // ProgID lookup accepts the versioned name, the version-independent name (through CurVer) and
  // any letter case.
  for (const char16_t* progid : {u"Zoltra.ZqSample.1", u"Zoltra.ZqSample", u"zoltra.zqsample"}) {
    CLSID c{};
    ASSERT_EQ(CLSIDFromProgID(progid, &c), S_OK) << zq::to_utf8(progid);
    EXPECT_EQ(c, CLSID_ZqSample);
  }
  LPOLESTR progid = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_ZqSample, &progid), S_OK);
  EXPECT_EQ(zq::to_utf8(progid), "Zoltra.ZqSample.1");
  CoTaskMemFree(progid);

  {
    ComPtr<ISample> s = create();
    ASSERT_TRUE(s);
    LONG sum = 0;
    EXPECT_EQ(s->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
    // A live object keeps the module from unloading.
    EXPECT_EQ(can_unload_(), S_FALSE);
    IClassFactory* f = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_ZqSample, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&f)),
              S_OK);
    // LockServer(TRUE) keeps the module loaded after the factory and the object are released.
    f->LockServer(TRUE);
    f->Release();
    s.reset();
    EXPECT_EQ(can_unload_(), S_FALSE);  // locked
    ASSERT_EQ(CoGetClassObject(CLSID_ZqSample, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&f)),
              S_OK);
    // The lock is removed through a fresh factory. A Release result of 0 shows no other reference
    // to that factory remains.
    f->LockServer(FALSE);
    EXPECT_EQ(f->Release(), 0u);
  }
  EXPECT_EQ(can_unload_(), S_OK);
  // Once DllCanUnloadNow gives S_OK, CoFreeUnusedLibraries lowers the loaded-module count from 1
  // to 0.
  EXPECT_EQ(zq::loaded_module_count(), 1u);
  CoFreeUnusedLibraries();
  EXPECT_EQ(zq::loaded_module_count(), 0u);

  // A class the module does not know; then unregistration.
  ASSERT_EQ(unreg_(), S_OK);
  // After unregistration the CLSID key is gone, ProgID lookup fails with CO_E_CLASSSTRING and
  // creation fails with a null out pointer.
  EXPECT_EQ(hkcr_text(key), "<missing>");
  CLSID c{};
  EXPECT_EQ(CLSIDFromProgID(u"Zoltra.ZqSample", &c), CO_E_CLASSSTRING);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_ZqSample, nullptr, CLSCTX_ALL, ISample::iid, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
}

// IDispatch helpers.
VARIANT v_i4(LONG v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_I4;
  r.lVal = v;
  return r;
}
// The returned VARIANT owns its BSTR, so the caller clears it with VariantClear.
VARIANT v_bstr(const char16_t* s) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BSTR;
  r.bstrVal = SysAllocString(s);
  return r;
}
DISPID dispid_of(IDispatch* d, const char16_t* name) {
  // Preset to -99 so that a failed lookup shows up as a wrong id as well as a failed expectation.
  DISPID id = -99;
  LPOLESTR n = const_cast<LPOLESTR>(name);
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, &n, 1, 1033, &id), S_OK) << zq::to_utf8(name);
  return id;
}
// Calls by name; args in natural order (reversed here as Invoke expects).
HRESULT call(IDispatch* d, const char16_t* name, std::vector<VARIANT> args, VARIANT* result,
             WORD flags = DISPATCH_METHOD, EXCEPINFO* ei = nullptr, UINT* arg_err = nullptr) {
  // Invoke wants arguments last to first, so {a, b} becomes rgvarg[0] = b, rgvarg[1] = a. The
  // VARIANTs are copied bitwise, so the caller keeps ownership of any BSTRs and still clears its
  // originals.
  std::vector<VARIANT> rev(args.rbegin(), args.rend());
  DISPPARAMS dp{rev.data(), nullptr, static_cast<UINT>(rev.size()), 0};
  DISPID put = DISPID_PROPERTYPUT;
  // A property put must name its single argument DISPID_PROPERTYPUT.
  if (flags == DISPATCH_PROPERTYPUT) {
    dp.rgdispidNamedArgs = &put;
    dp.cNamedArgs = 1;
  }
  return d->Invoke(dispid_of(d, name), IID_NULL, 1033, flags, &dp, result, ei, arg_err);
}

TEST_F(ComSample, InvokeByNameConvertsArgumentsAndResults) {
  ComPtr<ISample> s = create();
  ComPtr<IDispatch> d;
  ASSERT_EQ(s.as(d), S_OK);
  // The IDispatch pointer equals the ISample pointer, because the dual interface shares one
  // vtable.
  EXPECT_EQ(static_cast<void*>(d.get()), static_cast<void*>(s.get()));

  // Names without case; parameter names; unknown names.
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"aDD"), const_cast<LPOLESTR>(u"B"), const_cast<LPOLESTR>(u"zz")};
  DISPID ids[3];
  // The first name is the member and the later names are its parameters. "aDD" gives 1, "B" gives
  // 1 because b is Add's parameter at position 1, and the unknown name gives DISPID_UNKNOWN while
  // the whole call fails.
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 3, 1033, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);

  VARIANT r;
  VariantInit(&r);
  // Arguments converted to the parameter kinds; retval into the result.
  VARIANT a = v_bstr(u"40");
  // The text "40" is converted to a LONG for a, and 40 + 2 comes back as VT_I4 42.
  ASSERT_EQ(call(d.get(), u"Add", {a, v_i4(2)}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 42);
  VariantClear(&a);

  // Properties.
  VARIANT name = v_bstr(u"pump 7");
  ASSERT_EQ(call(d.get(), u"Name", {name}, nullptr, DISPATCH_PROPERTYPUT), S_OK);
  VariantClear(&name);
  // The getter is found by a lower-case name too.
  ASSERT_EQ(call(d.get(), u"name", {}, &r, DISPATCH_PROPERTYGET), S_OK);
  ASSERT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(zq::to_utf8(r.bstrVal), "pump 7");
  VariantClear(&r);

  // inout through a typed reference and through a VARIANT reference.
  double value = 1.5;
  VARIANT ref;
  ref.vt = VT_BYREF | VT_R8;
  ref.pdblVal = &value;
  VARIANT two = v_i4(2);
  // A VT_R8 reference is updated in place: 1.5 × 2 = 3.0.
  ASSERT_EQ(call(d.get(), u"Scale", {two, ref}, nullptr), S_OK);
  EXPECT_EQ(value, 3.0);
  VARIANT holder = v_bstr(u"2.5");
  VARIANT vref;
  vref.vt = VT_BYREF | VT_VARIANT;
  vref.pvarVal = &holder;
  // The referenced VARIANT holds the text "2.5". It is converted to a double, scaled to 5.0, and
  // written back with its type changed to VT_R8.
  ASSERT_EQ(call(d.get(), u"Scale", {two, vref}, nullptr), S_OK);
  ASSERT_EQ(holder.vt, VT_R8);
  EXPECT_EQ(holder.dblVal, 5.0);

  // Several scalar kinds in, BSTR out through a VARIANT reference.
  VARIANT out;
  VariantInit(&out);
  VARIANT oref;
  oref.vt = VT_BYREF | VT_VARIANT;
  oref.pvarVal = &out;
  VARIANT sh = v_i4(-3), by = v_i4(200), fl = v_i4(1), dt = v_i4(2);
  // The VT_I4 values are converted to SHORT, BYTE, VARIANT_BOOL and DATE, so 1 becomes
  // VARIANT_TRUE (-1) and 2 becomes the date 2.0. The output text "-3/200/-1/2.00" shows each
  // conversion.
  ASSERT_EQ(call(d.get(), u"Mix", {sh, by, fl, dt, oref}, nullptr), S_OK);
  ASSERT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(zq::to_utf8(out.bstrVal), "-3/200/-1/2.00");
  VariantClear(&out);

  // SAFEARRAY retval.
  ASSERT_EQ(call(d.get(), u"Range", {v_i4(4)}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_ARRAY | VT_I4);
  LONG idx = 3, elem = 0;
  ASSERT_EQ(SafeArrayGetElement(r.parray, &idx, &elem), S_OK);
  EXPECT_EQ(elem, 9);
  VariantClear(&r);

  // Interface retval and interface argument.
  ASSERT_EQ(call(d.get(), u"Self", {}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_DISPATCH);
  EXPECT_EQ(static_cast<void*>(r.pdispVal), static_cast<void*>(s.get()));
  // other is a bitwise copy of r, so only r is cleared, and only after Peer has used it. Peer's 10
  // + 20 gives 30.
  VARIANT other = r;  // VT_DISPATCH argument, converted to ISample*
  VARIANT r2;
  VariantInit(&r2);
  ASSERT_EQ(call(d.get(), u"Peer", {other}, &r2), S_OK);
  EXPECT_EQ(r2.lVal, 30);
  VariantClear(&r);

  // VARIANT in and out.
  VARIANT echo_in = v_bstr(u"echo");
  VARIANT echo_out;
  VariantInit(&echo_out);
  VARIANT eref;
  eref.vt = VT_BYREF | VT_VARIANT;
  eref.pvarVal = &echo_out;
  ASSERT_EQ(call(d.get(), u"Echo", {echo_in, eref}, nullptr), S_OK);
  ASSERT_EQ(echo_out.vt, VT_BSTR);
  EXPECT_EQ(zq::to_utf8(echo_out.bstrVal), "echo");
  VariantClear(&echo_out);
  VariantClear(&echo_in);

  // Raw bytes, in process only.
  BYTE buf[4] = {};
  VARIANT raw;
  raw.vt = VT_BYREF | VT_UI1;
  raw.pbVal = buf;
  // Fill takes a raw byte pointer through VT_BYREF | VT_UI1 and writes 1 to 4 into the caller's
  // buffer.
  ASSERT_EQ(call(d.get(), u"Fill", {raw, v_i4(4)}, nullptr), S_OK);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[3], 4);
}

TEST_F(ComSample, InvokeRefusesBadCallsAndReportsErrors) {
  ComPtr<ISample> s = create();
  IDispatch* d = s.get();
  VARIANT r;
  VariantInit(&r);
  UINT arg_err = 99;
  // One argument for a two-parameter method gives DISP_E_BADPARAMCOUNT.
  EXPECT_EQ(call(d, u"Add", {v_i4(1)}, &r), DISP_E_BADPARAMCOUNT);
  VARIANT word = v_bstr(u"many");
  // Non-numeric text cannot be converted to a LONG.
  EXPECT_EQ(call(d, u"Add", {v_i4(1), word}, &r, DISPATCH_METHOD, nullptr, &arg_err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err, 0u);  // the last argument is rgvarg[0]
  VariantClear(&word);
  EXPECT_EQ(call(d, u"Scale", {v_i4(1), v_i4(2)}, nullptr), DISP_E_TYPEMISMATCH);  // inout needs a reference
  // An unknown dispatch id, or any riid other than IID_NULL, is refused without calling a method.
  EXPECT_EQ(d->Invoke(777, IID_NULL, 1033, DISPATCH_METHOD, nullptr, &r, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(d->Invoke(1, IID_IUnknown, 1033, DISPATCH_METHOD, nullptr, &r, nullptr, nullptr), DISP_E_UNKNOWNINTERFACE);
  // The getter: its retval may come as a by-reference argument, never as a value.
  EXPECT_EQ(call(d, u"Name", {v_i4(1)}, nullptr, DISPATCH_METHOD), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(call(d, u"Name", {v_i4(1), v_i4(2)}, nullptr, DISPATCH_METHOD), DISP_E_BADPARAMCOUNT);

  // A failing method: DISP_E_EXCEPTION with the thread's error object.
  EXCEPINFO ei;
  // With EXCEPINFO supplied, the error object's source and description are moved into it and the
  // method's code goes into scode. The caller frees the three BSTRs.
  ASSERT_EQ(call(d, u"Fail", {v_i4(E_ACCESSDENIED)}, &r, DISPATCH_METHOD, &ei), DISP_E_EXCEPTION);
  EXPECT_EQ(ei.scode, E_ACCESSDENIED);
  EXPECT_EQ(zq::to_utf8(ei.bstrSource), "ZqSample");
  EXPECT_EQ(zq::to_utf8(ei.bstrDescription), "failure on request");
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrHelpFile);
  IErrorInfo* taken = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &taken), S_FALSE);  // Invoke took it
  // Without EXCEPINFO the method's own result comes back.
  EXPECT_EQ(call(d, u"Fail", {v_i4(E_INVALIDARG)}, &r), E_INVALIDARG);
  // Clears the error object left by the call just above, so each loop round starts empty.
  SetErrorInfo(0, nullptr);

  // A result that is no failure passes through unchanged, as through the
  // vtable: a Win32 code as the result is never turned into success, and it
  // is no exception either (the error object stays for the caller).
  for (HRESULT code : {S_FALSE, HRESULT(38), HRESULT(112)}) {
    SCOPED_TRACE(code);
    for (bool with_excep : {false, true}) {
      EXCEPINFO none{};
      EXPECT_EQ(call(d, u"Fail", {v_i4(code)}, &r, DISPATCH_METHOD, with_excep ? &none : nullptr), code);
      EXPECT_EQ(none.bstrDescription, nullptr);
      EXPECT_EQ(none.scode, 0);
      EXPECT_EQ(GetErrorInfo(0, &taken), S_OK);
      ASSERT_NE(taken, nullptr);
      BSTR text = nullptr;
      taken->GetDescription(&text);
      EXPECT_EQ(zq::to_utf8(text), "failure on request");
      SysFreeString(text);
      taken->Release();
    }
  }
}

// Covers which interfaces report error support, the per-thread error slot, and an error object
// built by hand.
TEST_F(ComSample, ErrorObjectsArePerThread) {
  ComPtr<ISample> s = create();
  ComPtr<ISupportErrorInfo> sei;
  ASSERT_EQ(s.as(sei), S_OK);
  // Error support is reported only for ISample.
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(ISample::iid), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IClassFactory), S_FALSE);

  EXPECT_EQ(s->Fail(E_FAIL), E_FAIL);
  std::thread([&] {
    IErrorInfo* other = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &other), S_FALSE);  // not seen on another thread
    EXPECT_EQ(other, nullptr);
    s->Fail(E_ABORT);  // left in that thread's slot, released when it ends
  }).join();
  IErrorInfo* info = nullptr;
  // This thread still holds the object set by Fail(E_FAIL) above; the other thread's Fail did not
  // replace it.
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  GUID g{};
  info->GetGUID(&g);
  EXPECT_EQ(g, ISample::iid);
  BSTR text = nullptr;
  info->GetDescription(&text);
  EXPECT_EQ(zq::to_utf8(text), "failure on request");
  SysFreeString(text);
  info->Release();
  EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);  // taking it cleared the slot

  ICreateErrorInfo* create_info = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create_info), S_OK);
  create_info->SetHelpFile(const_cast<LPOLESTR>(u"help.chm"));
  create_info->SetHelpContext(12);
  ComPtr<IErrorInfo> ei;
  ASSERT_EQ(create_info->QueryInterface(IID_IErrorInfo, ei.put_void()), S_OK);
  create_info->Release();
  // Setting the object and then clearing it drops only the slot's reference; ei still holds its
  // own reference, so ei stays usable.
  SetErrorInfo(0, ei.get());
  SetErrorInfo(0, nullptr);  // clearing releases it
  DWORD ctx = 0;
  ei->GetHelpContext(&ctx);
  EXPECT_EQ(ctx, 12u);
}

// An outer object that aggregates the sample.
struct Outer final : IUnknown {
  std::atomic<ULONG> refs{1};
  IUnknown* inner = nullptr;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      AddRef();
      *ppv = this;
      return S_OK;
    }
    return inner->QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    ULONG n = --refs;
    if (n == 0) {
      refs = 1;  // guard against re-entry while the inner goes
      inner->Release();
      delete this;
    }
    return n;
  }
};

TEST_F(ComSample, Aggregation) {
  Outer* outer = new Outer;
  void* p = reinterpret_cast<void*>(1);
  // Asking for anything but IUnknown while aggregating gives CLASS_E_NOAGGREGATION and a null out
  // pointer.
  EXPECT_EQ(CoCreateInstance(CLSID_ZqSample, outer, CLSCTX_INPROC_SERVER, ISample::iid, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(CoCreateInstance(CLSID_ZqSample, outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&outer->inner)),
            S_OK);
  ISample* s = nullptr;
  ASSERT_EQ(outer->QueryInterface(ISample::iid, reinterpret_cast<void**>(&s)), S_OK);
  EXPECT_EQ(outer->refs.load(), 2u);  // the inner interface counts on the outer
  IUnknown* id = nullptr;
  ASSERT_EQ(s->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id)), S_OK);
  EXPECT_EQ(id, outer);  // identity is the outer's
  id->Release();
  LONG sum = 0;
  EXPECT_EQ(s->Add(1, 1, &sum), S_OK);
  EXPECT_EQ(sum, 2);
  s->Release();
  // The outer still holds the inner object, so the module cannot unload. The outer's final Release
  // frees the inner, after which it can.
  EXPECT_EQ(can_unload_(), S_FALSE);
  outer->Release();
  EXPECT_EQ(can_unload_(), S_OK);
}

// A sink for the event interface (which has no methods).
struct Sink final : IUnknown {
  std::atomic<ULONG> refs{1};
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == DIID_ISampleEvents) {
      AddRef();
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the stack
};

TEST_F(ComSample, ConnectionPoints) {
  Sink sink;
  {
    ComPtr<ISample> s = create();
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(s.as(cpc), S_OK);
    ComPtr<IConnectionPoint> cp;
    // The only connection point is for DIID_ISampleEvents; any other id gives
    // CONNECT_E_NOCONNECTION.
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, cp.put()), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(cpc->FindConnectionPoint(DIID_ISampleEvents, cp.put()), S_OK);
    IID iid{};
    cp->GetConnectionInterface(&iid);
    EXPECT_EQ(iid, DIID_ISampleEvents);
    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(cp->GetConnectionPointContainer(back.put()), S_OK);
    EXPECT_EQ(back.get(), cpc.get());
    back.reset();

    DWORD c1 = 0, c2 = 0;
    // Each Advise keeps a reference to the sink and returns a distinct cookie: 1 + 2 = 3. Unadvise
    // drops the count back to 2, and a cookie works only once.
    ASSERT_EQ(cp->Advise(&sink, &c1), S_OK);
    ASSERT_EQ(cp->Advise(&sink, &c2), S_OK);
    EXPECT_NE(c1, c2);
    EXPECT_EQ(sink.refs.load(), 3u);
    EXPECT_EQ(cp->Unadvise(c1), S_OK);
    EXPECT_EQ(cp->Unadvise(c1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(sink.refs.load(), 2u);
    struct NoEvents final : IUnknown {
      HRESULT QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
      }
      ULONG AddRef() override { return 1; }
      ULONG Release() override { return 1; }
    } no_events;
    DWORD c3 = 0;
    // A sink that does not support the event interface is refused.
    EXPECT_EQ(cp->Advise(&no_events, &c3), CONNECT_E_CANNOTCONNECT);
    cpc.reset();
    s.reset();  // the object goes while the client still holds the point: sinks are dropped
    // Dropping the object released the remaining connection c2, so only the stack reference is
    // left.
    EXPECT_EQ(sink.refs.load(), 1u);
    // The point outlives its container: it can no longer return the container or accept new sinks.
    EXPECT_EQ(cp->GetConnectionPointContainer(back.put()), E_UNEXPECTED);
    EXPECT_EQ(cp->Advise(&sink, &c3), CONNECT_E_CANNOTCONNECT);
  }
  // With the point released as well, nothing keeps the module loaded.
  EXPECT_EQ(can_unload_(), S_OK);
}

TEST_F(ComSample, DescriptionsAreFoundByIidAndName) {
  ComPtr<ISample> s = create();  // loads the module, which registers its descriptions
  const zq::disp::InterfaceDesc* desc = zq::disp::find_description(ISample::iid);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(zq::disp::find_description("isample"), desc);
  EXPECT_STREQ(desc->name, "ISample");
  // There is one entry per X-macro line, so Name's getter and setter count separately: 11 entries.
  ASSERT_EQ(desc->method_count, 11u);
  // Lookup by id needs the member kind too, since id 2 belongs to both Name accessors.
  const zq::disp::MethodDesc* mix = zq::disp::find_method(*desc, 4, zq::disp::Member::method);
  ASSERT_NE(mix, nullptr);
  ASSERT_EQ(mix->param_count, 5u);
  EXPECT_EQ(mix->params[0].kind, zq::disp::Kind::I2);
  EXPECT_EQ(mix->params[3].kind, zq::disp::Kind::Date);
  EXPECT_EQ(mix->params[4].kind, zq::disp::Kind::Bstr);
  EXPECT_EQ(mix->params[4].dir, zq::disp::Dir::out);
  // Lookup by name ignores case.
  const zq::disp::MethodDesc* self = zq::disp::find_method(*desc, u"SELF");
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->params[0].kind, zq::disp::Kind::Interface);
  EXPECT_EQ(*self->params[0].itf().iid, ISample::iid);
  // Self counts as remotable; Fill, which takes a raw byte pointer, does not.
  EXPECT_TRUE(zq::disp::is_remotable(*self));
  EXPECT_FALSE(zq::disp::is_remotable(*zq::disp::find_method(*desc, u"Fill")));
  EXPECT_EQ(zq::disp::find_method(*desc, 2, zq::disp::Member::propput)->params[0].dir, zq::disp::Dir::in);
  // Only registered descriptions are found; IClassFactory has none.
  EXPECT_EQ(zq::disp::find_description(IID_IClassFactory), nullptr);
}

}  // namespace

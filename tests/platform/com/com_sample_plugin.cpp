// A test plug-in module: one class with one dual interface, aggregatable,
// with error objects and a connection point for an event interface.
#include <cstdio>
#include <string>

#include "platform/com/comreg.h"
#include "platform/text/utf.h"
#include "tests/platform/com/com_sample_itf.h"

namespace {

// One object carries ISample, ISupportErrorInfo and a connection point container. Setting
// aggregatable to true is what lets it be created inside an outer object when IUnknown is
// requested.
class Sample final
    : public zq::Object<Sample, ISample, zq::SupportErrorInfoImpl<ISample>, zq::ConnectionPointContainerImpl> {
 public:
  static constexpr bool aggregatable = true;

  // Registers the one connection point, for DIID_ISampleEvents; FindConnectionPoint refuses any
  // other id.
  Sample() { add_connection_point(DIID_ISampleEvents); }
  ~Sample() { SysFreeString(name_); }

  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    if (!sum) return E_POINTER;
    *sum = a + b;
    return S_OK;
  }
  HRESULT get_Name(BSTR* value) override {
    if (!value) return E_POINTER;
    *value = SysAllocStringLen(name_, SysStringLen(name_));
    return S_OK;
  }
  HRESULT put_Name(BSTR value) override {
    SysFreeString(name_);
    // Copying by length keeps embedded zero characters, and the old name is freed first so it does
    // not leak.
    name_ = SysAllocStringLen(value, SysStringLen(value));
    return S_OK;
  }
  HRESULT Scale(DOUBLE factor, DOUBLE* value) override {
    if (!value) return E_POINTER;
    *value *= factor;
    return S_OK;
  }
  HRESULT Mix(SHORT s, BYTE b, VARIANT_BOOL flag, DATE when, BSTR* text) override {
    if (!text) return E_POINTER;
    char buf[128];
    // Formats the values with signed, unsigned, signed and two-decimal conversions. For example,
    // -3, 200, VARIANT_TRUE (-1) and 2.0 give "-3/200/-1/2.00".
    std::snprintf(buf, sizeof buf, "%d/%u/%d/%.2f", s, b, flag, when);
    *text = SysAllocString(zq::to_utf16(buf).c_str());
    return S_OK;
  }
  // Sets this thread's error object and returns code unchanged. The tests show that codes which
  // are not failures also come back as they are.
  HRESULT Fail(LONG code) override { return zq::report_error(code, ISample::iid, u"ZqSample", u"failure on request"); }
  // Returns a zero-based vector of squares, so a count of 4 gives 0, 1, 4, 9. A negative count
  // gives E_INVALIDARG and leaves *values null.
  HRESULT Range(LONG count, SAFEARRAY** values) override {
    if (!values) return E_POINTER;
    *values = nullptr;
    if (count < 0) return E_INVALIDARG;
    SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(count));
    if (!sa) return E_OUTOFMEMORY;
    for (LONG i = 0; i < count; ++i) {
      LONG v = i * i;
      SafeArrayPutElement(sa, &i, &v);
    }
    *values = sa;
    return S_OK;
  }
  HRESULT Self(ISample** self) override {
    if (!self) return E_POINTER;
    // The reference is added before this is handed out, because the caller releases what it
    // receives.
    AddRef();
    *self = this;
    return S_OK;
  }
  HRESULT Echo(VARIANT in, VARIANT* out) override {
    if (!out) return E_POINTER;
    // Starting from an empty VARIANT means VariantCopy never clears whatever the caller left in
    // out.
    VariantInit(out);
    return VariantCopy(out, &in);
  }
  HRESULT Fill(BYTE* buffer, LONG size) override {
    // A null buffer is allowed only when size is 0. Otherwise it fills bytes 1, 2, and so on up to
    // size.
    if (!buffer && size) return E_POINTER;
    for (LONG i = 0; i < size; ++i) buffer[i] = static_cast<BYTE>(i + 1);
    return S_OK;
  }
  HRESULT Peer(ISample* other, LONG* sum) override {
    if (!other || !sum) return E_POINTER;
    // Calls Add(10, 20) on the other object, so a working peer gives 30.
    return other->Add(10, 20, sum);
  }

 private:
  // Owned by the object: it is freed on each put_Name and in the destructor, and it is null until
  // a name is first set.
  BSTR name_ = nullptr;
};

}  // namespace

// Declares the module's one class with its class name, versioned and version-independent ProgIDs,
// and AppID. These are the registry entries that RegistersItselfAndIsCreatedByClsidAndProgId
// checks after DllRegisterServer runs.
ZQ_COM_MODULE(zq::module_class<Sample>(CLSID_ZqSample, "ZqSample Class", "Zoltra.ZqSample.1", "Zoltra.ZqSample",
                                       &APPID_ZqSample))

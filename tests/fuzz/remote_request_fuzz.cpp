// The cross-process request decoder: request bodies as a client's
// connection delivers them to a class this process serves, run by the
// server's connection (values, BSTRs by byte length, VARIANTs, SAFEARRAYs,
// interface references, GetIDsOfNames and Invoke), its replies drained from
// the socket.
//
// Each input starts a connection that holds one object (made by a creation
// request, as a client starts), then runs the input's requests: a u16 length
// and that many bytes each. Everything a request made is released with the
// connection; LeakSanitizer sees what is not.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/com/dispatch.h"
#include "platform/com/oleauto.h"
#include "platform/remote/remote.h"
#include "platform/remote/remote_server_internal.h"
#include "platform/remote/remote_wire.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/remote_request_thing.h"

namespace {

namespace wire = zq::remote::wire;

class FuzzThing final : public zq::Object<FuzzThing, IFuzzThing, zq::SupportErrorInfoImpl<IFuzzThing>> {
 public:
  ~FuzzThing() { SysFreeString(name_); }
  HRESULT EchoVariant(VARIANT in, VARIANT* out) override { return VariantCopy(out, &in); }
  HRESULT SwapVariant(VARIANT* value) override {
    VARIANT copy;
    VariantInit(&copy);
    HRESULT hr = VariantChangeType(&copy, value, 0, VT_BSTR);
    if (FAILED(hr)) return hr;
    VariantClear(value);
    *value = copy;
    return S_OK;
  }
  HRESULT Echo(BSTR text, LONG* bytes, BSTR* copy) override {
    *bytes = LONG(SysStringByteLen(text));
    *copy = text ? SysAllocStringByteLen(reinterpret_cast<const char*>(text), SysStringByteLen(text)) : nullptr;
    return S_OK;
  }
  HRESULT Kinds(SHORT, BYTE, VARIANT_BOOL, DOUBLE d, FLOAT, DATE when, INT, USHORT, ULONG, BSTR* text) override {
    // The date as text, through the conversion a client's value meets.
    VARIANT v, t;
    VariantInit(&v);
    VariantInit(&t);
    v.vt = VT_DATE;
    v.date = when;
    VariantChangeType(&t, &v, 0, VT_BSTR);
    VariantClear(&t);
    *text = SysAllocString(std::isfinite(d) ? u"finite" : u"not finite");
    return S_OK;
  }
  HRESULT Scale(DOUBLE factor, DOUBLE* value, BSTR* text) override {
    *value *= factor;
    std::u16string t = u"[" + std::u16string(*text ? *text : u"") + u"]";
    SysFreeString(*text);
    *text = SysAllocString(t.c_str());
    return S_OK;
  }
  HRESULT SumArray(SAFEARRAY* values, DOUBLE* sum) override {
    *sum = 0;
    if (!values) return E_INVALIDARG;
    VARTYPE vt = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(values, &vt))) return E_INVALIDARG;
    const UINT dims = SafeArrayGetDim(values);
    ZQFUZZ_CHECK(dims == 1 || dims == 2);
    LONG lb = 0, ub = -1;
    SafeArrayGetLBound(values, 1, &lb);
    SafeArrayGetUBound(values, 1, &ub);
    for (int64_t k = lb; k <= ub && dims == 1; ++k) {
      VARIANT v;
      VariantInit(&v);
      LONG idx = LONG(k);
      if (vt == VT_VARIANT) {
        if (SUCCEEDED(SafeArrayGetElement(values, &idx, &v)) && SUCCEEDED(VariantChangeType(&v, &v, 0, VT_R8)))
          *sum += v.dblVal;
      } else if (vt == VT_R8) {
        double d = 0;
        if (SUCCEEDED(SafeArrayGetElement(values, &idx, &d))) *sum += d;
      }
      VariantClear(&v);
    }
    return S_OK;
  }
  HRESULT EchoArray(SAFEARRAY** values) override {
    if (!*values) return S_OK;
    SAFEARRAY* copy = nullptr;
    HRESULT hr = SafeArrayCopy(*values, &copy);
    if (FAILED(hr)) return hr;
    SafeArrayDestroy(*values);
    *values = copy;
    return S_OK;
  }
  HRESULT Keep(IUnknown* object, IDispatch* dispatch, LONG* held) override {
    *held = (object ? 1 : 0) + (dispatch ? 1 : 0);
    return S_OK;
  }
  HRESULT Fill(BYTE*, LONG) override { return E_NOTIMPL; }
  HRESULT get_Name(BSTR* value) override {
    *value = SysAllocStringLen(name_, name_ ? SysStringLen(name_) : 0);
    return S_OK;
  }
  HRESULT put_Name(BSTR value) override {
    SysFreeString(name_);
    name_ = SysAllocStringLen(value, value ? SysStringLen(value) : 0);
    return S_OK;
  }

 private:
  BSTR name_ = nullptr;
};

// Reads and drops whatever the connection sent.
void drain(int fd) {
  uint8_t buf[65536];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// The class is served once per process, from the first input on (a second
// server of the class in the same folder would be refused: the driver of a
// forking fuzzing run never serves it).
void serve_once() {
  static bool served = false;
  if (served) return;
  served = true;
  CoInitialize(nullptr);
  IUnknown* factory = nullptr;
  ZQFUZZ_CHECK(zq::get_class_factory<FuzzThing>(IID_IUnknown, reinterpret_cast<void**>(&factory)) == S_OK);
  DWORD cookie = 0;
  ZQFUZZ_CHECK(CoRegisterClassObject(CLSID_FuzzThing, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie) ==
               S_OK);
  factory->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  serve_once();
  int fds[2];
  ZQFUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ZQFUZZ_CHECK(wake >= 0);
  auto conn = std::make_shared<zq::remote::ServerConn>(fds[0], wake, CLSID_FuzzThing, 1, nullptr);

  // The client's first request: the object (id 1).
  wire::Writer create;
  create.u8(wire::kCreate);
  create.u32(1);
  create.guid(CLSID_FuzzThing);
  create.guid(IFuzzThing::iid);
  const std::vector<uint8_t>& frame = create.frame();
  conn->handle(frame.data() + wire::kFrameHeader, frame.size() - wire::kFrameHeader);
  ZQFUZZ_CHECK(zq::remote::object_count() == 1);
  drain(fds[1]);

  zqfuzz::Input in(data, size);
  while (in.left() > 0 && !conn->is_closed()) {
    const uint16_t n = in.u16();
    const std::span<const uint8_t> body = in.bytes(n);
    // The body in a block of its own size, as the I/O thread hands it over.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[body.size()]);
    std::copy(body.begin(), body.end(), copy.get());
    conn->handle(copy.get(), body.size());
    drain(fds[1]);
  }
  conn->release_all();
  ZQFUZZ_CHECK(zq::remote::object_count() == 0);
  conn->mark_closed();
  ::close(fds[1]);
  ::close(wake);
  return 0;
}

// The per-thread error object: CreateErrorInfo, SetErrorInfo, GetErrorInfo.
#include <string>

#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/com/oleauto.h"
#include "platform/text/utf.h"

namespace {

class ErrorInfo final : public zq::Object<ErrorInfo, IErrorInfo, ICreateErrorInfo> {
 public:
  // IErrorInfo
  HRESULT GetGUID(GUID* pGUID) override {
    if (!pGUID) return E_INVALIDARG;
    *pGUID = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* out) override { return text_out(source_, out); }
  HRESULT GetDescription(BSTR* out) override { return text_out(description_, out); }
  HRESULT GetHelpFile(BSTR* out) override { return text_out(help_file_, out); }
  HRESULT GetHelpContext(DWORD* out) override {
    if (!out) return E_INVALIDARG;
    *out = help_context_;
    return S_OK;
  }

  // ICreateErrorInfo
  HRESULT SetGUID(REFGUID rguid) override {
    guid_ = rguid;
    return S_OK;
  }
  HRESULT SetSource(LPOLESTR text) override { return text_in(source_, text); }
  HRESULT SetDescription(LPOLESTR text) override { return text_in(description_, text); }
  HRESULT SetHelpFile(LPOLESTR text) override { return text_in(help_file_, text); }
  HRESULT SetHelpContext(DWORD context) override {
    help_context_ = context;
    return S_OK;
  }

 private:
  // Copies the stored text into a new BSTR of exactly its length, so an empty field yields a
  // zero-length string; the caller frees it, and a failed allocation gives E_OUTOFMEMORY.
  static HRESULT text_out(const std::u16string& text, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT text_in(std::u16string& field, LPOLESTR text) {
    field = zq::u16view(text);
    return S_OK;
  }

  GUID guid_ = GUID_NULL;
  std::u16string source_, description_, help_file_;
  DWORD help_context_ = 0;
};

// The thread's slot; the error object is released when the thread ends.
struct ErrorSlot {
  IErrorInfo* info = nullptr;
  ~ErrorSlot() { reset(nullptr); }
  // Stores next before releasing the old object, so a Release that reenters never sees the slot
  // pointing at the object being freed.
  void reset(IErrorInfo* next) {
    IErrorInfo* old = info;
    info = next;
    if (old) old->Release();
  }
};
// Each thread has its own slot, so an error object set on one thread is not seen by another.
thread_local ErrorSlot t_error;

}  // namespace

namespace zq::detail {
void clear_thread_error_info() { t_error.reset(nullptr); }
}  // namespace zq::detail

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  return zq::create_instance<ErrorInfo>(nullptr, IID_ICreateErrorInfo, reinterpret_cast<void**>(pperrinfo));
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* perrinfo) {
  // Takes the slot's own reference before the old one is dropped, so setting the object already
  // held keeps it alive: its count goes up by one, then down by one.
  if (perrinfo) perrinfo->AddRef();
  t_error.reset(perrinfo);
  return S_OK;
}

// The slot is emptied, so a second call without a new SetErrorInfo returns S_FALSE with a null
// pointer.
HRESULT GetErrorInfo(ULONG, IErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  *pperrinfo = t_error.info;  // the reference moves to the caller
  t_error.info = nullptr;
  return *pperrinfo ? S_OK : S_FALSE;
}

// Any failure while building the object is ignored and hr is still returned; the slot keeps its
// own reference, so both local references are released here.
HRESULT zq::report_error(HRESULT hr, REFGUID guid, const char16_t* source, const char16_t* description) {
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create))) {
    create->SetGUID(guid);
    create->SetSource(const_cast<LPOLESTR>(source));
    create->SetDescription(const_cast<LPOLESTR>(description));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  return hr;
}

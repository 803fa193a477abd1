#include "platform/com/moniker.h"

#include <mutex>
#include <vector>

#include "platform/com/comobj.h"

extern "C" {
const IID IID_IPersist = IPersist::iid;
const IID IID_IPersistStream = IPersistStream::iid;
const IID IID_IMoniker = IMoniker::iid;
const IID IID_IBindCtx = IBindCtx::iid;
}

namespace {

class BindCtx final : public zq::Object<BindCtx, IBindCtx> {
 public:
  ~BindCtx() override { ReleaseBoundObjects(); }

  HRESULT RegisterObjectBound(IUnknown* punk) override {
    if (!punk) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mu_);
    bound_.emplace_back(punk);
    return S_OK;
  }
  HRESULT RevokeObjectBound(IUnknown* punk) override {
    zq::ComPtr<IUnknown> gone;
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = bound_.begin(); it != bound_.end(); ++it) {
      if (it->get() == punk) {
        gone = std::move(*it);
        bound_.erase(it);
        return S_OK;
      }
    }
    return MK_E_NOTBOUND_VALUE;
  }
  HRESULT ReleaseBoundObjects() override {
    std::vector<zq::ComPtr<IUnknown>> gone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      gone.swap(bound_);
    }
    return S_OK;  // released outside the lock
  }
  HRESULT SetBindOptions(BIND_OPTS*) override { return E_NOTIMPL; }
  HRESULT GetBindOptions(BIND_OPTS*) override { return E_NOTIMPL; }
  HRESULT GetRunningObjectTable(IRunningObjectTable**) override { return E_NOTIMPL; }
  HRESULT RegisterObjectParam(LPOLESTR, IUnknown*) override { return E_NOTIMPL; }
  HRESULT GetObjectParam(LPOLESTR, IUnknown**) override { return E_NOTIMPL; }
  HRESULT EnumObjectParam(IEnumString**) override { return E_NOTIMPL; }
  HRESULT RevokeObjectParam(LPOLESTR) override { return E_NOTIMPL; }

 private:
  static constexpr HRESULT MK_E_NOTBOUND_VALUE = ZQ_HR(0x800401E9);
  std::mutex mu_;
  std::vector<zq::ComPtr<IUnknown>> bound_;
};

}  // namespace

HRESULT CreateBindCtx(DWORD reserved, IBindCtx** ppbc) {
  if (!ppbc) return E_POINTER;
  *ppbc = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  return zq::create_instance<BindCtx>(nullptr, IID_IBindCtx, reinterpret_cast<void**>(ppbc));
}

#include "platform/com/moniker.h"

#include <gtest/gtest.h>

#include "platform/com/comobj.h"
#include "tests/testlib/zqtest.h"

namespace {

// A moniker that only parses: every other method comes from MonikerDefaults.
class ParseOnly final : public zq::Object<ParseOnly, zq::MonikerDefaults> {
 public:
  HRESULT ParseDisplayName(IBindCtx* pbc, IMoniker*, LPOLESTR name, ULONG* eaten, IMoniker** out) override {
    if (!pbc || !name || !out) return E_POINTER;
    *eaten = static_cast<ULONG>(std::char_traits<char16_t>::length(name));
    AddRef();
    *out = this;
    return S_OK;
  }
};

ULONG refs(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

TEST(Moniker, BindContextHoldsBoundObjectsUntilReleased) {
  zq::ComPtr<IBindCtx> bind;
  ASSERT_EQ(CreateBindCtx(0, bind.put()), S_OK);
  EXPECT_EQ(CreateBindCtx(1, bind.put()), E_INVALIDARG);
  ASSERT_EQ(CreateBindCtx(0, bind.put()), S_OK);
  zq::ComPtr<IMoniker> m;
  ASSERT_EQ(zq::create_instance<ParseOnly>(nullptr, IID_IMoniker, m.put_void()), S_OK);
  const ULONG before = refs(m.get());
  ASSERT_EQ(bind->RegisterObjectBound(m.get()), S_OK);
  EXPECT_EQ(refs(m.get()), before + 1);
  EXPECT_EQ(bind->RevokeObjectBound(m.get()), S_OK);
  EXPECT_EQ(refs(m.get()), before);
  EXPECT_NE(bind->RevokeObjectBound(m.get()), S_OK);  // not bound any more
  ASSERT_EQ(bind->RegisterObjectBound(m.get()), S_OK);
  ASSERT_EQ(bind->ReleaseBoundObjects(), S_OK);
  EXPECT_EQ(refs(m.get()), before);
  ASSERT_EQ(bind->RegisterObjectBound(m.get()), S_OK);
  bind.reset();  // the last release lets go of what it holds
  EXPECT_EQ(refs(m.get()), before);
}

TEST(Moniker, DefaultsAnswerNotImplementedAndQueryWalksTheBases) {
  zq::ComPtr<IMoniker> m;
  ASSERT_EQ(zq::create_instance<ParseOnly>(nullptr, IID_IMoniker, m.put_void()), S_OK);
  for (const IID* iid : {&IID_IPersist, &IID_IPersistStream, &IID_IMoniker}) {
    zq::ComPtr<IUnknown> p;
    EXPECT_EQ(m->QueryInterface(*iid, p.put_void()), S_OK);
  }
  zq::ComPtr<IBindCtx> bind;
  ASSERT_EQ(CreateBindCtx(0, bind.put()), S_OK);
  char16_t text[] = u"abc";
  ULONG eaten = 0;
  zq::ComPtr<IMoniker> out;
  EXPECT_EQ(m->ParseDisplayName(bind.get(), nullptr, text, &eaten, out.put()), S_OK);
  EXPECT_EQ(eaten, 3u);
  EXPECT_EQ(out.get(), m.get());
  DWORD hash = 0;
  EXPECT_EQ(m->Hash(&hash), E_NOTIMPL);
  EXPECT_EQ(m->BindToObject(bind.get(), nullptr, IID_IUnknown, nullptr), E_NOTIMPL);
  CLSID id{};
  EXPECT_EQ(m->GetClassID(&id), E_NOTIMPL);
}

}  // namespace

// COM helpers shared by the tests and benchmarks: stubs of the system's
// interfaces, a class factory that hands out one object, and loading and
// registering a module of the bin folder.
#pragma once

#include <string>

#include "platform/com/com.h"
#include "platform/com/comobj.h"
#include "platform/system/dynload.h"

// A struct `Name` implementing the described interface `Itf` whose every
// method answers E_NOTIMPL; a test class derives from it (through
// zq::Object) and overrides what it uses.
#define ZQT_STUB_PARAM_I(dir, kind, pname) [[maybe_unused]] ZQ_PT_##dir(ZQ_KT_##kind) pname
#define ZQT_STUB_PARAM(p) ZQT_STUB_PARAM_I p
#define ZQT_STUB_METHOD(member, name, id, ...) \
  HRESULT ZQ_MN_##member(name)(ZQ_PP_FOR_EACH_COMMA(ZQT_STUB_PARAM, __VA_ARGS__)) override { return E_NOTIMPL; }
// clang-format off
#define ZQT_STUBS(Name, Itf)      \
  struct Name : Itf {             \
    ZQ_ITF_##Itf(ZQT_STUB_METHOD) \
                                  \
   protected:                     \
    ~Name() = default;            \
  }
// clang-format on

namespace zqtest {

// A class factory whose every instance is one object (which it holds), so a
// test can register an object it made under a class id.
class SingletonFactory final : public zq::Object<SingletonFactory, IClassFactory> {
 public:
  explicit SingletonFactory(IUnknown* target) : target_(target) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv) *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return target_->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  zq::ComPtr<IUnknown> target_;
};

// Loads the module lib<name>.so of the bin folder and calls its
// DllRegisterServer. Null when either fails, with the reason in *error.
HMODULE load_and_register(const std::string& name, std::string* error = nullptr);

}  // namespace zqtest

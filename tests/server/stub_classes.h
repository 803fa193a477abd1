// Small stand-ins for the classes the trend server creates (control systems
// and history servers) until their modules exist: every method answers
// E_NOTIMPL except naming and Shutdown, which are recorded.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "interfaces/classes.h"
#include "platform/com/comobj.h"
#include "platform/text/utf.h"
#include "tests/testlib/com_helpers.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

// Every method of an interface description as a stub answering E_NOTIMPL.

ZQT_STUBS(StubControlSystemBase, IZqTrendControlSystem);
ZQT_STUBS(StubHDAServerBase, IZqTrendHDAServer);
#pragma GCC diagnostic pop

// What the stand-ins saw (one test process, one record).
struct StubLog {
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> shutdowns{0};
  std::vector<std::string> names;  // SetControlSystemName calls, in order
  std::atomic<int> hda_created{0};
  std::atomic<int> hda_destroyed{0};
  std::atomic<int> hda_shutdowns{0};
};
inline StubLog& stub_log() {
  static StubLog* log = new StubLog;  // outlives the trend server's own clean-up at exit
  return *log;
}

// A control system whose naming fails for the name "refuse".
class StubControlSystem : public zq::Object<StubControlSystem, StubControlSystemBase> {
 public:
  StubControlSystem() { ++stub_log().created; }
  ~StubControlSystem() override { ++stub_log().destroyed; }
  HRESULT SetControlSystemName(BSTR name) override {
    std::string text = zq::utf16_to_utf8(name ? std::u16string_view(name) : std::u16string_view());
    stub_log().names.push_back(text);
    return text == "refuse" ? E_FAIL : S_OK;
  }
  HRESULT Shutdown() override {
    ++stub_log().shutdowns;
    return S_OK;
  }
};

class StubHDAServer : public zq::Object<StubHDAServer, StubHDAServerBase> {
 public:
  StubHDAServer() { ++stub_log().hda_created; }
  ~StubHDAServer() override { ++stub_log().hda_destroyed; }
  HRESULT Shutdown() override {
    ++stub_log().hda_shutdowns;
    return S_OK;
  }
};

// Registers both stand-ins in the process's class table.
inline void register_stub_classes() {
  DWORD cookie = 0;
  zq::ComPtr<IClassFactory> f1, f2;
  zq::get_class_factory<StubControlSystem>(IID_IClassFactory, f1.put_void());
  CoRegisterClassObject(CLSID_ZqTrendControlSystem, f1.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  zq::get_class_factory<StubHDAServer>(IID_IClassFactory, f2.put_void());
  CoRegisterClassObject(CLSID_ZqTrendHDAServer, f2.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
}

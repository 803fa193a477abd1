// The fixture of the control system's placement and trending tests: the
// module loaded and registered, every class it creates registered as a test
// stand-in (cs_test_classes.h), and control systems that their children can
// bind to through the test trend server.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/classes.h"
#include "platform/sync/clock.h"
#include "platform/system/dynload.h"
#include "platform/text/resources.h"
#include "server/messages/messages.h"
#include "support/cbstr.h"
#include "tests/control/module/cs_test_classes.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace cstest {

inline CBstr AccessCode() { return CBstr(kZqAccessCode); }

class CsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with an empty C:\Trend: the rings and error log of a
    // test before it in the same process are gone (C:\ is $ZQ_DRIVES/c).
    std::error_code ec;
    std::filesystem::remove_all(std::string(std::getenv("ZQ_DRIVES")) + "/c/Trend", ec);
    world() = World();
    zq::set_resource_instance(zq_messages_module());
    std::string why;
    module_ = zqtest::load_and_register("ZoltraControl", &why);
    ASSERT_NE(module_, nullptr) << why;

    IZqDuvorAravor* server = nullptr;
    ASSERT_EQ(zq::create_instance<TestServer>(nullptr, IID_IZqDuvorAravor, reinterpret_cast<void**>(&server)), S_OK);
    server_ = static_cast<TestServer*>(server);
    IClassFactory* f = nullptr;
    ASSERT_EQ(zq::create_instance<SingletonFactory>(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f),
                                                    static_cast<IUnknown*>(server)),
              S_OK);
    Register(CLSID_ZqDuvorAravor, f);
    RegisterClass<TestUserGroup>(CLSID_ZqTrendUserGroup);
    RegisterClass<TestStream>(CLSID_ZqTrendTBDataStreaming);
    RegisterClass<TestWkTOGroup>(CLSID_ZqTrendWkTOGroup);
    RegisterClass<TestMZ9Group>(CLSID_ZqTrendMZ9Group);
    RegisterClass<TestHXMSGroup>(CLSID_ZqTrendHXMSGroup);
  }
  void TearDown() override {
    // Children hold their control system until it shuts them down.
    for (auto& cs : bound_) cs->Shutdown();
    bound_.clear();
    if (server_) server_->systems.clear();
    for (DWORD c : cookies_) CoRevokeClassObject(c);
    if (server_) server_->Release();
    zq::clock_use_real();
    if (module_) FreeLibrary(module_);
  }
  void Register(REFCLSID clsid, IClassFactory* f) {
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid, f, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    cookies_.push_back(cookie);
    f->Release();
  }
  template <class T>
  void RegisterClass(REFCLSID clsid) {
    IClassFactory* f = nullptr;
    ASSERT_EQ(zq::get_class_factory<T>(IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    Register(clsid, f);
  }

  // A named control system in the folder C:\Trend that its children bind to.
  zq::ComPtr<IZqTrendControlSystem> Bound(const char16_t* name = u"Line1") {
    zq::ComPtr<IZqTrendControlSystem> cs;
    EXPECT_EQ(CoCreateInstance(CLSID_ZqTrendControlSystem, nullptr, 0x17, IID_IZqTrendControlSystem, cs.put_void()),
              S_OK);
    EXPECT_EQ(cs->SetControlSystemName(CBstr(name)), S_OK);
    EXPECT_EQ(cs->SetFolderName(CBstr(u"C:\\Trend")), S_OK);
    server_->systems[name] = cs.get();
    bound_.push_back(cs);
    return cs;
  }
  // A user group of the control system (its test object).
  static TestUserGroup* AddUserGroup(IZqTrendControlSystem* cs, const char16_t* name, LONG rate = 1000000,
                                     LONG active = 1, HRESULT expect = S_OK) {
    zq::ComPtr<IZqTrendUserGroup> ug;
    EXPECT_EQ(cs->AddUserGroup(CBstr(name), active, 1, rate, ug.put()), expect);
    return static_cast<TestUserGroup*>(ug.get());  // the control system keeps it
  }
  static TestStream* AddStream(IZqTrendControlSystem* cs, const char16_t* name) {
    auto record = [](size_t units) { return CBstr::FromChars(std::u16string(units, u'\0').data(), units); };
    zq::ComPtr<IZqTrendTBDataStreaming> s;
    EXPECT_EQ(
        cs->AddTBDataStreaming(CBstr(name), 1, record(2059), record(2059), record(268), record(4), record(4), s.put()),
        S_OK);
    return static_cast<TestStream*>(s.get());
  }
  // Log entries that start with a prefix.
  static std::vector<std::string> Calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& s : log_copy())
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
  }
  static void ClearLog() {
    std::lock_guard lock(log_mutex());
    world().log.clear();
  }

  HMODULE module_ = nullptr;
  TestServer* server_ = nullptr;
  std::vector<DWORD> cookies_;
  std::vector<zq::ComPtr<IZqTrendControlSystem>> bound_;
};

}  // namespace cstest

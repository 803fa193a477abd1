// The drive group's tests: the group on the base test stand-ins for the
// control system, trend server and items (tests/acquisition), with the drive
// tools' stand-in module (libZqDrives.so) loaded and registered over the
// simulated drive plant, on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/hxms/hxmsgroup.h"
#include "platform/drives/controls.h"
#include "platform/dynload.h"
#include "platform/utf.h"
#include "tests/acquisition/basegroup_fixture.h"
#include "tests/support/zqtest.h"

namespace hxtest {

using bgtest::Attributes;
using bgtest::MemRing;
using bgtest::TestCs;
using bgtest::TestItem;
namespace tbt = zq::tbt;

// Polls a condition on the real clock (the threads under test run on their
// own); true once it holds.
template <class F>
bool Eventually(F f, int real_ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The group with its consumer rounds counted: rounds after a pushed sample
// and rounds that timed out (500 ms without one).
class HxGroup : public CZqTrendHXMSGroupMFC {
 public:
  std::atomic<int> signalled_rounds{0};
  std::atomic<int> silent_rounds{0};

 protected:
  void ConsumerRound(bool signalled) override {
    CZqTrendHXMSGroupMFC::ConsumerRound(signalled);
    (signalled ? signalled_rounds : silent_rounds).fetch_add(1);
  }
};

// One value entry of a callback.
struct Value {
  int32_t status;
  int32_t value;
};

inline std::vector<BYTE> Entries(const std::vector<Value>& values) {
  std::vector<BYTE> out(values.size() * kMoventaEntrySize, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    std::memcpy(&out[i * kMoventaEntrySize + kMoventaEntryStatus], &values[i].status, 4);
    std::memcpy(&out[i * kMoventaEntrySize + kMoventaEntryValue], &values[i].value, 4);
  }
  return out;
}

class HxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_set_manual();
    zq::set_resource_instance(zq_messages_module());
    drives_ = LoadLibraryA((zqtest::bin_dir() + "/libZqDrives.so").c_str());
    ASSERT_NE(drives_, nullptr) << zq::last_load_error();
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(drives_, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    plant().reset_default();

    ASSERT_EQ(zq::create_instance<TestCs>(nullptr, IID_IZqTrendControlSystem, reinterpret_cast<void**>(&cs_itf_)),
              S_OK);
    cs = static_cast<TestCs*>(cs_itf_);
    IZqDuvorAravor* server = nullptr;
    ASSERT_EQ(zq::create_instance<bgtest::TestServer>(nullptr, IID_IZqDuvorAravor, reinterpret_cast<void**>(&server)),
              S_OK);
    server_ = static_cast<bgtest::TestServer*>(server);
    server_->cs = cs_itf_;
    IClassFactory* f = nullptr;
    ASSERT_EQ(zq::create_instance<bgtest::SingletonFactory>(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f),
                                                            static_cast<IUnknown*>(server)),
              S_OK);
    ASSERT_EQ(CoRegisterClassObject(CLSID_ZqDuvorAravor, f, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
    f->Release();
  }
  void TearDown() override {
    if (group) group->Shutdown();
    group.reset();
    for (auto* it : items_) it->Release();
    CoRevokeClassObject(cookie_);
    if (server_) server_->Release();
    if (cs_itf_) cs_itf_->Release();
    // The stand-in module stays loaded: its sink class object is in the class table.
  }

  static zq::sim::DrivePlant& plant() { return zq::drives::controls(); }

  // A named drive group bound to the test control system.
  HxGroup& Group() {
    group = std::make_unique<HxGroup>();
    EXPECT_EQ(group->SetGroupName(CBstr(u"HXMSGroup00001"), CBstr(u"Line1")), S_OK);
    return *group;
  }
  TestItem* NewItem() {
    IZqTrendItem* p = nullptr;
    EXPECT_EQ(zq::create_instance<TestItem>(nullptr, IID_IZqTrendItem, reinterpret_cast<void**>(&p)), S_OK);
    items_.push_back(p);
    return static_cast<TestItem*>(p);
  }
  HRESULT Insert(TestItem* item, const CBstr& attributes, LONG rate, LONG* actual = nullptr) {
    LONG a = 0;
    CBstr code(GetAccessCode());
    return group->InsertItem(code, attributes, rate, actual ? actual : &a, item);
  }
  // Drive parameters as items: name = the parameter number.
  struct Param {
    int number;
    int type = 1;
    int size = 4;
  };
  void Params(const std::vector<Param>& params, const std::u16string& path, LONG rate) {
    for (const Param& p : params) {
      const std::u16string name = zq::utf8_to_utf16(std::to_string(p.number));
      ASSERT_EQ(Insert(NewItem(), Attributes(name, p.type, p.size, 0xFFFFFFFF, path), rate), S_OK);
    }
  }
  // Started on a ring in memory (no data server start: callbacks come from the test).
  void PreStart(int32_t records = 200) {
    int n = 0;
    group->GetItemCount(&n);
    LONG rate = 0;
    group->GetRequestedUpdateRate(&rate);
    mem = std::make_unique<MemRing>(16, records, n, rate);
    ASSERT_EQ(group->PreStartTrend(mem->view()), S_OK);
  }
  // A callback as the data server makes it, with the group's own cookie form.
  void Callback(const std::vector<Value>& values, LONG count = -2, structTrendDriver* driver = nullptr) {
    std::vector<BYTE> bytes = Entries(values);
    CZqTrendHXMSGroupMFC::CallbackCookie cookie{CZqTrendHXMSGroupMFC::kCookieMagic, group.get(),
                                                driver ? driver : group->Driver(0)};
    CZqTrendHXMSGroupMFC::DataCallback(nullptr, 5, 100, 1, &cookie, count == -2 ? LONG(values.size()) : count,
                                       bytes.empty() ? nullptr : bytes.data());
  }
  tbt::Entry At(int32_t record, int item) const {
    return mem->entry(record, group->Driver(0)->items[size_t(item)]->tbt_index);
  }
  double Now() const { return double(zq::clock_unix_ms()); }

  TestCs* cs = nullptr;
  std::unique_ptr<HxGroup> group;
  std::unique_ptr<MemRing> mem;

 private:
  HMODULE drives_ = nullptr;
  IZqTrendControlSystem* cs_itf_ = nullptr;
  bgtest::TestServer* server_ = nullptr;
  DWORD cookie_ = 0;
  std::vector<IZqTrendItem*> items_;
};

}  // namespace hxtest

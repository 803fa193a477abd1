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
#include "platform/system/dynload.h"
#include "platform/text/utf.h"
#include "standins/drives/controls.h"
#include "tests/acquisition/base/basegroup_fixture.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace hxtest {

using bgtest::Attributes;
using bgtest::MemRing;
using bgtest::TestCs;
using bgtest::TestItem;
namespace tbt = zq::tbt;

using zqtest::eventually;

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
  std::vector<BYTE> out(zq::drives::value_list_size(values.size()), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    const auto e = zq::drives::value_at(out.data(), values.size(), i);
    e->set_status(values[i].status);
    e->set_value(values[i].value);
  }
  return out;
}

class HxFixture : public bgtest::GroupFixture<HxGroup> {
 protected:
  void SetUp() override {
    GroupFixture::SetUp();
    std::string why;
    drives_ = zqtest::load_and_register("ZqDrives", &why);
    ASSERT_NE(drives_, nullptr) << why;
    plant().reset_default();
  }
  void TearDown() override {
    if (group) group->Shutdown();
    GroupFixture::TearDown();
    // The stand-in module stays loaded: its sink class object is in the class table.
  }

  static zq::sim::DrivePlant& plant() { return zq::drives::controls(); }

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
  // Waits until the consumer stored every pushed sample.
  void StoredAll() {
    ASSERT_TRUE(eventually([&] { return group->QueuedSamples() == 0; })) << group->QueuedSamples();
  }
  tbt::Entry At(int32_t record, int item) const {
    return mem->entry(record, group->Driver(0)->items[size_t(item)]->tbt_index);
  }
  std::unique_ptr<MemRing> mem;

 private:
  HMODULE drives_ = nullptr;
};

}  // namespace hxtest

// Stand-ins for the control system, the trend server and items, a small
// family group on the base class, and a ring in memory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "acquisition/base/basegroup.h"
#include "control/ratetable.h"
#include "formats/tbt_format.h"
#include "interfaces/classes.h"
#include "platform/com/comobj.h"
#include "platform/sync/clock.h"
#include "platform/text/resources.h"
#include "server/messages/messages.h"
#include "support/functions.h"
#include "tests/testlib/com_helpers.h"

namespace bgtest {

namespace tbt = zq::tbt;

ZQT_STUBS(CsStubs, IZqTrendControlSystem);
ZQT_STUBS(ItemStubs, IZqTrendItem);
ZQT_STUBS(ServerStubs, IZqDuvorAravor);

inline constexpr LONG kRate = 100000;  // 100 ms
inline constexpr double kPeriod = 100.0;

struct LogEntry {
  HRESULT code;
  INT ids;
  LONG sec;
  LONG msec;
};

class TestCs final : public zq::Object<TestCs, CsStubs> {
 public:
  zq::control::UpdateRateTable table;
  float mark = 0.5f;
  int keep = 30;
  LCID lcid = 1031;
  std::vector<LogEntry> log;

  HRESULT CheckOutTheNextTBTIndex(BSTR code, LONG rate, INT* index) override {
    if (!IsAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    return table.check_out(rate, index);
  }
  HRESULT CheckInTheNextTBTIndex(BSTR code, LONG rate, INT index) override {
    if (!IsAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    return table.check_in(rate, index);
  }
  HRESULT OverPersistenceMark(DOUBLE ms) override { return ms >= double(mark) * keep * 60000.0 ? S_OK : S_FALSE; }
  HRESULT ErrorLogging(USHORT, LONG code, INT ids, BSTR, BSTR, LONG sec, LONG msec) override {
    log.push_back({code, ids, sec, msec});
    return S_OK;
  }
  HRESULT GetLocale(ULONG* out) override {
    *out = lcid;
    return S_OK;
  }
  bool out(int index) const {
    auto* e = table.find(kRate);
    return e && e->is_out(index);
  }
};

class TestServer final : public zq::Object<TestServer, ServerStubs> {
 public:
  IZqTrendControlSystem* cs = nullptr;  // not owned
  HRESULT GetControlSystemByName(BSTR name, IZqTrendControlSystem** out) override {
    CBstr n = CBstr::FromChars(name, SysStringLen(name));
    if (CheckNameMarker(n) != S_OK) return ZQ_E_ACCESSDENIED;
    if (!(n == u"Line1") || !cs) return DISP_E_PARAMNOTFOUND;
    cs->AddRef();
    *out = cs;
    return S_OK;
  }
};

using zqtest::SingletonFactory;

class TestItem final : public zq::Object<TestItem, ItemStubs> {
 public:
  INT tbt_index = -1;
  LONG driver = 0;
  HRESULT SetTBTIndex(BSTR code, INT i) override {
    if (!IsAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    tbt_index = i;
    return S_OK;
  }
  HRESULT GetTBTIndex(INT* i) override {
    *i = tbt_index;
    return S_OK;
  }
  HRESULT SetTrendDriver(BSTR code, LONG d) override {
    if (!IsAccessCode(code)) return ZQ_E_INTERNALUSEONLY;
    driver = d;
    return S_OK;
  }
  HRESULT GetTrendDriver(LONG* d) override {
    *d = driver;
    return S_OK;
  }
  ULONG refs() {
    AddRef();
    return Release();
  }
};

// A family group on the base: the base consumer thread, and a sort step
// that refuses one name.
class TestGroup : public CZoltraBaseGroup {
 public:
  std::u16string refuse;
  int width = 0;  // 0: the item size

  using CZoltraBaseGroup::InitializeNOCOMMDataSets;
  int data_budget() const { return m_group_data_budget; }
  int ItemValueWidth(const structTrendItem& item) const override { return width ? width : item.size; }

 protected:
  int SortItemsByName(structTrendDriver*, structTrendItem* it) override { return it->name.View() == refuse ? 0 : 1; }
  // Every item of the test in its own driver when it says so.
  int CanBeInThisDriver(structTrendDriver*, int*, const CBstr& name, const zq::item_attr::View&) override {
    return name.Find(u"#") < 0;
  }
  HRESULT PreStartGroupTrend() override { return StartConsumerThread(); }
  HRESULT StopGroupTrend(int stop_threads) override {
    if (stop_threads) StopConsumerThread();
    return S_OK;
  }
};

inline CBstr Attributes(const std::u16string& name, int type = 1, int size = 4, uint32_t mask = 0xFFFFFFFF,
                        const std::u16string& path = u"Dev:Net:0", int index = -1) {
  zq::item_attr::ItemAttributes a;
  a.item_name = name;
  a.converted_name = name;
  a.alias = u"alias of " + name;
  a.access_path = path;
  a.data_type = type;
  a.data_size = size;
  a.data_mask = mask;
  a.tbt_index = index;
  CBstr b;
  b.Attach(zq::item_attr::to_bstr(a));
  return b;
}

// Holds a ring's lock for a test's read. It polls with the real clock's
// yields: the lock's own wait sleeps on the platform clock, which a test on
// the manual clock would never move while it waits.
class LockForTest {
 public:
  explicit LockForTest(const tbt::Ring& ring) : ring_(ring) {
    while (!ring_.try_lock()) std::this_thread::yield();
  }
  ~LockForTest() { ring_.unlock(); }
  LockForTest(const LockForTest&) = delete;
  LockForTest& operator=(const LockForTest&) = delete;

 private:
  const tbt::Ring& ring_;
};

// A ring file image in memory. Its readers take the ring's lock, as every
// reader of a live ring does: a consumer thread may be writing it.
struct MemRing {
  std::vector<uint8_t> bytes;
  tbt::Ring ring;
  MemRing(int32_t slots, int32_t records, int32_t used, int32_t rate = kRate) {
    bytes.assign(tbt::file_size(slots, records), 0);
    tbt::InitParams p{u"Line1", 30, 0.5f, records, slots, used, rate};
    EXPECT_EQ(tbt::Ring::initialize(bytes.data(), bytes.size(), p, &ring), tbt::Fault::none);
  }
  BYTE* view() { return bytes.data(); }
  double time(int32_t i) const {
    LockForTest lock(ring);
    double t = -1;
    ring.record_time(i, &t);
    return t;
  }
  tbt::Entry entry(int32_t i, int32_t slot) const {
    LockForTest lock(ring);
    tbt::Entry e{};
    ring.entry(i, slot, &e);
    return e;
  }
  // The record's countdown, -1 for an index outside the ring.
  int32_t countdown(int32_t i) const {
    LockForTest lock(ring);
    int32_t cd = -1;
    ring.countdown(i, &cd);
    return cd;
  }
  int32_t filled() const {
    LockForTest lock(ring);
    return ring.filled();
  }
  int32_t newest() const {
    LockForTest lock(ring);
    return ring.newest_index();
  }
};

// A control system and a trend server stand-in bound the way a group finds
// them (the server class in the class table), test items, and one group of
// type G.
template <class G>
class GroupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_set_manual();
    zq::set_resource_instance(zq_messages_module());
    ASSERT_EQ(zq::create_instance<TestCs>(nullptr, IID_IZqTrendControlSystem, reinterpret_cast<void**>(&cs_itf_)),
              S_OK);
    cs = static_cast<TestCs*>(cs_itf_);
    IZqDuvorAravor* server = nullptr;
    ASSERT_EQ(zq::create_instance<TestServer>(nullptr, IID_IZqDuvorAravor, reinterpret_cast<void**>(&server)), S_OK);
    server_ = static_cast<TestServer*>(server);
    server_->cs = cs_itf_;
    IClassFactory* f = nullptr;
    ASSERT_EQ(zq::create_instance<SingletonFactory>(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f),
                                                    static_cast<IUnknown*>(server)),
              S_OK);
    ASSERT_EQ(CoRegisterClassObject(CLSID_ZqDuvorAravor, f, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
    f->Release();
  }
  void TearDown() override {
    group.reset();
    for (auto* it : items_) it->Release();
    CoRevokeClassObject(cookie_);
    if (server_) server_->Release();
    if (cs_itf_) cs_itf_->Release();
  }

  // A named drive-family group bound to the control system.
  G& Group(const char16_t* name = u"HXMSGroup00001") {
    group = std::make_unique<G>();
    EXPECT_EQ(group->SetGroupName(CBstr(name), CBstr(u"Line1")), S_OK);
    return *group;
  }
  TestItem* NewItem() {
    IZqTrendItem* p = nullptr;
    EXPECT_EQ(zq::create_instance<TestItem>(nullptr, IID_IZqTrendItem, reinterpret_cast<void**>(&p)), S_OK);
    items_.push_back(p);
    return static_cast<TestItem*>(p);
  }
  HRESULT Insert(TestItem* item, const CBstr& attributes, LONG rate = kRate, LONG* actual = nullptr) {
    LONG a = 0;
    CBstr code(GetAccessCode());
    return group->InsertItem(code, attributes, rate, actual ? actual : &a, item);
  }
  double Now() const { return double(zq::clock_unix_ms()); }

  TestCs* cs = nullptr;
  std::unique_ptr<G> group;

 private:
  IZqTrendControlSystem* cs_itf_ = nullptr;
  TestServer* server_ = nullptr;
  DWORD cookie_ = 0;
  std::vector<IZqTrendItem*> items_;
};

class GroupTest : public GroupFixture<TestGroup> {
 protected:
  // Inserts n four-byte signed items "T0".."Tn-1"; their items.
  std::vector<TestItem*> Items(int n) {
    std::vector<TestItem*> out;
    for (int i = 0; i < n; ++i) {
      TestItem* it = NewItem();
      EXPECT_EQ(Insert(it, Attributes(u"T" + std::u16string(1, char16_t(u'0' + i)))), S_OK);
      out.push_back(it);
    }
    return out;
  }
};

}  // namespace bgtest

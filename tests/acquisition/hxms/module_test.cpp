// The module ZoltraHxGroup: registration, the class's interfaces, argument
// checks before the implementation, the consistency check of a ring, and a
// start and stop through the interface.
#include <gtest/gtest.h>

#include <functional>

#include "interfaces/IZqTrendHXMSGroup.h"
#include "interfaces/classes.h"
#include "platform/system/registry.h"
#include "tests/acquisition/hxms/hxms_fixture.h"
#include "tests/testlib/com_helpers.h"

using namespace hxtest;

namespace {

using zq::ComPtr;

std::u16string ErrorDescription() {
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return u"<none>";
  CBstr d;
  info->GetDescription(&d);
  return std::u16string(d.View());
}

// Each test loads and registers the module and creates the group by class id through COM, so
// registration and the interface are exercised rather than the implementation class.
class HxModule : public HxFixture {
 protected:
  void SetUp() override {
    HxFixture::SetUp();
    std::string why;
    module_ = zqtest::load_and_register("ZoltraHxGroup", &why);
    ASSERT_NE(module_, nullptr) << why;
    ASSERT_EQ(CoCreateInstance(CLSID_ZqTrendHXMSGroup, nullptr, 0x17, IID_IZqTrendHXMSGroup, g.put_void()), S_OK);
  }
  // The group is shut down and released before the fixture's teardown and before FreeLibrary,
  // because the object's code lives in the module and a call through g after unloading would jump
  // into unmapped code.
  void TearDown() override {
    if (g) g->Shutdown();
    g.reset();
    HxFixture::TearDown();
    if (module_) FreeLibrary(module_);
  }
  // Inserts one item under the valid access code; the granted rate written to actual is dropped,
  // and only the HRESULT reaches the test.
  HRESULT Add(const char16_t* name, LONG rate = 100000, const char16_t* path = u"Dev:Net:0") {
    LONG actual = 0;
    return g->InsertItem(CBstr(GetAccessCode()), Attributes(name, 1, 4, 0xFFFFFFFF, path), rate, &actual, NewItem());
  }

  HMODULE module_ = nullptr;
  ComPtr<IZqTrendHXMSGroup> g;
};

// Checks that the class is registered with the Apartment model and that both the versioned and the
// version-independent ProgID resolve to it. It also checks that only the group interface, not
// IZqTrendItem, supports error info, and that the events connection point is found.
TEST_F(HxModule, RegistersAnApartmentClassWithErrorObjectsAndAnEventConnectionPoint) {
  char clsid[CHARS_IN_GUID];
  zq::guid_to_text(CLSID_ZqTrendHXMSGroup, clsid);
  HKEY k = nullptr;
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_CLASSES_ROOT, (std::string("CLSID\\") + clsid + "\\InprocServer32").c_str(), 0, KEY_READ, &k),
      0);
  // The buffer is zeroed so EXPECT_STREQ still compares a terminated string if the query fails;
  // size is in bytes and is updated by the query.
  char model[32] = {};
  DWORD size = sizeof(model);
  EXPECT_EQ(RegQueryValueExA(k, "ThreadingModel", nullptr, nullptr, reinterpret_cast<BYTE*>(model), &size), 0);
  EXPECT_STREQ(model, "Apartment");
  RegCloseKey(k);
  for (const char16_t* progid : {u"ZoltraHxGroup.ZqTrendHXMSGroup.1", u"ZoltraHxGroup.ZqTrendHXMSGroup"}) {
    CLSID by_progid{};
    EXPECT_EQ(CLSIDFromProgID(progid, &by_progid), S_OK);
    EXPECT_EQ(by_progid, CLSID_ZqTrendHXMSGroup);
  }

  ComPtr<ISupportErrorInfo> sei;
  ASSERT_EQ(g->QueryInterface(IID_ISupportErrorInfo, sei.put_void()), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IZqTrendHXMSGroup), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IZqTrendItem), S_FALSE);
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(g->QueryInterface(IID_IConnectionPointContainer, cpc.put_void()), S_OK);
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(cpc->FindConnectionPoint(DIID__IZqTrendHXMSGroupEvents, cp.put()), S_OK);
}

TEST_F(HxModule, ArgumentChecksComeFirstAndReportInvalidArg) {
  ASSERT_EQ(g->SetGroupName(CBstr(u"HXMSGroup00001"), CBstr(u"Line1")), S_OK);
  ASSERT_EQ(Add(u"1"), S_OK);
  const CBstr code(GetAccessCode());
  const CBstr wrong(u"not the code");
  const CBstr empty(u"");
  const CBstr name(u"1");
  const CBstr path(u"Dev:Net:0");
  LONG rate = 0;
  INT count = 0;
  // Pairs a label for SCOPED_TRACE with a deferred call, so every case runs against the same group
  // in turn.
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
  };
  const Case cases[] = {
      {"SetGroupName empty", [&] { return g->SetGroupName(empty, CBstr(u"Line1")); }},
      {"SetGroupName null", [&] { return g->SetGroupName(CBstr(u"G"), nullptr); }},
      {"InsertItem no record", [&] { return g->InsertItem(code, empty, 100000, &rate, NewItem()); }},
      {"InsertItem no rate",
       [&] { return g->InsertItem(code, Attributes(u"2", 1, 4, 0xFFFFFFFF, path.Str()), 100000, nullptr, NewItem()); }},
      {"InsertItem no item",
       [&] { return g->InsertItem(code, Attributes(u"2", 1, 4, 0xFFFFFFFF, path.Str()), 100000, &rate, nullptr); }},
      {"RemoveItem no rate", [&] { return g->RemoveItem(code, nullptr, NewItem()); }},
      {"RemoveItem no item", [&] { return g->RemoveItem(code, &rate, nullptr); }},
      {"PreStartTrend null", [&] { return g->PreStartTrend(nullptr); }},
      {"GetItemCount null", [&] { return g->GetItemCount(nullptr); }},
      {"GetRequestedUpdateRate null", [&] { return g->GetRequestedUpdateRate(nullptr); }},
      {"SetFolderName empty", [&] { return g->SetFolderName(empty); }},
      // The module type is checked before the access code.
      {"RenameItem type 0", [&] { return g->RenameItem(wrong, name, path, 0, CBstr(u"2"), CBstr(u"2")); }},
      {"RenameItem type 4", [&] { return g->RenameItem(wrong, name, path, 4, CBstr(u"2"), CBstr(u"2")); }},
      {"RenameItem empty name", [&] { return g->RenameItem(code, name, path, 3, empty, CBstr(u"2")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the thread's error object first, so the description check can only pass on an object
    // that this very call set.
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(c.call(), E_INVALIDARG);
    EXPECT_NE(ErrorDescription(), u"<none>");
  }
  // Type 3 passes the argument checks, unlike types 0 and 4, so the wrong code is now the reason
  // for the refusal.
  EXPECT_EQ(g->RenameItem(wrong, name, path, 3, CBstr(u"2"), CBstr(u"2")), ZQ_E_INTERNALUSEONLY);
  // None of the refused calls changed the group: it still holds the one item added above at rate
  // 100000.
  EXPECT_EQ(g->GetItemCount(&count), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(g->GetRequestedUpdateRate(&rate), S_OK);
  EXPECT_EQ(rate, 100000);
  // Not a parameter number.
  EXPECT_EQ(Add(u"speed"), ZQ_E_INVALIDITEMNAME);
}

TEST_F(HxModule, ConsistencyCheckFailsWhenAColumnHoldsAnotherName) {
  ASSERT_EQ(g->SetGroupName(CBstr(u"HXMSGroup00001"), CBstr(u"Line1")), S_OK);
  ASSERT_EQ(Add(u"1"), S_OK);  // column 0
  ASSERT_EQ(Add(u"2"), S_OK);  // column 1
  MemRing other(16, 100, 2);
  EXPECT_EQ(g->CheckTBTBufferConsistency(100000, other.view()), S_OK);  // empty slots
  // Each step writes column 1's name slot and checks the whole ring again. An empty slot, the same
  // name "2" and a name starting with a space all pass; only a different parameter name "7" fails.
  ASSERT_TRUE(other.ring.set_name_slot(1, u"2"));
  EXPECT_EQ(g->CheckTBTBufferConsistency(100000, other.view()), S_OK);
  ASSERT_TRUE(other.ring.set_name_slot(1, u" reused"));
  EXPECT_EQ(g->CheckTBTBufferConsistency(100000, other.view()), S_OK);
  ASSERT_TRUE(other.ring.set_name_slot(1, u"7"));
  EXPECT_EQ(g->CheckTBTBufferConsistency(100000, other.view()), E_FAIL);
  // The same ring checked at 200000, a rate the group's items were not added with, passes.
  EXPECT_EQ(g->CheckTBTBufferConsistency(200000, other.view()), S_OK);  // another rate
}

TEST_F(HxModule, StartAndStopThroughTheInterface) {
  ASSERT_EQ(g->SetGroupName(CBstr(u"HXMSGroup00001"), CBstr(u"Line1")), S_OK);
  ASSERT_EQ(Add(u"1"), S_OK);
  ASSERT_EQ(Add(u"2"), S_OK);
  MemRing ring(16, 100, 2);
  ASSERT_EQ(g->PreStartTrend(ring.view()), S_OK);
  // PreStartTrend wrote names, aliases and the poll period into the ring; the requested 100000
  // appears as a 100 ms period.
  EXPECT_EQ(ring.ring.name_slot(0), u"1");
  EXPECT_EQ(ring.ring.alias_slot(1), u"alias of 2");
  EXPECT_EQ(ring.ring.poll_period_ms(), 100u);
  EXPECT_EQ(g->CheckTBTBufferConsistency(100000, ring.view()), S_OK);
  // Items stay while trending.
  LONG rate = 0;
  EXPECT_EQ(
      g->InsertItem(CBstr(GetAccessCode()), Attributes(u"3", 1, 4, 0xFFFFFFFF, u"Dev:Net:0"), 100000, &rate, NewItem()),
      ZQ_E_TRENDINGRUNNING);
  ASSERT_EQ(g->SetStartTrend(1), S_OK);
  // Each step waits until two threads block on the test clock, advances it by one 100 ms period,
  // then waits for the plant's callbacks and for one more record, so k advances give exactly k
  // records.
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(zq::clock_wait_for_timed_waiters(2));
    zq::clock_advance(100);
    ASSERT_TRUE(plant().wait_for_callbacks(5, uint64_t(k)));
    ASSERT_TRUE(eventually([&] { return ring.filled() == k; }));
  }
  ASSERT_EQ(g->StopTrend(), S_OK);
  ASSERT_EQ(g->Shutdown(), S_OK);
  // Collects the slots of the calls to the "data" server in the order the plant saw them. The
  // fixed sequence pins down the order of requests over start, three cycles and stop.
  std::vector<int> data;
  for (const auto& c : plant().calls())
    if (c.server == "data") data.push_back(c.slot);
  EXPECT_EQ(data, (std::vector<int>{7, 9, 12, 8, 13}));
  EXPECT_EQ(ring.filled(), 3);
  // The third record's column 1 must equal the plant's value at that record's time.
  EXPECT_EQ(ring.entry(2, 1).as_int(), plant().value(5, 2, int64_t(ring.time(2))).value);
}

}  // namespace

// The user group's item tables: capacity 100 at the start, growing by 100
// entries when full, and gone after a shutdown outside service mode. Uses the
// implementation object directly (the class is linked in and registered in
// the class table), since the capacity is not visible through the interface.
#include <gtest/gtest.h>

#include "tests/usergroup/usergroup_fakes.h"
#include "usergroup/usergroup.h"

namespace {

using namespace ugtest;

TEST(UserGroupTables, GrowByOneHundredEntries) {
  IZqDuvorAravor* server_itf = nullptr;
  ASSERT_EQ(zq::create_instance<FakeServer>(nullptr, IZqDuvorAravor::iid, reinterpret_cast<void**>(&server_itf)), S_OK);
  ComPtr<IZqDuvorAravor> server(server_itf, false);
  IZqTrendControlSystem* cs_itf = nullptr;
  ASSERT_EQ(
      zq::create_instance<FakeControlSystem>(nullptr, IZqTrendControlSystem::iid, reinterpret_cast<void**>(&cs_itf)),
      S_OK);
  ComPtr<IZqTrendControlSystem> cs(cs_itf, false);
  auto* fake_server = static_cast<FakeServer*>(static_cast<StubServer*>(server_itf));
  fake_server->control_systems.push_back(
      ComPtr<FakeControlSystem>(static_cast<FakeControlSystem*>(static_cast<StubControlSystem*>(cs_itf))));
  const DWORD cookies[] = {RegisterSingleton(CLSID_ZqDuvorAravor, server_itf),
                           RegisterClass<FakeItem>(CLSID_ZqTrendItem),
                           RegisterClass<CZqTrendUserGroup>(CLSID_ZqTrendUserGroup)};

  ComPtr<IZqTrendUserGroup> g;
  ASSERT_EQ(cs->AddUserGroup(B(u"G"), 0, 1, 10000, g.put()), S_OK);
  CZqTrendUserGroupMFC& impl = static_cast<CZqTrendUserGroup*>(g.get())->Impl();
  EXPECT_EQ(impl.Capacity(), 100);
  auto add = [&](int i) {
    ComPtr<IZqTrendItem> item;
    std::u16string n = u"I";
    for (char ch : std::to_string(i)) n += static_cast<char16_t>(ch);
    return g->AddItem(B(n), B(n), B(u""), B(u"PLC1"), B(u""), 0, 1, 4, 0, -1, 1, item.put());
  };
  for (int i = 0; i < 100; ++i) ASSERT_EQ(add(i), S_OK);
  EXPECT_EQ(impl.Capacity(), 100);
  ASSERT_EQ(add(100), S_OK);
  EXPECT_EQ(impl.Capacity(), 200);
  EXPECT_EQ(impl.ItemCount(), 101);
  for (int i = 101; i < 201; ++i) ASSERT_EQ(add(i), S_OK);
  EXPECT_EQ(impl.Capacity(), 300);

  ASSERT_EQ(g->Shutdown(), S_OK);
  EXPECT_EQ(impl.Capacity(), 0);
  EXPECT_EQ(impl.ItemCount(), 0);
  EXPECT_EQ(FakeItem::alive, 0);

  cs->Shutdown();
  fake_server->control_systems.clear();
  for (DWORD c : cookies) CoRevokeClassObject(c);
}

}  // namespace

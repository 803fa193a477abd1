// Base trend group: names, items, drivers, insertion, removal, renaming.
#include <type_traits>

#include "basegroup_fixture.h"

using namespace bgtest;

// The base group can be neither copy-constructed nor copy-assigned; these asserts check that when
// the test builds, so any code that copies a group will not compile.
static_assert(!std::is_copy_constructible_v<CZoltraBaseGroup>, "a group is never copied");
static_assert(!std::is_copy_assignable_v<CZoltraBaseGroup>, "a group is never copied");

// Each name gives a different kind (1, 2, 3). The locale 1031 comes from TestCs::lcid, and the
// control system is found through the registered server under "Line1".
TEST_F(GroupTest, NameFixesKindAndBindsToTheControlSystem) {
  struct Case {
    const char16_t* name;
    int kind;
  } cases[] = {{u"WkTOGroup00001", 1}, {u"MZ9Group00002", 2}, {u"HXMSGroup00003", 3}};
  for (const auto& c : cases) {
    TestGroup& g = Group(c.name);
    EXPECT_EQ(g.Kind(), c.kind);
    EXPECT_EQ(g.Locale(), 1031u);
    EXPECT_NE(g.ControlSystem(), nullptr);
  }
  // Group() replaced the group on each pass, so `group` is the last one named in the loop; naming
  // it a second time is refused.
  EXPECT_EQ(group->SetGroupName(CBstr(u"Other"), CBstr(u"Line1")), ZQ_E_NAMEALREADYSET);
  TestGroup g2;
  // 256 characters is one more than the 255 allowed.
  EXPECT_EQ(g2.SetGroupName(CBstr(std::u16string(256, u'a').c_str()), CBstr(u"Line1")), ZQ_E_NAMETOOLONG);
  TestGroup g3;
  // TestServer knows only "Line1", so any other control system name gives DISP_E_PARAMNOTFOUND.
  EXPECT_EQ(g3.SetGroupName(CBstr(u"HXMSGroup1"), CBstr(u"Nowhere")), DISP_E_PARAMNOTFOUND);
}

TEST_F(GroupTest, InsertionChecksOutIndexesAndKeepsOnePathAndRate) {
  TestGroup& g = Group();
  TestItem* a = NewItem();
  LONG actual = 0;
  // The first item at kRate checks out index 0 from the rate table. The actual rate comes back as
  // -1 until the packet time is known.
  ASSERT_EQ(Insert(a, Attributes(u"1"), kRate, &actual), S_OK);
  EXPECT_EQ(actual, -1) << "packet time still unknown";
  EXPECT_EQ(a->tbt_index, 0);
  EXPECT_TRUE(cs->out(0));
  EXPECT_NE(a->driver, 0);
  EXPECT_EQ(a->refs(), 2u) << "the group holds a reference";
  LONG rate = 0;
  g.GetRequestedUpdateRate(&rate);
  EXPECT_EQ(rate, kRate);
  EXPECT_EQ(g.GetAccessPath(), CBstr(u"Dev:Net:0"));

  // A given index is taken again.
  TestItem* b = NewItem();
  // An index given in the attributes (here 7) is kept rather than a new one being checked out.
  ASSERT_EQ(Insert(b, Attributes(u"2", 1, 4, 0xFFFFFFFF, u"Dev:Net:0", 7)), S_OK);
  EXPECT_EQ(b->tbt_index, 7);
  EXPECT_EQ(b->driver, a->driver) << "the base driver takes every item";

  struct Refused {
    const char* what;
    CBstr attributes;
    LONG rate;
    BSTR code;
    HRESULT hr;
  };
  CBstr code(GetAccessCode());
  CBstr wrong(u"wrong");
  // The first item fixed the group's path and rate, so a different path or rate is refused. In
  // every refused case the item keeps only the test's own reference (refs 1), and the count stays
  // at 2.
  Refused cases[] = {
      {"other access path", Attributes(u"3", 1, 4, 0xFFFFFFFF, u"Dev:Net:1"), kRate, code, E_FAIL},
      {"other rate", Attributes(u"3"), 200000, code, E_FAIL},
      {"wrong access code", Attributes(u"3"), kRate, wrong, ZQ_E_INTERNALUSEONLY},
      {"short attribute record", CBstr(u"short"), kRate, code, E_INVALIDARG},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestItem* it = NewItem();
    LONG act = 0;
    EXPECT_EQ(g.InsertItem(c.code, c.attributes, c.rate, &act, it), c.hr);
    EXPECT_EQ(it->refs(), 1u);
  }
  int n = 0;
  g.GetItemCount(&n);
  EXPECT_EQ(n, 2);

  // While the start flag is set, both inserting and removing are refused with
  // ZQ_E_TRENDINGRUNNING.
  g.SetStartTrend(1);
  EXPECT_EQ(Insert(NewItem(), Attributes(u"4")), ZQ_E_TRENDINGRUNNING);
  LONG act = 0;
  EXPECT_EQ(g.RemoveItem(code, &act, a), ZQ_E_TRENDINGRUNNING);
  g.SetStartTrend(0);
}

TEST_F(GroupTest, ItemRefusedWhileSortingLeavesTheDriverFully) {
  TestGroup& g = Group();
  // SortItemsByName returns 0 for "bad", which makes the insert fail with ZQ_E_INVALIDITEMNAME.
  // Everything it changed is then undone: the budgets, the item count, the checked-out index 5 and
  // the group's reference. The item keeps its own index but no driver.
  g.refuse = u"bad";
  TestItem* a = NewItem();
  ASSERT_EQ(Insert(a, Attributes(u"good")), S_OK);
  const int budget = g.data_budget();
  const int path_budget = g.Driver(0)->request_path_budget;
  const int data_budget = g.Driver(0)->data_budget;

  TestItem* bad = NewItem();
  EXPECT_EQ(Insert(bad, Attributes(u"bad", 1, 4, 0xFFFFFFFF, u"Dev:Net:0", 5)), ZQ_E_INVALIDITEMNAME);
  int n = 0;
  g.GetItemCount(&n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(g.Driver(0)->item_count(), 1);
  EXPECT_EQ(g.data_budget(), budget);
  EXPECT_EQ(g.Driver(0)->request_path_budget, path_budget);
  EXPECT_EQ(g.Driver(0)->data_budget, data_budget);
  EXPECT_FALSE(cs->out(5)) << "its column is checked in";
  EXPECT_EQ(bad->refs(), 1u) << "no reference kept";
  EXPECT_EQ(bad->tbt_index, 5) << "the item keeps the index it came with";
  EXPECT_EQ(bad->driver, 0);

  // A refused first item of a new driver leaves no driver behind.
  TestGroup& fresh = Group(u"HXMSGroup00009");
  fresh.refuse = u"bad";
  EXPECT_EQ(Insert(NewItem(), Attributes(u"bad", 1, 4, 0xFFFFFFFF, u"Dev:Net:7")), ZQ_E_INVALIDITEMNAME);
  EXPECT_EQ(fresh.DriverCount(), 0);
  EXPECT_EQ(Insert(NewItem(), Attributes(u"ok", 1, 4, 0xFFFFFFFF, u"Dev:Net:8"), 200000), S_OK)
      << "path and rate were not fixed by the refused item";
}

TEST_F(GroupTest, RemovalChecksInReleasesAndDropsEmptyDrivers) {
  TestGroup& g = Group();
  TestItem* a = NewItem();
  TestItem* b = NewItem();
  TestItem* c = NewItem();
  // CanBeInThisDriver refuses any name containing "#", so each of the three items gets a driver of
  // its own.
  ASSERT_EQ(Insert(a, Attributes(u"#a")), S_OK);  // "#": a driver of its own
  ASSERT_EQ(Insert(b, Attributes(u"#b")), S_OK);
  ASSERT_EQ(Insert(c, Attributes(u"#c")), S_OK);
  ASSERT_EQ(g.DriverCount(), 3);
  CBstr code(GetAccessCode());
  LONG actual = 0;
  // Removing b drops its now-empty driver, and the remaining drivers keep their order (a, then c).
  // The call reports the group's rate, checks b's index back in and releases the group's reference
  // to b.
  ASSERT_EQ(g.RemoveItem(code, &actual, b), S_OK);
  EXPECT_EQ(actual, kRate);
  EXPECT_EQ(g.DriverCount(), 2);
  EXPECT_EQ(g.Driver(0)->items[0]->item, a);
  EXPECT_EQ(g.Driver(1)->items[0]->item, c);
  EXPECT_FALSE(cs->out(b->tbt_index));
  EXPECT_EQ(b->refs(), 1u);
  // An item that is not in the group: S_OK, nothing changes.
  EXPECT_EQ(g.RemoveItem(code, &actual, NewItem()), S_OK);
  int n = 0;
  g.GetItemCount(&n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(g.RemoveItem(CBstr(u"x"), &actual, a), ZQ_E_INTERNALUSEONLY);
}

TEST_F(GroupTest, RenameRewritesTheWholeNameSlot) {
  TestGroup& g = Group();
  Items(2);
  // A ring image of 20 slots and 100 records with 2 used. PreStartTrend writes the items' name and
  // alias slots into it.
  MemRing r(20, 100, 2);
  ASSERT_EQ(g.PreStartTrend(r.view()), S_OK);
  CBstr code(GetAccessCode());
  // Only the name slot of T1 (slot 1) is rewritten; its alias and slot 0 are left as they were.
  // After that, T1 is no longer found, and neither is X under another path.
  EXPECT_EQ(g.RenameItem(code, CBstr(u"T1"), CBstr(u"Dev:Net:0"), 3, CBstr(u"X"), CBstr(u"X")), S_OK);
  EXPECT_EQ(r.ring.name_slot(1), u"X");
  EXPECT_EQ(r.ring.alias_slot(1), u"alias of T1");
  EXPECT_EQ(r.ring.name_slot(0), u"T0");
  EXPECT_EQ(g.RenameItem(code, CBstr(u"T1"), CBstr(u"Dev:Net:0"), 3, CBstr(u"Y"), CBstr(u"Y")), ZQ_E_DATANOTFOUND);
  EXPECT_EQ(g.RenameItem(code, CBstr(u"X"), CBstr(u"Other"), 3, CBstr(u"Y"), CBstr(u"Y")), ZQ_E_DATANOTFOUND);
  g.StopTrend();
}

TEST_F(GroupTest, TokensAndArrayRuns) {
  CBstr text(u"Tag[3].Member");
  CBstr token;
  int kind = 0;
  const CBstr seps(u".[],\\");
  struct Step {
    const char16_t* token;
    int kind;
  } steps[] = {{u"Tag", 1}, {u"3", 2}, {u"Member", 1}};
  for (const auto& s : steps) {
    // GetToken takes one token at a time from the front of `text`, splitting at `seps`. Kind 1 is
    // a name and kind 2 the array index. It returns 0 once nothing is left.
    ASSERT_EQ(CZoltraBaseGroup::GetToken(text, &kind, token, seps), 1);
    EXPECT_EQ(token, CBstr(s.token));
    EXPECT_EQ(kind, s.kind);
  }
  EXPECT_EQ(CZoltraBaseGroup::GetToken(text, &kind, token, seps), 0);

  BYTE buf[16] = {};
  int pos = 0;
  // The word and double word advance `pos` by 2 and 4 bytes, ending at 6. Reading from 0 in the
  // same order gives back both values.
  CZoltraBaseGroup::LoadWord(&pos, buf, 0x1234);
  CZoltraBaseGroup::LoadDWord(&pos, buf, 0xA1B2C3D4);
  EXPECT_EQ(pos, 6);
  pos = 0;
  uint16_t w = 0;
  uint32_t d = 0;
  CZoltraBaseGroup::GetWord(&pos, buf, &w);
  CZoltraBaseGroup::GetDWord(&pos, buf, &d);
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(d, 0xA1B2C3D4u);
}

TEST_F(GroupTest, ShutdownReleasesEverythingAndKeepsColumns) {
  TestGroup& g = Group();
  auto items = Items(3);
  // Shutdown releases every item (refs back to 1) and drops all drivers. Index 0 stays checked out
  // in the control system's table.
  ASSERT_EQ(g.Shutdown(), S_OK);
  for (auto* it : items) EXPECT_EQ(it->refs(), 1u);
  EXPECT_TRUE(cs->out(0));
  EXPECT_EQ(g.DriverCount(), 0);
}

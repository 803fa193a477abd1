// Placement of items into the trend groups of their family: offering order,
// new groups and their names, the families, rates slower than requested,
// removal and the shutdown of empty groups, user-group activation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zqerrors.h"
#include "tests/control/module/cs_fixture.h"

namespace {

using cstest::AccessCode;
using cstest::world;
using Strings = std::vector<std::string>;

class Placement : public cstest::CsFixture {
 protected:
  // Takes an item out as the user group does when the item goes inactive.
  static HRESULT Deactivate(IZqTrendControlSystem* cs, cstest::TestUserGroup* ug, const std::string& item) {
    ug->Item(item)->attrs.active = 0;
    return cs->RemoveInactiveItemFromTrendGroup(AccessCode(), CBstr(zq::utf8_to_utf16(item).c_str()), 0, ug);
  }
  static std::string GroupOf(cstest::TestUserGroup* ug, const std::string& item) {
    const auto& a = ug->Item(item)->attrs;
    return std::to_string(a.trend_group_type) + " " + zq::utf16_to_utf8(a.trend_group_name) + " #" +
           std::to_string(a.tbt_index);
  }
};

TEST_F(Placement, ItemsAreOfferedToTheLastGroupFirstAndANewGroupTakesWhatNoneTakes) {
  world().group_capacity = 2;
  auto cs = Bound();
  AddStream(cs.get(), u"S");
  auto* ug = AddUserGroup(cs.get(), u"UG");
  ClearLog();
  for (const char* item : {"a", "b", "c", "d"}) ASSERT_EQ(ug->AddTestItem(item, 1), S_OK) << item;
  EXPECT_EQ(Calls("WkTOGroup"),
            (Strings{"WkTOGroup00000.SetGroupName WkTOGroup00000 Line1", "WkTOGroup00000.SetDriveType 1",
                     "WkTOGroup00000.InsertItem a", "WkTOGroup00000.InsertItem b",
                     "WkTOGroup00000.InsertItem c refused", "WkTOGroup00001.SetGroupName WkTOGroup00001 Line1",
                     "WkTOGroup00001.SetDriveType 1", "WkTOGroup00001.InsertItem c", "WkTOGroup00001.InsertItem d"}));
  EXPECT_EQ(GroupOf(ug, "a"), "1 WkTOGroup00000 #0");
  EXPECT_EQ(GroupOf(ug, "d"), "1 WkTOGroup00001 #3");
  EXPECT_EQ(ug->actual, 1000000);
  // Every placed item is offered to the streaming objects at its rate.
  EXPECT_EQ(Calls("S.CheckItemInTBDSGroup").size(), 4u);
  EXPECT_EQ(Calls("S.CheckItemInTBDSGroup").back(), "S.CheckItemInTBDSGroup UG\\d 1000000");

  // Room in the first group again: the full last group refuses, the first takes.
  ClearLog();
  ASSERT_EQ(Deactivate(cs.get(), ug, "a"), S_OK);
  EXPECT_EQ(cstest::log_copy(), (Strings{"WkTOGroup00000.RemoveItem a", "UG.SetActualUpdateRate code 1000000",
                                         "a.SetTBTIndex code -1", "a.SetTrendGroupTypeAndName code -1 "}));
  ClearLog();
  ASSERT_EQ(ug->AddTestItem("e", 1), S_OK);
  EXPECT_EQ(Calls("WkTOGroup"), (Strings{"WkTOGroup00001.InsertItem e refused", "WkTOGroup00000.InsertItem e"}));
  EXPECT_EQ(GroupOf(ug, "e"), "1 WkTOGroup00000 #0");  // a's index again
}

TEST_F(Placement, ModuleTypesChooseTheFamilyAndAGroupHoldsOneAccessPathAndRate) {
  auto cs = Bound();
  auto* ug = AddUserGroup(cs.get(), u"UG");
  auto* fast = AddUserGroup(cs.get(), u"Fast", 500000);
  ASSERT_EQ(cs->SetDriveType(0), ZQ_E_ALREADYCONFIGURED);
  struct Case {
    cstest::TestUserGroup* ug;
    const char* item;
    int32_t module_type;
    const char* path;
    const char* group;
  } cases[] = {
      {ug, "w", 1, "PLC1", "1 WkTOGroup00000"},  {ug, "m", 2, "PLC1", "2 MZ9Group00000"},
      {ug, "h", 7, "DRV", "3 HXMSGroup00000"},   {ug, "z", 0, "DRV", "3 HXMSGroup00000"},
      {ug, "p", 1, "PLC2", "1 WkTOGroup00001"},  {fast, "f", 1, "PLC1", "1 WkTOGroup00002"},
      {fast, "g", 2, "PLC1", "2 MZ9Group00001"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.ug->AddTestItem(c.item, c.module_type, c.path), S_OK) << c.item;
    const auto& a = c.ug->Item(c.item)->attrs;
    EXPECT_EQ(std::to_string(a.trend_group_type) + " " + zq::utf16_to_utf8(a.trend_group_name), c.group) << c.item;
  }
  // Indexes are counted per rate.
  EXPECT_EQ(ug->Item("p")->attrs.tbt_index, 4);
  EXPECT_EQ(fast->Item("g")->attrs.tbt_index, 1);
}

TEST_F(Placement, RemovingTheLastItemShutsTheGroupDownAndNewNamesMoveOn) {
  auto cs = Bound();
  auto* ug = AddUserGroup(cs.get(), u"UG");
  ASSERT_EQ(ug->AddTestItem("h1", 3, "DRV"), S_OK);
  ASSERT_NE(cstest::group<cstest::TestHXMSGroup>("HXMSGroup00000"), nullptr);
  ClearLog();
  ASSERT_EQ(Deactivate(cs.get(), ug, "h1"), S_OK);
  EXPECT_EQ(Calls("HXMSGroup00000"), (Strings{"HXMSGroup00000.RemoveItem h1", "HXMSGroup00000.Shutdown"}));
  EXPECT_EQ(cstest::group<cstest::TestHXMSGroup>("HXMSGroup00000"), nullptr);  // released by the table
  ASSERT_EQ(ug->AddTestItem("h2", 3, "DRV"), S_OK);
  EXPECT_EQ(GroupOf(ug, "h2"), "3 HXMSGroup00001 #0");

  // An item in no group, an active item without remove type 1, a group that
  // is not in the table.
  ASSERT_EQ(ug->AddTestItem("x", 1, "PLC1", 0), S_OK);  // inactive: not placed
  ClearLog();
  EXPECT_EQ(cs->RemoveInactiveItemFromTrendGroup(AccessCode(), CBstr(u"x"), 1, ug), S_OK);
  EXPECT_EQ(cs->RemoveInactiveItemFromTrendGroup(AccessCode(), CBstr(u"h2"), 0, ug), S_OK);
  EXPECT_TRUE(cstest::log_copy().empty());
  ug->Item("x")->attrs.trend_group_type = 3;
  ug->Item("x")->attrs.trend_group_name = u"HXMSGroup00099";
  EXPECT_EQ(cs->RemoveInactiveItemFromTrendGroup(AccessCode(), CBstr(u"x"), 1, ug), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(cs->RemoveInactiveItemFromTrendGroup(AccessCode(), CBstr(u"nope"), 1, ug), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(cs->InsertActiveItemIntoTrendGroup(AccessCode(), CBstr(u"h2"), nullptr), E_INVALIDARG);
}

TEST_F(Placement, ARateSlowerThanRequestedIsReportedAndAnUnknownPacketTimeDeactivates) {
  auto cs = Bound();
  AddStream(cs.get(), u"S");
  auto* ug = AddUserGroup(cs.get(), u"UG", 100000);
  world().actual_rates["WkTOGroup00000"] = 250000;
  ClearLog();
  EXPECT_EQ(ug->AddTestItem("a", 1), ZQ_E_UPDATERATETOOSMALL);  // a new group
  EXPECT_EQ(ug->AddTestItem("b", 1), ZQ_E_UPDATERATETOOSMALL);  // an existing group
  EXPECT_EQ(ug->actual, 250000);
  EXPECT_EQ(GroupOf(ug, "b"), "1 WkTOGroup00000 #1");  // placed all the same
  EXPECT_TRUE(Calls("S.").empty());                    // streaming objects are not told

  // A WkTO group that cannot tell its packet time yet makes the user group
  // inactive, which takes its items out again.
  auto* other = AddUserGroup(cs.get(), u"Other", 2000000);
  ASSERT_EQ(other->AddTestItem("o1", 1, "PLC9"), S_OK);
  world().actual_rates["WkTOGroup00001"] = -1;
  ClearLog();
  EXPECT_EQ(other->AddTestItem("o2", 1, "PLC9"), S_OK);
  EXPECT_EQ(other->active, 0);
  EXPECT_EQ(Calls("Other.SetActive"), (Strings{"Other.SetActive 0"}));
  EXPECT_EQ(Calls("WkTOGroup00001"), (Strings{"WkTOGroup00001.InsertItem o2", "WkTOGroup00001.RemoveItem o1",
                                              "WkTOGroup00001.RemoveItem o2", "WkTOGroup00001.Shutdown"}));
}

TEST_F(Placement, ActivationPlacesEveryItemAndDeactivationTakesThemOut) {
  auto cs = Bound();
  auto* ug = AddUserGroup(cs.get(), u"UG", 1000000, 0);
  for (const char* item : {"a", "b", "c"}) ASSERT_EQ(ug->AddTestItem(item, item[0] == 'b' ? 2 : 1), S_OK);
  EXPECT_TRUE(world().groups.empty());  // inactive: nothing placed

  ClearLog();
  ASSERT_EQ(ug->SetActive(1), S_OK);
  EXPECT_EQ(Calls("WkTOGroup00000.InsertItem"),
            (Strings{"WkTOGroup00000.InsertItem a", "WkTOGroup00000.InsertItem c"}));
  EXPECT_EQ(Calls("MZ9Group00000.InsertItem"), (Strings{"MZ9Group00000.InsertItem b"}));
  ASSERT_EQ(ug->SetActive(0), S_OK);
  EXPECT_TRUE(world().groups.empty());
  for (const char* item : {"a", "b", "c"}) EXPECT_EQ(GroupOf(ug, item), "-1  #-1") << item;

  // An earlier failure is not hidden by a later success.
  world().answers["b.GetItemAttributes"] = E_ACCESSDENIED;
  EXPECT_EQ(ug->SetActive(1), E_ACCESSDENIED);
  EXPECT_EQ(GroupOf(ug, "c"), "1 WkTOGroup00001 #1");  // the rest is placed
  world().answers.erase("b.GetItemAttributes");

  // No items: the list read's result; an unknown user group.
  auto* empty = AddUserGroup(cs.get(), u"Empty", 1000000, 0);
  EXPECT_EQ(empty->SetActive(1), S_OK);
  world().answers["Empty.GetItemNameList"] = E_OUTOFMEMORY;
  EXPECT_EQ(empty->SetActive(1), E_OUTOFMEMORY);
  EXPECT_EQ(cs->InsertActiveUserGroupIntoTrendGroup(AccessCode(), CBstr(u"Nope")), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(cs->RemoveInactiveUserGroupFromTrendGroup(AccessCode(), CBstr(u"Nope")), DISP_E_PARAMNOTFOUND);
}

TEST_F(Placement, AFailedNewGroupIsShutDownAndLeavesNoEntry) {
  auto cs = Bound();
  auto* ug = AddUserGroup(cs.get(), u"UG");
  world().answers["WkTOGroup00000.SetGroupName"] = E_FAIL;
  ClearLog();
  EXPECT_EQ(ug->AddTestItem("a", 1), E_FAIL);
  EXPECT_EQ(Calls("WkTOGroup00000"),
            (Strings{"WkTOGroup00000.SetGroupName WkTOGroup00000 Line1", "WkTOGroup00000.Shutdown"}));
  world().answers.clear();
  world().group_capacity = 0;  // the new group refuses the item
  EXPECT_EQ(ug->AddTestItem("b", 1), ZQ_E_TRENDGROUPFULL);
  EXPECT_TRUE(world().groups.empty());
  world().group_capacity = 10;
  ASSERT_EQ(ug->AddTestItem("c", 1), S_OK);
  EXPECT_EQ(GroupOf(ug, "c"), "1 WkTOGroup00000 #0");  // the name was never used
}

}  // namespace

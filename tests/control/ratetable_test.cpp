// TBT index allocation per update rate, slot counts and the persistence test.
#include "control/ratetable.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zq::control;

namespace {

int32_t out(UpdateRateTable& t, int32_t rate, int32_t want = -1) {
  int32_t i = want;
  EXPECT_EQ(t.check_out(rate, &i), S_OK);
  return i;
}

constexpr int32_t kRate = 1000000;

}  // namespace

TEST(RateTable, CheckOutTakesTheLowestFreeIndex) {
  UpdateRateTable t;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(out(t, kRate), i);
  ASSERT_EQ(t.check_in(kRate, 5), S_OK);
  EXPECT_EQ(t.find(kRate)->used, 39);
  EXPECT_EQ(out(t, kRate), 5);

  UpdateRateTable u;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(out(u, kRate), i);
  ASSERT_EQ(u.check_in(kRate, 10), S_OK);
  ASSERT_EQ(u.check_in(kRate, 40), S_OK);
  EXPECT_EQ(out(u, kRate), 10);
  EXPECT_EQ(out(u, kRate), 40);
  EXPECT_EQ(out(u, kRate), 64);
  EXPECT_EQ(u.find(kRate)->high_water, 65);
}

TEST(RateTable, GivenIndexesAndRatesKeepTheirOwnAllocation) {
  UpdateRateTable t;
  // A reloaded index on a new rate: the mark follows it, the bitmap grows to cover it.
  EXPECT_EQ(out(t, 2000, 500), 500);
  const UpdateRateEntry* e = t.find(2000);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->high_water, 501);
  EXPECT_GT(e->bitmap.size(), 15u);
  EXPECT_EQ(e->used, 1);
  EXPECT_EQ(out(t, 2000), 0);
  // A given index already out is counted once.
  EXPECT_EQ(out(t, 2000, 500), 500);
  EXPECT_EQ(t.find(2000)->used, 2);
  // Another rate starts at 0 on its own.
  EXPECT_EQ(out(t, kRate), 0);
  EXPECT_EQ(out(t, kRate), 1);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.find(2000)->highest_out(), 500);
  EXPECT_EQ(t.find(kRate)->highest_out(), 1);
}

TEST(RateTable, CheckInAndReuse) {
  UpdateRateTable t;
  out(t, kRate);
  out(t, kRate);
  EXPECT_EQ(t.check_in(kRate, 7), S_OK);  // not out: nothing changes
  EXPECT_EQ(t.find(kRate)->used, 2);
  EXPECT_EQ(t.check_in(3000, 0), E_FAIL);      // no entry of that rate
  EXPECT_EQ(t.check_in(kRate, 5000), E_FAIL);  // beyond the entry's bitmap
  EXPECT_EQ(t.check_in(kRate, -1), E_FAIL);
  EXPECT_EQ(t.check_in(kRate, 0), S_OK);
  EXPECT_EQ(t.check_in(kRate, 1), S_OK);
  EXPECT_EQ(t.find(kRate), nullptr);  // the last check-in removes the entry
  EXPECT_EQ(out(t, kRate), 0);

  // While the rate's ring is mapped the entry stays until it is closed.
  uint8_t fake_view = 0;
  t.find(kRate)->view = &fake_view;
  EXPECT_EQ(t.check_in(kRate, 0), S_OK);
  ASSERT_NE(t.find(kRate), nullptr);
  t.drop_unused();
  ASSERT_NE(t.find(kRate), nullptr);
  t.find(kRate)->view = nullptr;
  t.drop_unused();
  EXPECT_EQ(t.find(kRate), nullptr);
}

TEST(RateTable, RatesAndIndexesAreCheckedWhereTheyEnter) {
  UpdateRateTable t;
  for (int32_t rate : {0, -1000, 500, 999, 1500, 1000001}) {
    int32_t i = -1;
    EXPECT_EQ(t.check_out(rate, &i), E_INVALIDARG) << rate;
  }
  for (int32_t given : {-2, -100, kMaxTbtIndex + 1}) {
    int32_t i = given;
    EXPECT_EQ(t.check_out(kRate, &i), E_INVALIDARG) << given;
  }
  EXPECT_EQ(t.check_out(kRate, nullptr), E_INVALIDARG);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(out(t, 1000), 0);
  EXPECT_EQ(out(t, kRate, kMaxTbtIndex), kMaxTbtIndex);
}

TEST(RateTable, SlotCountFollowsTheHighestIndexAndSparesTheLastTwoSlots) {
  // From the sizing rule: 5, 100 and 3 indexes 0 .. n-1 out give 15, 120, 13 slots.
  EXPECT_EQ(slots_for_highest(4), 15);
  EXPECT_EQ(slots_for_highest(99), 120);
  EXPECT_EQ(slots_for_highest(2), 13);
  EXPECT_EQ(slots_for_highest(-1), 10);
  for (int32_t h = 0; h < 5000; ++h) ASSERT_TRUE(zq::tbt::index_usable(slots_for_highest(h), h)) << h;

  // Few indexes in use but a high one: the slots cover the high one.
  UpdateRateTable t;
  for (int i = 0; i < 5; ++i) out(t, kRate);
  out(t, kRate, 200);
  const UpdateRateEntry* e = t.find(kRate);
  EXPECT_EQ(e->used, 6);
  EXPECT_EQ(e->slots_needed(), 201 + 40);
  ASSERT_EQ(t.check_in(kRate, 200), S_OK);
  EXPECT_EQ(t.find(kRate)->slots_needed(), 15);
}

TEST(RateTable, PersistenceMark) {
  EXPECT_EQ(over_persistence_mark(899999.0, 0.5f, 30), S_FALSE);
  EXPECT_EQ(over_persistence_mark(900000.0, 0.5f, 30), S_OK);
  EXPECT_EQ(over_persistence_mark(5e9, 0.5f, 30), S_OK);
  EXPECT_EQ(over_persistence_mark(-1.0, 0.5f, 30), S_FALSE);
  EXPECT_EQ(over_persistence_mark(std::nan(""), 0.5f, 30), S_FALSE);
}

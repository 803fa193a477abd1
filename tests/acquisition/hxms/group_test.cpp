// The drive group over the drive tools' stand-in and the simulated drives:
// access paths and stations, parameter-number items, callbacks into the ring
// (one value per item, missing values held, values at the item's size,
// checked counts and cookies) and the consumer's silence count.
#include <gtest/gtest.h>

#include "tests/acquisition/hxms/hxms_fixture.h"

using namespace hxtest;

namespace {

constexpr LONG k100ms = 100000;
constexpr LONG k1s = 1000000;

std::vector<int> Slots(const std::string& server) {
  std::vector<int> out;
  for (const auto& c : zq::drives::controls().calls())
    if (c.server == server) out.push_back(c.slot);
  return out;
}

int32_t PreparedStation() {
  for (const auto& c : zq::drives::controls().calls())
    if (c.server == "data" && (c.slot == 9 || c.slot == 16 || c.slot == 19)) return c.station;
  return -1;
}

}  // namespace

class HxGroupTest : public HxFixture {};

TEST_F(HxGroupTest, AccessPathsResolveTheirStationAndChooseThePrepareCall) {
  struct Case {
    const char16_t* path;
    bool unknown_5;  // the plant does not know station 5
    HRESULT hr;
    int station;
    int selector;
    int mode;
    std::vector<int> resolver;  // slots asked, in order
    std::vector<int> data;
  };
  const Case cases[] = {
      {u"Dev:Net:0", false, S_OK, 5, 0, 1, {16}, {7, 9}},
      {u"Dev:Net:0:10", false, S_OK, 5, 0, 10, {16}, {7, 16}},
      {u"Dev:Net:3:21", false, S_OK, 13, 3, 21, {16, 17}, {7, 19}},
      {u"Dev2:Net:0", false, S_OK, 7, 0, 1, {16, 11}, {7, 9}},
      {u"Dev:Net:9", false, E_FAIL, -1, 9, 1, {16, 17}, {}},  // no such selector
      {u"Nobody:Net:0", false, E_FAIL, -1, 0, 1, {16, 11}, {}},
      {u"Dev:Net:0", true, E_FAIL, -1, 0, 1, {16, 11}, {}},
      {u"Dev:Net:16", false, E_FAIL, -1, -1, -1, {}, {}},
      {u":Net:1", false, E_FAIL, -1, -1, -1, {}, {}},
      {u"Dev:Net", false, E_FAIL, -1, -1, -1, {}, {}},
      {u"Dev:Net:x", false, E_FAIL, -1, -1, -1, {}, {}},
      {u"Dev:Net:1:2:3", false, E_FAIL, -1, -1, -1, {}, {}},
      {u"Dev:Net:-1", false, E_FAIL, -1, -1, -1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zq::utf16_to_utf8(c.path));
    plant().reset_default();
    if (c.unknown_5) plant().set_unknown(5);
    Group();
    Params({{1}, {2}}, c.path, k100ms);
    MemRing ring(16, 100, 2);
    EXPECT_EQ(group->PreStartTrend(ring.view()), c.hr);
    EXPECT_EQ(group->Station(), c.station);
    EXPECT_EQ(group->Selector(), c.selector);
    EXPECT_EQ(group->StartMode(), c.mode);
    EXPECT_EQ(Slots("resolver"), c.resolver);
    EXPECT_EQ(Slots("data"), c.data);
    EXPECT_EQ(group->Trending(), c.hr == S_OK);
    EXPECT_EQ(group->ConsumerRunning(), c.hr == S_OK);
    if (c.hr == S_OK) {
      EXPECT_EQ(PreparedStation(), c.station);
      // The list the data server got: one entry of the station, the period,
      // flags 10 and the parameter numbers in item order.
      auto list = group->BuildItemList();
      ASSERT_EQ(list->Count(), 1);
      const CHXMSItemEntry* e = list->Entry(0);
      EXPECT_EQ(e->Station(), c.station);
      EXPECT_EQ(e->Period(), 100);
      EXPECT_EQ(e->Flags(), 10);
      ASSERT_EQ(e->Count(), 2);
      EXPECT_EQ(e->GetValue(0), 1);
      EXPECT_EQ(e->GetValue(1), 2);
    }
    group->StopTrend();
    if (c.hr == S_OK) {
      EXPECT_EQ(Slots("data"), (std::vector<int>{7, c.data[1], 8, 13}));
    }
    EXPECT_FALSE(group->Trending());
    EXPECT_FALSE(group->ConsumerRunning());
    group->Shutdown();
    group.reset();
  }
}

TEST_F(HxGroupTest, AResolvedStationIsKeptAcrossRestarts) {
  Group();
  Params({{1}}, u"Dev:Net:3", k100ms);
  PreStart();
  group->StopTrend();
  plant().clear_calls();
  ASSERT_EQ(group->PreStartTrend(mem->view()), S_OK);
  EXPECT_EQ(Slots("resolver"), std::vector<int>{});
  EXPECT_EQ(PreparedStation(), 13);
}

TEST_F(HxGroupTest, ItemNamesMustBeParameterNumbers) {
  Group();
  LONG actual = 0;
  ASSERT_EQ(Insert(NewItem(), Attributes(u"12", 1, 4, 0xFFFFFFFF, u"Dev:Net:0"), k100ms, &actual), S_OK);
  EXPECT_EQ(actual, 100000);  // the packet time is the period from the first item on
  for (const char16_t* name : {u"abc", u"1a", u"-3", u"+3", u" 7", u"7 ", u"2147483648", u"99999999999", u"1.5"}) {
    SCOPED_TRACE(zq::utf16_to_utf8(name));
    TestItem* item = NewItem();
    EXPECT_EQ(Insert(item, Attributes(name, 1, 4, 0xFFFFFFFF, u"Dev:Net:0"), k100ms), ZQ_E_INVALIDITEMNAME);
    EXPECT_EQ(item->tbt_index, -1);
    EXPECT_EQ(item->driver, 0);
  }
  EXPECT_EQ(Insert(NewItem(), Attributes(u"2147483647", 1, 4, 0xFFFFFFFF, u"Dev:Net:0"), k100ms), S_OK);
  int n = 0;
  group->GetItemCount(&n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(group->DriverCount(), 1);
  // Only the two items' columns are out.
  EXPECT_TRUE(cs->out(0));
  EXPECT_TRUE(cs->out(1));
  EXPECT_FALSE(cs->out(2));
}

TEST_F(HxGroupTest, DriveValuesLandOnTheirOwnItemsAndMissingOnesHoldTheirValue) {
  Group();
  // One parameter of each signal kind, and one more ramp.
  const std::vector<int> params{1, 2, 3, 4, 5};
  Params({{1}, {2}, {3}, {4}, {5}}, u"Dev:Net:0", k100ms);
  PreStart();
  ASSERT_EQ(group->SetStartTrend(1), S_OK);
  int callbacks = 0;
  // Once the data server's thread and the consumer wait, the clock moves one
  // period: one callback, one record.
  auto step = [&] {
    ASSERT_TRUE(zq::clock_wait_for_timed_waiters(2));
    zq::clock_advance(100);
    ++callbacks;
    ASSERT_TRUE(plant().wait_for_callbacks(5, uint64_t(callbacks)));
    StoredAll();
    ASSERT_EQ(mem->filled(), callbacks);
  };
  auto expect_good = [&](int32_t record) {
    const double t = mem->time(record);
    for (size_t i = 0; i < params.size(); ++i) {
      const tbt::Entry e = At(record, int(i));
      EXPECT_EQ(e.status, tbt::kStatusGood) << "record " << record << " item " << i;
      EXPECT_EQ(e.as_int(), plant().value(5, params[i], int64_t(t)).value) << "record " << record << " item " << i;
    }
  };
  step();
  step();
  expect_good(0);
  expect_good(1);
  EXPECT_EQ(mem->time(1) - mem->time(0), 100.0);

  // Parameters 2 and 4 give no value for two callbacks: each stays on its
  // own column as a missing sample holding the value of record 1; the
  // others keep their own values.
  plant().set_invalid(5, 2);
  plant().set_invalid(5, 4);
  step();
  step();
  for (int32_t record : {2, 3}) {
    const double t = mem->time(record);
    EXPECT_EQ(mem->countdown(record), 0) << "a record with missing values is complete";
    for (size_t i = 0; i < params.size(); ++i) {
      const tbt::Entry e = At(record, int(i));
      if (params[i] == 2 || params[i] == 4) {
        EXPECT_EQ(e.status, tbt::kStatusMissing) << record << " " << i;
        EXPECT_EQ(e.as_int(), At(1, int(i)).as_int()) << record << " " << i;
      } else {
        EXPECT_EQ(e.status, tbt::kStatusGood) << record << " " << i;
        EXPECT_EQ(e.as_int(), plant().value(5, params[i], int64_t(t)).value) << record << " " << i;
      }
    }
  }
  plant().clear_faults();
  step();
  expect_good(4);
  group->StopTrend();
  EXPECT_EQ(mem->filled(), 5);
}

TEST_F(HxGroupTest, ValuesAreStoredAtTheItemsSize) {
  Group();
  Params({{1, 1, 1}, {2, 1, 2}, {3, 1, 4}, {4, 3, 2}, {5, 1, 1}, {6, 3, 1}}, u"Dev:Net:0", k100ms);
  PreStart();
  Callback({{0, 0x12345678}, {0, 0x12345678}, {0, 0x12345678}, {0, -2}, {0, 0xF0}, {0, -1}});
  StoredAll();
  ASSERT_EQ(mem->filled(), 1);
  EXPECT_EQ(At(0, 0).as_int(), 0x78);
  EXPECT_EQ(At(0, 1).as_int(), 0x5678);
  EXPECT_EQ(At(0, 2).as_int(), 0x12345678);
  EXPECT_EQ(At(0, 3).as_int(), 0xFFFE);  // unsigned 16 bits
  EXPECT_EQ(At(0, 4).as_int(), -16);     // signed 8 bits
  EXPECT_EQ(At(0, 5).as_int(), 0xFF);    // unsigned 8 bits
  EXPECT_EQ(At(0, 3).type, 3);
}

TEST_F(HxGroupTest, CallbackCountsEntriesAndCookiesAreChecked) {
  Group();
  Params({{1}, {2}, {3}}, u"Dev:Net:0", k100ms);
  PreStart();
  Callback({{0, 10}, {0, 20}, {0, 30}});
  StoredAll();
  ASSERT_EQ(mem->filled(), 1);

  // Nothing of these reaches the ring: no count, a negative one, no
  // entries, every entry without a value, another group's driver, a cookie
  // of another kind.
  zq::clock_advance(100);
  Callback({{0, 1}, {0, 2}, {0, 3}}, 0);
  Callback({{0, 1}, {0, 2}, {0, 3}}, -5);
  Callback({}, 3);
  Callback({{-1, 1}, {-1, 2}, {-1, 3}});
  structTrendDriver foreign;
  Callback({{0, 1}, {0, 2}, {0, 3}}, 3, &foreign);
  {
    std::vector<BYTE> bytes = Entries({{0, 1}, {0, 2}, {0, 3}});
    CZqTrendHXMSGroupMFC::CallbackCookie cookie{0x1234, group.get(), group->Driver(0)};
    CZqTrendHXMSGroupMFC::DataCallback(nullptr, 5, 100, 1, &cookie, 3, bytes.data());
    CZqTrendHXMSGroupMFC::DataCallback(nullptr, 5, 100, 1, nullptr, 3, bytes.data());
  }

  // More entries than items: the items' own entries are read, the rest not.
  zq::clock_advance(100);
  Callback({{0, 11}, {0, 21}, {0, 31}, {0, 41}, {0, 51}});
  // Fewer entries than items: the items without an entry are missing.
  zq::clock_advance(100);
  Callback({{0, 12}, {-1, 0}}, 2);
  StoredAll();
  ASSERT_EQ(mem->filled(), 4);

  // Record 1 (the time of the refused callbacks) was filled as a gap: missing
  // samples holding record 0's values.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(At(1, i).status, tbt::kStatusMissing) << i;
    EXPECT_EQ(At(1, i).as_int(), 10 * (i + 1)) << i;
  }
  EXPECT_EQ(At(2, 0).as_int(), 11);
  EXPECT_EQ(At(2, 1).as_int(), 21);
  EXPECT_EQ(At(2, 2).as_int(), 31);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(At(2, i).status, tbt::kStatusGood) << i;
  EXPECT_EQ(At(3, 0).status, tbt::kStatusGood);
  EXPECT_EQ(At(3, 0).as_int(), 12);
  EXPECT_EQ(At(3, 1).status, tbt::kStatusMissing);
  EXPECT_EQ(At(3, 1).as_int(), 21);
  EXPECT_EQ(At(3, 2).status, tbt::kStatusMissing);
  EXPECT_EQ(At(3, 2).as_int(), 31);
}

TEST_F(HxGroupTest, SilenceWritesNoCommunicationRecordsEveryPeriodPlusThreeSeconds) {
  Group();
  Params({{1}, {2}}, u"Dev:Net:0", k1s);
  PreStart();
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));  // the consumer waits
  // A callback a second after the last one; returns once the consumer took
  // it and waits again.
  int callbacks = 0;
  auto callback = [&](int32_t a, int32_t b) {
    if (callbacks > 0) zq::clock_advance(1000);
    Callback({{0, a}, {0, b}});
    ++callbacks;
    ASSERT_TRUE(eventually([&] { return group->signalled_rounds.load() == callbacks; }));
    ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
  };
  for (int k = 0; k < 3; ++k) callback(100 + k, 200 + k);
  ASSERT_EQ(mem->filled(), 3);
  EXPECT_FALSE(group->CommunicationLost());

  // Silence: every 500 ms a round counts it; the ninth (4500 ms > 1000 + 3000)
  // writes no-communication records up to now, and the count starts again.
  const int silent = group->silent_rounds.load();
  std::vector<int32_t> filled{3};
  for (int k = 1; k <= 18; ++k) {
    zq::clock_advance(500);
    ASSERT_TRUE(eventually([&] { return group->silent_rounds.load() == silent + k; }));
    ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
    filled.push_back(mem->filled());
    EXPECT_TRUE(group->CommunicationLost());
  }
  for (size_t k = 1; k <= 18; ++k) {
    if (k == 9 || k == 18)
      EXPECT_GT(filled[k], filled[k - 1]) << "round " << k;
    else
      EXPECT_EQ(filled[k], filled[k - 1]) << "round " << k;
  }
  // The new records: no communication, holding the last values, on the grid.
  for (int32_t r = 3; r < mem->filled(); ++r) {
    EXPECT_EQ(mem->time(r) - mem->time(r - 1), 1000.0) << r;
    EXPECT_EQ(At(r, 0).status, tbt::kStatusNoCommunication) << r;
    EXPECT_EQ(At(r, 0).as_int(), 102) << r;
    EXPECT_EQ(At(r, 1).as_int(), 202) << r;
  }

  // The drive answers again: good records follow.
  const int32_t lost = mem->filled();
  zq::clock_advance(500);
  for (int k = 0; k < 3; ++k) callback(300 + k, 400 + k);
  EXPECT_FALSE(group->CommunicationLost());
  const int32_t newest = mem->newest();
  EXPECT_GT(mem->filled(), lost);
  EXPECT_EQ(At(newest, 0).status, tbt::kStatusGood);
  EXPECT_EQ(At(newest, 0).as_int(), 302);
  EXPECT_EQ(At(newest, 1).as_int(), 402);
  for (int32_t r = 1; r < mem->filled(); ++r) EXPECT_EQ(mem->time(r) - mem->time(r - 1), 1000.0) << r;
}

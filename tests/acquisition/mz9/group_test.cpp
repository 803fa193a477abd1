// The file-based group: items and drivers, the poll cycle against the
// simulated controller's tables into a ring, failed reads, reconnects, the
// directory and the lateness compensation, on the test clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>

#include "formats/pccc_wire.h"
#include "tests/acquisition/mz9/mz9_fixture.h"

namespace {

using bgtest::Attributes;
using bgtest::LockForTest;
using bgtest::MemRing;
using bgtest::TestItem;
using mz9test::Mz9Group;
namespace mz9 = zq::mz9;
namespace tbt = zq::tbt;

constexpr int kPeriod = 100;

class Mz9GroupTest : public bgtest::GroupFixture<Mz9Group> {
 protected:
  void TearDown() override {
    if (group) group->StopTrend();
    bgtest::GroupFixture<Mz9Group>::TearDown();
    zq::clock_set_auto_grace_ms(50);
    zq::clock_use_real();
  }
  Mz9Group& Named() { return Group(u"MZ9Group00001"); }
  // Inserts the names (data type: signed, or float for F files); their items.
  std::vector<TestItem*> Add(std::initializer_list<const char16_t*> names) {
    std::vector<TestItem*> out;
    for (const char16_t* n : names) {
      TestItem* it = NewItem();
      const bool f = n[0] == u'F';
      EXPECT_EQ(Insert(it, Attributes(n, f ? zq::kDataTypeFloat : zq::kDataTypeSigned)), S_OK);
      out.push_back(it);
    }
    return out;
  }
  // Runs the poll thread on the test clock until `ms` more have passed:
  // every wait moves the clock by itself (plus jitter), every gap between
  // reads too (auto-advance), the reads take `read_ms` each.
  void Run(
      MemRing& ring, int64_t ms, std::function<int()> jitter = [] { return 0; }) {
    group->wait_jitter = std::move(jitter);
    group->run_until_ms = zq::clock_unix_ms() + ms;
    ASSERT_EQ(group->PreStartTrend(ring.view()), S_OK);
    ASSERT_EQ(group->SetStartTrend(1), S_OK);
    group->go = true;
    // The poll thread's last cycle is over and the consumer has stored it.
    // Every cycle reads the simulated controller over a socket, so a busy
    // machine may take minutes of real time for the run: it fails only when
    // the test clock stands still for a minute (the poll thread is stuck).
    // The group stops either way, before the caller's ring goes.
    bool stored = false;
    int64_t seen = zq::clock_unix_ms();
    auto moved = std::chrono::steady_clock::now();
    zqtest::eventually(
        [&] {
          stored = group->parked.load() && group->QueuedSamples() == 0;
          const auto now = std::chrono::steady_clock::now();
          if (const int64_t t = zq::clock_unix_ms(); t != seen) {
            seen = t;
            moved = now;
          }
          return stored || now - moved > std::chrono::minutes(1);
        },
        INT32_MAX, std::chrono::milliseconds(1));
    EXPECT_EQ(group->StopTrend(), S_OK);
    ASSERT_TRUE(stored) << "the test clock stood still for a minute at " << seen;
  }
  void SetUp() override {
    bgtest::GroupFixture<Mz9Group>::SetUp();
    // Sleeps move the clock; no wait moves it on its own.
    zq::clock_set_auto_advance();
    zq::clock_set_auto_grace_ms(600000);
  }
};

TEST_F(Mz9GroupTest, ItemsSortIntoDriversPerDataFile) {
  Mz9Group& g = Named();
  Add({u"N7:5", u"N9:0", u"N7:0/3", u"n7:0", u"T4:1.ACC", u"N7:0/99"});
  ASSERT_EQ(g.DriverCount(), 3);
  std::vector<std::u16string> n7;
  for (const auto& it : g.Driver(0)->items) n7.emplace_back(it->name.View());
  EXPECT_EQ(n7, (std::vector<std::u16string>{u"n7:0", u"N7:0/3", u"N7:0/99", u"N7:5"}));
  EXPECT_EQ(g.Driver(0)->items[1]->family_int3, 3);
  EXPECT_EQ(g.Driver(1)->items[0]->name.View(), u"N9:0");
}

TEST_F(Mz9GroupTest, AddressesTheGroupCannotReadAreRefused) {
  Mz9Group& g = Named();
  Add({u"N7:0"});
  for (const char16_t* bad : {u"N7:0/32", u"N7:0/40", u"N7:x", u"N7", u"X7:0"}) {
    TestItem* it = NewItem();
    EXPECT_EQ(Insert(it, Attributes(bad)), ZQ_HR(0x8004F012)) << g.GetAccessPath().Length();
    // Nothing of it stays: its column is checked in, it has no driver.
    EXPECT_EQ(it->driver, 0);
    EXPECT_FALSE(cs->out(it->tbt_index));
  }
  int count = 0;
  g.GetItemCount(&count);
  EXPECT_EQ(count, 1);
}

// Reads of one cycle: the items' values as the simulated controller held
// them when each read was served (the reads of a cycle are 3 ms apart).
TEST_F(Mz9GroupTest, SamplesEqualTheSimulatedTablesAt100Ms) {
  Mz9Group& g = Named();
  const std::vector<const char16_t*> names = {u"N7:0",     u"N7:1",    u"N7:6", u"N7:6/2", u"T4:0.ACC", u"T4:0.PRE",
                                              u"T4:3.ACC", u"T4:2.DN", u"F8:0", u"F8:4",   u"B3:0/1",   u"C5:2.ACC"};
  std::vector<TestItem*> items;
  for (const char16_t* n : names) items.push_back(Add({n})[0]);
  MemRing ring(16, 100, int32_t(names.size()));
  const double t0 = double(zq::clock_unix_ms());
  Run(ring, 30 * kPeriod);

  // Each item's read: its place among the reads of a cycle.
  std::map<std::u16string, int> read_index;
  int reads = 0;
  for (int d = 0; d < g.DriverCount(); ++d) {
    const auto plan = g.ReadsOf(d);
    for (const auto& r : plan) {
      for (size_t k = r.first; k <= r.last; ++k) read_index[std::u16string(g.Driver(d)->items[k]->name.View())] = reads;
      ++reads;
    }
  }
  const int32_t filled = ring.filled();
  ASSERT_GE(filled, 25);
  LockForTest lock(ring.ring);
  for (int32_t rec = 0; rec < filled; ++rec) {
    int32_t countdown = -1;
    ASSERT_TRUE(ring.ring.countdown(rec, &countdown));
    ASSERT_EQ(countdown, 0) << rec;
    double t = 0;
    ring.ring.record_time(rec, &t);
    ASSERT_EQ(std::fmod(t - t0, kPeriod), 0.0) << rec;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::u16string name(names[i]);
      const std::string ascii(name.begin(), name.end());
      mz9::Address a;
      ASSERT_TRUE(mz9::ParseUsableAddress(name, &a));
      const int64_t served = int64_t(t) + 3 * read_index[name];
      auto want = g.plc().read(a.has_bit() ? ascii.substr(0, ascii.find('/')) : ascii, 1, served);
      ASSERT_TRUE(want) << ascii;
      tbt::Entry e{};
      ASSERT_TRUE(ring.ring.entry(rec, items[i]->tbt_index, &e));
      ASSERT_EQ(e.status, 0) << ascii << " record " << rec;
      int32_t v = 0;
      if (want->size() == 4) {
        std::memcpy(&v, want->data(), 4);
      } else {
        v = int16_t(uint16_t((*want)[0] | (*want)[1] << 8));
      }
      const int32_t got = e.as_int();
      if (a.has_bit()) {
        EXPECT_EQ(got != 0, ((v >> a.bit) & 1) != 0) << ascii << " record " << rec;
      } else if (!a.member.empty() && MZ9FindMember(a.file_type, a.member)->dwMask != kMZ9WholeUnit) {
        EXPECT_EQ(got != 0, v != 0) << ascii << " record " << rec;
      } else {
        EXPECT_EQ(got, v) << ascii << " record " << rec;
      }
    }
  }
  // The header: the read cycles counted, the poll period and the last cycle's length.
  EXPECT_GE(ring.ring.group_counter(), uint32_t(filled));
  EXPECT_EQ(ring.ring.poll_period_ms(), uint32_t(kPeriod));
  EXPECT_EQ(ring.ring.last_read(), uint32_t(3 * (reads - 1)));
}

// A read that fails in the middle of a cycle: its items are missing samples
// holding their previous values; the other reads' items are good; the
// connection is kept (the cycle's last read worked).
TEST_F(Mz9GroupTest, ReadFailingMidCycleGivesMissingSamplesNeverZeros) {
  Mz9Group& g = Named();
  auto items = Add({u"N7:0", u"N9:1", u"F8:1"});  // three drivers, three reads per cycle
  ASSERT_EQ(g.DriverCount(), 3);
  MemRing ring(8, 100, 3);
  // Cycle 5's second read (N9) fails.
  g.fault = [](uint64_t n, std::span<const uint8_t>) -> HRESULT {
    return n == 5 * 3 + 1 ? ZQ_HR(0x80042501) : S_FALSE;
  };
  Run(ring, 20 * kPeriod);
  EXPECT_FALSE(g.CommunicationLost());
  LockForTest lock(ring.ring);
  const int32_t filled = ring.ring.filled();
  ASSERT_GE(filled, 15);
  int missing = 0;
  for (int32_t rec = 0; rec < filled; ++rec) {
    for (TestItem* it : items) {
      tbt::Entry e{};
      ASSERT_TRUE(ring.ring.entry(rec, it->tbt_index, &e));
      if (it == items[1] && e.status == 1) {
        ++missing;
        tbt::Entry before{};
        ASSERT_TRUE(ring.ring.entry(rec - 1, it->tbt_index, &before));
        EXPECT_EQ(e.raw, before.raw) << "the previous value, not 0";
      } else {
        EXPECT_EQ(e.status, 0) << rec;
      }
    }
  }
  EXPECT_EQ(missing, 1);
  EXPECT_GE(g.Cycles(), 15u);
}

// A reply that comes long after its request (a slow device, a retried
// exchange): the value it holds is of a later time than its cycle's, so the
// record of that time is not good; every good record holds the value of its
// own time.
TEST_F(Mz9GroupTest, ValueAnsweredMoreThanAPeriodLateIsNotGoodAtItsCycleTime) {
  Mz9Group& g = Named();
  auto items = Add({u"C5:0.ACC"});  // a counter: each period's value differs
  MemRing ring(4, 200, 1);
  // The 11th read is answered 15 periods after it was sent, with the value
  // of then.
  g.before_reply = [&g] {
    if (g.requests.load() == 11) zq::clock_advance(15 * kPeriod);
  };
  const double t0 = double(zq::clock_unix_ms());
  Run(ring, 40 * kPeriod);
  LockForTest lock(ring.ring);
  const int32_t filled = ring.ring.filled();
  ASSERT_GE(filled, 35);
  int good = 0, missing = 0;
  for (int32_t rec = 0; rec < filled; ++rec) {
    double t = 0;
    ASSERT_TRUE(ring.ring.record_time(rec, &t));
    tbt::Entry e{};
    ASSERT_TRUE(ring.ring.entry(rec, items[0]->tbt_index, &e));
    if (e.status != 0) {
      ASSERT_EQ(e.status, 1) << rec;
      ++missing;
      continue;
    }
    ++good;
    // Read within the period of its record (a cycle after a late one starts
    // off the grid, and is filed under the grid time before it).
    bool of_its_time = false;
    for (int64_t at = int64_t(t); at < int64_t(t) + kPeriod && !of_its_time; ++at) {
      const auto want = g.plc().read("C5:0.ACC", 1, at);
      ASSERT_TRUE(want);
      of_its_time = e.as_int() == int16_t(uint16_t((*want)[0] | (*want)[1] << 8));
    }
    ASSERT_TRUE(of_its_time) << "record " << rec << " at +" << t - t0 << " ms holds the value of another time";
  }
  EXPECT_GE(missing, 15);
  EXPECT_GE(good, 20);
}

// The last read of a cycle failing: the connection is closed and opened
// again; the records of the cycles without values are not good records, and
// good records follow by themselves.
TEST_F(Mz9GroupTest, FailedCycleReconnectsAndMarksTheGap) {
  Mz9Group& g = Named();
  auto items = Add({u"N7:0", u"N7:1"});
  MemRing ring(4, 200, 2);
  std::atomic<int> failures{0};
  std::atomic<int> opens{0};
  // Requests 10 to 13 time out (the first of a cycle is retried once): two
  // cycles fail, each followed by a reconnect.
  g.fault = [&](uint64_t n, std::span<const uint8_t>) -> HRESULT {
    if (n >= 10 && n < 14) {
      ++failures;
      return ZQ_HR(0x8004250D);
    }
    return S_FALSE;
  };
  g.on_open = [&] { ++opens; };
  Run(ring, 40 * kPeriod);
  EXPECT_EQ(failures.load(), 4);
  EXPECT_EQ(opens.load(), 3) << "the start and two reconnects";
  EXPECT_FALSE(g.Reconnecting());
  LockForTest lock(ring.ring);
  const int32_t filled = ring.ring.filled();
  ASSERT_GE(filled, 35);
  std::vector<int32_t> not_good;
  for (int32_t rec = 0; rec < filled; ++rec) {
    for (TestItem* it : items) {
      tbt::Entry e{};
      ASSERT_TRUE(ring.ring.entry(rec, it->tbt_index, &e));
      if (e.status != 0 && it == items[0]) not_good.push_back(rec);
      if (e.status != 0) {
        EXPECT_TRUE(e.status == 1 || e.status == 2) << rec;
      }
    }
  }
  // One run of records without values, where the failed cycles and the
  // reconnects were, with good records on both sides.
  ASSERT_GE(not_good.size(), 4u);
  ASSERT_LE(not_good.size(), 7u);
  EXPECT_EQ(not_good.back() - not_good.front() + 1, int32_t(not_good.size()));
  EXPECT_GT(not_good.front(), 5);
  EXPECT_LT(not_good.back(), filled - 5);
  EXPECT_TRUE(std::any_of(cs->log.begin(), cs->log.end(), [](const auto& e) { return e.code == ZQ_HR(0x8004250D); }));
}

TEST_F(Mz9GroupTest, DirectoryListsTheControllersFiles) {
  zq::clock_set_manual();
  Mz9Group& g = Named();
  CBstr text;
  ASSERT_EQ(g.GetDataTable(text), S_OK);
  // The plant's files, each followed by its element count.
  std::u16string want;
  const std::pair<const char16_t*, char16_t> files[] = {{u"O0,", 4},  {u"I1,", 4},  {u"S2,", 16}, {u"B3,", 8},
                                                        {u"T4,", 10}, {u"C5,", 10}, {u"R6,", 4},  {u"N7,", 20},
                                                        {u"F8,", 10}, {u"N9,", 10}, {u"D10,", 4}};
  for (const auto& [name, count] : files) {
    want += name;
    want += count;
  }
  EXPECT_EQ(std::u16string(text.View()), want);
  EXPECT_FALSE(g.opened.load()) << "the connection is closed again";
  EXPECT_EQ(g.PacketTimeMs(), 0);

  // The first time-out of a listing is retried; a later one skips its entry.
  g.fault = [](uint64_t n, std::span<const uint8_t>) -> HRESULT {
    return n == 12 || n == 14 || n == 21 ? ZQ_HR(0x8004250D) : S_FALSE;
  };
  ASSERT_EQ(g.GetDataTable(text), S_OK);
  // Requests 12 (retried as 13), 14 (file 0) and 21 (file 7) time out.
  std::u16string skipped = want;
  skipped.erase(skipped.find(u"O0,"), 4);
  skipped.erase(skipped.find(u"N7,"), 4);
  EXPECT_EQ(std::u16string(text.View()), skipped);
  // A failed reply ends the listing with an empty text.
  g.fault = [base = g.requests.load()](uint64_t n, std::span<const uint8_t>) -> HRESULT {
    return n == base + 3 ? ZQ_HR(0x80042501) : S_FALSE;
  };
  ASSERT_EQ(g.GetDataTable(text), S_OK);
  EXPECT_EQ(text.Length(), 0);
}

// While trending, a listing goes over the trend's connection and leaves it
// open.
TEST_F(Mz9GroupTest, ListingWhileTrendingKeepsTheConnection) {
  Mz9Group& g = Named();
  Add({u"N7:0"});
  MemRing ring(4, 100, 1);
  g.wait_jitter = [] { return 0; };
  g.run_until_ms = zq::clock_unix_ms() + 5 * kPeriod;
  ASSERT_EQ(g.PreStartTrend(ring.view()), S_OK);
  ASSERT_EQ(g.SetStartTrend(1), S_OK);
  g.go = true;
  ASSERT_TRUE(zqtest::eventually([&] { return g.parked.load(); }));
  ASSERT_TRUE(g.Trending());
  CBstr text;
  ASSERT_EQ(g.GetDataTable(text), S_OK);
  EXPECT_EQ(text.View().substr(0, 3), u"O0,");
  EXPECT_TRUE(g.opened.load()) << "the trend's connection stays open";
  ASSERT_EQ(g.StopTrend(), S_OK);
  EXPECT_FALSE(g.opened.load());
}

TEST(Mz9PollTiming, WakeUpLatenessIsTakenFromTheNextWait) {
  struct Step {
    double start;  // of the cycle
    double length;
    int wait;  // expected
  };
  // Period 100: a cycle of 20 ms waits 80; waking 7 ms late shortens the
  // next wait by 7; a cycle longer than the period waits 1 ms and its
  // overrun is taken from the later waits.
  Mz9PollTiming t(100);
  const Step steps[] = {{0, 20, 80}, {107, 20, 73}, {200, 150, 1}, {351, 10, 39}, {400, 10, 90}};
  for (const Step& s : steps) {
    t.Begin(s.start);
    EXPECT_EQ(t.End(s.start, s.start + s.length), s.wait) << s.start;
  }
}

// Three minutes of cycles at 100 ms whose wake-ups come up to 40 ms late and
// whose reads take up to 60 ms: every cycle starts within one period of its
// place on the grid, none is lost.
TEST_F(Mz9GroupTest, LatenessCompensationKeepsThePeriodOverThreeMinutes) {
  Mz9Group& g = Named();
  Add({u"N7:0", u"F8:0"});
  MemRing ring(4, 2000, 2);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> late(0, 40);
  std::uniform_int_distribution<int> read(0, 30);
  g.before_reply = [&] { zq::clock_advance(uint64_t(read(rng))); };
  Run(ring, 3 * 60000, [&] { return late(rng); });
  ASSERT_GT(g.cycle_starts.size(), 100u);
  const double first = g.cycle_starts.front();
  const size_t n = g.cycle_starts.size();
  for (size_t k = 0; k < n; ++k) {
    const double offset = g.cycle_starts[k] - (first + double(k) * kPeriod);
    ASSERT_GE(offset, 0.0) << k;
    ASSERT_LT(offset, kPeriod) << k;
  }
  EXPECT_GE(n, size_t(3 * 60000 / kPeriod) - 2);
  // Every period has its complete record.
  LockForTest lock(ring.ring);
  EXPECT_GE(ring.ring.filled(), int32_t(n) - 1);
}

}  // namespace

// The tag-based group against a simulated controller: request-path sizes
// and budgets, the entries of array runs (also after removals), trending on
// a ring in memory with values equal to the controller's signals, an empty
// group, the overflow mark, and a dropped connection (also with a packet
// still waiting for the consumer thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/utf.h"
#include "support/zqerrors.h"
#include "tests/acquisition/wkto/wkto_fixture.h"

namespace {

using namespace wktest;
constexpr LONG kRate10 = 10000;
constexpr double kPeriod = 10.0;

class WkFixture : public bgtest::GroupFixture<WkGroup> {
 protected:
  void SetUp() override {
    GroupFixture::SetUp();
    plant_ = std::make_unique<Plant>();
    ASSERT_TRUE(plant_->loaded());
    Group(u"WkTOGroup00001");
  }
  void TearDown() override {
    if (group) group->Shutdown();
    GroupFixture::TearDown();
    plant_.reset();
  }
  struct Tag {
    std::u16string name;
    int type = 1;
    int size = 4;
  };
  std::vector<TestItem*> Tags(const std::vector<Tag>& tags, LONG rate = kRate10) {
    std::vector<TestItem*> out;
    for (const Tag& t : tags) {
      TestItem* it = NewItem();
      EXPECT_EQ(Insert(it, Attributes(t.name, t.type, t.size, 0xFFFFFFFF, kAccessPath), rate), S_OK)
          << zq::utf16_to_utf8(t.name);
      out.push_back(it);
    }
    return out;
  }
  // Started on a ring in memory; the poll thread has started the trend object.
  void Start(int32_t records = 400) {
    int n = 0;
    group->GetItemCount(&n);
    LONG rate = 0;
    group->GetRequestedUpdateRate(&rate);
    mem = std::make_unique<MemRing>(std::max(n, 1) + 4, records, n, rate);
    ASSERT_EQ(group->PreStartTrend(mem->view()), S_OK);
    ASSERT_EQ(group->SetStartTrend(1), S_OK);
    Run(10);  // the poll thread's first, short wait: then it starts the trend object
  }
  // ms of the test clock, 10 ms (one period) at a time, each step once the
  // group's poll thread waits for its next cycle: every request the group
  // makes sees the clock stand still, and every time it reads lies on the
  // sample grid.
  void Step(int ms) {
    for (int i = 0; i < (ms + 9) / 10; ++i) {
      ASSERT_TRUE(Idle()) << "the poll thread does not come back to its wait";
      zq::clock_advance(10);
    }
  }
  // The same, then the poll thread waits and every packet read is stored.
  void Run(int ms) {
    Step(ms);
    ASSERT_TRUE(Idle());
    ASSERT_TRUE(zqtest::eventually([&] { return group->QueuedSamples() == 0; }));
  }
  // The group's poll thread waits for its next cycle.
  bool Idle() {
    return PollThreadsIdle(1, [](bool unexpired) { return CZqTrendWkTOGroupMFC::PollThreadsWaiting(unexpired); });
  }

  // Three reads in a row come late_ms after they were due.
  void LatePolls(int poll, int late_ms) {
    for (int late = 0; late < 3; ++late) {
      // Right after a read: the next one is due a poll period from now.
      const auto cycles = group->ReadCycles();
      for (int step = 0; step < poll / 10 + 2 && group->ReadCycles() == cycles; ++step) {
        Step(10);
        ASSERT_TRUE(Idle());
      }
      ASSERT_NE(group->ReadCycles(), cycles);
      ASSERT_TRUE(Idle());
      zq::clock_advance(poll + late_ms);
    }
  }
  // No overflow was logged, and the records follow each other a period
  // apart, complete, each item (every stride-th checked) with its Profile
  // element's value at the record's time.
  void ExpectProfileRecords(const std::vector<TestItem*>& items, double period, size_t stride) {
    EXPECT_TRUE(std::none_of(cs->log.begin(), cs->log.end(), [](const auto& e) { return e.ids == 328; }))
        << "Trend Buffer is Overflowed: " << Describe();
    t0_ = mem->time(0);
    const std::vector<int> columns = Columns(items);
    for (int32_t k = 0; k < mem->filled(); ++k) {
      const double t = mem->time(k);
      ASSERT_EQ(t, t0_ + period * k) << "no sample lost before record " << k;
      ASSERT_EQ(mem->countdown(k), 0) << k;
      for (size_t i = 0; i < columns.size(); i += stride) {
        const tbt::Entry e = mem->entry(k, columns[i]);
        ASSERT_EQ(e.status, tbt::kStatusGood) << k << " " << i;
        ASSERT_EQ(e.raw, TagValue(*plant_->tags(), "Profile", int64_t(t), 4 * i)) << k << " " << i;
      }
    }
  }

  std::string Describe() const {
    std::string s = "cycles " + std::to_string(group->ReadCycles()) + ", log:";
    for (const auto& e : cs->log) s += " " + std::to_string(e.ids) + "/" + std::to_string(uint32_t(e.code));
    return s;
  }
  // The column of each item, in insertion order.
  std::vector<int> Columns(const std::vector<TestItem*>& items) const {
    std::vector<int> out;
    for (auto* it : items) out.push_back(it->tbt_index);
    return out;
  }

  std::unique_ptr<Plant> plant_;
  std::unique_ptr<MemRing> mem;
  double t0_ = 0;
};

TEST_F(WkFixture, RequestPathSizesAndArrayRunsPerDriveType) {
  struct Case {
    const char* what;
    LONG type2;
    std::vector<std::u16string> names;
    std::vector<int> lengths;
  };
  const Case cases[] = {
      // Count: 1 + 5 + 1 + 2 = 9, even 10, + 2; Profile[3]: 1 + 10 + 2 = 13,
      // even 14, + 2; Profile[4] continues the run; Line[300].Speed: 1 + 6 +
      // 4 + 8 = 19, even 20, + 2.
      {"type 2", 1, {u"Count", u"Profile[3]", u"Profile[4]", u"Line[300].Speed"}, {12, 16, 0, 22}},
      {"type 1: four more bytes, no runs", 0, {u"Count", u"Profile[3]", u"Profile[4]"}, {14, 18, 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Group(u"WkTOGroup00002");
    group->SetDriveType(c.type2);
    std::vector<Tag> tags;
    for (const auto& n : c.names) tags.push_back({n});
    Tags(tags);
    ASSERT_EQ(group->DriverCount(), 1);
    const auto& items = group->Driver(0)->items;
    ASSERT_EQ(items.size(), c.lengths.size());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]->request_path_length, c.lengths[i]) << i;
    group->Shutdown();
  }
}

TEST_F(WkFixture, BudgetsFillTheGroup) {
  // 10 ms: 55 items of four bytes.
  std::vector<Tag> tags;
  for (int i = 0; i < 55; ++i) tags.push_back({u"Profile[" + zq::utf8_to_utf16(std::to_string(2 * i)) + u"]"});
  Tags(tags);
  EXPECT_EQ(group->TagItemBudget(), 55);
  EXPECT_TRUE(group->GroupFull());
  EXPECT_EQ(group->PacketTime(), 10);
  LONG actual = 0;
  EXPECT_EQ(Insert(NewItem(), Attributes(u"Count", 1, 4, 0xFFFFFFFF, kAccessPath), kRate10, &actual),
            ZQ_E_TRENDGROUPFULL);
  int n = 0;
  group->GetItemCount(&n);
  EXPECT_EQ(n, 55);
}

TEST_F(WkFixture, RunsAreBuiltFromTheNamesAfterRemovals) {
  std::vector<TestItem*> items =
      Tags({{u"Profile[0]"}, {u"Profile[1]"}, {u"Profile[2]"}, {u"Profile[3]"}, {u"Count"}, {u"Profile[4]"}});
  auto entries = [&] {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& e : group->BuildEntries(*group->Driver(0))) out.push_back({e.name.ToUtf8(), e.length});
    return out;
  };
  using E = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(entries(), (E{{"Profile[0]", 16}, {"Count", 4}, {"Profile[4]", 4}}));
  CBstr code(GetAccessCode());
  LONG actual = 0;
  // A member in the middle leaves: the run splits, nobody reads its value.
  ASSERT_EQ(group->RemoveItem(code, &actual, items[1]), S_OK);
  EXPECT_EQ(entries(), (E{{"Profile[0]", 4}, {"Profile[2]", 8}, {"Count", 4}, {"Profile[4]", 4}}));
  // The first leaves: the next one starts an entry of its own.
  ASSERT_EQ(group->RemoveItem(code, &actual, items[0]), S_OK);
  EXPECT_EQ(entries(), (E{{"Profile[2]", 8}, {"Count", 4}, {"Profile[4]", 4}}));
}

TEST_F(WkFixture, TrendsTagsWithTheControllersValues) {
  std::vector<TestItem*> items = Tags(
      {{u"Count"}, {u"Level", 1, 2}, {u"Temp"}, {u"Profile[7]"}, {u"Profile[8]"}, {u"Profile[9]"}, {u"Line[1].Speed"}});
  // A run member leaves before the start: the values stay each item's own.
  CBstr code(GetAccessCode());
  LONG actual = 0;
  ASSERT_EQ(group->RemoveItem(code, &actual, items[4]), S_OK);
  items.erase(items.begin() + 4);
  Start();
  ASSERT_NE(group->TrendInstance(), 0u);
  EXPECT_EQ(plant_->trend()->instance_count(), 1u);
  const int poll = group->PollPeriodMs();
  EXPECT_EQ(poll, 300 + 10 * int(group->TrendInstance()));
  Run(3 * poll + 5);
  ASSERT_GE(mem->filled(), 3 * poll / 10 - 1) << Describe();
  t0_ = mem->time(0);
  const std::vector<int> columns = Columns(items);
  auto& tags = *plant_->tags();
  for (int32_t k = 0; k < mem->filled(); ++k) {
    const double t = mem->time(k);
    ASSERT_EQ(t, t0_ + kPeriod * k) << k;
    ASSERT_EQ(mem->countdown(k), 0) << k;
    const int64_t at = int64_t(t);
    const uint32_t want[] = {TagValue(tags, "Count", at),          TagValue(tags, "Level", at, 0, 2),
                             TagValue(tags, "Temp", at),           TagValue(tags, "Profile", at, 7 * 4),
                             TagValue(tags, "Profile", at, 9 * 4), TagValue(tags, "Line", at, 16)};
    for (size_t i = 0; i < columns.size(); ++i) {
      const tbt::Entry e = mem->entry(k, columns[i]);
      ASSERT_EQ(e.status, tbt::kStatusGood) << k << " " << i;
      ASSERT_EQ(e.raw, want[i]) << k << " " << i;
    }
  }
  // The ring counts the read cycles. Each cycle's figure goes into the ring
  // header when the header's spin word is free; while another thread holds it
  // the figure waits for the next cycle, so the header may lag behind.
  const uint32_t cycles = group->ReadCycles();
  EXPECT_GE(cycles, 3u) << "read cycles";
  EXPECT_GE(mem->ring.group_counter(), 1u) << "read cycles";
  EXPECT_LE(mem->ring.group_counter(), cycles) << "read cycles";
  ASSERT_EQ(group->StopTrend(), S_OK);
  EXPECT_FALSE(group->PollRunning());
  EXPECT_EQ(plant_->trend()->instance_count(), 0u) << "stopped, drivers removed, instance deleted";
  EXPECT_EQ(group->PacketServer(), nullptr);
}

// A controller that counts its allocation in bytes holds 18 samples of a
// full group at 10 ms (55 tags): a poll every 300 ms and
// more would overflow it each time, so the group polls when it is half full,
// and a poll that comes 80 ms late (a busy machine) loses nothing either.
TEST_F(WkFixture, PollComesBeforeTheControllersBufferOverflows) {
  plant_->trend()->set_allocation_unit(1);
  std::vector<Tag> tags;
  for (int k = 0; k < 55; ++k) tags.push_back({u"Profile[" + zq::utf8_to_utf16(std::to_string(k)) + u"]"});
  const std::vector<TestItem*> items = Tags(tags);
  Start();
  ASSERT_NE(group->TrendInstance(), 0u);
  const int poll = group->PollPeriodMs();
  EXPECT_EQ(poll, 90);
  Run(4 * 300 + 5);
  ASSERT_GE(mem->filled(), 4 * 300 / 10 - poll / 10 - 1) << Describe();
  ASSERT_NO_FATAL_FAILURE(LatePolls(poll, 80));
  Run(poll);
  ASSERT_NO_FATAL_FAILURE(ExpectProfileRecords(items, kPeriod, 1));
  ASSERT_EQ(group->StopTrend(), S_OK);
}

// A full group at 100 ms (230 tags, nine drivers) in a controller that
// counts its allocation in bytes: the buffer holds four samples, 400 ms.
// Polled when half full, a poll that came 300 ms late (a stalled machine)
// found it overflowed; the group polls every period instead, and such a
// poll loses nothing.
TEST_F(WkFixture, FewSampleBufferIsPolledEveryPeriodAndSurvivesALatePoll) {
  constexpr LONG kRate100 = 100000;
  constexpr double kPeriod100 = 100.0;
  constexpr int kLateMs = 300;
  plant_->trend()->set_allocation_unit(1);
  std::vector<Tag> tags;
  for (int k = 0; k < 230; ++k) tags.push_back({u"Profile[" + zq::utf8_to_utf16(std::to_string(k)) + u"]"});
  const std::vector<TestItem*> items = Tags(tags, kRate100);
  Start();
  ASSERT_NE(group->TrendInstance(), 0u);
  EXPECT_EQ(group->AllocationSize(), 4140u);
  const int poll = group->PollPeriodMs();
  EXPECT_EQ(poll, 100);
  Run(1000);
  ASSERT_GE(mem->filled(), 8) << Describe();
  ASSERT_NO_FATAL_FAILURE(LatePolls(poll, kLateMs));
  Run(2 * poll);
  ASSERT_NO_FATAL_FAILURE(ExpectProfileRecords(items, kPeriod100, 23));
  ASSERT_EQ(group->StopTrend(), S_OK);
}

TEST_F(WkFixture, EmptyGroupCreatesNoTrendObject) {
  std::vector<TestItem*> items = Tags({{u"Count"}});
  CBstr code(GetAccessCode());
  LONG actual = 0;
  ASSERT_EQ(group->RemoveItem(code, &actual, items[0]), S_OK);
  mem = std::make_unique<MemRing>(4, 100, 0, kRate10);
  ASSERT_EQ(group->PreStartTrend(mem->view()), S_OK);
  EXPECT_EQ(group->TrendInstance(), 0u);
  EXPECT_EQ(plant_->trend()->instance_count(), 0u);
  EXPECT_EQ(group->StopTrend(), S_OK);
}

TEST_F(WkFixture, OverflowMarkLogsItsMessageAndTheRecordIsStored) {
  std::vector<TestItem*> items = Tags({{u"Count"}});
  // Started without the start flag: the trend object and its driver are
  // there, no packet is read, and the test hands the group its packet.
  mem = std::make_unique<MemRing>(5, 100, 1, kRate10);
  ASSERT_EQ(group->PreStartTrend(mem->view()), S_OK);
  const int32_t id = group->Driver(0)->driver_id;
  ASSERT_GT(id, 0);
  const uint16_t marked = uint16_t(~uint16_t(id));
  std::vector<uint8_t> packet = {uint8_t(marked), uint8_t(marked >> 8), 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, uint8_t(id),
                                 uint8_t(id >> 8), 78, 0, 0, 0, 5, 0, 0, 0,
                                 // a third record cut short: dropped
                                 uint8_t(id), uint8_t(id >> 8), 156, 0, 0, 0, 6, 0};
  cs->log.clear();
  ASSERT_EQ(group->ParseTrendRecords(packet.data(), packet.size()), S_OK);
  ASSERT_EQ(cs->log.size(), 1u);
  EXPECT_EQ(cs->log[0].ids, 328);
  EXPECT_EQ(cs->log[0].code, 0);
  ASSERT_EQ(mem->filled(), 2);
  EXPECT_EQ(mem->entry(0, items[0]->tbt_index).raw, 0x11223344u) << "the marked record is stored";
  EXPECT_EQ(mem->entry(1, items[0]->tbt_index).raw, 5u);
  EXPECT_EQ(mem->time(1) - mem->time(0), kPeriod);
}

TEST_F(WkFixture, DroppedConnectionReconnectsWithNoCommunicationRecordsBetween) {
  std::vector<TestItem*> items = Tags({{u"Count"}, {u"Temp"}});
  Start();
  const int poll = group->PollPeriodMs();
  Run(poll + 5);
  const int32_t good = mem->filled();
  ASSERT_GT(good, 0);
  ASSERT_TRUE(plant_->DropClients());
  // The next read fails, the poll after it writes no-communication records
  // up to then, and the poll after that opens a new connection with a new
  // trend object: the next read is due poll - 10 ms from now (the last run
  // ended 10 ms past a read), so the new trend object is there after 3 polls.
  Run(3 * poll);
  ASSERT_FALSE(group->Reconnecting());
  // The trend object of the lost connection was deleted before the new one
  // was made.
  EXPECT_EQ(group->ReclaimedTrendObjects(), 1);
  EXPECT_EQ(plant_->trend()->instance_count(), 1u);
  Run(3 * poll);
  const std::vector<int> columns = Columns(items);
  auto& tags = *plant_->tags();
  int nocomm = 0, after = 0;
  bool reconnected = false;
  for (int32_t k = 1; k < mem->filled(); ++k) {
    ASSERT_EQ(mem->time(k) - mem->time(k - 1), kPeriod) << k;
    const tbt::Entry e = mem->entry(k, columns[0]);
    if (e.status == tbt::kStatusNoCommunication) {
      ++nocomm;
      ASSERT_FALSE(reconnected) << k;
    } else if (nocomm > 0) {
      reconnected = true;
      ASSERT_EQ(e.status, tbt::kStatusGood) << k;
      ASSERT_EQ(e.raw, TagValue(tags, "Count", int64_t(mem->time(k)))) << k;
      ++after;
    }
  }
  EXPECT_GT(nocomm, 0);
  EXPECT_GT(after, 20) << Describe();
}

TEST_F(WkFixture, TrendObjectsLeftByEndedRunsAreDeletedBeforeANewOneIsMade) {
  Tags({{u"Count"}, {u"Temp"}});
  auto trend = plant_->trend();
  // Each run ends as a killed process does: its trend object stays in the
  // controller, running, and its buffer fills while nobody reads it. More
  // runs than the controller has room for trend objects.
  const int runs = int(zq::sim::kTrendMaxInstances) + 8;
  for (int run = 0; run < runs; ++run) {
    Start();
    ASSERT_TRUE(group->Trending()) << "run " << run << ": " << Describe();
    Run(group->PollPeriodMs() + 10);
    ASSERT_GT(mem->filled(), 0) << "run " << run << ": " << Describe();
    group->ForgetTrendObject();
    ASSERT_EQ(group->StopTrend(), S_OK);
    zq::clock_advance(60000);
  }
  EXPECT_EQ(group->ReclaimedTrendObjects(), runs - 1);
  EXPECT_EQ(trend->instance_count(), 1u) << "the last run's";
  // A trend object of the same configuration that is read (its buffer has
  // lost nothing) may be another client's: it is kept.
  Start();
  group->ForgetTrendObject();
  ASSERT_EQ(group->StopTrend(), S_OK);
  Start();
  ASSERT_TRUE(group->Trending());
  EXPECT_EQ(trend->instance_count(), 2u);
  EXPECT_EQ(group->ReclaimedTrendObjects(), runs);
  ASSERT_EQ(group->StopTrend(), S_OK);
  EXPECT_EQ(trend->instance_count(), 1u);
}

// Holds the ring a group writes: the group's consumer thread cannot store.
// It waits for the ring in sleeps of the clock, so once the ring is given
// back the clock moves on, a millisecond at a time, until the consumer
// thread has taken every packet queued.
class HoldRing {
 public:
  HoldRing(const tbt::Ring& ring, const WkGroup& group) : group_(group) { lock_.emplace(ring); }
  ~HoldRing() {
    lock_.reset();
    EXPECT_TRUE(zqtest::eventually([&] {
      if (group_.QueuedSamples() == 0) return true;
      zq::clock_advance(1);
      return false;
    }));
  }

 private:
  const WkGroup& group_;
  std::optional<bgtest::LockForTest> lock_;
};

TEST_F(WkFixture, PacketReadBeforeALossIsStoredBeforeItsNoCommunicationRecords) {
  std::vector<TestItem*> items = Tags({{u"Count"}});
  Start();
  const int poll = group->PollPeriodMs();
  Run(poll + 5);  // the next read is due poll - 10 ms from now
  const int32_t before = mem->filled();
  ASSERT_GT(before, 0);
  {
    // While the test holds the ring, the consumer thread cannot store: the
    // next read's packet stays queued through the loss.
    HoldRing hold(mem->ring, *group);
    const uint32_t cycles = group->ReadCycles();
    Step(poll - 10);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(group->ReadCycles(), cycles + 1);
    ASSERT_GT(group->QueuedSamples(), 0);
    // The read after it fails; the poll after that handles the loss.
    ASSERT_TRUE(plant_->DropClients());
    Step(poll);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(group->ReadCycles(), cycles + 2);
    ASSERT_FALSE(group->Reconnecting());
    Step(poll);
    ASSERT_TRUE(zqtest::eventually([&] { return group->Reconnecting(); }));
    ASSERT_GT(group->QueuedSamples(), 0);
  }
  // The poll thread has waited for the consumer thread: the no-communication
  // records follow the packet's samples, and a new trend object comes at the
  // next poll.
  Run(2 * poll);
  ASSERT_FALSE(group->Reconnecting());
  Run(poll);
  // Good records up to the packet's last sample, then no-communication
  // records, then good records again; nothing came too late for the ring.
  const int column = items[0]->tbt_index;
  int good = 0, nocomm = 0, after = 0;
  for (int32_t k = 0; k < mem->filled(); ++k) {
    if (k > 0) {
      ASSERT_EQ(mem->time(k) - mem->time(k - 1), kPeriod) << k;
    }
    const tbt::Entry e = mem->entry(k, column);
    if (e.status == tbt::kStatusNoCommunication) {
      ASSERT_EQ(after, 0) << k;
      ++nocomm;
    } else {
      ASSERT_EQ(e.status, tbt::kStatusGood) << k;
      if (nocomm > 0)
        ++after;
      else
        ++good;
    }
  }
  EXPECT_GE(good, before + poll / 10 - 1) << "the packet read before the loss";
  EXPECT_GT(nocomm, 0);
  EXPECT_GT(after, 0);
  EXPECT_EQ(std::count_if(cs->log.begin(), cs->log.end(),
                          [](const bgtest::LogEntry& e) { return e.code == ZQ_E_DUPLICATETIMESTAMPS; }),
            0)
      << Describe();
}

}  // namespace

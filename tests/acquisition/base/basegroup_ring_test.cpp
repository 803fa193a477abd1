// Base trend group: samples into the ring file (start, grid, gap records,
// counters, communication loss, consistency, the sample ring).
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <semaphore>
#include <thread>

#include "basegroup_fixture.h"
#include "control/ringfiles.h"
#include "tests/testlib/zqtest.h"

using namespace bgtest;

namespace {

std::vector<uint8_t> Values(std::initializer_list<int32_t> v) {
  std::vector<uint8_t> out(v.size() * 4);
  size_t i = 0;
  for (int32_t x : v) std::memcpy(out.data() + 4 * i++, &x, 4);
  return out;
}

// The ring's invariants: record k of the ring order at index (oldest + k)
// mod R, times one period apart.
void ExpectOnGrid(const tbt::RingView& r) {
  const tbt::Counters c = r.counters();
  for (int32_t k = 1; k < c.filled; ++k) {
    double a = 0, b = 0;
    ASSERT_TRUE(r.record_time(r.index_at_age(k - 1), &a));
    ASSERT_TRUE(r.record_time(r.index_at_age(k), &b));
    ASSERT_NEAR(b - a, kPeriod, 0.01) << "age " << k;
  }
}

}  // namespace

class RingTest : public GroupTest {
 protected:
  // A started group of n items over a ring of R records.
  void Start(int n, int32_t records = 100) {
    Group();
    Items(n);
    mem = std::make_unique<MemRing>(20, records, n);
    ASSERT_EQ(group->PreStartTrend(mem->view()), S_OK);
    driver = group->Driver(0);
  }
  void Save(double t, std::initializer_list<int32_t> v) {
    auto bytes = Values(v);
    int pos = 0;
    ASSERT_EQ(group->SaveReceivedTags(driver, t, bytes.data(), &pos, bytes.size()), S_OK);
  }
  void TearDown() override {
    if (group) group->StopTrend();
    GroupTest::TearDown();
  }
  std::unique_ptr<MemRing> mem;
  structTrendDriver* driver = nullptr;
};

TEST_F(RingTest, StartWritesSlotsAndGroupFields) {
  Start(2);
  const tbt::Ring& r = mem->ring;
  EXPECT_EQ(r.name_slot(0), u"T0");
  EXPECT_EQ(r.alias_slot(1), u"alias of T1");
  EXPECT_FLOAT_EQ(r.group_period_ms(), 100.0f);
  EXPECT_EQ(r.group_counter(), 0u);
  EXPECT_TRUE(group->ConsumerRunning());
  group->StopTrend();
  EXPECT_FALSE(group->ConsumerRunning());
  EXPECT_FALSE(group->View().attached());

  // A view that is no ring is refused.
  std::vector<uint8_t> junk(tbt::file_size(20, 100), 0x5A);
  EXPECT_EQ(group->PreStartTrend(junk.data()), E_INVALIDARG);
}

TEST_F(RingTest, SamplesSnapToTheGrid) {
  Start(1);
  const double T = Now();
  Save(T, {1});  // empty ring: record 0, start time set
  EXPECT_EQ(mem->ring.filled(), 1);
  EXPECT_EQ(mem->ring.oldest(), 0);
  EXPECT_DOUBLE_EQ(mem->ring.first_time_ms(), T);
  EXPECT_DOUBLE_EQ(mem->time(0), T);

  Save(T + 40, {2});  // with data: the next record
  EXPECT_EQ(group->CurrentRecord(), 1);
  EXPECT_DOUBLE_EQ(mem->time(1), T + 100);
  Save(T + 100 + 250, {3});  // factor 2: T + 300
  EXPECT_EQ(group->CurrentRecord(), 3);
  EXPECT_DOUBLE_EQ(mem->time(3), T + 300);
  EXPECT_EQ(mem->entry(2, 0).status, tbt::kStatusMissing) << "the skipped record";
  EXPECT_EQ(mem->entry(2, 0).as_int(), 2) << "holds the previous value";
  EXPECT_EQ(mem->ring.filled(), 4);

  Save(T + 300 - 40, {9});  // late: dropped silently
  EXPECT_TRUE(cs->log.empty());
  Save(T + 300 - 100, {9});  // a period late: dropped and logged
  ASSERT_EQ(cs->log.size(), 1u);
  EXPECT_EQ(cs->log[0].code, ZQ_E_DUPLICATETIMESTAMPS);
  EXPECT_EQ(mem->entry(3, 0).as_int(), 3);
  EXPECT_EQ(mem->ring.filled(), 4);
  ExpectOnGrid(mem->ring);
}

TEST_F(RingTest, ValuesFollowWidthMaskAndType) {
  // width: the family's value width (0: the item's size); preset: the
  // entry's value before the sample.
  struct Case {
    const char* what;
    int type, size;
    uint32_t mask;
    std::vector<uint8_t> bytes;
    int32_t stored;
    int width = 0;
    int32_t preset = 0;
  } cases[] = {
      {"signed byte", 1, 1, 0xFF, {0xF0}, -16},
      {"unsigned byte", 3, 1, 0xFF, {0xF0}, 240},
      {"signed byte, mask", 1, 1, 0x8F, {0xF3}, int32_t(0xFFFFFF83)},
      {"signed word, mask", 1, 2, 0xFFFF, {0xFE, 0xFF}, -2},
      {"unsigned word, mask", 3, 2, 0x0FF0, {0x34, 0x12}, 0x0230},
      {"boolean from a word", 4, 2, 0xFFFF, {0x00, 0x01}, 1},
      {"boolean masked to zero", 4, 2, 0x00FF, {0x00, 0x01}, 0},
      {"dword, low byte signed", 1, 4, 0xFF, {0x80, 0x12, 0x34, 0x56}, -128},
      {"dword, low word signed", 1, 4, 0xFFFF, {0xFF, 0xFF, 0x01, 0x00}, -1},
      {"dword, low word unsigned", 3, 4, 0xFFFF, {0xFF, 0xFF, 0x01, 0x00}, 0xFFFF},
      {"dword masked", 3, 4, 0x0F0F, {0xFF, 0xFF, 0xFF, 0xFF}, 0x0F0F},
      {"signed dword whole", 1, 4, 0xFFFFFFFF, {0xFE, 0xFF, 0xFF, 0xFF}, -2},
      {"another width keeps the value", 1, 4, 0xFFFFFFFF, {1, 2, 3}, 0x5A5A5A5A, 3, 0x5A5A5A5A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Group().width = c.width;
    TestItem* it = NewItem();
    ASSERT_EQ(Insert(it, Attributes(u"v", c.type, c.size, c.mask)), S_OK);
    MemRing r(20, 100, 1);
    r.ring.set_entry(0, it->tbt_index, tbt::Entry{0, tbt::kStatusMissing, uint32_t(c.preset)});
    ASSERT_EQ(group->PreStartTrend(r.view()), S_OK);
    int pos = 0;
    ASSERT_EQ(group->SaveReceivedTags(group->Driver(0), Now(), c.bytes.data(), &pos, c.bytes.size()), S_OK);
    EXPECT_EQ(pos, c.width ? c.width : c.size);
    const tbt::Entry e = r.entry(0, it->tbt_index);
    EXPECT_EQ(e.as_int(), c.stored);
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.status, tbt::kStatusGood);
    group->StopTrend();
  }
}

TEST_F(RingTest, StoresFollowTheItemsOfEachStart) {
  // Items a and c of four bytes; between two starts a leaves and b, a signed
  // byte, joins after c: the second start's samples are stored with the
  // items, columns, widths and signs of then.
  Group();
  TestItem* a = NewItem();
  TestItem* c = NewItem();
  ASSERT_EQ(Insert(a, Attributes(u"a", 3, 4)), S_OK);
  ASSERT_EQ(Insert(c, Attributes(u"c", 1, 4)), S_OK);
  MemRing r(20, 100, 2);
  ASSERT_EQ(group->PreStartTrend(r.view()), S_OK);
  const double T = Now();
  auto v = Values({0x01020304, 7});
  int pos = 0;
  group->SaveReceivedTags(group->Driver(0), T, v.data(), &pos, v.size());
  group->StopTrend();
  LONG rate = 0;
  CBstr code(GetAccessCode());
  ASSERT_EQ(group->RemoveItem(code, &rate, a), S_OK);
  TestItem* b = NewItem();
  ASSERT_EQ(Insert(b, Attributes(u"b", 1, 1, 0xFF)), S_OK);

  ASSERT_EQ(group->PreStartTrend(r.view()), S_OK);
  std::vector<uint8_t> sample = Values({-9});
  sample.push_back(0xF0);
  pos = 0;
  group->SaveReceivedTags(group->Driver(0), T + 100, sample.data(), &pos, sample.size());
  EXPECT_EQ(pos, 5);
  const int32_t newest = r.newest();
  EXPECT_EQ(r.entry(newest, c->tbt_index).as_int(), -9);
  EXPECT_EQ(r.entry(newest, b->tbt_index).as_int(), -16);
  EXPECT_EQ(r.entry(newest, b->tbt_index).type, 1);
}

TEST_F(RingTest, ShortSampleStoresOnlyWhatItHolds) {
  Start(2);
  auto bytes = Values({5});  // one value for two items
  int pos = 0;
  ASSERT_EQ(group->SaveReceivedTags(driver, Now(), bytes.data(), &pos, bytes.size()), S_OK);
  EXPECT_EQ(pos, 4);
  int32_t cd = 0;
  mem->ring.countdown(0, &cd);
  EXPECT_EQ(cd, 1) << "the record is not complete";
  EXPECT_EQ(mem->ring.filled(), 0);
}

TEST_F(RingTest, RecordCountsWhenItsLastItemArrives) {
  // Two drivers (two groups' worth of columns) share each record.
  Group();
  TestItem* a = NewItem();
  TestItem* b = NewItem();
  ASSERT_EQ(Insert(a, Attributes(u"#a")), S_OK);
  ASSERT_EQ(Insert(b, Attributes(u"#b")), S_OK);
  MemRing r(20, 100, 2);
  ASSERT_EQ(group->PreStartTrend(r.view()), S_OK);
  const double T = Now();
  auto v = Values({1});
  int pos = 0;
  group->SaveReceivedTags(group->Driver(0), T, v.data(), &pos, v.size());
  EXPECT_EQ(r.ring.filled(), 0);
  pos = 0;
  group->SaveReceivedTags(group->Driver(1), T + 10, v.data(), &pos, v.size());
  EXPECT_EQ(r.ring.filled(), 1);
  pos = 0;
  group->SaveReceivedTags(group->Driver(0), T + 100, v.data(), &pos, v.size());
  pos = 0;
  group->SaveReceivedTags(group->Driver(1), T + 105, v.data(), &pos, v.size());
  EXPECT_EQ(r.ring.filled(), 2) << "counted once";
  pos = 0;
  group->SaveReceivedTags(group->Driver(1), T + 150, v.data(), &pos, v.size());
  EXPECT_EQ(r.ring.filled(), 2) << "a repeated sample of the same record counts nothing";
}

TEST_F(RingTest, MissingSamplesAreMarkedAndLoggedOnce) {
  Start(1);
  const double T = Now();
  Save(T, {1});
  Save(T + 100, {1});
  Save(T + 500, {2});  // 3 missing
  EXPECT_TRUE(cs->log.empty()) << "three are tolerated";
  Save(T + 800, {3});  // 2 more
  ASSERT_EQ(cs->log.size(), 1u);
  EXPECT_EQ(cs->log[0].code, ZQ_E_MISSINGSAMPLES);
  EXPECT_EQ(cs->log[0].ids, 355);
  Save(T + 1200, {4});
  EXPECT_EQ(cs->log.size(), 1u) << "one entry per start";
  EXPECT_EQ(mem->ring.filled(), 13);
  for (int i : {2, 3, 4, 6, 7, 9, 10, 11}) EXPECT_EQ(mem->entry(i, 0).status, tbt::kStatusMissing) << i;
  ExpectOnGrid(mem->ring);
}

TEST_F(RingTest, GapOfMoreThanTheRingRewritesTheGrid) {
  Start(1, 100);
  const double T = Now();
  for (int k = 0; k < 30; ++k) Save(T + 100 * k, {k});
  const double later = T + 100 * 29 + 100 * 257;  // 256 records skipped
  Save(later, {77});
  const tbt::Ring& r = mem->ring;
  EXPECT_EQ(r.filled(), 100);
  const int32_t newest = r.newest_index();
  EXPECT_EQ(newest, (29 + 257) % 100) << "record n at index n mod R";
  EXPECT_EQ(r.oldest(), (newest + 1) % 100);
  EXPECT_DOUBLE_EQ(mem->time(newest), later);
  EXPECT_EQ(mem->entry(newest, 0).as_int(), 77);
  ExpectOnGrid(r);
  for (int32_t k = 0; k < 99; ++k) EXPECT_EQ(mem->entry(r.index_at_age(k), 0).as_int(), 29);
}

TEST_F(RingTest, GapPastThePersistenceMarkGetsStatus3) {
  Start(1, 20000);
  const double T = Now();
  Save(T, {1});
  Save(T + 100, {1});
  const double gap = 0.5 * 30 * 60000.0;  // 15 minutes
  Save(T + 100 + gap + 100, {2});
  EXPECT_EQ(mem->entry(2, 0).status, tbt::kStatusPastPersistence);
  EXPECT_EQ(mem->ring.filled(), 2 + int32_t(gap / 100) + 1);
  ExpectOnGrid(mem->ring);
}

TEST_F(RingTest, CommunicationLossWritesNoCommunicationRecords) {
  Start(1);
  const double T = Now();
  Save(T, {1});
  Save(T + 100, {2});
  zq::clock_advance(1000);
  ASSERT_EQ(group->InitializeCommLostDataSet(), S_OK);
  EXPECT_EQ(mem->ring.oldest(), 0);
  EXPECT_EQ(mem->ring.filled(), 10) << "records up to now, the one at now not yet complete";
  for (int i = 2; i < 10; ++i) {
    EXPECT_EQ(mem->entry(i, 0).status, tbt::kStatusNoCommunication) << i;
    EXPECT_EQ(mem->entry(i, 0).as_int(), 2);
  }
  // The connection comes back: the record begun at the loss (T + 1000)
  // takes the first sample, within the tolerance of two periods.
  Save(T + 1100, {5});
  EXPECT_EQ(mem->ring.filled(), 11);
  EXPECT_EQ(mem->entry(10, 0).as_int(), 5);
  EXPECT_EQ(mem->entry(10, 0).status, tbt::kStatusGood);
  Save(T + 1200, {6});
  EXPECT_EQ(mem->ring.filled(), 12);
  EXPECT_EQ(mem->entry(11, 0).as_int(), 6);
  ExpectOnGrid(mem->ring);
}

TEST_F(RingTest, LossResetsTheHeaderOnlyWhenTheRingHoldsNoRecord) {
  // Another group's records are in the ring; this one never completed one.
  Group();
  Items(1);
  MemRing r(20, 100, 2);
  {
    tbt::SpinGuard g(r.ring);
    r.ring.set_record_time(0, Now());
    r.ring.set_counters({1, 0});
    r.ring.set_first_time_ms(Now());
  }
  ASSERT_EQ(group->PreStartTrend(r.view()), S_OK);
  ASSERT_EQ(group->InitializeCommLostDataSet(), S_OK);
  EXPECT_EQ(r.ring.oldest(), 0);
  EXPECT_EQ(r.ring.filled(), 1);
  EXPECT_NE(r.ring.first_time_ms(), 0.0);
  group->StopTrend();

  // An empty ring that the first sample opened is set back.
  MemRing e(20, 100, 2);
  ASSERT_EQ(group->PreStartTrend(e.view()), S_OK);
  auto v = Values({1});
  int pos = 0;
  group->SaveReceivedTags(group->Driver(0), Now(), v.data(), &pos, v.size());
  EXPECT_EQ(e.ring.oldest(), 0);
  ASSERT_EQ(group->InitializeCommLostDataSet(), S_OK);
  EXPECT_EQ(e.ring.oldest(), -1);
  EXPECT_EQ(e.ring.first_time_ms(), 0.0);
}

TEST_F(RingTest, ConsistencyComparesTheWholeName) {
  Group();
  TestItem* it = NewItem();
  ASSERT_EQ(Insert(it, Attributes(u"Tag1")), S_OK);
  struct Case {
    const char16_t* slot;
    HRESULT hr;
  } cases[] = {{u"Tag1", S_OK}, {u"", S_OK}, {u" free", S_OK}, {u"Tag10", E_FAIL}, {u"Other", E_FAIL}};
  for (const auto& c : cases) {
    MemRing r(20, 100, 1);
    r.ring.set_name_slot(it->tbt_index, c.slot);
    EXPECT_EQ(group->CheckTBTBufferConsistency(kRate, r.view()), c.hr) << zq::utf16_to_utf8(c.slot);
    EXPECT_EQ(group->CheckTBTBufferConsistency(kRate * 2, r.view()), S_OK);
  }
}

TEST_F(RingTest, ProducerAndConsumerThroughTheSampleRing) {
  zq::clock_set_auto_advance();
  Start(2);
  const double T = Now();
  for (int k = 0; k < 50; ++k) ASSERT_TRUE(group->PushSample(driver, T + 100 * k, Values({k, -k})));
  // The consumer thread writes the ring: MemRing reads it under the ring's lock.
  EXPECT_TRUE(zqtest::eventually([&] { return mem->filled() >= 50; }));
  group->StopTrend();
  EXPECT_EQ(mem->ring.filled(), 50);
  EXPECT_EQ(mem->entry(49, 1).as_int(), -49);
  ExpectOnGrid(mem->ring);
  EXPECT_FALSE(group->PushSample(driver, T, Values({1, 2}))) << "no consumer";
}

// ---------------------------------------------------------------------------
// The sample ring on its own.
namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(first + i);
  return out;
}

}  // namespace

TEST(SampleRingTest, HoldsFiveHundredCopiesInOrder) {
  auto ring = std::make_unique<SampleRing>();
  structTrendDriver d;
  std::vector<uint8_t> data = Bytes(4, 0);
  for (int i = 0; i < SampleRing::kCapacity; ++i) {
    data[0] = uint8_t(i);
    const std::vector<uint8_t> missing(i % 3 == 0 ? 2 : 0, uint8_t(i));
    ASSERT_TRUE(ring->TryPush(&d, double(i), data, missing)) << i;
  }
  data[0] = 0xEE;  // the ring holds copies: the producer's buffer is its own again
  EXPECT_FALSE(ring->TryPush(&d, 500.0, Bytes(4, 9))) << "full: nothing taken";
  EXPECT_EQ(ring->Count(), 500);
  EXPECT_EQ(ring->Pushed(), 500u);

  const TrendSample* s = ring->Front();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->driver, &d);
  EXPECT_EQ(s->time_ms, 0.0);
  EXPECT_EQ(s->data()[0], 0);
  EXPECT_EQ(s->missing().size(), 2u);
  ring->Pop();
  ASSERT_TRUE(ring->TryPush(&d, 500.0, Bytes(7, 100))) << "a freed slot takes a larger sample";
  for (int i = 1; i <= SampleRing::kCapacity; ++i) {
    s = ring->Front();
    ASSERT_NE(s, nullptr) << i;
    ASSERT_EQ(s->time_ms, double(i));
    if (i < SampleRing::kCapacity) {
      ASSERT_EQ(s->data().size(), 4u);
      ASSERT_EQ(s->data()[0], uint8_t(i));
      ASSERT_EQ(s->missing().size(), i % 3 == 0 ? 2u : 0u) << i;
    } else {
      EXPECT_EQ(std::vector<uint8_t>(s->data().begin(), s->data().end()), Bytes(7, 100));
      EXPECT_TRUE(s->missing().empty());
    }
    ring->Pop();
  }
  EXPECT_EQ(ring->Front(), nullptr);
  EXPECT_EQ(ring->Count(), 0);

  ASSERT_TRUE(ring->TryPush(&d, 1.0, Bytes(4, 0)));
  ASSERT_TRUE(ring->TryPush(&d, 2.0, {}));
  ring->Clear();
  EXPECT_EQ(ring->Count(), 0);
  EXPECT_EQ(ring->Front(), nullptr);
}

// A sample ring as the drive group makes it, or for whole bursts as the tag
// group makes it.
static std::unique_ptr<SampleRing> NewSampleRing(bool whole_bursts) {
  auto ring = std::make_unique<SampleRing>();
  if (whole_bursts) ring->ForWholeBursts();
  return ring;
}

TEST(SampleRingTest, AWaitingConsumerIsWokenOncePerBurst) {
  // Alike whether the consumer's wait is ordered for every thread of the
  // process at once or each side fences its own (a ring for whole bursts).
  for (const bool whole_bursts : {false, true}) {
    SCOPED_TRACE(whole_bursts ? "for whole bursts: fenced" : "process-wide barrier");
    auto ring = NewSampleRing(whole_bursts);
    structTrendDriver d;
    bool wake = true;
    ASSERT_TRUE(ring->TryPush(&d, 1.0, Bytes(4, 0), {}, &wake));
    EXPECT_FALSE(wake) << "nobody waits";
    EXPECT_FALSE(ring->PrepareWait(0)) << "a sample came after the one seen: no wait";
    ring->EndWait();

    const uint64_t seen = ring->Pushed();
    ASSERT_TRUE(ring->PrepareWait(seen));
    ASSERT_TRUE(ring->TryPush(&d, 2.0, Bytes(4, 0), {}, &wake));
    EXPECT_TRUE(wake) << "the first sample after the wait began";
    ASSERT_TRUE(ring->TryPush(&d, 3.0, Bytes(4, 0), {}, &wake));
    EXPECT_FALSE(wake) << "the rest of the burst";
    ring->EndWait();
    ASSERT_TRUE(ring->TryPush(&d, 4.0, Bytes(4, 0), {}, &wake));
    EXPECT_FALSE(wake);
    EXPECT_TRUE(ring->AwaitPush(seen));
    EXPECT_FALSE(ring->AwaitPush(ring->Pushed()));
  }
}

TEST(SampleRingTest, ABlockingConsumerMissesNoWakeUp) {
  // A producer pushing bursts and a consumer that blocks whenever it finds
  // nothing: every sample arrives, and no wait runs out (a wake-up lost
  // between the consumer's wait flag and the producer's index would leave
  // it waiting its whole time). As the drive group's ring is made (a
  // process-wide barrier, a short poll before blocking) and as the tag
  // group's (fenced, blocking at once: a wait for nearly every burst).
  for (const bool tag_ring : {false, true}) {
    SCOPED_TRACE(tag_ring ? "fenced, blocking at once" : "process-wide barrier, polling first");
    auto ring = NewSampleRing(tag_ring);
    structTrendDriver d;
    std::counting_semaphore<1 << 20> event{0};  // a spare wake-up only makes a wait end early
    constexpr int kSamples = 20000;
    std::thread producer([&] {
      for (int i = 0; i < kSamples; ++i) {
        bool wake = false;
        while (!ring->TryPush(&d, double(i), Bytes(4, uint8_t(i)), {}, &wake)) std::this_thread::yield();
        if (wake) event.release();
        if (i % 16 == 0) std::this_thread::yield();  // bursts, and a consumer that catches up
      }
    });
    int taken = 0, timed_out = 0;
    uint64_t seen = 0;
    while (taken < kSamples) {
      if (!ring->AwaitPush(seen)) {
        if (ring->PrepareWait(seen) && !event.try_acquire_for(std::chrono::seconds(20))) ++timed_out;
        ring->EndWait();
      }
      seen = ring->Pushed();
      while (ring->Front()) {
        ring->Pop();
        ++taken;
      }
    }
    producer.join();
    EXPECT_EQ(timed_out, 0);
    EXPECT_EQ(taken, kSamples);
  }
}

TEST(SampleRingTest, ProducerAndConsumerThreadsLoseNothing) {
  // Samples of growing and shrinking sizes, each carrying its number; the
  // consumer checks every one while the producer fills the ring. In the
  // ring as made (a line a slot) the smaller samples take their slot's part
  // of the arena and the larger ones the slot's own buffer, mixed in one
  // slot over the laps; with an arena reserved for the largest, every
  // sample takes its part.
  for (const bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "arena for the largest" : "arena as made");
    auto ring = std::make_unique<SampleRing>();
    if (reserved) ring->Reserve(100, 4);
    structTrendDriver d;
    constexpr int kSamples = 20000;
    auto size_of = [](int i) { return size_t(4 + i % 97); };
    std::thread producer([&] {
      std::vector<uint8_t> data;
      for (int i = 0; i < kSamples; ++i) {
        data.assign(size_of(i), uint8_t(i));
        std::memcpy(data.data(), &i, 4);
        while (!ring->TryPush(&d, double(i), data, std::span<const uint8_t>(data).first(size_t(i % 5))))
          std::this_thread::yield();
      }
    });
    int next = 0;
    int first_wrong = -1;
    while (next < kSamples) {
      const TrendSample* s = ring->Front();
      if (!s) {
        std::this_thread::yield();
        continue;
      }
      const auto data = s->data();
      const size_t size = size_of(next);
      int n = -1;
      if (data.size() == size) std::memcpy(&n, data.data(), 4);
      const bool ok = data.size() == size && n == next && (size == 4 || data.back() == uint8_t(next)) &&
                      s->missing().size() == size_t(next % 5) && s->time_ms == next && s->driver == &d;
      if (!ok && first_wrong < 0) first_wrong = next;
      ring->Pop();
      ++next;
    }
    producer.join();
    EXPECT_EQ(first_wrong, -1);
    EXPECT_EQ(ring->Count(), 0);
  }
}

// A group whose consumer stops before draining until the test lets it go.
class HeldConsumerGroup : public TestGroup {
 public:
  std::atomic<bool> hold{true};
  std::atomic<int> rounds{0};

 protected:
  void ConsumerRound(bool signalled) override {
    ++rounds;
    while (hold.load() && !m_consumer_stop.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    TestGroup::ConsumerRound(signalled);
  }
};

// A group of two items trending into a ring of 20 records, on the manual
// clock.
template <class G>
class TwoItemRingFixture : public GroupFixture<G> {
 protected:
  void SetUp() override {
    GroupFixture<G>::SetUp();
    this->Group();
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(this->Insert(this->NewItem(), Attributes(u"T" + std::u16string(1, char16_t(u'0' + i)))), S_OK);
    mem = std::make_unique<MemRing>(20, 1000, 2);
    ASSERT_EQ(this->group->PreStartTrend(mem->view()), S_OK);
    driver = this->group->Driver(0);
  }
  const double T = double(zq::kManualClockStartUnixMs);
  std::unique_ptr<MemRing> mem;
  structTrendDriver* driver = nullptr;
};

class FullSampleRingTest : public TwoItemRingFixture<HeldConsumerGroup> {
 protected:
  void SetUp() override {
    TwoItemRingFixture::SetUp();
    if (HasFatalFailure()) return;
    // The consumer takes the first sample and is held in its round.
    ASSERT_TRUE(group->PushSample(driver, T, Values({0, 0})));
    ASSERT_TRUE(zqtest::eventually([&] { return group->rounds.load() == 1; }));
    for (int k = 1; k < SampleRing::kCapacity; ++k)
      ASSERT_TRUE(group->PushSample(driver, T + 100 * k, Values({k, -k})));
    ASSERT_EQ(group->QueuedSamples(), SampleRing::kCapacity);
  }
  void TearDown() override {
    if (group) {
      group->hold = false;
      group->StopTrend();
    }
    GroupFixture::TearDown();
  }
  // A thread pushing sample k (1 once pushed, 0 once refused), returned once
  // it is asleep backing off from the full ring.
  std::thread BackingOffProducer(int k, std::atomic<int>* pushed) {
    std::atomic<pid_t> tid{0};
    std::thread producer([this, k, pushed, &tid] {
      tid = zqtest::thread_id();
      *pushed = group->PushSample(driver, T + 100 * k, Values({k, -k})) ? 1 : 0;
    });
    EXPECT_TRUE(zqtest::eventually([&] { return tid.load() != 0 && zqtest::asleep_in(tid) != zqtest::Asleep::no; }));
    return producer;
  }
};

TEST_F(FullSampleRingTest, AProducerWaitsForRoomAndLosesNothing) {
  constexpr int kLast = SampleRing::kCapacity;
  std::atomic<int> pushed{-1};
  // The producer backs off while the ring is full, and once the consumer
  // made room it goes on in real time: the manual clock stands still.
  std::thread producer = BackingOffProducer(kLast, &pushed);
  EXPECT_EQ(pushed.load(), -1);
  group->hold = false;
  const bool went_on = zqtest::eventually([&] { return pushed.load() != -1; });
  if (!went_on) zq::clock_advance(10);  // frees a producer asleep on the platform clock
  producer.join();
  EXPECT_TRUE(went_on) << "the producer waited for the clock";
  EXPECT_EQ(pushed.load(), 1);
  ASSERT_TRUE(zqtest::eventually([&] { return group->QueuedSamples() == 0; }));
  EXPECT_EQ(mem->filled(), kLast + 1);
  group->StopTrend();
  for (int k = 0; k <= kLast; ++k) {
    ASSERT_DOUBLE_EQ(mem->time(k), T + 100 * k) << k;
    ASSERT_EQ(mem->entry(k, 1).as_int(), -k) << k;
  }
}

TEST_F(FullSampleRingTest, AProducerWaitingForRoomGivesUpWhenTheConsumerStops) {
  std::atomic<int> pushed{-1};
  std::thread producer = BackingOffProducer(501, &pushed);
  // Stopping ends the held round; the producer backing off sees the stop at
  // its next look, with the manual clock standing still.
  group->StopTrend();
  const bool went_on = zqtest::eventually([&] { return pushed.load() != -1; });
  if (!went_on) zq::clock_advance(10);  // frees a producer asleep on the platform clock
  producer.join();
  EXPECT_TRUE(went_on) << "the producer waited for the clock";
  EXPECT_EQ(pushed.load(), 0);
  EXPECT_EQ(group->QueuedSamples(), 0) << "the queued samples went with the consumer";
}

// ---------------------------------------------------------------------------
// Held wake-ups: a batch of samples wakes a waiting consumer once, at the
// batch's end, and a full ring wakes it at once.
namespace {

// A group whose consumer thread tells its kernel id.
class WatchedConsumerGroup : public TestGroup {
 public:
  std::atomic<pid_t> consumer_tid{0};

 protected:
  void ConsumerRound(bool signalled) override {
    consumer_tid = zqtest::thread_id();
    TestGroup::ConsumerRound(signalled);
  }
};

}  // namespace

class HeldWakesTest : public TwoItemRingFixture<WatchedConsumerGroup> {
 protected:
  void SetUp() override {
    TwoItemRingFixture::SetUp();
    if (HasFatalFailure()) return;
    // The consumer stores the first sample, then blocks: the manual clock
    // stands still, so only a wake-up makes it store again.
    ASSERT_TRUE(group->PushSample(driver, T, Values({0, 0})));
    ASSERT_TRUE(zqtest::eventually([&] {
      const pid_t tid = group->consumer_tid.load();
      return mem->filled() == 1 && tid != 0 && zqtest::asleep_in(tid) != zqtest::Asleep::no;
    }));
  }
  void TearDown() override {
    if (group) group->StopTrend();
    GroupFixture::TearDown();
  }
  // Samples 1..last in one held batch, on a thread of their own (the
  // producer backs off while the ring is full); true once all are pushed.
  bool PushBatch(int last) {
    std::atomic<bool> done{false};
    std::thread producer([&] {
      group->HoldWakes();
      bool ok = true;
      for (int k = 1; k <= last && ok; ++k) ok = group->PushSample(driver, T + 100 * k, Values({k, -k}));
      group->ReleaseWakes();
      done = ok;
    });
    const bool pushed = zqtest::eventually([&] { return done.load(); });
    if (!pushed) group->StopTrend();  // frees a producer that waits for room for ever
    producer.join();
    return pushed;
  }
  void ExpectStoredThrough(int last) {
    ASSERT_TRUE(zqtest::eventually([&] { return mem->filled() == last + 1; })) << "filled " << mem->filled();
    group->StopTrend();
    for (int k = 0; k <= last; ++k) {
      ASSERT_DOUBLE_EQ(mem->time(k), T + 100 * k) << k;
      ASSERT_EQ(mem->entry(k, 0).as_int(), k) << k;
      ASSERT_EQ(mem->entry(k, 1).as_int(), -k) << k;
    }
  }
};

TEST_F(HeldWakesTest, TheBatchIsStoredWhenItEnds) {
  ASSERT_TRUE(PushBatch(40));
  ExpectStoredThrough(40);
}

TEST_F(HeldWakesTest, ABatchThatFillsTheRingWakesTheConsumerAtOnce) {
  constexpr int kLast = SampleRing::kCapacity + 50;
  ASSERT_TRUE(PushBatch(kLast)) << "the producer waited for room with the wake-up held";
  ExpectStoredThrough(kLast);
}

// ---------------------------------------------------------------------------
// Stop and restart over the control system's ring files (defaults: keep 30
// minutes, persistence mark 0.5).
class RestartTest : public RingTest {
 protected:
  void Open(zq::control::RingFiles& files) {
    zq::control::RingFileConfig cfg;
    cfg.name = u"Line1";
    ASSERT_EQ(files.configure(cfg), S_OK);
    ASSERT_EQ(files.create_all(), S_OK);
    uint64_t size = 0;
    ASSERT_EQ(files.view_of(kRate, &view, &size), S_OK);
    ASSERT_EQ(tbt::Ring::attach(view, size, &ring), tbt::Fault::none);
  }
  uint8_t* view = nullptr;
  tbt::Ring ring;
};

TEST_F(RestartTest, ShortStopFillsNoCommunicationRecordsLongStopStartsAfresh) {
  Group();
  Items(2);
  const double T = Now();
  {
    zq::control::RingFiles files(cs->table);
    Open(files);
    ASSERT_EQ(group->PreStartTrend(view), S_OK);
    for (int k = 0; k < 40; ++k) {
      auto v = Values({k, 2 * k});
      int pos = 0;
      group->SaveReceivedTags(group->Driver(0), T + 100 * k, v.data(), &pos, v.size());
    }
    group->StopTrend();
    EXPECT_EQ(ring.filled(), 40);
    files.close_all();
  }
  const double newest = T + 100 * 39;

  // 10 minutes later: the ring is kept and the gap filled up to now.
  zq::clock_advance(10 * 60000);
  {
    zq::control::RingFiles files(cs->table);
    Open(files);
    ASSERT_EQ(ring.filled(), 40) << "kept by the control system";
    ASSERT_EQ(group->PreStartTrend(view), S_OK);
    const int64_t gap = int64_t((Now() - newest) / 100);
    const int32_t R = ring.records();
    ASSERT_LT(40 + gap, R);
    EXPECT_EQ(ring.filled(), 40 + gap);
    EXPECT_EQ(ring.oldest(), 0);
    const int32_t n = ring.newest_index();
    EXPECT_EQ(n, 39 + gap);
    double tn = 0;
    ring.record_time(n, &tn);
    EXPECT_LE(tn, Now());
    EXPECT_GT(tn + 100, Now());
    tbt::Entry e;
    ring.entry(n, 1, &e);
    EXPECT_EQ(e.status, tbt::kStatusNoCommunication);
    EXPECT_EQ(e.as_int(), 78);
    int32_t cd = -1;
    ring.countdown(n, &cd);
    EXPECT_EQ(cd, 0);
    ExpectOnGrid(ring);
    // Samples go on after the filled records.
    auto v = Values({100, 200});
    int pos = 0;
    group->SaveReceivedTags(group->Driver(0), Now() + 100, v.data(), &pos, v.size());
    EXPECT_EQ(ring.filled(), 40 + gap + 1);
    ExpectOnGrid(ring);
    group->StopTrend();
    files.close_all();
  }

  // 20 minutes later: past the mark, the ring starts empty.
  zq::clock_advance(20 * 60000);
  {
    zq::control::RingFiles files(cs->table);
    Open(files);
    ASSERT_EQ(group->PreStartTrend(view), S_OK);
    EXPECT_EQ(ring.filled(), 0);
    EXPECT_EQ(ring.oldest(), -1);
    auto v = Values({1, 2});
    int pos = 0;
    group->SaveReceivedTags(group->Driver(0), Now(), v.data(), &pos, v.size());
    EXPECT_EQ(ring.oldest(), 0);
    EXPECT_EQ(ring.filled(), 1);
    EXPECT_DOUBLE_EQ(ring.first_time_ms(), Now());
    group->StopTrend();
    files.close_all();
  }
}

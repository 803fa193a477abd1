// Several trend groups of one rate write one ring file through the base
// group's ring code, past its wrap and out of step with each other, while
// the history server reads it live: every read returns exactly the whole
// records that a walk of the ring's bytes finds after the reader's place.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "tests/acquisition/base/basegroup_fixture.h"
#include "tests/history/hda_fixture.h"

namespace {

using bgtest::kPeriod;
using bgtest::kRate;
using bgtest::TestGroup;
using hdafix::DataSet;
using hdafix::ReadOut;
using zq::ComPtr;
namespace tbt = zq::tbt;

constexpr int32_t kRecords = 20;
constexpr int32_t kSlots = 20;
constexpr double kNone = -std::numeric_limits<double>::infinity();

// A record found by walking the ring's bytes: its time and the entries of
// the used slots, as stored.
struct WalkedRecord {
  double time;
  std::vector<DataSet::Value> entries;
};

class RingWriters : public bgtest::GroupFixture<TestGroup> {
 protected:
  void SetUp() override {
    GroupFixture::SetUp();
    std::string why;
    ASSERT_NE(zqtest::load_and_register("ZoltraHistory", &why), nullptr) << why;
    ASSERT_EQ(CoCreateInstance(CLSID_ZqTrendHDAServer, nullptr, 0x17, IID_IZqTrendHDAServer, server.put_void()), S_OK);
    std::filesystem::create_directories(zq::map_path(hdafix::kFolder));
  }
  void TearDown() override {
    for (auto& g : groups) g->StopTrend();
    groups.clear();
    server.reset();
    ring.reset();
    GroupFixture::TearDown();
  }

  // `count` started groups of `items` items each on the ring of the 100 ms
  // rate (the control system's file, mapped under its name); item i of
  // group g has TBT index g x items + i.
  void Start(int count, int items) {
    std::vector<std::u16string> names;
    for (int g = 0; g < count; ++g)
      for (int i = 0; i < items; ++i) names.push_back(u"G" + Digit(g) + u"I" + Digit(i));
    ring = std::make_unique<hdafix::RingWriter>(u"Line1", int(kPeriod), kRecords, kSlots, names);
    items_per_group = items;
    CBstr code(GetAccessCode());
    for (int g = 0; g < count; ++g) {
      auto made = std::make_unique<TestGroup>();
      ASSERT_EQ(made->SetGroupName(CBstr((u"HXMSGroup0000" + Digit(g + 1)).c_str()), CBstr(u"Line1")), S_OK);
      for (int i = 0; i < items; ++i) {
        bgtest::TestItem* item = NewItem();
        LONG actual = 0;
        ASSERT_EQ(made->InsertItem(code, bgtest::Attributes(names[size_t(g * items + i)]), kRate, &actual, item), S_OK);
        ASSERT_EQ(item->tbt_index, g * items + i);
      }
      groups.push_back(std::move(made));
    }
    for (auto& started : groups) ASSERT_EQ(started->PreStartTrend(ring->ring().data()), S_OK);
    t0 = Now();
  }
  static std::u16string Digit(int d) { return std::u16string(1, char16_t(u'0' + d)); }

  // Group g's sample of grid record n: item i holds n x 100 + its column.
  std::vector<uint8_t> Sample(int g, int n) const {
    std::vector<uint8_t> v(size_t(items_per_group) * 4);
    for (int i = 0; i < items_per_group; ++i) {
      const int32_t x = n * 100 + g * items_per_group + i;
      std::memcpy(v.data() + 4 * i, &x, 4);
    }
    return v;
  }
  double Time(int n) const { return t0 + kPeriod * n; }

  LONG Open() {
    LONG h = 0;
    EXPECT_EQ(server->OpenTrendDataFile(CBstr(u"Line1"), hdafix::marker(), CBstr(u""), int(kPeriod), 1, &h, 1), S_OK);
    return h;
  }

  // The whole records (countdown 0, written: time not 0) stamped after
  // `after`, oldest first, from the ring's bytes alone (under the ring's
  // lock, as every reader of a live ring reads).
  std::vector<WalkedRecord> WholeRecordsAfter(double after) const {
    const tbt::Ring& r = ring->ring();
    tbt::SpinGuard guard(r);
    EXPECT_TRUE(guard.held());
    const std::span<const uint8_t> image(r.base(), size_t(r.size()));
    const auto records = zq::bytes::get<int32_t>(image, tbt::hdr::kRecords);
    const auto slots = zq::bytes::get<int32_t>(image, tbt::hdr::kSlots);
    const auto used = zq::bytes::get<int32_t>(image, tbt::hdr::kUsedSlots);
    const auto record0 = size_t(zq::bytes::get<int32_t>(image, tbt::hdr::kRecord0));
    const size_t size = tbt::kRecordHeaderSize + tbt::kEntrySize * size_t(slots);
    std::vector<WalkedRecord> out;
    for (int32_t j = 0; j < records; ++j) {
      const size_t at = record0 + size * size_t(j);
      const auto countdown = zq::bytes::get<int32_t>(image, at + tbt::rec::kCountdown);
      const auto time = zq::bytes::get<double>(image, at + tbt::rec::kTime);
      if (countdown != 0 || time == 0 || !(time > after)) continue;
      WalkedRecord w{time, {}};
      for (int32_t i = 0; i < used; ++i) {
        const size_t e = at + tbt::rec::kEntries + tbt::kEntrySize * size_t(i);
        w.entries.push_back(DataSet::Value{image[e + tbt::ent::kType], image[e + tbt::ent::kStatus],
                                           zq::bytes::get<uint32_t>(image, e + tbt::ent::kValue)});
      }
      out.push_back(std::move(w));
    }
    std::sort(out.begin(), out.end(), [](const WalkedRecord& a, const WalkedRecord& b) { return a.time < b.time; });
    return out;
  }

  // The data sets equal the walked records, entry for entry.
  static void ExpectSame(const std::vector<DataSet>& sets, const std::vector<WalkedRecord>& walked) {
    ASSERT_EQ(sets.size(), walked.size());
    for (size_t k = 0; k < sets.size(); ++k) {
      ASSERT_EQ(sets[k].time, walked[k].time) << k;
      EXPECT_EQ(sets[k].missing, 0) << k;
      ASSERT_EQ(sets[k].values.size(), walked[k].entries.size()) << k;
      for (size_t i = 0; i < sets[k].values.size(); ++i) {
        EXPECT_EQ(sets[k].values[i].type, walked[k].entries[i].type) << k << "/" << i;
        EXPECT_EQ(sets[k].values[i].status, walked[k].entries[i].status) << k << "/" << i;
        EXPECT_EQ(sets[k].values[i].raw, walked[k].entries[i].raw) << k << "/" << i;
      }
    }
  }

  ComPtr<IZqTrendHDAServer> server;
  std::unique_ptr<hdafix::RingWriter> ring;
  std::vector<std::unique_ptr<TestGroup>> groups;
  int items_per_group = 0;
  double t0 = 0;
};

// Groups one step out of another: at step s group g stores its sample of
// record s - lag[g], and the reader reads after every sample. A group ahead
// of the others has begun records the others have not reached, which in the
// full ring lie in the slots the header still calls the oldest.
struct Lags {
  const char* what;
  std::vector<int> lag;
};
class RingWritersInTurn : public RingWriters, public ::testing::WithParamInterface<Lags> {};

TEST_P(RingWritersInTurn, EachReadIsTheWholeRecordsAfterThePlace) {
  const std::vector<int>& lag = GetParam().lag;
  Start(int(lag.size()), 2);
  const LONG h = Open();
  ASSERT_NE(h, 0);
  constexpr int kSteps = 3 * kRecords;  // past the wrap twice
  const int last_lag = *std::max_element(lag.begin(), lag.end());
  double place = kNone;
  int read = 0;
  for (int s = 0; s < kSteps + last_lag; ++s) {
    for (size_t g = 0; g < groups.size(); ++g) {
      const int n = s - lag[g];
      if (n < 0 || n >= kSteps) continue;
      const std::vector<uint8_t> v = Sample(int(g), n);
      int pos = 0;
      ASSERT_EQ(groups[g]->SaveReceivedTags(groups[g]->Driver(0), Time(n), v.data(), &pos, v.size()), S_OK);
      SCOPED_TRACE("record " + std::to_string(n) + " of group " + std::to_string(g));
      const ReadOut r = hdafix::read_sets(server.get(), h, -1);
      ASSERT_EQ(r.hr, S_OK);
      ExpectSame(r.sets, WholeRecordsAfter(place));
      for (const DataSet& d : r.sets) ASSERT_EQ(d.time, Time(read++));
      if (!r.sets.empty()) place = r.sets.back().time;
    }
  }
  EXPECT_EQ(read, kSteps);
  EXPECT_TRUE(cs->log.empty()) << "no overrun, nothing missing";
}

INSTANTIATE_TEST_SUITE_P(Lags, RingWritersInTurn,
                         ::testing::Values(Lags{"InStep", {0, 0}}, Lags{"OneAhead", {0, 1}},
                                           Lags{"ThreeAheadOfTheLast", {0, 2, 3}}),
                         [](const ::testing::TestParamInfo<Lags>& i) { return std::string(i.param.what); });

// Each group's samples go through its sample ring to its own consumer
// thread, as a family's acquisition thread hands them over, so the groups
// write at their own pace; the reader reads in a loop on the test thread.
TEST_F(RingWriters, ReaderFollowsGroupsWritingOnTheirOwnThreads) {
  Start(3, 2);
  const LONG h = Open();
  ASSERT_NE(h, 0);
  constexpr int kSamples = 10 * kRecords;
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (size_t g = 0; g < groups.size(); ++g) {
    producers.emplace_back([&, g] {
      for (int n = 0; n < kSamples && !stop; ++n) {
        // A group stays within half a ring of what was read: the ring keeps
        // every record the reader has not read.
        while (n - received.load() > kRecords / 2 && !stop) std::this_thread::yield();
        const std::vector<uint8_t> v = Sample(int(g), n);
        groups[g]->PushSample(groups[g]->Driver(0), Time(n), v);
      }
    });
  }
  std::vector<DataSet> all;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool failed = false;
  while (!failed && all.size() < size_t(kSamples) && std::chrono::steady_clock::now() < until) {
    const ReadOut r = hdafix::read_sets(server.get(), h, -1);
    EXPECT_EQ(r.hr, S_OK);
    failed = r.hr != S_OK;
    for (const DataSet& d : r.sets) {
      const int n = int(all.size());
      EXPECT_EQ(d.time, Time(n));
      EXPECT_EQ(d.missing, 0) << n;
      EXPECT_EQ(d.values.size(), 6u);
      for (size_t i = 0; i < d.values.size(); ++i) EXPECT_EQ(d.values[i].raw, uint32_t(n * 100 + int(i))) << n;
      failed = failed || d.time != Time(n) || d.missing != 0;
      all.push_back(d);
    }
    received = int(all.size());
    // Nothing new: the clock moves on for any wait of the writers on it.
    if (r.sets.empty()) zq::clock_advance(1);
  }
  stop = true;
  for (auto& t : producers) t.join();
  ASSERT_EQ(all.size(), size_t(kSamples));
  // The ring's bytes hold the last ring's worth of what was read.
  ExpectSame(std::vector<DataSet>(all.end() - kRecords, all.end()), WholeRecordsAfter(kNone));
  EXPECT_TRUE(cs->log.empty()) << "no overrun, nothing missing";
}

}  // namespace

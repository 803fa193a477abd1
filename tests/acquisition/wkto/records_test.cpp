// The byte-level pieces of the tag-based group: record walking, ticks,
// sizing, budgets, status mapping and attribute replies.
#include <gtest/gtest.h>

#include <vector>

#include "acquisition/wkto/wkto_records.h"

namespace {

namespace wk = zq::wkto;
using Bytes = std::vector<uint8_t>;

void put16(Bytes* b, uint16_t v) {
  b->push_back(uint8_t(v));
  b->push_back(uint8_t(v >> 8));
}
void put32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(uint8_t(v >> (8 * i)));
}
Bytes record(uint16_t word, uint32_t tick, std::initializer_list<uint8_t> values) {
  Bytes b;
  put16(&b, word);
  put32(&b, tick);
  b.insert(b.end(), values);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Seen {
  uint16_t id;
  bool lost;
  uint32_t tick;
  Bytes values;
  bool operator==(const Seen&) const = default;
};

TEST(WkToRecords, PacketsAreWalkedWithinTheirLength) {
  // Driver 1 has two bytes of values, driver 2 four; 3 is unknown.
  auto size_of = [](uint16_t id) { return id == 1 ? 2 : id == 2 ? 4 : -1; };
  const Bytes r1 = record(1, 100, {0xAA, 0xBB});
  const Bytes r2 = record(2, 101, {1, 2, 3, 4});
  const Bytes lost2 = record(uint16_t(~2u), 102, {5, 6, 7, 8});
  struct Case {
    const char* what;
    Bytes packet;
    wk::WalkEnd end;
    std::vector<Seen> seen;
  };
  const Case cases[] = {
      {"empty", {}, wk::WalkEnd::complete, {}},
      {"two drivers",
       cat({r1, r2}),
       wk::WalkEnd::complete,
       {{1, false, 100, {0xAA, 0xBB}}, {2, false, 101, {1, 2, 3, 4}}}},
      {"overflow mark: the complement names the driver", lost2, wk::WalkEnd::complete, {{2, true, 102, {5, 6, 7, 8}}}},
      {"an unknown driver ends the packet",
       cat({r1, record(3, 9, {0}), r2}),
       wk::WalkEnd::unknown_driver,
       {{1, false, 100, {0xAA, 0xBB}}}},
      {"a header cut short", cat({r1, Bytes{2, 0, 1}}), wk::WalkEnd::truncated, {{1, false, 100, {0xAA, 0xBB}}}},
      {"values cut short",
       cat({r1, Bytes(r2.begin(), r2.end() - 1)}),
       wk::WalkEnd::truncated,
       {{1, false, 100, {0xAA, 0xBB}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Seen> seen;
    size_t n = 99;
    const wk::WalkEnd end = wk::WalkTrendRecords(
        c.packet, size_of,
        [&](const wk::RecordHeader& h, std::span<const uint8_t> v) {
          seen.push_back({h.driver_id, h.lost, h.tick, Bytes(v.begin(), v.end())});
          return true;
        },
        &n);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(n, c.seen.size());
  }
}

TEST(WkToRecords, TicksKeepIncreasingAcrossTheWrap) {
  struct Case {
    const char* what;
    std::vector<uint32_t> ticks;
    std::vector<double> times;  // tick time + base
  };
  const Case cases[] = {
      {"plain ticks", {0, 78, 156}, {0.0, 9.984, 19.968}},
      // From the top of the range past 0 (the controller counted unsigned
      // for a long time): the base grows by one whole range.
      {"unsigned wrap",
       {0xFEFFFFFFu, 0xFFFFFFFFu, 0u, 10u},
       {4278190079 * 0.128, 4294967295 * 0.128, wk::kTickWrapMs, wk::kTickWrapMs + 1.28}},
      // A controller that started just below the wrap: its ticks are read
      // signed until they pass 0.
      {"started below the wrap", {0xFFFFFF00u, 0xFFFFFFFFu, 0u, 100u}, {-256 * 0.128, -0.128, 0.0, 12.8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wk::TickClock clock;
    double previous = -1e300;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      const double t = clock.Convert(c.ticks[i]) + clock.base();
      EXPECT_NEAR(t, c.times[i], 1e-6) << i;
      EXPECT_GT(t, previous) << i;
      previous = t;
    }
  }
}

TEST(WkToRecords, TrendObjectSizing) {
  struct Case {
    uint32_t sample_bytes;
    double period;
    uint32_t samples, allocation;
    int poll;
  };
  const Case cases[] = {
      {40, 1.0, 205, 4100, 205},   // 8192 / 40 = 204.8: one more sample
      {40, 2.0, 205, 4100, 300},   // 410 ms is over 300: the period or 300
      {64, 1.0, 128, 4096, 128},   // 64 divides 8192
      {220, 10.0, 38, 4180, 300},  // 55 four-byte tags at 10 ms
      {8, 1000.0, 1024, 4096, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sample_bytes << " bytes at " << c.period << " ms");
    const wk::TrendSizing s = wk::SizeTrendObject(c.sample_bytes, c.period);
    EXPECT_EQ(s.samples, c.samples);
    EXPECT_EQ(s.allocation_size, c.allocation);
    EXPECT_EQ(s.poll_period_ms, c.poll);
  }
  EXPECT_EQ(wk::SizeTrendObject(0, 10.0).allocation_size, 0u) << "no samples, no object";
  EXPECT_EQ(wk::PollCap(2000000, 0), 4 * 1333);
  EXPECT_EQ(wk::PollCap(2000000, 1), 8 * 1333);
  EXPECT_EQ(wk::PollCap(2000000, 2), 16 * 1333);
  EXPECT_EQ(wk::PollCap(2000000, 3), 1000);
}

// The poll comes when the buffer, counted in bytes, is half full; where
// that leaves less than 300 ms for a late poll, sooner (down to one period,
// not below 100 ms).
TEST(WkToRecords, PollComesBeforeTheBufferOverflows) {
  struct Case {
    uint32_t allocation, record_bytes;
    double period;
    int poll;
  };
  const Case cases[] = {
      {4140, 962, 100.0, 100},   // 230 tags at 100 ms in seven drivers: 4 samples, 300 ms left
      {4180, 226, 10.0, 90},     // 55 tags at 10 ms in one driver: 18 samples (not below 100 ms)
      {4096, 70, 1.0, 29},       // 58 samples
      {4140, 1380, 100.0, 100},  // 3 samples: every period
      {5000, 1000, 100.0, 200},  // 5 samples: 300 ms left
      {6000, 1000, 100.0, 300},  // 6 samples: half of them is 300 ms
      {8000, 200, 10.0, 100},    // 40 samples at 10 ms: 100 ms, not every period
      {4140, 2070, 100.0, 100},  // 2 samples: every period
      {1000, 2070, 100.0, 100},  // not one sample (a controller counting words holds it)
      {4096, 0, 100.0, 0},       // no samples
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allocation << " for " << c.record_bytes << " bytes at " << c.period << " ms");
    EXPECT_EQ(wk::PollWithinBuffer(c.allocation, c.record_bytes, c.period), c.poll);
  }
}

TEST(WkToRecords, BudgetsFollowThePeriod) {
  struct Case {
    double period;
    int items, bytes;
  };
  for (const Case& c : {Case{10, 55, 220}, Case{100, 230, 920}, Case{5, 37, 150}, Case{30, 220, 880}}) {
    const wk::TagBudgets b = wk::BudgetsForPeriod(c.period);
    EXPECT_EQ(b.items, c.items) << c.period;
    EXPECT_EQ(b.bytes, c.bytes) << c.period;
  }
}

TEST(WkToRecords, CipStatusesMapToResults) {
  struct Case {
    uint8_t general;
    uint16_t extended;
    uint32_t want;
  };
  const Case cases[] = {
      {0, 7, 0},
      {1, 0, 0x80042980},
      {2, 0, 0x800429A6},
      {2, 0x2201, 0x800429A6},
      {2, 1, 0x800429A7},
      {2, 0x011A, 0x800429F4},
      {2, 9, 0x80042981},
      {12, 0x4009, 0x800429A5},
      {12, 1, 0x80042986},
      {16, 0x2116, 0x800429EE},
      {16, 1, 0x80042989},
      {18, 0, 0x8004298A},
      {31, 0, 0x80042997},
      {32, 0, 0x8004299D},
      {255, 0x3802, 0x800429B1},
      {255, 0x3806, 0x800429B6},
      {255, 0x2104, 0x800429AC},
      {255, 1, 0x8004299D},
      {200, 0, 0x8004299D},
  };
  for (const Case& c : cases)
    EXPECT_EQ(uint32_t(wk::MapCIPStatus(c.general, c.extended)), c.want) << int(c.general) << " " << c.extended;
}

TEST(WkToRecords, AttributeRepliesAreTakenInSequence) {
  // Period (1, u32), trigger mode (5, u8), status (6, u16).
  Bytes good;
  put16(&good, 3);
  put16(&good, 1), put16(&good, 0), put32(&good, 10000);
  put16(&good, 5), put16(&good, 0), good.push_back(0);
  put16(&good, 6), put16(&good, 0), put16(&good, 1);
  std::vector<std::pair<uint16_t, Bytes>> seen;
  auto collect = [&](uint16_t id, std::span<const uint8_t> v) { seen.push_back({id, Bytes(v.begin(), v.end())}); };
  ASSERT_TRUE(wk::ParseAttributeReply(good, collect));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, (Bytes{0x10, 0x27, 0, 0}));
  EXPECT_EQ(seen[2].second, (Bytes{1, 0}));

  struct Case {
    const char* what;
    Bytes reply;
    uint16_t status;
  };
  Bytes failed;
  put16(&failed, 1), put16(&failed, 1), put16(&failed, 0x14);
  Bytes unknown;
  put16(&unknown, 1), put16(&unknown, 77), put16(&unknown, 0), put32(&unknown, 0);
  const Case bad[] = {
      {"cut inside a value", Bytes(good.begin(), good.end() - 1), 0},
      {"a count beyond the reply", Bytes{9, 0}, 0},
      {"an attribute refused", failed, 0x14},
      {"an id of unknown size", unknown, 0},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    uint16_t status = 0;
    EXPECT_FALSE(wk::ParseAttributeReply(c.reply, collect, &status));
    EXPECT_EQ(status, c.status);
  }

  Bytes set_ok, set_refused;
  put16(&set_ok, 2), put16(&set_ok, 1), put16(&set_ok, 0), put16(&set_ok, 5), put16(&set_ok, 0);
  put16(&set_refused, 2), put16(&set_refused, 1), put16(&set_refused, 9), put16(&set_refused, 5),
      put16(&set_refused, 0);
  uint16_t status = 0;
  EXPECT_TRUE(wk::CheckSetAttributeReply(set_ok, 2));
  EXPECT_FALSE(wk::CheckSetAttributeReply(set_ok, 3)) << "another count";
  EXPECT_FALSE(wk::CheckSetAttributeReply(Bytes(set_ok.begin(), set_ok.end() - 1), 2)) << "cut";
  EXPECT_FALSE(wk::CheckSetAttributeReply(set_refused, 2, &status));
  EXPECT_EQ(status, 9);
}

}  // namespace

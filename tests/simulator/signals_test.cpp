// Generated signals and the simulated drive plant's layout and look-ups.
#include "simulator/signals.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "simulator/drives.h"

namespace {

using zq::sim::DriveLookup;
using zq::sim::Signal;
using zq::sim::signal_value;
using zq::sim::SignalKind;

struct Point {
  Signal signal;
  int64_t t;
  int32_t expected;
};

// Each row is worked by hand. The ramp's time wraps non-negatively, so t = -250 lands on 750, and
// the fifth field shifts time, so 950 + 100 = 1050 gives 50. The sine is at its midpoint at 0 and
// 2000, its high at a quarter period and its low at three quarters. The sixth field is the
// counter's step: t = 400 is four periods, 4 * 3 = 12, which wraps in 0..9 to 2, and t = -100
// gives -3, that is 7.
TEST(Signals, ValuesAtHandComputedTimes) {
  const Signal ramp{SignalKind::ramp, 0, 1000, 1000};
  const Signal ramp_phase{SignalKind::ramp, 0, 1000, 1000, 100};
  const Signal sine{SignalKind::sine, -1000, 1000, 4000};
  const Signal counter{SignalKind::counter, 0, 9, 100, 0, 3};
  const Signal offset_counter{SignalKind::counter, 100, 103, 10, 0, 1};
  const Signal constant{SignalKind::constant, 42, 42};
  const Point points[] = {
      {ramp, 0, 0},       {ramp, 250, 250},          {ramp, 999, 999},          {ramp, 1000, 0},
      {ramp, -250, 750},  {ramp_phase, 0, 100},      {ramp_phase, 950, 50},     {sine, 0, 0},
      {sine, 1000, 1000}, {sine, 2000, 0},           {sine, 3000, -1000},       {sine, 4000, 0},
      {counter, 0, 0},    {counter, 99, 0},          {counter, 100, 3},         {counter, 400, 2},
      {counter, -100, 7}, {offset_counter, 40, 100}, {offset_counter, 30, 103}, {constant, 123456, 42},
  };
  for (const Point& p : points)
    EXPECT_EQ(signal_value(p.signal, p.t), p.expected) << "kind " << int(p.signal.kind) << " t " << p.t;
}

// The seventh field seeds the noise. A value holds for a whole period, since n*100 and n*100+99
// agree, and stays within -5..5. A seed one higher must change more than half of 50 periods.
TEST(Signals, NoiseIsStableWithinAPeriodAndSpreadsOverTheRange) {
  const Signal noise{SignalKind::noise, -5, 5, 100, 0, 1, 77};
  std::set<int32_t> seen;
  for (int64_t n = 0; n < 500; ++n) {
    const int32_t v = signal_value(noise, n * 100);
    EXPECT_EQ(signal_value(noise, n * 100 + 99), v);
    EXPECT_GE(v, -5);
    EXPECT_LE(v, 5);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 11u);  // every value of the range turns up
  Signal other = noise;
  other.seed = 78;
  int differing = 0;
  for (int64_t n = 0; n < 50; ++n) differing += signal_value(noise, n * 100) != signal_value(other, n * 100);
  EXPECT_GT(differing, 25);
}

// Both signals use the full int32 range. One has the largest period and phase, and the other has
// period 1, a negative phase and the largest step. Only the absence of overflow is checked.
TEST(Signals, ExtremeRangesStayInRange) {
  const int64_t times[] = {0, 1704067200000, INT64_MAX, INT64_MIN, -1};
  for (SignalKind kind : {SignalKind::ramp, SignalKind::sine, SignalKind::counter, SignalKind::noise}) {
    const Signal s{kind, INT32_MIN, INT32_MAX, INT64_MAX, INT64_MAX, INT32_MIN, ~0ull};
    const Signal fast{kind, INT32_MIN, INT32_MAX, 1, -7, INT32_MAX, 1};
    for (int64_t t : times) {
      (void)signal_value(s, t);  // in range by type; no overflow under the sanitizers
      (void)signal_value(fast, t);
    }
  }
  // Halfway up the full range: low + (2^32 - 1) * 2 / 4, truncated.
  EXPECT_EQ(signal_value(Signal{SignalKind::ramp, INT32_MIN, INT32_MAX, 4}, 2), -1);
  // Invalid signals give their low value.
  EXPECT_FALSE(zq::sim::signal_valid(Signal{SignalKind::ramp, 0, 10, 0}));
  EXPECT_FALSE(zq::sim::signal_valid(Signal{SignalKind::ramp, 10, 0, 100}));
  // Period 0 makes this signal invalid, so t = 5 still yields its low of 3.
  EXPECT_EQ(signal_value(Signal{SignalKind::ramp, 3, 10, 0}, 5), 3);
}

// drive_plant() returns one shared plant, so the faults set below are cleared before the test
// ends. Dev/Net matches regardless of case with false, while Dev2/Net resolves only with true.
TEST(DrivePlant, DefaultLayoutAndLookups) {
  auto& plant = zq::sim::drive_plant();
  EXPECT_EQ(plant.lookup("dev", "NET", false), 5);  // without case
  EXPECT_EQ(plant.lookup("Dev2", "Net", false), 0);
  EXPECT_EQ(plant.lookup("Dev2", "Net", true), 7);
  EXPECT_EQ(plant.lookup("Dev", "Other", true), 0);
  EXPECT_EQ(plant.lookup("", "", true), 0);
  std::string pairs;
  // Each pair is a selector followed by the station reached through it.
  ASSERT_TRUE(plant.selector_pairs(5, &pairs));
  EXPECT_EQ(pairs, "1,11,2,12,3,13");
  ASSERT_TRUE(plant.selector_pairs(13, &pairs));
  EXPECT_EQ(pairs, "");
  EXPECT_FALSE(plant.selector_pairs(99, &pairs));

  // An unknown station drops out of other stations' pair lists, and fails both lookup and its own
  // pair list until clear_faults.
  plant.set_unknown(13);
  ASSERT_TRUE(plant.selector_pairs(5, &pairs));
  EXPECT_EQ(pairs, "1,11,2,12");
  plant.set_unknown(5);
  EXPECT_EQ(plant.lookup("Dev", "Net", true), 0);
  EXPECT_FALSE(plant.selector_pairs(5, &pairs));
  plant.clear_faults();
  EXPECT_EQ(plant.lookup("Dev", "Net", false), 5);
}

TEST(DrivePlant, ParametersFollowTheirSignals) {
  auto& plant = zq::sim::drive_plant();
  const int64_t t = 1704067200000 + 12345;
  for (int32_t p : {1, 2, 3, 4, 1000})
    EXPECT_EQ(plant.value(13, p, t).value, signal_value(zq::sim::default_signal(13, p), t)) << p;
  // Parameter 3 is a counter of 100 ms steps in 0..65535.
  EXPECT_EQ(plant.value(13, 3, t).value, static_cast<int32_t>((t / 100) % 65536));
  EXPECT_EQ(plant.value(13, 3, t).status, 0);
  for (int32_t p : {0, -1, 1001}) EXPECT_EQ(plant.value(13, p, t).status, -1) << p;
  EXPECT_EQ(plant.value(99, 1, t).status, -1);

  // set_signal changes the shared plant. It refuses a parameter out of range and a signal whose
  // low exceeds its high.
  ASSERT_TRUE(plant.set_signal(13, 2, Signal{SignalKind::constant, -7, -7}));
  EXPECT_EQ(plant.value(13, 2, t).value, -7);
  EXPECT_FALSE(plant.set_signal(13, 1001, Signal{}));
  EXPECT_FALSE(plant.set_signal(13, 2, Signal{SignalKind::ramp, 5, 1, 100}));
}

TEST(DrivePlant, StationConfigurationIsChecked) {
  auto& plant = zq::sim::drive_plant();
  plant.reset();
  EXPECT_TRUE(plant.stations().empty());
  EXPECT_TRUE(plant.add_station({1, "A", "B", 10, DriveLookup::first}));
  EXPECT_FALSE(plant.add_station({1, "C", "D"}));    // number taken
  EXPECT_FALSE(plant.add_station({0, "C", "D"}));    // number < 1
  EXPECT_FALSE(plant.add_station({2, "", "D"}));     // no device
  EXPECT_FALSE(plant.add_station({2, "C:x", "D"}));  // ':' belongs to the access path
  EXPECT_FALSE(plant.add_station({2, "C", "D:x"}));
  EXPECT_TRUE(plant.add_station({2, "C", "D", 10, DriveLookup::none}));
  EXPECT_TRUE(plant.add_selector(1, 15, 2));
  // A second selector from 1 to station 2 is refused, as are selector 0 and the absent station 9.
  EXPECT_FALSE(plant.add_selector(1, 16, 2));
  EXPECT_FALSE(plant.add_selector(1, 0, 2));
  EXPECT_FALSE(plant.add_selector(1, 3, 9));
  EXPECT_EQ(plant.lookup("C", "D", true), 0);  // reached through a selector only
  std::string pairs;
  ASSERT_TRUE(plant.selector_pairs(1, &pairs));
  EXPECT_EQ(pairs, "15,2");
  plant.reset_default();
  EXPECT_EQ(plant.stations(), (std::vector<int32_t>{5, 7, 11, 12, 13}));
}

}  // namespace

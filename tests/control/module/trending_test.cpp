// Trending start and stop and the streaming scheduler on a manual clock:
// ring files per rate, the groups' views, the streaming objects' views and
// cycles with a cookie each, the order of the stop, failures on the way,
// streaming objects added and stopped while trending, the error log of
// failed cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control/elg.h"
#include "control/module/control_system_impl.h"
#include "formats/tbt_format.h"
#include "platform/files/files.h"
#include "platform/files/mapping.h"
#include "platform/sync/clock.h"
#include "platform/sync/handles.h"
#include "platform/text/utf.h"
#include "support/zqerrors.h"
#include "tests/control/module/cs_fixture.h"
#include "tests/testlib/elg_records.h"

namespace {

using cstest::AccessCode;
using cstest::wait_for_calls;
using cstest::world;
using Strings = std::vector<std::string>;

constexpr char16_t kRing[] = u"C:\\Trend\\Line1%1000.TBT";

bool Exists(const char16_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

bool MappingOpen(const char16_t* name) {
  HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

// The records of the control system's error log, oldest first.
std::vector<zq::elg::Record> LogRecords() { return zqtest::elg_records(u"C:\\Trend\\Line1.ELG"); }

INT State(IZqTrendControlSystem* cs) {
  INT state = 0;
  cs->GetTrendingState(&state);
  return state;
}

class Trending : public cstest::CsFixture {
 protected:
  void SetUp() override {
    CsFixture::SetUp();
    zq::clock_set_manual();
  }
  // One more scheduler cycle: the thread is waiting, the clock moves by ms,
  // the cycle's call on `stream` (its n-th) is made and the thread waits again.
  static void Cycle(const std::string& stream, size_t n, uint64_t ms = 500) {
    ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
    zq::clock_advance(ms);
    ASSERT_TRUE(wait_for_calls(stream + ".DoTBDS", n));
    ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
  }
};

TEST_F(Trending, StartMapsRingsHandsOutViewsRunsTheSchedulerAndStopUndoesItInOrder) {
  auto cs = Bound();
  auto* ug = AddUserGroup(cs.get(), u"UG");
  ASSERT_EQ(ug->AddTestItem("a", 1), S_OK);
  ASSERT_EQ(ug->AddTestItem("b", 1), S_OK);
  ASSERT_EQ(ug->AddTestItem("m", 2), S_OK);
  auto* s1 = AddStream(cs.get(), u"S1");
  AddStream(cs.get(), u"S2");
  ClearLog();

  ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);
  EXPECT_EQ(State(cs.get()), 3);
  EXPECT_EQ(server_->acquisition, 1);
  EXPECT_TRUE(Exists(kRing));
  EXPECT_TRUE(MappingOpen(u"Line1%1000"));
  Strings start;
  for (const auto& s : cstest::log_copy())
    if (s.find(".DoTBDS") == std::string::npos) start.push_back(s);
  EXPECT_EQ(start, (Strings{"WkTOGroup00000.SetFolderName C:\\Trend", "WkTOGroup00000.PreStartTrend",
                            "MZ9Group00000.SetFolderName C:\\Trend", "MZ9Group00000.PreStartTrend",
                            "S1.SetTBTBufferInTBDS code 1000000", "S2.SetTBTBufferInTBDS code 1000000",
                            "WkTOGroup00000.SetStartTrend 1", "MZ9Group00000.SetStartTrend 1"}));

  // The groups wrote their slots into the view of their rate.
  auto* wk = cstest::group<cstest::TestWkTOGroup>("WkTOGroup00000");
  ASSERT_NE(wk, nullptr);
  zq::tbt::Ring ring;
  ASSERT_TRUE(cstest::AttachRing(wk->view, &ring));
  EXPECT_EQ(ring.rate_us(), 1000000);
  EXPECT_EQ(ring.used_slots(), 3);
  EXPECT_EQ(ring.name_slot(1), u"b");
  EXPECT_EQ(ring.alias_slot(2), u"alias_m");
  EXPECT_EQ(ring.group_period_ms(), 1000.0f);

  // Cycles: each streaming object counts with its own cookie and sees what
  // the groups write.
  ASSERT_TRUE(wait_for_calls("S2.DoTBDS", 1));
  ASSERT_TRUE(zq::clock_wait_for_timed_waiters(1));
  auto* mz = cstest::group<cstest::TestMZ9Group>("MZ9Group00000");
  for (int i = 0; i < 2; ++i) {
    const double t = double(zq::clock_unix_ms()) + 1000.0 * i;
    ASSERT_TRUE(wk->WriteRecord(t, 1.5f));
    ASSERT_TRUE(mz->WriteRecord(t, 2.5f));
  }
  Cycle("S2", 2);
  {
    std::lock_guard lock(cstest::log_mutex());
    EXPECT_EQ(s1->records_seen, 2);
  }
  int32_t countdown = -1;
  EXPECT_TRUE(ring.countdown(1, &countdown));
  EXPECT_EQ(countdown, 0);  // complete records
  Cycle("S2", 3);
  EXPECT_EQ(Calls("S1.DoTBDS"), (Strings{"S1.DoTBDS 1 0", "S1.DoTBDS 1 1", "S1.DoTBDS 1 2"}));
  EXPECT_EQ(Calls("S2.DoTBDS"), (Strings{"S2.DoTBDS 1 0", "S2.DoTBDS 1 1", "S2.DoTBDS 1 2"}));

  // A streaming object added while trending gets the views and joins the cycles.
  AddStream(cs.get(), u"S3");
  EXPECT_EQ(Calls("S3.SetTBTBufferInTBDS"), (Strings{"S3.SetTBTBufferInTBDS code 1000000"}));
  Cycle("S3", 1);
  EXPECT_EQ(Calls("S3.DoTBDS"), (Strings{"S3.DoTBDS 1 0"}));
  EXPECT_EQ(cs->RemoveTBDataStreaming(CBstr(u"S3")), ZQ_E_TRENDINGRUNNING);

  // A second start while trending: everything asked again, the counter not raised.
  ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);
  EXPECT_EQ(server_->acquisition, 1);
  EXPECT_EQ(Calls("WkTOGroup00000.PreStartTrend").size(), 2u);

  ClearLog();
  ASSERT_EQ(cs->StopControlSystemTrend(), S_OK);
  const Strings stop = cstest::log_copy();
  EXPECT_EQ(stop, (Strings{"WkTOGroup00000.StopTrend", "MZ9Group00000.StopTrend", "S1.StopTBDS", "S2.StopTBDS",
                           "S3.StopTBDS"}));
  EXPECT_EQ(State(cs.get()), 1);
  EXPECT_EQ(server_->acquisition, 0);
  EXPECT_FALSE(MappingOpen(u"Line1%1000"));
  EXPECT_EQ(zq::clock_timed_waiters(), 0u);  // the scheduler is gone

  // Stopping again changes nothing.
  ClearLog();
  ASSERT_EQ(cs->StopControlSystemTrend(), S_OK);
  EXPECT_TRUE(Calls("S").empty());
  EXPECT_EQ(server_->acquisition, 0);
}

TEST_F(Trending, EachDistinctFailureOfACycleIsLoggedOnceAndALongCycleWaitsOneMillisecond) {
  auto cs = Bound();
  AddStream(cs.get(), u"S1");
  {
    std::lock_guard lock(cstest::log_mutex());
    world().cycle_results["S1"] = {E_FAIL, E_FAIL, E_ACCESSDENIED, E_FAIL, E_FAIL, S_OK};
    world().cycle_ms["S1"] = 800;  // every cycle takes 800 ms
  }
  ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);
  ASSERT_TRUE(wait_for_calls("S1.DoTBDS", 1));
  for (size_t n = 2; n <= 6; ++n) Cycle("S1", n, 1);
  ASSERT_EQ(cs->StopControlSystemTrend(), S_OK);

  DWORD error = 0;
  HANDLE log = zq::elg::open_log(u"C:\\Trend\\Line1.ELG", &error);
  ASSERT_NE(log, INVALID_HANDLE_VALUE) << error;
  std::vector<uint8_t> images;
  uint32_t read = 0;
  bool more = false;
  ASSERT_EQ(zq::elg::read_records(log, -1, 10, &images, &read, &more), S_OK);
  CloseHandle(log);
  ASSERT_EQ(read, 3u);
  std::vector<HRESULT> codes;
  for (uint32_t i = 0; i < read; ++i) {
    zq::elg::Record r;
    ASSERT_TRUE(zq::elg::decode_record(std::span<const uint8_t>(images).subspan(i * zq::elg::kRecordSize), &r));
    EXPECT_EQ(r.severity, zq::elg::kSeveritySystem);
    EXPECT_FALSE(r.text.empty());
    codes.push_back(r.code);
  }
  EXPECT_EQ(codes, (std::vector<HRESULT>{E_FAIL, E_ACCESSDENIED, E_FAIL}));
}

TEST_F(Trending, StoppingOneStreamingObjectEndsTheSchedulerOnlyWhenItIsTheOnlyOne) {
  auto cs = Bound();
  AddStream(cs.get(), u"S1");
  // Not trending: no scheduler to end, the object is stopped directly.
  ASSERT_EQ(cs->StopTBDS(CBstr(u"S1")), S_OK);
  EXPECT_EQ(Calls("S1.StopTBDS").size(), 1u);

  ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);
  ASSERT_TRUE(wait_for_calls("S1.DoTBDS", 1));
  ASSERT_EQ(cs->StopTBDS(CBstr(u"S1")), S_OK);  // the scheduler's last act
  EXPECT_EQ(Calls("S1.StopTBDS").size(), 2u);
  EXPECT_EQ(zq::clock_timed_waiters(), 0u);

  // Another object while trending starts the scheduler again.
  AddStream(cs.get(), u"S2");
  ASSERT_TRUE(wait_for_calls("S2.DoTBDS", 1));
  ASSERT_EQ(cs->StopTBDS(CBstr(u"S2")), S_OK);  // one of two: stopped directly
  EXPECT_EQ(Calls("S2.StopTBDS").size(), 1u);
  Cycle("S2", 2);
  EXPECT_EQ(Calls("S1.DoTBDS").size(), 3u);

  // Shutting down while trending joins the scheduler.
  ASSERT_EQ(cs->Shutdown(), S_OK);
  EXPECT_EQ(State(cs.get()), 1);
  EXPECT_EQ(server_->acquisition, 0);
  EXPECT_EQ(zq::clock_timed_waiters(), 0u);
}

TEST_F(Trending, AStreamingObjectStoppingFromItsOwnCycleEndsTheSchedulerWithoutHanging) {
  auto cs = Bound();
  AddStream(cs.get(), u"S1");
  world().stop_from_cycle["S1"] = true;
  ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);
  ASSERT_TRUE(wait_for_calls("S1.StopTBDS", 1));
  ASSERT_EQ(cs->StopControlSystemTrend(), S_OK);
  {
    std::lock_guard lock(cstest::log_mutex());
    world().stop_from_cycle["S1"] = false;
  }
  ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);
  ASSERT_TRUE(wait_for_calls("S1.DoTBDS", 2));
  ASSERT_EQ(cs->StopControlSystemTrend(), S_OK);
}

TEST_F(Trending, AFailedPreStartLeavesEverythingStopped) {
  auto cs = Bound();
  auto* ug = AddUserGroup(cs.get(), u"UG");
  ASSERT_EQ(ug->AddTestItem("a", 1), S_OK);
  ASSERT_EQ(ug->AddTestItem("m", 2), S_OK);
  AddStream(cs.get(), u"S1");
  world().answers["MZ9Group00000.PreStartTrend"] = E_ACCESSDENIED;
  ClearLog();
  EXPECT_EQ(cs->StartControlSystemTrend(), E_ACCESSDENIED);
  EXPECT_EQ(State(cs.get()), 1);
  EXPECT_EQ(server_->acquisition, 0);
  EXPECT_FALSE(MappingOpen(u"Line1%1000"));
  EXPECT_TRUE(Calls("S1.").empty());  // no views, no scheduler
  EXPECT_TRUE(Calls("WkTOGroup00000.SetStartTrend").empty());
  EXPECT_EQ(Calls("WkTOGroup00000.StopTrend").size(), 1u);

  // Unnamed: nothing to name the rings after.
  zq::ComPtr<IZqTrendControlSystem> unnamed;
  ASSERT_EQ(CoCreateInstance(CLSID_ZqTrendControlSystem, nullptr, 0x17, IID_IZqTrendControlSystem, unnamed.put_void()),
            S_OK);
  EXPECT_EQ(unnamed->StartControlSystemTrend(), ZQ_E_NONAME);
}

TEST_F(Trending, ARingWhoseColumnHoldsAnotherItemIsSetAside) {
  auto cs = Bound();
  auto* ug = AddUserGroup(cs.get(), u"UG");
  ASSERT_EQ(ug->AddTestItem("a", 1), S_OK);
  ASSERT_EQ(ug->AddTestItem("b", 1), S_OK);
  ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);
  ASSERT_EQ(cs->StopControlSystemTrend(), S_OK);
  ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);  // same items: reused
  ASSERT_EQ(cs->StopControlSystemTrend(), S_OK);
  EXPECT_FALSE(Exists(u"C:\\Trend\\Line1%1000.OLD"));

  // z takes a's index: the old ring's column 0 still names a.
  ug->Item("a")->attrs.active = 0;
  ASSERT_EQ(cs->RemoveInactiveItemFromTrendGroup(AccessCode(), CBstr(u"a"), 0, ug), S_OK);
  ASSERT_EQ(ug->AddTestItem("z", 1), S_OK);
  ASSERT_EQ(ug->Item("z")->attrs.tbt_index, 0);
  ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);
  EXPECT_EQ(Calls("WkTOGroup00000.CheckTBTBufferConsistency"),
            (Strings{"WkTOGroup00000.CheckTBTBufferConsistency column 0 holds a"}));
  EXPECT_TRUE(Exists(u"C:\\Trend\\Line1%1000.OLD"));
  zq::tbt::Ring ring;
  ASSERT_TRUE(cstest::AttachRing(cstest::group<cstest::TestWkTOGroup>("WkTOGroup00000")->view, &ring));
  EXPECT_EQ(ring.name_slot(0), u"z");
  ASSERT_EQ(cs->StopControlSystemTrend(), S_OK);

  // Once more with another item in column 0: the first set-aside file stays,
  // the second takes the next name, and the error log tells of each.
  ug->Item("z")->attrs.active = 0;
  ASSERT_EQ(cs->RemoveInactiveItemFromTrendGroup(AccessCode(), CBstr(u"z"), 0, ug), S_OK);
  ASSERT_EQ(ug->AddTestItem("y", 1), S_OK);
  ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);
  ASSERT_EQ(cs->StopControlSystemTrend(), S_OK);
  EXPECT_TRUE(Exists(u"C:\\Trend\\Line1%1000.OLD"));
  EXPECT_TRUE(Exists(u"C:\\Trend\\Line1%1000~2.OLD"));
  std::vector<std::u16string> paths;
  for (const zq::elg::Record& r : LogRecords()) {
    EXPECT_EQ(r.severity, zq::elg::kSeveritySystem);
    EXPECT_EQ(r.code, S_OK);
    EXPECT_NE(r.text.find(u"Line1%1000.TBT set aside as"), std::u16string::npos) << zq::utf16_to_utf8(r.text);
    paths.push_back(r.path);
  }
  EXPECT_EQ(paths, (std::vector<std::u16string>{u"C:\\Trend\\Line1%1000.OLD", u"C:\\Trend\\Line1%1000~2.OLD"}));
}

// Items of a rate that has no ring yet, activated while trending, go to a new
// trend group that starts with the next start of trending (a start while
// trending maps the new rate's ring and starts the groups not yet started).
// The error log tells of the group that waits.
TEST_F(Trending, AGroupMadeWhileTrendingWaitsForTheNextStartAndTheLogSaysSo) {
  auto cs = Bound();
  auto* ug = AddUserGroup(cs.get(), u"UG");
  ASSERT_EQ(ug->AddTestItem("a", 1), S_OK);
  ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);
  EXPECT_TRUE(LogRecords().empty());

  auto* fast = AddUserGroup(cs.get(), u"Fast", 250000);
  ASSERT_EQ(fast->AddTestItem("f", 1, "PLC7"), S_OK);
  ASSERT_EQ(fast->AddTestItem("g", 1, "PLC7"), S_OK);  // the same waiting group: no second record
  EXPECT_EQ(fast->Item("f")->attrs.trend_group_name, u"WkTOGroup00001");
  EXPECT_FALSE(Exists(u"C:\\Trend\\Line1%250.TBT"));
  EXPECT_TRUE(Calls("WkTOGroup00001.PreStartTrend").empty());
  const std::vector<zq::elg::Record> log = LogRecords();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, ZQ_E_TRENDINGRUNNING);
  EXPECT_EQ(log[0].severity, zq::elg::kSeveritySystem);
  EXPECT_EQ(log[0].path, u"PLC7");
  EXPECT_FALSE(log[0].text.empty());

  // The next start gives the new rate its ring and starts the group.
  ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);
  EXPECT_TRUE(Exists(u"C:\\Trend\\Line1%250.TBT"));
  EXPECT_EQ(Calls("WkTOGroup00001.PreStartTrend").size(), 1u);
  EXPECT_EQ(Calls("WkTOGroup00001.SetStartTrend").size(), 1u);
  ASSERT_EQ(cs->StopControlSystemTrend(), S_OK);
}

TEST_F(Trending, ARingTooSmallForItemsAddedWhileTrendingKeepsTrending) {
  auto cs = Bound();
  auto* ug = AddUserGroup(cs.get(), u"UG");
  ASSERT_EQ(ug->AddTestItem("a", 1), S_OK);
  ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);  // 11 slots
  // The trending group refuses; a new group takes the items.
  for (int i = 0; i < 11; ++i) ASSERT_EQ(ug->AddTestItem("n" + std::to_string(i), 1), S_OK);
  EXPECT_EQ(ug->Item("n10")->attrs.trend_group_name, u"WkTOGroup00001");
  EXPECT_EQ(cs->StartControlSystemTrend(), ZQ_E_TRENDBUFFERTOOSMALL);
  EXPECT_EQ(State(cs.get()), 3);
  EXPECT_TRUE(MappingOpen(u"Line1%1000"));
  ASSERT_EQ(cs->StopControlSystemTrend(), S_OK);
  ASSERT_EQ(cs->StartControlSystemTrend(), S_OK);  // a larger ring after a stop
  ASSERT_EQ(cs->StopControlSystemTrend(), S_OK);
}

TEST(SchedulerWait, IsWhatIsLeftOfHalfASecondAndAtLeastOneMillisecond) {
  EXPECT_EQ(zq::control::scheduler_wait_ms(0), 500u);
  EXPECT_EQ(zq::control::scheduler_wait_ms(120), 380u);
  EXPECT_EQ(zq::control::scheduler_wait_ms(499), 1u);
  EXPECT_EQ(zq::control::scheduler_wait_ms(800), 1u);
}

}  // namespace

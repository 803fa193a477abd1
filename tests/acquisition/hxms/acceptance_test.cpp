// Drive trending end to end with the real modules: the trend server served in
// this process, a control system (ZoltraControl) with a user group
// (ZoltraUserGroup) of 20 drive parameters (ZoltraItem) at 100 ms, the drive
// group (ZoltraHxGroup) over the drive tools' stand-in (ZqDrives) and the
// simulated drives, on a manual clock. The ring file is read through its
// mapping as streaming and history read it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/tbt_format.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/classes.h"
#include "platform/files/mapping.h"
#include "platform/sync/clock.h"
#include "platform/sync/handles.h"
#include "platform/system/dynload.h"
#include "platform/text/resources.h"
#include "platform/text/utf.h"
#include "server/messages/messages.h"
#include "server/trendserver.h"
#include "standins/drives/controls.h"
#include "support/functions.h"
#include "tests/acquisition/base/mapped_ring.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace {

using zq::ComPtr;
namespace tbt = zq::tbt;

constexpr LONG kRateUs = 100000;
constexpr double kPeriodMs = 100.0;
constexpr int kParams = 20;
constexpr int32_t kStation = 5;

using zqtest::eventually;

// The ring file of the control system's 100 ms rate.
class RingReader : public bgtest::MappedRing {
 public:
  RingReader() : MappedRing(u"Line1%100") {}
};

class DriveAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_set_manual();
    zq::set_resource_instance(zq_messages_module());
    for (const char* m : {"ZoltraControl", "ZoltraUserGroup", "ZoltraItem", "ZoltraHxGroup", "ZqDrives"}) {
      std::string why;
      HMODULE h = zqtest::load_and_register(m, &why);
      ASSERT_NE(h, nullptr) << why;
      modules_.push_back(h);
    }
    plant().reset_default();
    ASSERT_EQ(RegisterTrendServerClassObject(CLSCTX_INPROC_SERVER, &cookie_), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, 0x17, IID_IZqDuvorAravor, server_.put_void()), S_OK);
    ASSERT_EQ(server_->AddControlSystem(AppendNameMarker(CBstr(u"Line1")), cs_.put()), S_OK);
    ASSERT_EQ(cs_->SetFolderName(CBstr(u"C:\\Trend")), S_OK);
    INT keep = 0;
    FLOAT mark = 0;
    ASSERT_EQ(cs_->GetTBTKeepMinutes(&keep), S_OK);
    ASSERT_EQ(cs_->GetTBTPersistenceMark(&mark), S_OK);
    persistence_ms_ = double(mark) * keep * 60000.0;
    ASSERT_EQ(persistence_ms_, 900000.0);  // half of 30 minutes

    ComPtr<IZqTrendUserGroup> ug;
    ASSERT_EQ(cs_->AddUserGroup(CBstr(u"Drives"), 1, 1, kRateUs, ug.put()), S_OK);
    for (int p = 1; p <= kParams; ++p) {
      const CBstr name(zq::utf8_to_utf16(std::to_string(p)).c_str());
      const CBstr alias(zq::utf8_to_utf16("drive 5 parameter " + std::to_string(p)).c_str());
      ComPtr<IZqTrendItem> item;
      ASSERT_EQ(ug->AddItem(name, name, alias, CBstr(u"Dev:Net:0"), CBstr(u""), 1, 1, 4, 0xFFFFFFFF, -1, 3, item.put()),
                S_OK)
          << p;
    }
  }
  void TearDown() override {
    if (cs_) {
      cs_->StopControlSystemTrend();
      cs_->DeleteTBTFiles();  // a repeated run starts on fresh rings
    }
    cs_.reset();
    if (server_) server_->RemoveControlSystem(CBstr(u"Line1"));
    server_.reset();
    if (cookie_) CoRevokeClassObject(cookie_);
  }

  static zq::sim::DrivePlant& plant() { return zq::drives::controls(); }

  // Starts trending; the drive group's two threads (data server, consumer) wait.
  void Start() {
    const size_t before = zq::clock_timed_waiters();
    ASSERT_EQ(cs_->StartControlSystemTrend(), S_OK);
    waiters_ = before + 2;
    ASSERT_TRUE(zq::clock_wait_for_timed_waiters(waiters_));
  }
  // n periods: each one callback of the drive and one more record.
  void Run(RingReader& r, int n) {
    for (int k = 0; k < n; ++k) {
      ASSERT_TRUE(zq::clock_wait_for_timed_waiters(waiters_));
      const int32_t filled = r.ring.filled();
      const uint64_t callbacks = plant().callbacks(kStation);
      zq::clock_advance(uint64_t(kPeriodMs));
      ASSERT_TRUE(plant().wait_for_callbacks(kStation, callbacks + 1));
      ASSERT_TRUE(eventually([&] { return r.ring.filled() == filled + 1; })) << r.ring.filled();
    }
  }
  // Records [first, last) are complete, one period apart, and every item's
  // column holds its own parameter's signal.
  void ExpectDriveRecords(const RingReader& r, int32_t first, int32_t last) {
    for (int32_t k = first; k < last; ++k) {
      int32_t countdown = -1;
      ASSERT_TRUE(r.ring.countdown(k, &countdown));
      ASSERT_EQ(countdown, 0) << k;
      if (k > 0) {
        ASSERT_EQ(r.Time(k) - r.Time(k - 1), kPeriodMs) << k;
      }
      for (int p = 1; p <= kParams; ++p) {
        const int32_t column = columns_[size_t(p - 1)];
        const tbt::Entry e = r.At(k, column);
        ASSERT_EQ(e.status, tbt::kStatusGood) << k << " " << p;
        ASSERT_EQ(e.as_int(), plant().value(kStation, p, int64_t(r.Time(k))).value) << k << " " << p;
      }
    }
  }
  void FindColumns(const RingReader& r) {
    columns_.clear();
    for (int p = 1; p <= kParams; ++p) {
      columns_.push_back(r.Column(zq::utf8_to_utf16(std::to_string(p))));
      ASSERT_GE(columns_.back(), 0) << p;
    }
  }

  std::vector<HMODULE> modules_;
  DWORD cookie_ = 0;
  ComPtr<IZqDuvorAravor> server_;
  ComPtr<IZqTrendControlSystem> cs_;
  double persistence_ms_ = 0;
  size_t waiters_ = 0;
  std::vector<int32_t> columns_;
};

TEST_F(DriveAcceptance, AMinuteOfDriveTrendsThenStopsShorterAndLongerThanThePersistenceMark) {
  Start();
  const double t0 = double(zq::clock_unix_ms());
  int32_t newest_before_stop = -1;
  tbt::Entry last_of_param7{};
  {
    RingReader r;
    ASSERT_TRUE(r.ring.attached());
    EXPECT_EQ(r.ring.rate_us(), kRateUs);
    EXPECT_EQ(r.ring.used_slots(), kParams);
    FindColumns(r);
    EXPECT_EQ(r.ring.alias_slot(columns_[6]), u"drive 5 parameter 7");

    // A minute: 600 records on the grid, the first one period after the start.
    Run(r, 600);
    EXPECT_EQ(r.ring.filled(), 600);
    EXPECT_EQ(r.ring.oldest(), 0);
    EXPECT_EQ(r.Time(0), t0 + kPeriodMs);
    EXPECT_EQ(r.ring.first_time_ms(), t0 + kPeriodMs);
    ExpectDriveRecords(r, 0, 600);
    newest_before_stop = r.ring.newest_index();
    last_of_param7 = r.At(newest_before_stop, columns_[6]);
  }
  ASSERT_EQ(newest_before_stop, 599);

  // Stopped for 10 minutes (under the persistence mark): the restart fills the
  // gap with no-communication records that hold the last values, and the
  // drive's records go on from there on the same grid.
  ASSERT_EQ(cs_->StopControlSystemTrend(), S_OK);
  zq::clock_advance(10 * 60000);
  Start();
  {
    RingReader r;
    ASSERT_TRUE(r.ring.attached());
    FindColumns(r);
    const int32_t gap = 6000;
    EXPECT_EQ(r.ring.filled(), 600 + gap);
    EXPECT_EQ(r.ring.oldest(), 0);
    for (int32_t k = 600; k < 600 + gap; ++k) {
      ASSERT_EQ(r.Time(k) - r.Time(k - 1), kPeriodMs) << k;
      ASSERT_EQ(r.At(k, columns_[6]).status, tbt::kStatusNoCommunication) << k;
      ASSERT_EQ(r.At(k, columns_[6]).raw, last_of_param7.raw) << k;
    }
    EXPECT_EQ(r.Time(600 + gap - 1), double(zq::clock_unix_ms()));
    Run(r, 30);
    EXPECT_EQ(r.ring.filled(), 600 + gap + 30);
    EXPECT_EQ(r.ring.newest_index(), 600 + gap + 29);
    ExpectDriveRecords(r, 600 + gap, 600 + gap + 30);
  }

  // Stopped for 20 minutes (past the persistence mark): the ring starts again
  // empty and re-initialised, and fills from its first record.
  ASSERT_EQ(cs_->StopControlSystemTrend(), S_OK);
  zq::clock_advance(20 * 60000);
  ASSERT_GT(20 * 60000.0, persistence_ms_);
  Start();
  {
    RingReader r;
    ASSERT_TRUE(r.ring.attached());
    EXPECT_EQ(r.ring.filled(), 0);
    EXPECT_EQ(r.ring.oldest(), -1);
    FindColumns(r);
    const double restart = double(zq::clock_unix_ms());
    Run(r, 30);
    EXPECT_EQ(r.ring.filled(), 30);
    EXPECT_EQ(r.ring.oldest(), 0);
    EXPECT_EQ(r.Time(0), restart + kPeriodMs);
    ExpectDriveRecords(r, 0, 30);
  }
  ASSERT_EQ(cs_->StopControlSystemTrend(), S_OK);
  // The drive group stopped and unregistered at every stop.
  int starts = 0, stops = 0, unregisters = 0;
  for (const auto& c : plant().calls()) {
    if (c.server != "data") continue;
    starts += c.slot == 12;
    stops += c.slot == 8;
    unregisters += c.slot == 13;
  }
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(stops, 3);
  EXPECT_EQ(unregisters, 3);
}

}  // namespace

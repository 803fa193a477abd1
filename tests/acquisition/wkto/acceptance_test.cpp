// Tag trending end to end with the real modules: the trend server served in
// this process, a control system (ZoltraControl) with a user group
// (ZoltraUserGroup) of 200 controller tags (ZoltraItem) at 10 ms, placed
// into four tag-based groups (ZoltraWkGroup) of 55, 55, 55 and 35 items,
// each with its own trend object in the simulated controller, reached
// through the communication library and the stand-in communication server,
// on a manual clock. The ring file is read through its mapping as streaming
// and history read it.
#include <gtest/gtest.h>

#include <cstring>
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
#include "support/functions.h"
#include "tests/acquisition/base/mapped_ring.h"
#include "tests/acquisition/wkto/wkto_fixture.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/zqtest.h"

namespace {

using zq::ComPtr;
using namespace wktest;

constexpr LONG kRateUs = 10000;
constexpr double kPeriodMs = 10.0;
constexpr int kScalars = 100;   // T000 .. T099
constexpr int kElements = 100;  // Profile[0] .. Profile[99]
constexpr int kRemoved = 30;    // Profile[30] leaves before the start
constexpr int kGroups = 4;      // 55, 55, 55 and 35 items
// The run: a minute; under ThreadSanitizer, which checks every access of
// the 200 tags' path, 6.4 s.
#if defined(__SANITIZE_THREAD__)
constexpr int kRunMs = 6400;
#else
constexpr int kRunMs = 60000;
#endif
// The controller's ticks start half the run below their wrap: the wrap comes
// half-way through the run, and the ticks are read as signed until it, so
// the records' times lie half the run before the controller's own sampling
// times.
constexpr int kTickUs = 128;
static_assert(kRunMs / 2 * 1000 % kTickUs == 0, "the wrap lies on a tick");
constexpr uint32_t kWrapAfterTicks = kRunMs / 2 * 1000 / kTickUs;  // 234375 for the minute
constexpr double kTickOffsetMs = -kRunMs / 2.0;

// The ring file of the control system's 10 ms rate.
class RingReader : public bgtest::MappedRing {
 public:
  RingReader() : MappedRing(u"Line1%10") {}
};

zq::sim::EnipDeviceConfig PlantConfig() {
  zq::sim::EnipDeviceConfig config;
  zq::sim::TagTable& table = config.tags[0];
  for (int i = 0; i < kScalars; ++i) {
    zq::sim::TagDef d;
    char name[16];
    std::snprintf(name, sizeof name, "T%03d", i);
    d.name = name;
    d.type = i % 3 == 2 ? zq::sim::TagType::real : zq::sim::TagType::dint;
    const zq::sim::SignalKind kinds[] = {zq::sim::SignalKind::counter, zq::sim::SignalKind::sine,
                                         zq::sim::SignalKind::ramp};
    d.source.signal = zq::sim::Signal{kinds[i % 3], 0, 1000 + 37 * i, 200 + 50 * i, 0, 1, uint32_t(i)};
    d.source.scale = 0.5;
    table.tags.push_back(d);
  }
  return config;
}

std::string ScalarName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "T%03d", i);
  return name;
}

class TagAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_set_manual();
    zq::set_resource_instance(zq_messages_module());
    plant_ = std::make_unique<Plant>(PlantConfig());
    ASSERT_TRUE(plant_->loaded());
    plant_->trend()->set_tick_start(uint32_t(0u - kWrapAfterTicks));
    for (const char* m : {"ZoltraControl", "ZoltraUserGroup", "ZoltraItem", "ZoltraWkGroup"}) {
      std::string why;
      HMODULE h = zqtest::load_and_register(m, &why);
      ASSERT_NE(h, nullptr) << why;
    }
    ASSERT_EQ(RegisterTrendServerClassObject(CLSCTX_INPROC_SERVER, &cookie_), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, 0x17, IID_IZqDuvorAravor, server_.put_void()), S_OK);
    ASSERT_EQ(server_->AddControlSystem(AppendNameMarker(CBstr(u"Line1")), cs_.put()), S_OK);
    ASSERT_EQ(cs_->SetFolderName(CBstr(u"C:\\Trend")), S_OK);
    // Two minutes of 10 ms records: room for the whole run.
    ASSERT_EQ(cs_->SetTBTKeepMinutes(2), S_OK);

    ASSERT_EQ(cs_->AddUserGroup(CBstr(u"Tags"), 1, 1, kRateUs, ug_.put()), S_OK);
    for (int i = 0; i < kScalars + kElements; ++i) {
      const std::string name = i < kScalars ? ScalarName(i) : "Profile[" + std::to_string(i - kScalars) + "]";
      const CBstr n(zq::utf8_to_utf16(name).c_str());
      const LONG type = 1;
      ComPtr<IZqTrendItem> item;
      ASSERT_EQ(ug_->AddItem(n, n, n, CBstr(kAccessPath), CBstr(u""), 1, type, 4, 0xFFFFFFFF, -1, 1, item.put()), S_OK)
          << name;
      names_.push_back(zq::utf8_to_utf16(name));
    }
  }
  void TearDown() override {
    if (cs_) {
      cs_->StopControlSystemTrend();
      cs_->DeleteTBTFiles();
    }
    ug_.reset();
    cs_.reset();
    if (server_) server_->RemoveControlSystem(CBstr(u"Line1"));
    server_.reset();
    if (cookie_) CoRevokeClassObject(cookie_);
    plant_.reset();
  }

  // Starts trending: four groups, each with a poll and a consumer thread.
  void Start() {
    HMODULE m = GetModuleHandleA("ZoltraWkGroup");
    ASSERT_NE(m, nullptr);
    polls_waiting_ = reinterpret_cast<int (*)(int)>(GetProcAddress(m, "ZqWkPollThreadsWaiting"));
    ASSERT_NE(polls_waiting_, nullptr);
    ASSERT_EQ(cs_->StartControlSystemTrend(), S_OK);
    ASSERT_TRUE(Idle());
  }
  // Every group's poll thread waits for its next cycle.
  bool Idle() {
    return PollThreadsIdle(kGroups, [&](bool unexpired) { return polls_waiting_(unexpired ? 1 : 0); });
  }

  // ms of the test clock, one period at a time once every thread waits and
  // no request is on its way.
  void Run(int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      ASSERT_TRUE(Idle()) << polls_waiting_(0) << " poll threads wait";
      zq::clock_advance(10);
    }
    ASSERT_TRUE(Idle());
  }
  // The item's value at the controller's time of a record (offset: the
  // record times' offset from the controller's).
  uint32_t Expected(int item, double record_time, double offset = kTickOffsetMs) {
    const int64_t at = int64_t(record_time - offset);
    auto& tags = *plant_->tags();
    if (item < kScalars) return TagValue(tags, ScalarName(item).c_str(), at);
    return TagValue(tags, "Profile", at, size_t(item - kScalars) * 4);
  }
  bool Placed(int item) const { return item != kScalars + kRemoved; }

  std::unique_ptr<Plant> plant_;
  DWORD cookie_ = 0;
  ComPtr<IZqDuvorAravor> server_;
  ComPtr<IZqTrendControlSystem> cs_;
  ComPtr<IZqTrendUserGroup> ug_;
  std::vector<std::u16string> names_;
  int (*polls_waiting_)(int) = nullptr;
};

TEST_F(TagAcceptance, AMinuteOf200TagsAt10MsAcrossATickWrapAndADroppedConnection) {
  // Four trend objects, one per group.
  ASSERT_EQ(ug_->RemoveItem(CBstr(names_[kScalars + kRemoved].c_str())), S_OK);
  Start();
  Run(20);  // the poll threads start their trend objects
  EXPECT_EQ(plant_->trend()->instance_count(), 4u);

  RingReader r;
  ASSERT_TRUE(r.ring.attached());
  std::vector<int32_t> columns;
  for (size_t i = 0; i < names_.size(); ++i) {
    columns.push_back(Placed(int(i)) ? r.Column(names_[i]) : -1);
    if (Placed(int(i))) {
      ASSERT_GE(columns.back(), 0) << zq::utf16_to_utf8(names_[i]);
    }
  }
  const double start = double(zq::clock_unix_ms());

  // The tick wraps half-way.
  Run(kRunMs);
  // Every group has read at least everything up to its last poll; the
  // consumer threads store it on their own time (on a busy machine, seconds
  // of records after the polls).
  const int32_t least = int32_t(kRunMs / kPeriodMs) - 40;
  ASSERT_TRUE(zqtest::eventually([&] { return r.ring.filled() >= least; }, 60000)) << r.ring.filled();
  const int32_t filled = r.ring.filled();
  ASSERT_EQ(r.ring.oldest(), 0);
  for (int32_t k = 0; k < filled; ++k) {
    int32_t countdown = -1;
    ASSERT_TRUE(r.ring.countdown(k, &countdown));
    ASSERT_EQ(countdown, 0) << "record " << k << " complete";
    if (k > 0) {
      ASSERT_EQ(r.Time(k) - r.Time(k - 1), kPeriodMs) << k;
    }
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] < 0) continue;
      const tbt::Entry e = r.At(k, columns[i]);
      ASSERT_EQ(e.status, tbt::kStatusGood) << k << " " << i;
      ASSERT_EQ(e.raw, Expected(int(i), r.Time(k))) << "record " << k << " item " << zq::utf16_to_utf8(names_[i]);
    }
  }
  // The first record is the controller's first sample, half the run before the wrap.
  EXPECT_EQ(r.Time(0), start - 10 + kTickOffsetMs);

  // The controller drops every connection (its trend objects start their
  // ticks at 0 from now on): each group reads in vain once, writes
  // no-communication records up to then, and reconnects by itself with a new
  // trend object in place of the old one; its records go on from the new
  // start.
  plant_->trend()->set_tick_start(0);
  ASSERT_TRUE(plant_->DropClients());
  Run(3000);
  EXPECT_EQ(plant_->trend()->instance_count(), 4u)
      << "each group deletes the object of its dropped connection before it makes a new one";
  // The records' times jump by the ticks' offset: no-communication records
  // fill the jump, then come the 3 s of the run, less the last polls' lag.
  const int32_t jump = filled + int32_t(-kTickOffsetMs / kPeriodMs);
  ASSERT_TRUE(zqtest::eventually([&] { return r.ring.filled() >= jump + 250; }, 60000)) << r.ring.filled();
  const int32_t total = r.ring.filled();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] < 0) continue;
    SCOPED_TRACE(zq::utf16_to_utf8(names_[i]));
    // Per column: good records (times 30 s before the controller's), then
    // no-communication records, then good records at the controller's times.
    int phase = 0, nocomm = 0, good_after = 0;
    for (int32_t k = filled; k < total - 40; ++k) {
      if (i == 0) {
        ASSERT_EQ(r.Time(k) - r.Time(k - 1), kPeriodMs) << k;
      }
      const tbt::Entry e = r.At(k, columns[i]);
      if (e.status == tbt::kStatusNoCommunication) {
        ASSERT_LE(phase, 1) << k;
        phase = 1;
        ++nocomm;
        continue;
      }
      ASSERT_EQ(e.status, tbt::kStatusGood) << k;
      if (phase == 1) phase = 2;
      ASSERT_EQ(e.raw, Expected(int(i), r.Time(k), phase == 0 ? kTickOffsetMs : 0.0)) << k;
      if (phase == 2) ++good_after;
    }
    ASSERT_GT(nocomm, 0);
    ASSERT_GT(good_after, 100);
  }
}

}  // namespace

// Data-table items placed by the control system into the file-based group of
// the registered module (ZoltraMzGroup), with the real trend server, user
// group and items, trending from the simulated file-based controller on the
// network; the ring file read through its mapping.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "formats/tbt_format.h"
#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/classes.h"
#include "platform/files/mapping.h"
#include "platform/sync/clock.h"
#include "platform/sync/handles.h"
#include "platform/text/resources.h"
#include "server/messages/messages.h"
#include "server/trendserver.h"
#include "simulator/enip_server.h"
#include "simulator/plant_config.h"
#include "support/functions.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/device_alias.h"
#include "tests/testlib/zqtest.h"

namespace {

using zq::ComPtr;
namespace tbt = zq::tbt;

constexpr LONG kRateUs = 100000;

class Mz9Placement : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_use_real();
    zq::set_resource_instance(zq_messages_module());
    std::string error;
    auto plant = zq::sim::load_plant_config(zqtest::source_dir() + "/simulator/plant_files.conf", &error);
    ASSERT_TRUE(plant && !plant->devices.empty()) << error;
    device_ = std::make_unique<zq::sim::EnipServer>(plant->devices[0].config);
    ASSERT_TRUE(device_->start(0));
    ASSERT_TRUE(zqtest::set_device_alias("files", device_->port()));
    ASSERT_TRUE(standin_.loaded());
    started_ = std::make_unique<msgtest::Started>();
    for (const char* m : {"ZoltraControl", "ZoltraUserGroup", "ZoltraItem", "ZoltraMzGroup"}) {
      std::string why;
      HMODULE h = zqtest::load_and_register(m, &why);
      ASSERT_NE(h, nullptr) << why;
    }
    ASSERT_EQ(RegisterTrendServerClassObject(CLSCTX_INPROC_SERVER, &cookie_), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_ZqDuvorAravor, nullptr, 0x17, IID_IZqDuvorAravor, server_.put_void()), S_OK);
    ASSERT_EQ(server_->AddControlSystem(AppendNameMarker(CBstr(u"Line1")), cs_.put()), S_OK);
    ASSERT_EQ(cs_->SetFolderName(CBstr(u"C:\\Trend")), S_OK);
  }
  void TearDown() override {
    if (cs_) {
      cs_->StopControlSystemTrend();
      cs_->DeleteTBTFiles();
    }
    cs_.reset();
    if (server_) server_->RemoveControlSystem(CBstr(u"Line1"));
    server_.reset();
    if (cookie_) CoRevokeClassObject(cookie_);
    started_.reset();
  }

  msgtest::LogCapture log_;
  msgtest::StandIn standin_;
  std::unique_ptr<zq::sim::EnipServer> device_;
  std::unique_ptr<msgtest::Started> started_;
  DWORD cookie_ = 0;
  ComPtr<IZqDuvorAravor> server_;
  ComPtr<IZqTrendControlSystem> cs_;
};

TEST_F(Mz9Placement, ControlSystemTrendsDataTableItemsThroughTheModule) {
  ComPtr<IZqTrendUserGroup> ug;
  ASSERT_EQ(cs_->AddUserGroup(CBstr(u"Tables"), 0, 1, kRateUs, ug.put()), S_OK);
  const std::vector<std::u16string> names = {u"N7:0", u"N7:3", u"T4:2.ACC", u"F8:1"};
  for (const std::u16string& n : names) {
    ComPtr<IZqTrendItem> item;
    ASSERT_EQ(ug->AddItem(CBstr(n.c_str()), CBstr(n.c_str()), CBstr(n.c_str()),
                          CBstr(u"Telvaro API!Jw_ETH-1\\files\\Backplane\\0"), CBstr(u""), 1, n[0] == u'F' ? 2 : 1, 4,
                          0xFFFFFFFF, -1, 2, item.put()),
              S_OK);
  }
  ASSERT_EQ(ug->SetActive(1), S_OK) << log_.text();
  ASSERT_EQ(cs_->StartControlSystemTrend(), S_OK) << log_.text();

  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, u"Line1%100");
  ASSERT_NE(mapping, nullptr);
  const auto* view = static_cast<const uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  uint32_t size = 0;
  std::memcpy(&size, view + tbt::hdr::kFileSize, 4);
  tbt::RingView ring;
  ASSERT_EQ(tbt::RingView::attach(view, size, &ring), tbt::Fault::none);
  std::vector<int32_t> columns;
  for (const std::u16string& n : names) {
    int32_t c = -1;
    for (int32_t i = 0; i < ring.slots(); ++i)
      if (ring.name_slot(i) == n) c = i;
    ASSERT_GE(c, 0);
    columns.push_back(c);
  }
  // Records with every item good. A typed read answered more than a period
  // after its cycle began holds a later value and stores its items as
  // missing in that cycle's record (a busy machine delays replies), so good
  // records are counted, not demanded of every record.
  const auto good_records = [&] {
    int good = 0;
    for (int32_t rec = 0; rec < ring.filled(); ++rec) {
      int32_t countdown = -1;
      bool all = ring.countdown(rec, &countdown) && countdown == 0;
      for (int32_t c : columns) {
        tbt::Entry e{};
        all = all && ring.entry(rec, c, &e) && e.status == tbt::kStatusGood;
      }
      good += all;
    }
    return good;
  };
  ASSERT_TRUE(zqtest::eventually([&] { return good_records() >= 5; }, 60000)) << ring.filled();
  ASSERT_EQ(cs_->StopControlSystemTrend(), S_OK);
  // Complete records, each item good or missing; a missing one holds the
  // value of the record before.
  EXPECT_GE(good_records(), 5);
  for (int32_t rec = 0; rec < ring.filled(); ++rec) {
    int32_t countdown = -1;
    ASSERT_TRUE(ring.countdown(rec, &countdown));
    EXPECT_EQ(countdown, 0) << rec;
    for (int32_t c : columns) {
      tbt::Entry e{};
      ASSERT_TRUE(ring.entry(rec, c, &e));
      EXPECT_TRUE(e.status == tbt::kStatusGood || e.status == tbt::kStatusMissing)
          << "record " << rec << " slot " << c << " status " << int(e.status);
      tbt::Entry before{};
      if (e.status == tbt::kStatusMissing && rec > 0 && ring.entry(rec - 1, c, &before)) {
        EXPECT_EQ(e.raw, before.raw) << "record " << rec << " slot " << c;
      }
    }
  }
  UnmapViewOfFile(view);
  CloseHandle(mapping);
}

}  // namespace

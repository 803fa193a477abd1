// The file-based group end to end: the module ZoltraMzGroup registered, the
// group on the base's packet server through the communication server's
// stand-in to the simulated file-based controller (simulator/
// plant_files.conf on the network), trending on the test clock, the
// directory, and the user group's listing over the module.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

#include "comm/core/claparams.h"
#include "comm/messaging/targetdata.h"
#include "comm/packetserver/packetserver.h"
#include "interfaces/IZqTrendMZ9Group.h"
#include "interfaces/IZqTrendUserGroup.h"
#include "interfaces/classes.h"
#include "simulator/enip_server.h"
#include "tests/acquisition/mz9/mz9_fixture.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/com_helpers.h"
#include "tests/testlib/device_alias.h"

namespace {

using bgtest::Attributes;
using bgtest::LockForTest;
using bgtest::MemRing;
using bgtest::TestItem;
using mz9test::Mz9Group;
using zq::ComPtr;
namespace mz9 = zq::mz9;
namespace tbt = zq::tbt;

// One poll period in ms. kPath carries the "Telvaro API!" prefix, while kBrowsePath is the same
// path without it, the form set as a browse result.
constexpr int kPeriod = 100;
constexpr const char16_t* kPath = u"Telvaro API!Jw_ETH-1\\files\\Backplane\\0";
constexpr const char* kBrowsePath = "Jw_ETH-1\\files\\Backplane\\0";

// The plant's file-based controller on the network as "files".
class Mz9Plant : public bgtest::GroupFixture<Mz9Group> {
 protected:
  // Starts the first simulated device on a free port and aliases "files" to that port, so an
  // access path naming "files" reaches the simulator; the alias is in place before any group
  // opens.
  void SetUp() override {
    GroupFixture::SetUp();
    std::string error;
    auto plant = zq::sim::load_plant_config(zqtest::source_dir() + "/simulator/plant_files.conf", &error);
    ASSERT_TRUE(plant && !plant->devices.empty()) << error;
    device_ = std::make_unique<zq::sim::EnipServer>(plant->devices[0].config);
    ASSERT_TRUE(device_->start(0));
    ASSERT_TRUE(zqtest::set_device_alias("files", device_->port()));
    ASSERT_TRUE(standin_.loaded());
    started_ = std::make_unique<msgtest::Started>();
  }
  // Stops and shuts the group before the fixture's teardown, then undoes the clock settings tests
  // change: grace back to 50 ms and the real clock.
  void TearDown() override {
    if (group) {
      group->StopTrend();
      group->Shutdown();
    }
    GroupFixture::TearDown();
    started_.reset();
    zq::clock_set_auto_grace_ms(50);
    zq::clock_use_real();
  }
  // Returns the named group flagged to use a real connection, so Open goes through the packet
  // server to the simulator.
  Mz9Group& Connected() {
    Mz9Group& g = Group(u"MZ9Group00001");
    g.real_connection = true;
    return g;
  }
  // Sets the browse result that groups without an access path use; null clears it. The function is
  // looked up in kbl32 each time, and the library is freed afterwards.
  void SetBrowse(const char* path) {
    HMODULE m = LoadLibraryA("kbl32");
    auto set = reinterpret_cast<PFN_kblctl_set_browse_result>(GetProcAddress(m, "kblctl_set_browse_result"));
    ASSERT_NE(set, nullptr);
    set(path);
    FreeLibrary(m);
  }
  // The expected listing concatenates each file name with its comma and a single char16_t holding
  // its element count, with no separators. For example, "N7," is followed by the character with
  // value 20.
  static std::u16string PlantListing() {
    std::u16string want;
    const std::pair<const char16_t*, char16_t> files[] = {{u"O0,", 4},  {u"I1,", 4},  {u"S2,", 16}, {u"B3,", 8},
                                                          {u"T4,", 10}, {u"C5,", 10}, {u"R6,", 4},  {u"N7,", 20},
                                                          {u"F8,", 10}, {u"N9,", 10}, {u"D10,", 4}};
    for (const auto& [name, count] : files) {
      want += name;
      want += count;
    }
    return want;
  }

  msgtest::LogCapture log_;
  msgtest::StandIn standin_;
  std::unique_ptr<zq::sim::EnipServer> device_;
  std::unique_ptr<msgtest::Started> started_;
};

// Accepts paths with or without the "Telvaro API!" prefix and a lower-case "backplane"; the driver
// output never carries the prefix. It rejects the number 256 after Backplane, a Rack segment, a
// missing number, a driver alone, an empty driver and a non-network path.
TEST(Mz9Route, AccessPathsBecomeEthernetRoutes) {
  struct Case {
    const char* path;
    bool ok;
    const char* driver;
    const char* route;
  };
  const Case cases[] = {
      {"Telvaro API!Jw_ETH-1\\plc\\Backplane\\2", true, "Jw_ETH-1", "12 03 70 6C 63 00 01 02"},
      {"Jw_ETH-1\\files\\backplane\\0", true, "Jw_ETH-1", "12 05 66 69 6C 65 73 00 01 00"},
      {"Jw_ETH-1\\10.0.0.1", true, "Jw_ETH-1", "12 08 31 30 2E 30 2E 30 2E 31"},
      {"Jw_ETH-1\\plc\\Backplane\\256", false, "", ""},
      {"Jw_ETH-1\\plc\\Rack\\2", false, "", ""},
      {"Jw_ETH-1\\plc\\Backplane", false, "", ""},
      {"Jw_ETH-1", false, "", ""},
      {"\\plc", false, "", ""},
      {"Dev:Net:0", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string driver, route;
    EXPECT_EQ(CZqTrendMZ9GroupMFC::RouteOfAccessPath(c.path, &driver, &route), c.ok) << c.path;
    // Driver and route are only compared for accepted paths.
    if (!c.ok) continue;
    EXPECT_EQ(driver, c.driver);
    EXPECT_EQ(route, c.route);
  }
}

// The access path is a topology route: its target data go into the packet
// server (the second group's from the target cache) at connection size 238;
// a path that does not resolve leaves the group unconnected.
TEST_F(Mz9Plant, AccessPathOpensATopologyRouteAt238) {
  const struct {
    const char16_t* path;
    bool ok;
  } cases[] = {
      {kPath, true},
      {kPath, true},
      {u"Telvaro API!Jw_NONE-9\\files\\Backplane\\0", false},
      {u"Telvaro API!Jw_ETH-1\\files\\Rack\\0", false},
  };
  // Emptying the cache makes the first case resolve the path itself; the repeated kPath case then
  // runs with the cache filled.
  zc::clear_target_cache();
  for (const auto& c : cases) {
    const std::string what = CBstr(c.path).ToUtf8();
    Mz9Group& g = Connected();
    TestItem* it = NewItem();
    ASSERT_EQ(Insert(it, Attributes(u"N7:0", 1, 4, 0xFFFFFFFF, c.path)), S_OK) << what;
    const HRESULT hr = g.Open();
    // A refused path either left no packet server or one that is not communicating.
    if (!c.ok) {
      EXPECT_NE(hr, S_OK) << what;
      EXPECT_TRUE(!g.PacketServer() || !g.PacketServer()->IsCommunicating()) << what;
      continue;
    }
    ASSERT_EQ(hr, S_OK) << what << log_.text();
    QxASAAcPacketServer* s = g.PacketServer();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(as_isCommTypeNAVLIN(s->GetCLA())) << what;
    EXPECT_EQ(s->GetConnectionSize(), 238u) << what;
    uint16_t station = 0, port = 0;
    char network[kCommNetworkTextSize] = {}, route[kCommPathTextSize] = {}, driver[kCommDriverTextSize] = {};
    ASSERT_EQ(s->GetCommParams(&station, &port, network, route, driver), S_OK) << what;
    // The packet server holds the same route bytes that RouteOfAccessPath gives for this path, in
    // lower-case hex.
    EXPECT_STREQ(route, "12 05 66 69 6c 65 73 00 01 00") << what;
    EXPECT_STREQ(driver, "Telvaro API!Jw_ETH-1") << what;
    EXPECT_EQ(std::string(zc::target_cache_path(1)), "Telvaro API!Jw_ETH-1\\files\\Backplane\\0") << what;
  }
}

// N7 words, T4 members, bits and F8 items at 100 ms over the network equal
// the controller's tables when each read was served.
TEST_F(Mz9Plant, TrendsTheControllersTablesAt100Ms) {
  // Every sleep moves the test clock, and the 600000 ms grace keeps waits from advancing it on
  // their own.
  zq::clock_set_auto_advance();
  zq::clock_set_auto_grace_ms(600000);
  Mz9Group& g = Connected();
  const std::vector<const char16_t*> names = {u"N7:0", u"N7:2", u"N7:2/1", u"T4:1.ACC", u"T4:1.DN", u"F8:3", u"B3:0/2"};
  std::vector<TestItem*> items;
  for (const char16_t* n : names) {
    TestItem* it = NewItem();
    const bool f = n[0] == u'F';
    ASSERT_EQ(Insert(it, Attributes(n, f ? zq::kDataTypeFloat : zq::kDataTypeSigned, 4, 0xFFFFFFFF, kPath)), S_OK);
    items.push_back(it);
  }
  MemRing ring(8, 100, int32_t(names.size()));
  g.wait_jitter = [] { return 0; };
  // The poll thread runs 20 periods, 2000 ms of test clock; at least 15 records must result.
  g.run_until_ms = zq::clock_unix_ms() + 20 * kPeriod;
  ASSERT_EQ(g.PreStartTrend(ring.view()), S_OK) << log_.text();
  ASSERT_EQ(g.SetStartTrend(1), S_OK);
  g.go = true;
  // The group stops whatever the wait's outcome, before the ring goes.
  const bool stored = zqtest::eventually([&] { return g.parked.load() && g.QueuedSamples() == 0; }, 60000);
  ASSERT_EQ(g.StopTrend(), S_OK);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(g.opened.load());

  // Maps each item name to the position of its read within a cycle, counting reads over all
  // drivers in order. A read at position r was served r times 3 ms after the cycle's time.
  std::map<std::u16string, int> read_index;
  int reads = 0;
  for (int d = 0; d < g.DriverCount(); ++d) {
    for (const auto& r : g.ReadsOf(d)) {
      for (size_t k = r.first; k <= r.last; ++k) read_index[std::u16string(g.Driver(d)->items[k]->name.View())] = reads;
      ++reads;
    }
  }
  LockForTest lock(ring.ring);
  const int32_t filled = ring.ring.filled();
  ASSERT_GE(filled, 15);
  for (int32_t rec = 0; rec < filled; ++rec) {
    double t = 0;
    ring.ring.record_time(rec, &t);
    for (size_t i = 0; i < names.size(); ++i) {
      const std::u16string name(names[i]);
      const std::string ascii(name.begin(), name.end());
      mz9::Address a;
      ASSERT_TRUE(mz9::ParseUsableAddress(name, &a));
      // For a bit address the whole word, without the "/bit" part, is read at the time its read
      // was served; for example, the third read of a cycle is served at t + 6.
      auto want =
          g.plc().read(a.has_bit() ? ascii.substr(0, ascii.find('/')) : ascii, 1, int64_t(t) + 3 * read_index[name]);
      ASSERT_TRUE(want);
      int32_t v = 0;
      // A 4-byte value is taken whole. A 2-byte value is a little-endian word, sign-extended, so
      // bytes 0xFE 0xFF give -2.
      if (want->size() == 4)
        std::memcpy(&v, want->data(), 4);
      else
        v = int16_t(uint16_t((*want)[0] | (*want)[1] << 8));
      tbt::Entry e{};
      ASSERT_TRUE(ring.ring.entry(rec, items[i]->tbt_index, &e));
      ASSERT_EQ(e.status, 0) << ascii << " record " << rec;
      // Bits compare the addressed bit and DN compares only nonzero; every other item must equal
      // the word exactly.
      if (a.has_bit())
        EXPECT_EQ(e.as_int() != 0, ((v >> a.bit) & 1) != 0) << ascii << " record " << rec;
      else if (a.member == u"DN")
        EXPECT_EQ(e.as_int() != 0, v != 0) << ascii << " record " << rec;
      else
        EXPECT_EQ(e.as_int(), v) << ascii << " record " << rec;
    }
  }
}

TEST_F(Mz9Plant, DirectoryOverTheNetworkAndWithoutAnAccessPath) {
  Mz9Group& g = Connected();
  TestItem* it = NewItem();
  ASSERT_EQ(Insert(it, Attributes(u"N7:0", 1, 4, 0xFFFFFFFF, kPath)), S_OK);
  CBstr text;
  ASSERT_EQ(g.GetDataTable(text), S_OK) << log_.text();
  EXPECT_EQ(std::u16string(text.View()), PlantListing());
  // A listing over the connection records a packet time of at least zero.
  EXPECT_GE(g.PacketTimeMs(), 0);

  // A group without an access path lists the controller the user picks.
  group = std::make_unique<Mz9Group>();
  group->real_connection = true;
  SetBrowse(nullptr);
  // With no browse result set, the listing fails with this code instead of listing anything.
  EXPECT_EQ(group->GetDataTable(text), ZQ_HR(0x8004252F)) << "nothing picked";
  SetBrowse(kBrowsePath);
  ASSERT_EQ(group->GetDataTable(text), S_OK) << log_.text();
  EXPECT_EQ(std::u16string(text.View()), PlantListing());
  SetBrowse(nullptr);
}

// The module registered: its class, the argument check of GetDataTable, and
// the user group's listing through a temporary group of the module.
TEST_F(Mz9Plant, ModuleListsForTheUserGroup) {
  std::string why;
  HMODULE mz = zqtest::load_and_register("ZoltraMzGroup", &why);
  ASSERT_NE(mz, nullptr) << why;
  HMODULE ug = zqtest::load_and_register("ZoltraUserGroup", &why);
  ASSERT_NE(ug, nullptr) << why;
  for (const char16_t* progid : {u"ZoltraMzGroup.ZqTrendMZ9Group.1", u"ZoltraMzGroup.ZqTrendMZ9Group"}) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(progid, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_ZqTrendMZ9Group);
  }
  {
    ComPtr<IZqTrendMZ9Group> g;
    ASSERT_EQ(CoCreateInstance(CLSID_ZqTrendMZ9Group, nullptr, 0x17, IID_IZqTrendMZ9Group, g.put_void()), S_OK);
    // A null output pointer is refused with E_INVALIDARG before any connection is tried.
    EXPECT_EQ(g->GetDataTable(nullptr), E_INVALIDARG);
    ComPtr<ISupportErrorInfo> sei;
    ASSERT_EQ(g->QueryInterface(IID_ISupportErrorInfo, sei.put_void()), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IZqTrendMZ9Group), S_OK);
    g->Shutdown();
  }
  {
    // The browse result is set before the user group asks for the listing, because its listing
    // goes through a temporary group of the module without an access path. The returned BSTR
    // belongs to the caller and is freed below.
    SetBrowse(kBrowsePath);
    ComPtr<IZqTrendUserGroup> ug_obj;
    ASSERT_EQ(CoCreateInstance(CLSID_ZqTrendUserGroup, nullptr, 0x17, IID_IZqTrendUserGroup, ug_obj.put_void()), S_OK);
    BSTR text = nullptr;
    ASSERT_EQ(ug_obj->GetMZ9DataTable(&text), S_OK) << log_.text();
    EXPECT_EQ(std::u16string(text, SysStringLen(text)), PlantListing());
    SysFreeString(text);
    SetBrowse(nullptr);
    ug_obj->Shutdown();
  }
  // The user group module is freed before the group module, in reverse order of loading.
  FreeLibrary(ug);
  FreeLibrary(mz);
}

}  // namespace

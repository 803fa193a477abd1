// The base group's packet-server connection against the stand-in
// communication server and a simulated controller: open (route set by the
// family, packet-log switch, start), forward open and close, the device
// semaphore, reconnect time-out, failures, and shut-down.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "comm/messages/diagnostics.h"
#include "comm/packetserver/packetserver.h"
#include "simulator/enip_server.h"
#include "tests/acquisition/base/basegroup_fixture.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/device_alias.h"

namespace {

namespace kbl = zq::kbl;
constexpr const char* kControllerRoute = "12 03 70 6C 63 00 01 00";
constexpr const char* kLogKey = "Software\\Kemberlin Software\\Duvor Aravor\\Communications\\LogFilePath";

// A family that routes to the simulated controller over Ethernet (or fails
// to set its route when told).
class RoutedGroup : public bgtest::TestGroup {
 public:
  std::string route = kControllerRoute;
  HRESULT route_result = S_OK;
  int routes_set = 0;

  using CZoltraBaseGroup::DeletePacketServer;
  using CZoltraBaseGroup::ForwardClose;
  using CZoltraBaseGroup::ForwardOpen;
  using CZoltraBaseGroup::GetDeviceSemaphore;
  using CZoltraBaseGroup::OpenCommunication;
  using CZoltraBaseGroup::ReleaseDeviceSemaphore;
  int saved_timeout() const { return m_saved_timeout; }
  void set_reconnect(bool on) { m_reconnect_mode = on; }

 protected:
  HRESULT SetCommunications() override {
    ++routes_set;
    if (route_result != S_OK) return route_result;
    QxASAAcPacketServer* s = PacketServer();
    HRESULT hr = s->SetCommParams("ENET", route.c_str(), kbl::kDefaultDriver);
    as_SetProtocol(s->GetCLA(), "ASA");
    return hr;
  }
};

class BaseConnection : public bgtest::GroupFixture<RoutedGroup> {
 protected:
  void SetUp() override {
    GroupFixture::SetUp();
    zq::clock_use_real();
    device_ = std::make_unique<zq::sim::EnipServer>(zq::sim::EnipDeviceConfig{});
    ASSERT_TRUE(device_->start(0));
    ASSERT_TRUE(zqtest::set_device_alias("plc", device_->port()));
    ASSERT_TRUE(standin_.loaded());
    started_ = std::make_unique<msgtest::Started>();
    Group(u"WkTOGroup00001");
  }
  void TearDown() override {
    if (group) group->Shutdown();
    GroupFixture::TearDown();
    started_.reset();
  }
  static void SetLogKey(const char* text) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kLogKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    if (text)
      RegSetValueExA(k, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), DWORD(std::strlen(text) + 1));
    else
      RegDeleteValueA(k, "");
    RegCloseKey(k);
  }

  msgtest::LogCapture log_;
  msgtest::StandIn standin_;
  std::unique_ptr<zq::sim::EnipServer> device_;
  std::unique_ptr<msgtest::Started> started_;
};

TEST_F(BaseConnection, OpensOnceSendsOnOwnHandlesAndShutsDown) {
  ASSERT_EQ(group->OpenCommunication(), S_OK);
  QxASAAcPacketServer* s = group->PacketServer();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsCommunicating());
  EXPECT_EQ(group->saved_timeout(), int(s->GetTimeOut()));
  // A second open keeps the server it has.
  ASSERT_EQ(group->OpenCommunication(), S_OK);
  EXPECT_EQ(group->PacketServer(), s);
  EXPECT_EQ(group->routes_set, 1);

  EXPECT_EQ(group->ForwardOpen(), S_OK);
  EXPECT_EQ(group->GetDeviceSemaphore(), S_OK);
  EXPECT_EQ(group->ReleaseDeviceSemaphore(), S_OK);
  EXPECT_EQ(group->ForwardClose(), S_OK);

  EXPECT_EQ(group->Shutdown(), S_OK);
  EXPECT_EQ(group->PacketServer(), nullptr);
  // Without a server nothing is sent.
  EXPECT_EQ(group->ForwardOpen(), kPsNotCommunicating);
}

TEST_F(BaseConnection, LogFilePathSwitchesThePacketLog) {
  struct Case {
    const char* what;
    const char* value;  // null: no value
    bool on;
  };
  const Case cases[] = {
      {"missing", nullptr, false},
      {"NOLOGFILE", "NOLOGFILE", false},
      {"a folder", "C:\\Logs", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLogKey(c.value);
    // Set the other way first, so that the open has to switch it.
    if (c.on)
      zc::process_diagnostics()->Disable();
    else
      zc::process_diagnostics()->Enable();
    ASSERT_EQ(group->OpenCommunication(), S_OK);
    EXPECT_EQ(zc::process_diagnostics()->IsEnabled() != 0, c.on);
    group->DeletePacketServer();
  }
}

TEST_F(BaseConnection, ReconnectOpenTakesTheShortTimeOutAndKeepsTheSavedOne) {
  ASSERT_EQ(group->OpenCommunication(), S_OK);
  const int saved = group->saved_timeout();
  ASSERT_NE(saved, 3000);
  group->DeletePacketServer();
  group->set_reconnect(true);
  ASSERT_EQ(group->OpenCommunication(), S_OK);
  EXPECT_EQ(group->PacketServer()->GetTimeOut(), 3000u);
  EXPECT_EQ(group->saved_timeout(), saved);
}

TEST_F(BaseConnection, FailuresKeepOrDropTheServer) {
  // A route the family cannot set: the failure comes back, the server stays
  // (not communicating).
  group->route_result = E_FAIL;
  EXPECT_EQ(group->OpenCommunication(), E_FAIL);
  ASSERT_NE(group->PacketServer(), nullptr);
  EXPECT_FALSE(group->PacketServer()->IsCommunicating());
  group->DeletePacketServer();

  // A start that fails (nothing behind the alias) drops the server.
  group->route_result = S_OK;
  group->route = "12 06 6E 6F 62 6F 64 79 01 00";  // "nobody"
  EXPECT_NE(group->OpenCommunication(), S_OK);
  EXPECT_EQ(group->PacketServer(), nullptr);
}

}  // namespace

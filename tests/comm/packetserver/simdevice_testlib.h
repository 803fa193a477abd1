// A controller packet server started against a simulated EtherNet/IP device
// behind the alias "plc", through the stand-in communication server: the
// fixture of the attribute set and revision check tests.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "comm/core/claparams.h"
#include "comm/messaging/globals.h"
#include "comm/messaging/msghandle.h"
#include "comm/messaging/objectid.h"
#include "comm/packetserver/packetserver.h"
#include "platform/sync/clock.h"
#include "simulator/enip_server.h"
#include "tests/comm/messaging/messaging_testlib.h"
#include "tests/testlib/device_alias.h"

namespace pstest {

// Route "plc" to the controller in slot 0 of the simulated rack.
inline constexpr const char* kControllerRoute = "12 03 70 6C 63 00 01 00";

struct ServerDeleter {
  void operator()(QxASAPacketServer* s) const { delete s; }
};
using ServerPtr = std::unique_ptr<QxASAAcPacketServer, ServerDeleter>;
using HandlePtr = MsgHandlePtr;
using PathOwner = std::unique_ptr<QxASAInternalObjectID>;

inline HandlePtr sync_handle() {
  QxMsgHandle* h = nullptr;
  EXPECT_EQ(QxCreateSyncMsgHandle(&h), S_OK);
  return HandlePtr(h);
}

inline PathOwner object_path(uint16_t classId, uint32_t instance) {
  QxASAInternalObjectID* p = nullptr;
  EXPECT_EQ(QxCreateIOI(&p), S_OK);
  p->SetClass(classId);
  p->SetInstance(instance);
  return PathOwner(p);
}

// Waits for a condition that another thread makes true (the real clock
// only bounds the wait).
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

class SimulatedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_use_real();
    ASSERT_TRUE(standin_.loaded());
    started_ = std::make_unique<msgtest::Started>();
  }
  void TearDown() override {
    server_.reset();
    EXPECT_TRUE(eventually([] { return zc::request_context_count() == 0; }));
  }
  // A simulated device of the given configuration behind the alias "plc".
  void use_device(const zq::sim::EnipDeviceConfig& config) {
    device_.reset();
    device_ = std::make_unique<zq::sim::EnipServer>(config);
    ASSERT_TRUE(device_->start(0));
    ASSERT_TRUE(zqtest::set_device_alias("plc", device_->port()));
  }
  // A controller packet server on the route to the controller, not started.
  QxASAAcPacketServer* new_server() {
    QxASAAcPacketServer* s = nullptr;
    EXPECT_EQ(QxCreateASAAcPacketServer(&s), S_OK);
    server_.reset(s);
    EXPECT_EQ(s->SetCommParams("ENET", kControllerRoute, zq::kbl::kDefaultDriver), S_OK);
    as_SetProtocol(s->GetCLA(), "ASA");
    return s;
  }
  QxASAAcPacketServer* started_server() {
    QxASAAcPacketServer* s = new_server();
    EXPECT_EQ(s->StartCommunicating(nullptr), S_OK);
    return s;
  }

  msgtest::LogCapture log_;
  msgtest::StandIn standin_;
  std::unique_ptr<zq::sim::EnipServer> device_;
  std::unique_ptr<msgtest::Started> started_;
  ServerPtr server_;
};

}  // namespace pstest
